/*
 * Carries out the handle's calls that take more than forwarding: it asks the shared backend and
 * wraps the labels it gets back in window and web view handles.
 */
#include "desktop/app_handle.hpp"

#include <algorithm>
#include <cstdlib>

#include "system/host.hpp"

namespace vemlar::desktop {

std::optional<std::filesystem::path> AppHandle::app_data_dir() const {
    auto base = system::user_data_dir();
    if (!base) return std::nullopt;
    return *base / backend_->identifier();
}

std::expected<Window, std::string> AppHandle::build_window(WindowSpec spec) const {
    // Copied first, because the spec is moved into the backend before the handle is built.
    std::string label = spec.label;
    if (auto made = backend_->create_window(std::move(spec)); !made) return std::unexpected(made.error());
    return Window(backend_, std::move(label));
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
    auto labels = backend_->window_labels();
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) return std::nullopt;
    return Window(backend_, std::string(label));
}

std::vector<Webview> AppHandle::webviews() const {
    std::vector<Webview> views;
    // A web view carries its window's label, so the window labels are enough.
    for (auto& label : backend_->window_labels()) views.emplace_back(backend_, std::move(label));
    return views;
}

}  // namespace vemlar::desktop

/*
 * Each operation wraps its request in a command value and passes it with this handle's label to
 * the shared backend, whose answer comes back unchanged; the handle keeps no window state.
 */
#include "desktop/window.hpp"

#include "desktop/app_handle.hpp"

namespace vemlar::desktop {

std::expected<void, std::string> Window::show() const { return backend_->window_command(label_, Show{}); }

std::expected<void, std::string> Window::set_focus() const { return backend_->window_command(label_, Focus{}); }

std::expected<void, std::string> Window::close() const { return backend_->window_command(label_, Close{}); }

std::expected<void, std::string> Window::eval(std::string script) const {
    return backend_->window_command(label_, Eval{std::move(script)});
}

}  // namespace vemlar::desktop

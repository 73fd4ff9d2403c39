#pragma once
// The page events of the installation road. Payload members go out in
// ascending key order; a failure to send one is ignored.
#include <cstdint>
#include <string_view>

#include "desktop/app_handle.hpp"

namespace vemlar::commands {

inline constexpr std::string_view INSTALL_PROGRESS_EVENT = "install://progress";
inline constexpr std::string_view INSTALL_OUTPUT_EVENT = "install://output";
inline constexpr std::string_view INSTALL_DONE_EVENT = "install://done";

// {"line": text}
void emit_install_output(const desktop::AppHandle& app, std::string_view line);
// {"percent": percent, "stage": stage}
void emit_install_progress(const desktop::AppHandle& app, std::uint8_t percent, std::string_view stage);
// {"success": success}
void emit_install_done(const desktop::AppHandle& app, bool success);

}  // namespace vemlar::commands

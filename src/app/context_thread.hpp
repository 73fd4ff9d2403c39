#pragma once
// The application context is built once per start on a thread of its own
// with an 8 MiB stack, and start-up waits for it.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "context/app_context.hpp"

namespace vemlar::app {

inline constexpr const char* CONTEXT_THREAD_NAME = "vemlar-context";  // at most 15 bytes
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

inline constexpr std::string_view CONTEXT_FAILED = "the generated application context failed while it was being created";

// The body run on the context thread: builds the context around `assets`, once.
std::expected<context::AppContext, std::string> context_thread_body(context::EmbeddedAssets assets);

using ContextBody = std::function<std::expected<context::AppContext, std::string>(context::EmbeddedAssets)>;

// Runs `body` with `assets` on the context thread and waits for it. When the
// thread cannot be created or the build fails, writes one line on standard
// error and ends the process with 101.
context::AppContext obtain_app_context(context::EmbeddedAssets assets, const ContextBody& body = context_thread_body);

}  // namespace vemlar::app

#pragma once
// The HTTP client plugin: the page's fetch, sent from a worker thread with the
// response body streamed back to the page in bounded pieces.
//   "plugin:http|fetch"           {method, url, headers: [[name, value]...], body: base64 | null} -> rid
//   "plugin:http|fetch_send"      {rid} -> {status, statusText, headers, url, rid}
//   "plugin:http|fetch_read_body" {rid} -> {chunk: base64, end: bool}
// The request lives as a resource of the application until its body has been
// read to the end or "plugin:resources|close" frees it; freeing it stops the transfer.
#include <cstddef>
#include <string_view>

#include "desktop/page_commands.hpp"

namespace vemlar::desktop::http_plugin {

// The most body bytes held for the page at once; the transfer waits beyond it.
inline constexpr std::size_t BODY_BUFFER_LIMIT = 256 * 1024;

void add_commands(PageCommandTable& table);
std::string_view page_script();

}  // namespace vemlar::desktop::http_plugin

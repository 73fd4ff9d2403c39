/*
 * Answers web view requests for the application's own scheme from an asset lookup, and builds the
 * URLs that lead there. Registration hands WebKit the lookup's address; from then on each request
 * comes to a callback that finds the bytes by path and finishes the request with a stream and a
 * MIME type, or with a not-found error.
 */
#include "desktop/gtk/app_scheme.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "desktop/origin.hpp"

namespace vemlar::desktop {

namespace {

const char* mime_type(std::string_view path) {
    // The match is on the end of the path and case counts: "/a.min.js" gets text/javascript, while
    // "/A.JS" falls through to the generic byte type.
    static constexpr std::array<std::pair<std::string_view, const char*>, 10> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain"},
    }};
    for (auto [ext, type] : types)
        if (path.ends_with(ext)) return type;
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& assets = *static_cast<const AssetLookup*>(data);
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    // Looked up per request, by exact key: nothing is cached or normalised.
    auto bytes = assets ? assets(path) : std::nullopt;
    if (!bytes) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %.*s",
                                    static_cast<int>(path.size()), path.data());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto size = static_cast<gint64>(bytes->size());
    // g_bytes_new copies, so the stream does not depend on `bytes`, which ends with this call;
    // each unref drops only this function's own reference.
    GBytes* owned = g_bytes_new(bytes->data(), bytes->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(owned);
    g_bytes_unref(owned);
    webkit_uri_scheme_request_finish(request, stream, size, mime_type(path));
    g_object_unref(stream);
}

}  // namespace

// An empty path gives the origin and a bare slash.
std::string app_page_url(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    return fmt::format("{}/{}", APP_PAGE_ORIGIN, path);
}

void register_app_scheme(WebKitWebContext* context, const AssetLookup* assets) {
    webkit_web_context_register_uri_scheme(context, APP_SCHEME, serve, const_cast<AssetLookup*>(assets), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_local(security, APP_SCHEME);
    webkit_security_manager_register_uri_scheme_as_secure(security, APP_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, APP_SCHEME);
}

}  // namespace vemlar::desktop

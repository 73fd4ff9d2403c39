#pragma once
// A small HTTP client on libcurl: one request, its response head, then its
// body as a stream of chunks in arrival order, never held whole.
//
// TLS trusts the system's certificate store (or the file named by OpenSSL's
// SSL_CERT_FILE when set), the system's proxy variables apply, and redirects
// are followed. Transfers block the calling thread: run them where blocking
// is allowed (the runtime's blocking pool), never on a runtime worker.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemlar::http {

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;  // sent when not empty
    std::string user_agent;  // none when empty
    // Asked with the URL of every request about to go out, the first one and
    // each redirect's, once its connection is open; an error text stops the
    // transfer there (Stage::handler) before that request is sent.
    std::function<std::expected<void, std::string>(std::string_view url)> check_url;
    // When set, turning it true stops the transfer soon (Stage::handler,
    // "cancelled"), even while it waits for the network.
    const std::atomic<bool>* cancelled = nullptr;
};

struct ResponseHead {
    unsigned status = 0;
    // The final response's header fields, as received and in order.
    std::vector<Header> headers;
    // The body's exact length, when the response states one.
    std::optional<std::uint64_t> content_length;
    // The URL that gave this response, after any redirects.
    std::string url;

    // The value of the first field named `name` (compared without case).
    const std::string* header(std::string_view name) const;
};

// Where a transfer ended short, so callers word each case their own way.
enum class Stage {
    request,  // no response arrived
    body,     // the response arrived, its body did not arrive whole
    handler,  // a handler refused; the message is the handler's own
};

struct Failure {
    Stage stage;
    std::string message;
};

// Each handler answers an error text to stop the transfer there.
using HeadHandler = std::function<std::expected<void, std::string>(const ResponseHead& head)>;
using ChunkHandler = std::function<std::expected<void, std::string>(std::string_view chunk)>;

// Sends `request`; calls `on_head` once when the final response's head has
// arrived (before any of its body), then `on_chunk` for each piece of the body.
// Answers the head once the body has ended.
std::expected<ResponseHead, Failure> send(const Request& request, const HeadHandler& on_head,
                                          const ChunkHandler& on_chunk);

// The standard reason phrase of `status` ("Not Found"), if it has one.
std::optional<std::string_view> reason_phrase(unsigned status);

// "404 Not Found"; a code without a phrase reads "599 <unknown status code>".
std::string status_text(unsigned status);

}  // namespace vemlar::http

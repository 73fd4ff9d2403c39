#pragma once
// A scripted HTTP/1.1 server on loopback for download tests: each path answers
// with a fixed status, header fields and a body written in the given pieces
// (or streamed from a file), optionally cut off before its end. Plain TCP, or
// TLS with a certificate made at test time. One request per connection.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vemlar::test_support {

struct Reply {
    Reply(std::string status, std::vector<std::string> headers, std::vector<std::string> pieces = {})
        : status(std::move(status)), headers(std::move(headers)), pieces(std::move(pieces)) {}

    std::string status;
    std::vector<std::string> headers;    // whole lines without CR LF, e.g. "Content-Length: 10"
    std::vector<std::string> pieces;     // the body, each piece one write
    std::filesystem::path body_file;     // streamed after the pieces when set
    bool cut = false;                    // close the connection before the body is whole
    // Called before each piece after the first with its index, so a test can
    // hold the next piece back until the client has dealt with the last one.
    std::function<void(std::size_t)> before_piece;
};

// A self-signed certificate for "localhost" and 127.0.0.1, made with the
// openssl command into `folder`.
struct TlsIdentity {
    std::filesystem::path certificate;
    std::filesystem::path key;

    // `also` names one more host the certificate is good for: a name, or an
    // IP address (an IPv6 one without brackets).
    static TlsIdentity make(const std::filesystem::path& folder, const std::string& also = {});
};

class HttpServer {
public:
    explicit HttpServer(std::optional<TlsIdentity> tls = std::nullopt);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void on(const std::string& path, Reply reply);

    std::uint16_t port() const;
    // "http://127.0.0.1:{port}" or "https://localhost:{port}"
    std::string origin() const;

    // The request heads received so far, in arrival order.
    std::vector<std::string> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vemlar::test_support

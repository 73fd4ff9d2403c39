#pragma once
// A scripted HTTP/1.1 server on loopback for download tests: each path answers
// with a fixed status, header fields and a body written in the given pieces
// (or streamed from a file), optionally cut off before its end. Plain TCP, or
// TLS with a certificate made at test time. One request per connection.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>

#include "support/run_process.hpp"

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
    static TlsIdentity make(const std::filesystem::path& folder, const std::string& also = {}) {
        TlsIdentity identity{folder / "cert.pem", folder / "key.pem"};
        boost::system::error_code not_an_address;
        boost::asio::ip::make_address(also, not_an_address);
        const std::string extra = also.empty() ? "" : (not_an_address ? ",DNS:" : ",IP:") + also;
        const auto openssl = run_process(
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
             "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1" + extra, "-keyout",
             identity.key.string(), "-out", identity.certificate.string()});
        if (openssl.exit_code != 0) throw std::runtime_error("openssl could not make a certificate: " + openssl.err);
        return identity;
    }
};

class HttpServer {
public:
    explicit HttpServer(std::optional<TlsIdentity> tls = std::nullopt) : tls_(std::move(tls)) {
        if (tls_) {
            ssl_.use_certificate_chain_file(tls_->certificate.string());
            ssl_.use_private_key_file(tls_->key.string(), boost::asio::ssl::context::pem);
        }
        acceptor_thread_ = std::thread([this] { accept_loop(); });
    }
    ~HttpServer() {
        // Shutting the listening socket down wakes the blocked accept.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        acceptor_thread_.join();
        std::lock_guard lock(mutex_);
        for (auto& thread : connections_) thread.join();
    }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void on(const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        replies_.insert_or_assign(path, std::move(reply));
    }

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}" or "https://localhost:{port}"
    std::string origin() const {
        return tls_ ? fmt::format("https://localhost:{}", port_) : fmt::format("http://127.0.0.1:{}", port_);
    }

    // The request heads received so far, in arrival order.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void accept_loop() {
        for (;;) {
            boost::system::error_code error;
            boost::asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket, error);
            if (error) return;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    void serve(boost::asio::ip::tcp::socket socket) {
        try {
            std::string head;
            // As a proxy: a tunnel request ("CONNECT", where TLS would begin
            // with a handshake record) is granted, and the request that follows
            // in it is answered like any other.
            char first = 0;
            socket.receive(boost::asio::buffer(&first, 1), boost::asio::socket_base::message_peek);
            if (first == 'C') {
                boost::asio::read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n");
                boost::asio::write(socket, boost::asio::buffer(std::string("HTTP/1.1 200 Connection Established\r\n\r\n")));
                head.clear();
            }
            if (!tls_) return answer(socket, std::move(head));
            boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, ssl_);
            stream.handshake(boost::asio::ssl::stream_base::server);
            answer(stream, {});
            boost::system::error_code ignored;
            stream.shutdown(ignored);
        } catch (const std::exception&) {
            // A client that hangs up early is part of some tests.
        }
    }

    template <typename Stream>
    void answer(Stream& stream, std::string head) {
        if (head.empty()) boost::asio::read_until(stream, boost::asio::dynamic_buffer(head), "\r\n\r\n");
        const auto start = head.find(' ') + 1;
        std::string path = head.substr(start, head.find(' ', start) - start);
        // A proxy is asked for the whole address: keep its path.
        if (auto scheme = path.find("://"); scheme != std::string::npos) {
            const auto slash = path.find('/', scheme + 3);
            path = slash == std::string::npos ? "/" : path.substr(slash);
        }
        Reply reply{"404 Not Found", {"Content-Length: 0"}};
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(head);
            if (auto found = replies_.find(path); found != replies_.end()) reply = found->second;
        }
        std::string response = fmt::format("HTTP/1.1 {}\r\nConnection: close\r\n", reply.status);
        for (const auto& line : reply.headers) response += line + "\r\n";
        response += "\r\n";
        boost::asio::write(stream, boost::asio::buffer(response));
        for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
            if (i > 0 && reply.before_piece) reply.before_piece(i);
            boost::asio::write(stream, boost::asio::buffer(reply.pieces[i]));
        }
        if (!reply.body_file.empty()) {
            std::ifstream file(reply.body_file, std::ios::binary);
            std::vector<char> buffer(1 << 16);
            while (file.read(buffer.data(), buffer.size()) || file.gcount() > 0)
                boost::asio::write(stream, boost::asio::buffer(buffer.data(), file.gcount()));
        }
        if (reply.cut) {
            // Reset rather than close, so the client sees the body end short.
            auto& socket = stream.lowest_layer();
            socket.set_option(boost::asio::socket_base::linger(true, 0));
            socket.close();
        }
    }

    std::optional<TlsIdentity> tls_;
    boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_server};
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    std::uint16_t port_ = acceptor_.local_endpoint().port();
    mutable std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::vector<std::string> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_thread_;
};

}  // namespace vemlar::test_support

/*
 * A small blocking HTTP/1.1 server on the loopback address that gives tests canned replies, over
 * plain TCP or TLS, and also acts as a proxy. One thread accepts connections and hands each to its
 * own thread, which reads a single request, records it, looks up the reply by path and closes.
 * Tests register replies and read the recorded requests from their own threads, so that shared
 * state is guarded by one mutex.
 */
#include "support/http_server.hpp"

#include <sys/socket.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "support/run_process.hpp"

namespace vemlar::test_support {

namespace asio = boost::asio;

TlsIdentity TlsIdentity::make(const std::filesystem::path& folder, const std::string& also) {
    TlsIdentity identity{folder / "cert.pem", folder / "key.pem"};
    boost::system::error_code not_an_address;
    asio::ip::make_address(also, not_an_address);
    const std::string extra = also.empty() ? "" : (not_an_address ? ",DNS:" : ",IP:") + also;
    const auto openssl = run_process(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
         "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1" + extra, "-keyout",
         identity.key.string(), "-out", identity.certificate.string()});
    if (openssl.exit_code != 0) throw std::runtime_error("openssl could not make a certificate: " + openssl.err);
    return identity;
}

struct HttpServer::Impl {
    explicit Impl(std::optional<TlsIdentity> tls) : tls(std::move(tls)) {
        // The parameter hides the member of the same name and has been moved from, hence this->tls
        // throughout the body.
        if (this->tls) {
            ssl.use_certificate_chain_file(this->tls->certificate.string());
            ssl.use_private_key_file(this->tls->key.string(), asio::ssl::context::pem);
        }
        // Started last, once the certificate is loaded and all members exist, because the loop
        // uses them immediately.
        acceptor_thread = std::thread([this] { accept_loop(); });
    }

    ~Impl() {
        // Shutting the listening socket down wakes the blocked accept.
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);
        // Once the accept thread has ended, nothing more is added to connections while the list is
        // walked.
        acceptor_thread.join();
        std::lock_guard lock(mutex);
        for (auto& thread : connections) thread.join();
    }

    void accept_loop() {
        for (;;) {
            boost::system::error_code error;
            asio::ip::tcp::socket socket(io);
            acceptor.accept(socket, error);
            if (error) return;
            std::lock_guard lock(mutex);
            // The socket can only be moved, so the lambda owns it and must be mutable to pass it
            // on to serve.
            connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    void serve(asio::ip::tcp::socket socket) {
        try {
            std::string head;
            // As a proxy: a tunnel request ("CONNECT", where TLS would begin
            // with a handshake record) is granted, and the request that follows
            // in it is answered like any other.
            char first = 0;
            // Peeking leaves the byte in the socket, so the TLS handshake or the request parser
            // still sees it.
            socket.receive(asio::buffer(&first, 1), asio::socket_base::message_peek);
            if (first == 'C') {
                asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
                asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 Connection Established\r\n\r\n")));
                // Dropping the tunnel request makes answer read the next one, so CONNECT never
                // appears in requests.
                head.clear();
            }
            if (!tls) return answer(socket, std::move(head));
            asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, ssl);
            stream.handshake(asio::ssl::stream_base::server);
            answer(stream, {});
            boost::system::error_code ignored;
            // Errors are expected here, for instance when a cut reply has already closed the
            // socket.
            stream.shutdown(ignored);
        } catch (const std::exception&) {
            // A client that hangs up early is part of some tests.
        }
    }

    template <typename Stream>
    void answer(Stream& stream, std::string head) {
        if (head.empty()) asio::read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n");
        // For "GET /a?x=1 HTTP/1.1", start is 4 and the next space is at 10, giving "/a?x=1". The
        // query is thus part of the key that replies are looked up by.
        const auto start = head.find(' ') + 1;
        std::string path = head.substr(start, head.find(' ', start) - start);
        // A proxy is asked for the whole address: keep its path.
        if (auto scheme = path.find("://"); scheme != std::string::npos) {
            const auto slash = path.find('/', scheme + 3);
            path = slash == std::string::npos ? "/" : path.substr(slash);
        }
        Reply reply{"404 Not Found", {"Content-Length: 0"}};
        {
            std::lock_guard lock(mutex);
            requests.push_back(head);
            // The reply is copied, so the lock is released before sending and before_piece may
            // call on() or requests(). Recording comes first, so a client that has its answer is
            // already in the log.
            if (auto found = replies.find(path); found != replies.end()) reply = found->second;
        }
        // No length is added here: a reply with a body must list its own Content-Length, or the
        // body ends when the connection closes.
        std::string response = fmt::format("HTTP/1.1 {}\r\nConnection: close\r\n", reply.status);
        for (const auto& line : reply.headers) response += line + "\r\n";
        response += "\r\n";
        asio::write(stream, asio::buffer(response));
        for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
            // Runs between pieces, when the head and all earlier pieces have been written; it is
            // not called for piece 0.
            if (i > 0 && reply.before_piece) reply.before_piece(i);
            asio::write(stream, asio::buffer(reply.pieces[i]));
        }
        if (!reply.body_file.empty()) {
            std::ifstream file(reply.body_file, std::ios::binary);
            std::vector<char> buffer(1 << 16);
            // The final short read sets the stream's fail state but still delivers bytes, so
            // gcount decides: 70000 bytes go out as 65536 and then 4464.
            while (file.read(buffer.data(), buffer.size()) || file.gcount() > 0)
                asio::write(stream, asio::buffer(buffer.data(), file.gcount()));
        }
        if (reply.cut) {
            // Reset rather than close, so the client sees the body end short.
            auto& socket = stream.lowest_layer();
            // A linger time of zero makes close send a reset instead of the normal ending.
            socket.set_option(asio::socket_base::linger(true, 0));
            socket.close();
        }
    }

    std::optional<TlsIdentity> tls;
    asio::ssl::context ssl{asio::ssl::context::tls_server};
    asio::io_context io;
    // Port 0 lets the system choose a free port, which the next member reads back, so acceptor
    // must be declared before port. The socket listens from here on, so clients can connect before
    // the accept thread runs.
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::uint16_t port = acceptor.local_endpoint().port();
    mutable std::mutex mutex;
    std::map<std::string, Reply> replies;
    std::vector<std::string> requests;
    std::vector<std::thread> connections;
    std::thread acceptor_thread;
};

HttpServer::HttpServer(std::optional<TlsIdentity> tls) : impl_(std::make_unique<Impl>(std::move(tls))) {}

// Defined here because destroying the unique_ptr needs the complete Impl type.
HttpServer::~HttpServer() = default;

// May be called while the server runs; a second reply for the same path replaces the first.
void HttpServer::on(const std::string& path, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->replies.insert_or_assign(path, std::move(reply));
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::origin() const {
    return impl_->tls ? fmt::format("https://localhost:{}", impl_->port) : fmt::format("http://127.0.0.1:{}", impl_->port);
}

// Returns a copy made under the lock, so later requests do not change what the caller holds.
std::vector<std::string> HttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

}  // namespace vemlar::test_support

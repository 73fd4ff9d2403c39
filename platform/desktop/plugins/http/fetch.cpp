/*
 * Carries out a page's HTTP request through three commands that share one Transfer: "fetch" checks
 * the arguments and stores the request under a resource id, "fetch_send" runs it on a worker and
 * answers with the response head, and "fetch_read_body" takes the body piece by piece. The worker
 * sleeps while the buffer is full, so a slow reader slows the download. Freeing the resource
 * cancels the transfer, while the worker's own shared pointer keeps the state alive until it
 * returns.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <sodium.h>

#include "desktop/plugins/http/http.hpp"
#include "desktop/plugins/http/scope.hpp"
#include "desktop/runtime.hpp"
#include "http/client.hpp"

namespace vemlar::desktop::http_plugin {
namespace {

using nlohmann::json;

std::string to_base64(std::string_view bytes) {
    // The macro counts a terminating NUL, so 3 bytes ask for 5 characters here and leave 4 after
    // the resize.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

std::optional<std::string> from_base64(std::string_view text) {
    // Four characters hold at most three bytes, and the extra three cover an incomplete group: 8
    // characters get room for 9 bytes and decode to at most 6.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // With no characters to ignore and no end pointer, a stray character, even a line break, fails
    // the decoding instead of cutting it short.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

// RFC 9110 token characters: what a method and a header name are made of.
bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    });
}

// A field value may not end the header line early.
bool is_field_value(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// One fetch: made by "fetch", sent by "fetch_send", its body drained by
// "fetch_read_body". The transfer thread and the page's calls meet here.
struct Transfer {
    // Filled in before the page gets the id, hence outside the lock.
    http::Request request;
    // Atomic because the request holds a pointer to it, which bypasses the lock.
    std::atomic<bool> cancelled{false};

    std::mutex lock;  // guards everything below
    std::condition_variable room;  // the page took body bytes, or the transfer was cancelled
    bool sent = false;
    bool ended = false;
    std::optional<std::string> failure;  // why the body ended short
    // A read is left waiting only while this is empty.
    std::string buffer;                  // body bytes the page has not read yet
    std::optional<Responder> waiting_read;

    // Taking the lock between setting the flag and notifying prevents a lost wake-up: the worker
    // either has yet to test its condition and sees the flag, or is already asleep and gets the
    // notification.
    void cancel() {
        cancelled = true;
        std::lock_guard g(lock);
        room.notify_all();
    }
};

// What the page holds by id; freeing it stops the transfer.
class FetchResource : public Resource {
public:
    explicit FetchResource(std::shared_ptr<Transfer> transfer) : transfer(std::move(transfer)) {}
    ~FetchResource() override { transfer->cancel(); }
    std::shared_ptr<Transfer> transfer;
};

json chunk_answer(std::string_view bytes, bool end) { return {{"chunk", to_base64(bytes)}, {"end", end}}; }

// Runs on a worker thread of its own for the whole transfer.
void run_transfer(std::shared_ptr<Transfer> transfer, std::uint32_t rid, Responder head_responder) {
    // Answers "fetch_send" as soon as the head is there, before the body is complete. The id in
    // the answer is the one the request was sent with, and body reads use it again.
    auto on_head = [&](const http::ResponseHead& head) -> std::expected<void, std::string> {
        json headers = json::array();
        for (const auto& field : head.headers) headers.push_back({field.name, field.value});
        head_responder.resolve({{"status", head.status},
                                {"statusText", std::string(http::reason_phrase(head.status).value_or(""))},
                                {"headers", std::move(headers)},
                                {"url", head.url},
                                {"rid", rid}});
        return {};
    };
    auto on_chunk = [&](std::string_view chunk) -> std::expected<void, std::string> {
        std::unique_lock g(transfer->lock);
        // The size is tested before the append, so the buffer can pass the limit by part of a
        // chunk: with a limit of 100 and 99 bytes held, a chunk of 50 still goes in and makes 149.
        transfer->room.wait(g, [&] { return transfer->cancelled || transfer->buffer.size() < BODY_BUFFER_LIMIT; });
        if (transfer->cancelled) return std::unexpected("cancelled");
        transfer->buffer.append(chunk);
        // The exchange empties the slot along with taking the responder, so a read is answered
        // once and the next one may wait. Clearing the buffer needs no notification here, as the
        // thread that waits for room is this one.
        if (auto reader = std::exchange(transfer->waiting_read, std::nullopt)) {
            reader->resolve(chunk_answer(transfer->buffer, false));
            transfer->buffer.clear();
        }
        return {};
    };
    auto result = http::send(transfer->request, on_head, on_chunk);

    std::lock_guard g(transfer->lock);
    transfer->ended = true;
    if (!result) {
        // Until the head is answered, a failure rejects "fetch_send" itself. Afterwards the page
        // already has its status, so the text is kept for the read that finds the buffer drained.
        if (!head_responder.settled()) return head_responder.reject(std::move(result.error().message));
        transfer->failure = std::move(result.error().message);
    }
    // The end is told by the next read, which the page makes on the UI thread,
    // where the request can be freed; a waiting read only learns there is more to ask.
    if (auto reader = std::exchange(transfer->waiting_read, std::nullopt)) {
        // A read waits only on an empty buffer, so this answer is an empty chunk with `end` false.
        reader->resolve(chunk_answer(transfer->buffer, false));
        transfer->buffer.clear();
    }
}

// Builds the request from the page's arguments, checking URL, method, headers and body in that
// order. The first failure is returned, and no resource has been made by then.
std::expected<http::Request, std::string> request_of(const PageCall& c) {
    // Copies rather than pointers, because check_url keeps the lists with the request after this
    // call is over.
    std::vector<ScopeLists> scopes;
    for (const auto* scope : c.allowed.command_scopes) scopes.push_back(*scope);
    if (c.allowed.plugin_scope) scopes.push_back(*c.allowed.plugin_scope);

    auto text = page_argument<std::string>(c.call, "url");
    if (!text) return std::unexpected(text.error());
    auto url = check_url_scope(*text, scopes);
    if (!url) return std::unexpected(url.error());

    http::Request request;
    // Uses the text that the scope check returned, not the page's own spelling.
    request.url = url->text;
    auto method = page_argument_or<std::string>(c.call, "method", "GET");
    if (!method) return std::unexpected(method.error());
    if (!is_token(*method)) return std::unexpected(fmt::format("invalid HTTP method: {}", *method));
    request.method = std::move(*method);

    if (auto headers = c.call.args.find("headers"); headers != c.call.args.end() && !headers->is_null()) {
        if (!headers->is_array()) return std::unexpected(argument_error(c.call.command, "headers", "expected a list"));
        for (const auto& field : *headers) {
            if (!field.is_array() || field.size() != 2 || !field[0].is_string() || !field[1].is_string())
                return std::unexpected(argument_error(c.call.command, "headers", "expected [name, value] pairs"));
            auto name = field[0].get<std::string>(), value = field[1].get<std::string>();
            // An empty value passes but an empty name does not. A value such as "a\r\nX: b" is
            // refused, since it would begin a second header.
            if (!is_token(name) || !is_field_value(value))
                return std::unexpected(fmt::format("invalid header: {}", name));
            request.headers.push_back({std::move(name), std::move(value)});
        }
    }
    if (auto body = c.call.args.find("body"); body != c.call.args.end() && !body->is_null()) {
        auto bytes = body->is_string() ? from_base64(body->get_ref<const std::string&>()) : std::nullopt;
        if (!bytes) return std::unexpected(argument_error(c.call.command, "body", "expected base64 text"));
        request.body = std::move(*bytes);
    }
    // Redirects stay within the scope too: a refused one is never requested.
    request.check_url = [scopes = std::move(scopes)](std::string_view next) -> std::expected<void, std::string> {
        if (auto allowed = check_url_scope(next, scopes); !allowed) return std::unexpected(allowed.error());
        return {};
    };
    return request;
}

std::expected<std::pair<std::uint32_t, std::shared_ptr<Transfer>>, std::string> transfer_of(const PageCall& c) {
    auto rid = page_argument<std::uint32_t>(c.call, "rid");
    if (!rid) return std::unexpected(rid.error());
    // The cast gives null for an unknown id and for a resource of another kind alike, so a menu's
    // id gets the same error.
    auto resource = c.state.resources.get_as<FetchResource>(*rid);
    if (!resource) return std::unexpected(fmt::format("no fetch request with id {}", *rid));
    return std::pair{*rid, resource->transfer};
}

// Turns "fetch" into the key "plugin:http|fetch". emplace leaves a key that is already in the
// table as it is.
void add(PageCommandTable& table, std::string_view name, PageCommand command) {
    table.emplace(fmt::format("{}http|{}", PAGE_COMMAND_PREFIX, name), std::move(command));
}

}  // namespace

void add_commands(PageCommandTable& table) {
    add(table, "fetch", [](PageCall& c) {
        auto request = request_of(c);
        if (!request) return c.call.responder.reject(std::move(request.error()));
        auto transfer = std::make_shared<Transfer>();
        transfer->request = std::move(*request);
        // Set after the move above, which replaces the whole request. The flag lives in the same
        // Transfer as the request, so the pointer stays valid as long as the request does.
        transfer->request.cancelled = &transfer->cancelled;
        c.call.responder.resolve(c.state.resources.add(std::make_shared<FetchResource>(std::move(transfer))));
    });
    add(table, "fetch_send", [](PageCall& c) {
        auto found = transfer_of(c);
        if (!found) return c.call.responder.reject(std::move(found.error()));
        auto [rid, transfer] = std::move(*found);
        {
            std::lock_guard g(transfer->lock);
            // Test and set happen under one lock, so two calls cannot both start a worker. The
            // flag is not cleared again, even when the transfer fails.
            if (std::exchange(transfer->sent, true)) return c.call.responder.reject("the request was sent already");
        }
        // The UI thread never waits on the network.
        Runtime::shared().spawn_blocking(
            [transfer, rid, responder = c.call.responder] { run_transfer(transfer, rid, responder); });
    });
    add(table, "fetch_read_body", [](PageCall& c) {
        auto found = transfer_of(c);
        if (!found) return c.call.responder.reject(std::move(found.error()));
        auto [rid, transfer] = std::move(*found);
        std::unique_lock g(transfer->lock);
        if (!transfer->sent) return c.call.responder.reject("the request has not been sent");
        if (transfer->waiting_read) return c.call.responder.reject("a read of this body is waiting already");
        // Buffered bytes go out before the end or a failure is looked at, so what arrived before a
        // break still reaches the page. Emptying the buffer then wakes a worker that waits for
        // room.
        if (!transfer->buffer.empty()) {
            c.call.responder.resolve(chunk_answer(transfer->buffer, false));
            transfer->buffer.clear();
            transfer->room.notify_all();
            return;
        }
        // Nothing to hand out yet: the responder is parked in the transfer and the command
        // returns, which keeps the UI thread free.
        if (!transfer->ended) {
            transfer->waiting_read = c.call.responder;
            return;
        }
        auto failure = std::move(transfer->failure);
        // Closing may destroy the resource, whose destructor takes this same lock through
        // cancel(), so holding it would deadlock. The failure is moved out first, while still
        // guarded, and the local shared pointer keeps the Transfer alive. Once closed, the id is
        // unknown to later reads.
        g.unlock();
        c.state.resources.close(rid);
        if (failure) c.call.responder.reject(std::move(*failure));
        else c.call.responder.resolve(chunk_answer({}, true));
    });
}

}  // namespace vemlar::desktop::http_plugin

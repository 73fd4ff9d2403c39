/*
 * Runs one blocking libcurl transfer per call and feeds its response to the caller's handlers.
 * send() sets up the handle and a Transfer on its own stack, and curl's callbacks reach that
 * Transfer through their user pointer. Header lines gather in the head, the first body bytes hand
 * the head over, and later bytes go straight to the chunk handler. A callback that stops the
 * transfer leaves its text in `refusal`, which send() reads once curl returns.
 */
#include "http/client.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <strings.h>

#include <curl/curl.h>

namespace vemlar::http {
namespace {

// curl's global setup has to finish before a handle is made; call_once also holds back other
// threads that arrive while it runs.
void init_once() {
    static std::once_flag flag;
    std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One transfer's state, shared with curl's callbacks.
struct Transfer {
    CURL* easy;
    // The references point at send()'s own parameters, so a Transfer must not outlive that call.
    const Request& request;
    const HeadHandler& on_head;
    const ChunkHandler& on_chunk;
    ResponseHead head;
    bool head_sent = false;
    std::optional<std::string> refusal;  // a handler's text, once one refused

    // Hands the head over once, before the first body byte or at the end.
    bool send_head() {
        if (head_sent) return true;
        // Set before the handler runs, so that on_head is called at most once, even when it
        // refuses.
        head_sent = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        head.status = static_cast<unsigned>(status);
        // curl reports -1 for an unknown length, which leaves content_length empty; a stated
        // length of 0 is kept as 0.
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            head.content_length = static_cast<std::uint64_t>(length);
        // The text belongs to the curl handle, so it is copied into the head.
        const char* url = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) head.url = url;
        if (!on_head) return true;
        if (auto accepted = on_head(head); !accepted) {
            refusal = std::move(accepted.error());
            return false;
        }
        return true;
    }
};

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // The line end goes too: " text/html\r\n" becomes "text/html".
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Collects the header fields of each response; a new status line (a redirect
// or an interim answer before the final one) starts the list afresh.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        transfer.head.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        transfer.head.headers.push_back(
            {std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
    }
    // Any other count would make curl end the transfer with an error.
    return size * count;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (!transfer.send_head()) return CURL_WRITEFUNC_ERROR;
    if (length == 0 || !transfer.on_chunk) return length;
    if (auto stored = transfer.on_chunk(std::string_view(data, length)); !stored) {
        transfer.refusal = std::move(stored.error());
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// Runs once the connection of each request is open, before the request goes out.
int before_request(void* user, char*, char*, int, int) {
    auto& transfer = *static_cast<Transfer*>(user);
    const char* url = nullptr;
    curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &url);
    if (auto allowed = transfer.request.check_url(url ? url : ""); !allowed) {
        transfer.refusal = std::move(allowed.error());
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// Installed only when `cancelled` is set, so the pointer needs no test here. curl also calls this
// while no data moves, and a result other than zero ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (!transfer.request.cancelled->load()) return 0;
    transfer.refusal = "cancelled";
    return 1;
}

std::string curl_message(CURLcode code, const char* detail) {
    // The error buffer stays empty when curl has no details to add; the general text for the code
    // then stands in.
    return *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
}

}  // namespace

const std::string* ResponseHead::header(std::string_view name) const {
    for (const auto& field : headers)
        if (field.name.size() == name.size() && strncasecmp(field.name.data(), name.data(), name.size()) == 0)
            return &field.value;
    return nullptr;
}

std::expected<ResponseHead, Failure> send(const Request& request, const HeadHandler& on_head,
                                          const ChunkHandler& on_chunk) {
    init_once();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(Failure{Stage::request, "could not start an HTTP transfer"});
    CURL* handle = easy.get();

    std::unique_ptr<curl_slist, ListDeleter> fields;
    for (const auto& header : request.headers) {
        // curl takes "Name:" without a value as an order to drop that header; "Name;" sends it
        // with an empty value.
        const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        curl_slist* grown = curl_slist_append(fields.get(), line.c_str());
        if (!grown) return std::unexpected(Failure{Stage::request, "out of memory"});
        // Append returns the list's head, usually the pointer already held, so reset() without
        // release() would free the list just grown. On failure the old list is untouched and
        // `fields` still frees it.
        fields.release();
        fields.reset(grown);
    }

    Transfer transfer{handle, request, on_head, on_chunk, {}, false, std::nullopt};
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // Without this, curl would wait for a body that an answer to HEAD never carries.
    if (request.method == "HEAD") curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    if (!request.body.empty()) {
        // curl keeps this pointer without copying, so the body must stay unchanged until the
        // transfer ends. The explicit size lets it contain zero bytes.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, fields.get());
    if (!request.user_agent.empty()) curl_easy_setopt(handle, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which would not suit a program with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
    // libcurl carries a built-in bundle path that wins over OpenSSL's own
    // variable; honour the variable, as every other OpenSSL program here does.
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
        curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
    if (const char* folder = std::getenv("SSL_CERT_DIR"); folder && *folder)
        curl_easy_setopt(handle, CURLOPT_CAPATH, folder);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body_bytes);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    if (request.check_url) {
        curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, before_request);
        curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
    }
    if (request.cancelled) {
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
        // Progress calls are off by default; without this on_progress would never run.
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode code = curl_easy_perform(handle);
    // Looked at before `code`, since a stopped transfer also yields a curl error that would hide
    // the handler's own text.
    if (transfer.refusal) return std::unexpected(Failure{Stage::handler, std::move(*transfer.refusal)});
    if (code != CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        // A refused connection has status 0 and gives Stage::request; a 200 that breaks off after
        // 40 of 100 bytes gives Stage::body.
        const Stage stage = (transfer.head_sent || status != 0) ? Stage::body : Stage::request;
        // The head may have arrived without a single body byte; on_head still sees it before the
        // failure is returned.
        if (stage == Stage::body && !transfer.send_head())
            return std::unexpected(Failure{Stage::handler, std::move(*transfer.refusal)});
        return std::unexpected(Failure{stage, curl_message(code, detail)});
    }
    // A response without a body, such as a 204, never reaches on_body_bytes, so its head is handed
    // over here.
    if (!transfer.send_head()) return std::unexpected(Failure{Stage::handler, std::move(*transfer.refusal)});
    return std::move(transfer.head);
}

}  // namespace vemlar::http

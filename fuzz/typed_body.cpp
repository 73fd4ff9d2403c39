// The JSON bodies of POST "/session" and POST "/resize/{sessionId}".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/typed_body.hpp"

using namespace vemlar::server;
using json = nlohmann::json;

namespace {

// The typed reader walks the text with the same JSON reader: it may refuse what
// the reader accepts (a wrong shape), never the other way round, and a value it
// accepts is the value the text holds.
void check_resize(std::string_view text) {
    const auto body = read_resize_body(text);
    const json whole = json::parse(text, nullptr, false);
    if (!body) {
        if (body.error().reason.empty()) std::abort();
        if (body.error().kind == JsonBodyError::Kind::Syntax && !whole.is_discarded() &&
            !(whole.is_array() && whole.size() > 2))
            std::abort();
        return;
    }
    if (whole.is_discarded()) std::abort();
    const json cols = whole.is_array() ? whole.at(0) : whole.at("cols");
    const json rows = whole.is_array() ? whole.at(1) : whole.at("rows");
    if (cols.get<std::uint64_t>() != body->cols || rows.get<std::uint64_t>() != body->rows) std::abort();
}

void check_create_session(std::string_view text) {
    const auto body = read_create_session_body(text);
    const json whole = json::parse(text, nullptr, false);
    if (!body) {
        if (body.error().reason.empty()) std::abort();
        return;
    }
    if (whole.is_discarded()) std::abort();
    const json id = whole.is_array() ? whole.at(0) : whole.at("clientId");
    if (id.get<std::string>() != body->client_id) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_resize(text);
    check_create_session(text);
    const auto value = read_json_value(text);
    if (value.has_value() == json::parse(text, nullptr, false).is_discarded()) std::abort();
    return 0;
}

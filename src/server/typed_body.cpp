/*
 * Turns request text into small flat structs without building a JSON tree. The JSON library's SAX
 * parser pushes events into a StructReader, which checks each against a table of field names and
 * kinds and stops the parse at the first fault. The iterator feeding the parser and the reader
 * share one pointer to the furthest character read, from which a fault gets its line and column.
 * After success every field slot is filled, so the public functions take values out by table
 * position. Free-form JSON takes a separate path through the ordinary parser.
 */
#include "server/typed_body.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace vemlar::server {

namespace {

using json = nlohmann::json;

enum class FieldKind { String, U16 };

struct FieldSpec {
    std::string_view name;
    FieldKind kind;
};

struct StructSpec {
    std::string_view name;
    std::span<const FieldSpec> fields;
};

// The order of entries matters twice: it is the order of values in the array form of a body, and
// the public readers fetch results by these indexes.
constexpr FieldSpec create_session_fields[] = {{"clientId", FieldKind::String}};
constexpr FieldSpec resize_fields[] = {{"cols", FieldKind::U16}, {"rows", FieldKind::U16}};

struct StartObject {};
struct StartArray {};
// Keeps the number as it was written, so that an error shows 1e2 and not a reformatted value.
struct FloatToken {
    std::string text;
};
using Event = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, FloatToken, std::string, StartObject,
                           StartArray>;
using FieldValue = std::variant<std::monostate, std::string, std::uint16_t>;

// Walks the text for the JSON reader and remembers how far it has read, so that a
// fault found by the typed reader can name its line and column.
class CountingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        // The parser may copy the iterator, so progress lives behind the shared pointer and only
        // moves forward.
        if (at_ > *furthest_) *furthest_ = at_;
        return *this;
    }
    CountingIterator operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

private:
    const char* at_;
    const char** furthest_;
};

std::string describe(const Event& event) {
    struct Describe {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
        std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
        std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
        std::string operator()(const FloatToken& f) const { return fmt::format("floating point `{}`", f.text); }
        std::string operator()(const std::string& s) const {
            // Dumping through JSON adds the quotes and escapes; the replace handler substitutes
            // invalid UTF-8 where the default would throw.
            return "string " + json(s).dump(-1, ' ', false, json::error_handler_t::replace);
        }
        std::string operator()(StartObject) const { return "map"; }
        std::string operator()(StartArray) const { return "sequence"; }
    };
    return std::visit(Describe{}, event);
}

std::string_view expected_text(FieldKind kind) { return kind == FieldKind::String ? "a string" : "u16"; }

// Either the field's value or the reader's words for why it does not fit.
std::expected<FieldValue, std::string> convert(FieldKind kind, const Event& event) {
    if (kind == FieldKind::String) {
        if (auto* text = std::get_if<std::string>(&event)) return *text;
    } else {
        // The parser reports integers without a minus sign as unsigned and those with one as
        // signed, so both alternatives are checked. 70000 and -1 are invalid values, while 80.0 is
        // a float and falls through to the invalid type below.
        if (auto* u = std::get_if<std::uint64_t>(&event)) {
            if (*u <= 65535) return static_cast<std::uint16_t>(*u);
            return std::unexpected(fmt::format("invalid value: {}, expected u16", describe(event)));
        }
        if (auto* i = std::get_if<std::int64_t>(&event)) {
            // "-0" arrives here as a signed zero and is accepted.
            if (*i >= 0 && *i <= 65535) return static_cast<std::uint16_t>(*i);
            return std::unexpected(fmt::format("invalid value: {}, expected u16", describe(event)));
        }
    }
    return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(event), expected_text(kind)));
}

// "... at line 1, column 5: detail" from the JSON reader becomes "detail at line 1 column 5".
std::string syntax_reason(const std::string& what) {
    static constexpr std::string_view marker = "parse error at line ";
    const auto at = what.find(marker);
    // Messages without a position, such as the one for a number too large for a double, pass
    // through unchanged.
    if (at == std::string::npos) return what;
    const std::string rest = what.substr(at + marker.size());
    const auto comma = rest.find(", column ");
    const auto colon = rest.find(": ");
    if (comma == std::string::npos || colon == std::string::npos || colon < comma) return what;
    // The 9 is the length of ", column ". In "1, column 5: detail" the comma is at 1 and the colon
    // at 11, so the column is the 11 - 1 - 9 = 1 character at 10.
    return fmt::format("{} at line {} column {}", rest.substr(colon + 2), rest.substr(0, comma),
                       rest.substr(comma + 9, colon - comma - 9));
}

// The typed reader: a SAX handler that fills one flat struct's fields.
class StructReader {
public:
    // The spec, the text and the furthest pointer are borrowed and must outlive the reader.
    StructReader(const StructSpec& spec, std::string_view text, const char* const* furthest)
        : spec_(spec), text_(text), furthest_(furthest), values_(spec.fields.size()) {}

    bool null() { return on_value(nullptr); }
    bool boolean(bool b) { return on_value(b); }
    bool number_integer(std::int64_t i) { return on_value(i); }
    bool number_unsigned(std::uint64_t u) { return on_value(u); }
    // Integers too large for 64 bits also come in here, so they are reported as floating point.
    bool number_float(double, const std::string& text) { return on_value(FloatToken{text}); }
    bool string(std::string& s) { return on_value(std::move(s)); }
    // The parser's handler interface requires this, but JSON text has no binary values.
    bool binary(json::binary_t&) { return on_value(nullptr); }
    bool start_object(std::size_t) { return on_value(StartObject{}); }
    bool start_array(std::size_t) { return on_value(StartArray{}); }
    bool end_object() { return on_end(); }
    bool end_array() { return on_end(); }

    // Selects the slot for the value that follows. An unknown name leaves pending_ at -1, which
    // makes on_value ignore that value; names inside a skipped container are not looked at, so a
    // nested "cols" cannot fill the outer field.
    bool key(std::string& name) {
        if (skip_depth_ > 0) return true;
        pending_ = -1;
        for (std::size_t i = 0; i < spec_.fields.size(); ++i) {
            if (spec_.fields[i].name != name) continue;
            // A filled slot means the name was already met. Unknown names may repeat freely.
            if (!std::holds_alternative<std::monostate>(values_[i]))
                return data_error(fmt::format("duplicate field `{}`", name));
            pending_ = static_cast<int>(i);
        }
        return true;
    }

    // Takes the base exception type because number overflow arrives here too, as an out_of_range
    // error. Returning false ends the parse.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = JsonBodyError{JsonBodyError::Kind::Syntax, syntax_reason(ex.what())};
        return false;
    }

    const std::optional<JsonBodyError>& error() const { return error_; }
    const std::vector<FieldValue>& values() const { return values_; }

private:
    enum class Mode { Top, Object, Array };

    // Routes each value by state. Skipping is tested first, since everything inside an ignored
    // container must leave the mode and the slots alone; the first value of the text then fixes
    // the mode, and later ones are members or elements.
    bool on_value(Event event) {
        const bool container = std::holds_alternative<StartObject>(event) || std::holds_alternative<StartArray>(event);
        if (skip_depth_ > 0) {
            if (container) ++skip_depth_;
            return true;
        }
        if (mode_ == Mode::Top) {
            if (std::holds_alternative<StartObject>(event)) mode_ = Mode::Object;
            else if (std::holds_alternative<StartArray>(event)) mode_ = Mode::Array;
            else return data_error(fmt::format("invalid type: {}, expected struct {}", describe(event), spec_.name));
            return true;
        }
        if (mode_ == Mode::Object) {
            if (pending_ < 0) {
                // An ignored scalar is over at once, but an ignored container needs its matching
                // end. For {"x":{"y":[1]}} the depth goes 1, 2, 1, 0, and the next end belongs to
                // the struct itself.
                if (container) skip_depth_ = 1;
                return true;
            }
            return take(static_cast<std::size_t>(pending_), event, std::string(spec_.fields[pending_].name));
        }
        // A surplus array element is classed as a syntax fault although the JSON itself is well
        // formed.
        if (next_index_ >= spec_.fields.size()) return syntax_error("trailing characters");
        const std::size_t index = next_index_++;
        return take(index, event, std::to_string(index));
    }

    // Fills one slot or fails with the path in front: the member name in the object form, the
    // index in the array form. A container given for a known field fails in convert, so it is
    // never entered.
    bool take(std::size_t index, const Event& event, const std::string& path) {
        auto value = convert(spec_.fields[index].kind, event);
        if (!value) return data_error(fmt::format("{}: {}", path, value.error()));
        values_[index] = std::move(*value);
        return true;
    }

    // Runs for every closing bracket; only one outside skipped content closes the struct and
    // triggers the completeness checks.
    bool on_end() {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        const std::size_t count = spec_.fields.size();
        // For the body [80], a resize reports length 1 where 2 elements are expected. This must
        // come before the loop below, which would otherwise name a missing field.
        if (mode_ == Mode::Array && next_index_ < count)
            return data_error(fmt::format("invalid length {}, expected struct {} with {} element{}", next_index_,
                                          spec_.name, count, count == 1 ? "" : "s"));
        for (std::size_t i = 0; i < count; ++i)
            if (std::holds_alternative<std::monostate>(values_[i]))
                return data_error(fmt::format("missing field `{}`", spec_.fields[i].name));
        return true;
    }

    bool data_error(std::string words) { return fail(JsonBodyError::Kind::Data, std::move(words)); }
    bool syntax_error(std::string words) { return fail(JsonBodyError::Kind::Syntax, std::move(words)); }

    // Records the fault with the position reached so far and returns false, which the callbacks
    // hand back to the parser to stop it.
    bool fail(JsonBodyError::Kind kind, std::string words) {
        // Ending a number takes one character of lookahead, so the position can lie just past the
        // value: in {"cols":70000,"rows":1} the fault is at column 14, the comma.
        const std::string_view read = text_.substr(0, static_cast<std::size_t>(*furthest_ - text_.data()));
        const auto last_break = read.rfind('\n');
        const std::size_t line = static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n')) + 1;
        // Columns count bytes since the last line break. With four bytes read and the break at
        // index 1, the column is 4 - 1 - 1 = 2.
        const std::size_t column = last_break == std::string_view::npos ? read.size() : read.size() - last_break - 1;
        error_ = JsonBodyError{kind, fmt::format("{} at line {} column {}", words, line, column)};
        return false;
    }

    const StructSpec& spec_;
    std::string_view text_;
    const char* const* furthest_;
    // One slot per field, in table order; monostate marks a field not yet seen.
    std::vector<FieldValue> values_;
    std::optional<JsonBodyError> error_;
    Mode mode_ = Mode::Top;
    int pending_ = -1;
    std::size_t next_index_ = 0;
    // Open containers inside an ignored member; zero means events concern the struct itself.
    std::size_t skip_depth_ = 0;
};

std::expected<std::vector<FieldValue>, JsonBodyError> read_struct(const StructSpec& spec, std::string_view text) {
    const char* furthest = text.data();
    StructReader reader(spec, text, &furthest);
    // The parser also insists that nothing but whitespace follows the value, and reports anything
    // else through parse_error.
    const bool ok = json::sax_parse(CountingIterator(text.data(), &furthest),
                                    CountingIterator(text.data() + text.size(), &furthest), &reader);
    if (!ok || reader.error()) {
        if (reader.error()) return std::unexpected(*reader.error());
        return std::unexpected(JsonBodyError{JsonBodyError::Kind::Syntax, "unreadable JSON"});
    }
    return reader.values();
}

}  // namespace

std::expected<CreateSessionBody, JsonBodyError> read_create_session_body(std::string_view text) {
    auto values = read_struct({"CreateSessionBody", create_session_fields}, text);
    if (!values) return std::unexpected(values.error());
    // The get cannot throw: success means on_end found no empty slot, and convert stores only a
    // string for this kind.
    return CreateSessionBody{std::get<std::string>((*values)[0])};
}

std::expected<ResizeBody, JsonBodyError> read_resize_body(std::string_view text) {
    auto values = read_struct({"ResizeBody", resize_fields}, text);
    if (!values) return std::unexpected(values.error());
    return ResizeBody{std::get<std::uint16_t>((*values)[0]), std::get<std::uint16_t>((*values)[1])};
}

std::expected<nlohmann::json, JsonBodyError> read_json_value(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::exception& ex) {  // a number too large for a double is out_of_range, not parse_error
        return std::unexpected(JsonBodyError{JsonBodyError::Kind::Syntax, syntax_reason(ex.what())});
    }
}

}  // namespace vemlar::server

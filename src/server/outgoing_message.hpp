#pragma once
// A WebSocket message on its way to the page, as queued for `pump_outgoing`.
// Kept free of Beast so that terminal code can queue messages without it.
#include <string>
#include <utility>

namespace vemlar::server {

struct OutgoingMessage {
    enum class Kind { Text, Binary, Close };

    Kind kind = Kind::Text;
    // The frame's payload; empty for Close, which is sent without code or reason.
    std::string payload;

    static OutgoingMessage text(std::string payload) { return {Kind::Text, std::move(payload)}; }
    static OutgoingMessage binary(std::string payload) { return {Kind::Binary, std::move(payload)}; }
    static OutgoingMessage close() { return {Kind::Close, {}}; }
};

// What a message adds to the backlog of its queue: its payload's bytes.
inline std::size_t backlog_size(const OutgoingMessage& message) { return message.payload.size(); }

}  // namespace vemlar::server

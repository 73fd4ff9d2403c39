#include "server/unauthenticated.hpp"

#include <algorithm>

#include <sys/resource.h>
#include <sys/socket.h>

namespace vemlar::server {

UnauthenticatedConnections::Entry::~Entry() { list_->leave(*this); }

void UnauthenticatedConnections::Entry::authenticated() { list_->leave(*this); }

std::unique_ptr<UnauthenticatedConnections::Entry> UnauthenticatedConnections::admit(
    const std::shared_ptr<UnauthenticatedConnections>& list, int socket) {
    std::unique_ptr<Entry> entry(new Entry(list, socket));
    std::lock_guard guard(list->mutex_);
    entry->place_ = list->entries_.insert(list->entries_.end(), entry.get());
    entry->listed_ = true;
    while (list->entries_.size() > list->cap_ && list->close_oldest_locked()) {
    }
    return entry;
}

bool UnauthenticatedConnections::close_oldest() {
    std::lock_guard guard(mutex_);
    return close_oldest_locked();
}

std::size_t UnauthenticatedConnections::size() const {
    std::lock_guard guard(mutex_);
    return entries_.size();
}

bool UnauthenticatedConnections::close_oldest_locked() {
    if (entries_.empty()) return false;
    Entry& entry = *entries_.front();
    entries_.pop_front();
    entry.listed_ = false;
    // The connection's own thread may be reading, writing or waiting on it:
    // shutting the descriptor down fails whatever it does next, and the
    // connection closes itself. Listed entries leave under this lock before
    // their socket closes, so the descriptor is still the connection's.
    ::shutdown(entry.socket_, SHUT_RDWR);
    return true;
}

void UnauthenticatedConnections::leave(Entry& entry) {
    std::lock_guard guard(mutex_);
    if (!entry.listed_) return;
    entries_.erase(entry.place_);
    entry.listed_ = false;
}

std::size_t UnauthenticatedConnections::default_cap() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
    return std::clamp<std::size_t>(limit.rlim_cur / 4, 8, 256);
}

}  // namespace vemlar::server

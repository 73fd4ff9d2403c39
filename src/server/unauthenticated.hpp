#pragma once
// The connections that have not shown the token, oldest first. Any process on
// this machine can open them, so their number is capped: past the cap the
// oldest one is closed, whatever it is doing (waiting for a head, reading one,
// answering, draining a refused body), so that the newest, which may be the
// dashboard's, is served and the descriptors it needs stay free.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace vemlar::server {

class UnauthenticatedConnections {
public:
    // One connection's place in the list, from its accept until it shows the
    // token or ends. It must end before the connection's socket closes: closing
    // a listed connection shuts its descriptor down.
    class Entry {
    public:
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // The connection has shown the token: it leaves the list for good.
        void authenticated();

    private:
        friend class UnauthenticatedConnections;
        Entry(std::shared_ptr<UnauthenticatedConnections> list, int socket) : list_(std::move(list)), socket_(socket) {}

        std::shared_ptr<UnauthenticatedConnections> list_;
        std::list<Entry*>::iterator place_;
        int socket_;
        bool listed_ = false;
    };

    explicit UnauthenticatedConnections(std::size_t cap) : cap_(cap) {}

    // Lists a connection just accepted on the native socket `socket`; when that
    // makes more than the cap, closes the oldest ones.
    static std::unique_ptr<Entry> admit(const std::shared_ptr<UnauthenticatedConnections>& list, int socket);

    // Closes the oldest connection, for a listener out of descriptors; false
    // when there is none.
    bool close_oldest();

    std::size_t size() const;

    // A quarter of this process's descriptor limit, between 8 and 256: a page
    // needs only a handful of connections without the token (its preflights).
    static std::size_t default_cap();

private:
    bool close_oldest_locked();
    void leave(Entry& entry);

    mutable std::mutex mutex_;
    std::list<Entry*> entries_;
    std::size_t cap_;
};

}  // namespace vemlar::server

#pragma once
// Gives the system back memory that ended connections freed. The allocator keeps
// what is freed for reuse, spread over one arena per thread, so a burst of
// hundreds of connections (any process on this machine can open them) would
// leave the program at its peak size for good.
#include <boost/asio/any_io_executor.hpp>

namespace vemlar::server {

// Called as a connection ends. When the memory the allocator holds free has grown
// by a few MiB since it was last given back, gives it back: at most once a second,
// and the last connections of a burst are looked at again a second later.
void return_freed_memory(const boost::asio::any_io_executor& executor);

}  // namespace vemlar::server

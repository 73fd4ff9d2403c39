#include "system/host.hpp"

#include <sys/utsname.h>

namespace vemlar::system {

std::string machine_name() {
    utsname names{};
    if (::uname(&names) != 0) return {};
    return names.machine;
}

}  // namespace vemlar::system

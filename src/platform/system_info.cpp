/*
 * Builds the platform text from uname, with a fixed fallback when that fails.
 */
#include "platform/system_info.h"

#include <sys/utsname.h>

#include <cctype>

namespace corvanta::platform {

std::string os_and_arch() {
    utsname u{};
    if (uname(&u) != 0) return "linux unknown";
    std::string os = u.sysname;
    // tolower is undefined for negative char values, hence the unsigned cast.
    for (char& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return os + " " + u.machine;
}

}  // namespace corvanta::platform

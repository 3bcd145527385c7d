#pragma once

#include <string>

namespace corvanta::platform {

// The running system's name and architecture as one text, e.g. "linux x86_64".
std::string os_and_arch();

}  // namespace corvanta::platform

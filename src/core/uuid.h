#pragma once

#include <string>

namespace corvanta {

// A random version 4 UUID written as 32 lowercase hexadecimal digits without hyphens.
std::string new_uuid_hex();

}  // namespace corvanta

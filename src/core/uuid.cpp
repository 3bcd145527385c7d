/*
 * Draws 16 random bytes from libuuid and writes each as two hex digits, the high half first.
 */
#include "core/uuid.h"

#include <uuid/uuid.h>

namespace corvanta {

std::string new_uuid_hex() {
    uuid_t id;
    uuid_generate_random(id);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char b : id) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

}  // namespace corvanta

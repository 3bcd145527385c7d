#include "platform/heap.h"

#include <malloc.h>

#include <cstdlib>

namespace corvanta::platform {
namespace {

// Below the recogniser's buffers of every window (its 30 s of samples alone are 1.9 MB).
constexpr int kSystemBlockBytes = 1024 * 1024;

bool set_by_user(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

}  // namespace

void set_up_heap() {
    if (set_by_user("MALLOC_MMAP_THRESHOLD_") || set_by_user("GLIBC_TUNABLES")) return;
    // A fixed limit also stops glibc from moving it.
    mallopt(M_MMAP_THRESHOLD, kSystemBlockBytes);
}

void release_free_heap() { malloc_trim(0); }

}  // namespace corvanta::platform

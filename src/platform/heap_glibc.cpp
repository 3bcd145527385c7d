#include "platform/heap.h"

#include <malloc.h>

#include <cstdlib>

namespace corvanta::platform {
namespace {

// Enough for the threads that allocate at once (the capture, the writers, the live step, the
// window); more only spreads freed memory thinner.
constexpr int kHeapArenas = 4;

bool set_by_user(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

}  // namespace

void limit_heap_arenas() {
    if (set_by_user("MALLOC_ARENA_MAX") || set_by_user("GLIBC_TUNABLES")) return;
    mallopt(M_ARENA_MAX, kHeapArenas);
}

void release_free_heap() { malloc_trim(0); }

}  // namespace corvanta::platform

#include "platform/heap.h"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

namespace corvanta::platform {
namespace {

// Below the recogniser's buffers of every window (its 30 s of samples alone are 1.9 MB).
constexpr int kSystemBlockBytes = 1024 * 1024;

bool set_by_user(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

}  // namespace

bool sets_malloc_tunable(std::string_view tunables) {
    // glibc reads "name=value" entries joined by ':'; an entry without a value sets nothing.
    constexpr std::string_view kMalloc = "glibc.malloc.";
    while (!tunables.empty()) {
        const auto end = tunables.find(':');
        const std::string_view entry = tunables.substr(0, end);
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos && eq > kMalloc.size() && eq + 1 < entry.size() && entry.starts_with(kMalloc))
            return true;
        if (end == std::string_view::npos) break;
        tunables.remove_prefix(end + 1);
    }
    return false;
}

void set_up_heap() {
    if (set_by_user("MALLOC_MMAP_THRESHOLD_")) return;
    // Other tunables (glibc.rtld.*, glibc.cpu.*, …) say nothing about the heap.
    if (const char* t = std::getenv("GLIBC_TUNABLES"); t != nullptr && sets_malloc_tunable(t)) return;
    // A fixed limit also stops glibc from moving it.
    mallopt(M_MMAP_THRESHOLD, kSystemBlockBytes);
}

void release_free_heap() { malloc_trim(0); }

}  // namespace corvanta::platform

#pragma once
// The process heap's hold on freed memory. glibc keeps what a thread freed in that thread's arena for
// reuse, and raises its limit for blocks taken straight from the system as large blocks are freed;
// the recogniser's buffers of a few MB then stay in the arenas of each recording's threads (its live
// and finishing threads, the recogniser's workers), and the process grows with every recording.
// Thread-safe.

#include <string_view>

namespace corvanta::platform {

// Once at start, before the program's own threads: blocks of 1 MB and more come from the system and
// go back to it when freed, whatever was freed before. A user who tunes glibc's malloc
// (MALLOC_MMAP_THRESHOLD_, or a glibc.malloc.* entry of GLIBC_TUNABLES) keeps glibc's own behaviour.
void set_up_heap();

// True when a GLIBC_TUNABLES value sets one of glibc's malloc tunables ("glibc.malloc.NAME=VALUE"
// among its ':'-joined entries).
bool sets_malloc_tunable(std::string_view tunables);

// Hands the free pages of every arena back to the system; the memory in use stays as it is. Costs a
// walk of the heap: for after a large piece of work, not for a loop.
void release_free_heap();

}  // namespace corvanta::platform

#pragma once
// The process heap's hold on freed memory. glibc gives a thread an arena of its own and keeps what
// was freed there for reuse; the threads of every recording (its capture, its live and finishing
// threads, the recogniser's workers) would leave more behind after each one. Thread-safe.

namespace corvanta::platform {

// Once at start, before the program's own threads: caps the number of heap arenas. A cap the user
// gave glibc (MALLOC_ARENA_MAX, GLIBC_TUNABLES) is left as it is.
void limit_heap_arenas();

// Hands the free pages of every arena back to the system; the memory in use stays as it is. Costs a
// walk of the heap: for after a large piece of work, not for a loop.
void release_free_heap();

}  // namespace corvanta::platform

#pragma once
// The flag of the orderly quit, apart from the quit itself, so that the workers' sleeps can watch it
// without depending on the shell. Threading: any thread.

#include <atomic>

namespace corvanta::shell {

// Set at the first request_quit, never cleared.
std::atomic<bool>& quit_started();

}  // namespace corvanta::shell

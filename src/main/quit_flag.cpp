/*
 * Holds one process-wide flag, created unset at first use.
 */
#include "main/quit_flag.h"

namespace corvanta::shell {

std::atomic<bool>& quit_started() {
    static std::atomic<bool> started{false};
    return started;
}

}  // namespace corvanta::shell

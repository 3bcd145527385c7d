/*
 * Supplies sleep and spawn, the two WorkerHost callbacks that start empty and would throw if
 * called.
 */
#include "pipeline/workers/host.h"

#include "core/thread.h"

#include <thread>

namespace corvanta::pipeline::workers {

WorkerHost default_host() {
    WorkerHost h;
    h.sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
        // True lets finalize_recording go on to its next attempt; false would end them.
        return true;
    };
    h.spawn = [](std::string name, std::function<void()> fn) { spawn_thread(std::move(name), std::move(fn)); };
    return h;
}

}  // namespace corvanta::pipeline::workers

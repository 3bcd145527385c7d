/*
 * Checks link prefixes and starts programs without a shell, leaving each started child to a
 * background thread that waits for it.
 */
#include "platform/launcher.h"

#include "core/thread.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace corvanta::platform {

bool is_web_link(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

Result<void> spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail(std::string("нет программы для запуска"));
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp finds the end of the arguments by this null, hence the extra slot reserved.
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    // The error number is the return value itself, not errno.
    if (rc != 0) return fail(Error(std::strerror(rc), ErrorKind::Io).wrap(argv[0]));
    // Nobody waits for the program; reap it so it leaves no zombie behind.
    try {
        spawn_thread("reaper", [pid] {
            int status = 0;
            // A signal can interrupt the wait before the child ends; only then is it repeated.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        });
    } catch (...) {
    }
    return {};
}

}  // namespace corvanta::platform

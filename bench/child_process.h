#pragma once
// Measuring one configuration in a child process of its own: ru_maxrss is the high-water mark of a
// whole process, so figures of several configurations in one process would all show the largest.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <format>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace corvanta::bench {

// The process's peak resident size so far.
inline double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The process's resident size now.
inline double resident_mb() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return static_cast<double>(resident * sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Figures of one configuration, measured in a child process.
struct Measured {
    std::vector<std::pair<std::string, double>> figures;
    std::string error;
    double wall_s = 0;  // the benchmark's time

    void set(std::string name, double value) { figures.emplace_back(std::move(name), value); }
};

// Runs `work` in a child forked from this process and brings its figures back through a pipe, the
// child's peak resident size added. The child starts with what this process holds resident: call it
// from a process that has loaded no model.
inline Measured in_child(const std::function<void(Measured&)>& work) {
    Measured m;
    int fds[2];
    if (pipe(fds) != 0) {
        m.error = std::string("pipe: ") + std::strerror(errno);
        return m;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        m.error = std::string("fork: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return m;
    }
    if (pid == 0) {
        close(fds[0]);
        Measured c;
        try {
            work(c);
        } catch (const std::exception& e) {
            c.error = e.what();
        }
        c.set("peak_rss_mb", peak_rss_mb());
        std::string out = std::format("wall {}\n", c.wall_s);
        for (const auto& [name, value] : c.figures) out += std::format("{} {}\n", name, value);
        if (!c.error.empty()) {
            std::string e = c.error;
            std::replace(e.begin(), e.end(), '\n', ' ');
            out += "error " + e + "\n";
        }
        for (std::size_t at = 0; at < out.size();) {
            const ssize_t n = write(fds[1], out.data() + at, out.size() - at);
            if (n <= 0) _exit(2);
            at += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string in;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        in.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::istringstream lines(in);
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string name = line.substr(0, space), value = line.substr(space + 1);
        if (name == "error") m.error = value;
        else if (name == "wall") m.wall_s = std::stod(value);
        else m.set(name, std::stod(value));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        m.error += std::format(" (the measuring process ended with status {:#x})", status);
    return m;
}

}  // namespace corvanta::bench

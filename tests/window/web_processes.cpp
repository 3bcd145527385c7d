/*
 * Scans /proc for processes with the web process's name and climbs each one's parent chain,
 * keeping those that reach the given ancestor.
 */
#include "window/web_processes.h"

#include <cstdio>
#include <filesystem>
#include <format>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace corvanta::test {
namespace fs = std::filesystem;

std::vector<int> web_processes_of(int ancestor) {
    auto parent_of = [](int pid) -> std::optional<int> {
        std::ifstream in(std::format("/proc/{}/stat", pid));
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The name in parentheses may itself contain ")", so the fields are read from after the
        // last one: "12 (a) b) S 7" gives state S and parent 7.
        auto close = stat.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || state == 'Z') return std::nullopt;
        return ppid;
    };
    std::vector<int> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string dir = entry.path().filename().string();
        if (dir.empty() || dir.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (!name.starts_with("WebKitWebProces")) continue;  // the kernel keeps 15 characters
        const int pid = std::stoi(dir);
        // Starts at the parent, so launchers in between are passed: with 130 under 120 under 100,
        // ancestor 100 matches on the second step. A zombie or vanished process ends the climb.
        for (std::optional<int> up = parent_of(pid); up && *up > 1; up = parent_of(*up)) {
            if (*up == ancestor) {
                out.push_back(pid);
                break;
            }
        }
    }
    return out;
}

}  // namespace corvanta::test

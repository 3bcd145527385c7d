// The window's CPU: the program (this process) and its web processes over a stretch of N seconds with
// the window open and signed in, first at rest, then while recording a tone played into the session's
// null sink with the generated tiny model. Prints one line per stretch in percent of one core, then the
// program's threads grouped by name. It reads the page as the window tests do (the record button, the
// meters, the error toast) and fails, figures or not, when the recording did not start or the tone or
// the recording ended before the stretch did. scripts/window-cpu starts the session and runs it; the
// window tests run a short one (CTest's window_cpu), which asserts no figure.
//
//   window_cpu [SECONDS]      (each stretch, 60 by default; WINDOW_CPU_EVAL: a script run in the page
//                              once it shows)

#include "page_window.h"

#include "core/thread.h"
#include "main/recording_status.h"
#include "support/tone_wav.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <format>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

int g_seconds = 60;
int g_player = 0;  // the tone's player: below this process, but not the program

struct ProcStat {
    int pid = 0;
    int ppid = 0;
    std::string comm;
    unsigned long long ticks = 0;  // utime + stime
};

// One /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat; none when it is gone.
std::optional<ProcStat> read_stat(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    ProcStat s;
    s.pid = std::atoi(line.c_str());
    s.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    // after the name: state(0) ppid(1) … utime(11) stime(12)
    if (f.size() < 13) return std::nullopt;
    s.ppid = std::atoi(f[1].c_str());
    s.ticks = std::stoull(f[11]) + std::stoull(f[12]);
    return s;
}

// This process and every process below it, by pid.
std::map<int, ProcStat> family() {
    std::map<int, ProcStat> all;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        if (auto s = read_stat(e.path() / "stat")) all[s->pid] = *s;
    }
    std::map<int, ProcStat> out;
    const int self = ::getpid();
    for (const auto& [pid, s] : all) {
        for (int p = pid; p > 1;) {
            if (p == self) {
                if (pid != g_player) out[pid] = s;
                break;
            }
            auto up = all.find(p);
            if (up == all.end()) break;
            p = up->second.ppid;
        }
    }
    return out;
}

std::map<int, ProcStat> own_threads() {
    std::map<int, ProcStat> out;
    for (const auto& e : fs::directory_iterator("/proc/self/task"))
        if (auto s = read_stat(e.path() / "stat")) out[s->pid] = *s;
    return out;
}

double percent(unsigned long long ticks, double seconds) {
    return 100.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
}

struct Stretch {
    double seconds = 0.0;
    double total = 0.0;       // percent of one core, the program and its web processes together
    std::size_t web = 0;      // web processes seen
};

// Measures one stretch and prints it: the program, each web process, the sum, then the threads.
Stretch measure(const char* what) {
    const auto procs0 = family();
    const auto threads0 = own_threads();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto procs1 = family();
    const auto threads1 = own_threads();

    Stretch out{.seconds = secs};
    double& total = out.total;
    std::string parts;
    for (const auto& [pid, s] : procs1) {
        if (pid != ::getpid()) ++out.web;
        auto before = procs0.find(pid);
        const unsigned long long d = s.ticks - (before == procs0.end() ? 0 : before->second.ticks);
        const double pc = percent(d, secs);
        total += pc;
        parts += std::format("  {} {:.2f} %", pid == ::getpid() ? std::string("program") : s.comm, pc);
    }
    std::printf("%-10s total %.2f %% of one core over %.0f s:%s\n", what, total, secs, parts.c_str());

    std::map<std::string, unsigned long long> by_name;
    for (const auto& [tid, s] : threads1) {
        auto before = threads0.find(tid);
        // The main thread runs the window (and takes the web process's frames). The program's own
        // threads are unnamed and count together under the process's name; libraries name theirs.
        const std::string name = tid == ::getpid() ? std::string("main") : s.comm;
        by_name[name] += s.ticks - (before == threads0.end() ? 0 : before->second.ticks);
    }
    std::vector<std::pair<unsigned long long, std::string>> sorted;
    for (const auto& [name, d] : by_name)
        if (d > 0) sorted.emplace_back(d, name);
    std::sort(sorted.rbegin(), sorted.rend());
    std::string threads;
    for (const auto& [d, name] : sorted) threads += std::format("  {} {:.2f} %", name, percent(d, secs));
    std::printf("%-10s program's threads:%s\n", "", threads.empty() ? "  none busy" : threads.c_str());
    std::fflush(stdout);
    return out;
}

// The tone's player, ended with the measure however it ends.
class Player {
public:
    explicit Player(const fs::path& file) {
        std::string path = file.string();
        char paplay[] = "paplay";
        char* args[] = {paplay, path.data(), nullptr};
        if (::posix_spawnp(&pid_, "paplay", nullptr, nullptr, args, environ) != 0) pid_ = 0;
        g_player = pid_;
    }
    ~Player() {
        if (pid_ <= 0) return;
        if (running()) ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    bool started() const { return pid_ > 0; }
    // Still playing: not yet ended (it is reaped only by the destructor).
    bool running() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

private:
    pid_t pid_ = 0;
};

constexpr std::string_view kMainShown = "!$('main-view').classList.contains('hidden')";
// What the user sees of a recording: the record button turned stop, the chip saying so.
constexpr std::string_view kRecording = "$('rec-btn').classList.contains('live') && $('rec-chip').classList.contains('live')";
// The others' meter hears the tone.
constexpr std::string_view kToneHeard = "$('bars-sys').classList.contains('on')";

TEST(WindowCpu, AtRestThenRecording) {
    if (!in_sound_session()) GTEST_SKIP() << "needs the test session's X server and null sink (scripts/test-session)";
    const fs::path root = fs::temp_directory_path() / ("corvanta-window-cpu-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // The window tests' tiny model (WINDOW_CPU_TEXT_CTX sets another text context; 448 is the published
    // models', decoded to its end).
    int text_ctx = 16;
    if (const char* ctx = std::getenv("WINDOW_CPU_TEXT_CTX")) text_ctx = std::max(1, std::atoi(ctx));
    ASSERT_FALSE(write_recording_root(root, text_ctx).empty());
    const fs::path tone = root / "tone.wav";
    // Longer than the waits before the stretch can take, so only a fault ends it early.
    write_tone(tone, g_seconds + 60.0);

    std::optional<Stretch> rest, recording;
    PageWindow w({.signed_in = true, .root = root});
    w.run([&](PageWindow& p) {
        ASSERT_TRUE(p.wait_until(kMainShown)) << "the main view did not show: " << p.eval("$('err').textContent").dump();
        // The program's once-a-second ticker (the tray's status line), which the fixture does not start.
        platform::App* app = &p.app();
        spawn_thread("тикере записи", [app, state = p.state()] { shell::recording_ticker(*app, state); });
        // A script to try a change in the running page first (a style switched off, say).
        if (const char* js = std::getenv("WINDOW_CPU_EVAL")) p.eval(js);
        std::this_thread::sleep_for(5s);  // the start-up loads settle
        ASSERT_FALSE(p.eval(kRecording) == true) << "recording before the record button was pressed";
        rest = measure("at rest");

        Player player(tone);
        ASSERT_TRUE(player.started()) << "paplay did not start";
        p.eval("$('rec-btn').click()");
        ASSERT_TRUE(p.wait_until(kRecording, 20s))
            << "the recording did not start: " << p.eval("[$('rec-chip').textContent, $('err').textContent]").dump();
        ASSERT_TRUE(p.wait_until(kToneHeard, 20s)) << "the others' meter never heard the tone";
        std::this_thread::sleep_for(3s);
        const Stretch live = measure("recording");
        // Read at once: a tone or a recording that ended within the stretch makes its figure a lie.
        const bool playing = player.running();
        const json seen = p.eval("[" + std::string(kRecording) + ", " + std::string(kToneHeard) + "]");
        EXPECT_TRUE(playing) << "the tone ended before the measure did";
        EXPECT_EQ(seen, json({true, true})) << "[recording, tone heard] at the stretch's end";
        if (playing && seen == json({true, true})) recording = live;
        p.eval("$('rec-btn').click()");
        EXPECT_TRUE(p.wait_until("!(" + std::string(kRecording) + ")")) << "the recording did not stop";
    });
    // Both stretches measured, each over its whole length, the window's web processes among them.
    for (const auto& [what, s] : {std::pair{"at rest", rest}, std::pair{"recording", recording}}) {
        EXPECT_TRUE(s.has_value()) << what << ": not measured";
        if (!s) continue;
        EXPECT_GE(s->seconds, g_seconds * 0.99) << what;
        EXPECT_GT(s->web, 0u) << what << ": no web process seen";
    }
    fs::remove_all(root);
    end_window_test("WindowCpu.AtRestThenRecording");
}

}  // namespace
}  // namespace corvanta::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) corvanta::test::g_seconds = std::max(1, std::atoi(argv[1]));
    return RUN_ALL_TESTS();
}

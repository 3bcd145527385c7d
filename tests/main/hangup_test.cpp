// A hang-up (the terminal that started the program closed) while recording: the program quits the way
// its tray's quit item does, so the recording is stopped and kept with whole tracks, and it exits 0.
// The program runs in a child process on the synthetic devices; the signal comes from the outside.

#include "audio/recorder.h"
#include "main/app_state.h"
#include "main/recording.h"
#include "main/shell.h"
#include "platform/data_folders.h"
#include "platform/wx/desktop_app.h"
#include "records/folder_records.h"
#include "support/fake_audio_device.h"
#include "support/memory_secret_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvanta::shell {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The child: the desktop, the state on the synthetic devices, a recording of 7 s (one header update
// in, 2 s after it), then the run loop until the quit ends it. Tells the parent over `ready` once it
// records; its exit code is the run loop's.
[[noreturn]] void run_recording_program(int ready) {
    auto clock = std::make_shared<audio::testing::ManualClock>();
    auto backend = std::make_shared<audio::testing::FakeAudioBackend>(clock);

    auto store = std::make_shared<test::MemorySecretStore>();
    const api::CredentialEntry entry{"corvanta-ai-test", "refresh-token"};
    store->put(entry, "refresh-0");
    api::ApiConfig api_config;
    api_config.secrets = store;
    api_config.entry = entry;

    int argc = 1;
    char name[] = "test_shell";
    char* argv[] = {name, nullptr};
    auto created = platform::DesktopApp::create(argc, argv, platform::DesktopConfig{});
    if (!created) _exit(90);
    platform::DesktopApp& app = *created->release();  // the toolkit does not survive its teardown

    AppState::Config c;
    c.api = api::ApiClient::create("http://127.0.0.1:9", api_config);
    c.recorder = audio::new_recorder({backend, clock});
    auto state = std::make_shared<AppState>(std::move(c));
    app.manage(state);
    app.set_menu_handler([&app](std::string_view id) { on_tray_menu_event(app, id); });

    if (!start_recording(app, *state)) _exit(91);
    backend->advance(7s, 2);
    const char byte = 'r';
    if (::write(ready, &byte, 1) != 1) _exit(92);
    ::close(ready);
    const int code = app.run();
    std::fflush(nullptr);
    _exit(code);
}

constexpr const char* kChildEnv = "CORVANTA_HANGUP_CHILD";  // the write end of the ready pipe

TEST(HangUp, WhileRecordingStopsAndKeepsWholeTracksAndExitsZero) {
    if (const char* fd = std::getenv(kChildEnv)) run_recording_program(std::atoi(fd));
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X server (scripts/test-session)";
    std::random_device rd;
    const fs::path root = fs::temp_directory_path() / ("corvanta-hangup-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root / "data");
    fs::create_directories(root / "config");
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

    // The child is this test program started afresh on this test alone, so it has no thread of ours.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
    setenv(kChildEnv, std::to_string(pipe_fds[1]).c_str(), 1);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=HangUp.WhileRecordingStopsAndKeepsWholeTracksAndExitsZero";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ);
    unsetenv(kChildEnv);
    ::close(pipe_fds[1]);
    ASSERT_EQ(spawned, 0);
    char byte = 0;
    const bool recording = ::read(pipe_fds[0], &byte, 1) == 1;
    ::close(pipe_fds[0]);

    int status = 0;
    bool ended = false;
    if (recording) {
        ASSERT_EQ(::kill(pid, SIGHUP), 0);
        const auto deadline = std::chrono::steady_clock::now() + 90s;  // only bounds a hung child
        while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(recording) << "the child did not start recording; status " << status;
    ASSERT_TRUE(ended) << "the child did not end after the hang-up";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::vector<fs::path> folders;
    for (auto& e : fs::directory_iterator(platform::recordings_dir())) folders.push_back(e.path());
    ASSERT_EQ(folders.size(), 1u);
    auto meta = records::read_meta(folders[0]);
    ASSERT_TRUE(meta) << meta.error().chain();
    EXPECT_EQ(meta->stage, records::Stage::Recorded);
    EXPECT_TRUE(meta->has_system);
    for (const char* track : {"mic.wav", "system.wav"}) {
        const std::string bytes = slurp(folders[0] / track);
        ASSERT_EQ(bytes.size(), 44u + 2u * 7u * 16000u) << track;
        EXPECT_EQ(le32(bytes, 4), bytes.size() - 8) << track << ": RIFF length";
        EXPECT_EQ(le32(bytes, 40), bytes.size() - 44) << track << ": data length covers every sample";
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
}  // namespace corvanta::shell

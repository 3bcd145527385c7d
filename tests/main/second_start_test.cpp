// A start while a copy runs with the same settings folder: the running copy's answer, the starting
// copy's wait, and the hand-over between the two over the test session's bus.
#include "main/second_start.h"
#include "platform/copy_handover.h"

#include "support/fake_app.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace corvanta::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::HandOver;

// The return value is the answer for the starting copy, while the window work is posted to the
// main thread. Reading builds before and after run_posted keeps the two apart: by hand and not
// quitting, the call returns true with builds still 0, and run_posted then brings it to 1.
TEST(OnSecondStart, ShowsTheWindowUnlessStartedAtSignInAndRefusesWhileQuitting) {
    struct Case {
        std::string_view name;
        bool by_autostart;
        bool quitting;
        bool want_accepted;
        int want_builds;
    };
    const Case cases[] = {
        {"by hand: the window opens", false, false, true, 1},
        {"at sign-in: nothing shows", true, false, true, 0},
        {"while quitting: refused, the start waits for the end", false, true, false, 0},
    };
    for (const auto& c : cases) {
        test::FakeApp app;
        std::atomic<bool> quitting{c.quitting};
        EXPECT_EQ(on_second_start(app, c.by_autostart, quitting), c.want_accepted) << c.name;
        EXPECT_EQ(app.seen().builds, 0) << c.name << ": shown on the main thread, not in the bus's call";
        app.run_posted();
        EXPECT_EQ(app.seen().builds, c.want_builds) << c.name;
    }
    // Open behind other windows: shown again, no second window.
    test::FakeApp app;
    std::atomic<bool> quitting{false};
    // Raises builds to 1 before the second start comes, so builds still at 1 and shows at 1
    // afterwards mean that the existing window was used again.
    app.build_window();
    on_second_start(app, false, quitting);
    app.run_posted();
    EXPECT_EQ(app.seen().builds, 1);
    EXPECT_EQ(app.seen().shows, 1);
}

TEST(WaitForRunningCopy, AsksUntilTheCopyAnswersOrIsGone) {
    using K = HandOver::Kind;
    using S = SecondStart::Kind;
    struct Case {
        std::string_view name;
        std::vector<K> answers;  // the last one repeats
        int free_after_asks;     // the marker comes free after this many asks; 0: never
        S want;
        int want_asks;
    };
    // The two large counts are the points of giving up: 51 asks have 50 waits between them and 301
    // have 300, so a copy that is quitting gets more patience than one that has not taken its
    // name.
    const Case cases[] = {
        {"answered at once", {K::Accepted}, 0, S::HandedOver, 1},
        {"a copy still starting takes its name a moment later", {K::NoCopy, K::NoCopy, K::Accepted}, 0, S::HandedOver, 3},
        {"a quitting copy: the start runs once it is gone", {K::Quitting}, 3, S::RunHere, 3},
        {"a copy that never takes its name", {K::NoCopy}, 0, S::GaveUp, 51},
        {"a copy that never ends its quit", {K::Quitting}, 0, S::GaveUp, 301},
        {"no bus: given up at once, never run beside it", {K::Failed}, 0, S::GaveUp, 1},
    };
    for (const auto& c : cases) {
        std::chrono::steady_clock::time_point t{};
        int asks = 0;
        SecondStartSteps steps;
        steps.hand_over = [&] {
            // asks is read before it grows, so the first ask takes answers[0], and min holds later
            // ones at the last entry. With NoCopy, NoCopy, Accepted the third ask has index 2 and
            // is accepted. The list must not be empty, since size() - 1 would wrap around.
            const K k = c.answers[std::min<std::size_t>(asks, c.answers.size() - 1)];
            ++asks;
            return HandOver{k, k == K::Failed ? "нет сеансовой шины" : ""};
        };
        // Zero needs its own check: asks >= 0 is true from the start and would report the marker
        // free at once. With 3 the marker is free from the third ask onwards.
        steps.marker_free = [&] { return c.free_after_asks > 0 && asks >= c.free_after_asks; };
        steps.now = [&] { return t; };
        // Time moves only here, so hundreds of waits take no real time. Code that asked again
        // without sleeping would not get any nearer to its time limit.
        steps.sleep = [&](std::chrono::milliseconds d) { t += d; };
        const SecondStart got = wait_for_running_copy(steps);
        EXPECT_EQ(got.kind, c.want) << c.name;
        EXPECT_EQ(asks, c.want_asks) << c.name;
        // A reason is present exactly when the start gave up. The NoCopy and Quitting answers
        // carry an empty error, so for those rows wait_for_running_copy has to supply the text
        // itself.
        EXPECT_EQ(got.why.empty(), got.kind != S::GaveUp) << c.name;
    }
}

TEST(CopyBusName, OneNamePerSettingsFolder) {
    const fs::path root = fs::temp_directory_path() / ("corvanta-copy-name-" + std::to_string(::getpid()));
    // The folders are made for real so that the symlink below has something to resolve to.
    fs::create_directories(root / "a" / "corvanta-ai");
    fs::create_directories(root / "b" / "corvanta-ai");
    fs::create_symlink(root / "a", root / "link");
    const std::string a = platform::copy_bus_name(root / "a" / "corvanta-ai");
    // g_dbus_is_name also accepts unique names such as ":1.5", which a connection cannot choose
    // for itself, so the second check rules them out.
    EXPECT_TRUE(g_dbus_is_name(a.c_str()) && !g_dbus_is_unique_name(a.c_str())) << a;
    EXPECT_TRUE(a.starts_with("ai.corvanta.desktop.copy_")) << a;
    EXPECT_NE(platform::copy_bus_name(root / "b" / "corvanta-ai"), a) << "another XDG_CONFIG_HOME runs apart";
    // Three spellings of the first folder: with a trailing slash, through "..", and through the
    // symlink. Had any of them another name, two copies on one settings folder would not find each
    // other.
    for (const fs::path& same : {root / "a" / "corvanta-ai" / "", root / "b" / ".." / "a" / "corvanta-ai",
                                 root / "link" / "corvanta-ai"})
        EXPECT_EQ(platform::copy_bus_name(same), a) << same;
    std::error_code ec;
    fs::remove_all(root, ec);
}

// The running copy's service on a thread of its own with its own main context, as the main loop is
// in the program.
class ServiceThread {
public:
    ServiceThread(std::string name, platform::CopyService::Handler handler) {
        // Started in the constructor body and not in the initializer list: the thread uses the
        // mutex, the condition and the flags, which are declared after thread_ and exist only once
        // all members are built.
        thread_ = std::thread([this, name = std::move(name), handler = std::move(handler)] {
            GMainContext* context = g_main_context_new();
            // GIO delivers D-Bus callbacks to the context that is the thread's default at
            // registration, so this has to come before create. Otherwise the calls would go to a
            // context that this loop does not run.
            g_main_context_push_thread_default(context);
            auto service = platform::CopyService::create(name, handler);
            {
                std::lock_guard lock(mutex_);
                created_ = service.has_value();
                if (!service) error_ = service.error().chain();
                ready_ = true;
            }
            changed_.notify_all();
            // The iteration does not block, so stop_ is looked at again at least every few
            // milliseconds when the bus is quiet. A blocking iteration could sleep on after stop()
            // until some event came.
            while (!stop_.load())
                if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(5ms);
            // The service is dropped on its own thread while its context is still alive and the
            // default one, before the pop and the unref.
            if (service) service->reset();
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        });
        std::unique_lock lock(mutex_);
        // The constructor returns only when creation has succeeded or failed. That is why
        // created() and error() can read without the lock: nothing writes those fields afterwards.
        changed_.wait(lock, [&] { return ready_; });
    }
    ~ServiceThread() { stop(); }
    void stop() {
        stop_.store(true);
        // joinable() lets a test call stop() early and the destructor call it again. Destroying a
        // thread that was not joined would end the process.
        if (thread_.joinable()) thread_.join();
    }
    bool created() const { return created_; }
    const std::string& error() const { return error_; }

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    bool created_ = false;
    std::string error_;
    std::atomic<bool> stop_{false};
};

class HandOverOnTheBus : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the bodies can count on a bus
        // address and on name_ being set.
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the session bus of scripts/test-session";
        name_ = platform::copy_bus_name(fs::temp_directory_path() / ("corvanta-handover-" + std::to_string(::getpid())));
    }
    std::string name_;
};

TEST_F(HandOverOnTheBus, TheRunningCopyGetsTheStartAndItsVerdictComesBack) {
    std::mutex mutex;
    std::deque<bool> seen;
    bool accept = true;
    // The handler runs on the service thread, hence the mutex around seen and accept. Both are
    // declared before copy, so they outlive the thread that uses them.
    ServiceThread copy(name_, [&](bool by_autostart) {
        std::lock_guard lock(mutex);
        seen.push_back(by_autostart);
        return accept;
    });
    ASSERT_TRUE(copy.created()) << copy.error();

    EXPECT_EQ(platform::hand_over(name_, false, 5s).kind, HandOver::Kind::Accepted);
    EXPECT_EQ(platform::hand_over(name_, true, 5s).kind, HandOver::Kind::Accepted);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, (std::deque<bool>{false, true}));
        // From here the handler returns false, which has to reach the caller as Quitting and not
        // as a failed call.
        accept = false;
    }
    EXPECT_EQ(platform::hand_over(name_, false, 5s).kind, HandOver::Kind::Quitting);

    // Another settings folder has its own name: nobody answers there.
    const auto elsewhere = platform::hand_over(name_ + "x", false, 5s);
    EXPECT_EQ(elsewhere.kind, HandOver::Kind::NoCopy) << elsewhere.error;

    // A copy that is gone leaves nothing behind on the bus.
    copy.stop();
    EXPECT_EQ(platform::hand_over(name_, false, 5s).kind, HandOver::Kind::NoCopy);
}

TEST_F(HandOverOnTheBus, TheNextCopyTakesTheNameFromOneOnItsWayOut) {
    int old_calls = 0, new_calls = 0;
    // The comma expression counts the call and then returns true, so either copy would accept, and
    // only the counters tell which one was asked.
    ServiceThread old_copy(name_, [&](bool) { return ++old_calls, true; });
    ASSERT_TRUE(old_copy.created()) << old_copy.error();
    // The old copy's connection is still open while the new one holds the marker.
    ServiceThread new_copy(name_, [&](bool) { return ++new_calls, true; });
    ASSERT_TRUE(new_copy.created()) << new_copy.error();
    EXPECT_EQ(platform::hand_over(name_, false, 5s).kind, HandOver::Kind::Accepted);
    // Both threads are joined before the counters are read. They are plain ints written on the
    // service threads, and the join makes the reads below well defined.
    new_copy.stop();
    old_copy.stop();
    EXPECT_EQ(old_calls, 0);
    EXPECT_EQ(new_calls, 1);
}

}  // namespace
}  // namespace corvanta::shell

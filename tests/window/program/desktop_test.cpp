// The program on a real (virtual) desktop: window, page, bridge, tray and quit.

#include "window/picture.h"
#include "sni_watcher.h"
#include "window/web_processes.h"

#include "window/x_session.h"
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace corvanta::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for a condition with a generous deadline; the deadline only bounds a hung run.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return cond();
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Program {
public:
    explicit Program(const fs::path& home, bool with_display = true, std::vector<std::string> extra_env = {},
                     std::vector<std::string> args = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("XDG_DATA_HOME=") ||
                v.starts_with("CORVANTA_") || (!with_display && (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY="))))
                continue;
            env.emplace_back(v);
        }
        env.push_back("HOME=" + home.string());
        env.push_back("CORVANTA_TEST_HOOKS=1");
        for (auto& e : extra_env) env.push_back(std::move(e));
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = CORVANTA_DESKTOP_EXE;
        std::vector<char*> argv{exe.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    }
    ~Program() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    bool running() {
        poll();
        return pid_ > 0 && !status_;
    }
    // The exit code once the process has ended by itself, else none.
    std::optional<int> exit_code(std::chrono::seconds limit) {
        eventually([&] { return !running(); }, limit);
        if (!status_) return std::nullopt;
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
    }

private:
    void poll() {
        if (pid_ <= 0 || status_) return;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    }
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct MenuItem {
    gint32 id = 0;
    std::string label;
    std::string type;
    bool enabled = true;
};

// The tray's exported menu (com.canonical.dbusmenu) of an item.
std::vector<MenuItem> menu_of(GDBusConnection* bus, const RegisteredItem& item, std::string& menu_path) {
    std::vector<MenuItem> items;
    GVariant* prop = g_dbus_connection_call_sync(bus, item.sender.c_str(), item.path.c_str(),
                                                 "org.freedesktop.DBus.Properties", "Get",
                                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                                 G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!prop) return items;
    GVariant* v = nullptr;
    g_variant_get(prop, "(v)", &v);
    menu_path = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(prop);

    GVariant* layout = g_dbus_connection_call_sync(
        bus, item.sender.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (!layout) return items;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuItem m;
        GVariant* props = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &m.id, &props, nullptr);
        const gchar* s = nullptr;
        if (g_variant_lookup(props, "label", "&s", &s)) m.label = s;
        if (g_variant_lookup(props, "type", "&s", &s)) m.type = s;
        gboolean enabled = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &enabled)) m.enabled = enabled;
        items.push_back(m);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return items;
}

// Clicks a tray menu item the way a panel does.
void click_menu_item(GDBusConnection* bus, const RegisteredItem& item, const std::string& menu_path, gint32 id) {
    GVariant* r = g_dbus_connection_call_sync(
        bus, item.sender.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (r) g_variant_unref(r);
}

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::string string_property(GDBusConnection* bus, const RegisteredItem& item, const char* name) {
    GVariant* prop = g_dbus_connection_call_sync(bus, item.sender.c_str(), item.path.c_str(),
                                                 "org.freedesktop.DBus.Properties", "Get",
                                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                                 G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!prop) return {};
    GVariant* v = nullptr;
    g_variant_get(prop, "(v)", &v);
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
    g_variant_unref(v);
    g_variant_unref(prop);
    return out;
}

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs the desktop session of scripts/test-session";
        home_ = fs::temp_directory_path() / ("corvanta-desktop-test-" + std::to_string(getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_);
        // A model file of the standard length (sparse, nothing written), so the program never starts
        // downloading the real 574-MB model from inside a test.
        const fs::path model = home_ / ".local/share/corvanta-ai/models/ggml-large-v3-turbo-q5_0.bin";
        fs::create_directories(model.parent_path());
        std::ofstream(model, std::ios::binary).close();
        fs::resize_file(model, 574'041'195);
        out_ = CORVANTA_TEST_OUTPUT_DIR;
        fs::create_directories(out_);
    }
    void TearDown() override {
        std::error_code ec;
        if (!home_.empty()) fs::remove_all(home_, ec);
    }
    fs::path log_path() const { return home_ / ".local/share/corvanta-ai/logs/app.log"; }
    bool log_has(std::string_view text) const { return read_file(log_path()).find(text) != std::string::npos; }

    fs::path home_;
    fs::path out_;
};

TEST_F(DesktopTest, WindowPageBridgeTrayAndQuit) {
    SniWatcher watcher;
    ASSERT_TRUE(watcher.ready()) << "could not own org.kde.StatusNotifierWatcher";
    XSession x;
    ASSERT_TRUE(x.ok());

    Program program(home_);
    ASSERT_GT(program.pid(), 0);

    // The log with its start line, and the autostart entry.
    ASSERT_TRUE(eventually([&] { return log_has("[corvanta_desktop] [info] Corvanta AI 0.1.0 · linux x86_64"); }))
        << read_file(log_path());
    fs::path entry = home_ / ".config/autostart/ai.corvanta.desktop.desktop";
    ASSERT_TRUE(eventually([&] { return fs::exists(entry); }));
    EXPECT_NE(read_file(entry).find(std::string("Exec=\"") + CORVANTA_DESKTOP_EXE + "\" --autostart\n"), std::string::npos)
        << read_file(entry);

    // The page's get_settings call is answered through the bridge and the answer is on the page.
    ASSERT_TRUE(eventually([&] { return log_has("test-hook: get_settings ok {\"server_url\""); })) << read_file(log_path());
    ASSERT_TRUE(eventually([&] { return log_has("test-hook: hook ok {\"hook\":\"rendered\""); })) << read_file(log_path());
    std::string log = read_file(log_path());
    std::string rendered = log.substr(log.find("{\"hook\":\"rendered\""));
    rendered = rendered.substr(0, rendered.find('\n'));
    // Signed out, the page went on from the settings to the account and shows the sign-in view:
    // "Войти через Telegram" as the log line escapes it.
    EXPECT_NE(rendered.find(R"(\u0412\u043e\u0439\u0442\u0438 \u0447\u0435\u0440\u0435\u0437 Telegram)"),
              std::string::npos)
        << rendered;
    EXPECT_NE(rendered.find("\"storage\":null"), std::string::npos) << rendered;  // a fresh profile

    // The window: title, inner size, and a screenshot of the page.
    std::optional<unsigned long> win;
    ASSERT_TRUE(eventually([&] { return (win = x.viewable_window("Corvanta AI")).has_value(); }));
    int w = 0, h = 0;
    x.size_of(*win, w, h);
    EXPECT_EQ(w, 980);
    EXPECT_EQ(h, 700);
    EXPECT_EQ(x.min_size(*win), (std::optional<std::pair<int, int>>({760, 560})));
    fs::path shot = out_ / "desktop-window.png";
    fs::remove(shot);
    std::string cmd = "import -window " + std::to_string(*win) + " '" + shot.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(fs::exists(shot));
    // What it shows: the sign-in view drawn in the page's own colours, not a blank or white window.
    auto picture = Picture::read(shot);
    ASSERT_TRUE(picture) << shot;
    EXPECT_EQ(picture->width, 980);
    EXPECT_EQ(picture->height, 700);
    EXPECT_TRUE(looks_drawn(*picture)) << picture->colours() << " colours";
    EXPECT_EQ(picture->commonest().first, 0x121210u) << "the page's background";
    struct Ink {
        std::string_view what;
        std::uint32_t colour;
        std::size_t at_least;
    };
    const Ink inks[] = {
        {"the logo's dot", 0xff4a1c, 20},
        {"the highlighted words of the pitch", 0xffe14d, 2000},
        {"the blue of the Russian flag", 0x0039a6, 20},
        {"the red of the Russian flag", 0xd52b1e, 20},
    };
    for (const auto& i : inks) EXPECT_GE(picture->near(i.colour, 12), i.at_least) << i.what;

    // The tray item registers with the watcher and exports its menu.
    auto item = watcher.wait_for_item(static_cast<unsigned>(program.pid()), 60);
    ASSERT_TRUE(item) << "no StatusNotifierItem registered by the program";
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(string_property(bus, *item, "Id"), "main");
    EXPECT_EQ(string_property(bus, *item, "Title"), "Corvanta AI");
    std::string menu_path;
    std::vector<MenuItem> menu;
    ASSERT_TRUE(eventually([&] { return (menu = menu_of(bus, *item, menu_path)).size() == 7; }));
    const std::vector<std::string> labels{"Ожидание", "", "Записать сейчас", "Не записывать эту встречу", "",
                                          "Открыть Corvanta AI…", "Выход"};
    for (std::size_t i = 0; i < menu.size(); ++i) {
        if (labels[i].empty()) EXPECT_EQ(menu[i].type, "separator") << i;
        else EXPECT_EQ(menu[i].label, labels[i]) << i;
    }
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_TRUE(menu[2].enabled);

    // Closing the window leaves the program running in the tray.
    x.close(*win);
    ASSERT_TRUE(eventually([&] { return !x.viewable_window("Corvanta AI"); }));
    std::this_thread::sleep_for(1s);  // give a wrong exit the chance to happen
    EXPECT_TRUE(program.running());

    // The tray's window item opens a new window.
    auto click = [&](gint32 id) {
        GVariant* r = g_dbus_connection_call_sync(
            bus, item->sender.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, nullptr);
        if (r) g_variant_unref(r);
    };
    click(menu[5].id);
    EXPECT_TRUE(eventually([&] { return x.viewable_window("Corvanta AI").has_value(); }));

    // The quit item ends the program with code 0.
    click(menu[6].id);
    EXPECT_EQ(program.exit_code(60s), std::optional<int>(0));
    g_object_unref(bus);
}

// Closing the window and opening it again from the tray is the program's normal life: every new window
// gets a working page whose calls are answered, also right after a window closed mid-load.
TEST_F(DesktopTest, WindowClosesAndReopensManyTimes) {
    SniWatcher watcher;
    ASSERT_TRUE(watcher.ready()) << "could not own org.kde.StatusNotifierWatcher";
    XSession x;
    ASSERT_TRUE(x.ok());
    Program program(home_);
    ASSERT_GT(program.pid(), 0);

    constexpr std::string_view kAnswered = "test-hook: get_settings ok {\"server_url\"";
    constexpr std::string_view kRendered = "test-hook: hook ok {\"hook\":\"rendered\"";
    auto answered = [&] { return count_of(read_file(log_path()), kAnswered); };
    auto rendered = [&] { return count_of(read_file(log_path()), kRendered); };
    ASSERT_TRUE(eventually([&] { return rendered() >= 1; })) << read_file(log_path());

    auto item = watcher.wait_for_item(static_cast<unsigned>(program.pid()), 60);
    ASSERT_TRUE(item) << "no StatusNotifierItem registered by the program";
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    std::string menu_path;
    std::vector<MenuItem> menu;
    ASSERT_TRUE(eventually([&] { return (menu = menu_of(bus, *item, menu_path)).size() == 7; }));
    const gint32 open_id = menu[5].id, quit_id = menu[6].id;

    // Closes the open window and opens a new one from the tray; false once the program is gone.
    auto reopen = [&](int cycle) {
        std::optional<unsigned long> win;
        if (!eventually([&] { return (win = x.viewable_window("Corvanta AI")).has_value(); })) {
            ADD_FAILURE() << "no window before cycle " << cycle;
            return false;
        }
        x.close(*win);
        EXPECT_TRUE(eventually([&] { return !x.viewable_window("Corvanta AI"); })) << "cycle " << cycle;
        click_menu_item(bus, *item, menu_path, open_id);
        EXPECT_TRUE(eventually([&] { return x.viewable_window("Corvanta AI").has_value() || !program.running(); }))
            << "cycle " << cycle;
        if (!program.running()) {
            ADD_FAILURE() << "the program ended in cycle " << cycle << " with "
                          << program.exit_code(1s).value_or(-1);
            return false;
        }
        return true;
    };

    // Each new window loads its page and has its call answered before it is closed again.
    for (int cycle = 1; cycle <= 20; ++cycle) {
        if (!reopen(cycle)) break;
        const std::size_t want = static_cast<std::size_t>(cycle) + 1;
        ASSERT_TRUE(eventually([&] { return rendered() >= want || !program.running(); })) << "cycle " << cycle;
        ASSERT_TRUE(program.running()) << "cycle " << cycle << ": ended with " << program.exit_code(1s).value_or(-1);
        EXPECT_GE(answered(), want) << "cycle " << cycle;
    }
    // Windows closed as soon as they appear, their pages still loading; the last one still works.
    for (int cycle = 21; cycle <= 30 && !HasFailure(); ++cycle)
        if (!reopen(cycle)) break;
    if (!HasFailure()) {
        const std::size_t before = answered();
        ASSERT_TRUE(reopen(31));
        EXPECT_TRUE(eventually([&] { return answered() > before || !program.running(); }));
        EXPECT_TRUE(program.running());
    }

    click_menu_item(bus, *item, menu_path, quit_id);
    EXPECT_EQ(program.exit_code(60s), std::optional<int>(0));
    g_object_unref(bus);
}

// A web process that dies (a crash, the kernel's out-of-memory killer) does not leave the window dead.
TEST_F(DesktopTest, AKilledWebProcessGetsThePageLoadedAgain) {
    Program program(home_);
    ASSERT_GT(program.pid(), 0);
    constexpr std::string_view kRendered = "test-hook: hook ok {\"hook\":\"rendered\"";
    auto rendered = [&] { return count_of(read_file(log_path()), kRendered); };
    ASSERT_TRUE(eventually([&] { return rendered() >= 1; })) << read_file(log_path());
    const auto pages = web_processes_of(program.pid());
    ASSERT_FALSE(pages.empty()) << "no WebKitWebProcess under the program";
    for (int pid : pages) kill(pid, SIGKILL);
    // Loaded again: its calls answered and drawn once more, and the log says why at warn.
    EXPECT_TRUE(eventually([&] { return rendered() >= 2 || !program.running(); })) << read_file(log_path());
    EXPECT_TRUE(log_has("[warning] Процесс страницы завершился (сбой) — загружаю страницу заново")) << read_file(log_path());
    EXPECT_EQ(count_of(read_file(log_path()), "test-hook: get_settings ok {\"server_url\""), 2u);
    kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.exit_code(60s), std::optional<int>(0));
}

TEST_F(DesktopTest, PageStorageSurvivesARestartAndSigtermQuits) {
    const fs::path entry = home_ / ".config/autostart/ai.corvanta.desktop.desktop";
    for (int run = 0; run < 2; ++run) {
        // The second start is the one ./dev makes: the entry runs the script, not the root's program.
        std::vector<std::string> env;
        if (run == 1) env.push_back("CORVANTA_START_COMMAND=\"/home/u/my clone/dev\" run");
        Program program(home_, true, env);
        ASSERT_GT(program.pid(), 0);
        // The log is appended to across runs: wait for this run's report, the last one.
        std::string want = run == 0 ? "\"storage\":null" : "\"storage\":\"1\"";
        const std::string marker = "{\"hook\":\"rendered\"";
        ASSERT_TRUE(eventually([&] {
            std::string log = read_file(log_path());
            int reports = 0;
            for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) ++reports;
            if (reports < run + 1) return false;
            std::string last = log.substr(log.rfind(marker));
            return last.substr(0, last.find('\n')).find(want) != std::string::npos;
        })) << read_file(log_path());
        const std::string want_exec = run == 0 ? std::string("Exec=\"") + CORVANTA_DESKTOP_EXE + "\" --autostart\n"
                                                : std::string("Exec=\"/home/u/my clone/dev\" run --autostart\n");
        EXPECT_TRUE(eventually([&] { return read_file(entry).find(want_exec) != std::string::npos; }))
            << "run " << run << "\n" << read_file(entry);
        // A session's end: SIGTERM counts as the tray's quit item.
        kill(program.pid(), SIGTERM);
        EXPECT_EQ(program.exit_code(60s), std::optional<int>(0)) << "run " << run;
    }
    EXPECT_TRUE(fs::exists(home_ / ".local/share/ai.corvanta.desktop"));
}

constexpr std::string_view kStartLine = "[corvanta_desktop] [info] Corvanta AI 0.1.0 · linux x86_64";
constexpr std::string_view kCrashLine = "Прошлый запуск завершился неожиданно";
constexpr std::string_view kHandedOver = "запуск передан ей";

// A start at sign-in plus one from the menu must not give two copies that record the same meeting: the
// later start hands over to the running copy and ends, which keeps its window, tray and marker.
TEST_F(DesktopTest, ASecondStartHandsOverToTheRunningCopy) {
    XSession x;
    ASSERT_TRUE(x.ok());
    Program first(home_);
    ASSERT_GT(first.pid(), 0);
    ASSERT_TRUE(eventually([&] { return log_has("test-hook: hook ok {\"hook\":\"rendered\""); })) << read_file(log_path());
    const fs::path marker = home_ / ".config/corvanta-ai/running";
    ASSERT_TRUE(fs::exists(marker));
    const std::string stamp = read_file(marker);
    const auto first_pid = static_cast<long>(first.pid());

    auto close_window = [&] {
        std::optional<unsigned long> win;
        ASSERT_TRUE(eventually([&] { return (win = x.viewable_window("Corvanta AI", first_pid)).has_value(); }));
        x.close(*win);
        ASSERT_TRUE(eventually([&] { return !x.viewable_window("Corvanta AI"); }));
    };

    // By hand: the running copy shows its window again.
    close_window();
    Program second(home_);
    ASSERT_GT(second.pid(), 0);
    EXPECT_EQ(second.exit_code(60s), std::optional<int>(0));
    EXPECT_TRUE(eventually([&] { return x.viewable_window("Corvanta AI", first_pid).has_value(); }));
    EXPECT_TRUE(first.running());

    // At sign-in: nothing shows.
    close_window();
    Program at_sign_in(home_, true, {}, {"--autostart"});
    ASSERT_GT(at_sign_in.pid(), 0);
    EXPECT_EQ(at_sign_in.exit_code(60s), std::optional<int>(0));
    EXPECT_TRUE(eventually([&] { return log_has("Программу запустили ещё раз при входе в систему: окно не открываю"); }))
        << read_file(log_path());
    std::this_thread::sleep_for(1s);  // give a wrong window the chance to appear
    EXPECT_FALSE(x.viewable_window("Corvanta AI").has_value());
    EXPECT_TRUE(first.running());

    // The later starts went no further than the hand-over: one start line, the marker as the first
    // copy wrote it, no crash reported and no settings written.
    const std::string log = read_file(log_path());
    EXPECT_EQ(count_of(log, kStartLine), 1u) << log;
    EXPECT_EQ(count_of(log, kHandedOver), 2u) << log;
    EXPECT_EQ(count_of(log, kCrashLine), 0u) << log;
    EXPECT_EQ(read_file(marker), stamp);
    EXPECT_FALSE(fs::exists(home_ / ".config/corvanta-ai/settings.json"));

    kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.exit_code(60s), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(marker));
}

// Two starts at the same moment (sign-in and a click in the menu) leave one copy running.
TEST_F(DesktopTest, TwoStartsAtOnceLeaveOneCopy) {
    Program a(home_);
    Program b(home_);
    ASSERT_GT(a.pid(), 0);
    ASSERT_GT(b.pid(), 0);
    ASSERT_TRUE(eventually([&] { return !a.running() || !b.running(); })) << read_file(log_path());
    Program& ended = a.running() ? b : a;
    Program& runs = a.running() ? a : b;
    EXPECT_EQ(ended.exit_code(1s), std::optional<int>(0));
    ASSERT_TRUE(eventually([&] { return log_has("test-hook: hook ok {\"hook\":\"rendered\""); })) << read_file(log_path());
    EXPECT_TRUE(runs.running());
    const std::string log = read_file(log_path());
    EXPECT_EQ(count_of(log, kStartLine), 1u) << log;
    EXPECT_EQ(count_of(log, kCrashLine), 0u) << log;
    kill(runs.pid(), SIGTERM);
    EXPECT_EQ(runs.exit_code(60s), std::optional<int>(0));
}

// A killed copy holds nothing any more: the next start runs and reports the crash, as before, and a
// start after that one hands over to it.
TEST_F(DesktopTest, AMarkerLeftByAKilledCopyIsStillReported) {
    {
        Program killed(home_);
        ASSERT_GT(killed.pid(), 0);
        ASSERT_TRUE(eventually([&] { return log_has("test-hook: hook ok {\"hook\":\"rendered\""); }))
            << read_file(log_path());
        kill(killed.pid(), SIGKILL);
        EXPECT_EQ(killed.exit_code(60s), std::optional<int>(128 + SIGKILL));
    }
    ASSERT_TRUE(fs::exists(home_ / ".config/corvanta-ai/running"));
    Program next(home_);
    ASSERT_GT(next.pid(), 0);
    ASSERT_TRUE(eventually([&] { return count_of(read_file(log_path()), "test-hook: hook ok {\"hook\":\"rendered\"") == 2; }))
        << read_file(log_path());
    EXPECT_EQ(count_of(read_file(log_path()), kStartLine), 2u) << read_file(log_path());
    EXPECT_TRUE(log_has(kCrashLine)) << read_file(log_path());
    EXPECT_TRUE(next.running());
    EXPECT_FALSE(log_has(kHandedOver)) << read_file(log_path());
    // Nor does the killed copy leave anything that stands in the way of the hand-over to the new one.
    Program later(home_);
    ASSERT_GT(later.pid(), 0);
    EXPECT_EQ(later.exit_code(60s), std::optional<int>(0));
    EXPECT_TRUE(log_has(kHandedOver)) << read_file(log_path());
    EXPECT_TRUE(next.running());
    kill(next.pid(), SIGTERM);
    EXPECT_EQ(next.exit_code(60s), std::optional<int>(0));
    EXPECT_EQ(count_of(read_file(log_path()), kCrashLine), 1u) << read_file(log_path());
}

TEST_F(DesktopTest, WithoutADisplayItEndsWithAClearError) {
    // Twice: the refusal is an orderly exit, so it leaves no crash marker for the next start to report.
    for (int run = 0; run < 2; ++run) {
        Program program(home_, false, {"CORVANTA_LOG=warn"});
        ASSERT_GT(program.pid(), 0);
        auto code = program.exit_code(60s);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 1);  // an error exit, not a crash
        EXPECT_FALSE(fs::exists(home_ / ".config/corvanta-ai/running")) << "run " << run;
    }
    EXPECT_EQ(count_of(read_file(log_path()), "Окно не может открыться: нет графического сеанса"), 2u)
        << read_file(log_path());
    EXPECT_FALSE(log_has("Прошлый запуск завершился неожиданно")) << read_file(log_path());
    EXPECT_FALSE(log_has("Corvanta AI 0.1.0")) << "the filter \"warn\" lets no start line through";
}

}  // namespace
}  // namespace corvanta::test

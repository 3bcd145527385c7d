/*
 * Checks how the program registers itself to start with a desktop session, from quoting one
 * argument up to writing the whole entry file. The tests climb in layers: argument quoting, the
 * entry's full text, enabling and recognising an entry on disk, and the command line that the
 * entry should run. The file tests work in a scratch folder named after the running test, and the
 * folder test changes real environment variables under a guard that puts them back. Results are
 * tested for success before their value is read wherever a failure should be reported rather than
 * dereferenced.
 */
#include "platform/autostart.h"
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvanta::platform {
namespace {
namespace fs = std::filesystem;

TEST(ExecArgument, QuotesAndEscapesAsDesktopEntriesRead) {
    struct Case {
        std::string_view name;
        std::string_view arg;
        // True forces quotes even where no character needs them, as for the program's path; with
        // false only an argument such as one with a blank, or an empty one, gets them.
        bool always;
        std::string want;  // as written in the file
    };
    // Two layers of escaping add up: quoting puts a backslash before a quote, dollar, backtick or
    // backslash, and the file's string rule then doubles each backslash. So a single backslash in
    // the path becomes two, then four in the file, while a dollar ends up with two backslashes
    // before it. A percent sign is doubled instead, since a single one starts a field code.
    const Case cases[] = {
        {"plain argument", "--autostart", false, "--autostart"},
        {"path always quoted", "/usr/bin/corvanta-desktop", true, "\"/usr/bin/corvanta-desktop\""},
        {"blank needs quotes", "/opt/Corvanta AI/bin", false, "\"/opt/Corvanta AI/bin\""},
        {"quote and dollar escaped", "/a\"b$c", true, "\"/a\\\\\"b\\\\$c\""},
        {"backslash: escaped twice", "/a\\b", true, "\"/a\\\\\\\\b\""},
        {"backtick escaped", "/a`b", true, "\"/a\\\\`b\""},
        {"percent doubled", "/100%/x", true, "\"/100%%/x\""},
        {"empty argument quoted", "", false, "\"\""},
        {"non-ASCII kept", "/home/юзер/bin", true, "\"/home/юзер/bin\""},
    };
    for (const auto& c : cases) {
        auto got = exec_argument(c.arg, c.always);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.want) << c.name;
    }
    // A line end would start a new key: such a path cannot be registered.
    EXPECT_FALSE(exec_argument("/a\nExec=/bin/evil", true));
    // Forced quotes do not help here: a tab is refused just like a line end.
    EXPECT_FALSE(exec_argument("/a\tb", true));
}

TEST(AutostartEntry, NamesTheQuotedProgramAndTheArgument) {
    // The whole text is compared, so the order of the keys and the final line end count too.
    auto text = autostart_entry_text("/opt/Corvanta AI/corvanta-desktop", {"--autostart"}, "Corvanta AI");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Corvanta AI\n"
              "Exec=\"/opt/Corvanta AI/corvanta-desktop\" --autostart\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
}

// Usable only inside a running test, whose name makes the path. Two alive at once in one test
// would share the folder, and the second would empty it under the first.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() /
               ("corvanta-autostart-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an interrupted earlier run may have left, so a test starts with an empty
        // folder.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        // The error code keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A file that cannot be opened reads as empty text, so the searches on it fail instead of
// throwing.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(XdgAutostartTest, EnableWritesTheEntryAndIsEnabledRecognisesIt) {
    TempDir dir;
    XdgAutostart::Config cfg{dir.path / "autostart" / "ai.corvanta.desktop.desktop", "/usr/bin/corvanta-desktop"};
    XdgAutostart a(cfg);
    // No entry yet is a plain "not enabled", not an error, even though its folder is missing as
    // well.
    auto before = a.is_enabled();
    ASSERT_TRUE(before);
    EXPECT_FALSE(*before);

    ASSERT_TRUE(a.enable());  // the autostart folder is made
    EXPECT_NE(read(cfg.entry).find("Exec=\"/usr/bin/corvanta-desktop\" --autostart\n"), std::string::npos);
    auto after = a.is_enabled();
    ASSERT_TRUE(after);
    EXPECT_TRUE(*after);
    for (const auto& e : fs::directory_iterator(cfg.entry.parent_path()))
        EXPECT_EQ(e.path().filename(), "ai.corvanta.desktop.desktop");  // no temporary file left
}

TEST(XdgAutostartTest, AnEntryForAnotherCopyIsNotThisProgramsAndIsReplaced) {
    TempDir dir;
    XdgAutostart::Config cfg{dir.path / "ai.corvanta.desktop.desktop", "/new/place/corvanta-desktop"};
    // Another copy writes to the same entry path first, so the next check proves that the entry's
    // content is compared and not just its existence.
    ASSERT_TRUE(XdgAutostart(XdgAutostart::Config{cfg.entry, "/old/place/corvanta-desktop"}).enable());
    XdgAutostart a(cfg);
    EXPECT_FALSE(*a.is_enabled());
    ASSERT_TRUE(a.enable());
    EXPECT_TRUE(*a.is_enabled());
}

TEST(XdgAutostartTest, AnUnusableFolderIsAnError) {
    TempDir dir;
    // A regular file stands where a parent folder is needed, so creation fails whatever rights the
    // tests run with.
    std::ofstream(dir.path / "file") << "x";
    XdgAutostart a(XdgAutostart::Config{dir.path / "file" / "autostart" / "e.desktop", "/usr/bin/x"});
    auto r = a.enable();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find("file"), std::string::npos);
}

// Started through ./dev the program runs inside the build root; the entry must run ./dev instead, and
// a program so registered must see its own entry as enabled.
TEST(StartCommand, TheScriptsCommandLineElseTheProgramsOwnPath) {
    struct Case {
        std::string_view name;
        const char* line;  // null: not started through the script
        std::string want_exec;  // empty: refused, the program's own path is used
    };
    const Case cases[] = {
        {"not through the script", nullptr, "Exec=\"/root/build/corvanta-desktop\" --autostart\n"},
        {"script and its command", "/home/u/corvanta/dev run", "Exec=\"/home/u/corvanta/dev\" run --autostart\n"},
        {"quoted path with a blank", "\"/home/u/my clone/dev\" run", "Exec=\"/home/u/my clone/dev\" run --autostart\n"},
        {"escapes inside quotes", "\"/home/u/a\\\"b\\\\c/dev\"  run",
         "Exec=\"/home/u/a\\\\\"b\\\\\\\\c/dev\" run --autostart\n"},
        {"tabs and blanks between words", "\t/opt/dev \t run ", "Exec=\"/opt/dev\" run --autostart\n"},
        {"empty", "", ""},
        {"blank", "  \t", ""},
        {"open quote", "\"/home/u/dev run", ""},
        {"relative program", "./dev run", ""},
    };
    for (const auto& c : cases) {
        // Null succeeds with the program's own path and no arguments, while an empty or blank line
        // is refused. Escapes are undone before the entry escapes anew: a\"b\\c inside quotes is
        // the path a"b\c, which the entry writes as a\\"b\\\\c.
        auto cmd = start_command(c.line, "/root/build/corvanta-desktop");
        if (c.want_exec.empty()) {
            EXPECT_FALSE(cmd) << c.name;
            continue;
        }
        ASSERT_TRUE(cmd) << c.name << ": " << cmd.error().chain();
        // A configuration without arguments got this flag by itself in the tests above; a list
        // that is given is written as it stands, so the flag goes after the script's own "run".
        cmd->args.push_back("--autostart");
        TempDir dir;
        XdgAutostart a(XdgAutostart::Config{dir.path / "e.desktop", cmd->executable, cmd->args});
        ASSERT_TRUE(a.enable()) << c.name;
        EXPECT_NE(read(dir.path / "e.desktop").find(c.want_exec), std::string::npos) << c.name << "\n"
                                                                                     << read(dir.path / "e.desktop");
        auto enabled = a.is_enabled();
        ASSERT_TRUE(enabled) << c.name;
        EXPECT_TRUE(*enabled) << c.name;
    }
}

// The XDG rules behind the autostart entry and the data folders.
class EnvGuard {
public:
    // Must be built before the first change to the environment. The values are copied because a
    // later setenv may invalidate what getenv returned.
    explicit EnvGuard(std::initializer_list<const char*> names) {
        for (const char* n : names) {
            const char* v = std::getenv(n);
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    ~EnvGuard() {
        for (const auto& [n, v] : saved_) {
            // A variable that was unset is removed again rather than left empty, so the two states
            // stay distinct.
            if (v) setenv(n.c_str(), v->c_str(), 1);
            else unsetenv(n.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(KnownFolders, XdgVariablesElseTheHomeDefaults) {
    EnvGuard guard{"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
    struct Case {
        std::string_view name;
        const char* config_home;
        const char* data_home;
        std::string want_roaming;
        std::string want_local;
    };
    const Case cases[] = {
        {"unset", nullptr, nullptr, "/home/u/.config", "/home/u/.local/share"},
        {"set", "/xdg/cfg", "/xdg/data", "/xdg/cfg", "/xdg/data"},
        {"empty counts as unset", "", "", "/home/u/.config", "/home/u/.local/share"},
        {"relative is ignored", "rel/cfg", "rel/data", "/home/u/.config", "/home/u/.local/share"},
    };
    setenv("HOME", "/home/u", 1);
    // Both variables are set or removed for each case, so nothing carries over. The folders must
    // be worked out anew on each call: a value remembered from the first case would fail the
    // second.
    for (const auto& c : cases) {
        if (c.config_home) setenv("XDG_CONFIG_HOME", c.config_home, 1);
        else unsetenv("XDG_CONFIG_HOME");
        if (c.data_home) setenv("XDG_DATA_HOME", c.data_home, 1);
        else unsetenv("XDG_DATA_HOME");
        EXPECT_EQ(roaming_data_dir(), fs::path(c.want_roaming)) << c.name;
        EXPECT_EQ(local_data_dir(), fs::path(c.want_local)) << c.name;
        // The entry follows the configuration folder, not the data folder.
        EXPECT_EQ(default_autostart_entry(), fs::path(c.want_roaming) / "autostart" / "ai.corvanta.desktop.desktop")
            << c.name;
    }
}

}  // namespace
}  // namespace corvanta::platform

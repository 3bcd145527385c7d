// settings.json: the load with its all-or-nothing defaults, the argument readers and the save.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/log_capture.h"
#include "settings/settings.h"
#include "test_util.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using settings::Settings;

// Its five values differ from the defaults used below, so a load that mixed file and defaults
// would show. The text ends at the brace, which lets the tests append to it.
constexpr const char* kGood =
    R"({"server_url":"https://file.test","user_name":"Анна","model_path":"/m.bin","keep_audio":true,"ui_lang":"en"})";

// Settings live under XDG_CONFIG_HOME, logs and models under XDG_DATA_HOME. Both are pointed into
// scratch, which must be declared first because the members below use its path.
class SettingsFile : public ::testing::Test {
protected:
    testing::ScratchDir scratch;
    testing::EnvVar roaming{"XDG_CONFIG_HOME", (scratch.path() / "roaming").string()};
    testing::EnvVar local{"XDG_DATA_HOME", (scratch.path() / "local").string()};
    fs::path file = scratch.path() / "roaming" / "corvanta-ai" / "settings.json";

    // The parent folder is made here because the fixture itself creates nothing; tests about a
    // missing file or folder rely on that.
    void put(const std::string& text) {
        fs::create_directories(file.parent_path());
        testing::spit(file, text);
    }
};

// A load takes the file whole or not at all: one bad field discards the good ones too. The
// exception is a missing ui_lang, which gets "ru" while the other values stay. A ui_lang of null
// is still a fault.
TEST_F(SettingsFile, AnyFaultGivesAllDefaultsWithServerFromEnvironment) {
    // Gives the default server a value of its own, so a fallback to the environment can be told
    // from the built-in address.
    testing::EnvVar env{"CORVANTA_SERVER", "https://env.test"};
    const Settings defaults{"https://env.test", "Я", "", false, "ru"};
    const Settings from_file{"https://file.test", "Анна", "/m.bin", true, "en"};
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        Settings want;
    };
    const std::string no_lang = R"({"server_url":"https://file.test","user_name":"Анна","model_path":"/m.bin","keep_audio":true})";
    // The unknown-key row joins a new opening to kGood + 1, which skips kGood's first brace, so
    // the result is one object with an extra key in front. In the non-UTF-8 row \xc3 announces a
    // second byte that \x28 cannot be.
    const std::vector<Case> cases = {
        {"good file", kGood, from_file},
        {"trailing blank lines", std::string(kGood) + "\n\r\n\t \n", from_file},
        {"unknown key skipped", R"({"theme":{"a":[1]},)" + std::string(kGood + 1), from_file},
        {"array form", R"(["https://file.test","Анна","/m.bin",true,"en"])", from_file},
        {"no ui_lang keeps the rest", no_lang, {"https://file.test", "Анна", "/m.bin", true, "ru"}},
        {"no file", std::nullopt, defaults},
        {"empty file", "", defaults},
        {"keep_audio as string", R"({"server_url":"a","user_name":"b","model_path":"","keep_audio":"true"})", defaults},
        {"ui_lang null", R"({"server_url":"a","user_name":"b","model_path":"","keep_audio":true,"ui_lang":null})", defaults},
        {"duplicate key", R"({"server_url":"a","server_url":"a","user_name":"b","model_path":"","keep_audio":true})", defaults},
        {"second value after", std::string(kGood) + "{}", defaults},
        {"text after", std::string(kGood) + "x", defaults},
        {"missing field", R"({"server_url":"a","user_name":"b","keep_audio":true})", defaults},
        {"not UTF-8", R"({"server_url":"a","user_name":")" "\xc3\x28" R"(","model_path":"","keep_audio":true})", defaults},
        {"not JSON", "server_url = a", defaults},
        {"array too long", R"(["a","b","",true,"en","x"])", defaults},
    };
    for (const Case& c : cases) {
        // The error code overload keeps remove from throwing. It clears the previous row's file,
        // so the row without text really starts with none.
        std::error_code ec;
        fs::remove(file, ec);
        if (c.text) put(*c.text);
        EXPECT_EQ(settings::load_settings(), c.want) << c.name;
        // The load never writes, and a bad file stays as it was.
        if (c.text) EXPECT_EQ(testing::slurp(file), *c.text) << c.name;
        else EXPECT_FALSE(fs::exists(file)) << c.name;
    }
}

// A file that is there but refused is named in the log, and the first save keeps its bytes aside
// before replacing it, so the user's values can still be taken back by hand.
TEST_F(SettingsFile, ARefusedFileIsLoggedAndKeptAsBadByTheFirstSave) {
    testing::EnvVar env{"CORVANTA_SERVER", std::nullopt};
    // The suffix is added to the whole name, giving settings.json.bad. The path is copied first
    // because += would change file itself.
    const fs::path bad = fs::path(file) += ".bad";
    // Left open after a comma on purpose: the duplicate row completes the object with a second
    // user_name, and the non-UTF-8 row takes 40 bytes, which ends inside the user_name key.
    const std::string users =
        R"({"server_url":"https://mine.test","user_name":"Анна","model_path":"/m.bin","keep_audio":true,)";
    // Spaces after the value are allowed, so padding keeps the JSON valid and leaves size as the
    // sole difference. At kMaxSettingsBytes the file still loads; one more space makes 1048577
    // bytes and it is refused.
    const std::string at_limit = std::string(kGood) + std::string(settings::kMaxSettingsBytes - std::string(kGood).size(), ' ');
    struct Case {
        const char* name;
        std::string text;
        std::string reason;  // in the warn line
    };
    const std::vector<Case> cases = {
        {"duplicate key", users + R"("user_name":"Анна"})", "duplicate field `user_name` at line 1"},
        {"wrong kind", R"({"server_url":"a","user_name":"b","model_path":"","keep_audio":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {"not UTF-8", users.substr(0, 40) + "\xc3\x28\"}", "invalid unicode"},
        {"not JSON", "server_url = https://mine.test\n", "at line 1 column 1"},
        {"text after", std::string(kGood) + " x", "trailing characters"},
        {"empty", "", "EOF while parsing"},
        {"over 1 MiB", at_limit + " ", "файл больше 1048576 байт (1048577)"},
    };
    for (const Case& c : cases) {
        put(c.text);
        // An older copy is already there, so the row shows two things: the load leaves it alone
        // and the first save overwrites it.
        testing::spit(bad, "an older copy");
        // Made anew for each row, so the count of one warning below covers this row's load alone.
        test::LogCapture logs;
        EXPECT_EQ(settings::load_settings(), settings::default_settings()) << c.name;
        auto warns = logs.texts("corvanta_desktop", spdlog::level::warn);
        ASSERT_EQ(warns.size(), 1u) << c.name;
        EXPECT_TRUE(warns[0].starts_with("Файл настроек " + file.string() + " не используется: ")) << warns[0];
        EXPECT_NE(warns[0].find(c.reason), std::string::npos) << c.name << ": " << warns[0];
        EXPECT_EQ(testing::slurp(bad), "an older copy") << c.name << ": the load writes nothing";

        // Differs from the defaults in ui_lang, so the saved file can be told from an untouched
        // set of defaults.
        Settings mine = settings::default_settings();
        mine.ui_lang = "en";
        ASSERT_TRUE(settings::save_settings_file(mine)) << c.name;
        // Compared as a bool because EXPECT_EQ would print both texts on failure, and one row is
        // over a mebibyte long.
        EXPECT_TRUE(testing::slurp(bad) == c.text) << c.name << ": the old bytes exactly";
        EXPECT_EQ(testing::slurp(file), settings::settings_to_pretty_json(mine)) << c.name;
        // The line about the copy comes after the load's own warning, hence back().
        EXPECT_EQ(logs.texts("corvanta_desktop", spdlog::level::warn).back(),
                  "Непригодный файл настроек сохранён как " + bad.string()) << c.name;
        EXPECT_FALSE(fs::exists(fs::path(bad) += ".tmp")) << c.name;

        // Only the first save: the copy is not replaced by a good file later.
        mine.ui_lang = "ru";
        // By now the file in place is the good one from the first save. Copying it again would
        // destroy the only remaining bytes of the user's file.
        ASSERT_TRUE(settings::save_settings_file(mine)) << c.name;
        EXPECT_TRUE(testing::slurp(bad) == c.text) << c.name;
    }

    // A file of exactly 1 MiB is still read.
    put(at_limit);
    EXPECT_EQ(settings::load_settings().server_url, "https://file.test");
}

// A copy is made for a refused file and for nothing else; replacing a good file, even with
// defaults, leaves no .bad beside it.
TEST_F(SettingsFile, NoFileOrAGoodFileLeavesNoBadCopy) {
    for (bool with_file : {false, true}) {
        std::error_code ec;
        fs::remove(file, ec);
        if (with_file) put(kGood);
        test::LogCapture logs;
        (void)settings::load_settings();
        EXPECT_TRUE(logs.texts("corvanta_desktop", spdlog::level::warn).empty()) << with_file;
        ASSERT_TRUE(settings::save_settings_file(settings::default_settings()));
        EXPECT_FALSE(fs::exists(fs::path(file) += ".bad")) << with_file;
    }
}

TEST_F(SettingsFile, AFileThatCannotBeReadIsMovedAside) {
    testing::EnvVar env{"CORVANTA_SERVER", std::nullopt};
    fs::create_directories(file.parent_path());
    // The pipe stands for something in the file's place whose bytes cannot be read and copied.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    test::LogCapture logs;
    (void)settings::load_settings();
    ASSERT_EQ(logs.texts("corvanta_desktop", spdlog::level::warn).size(), 1u);
    ASSERT_TRUE(settings::save_settings_file(settings::default_settings()));
    const fs::path bad = fs::path(file) += ".bad";
    // The entry itself is moved, so the copy is still a pipe, and the name it left is free for a
    // regular file.
    EXPECT_TRUE(fs::is_fifo(bad));
    EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(SettingsFile, PipeInTheFilesPlaceGivesDefaultsWithoutWaiting) {
    testing::EnvVar env{"CORVANTA_SERVER", std::nullopt};
    fs::create_directories(file.parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    // A load that opened the pipe in blocking mode would hang here, since nobody writes to it.
    EXPECT_EQ(settings::load_settings(), settings::default_settings());
}

// The built-in address is used when the variable is unset and when its value is not valid UTF-8.
TEST_F(SettingsFile, ServerDefaultWithoutUsableEnvironment) {
    {
        testing::EnvVar env{"CORVANTA_SERVER", std::nullopt};
        EXPECT_EQ(settings::load_settings().server_url, settings::kDefaultServerUrl);
    }
    {
        testing::EnvVar env{"CORVANTA_SERVER", ""};
        EXPECT_EQ(settings::load_settings().server_url, "");
    }
    {
        // The byte 0xff does not occur in UTF-8, so this value could not be written to
        // settings.json as text and is passed over.
        testing::EnvVar env{"CORVANTA_SERVER", "https://\xff.test"};
        EXPECT_EQ(settings::load_settings().server_url, settings::kDefaultServerUrl);
    }
}

TEST_F(SettingsFile, SaveCreatesTheFolderAndReplacesTheFile) {
    Settings s{"https://a.test/", "Пётр", "", false, "ru"};
    // Neither the program's folder nor its parent exists yet, so the first save has to make both.
    // The second one below replaces a file that is already there.
    ASSERT_TRUE(settings::save_settings_file(s));
    EXPECT_EQ(testing::slurp(file), settings::settings_to_pretty_json(s));
    s.ui_lang = "en";
    ASSERT_TRUE(settings::save_settings_file(s));
    EXPECT_EQ(settings::load_settings(), s);
    EXPECT_FALSE(fs::exists(fs::path(file) += ".tmp"));
}

TEST_F(SettingsFile, ConcurrentSavesEachReplaceTheWholeFile) {
    // save_settings and set_ui_lang run as separate tasks; two writes at once must not share a
    // half-written temporary file or rename it away from each other.
    std::vector<Settings> variants;
    // The names are 1, 41, 81 and so on up to 201 bytes long, and the language and keep_audio
    // alternate. Two writes mixed together would thus give broken JSON or a record that matches no
    // variant.
    for (int i = 0; i < 6; ++i)
        variants.push_back({"https://s" + std::to_string(i) + ".test/", std::string(static_cast<std::size_t>(40 * i + 1), 'x'),
                            "", i % 2 == 0, i % 2 == 0 ? "ru" : "en"});
    // Shared by the writers, hence atomic. Failures are counted here and asserted after the join,
    // so one failed save does not stop the others.
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (const Settings& v : variants)
        writers.emplace_back([&failures, v] {
            // Six threads with 40 saves each make 240 writes to the same path, enough overlap for
            // a shared temporary name to show up as a failed rename.
            for (int k = 0; k < 40; ++k)
                if (!settings::save_settings_file(v)) ++failures;
        });
    // The writers hold a reference to failures, so they must end before it is read and before it
    // goes out of scope.
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto back = settings::settings_from_text(testing::slurp(file));
    ASSERT_TRUE(back) << back.error().message();
    // Which writer comes last is open, so any one of the variants will do as long as it is
    // complete.
    EXPECT_NE(std::ranges::find(variants, *back), variants.end());
    EXPECT_FALSE(fs::exists(fs::path(file) += ".tmp"));
}

TEST_F(SettingsFile, SaveReportsAFolderThatCannotBeMade) {
    fs::create_directories(scratch.path() / "roaming");
    // A regular file takes the name the save needs for its folder, so the folder can neither be
    // made nor entered.
    testing::spit(scratch.path() / "roaming" / "corvanta-ai", "a file in the folder's place");
    auto r = settings::save_settings_file(settings::default_settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Not a directory (os error 20)");
}

// These readers take a parsed value instead of text, so their messages carry no line and column.
// The object reader refuses arrays and the array reader refuses objects, each naming the kind it
// was given.
TEST(SettingsArgument, ObjectAndArrayForms) {
    struct Case {
        const char* name;
        const char* json;
        std::string want;  // empty: reads
        bool as_sequence;
    };
    // Five elements make a full array, but the last, ui_lang, may be left out: four values read,
    // three fail. An extra key in an object is skipped, while an extra array element is a fault.
    const Case cases[] = {
        {"object", R"({"server_url":"a","user_name":"b","model_path":"","keep_audio":true,"extra":1})", "", false},
        {"missing keep_audio", R"({"server_url":"a","user_name":"b","model_path":""})", "missing field `keep_audio`", false},
        {"ui_lang null", R"({"server_url":"a","user_name":"b","model_path":"","keep_audio":true,"ui_lang":null})",
         "invalid type: null, expected a string", false},
        {"keep_audio number", R"({"server_url":"a","user_name":"b","model_path":"","keep_audio":1})",
         "invalid type: integer `1`, expected a boolean", false},
        {"array to object reader", R"([])", "invalid type: sequence, expected struct Settings", false},
        {"four values", R"(["a","b","",false])", "", true},
        {"three values", R"(["a","b",""])", "invalid length 3, expected struct Settings with 5 elements", true},
        {"six values", R"(["a","b","",false,"en",1])", "invalid length 6, expected fewer elements in array", true},
        {"object to array reader", R"({})", "invalid type: map, expected struct Settings", true},
    };
    for (const Case& c : cases) {
        auto v = nlohmann::json::parse(c.json);
        auto r = c.as_sequence ? settings::settings_from_sequence(v) : settings::settings_from_map(v);
        if (c.want.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            // None of the rows that read gives ui_lang, so this checks that both forms fill in the
            // same default.
            EXPECT_EQ(r->ui_lang, "ru") << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.want) << c.name;
        }
    }
    // The general entry has a fault of its own for a value that is neither object nor array.
    auto any = settings::settings_from_value(nlohmann::json(5));
    ASSERT_FALSE(any);
    EXPECT_EQ(any.error().message(), "invalid type: integer `5`, expected struct Settings");
}

}  // namespace
}  // namespace corvanta

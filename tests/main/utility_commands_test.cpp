// save_text and send_log: the folder, the file names, exclusive creation, the file's bytes, a failed
// write, and the log upload against the service stand-in.

#include "core/utf8.h"
#include "main/utility_commands.h"
#include "shell_fixture.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <thread>

namespace corvanta::shell::testing {
namespace {

using json = nlohmann::json;

std::string repeat(std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

class SaveTextTest : public ShellTest {
protected:
    SaveTextTest() {
        make_state();
        // The user's folders as the desktop names them; created by each test as it needs.
        std::ofstream(root_ / "config" / "user-dirs.dirs")
            << "# written by the test\n"
            << "XDG_DESKTOP_DIR=\"" << desktop().string() << "\"\n"
            << "XDG_DOWNLOAD_DIR=\"" << downloads().string() << "\"\n";
    }
    fs::path downloads() const { return root_ / "Загрузки"; }
    fs::path desktop() const { return root_ / "Рабочий стол"; }

    // The saved path, or the error text with a marker.
    std::string save(const std::string& name, const std::string& content = "итог") {
        Got a = call("save_text", {{"name", name}, {"content", content}});
        return a.ok ? str_of(a) : "error: " + str_of(a);
    }
    static std::set<std::string> names_in(const fs::path& dir) {
        std::set<std::string> out;
        for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
        return out;
    }
};

TEST_F(SaveTextTest, FileNamesFromTheGivenName) {
    fs::create_directories(downloads());
    const std::string emoji100 = repeat("😀", 100);
    struct Case {
        const char* what;
        std::string name;
        std::string file;
    } cases[] = {
        {"colon and slash", "Итоги: план/факт", "Итоги  план факт.md"},
        {"the nine characters", R"(a/b\c:d*e?f"g<h>i|j)", "a b c d e f g h i j.md"},
        {"control characters", "a\tb\u0085c\u007fd\u009fe", "a b c d e.md"},
        {"only slashes and spaces", " // / ", "Встреча.md"},
        {"empty", "", "Встреча.md"},
        {"trimmed of Unicode white space", "\u3000 Планёрка \u00a0", "Планёрка.md"},
        {"120 characters keep their first 80", "  " + repeat("ё", 80) + repeat("x", 40), repeat("ё", 80) + ".md"},
        {"cut after trimming, inner blank kept", repeat("a", 79) + " b", repeat("a", 79) + " .md"},
        {"80 four-byte characters fit 255 bytes", emoji100, repeat("😀", 63) + ".md"},
    };
    for (const Case& c : cases) {
        const std::string got = save(c.name);
        EXPECT_EQ(got, (downloads() / c.file).string()) << c.what;
        EXPECT_EQ(launcher->shown.back(), fs::path(got)) << c.what;
        std::error_code ec;
        fs::remove(got, ec);
    }
    // The same long name once more while the first exists: " (2)" still fits, the stem gives way.
    const std::string first = save(emoji100);
    const std::string second = save(emoji100);
    EXPECT_EQ(fs::path(first).filename().string(), repeat("😀", 63) + ".md");
    EXPECT_EQ(fs::path(second).filename().string(), repeat("😀", 62) + " (2).md");
    EXPECT_LE(fs::path(second).filename().string().size(), 255u);
}

TEST_F(SaveTextTest, NumbersFollowEveryKindOfEntryThatHoldsTheName) {
    fs::create_directories(downloads());
    EXPECT_EQ(save("Отчёт"), (downloads() / "Отчёт.md").string());
    EXPECT_EQ(save("Отчёт"), (downloads() / "Отчёт (2).md").string());
    EXPECT_EQ(save("Отчёт"), (downloads() / "Отчёт (3).md").string());
    // A folder and a link to nowhere hold their names too; the link's target is never created.
    fs::create_directory(downloads() / "Папка.md");
    EXPECT_EQ(save("Папка"), (downloads() / "Папка (2).md").string());
    fs::create_symlink(root_ / "elsewhere.md", downloads() / "Ссылка.md");
    EXPECT_EQ(save("Ссылка"), (downloads() / "Ссылка (2).md").string());
    EXPECT_FALSE(fs::exists(root_ / "elsewhere.md"));
}

TEST_F(SaveTextTest, SavesAtOnceWithOneNameGetFilesOfTheirOwn) {
    fs::create_directories(downloads());
    constexpr int kSaves = 8;
    std::vector<std::string> paths(kSaves);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSaves; ++i)
        threads.emplace_back([&, i] { paths[i] = save("Встреча", "текст " + std::to_string(i)); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), std::size_t{kSaves});
    for (int i = 0; i < kSaves; ++i) EXPECT_EQ(read(paths[i]), "текст " + std::to_string(i)) << paths[i];
    EXPECT_EQ(names_in(downloads()).size(), std::size_t{kSaves});
}

TEST_F(SaveTextTest, FileHoldsExactlyTheContent) {
    fs::create_directories(downloads());
    const std::string content = std::string("\xEF\xBB\xBF") + "строка 1\r\nline 2\n" + std::string(1, '\0') + "конец";
    const std::string path = save("x", content);
    EXPECT_EQ(read(path), content);
    EXPECT_EQ(read(save("empty", "")), "");
}

TEST_F(SaveTextTest, DesktopWhenNoDownloadsNeitherIsAnError) {
    fs::create_directories(desktop());
    EXPECT_EQ(save("a"), (desktop() / "a.md").string());
    // A file in the Downloads folder's place is no folder either.
    std::ofstream(downloads()) << "not a folder";
    EXPECT_EQ(save("b"), (desktop() / "b.md").string());

    fs::remove_all(desktop());
    const std::size_t shown = launcher->shown.size();
    EXPECT_EQ(save("c"), "error: нет папки «Загрузки»");
    EXPECT_FALSE(fs::exists(desktop()));
    EXPECT_EQ(launcher->shown.size(), shown);
}

TEST_F(SaveTextTest, AFileManagerThatCannotStartChangesNothing) {
    fs::create_directories(downloads());
    struct Failing final : platform::Launcher {
        Result<void> open_url(const std::string&) override { return fail(std::string("no")); }
        Result<void> show_in_folder(const fs::path&) override { return fail(std::string("No such file or directory")); }
    } failing;
    auto path = save_text(failing, "Итог", "текст");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, (downloads() / "Итог.md").string());
    EXPECT_EQ(read(*path), "текст");
}

TEST(SaveNewFile, FailedWriteLeavesNoFile) {
    const fs::path dir = fs::temp_directory_path() / ("corvanta-save-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // A child process with a tiny file-size limit stands in for a full disk.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto r = save_new_file(dir, "большой", std::string(4096, 'x'));
        ::_exit(!r && r.error().chain() == "File too large (os error 27)" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
}

TEST(FileNames, CandidatesAndStems) {
    EXPECT_EQ(sanitize_file_name("a\u0080b"), "a b");
    EXPECT_EQ(sanitize_file_name("\u00a0é"), "\u00a0é");  // no control character, kept
    EXPECT_EQ(file_stem("\n\t"), "Встреча");
    EXPECT_EQ(candidate_name("Итог", 1), "Итог.md");
    EXPECT_EQ(candidate_name("Итог", 12), "Итог (12).md");
    // The stem gives way to a longer number, by whole characters.
    const std::string stem = repeat("ж", 124);  // 248 bytes
    for (std::uint64_t n : {1ull, 2ull, 10ull, 100000ull, 18446744073709551615ull}) {
        const std::string name = candidate_name(stem, n);
        EXPECT_LE(name.size(), 255u) << n;
        EXPECT_TRUE(is_valid_utf8(name)) << n;
        EXPECT_TRUE(name.ends_with(n == 1 ? ".md" : std::format(" ({}).md", n))) << n;
    }
    EXPECT_EQ(candidate_name(stem, 2), repeat("ж", 124) + " (2).md");
    EXPECT_EQ(candidate_name(stem, 10), repeat("ж", 123) + " (10).md");
}

class SendLogTest : public ShellTest {};

TEST_F(SendLogTest, AnswersTheReportIdOrTheErrorChain) {
    sign_in();
    make_state();
    server.on("POST", "/client/logs", test::Reply::json(200, {{"id", 41}}));
    Got a = call("send_log", {{"note", "не пишет звук"}});
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "41");
    auto sent = server.requests("POST", "/client/logs");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json()["note"], "не пишет звук");

    server.on("POST", "/client/logs", test::Reply::json(200, {{"id", -5}}));
    EXPECT_EQ(call("send_log", {{"note", ""}}).text, "-5");

    server.on("POST", "/client/logs", test::Reply::json(500, {{"detail", "x"}}));
    a = call("send_log", {{"note", ""}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(str_of(a), "HTTP status server error (500 Internal Server Error) for url (" + server.base_url() +
                             "/client/logs)");
}

}  // namespace
}  // namespace corvanta::shell::testing

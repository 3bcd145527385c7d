/*
 * Builds the desktop entry that starts the program at sign-in, and checks or writes it on disk. A
 * command line is split into an executable and arguments, these are escaped into an Exec line, and
 * that line goes into the entry's full text. Both is_enabled and enable derive the text from the
 * same config, so what one writes is exactly what the other looks for.
 */
#include "platform/autostart.h"

#include "core/uuid.h"
#include "platform/known_folders.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace corvanta::platform {
namespace fs = std::filesystem;

std::optional<fs::path> default_autostart_entry() {
    auto roaming = roaming_data_dir();
    if (!roaming) return std::nullopt;
    return *roaming / "autostart" / "ai.corvanta.desktop.desktop";
}

Result<fs::path> current_executable() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(Error(ec.message(), ErrorKind::Io).wrap("путь к программе не найден"));
    return p;
}

Result<StartCommand> start_command(const char* command_line, const fs::path& executable) {
    if (!command_line) return StartCommand{executable, {}};
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word.empty() so that a pair of quotes with nothing inside still counts as a
    // word and gives an empty argument.
    bool in_word = false;
    bool quoted = false;
    for (const char* p = command_line; *p; ++p) {
        const char c = *p;
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && (p[1] == '"' || p[1] == '\\')) {
                // Skips the backslash and takes the character after it. A backslash at the very
                // end sees the terminating null in p[1] and is kept as an ordinary character.
                word += *++p;
            } else {
                word += c;
            }
        } else if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else {
            // Quotes join with the text around them: /opt/a" b"c gives the single word /opt/a bc.
            // Outside quotes a backslash has no special meaning.
            in_word = true;
            if (c == '"') quoted = true;
            else word += c;
        }
    }
    if (quoted) return fail(std::string("незакрытая кавычка в ") + kStartCommandEnv);
    if (in_word) words.push_back(std::move(word));
    if (words.empty()) return fail(std::string(kStartCommandEnv) + " пуста");
    fs::path program(words.front());
    if (!program.is_absolute())
        return fail(std::string(kStartCommandEnv) + ": путь к программе не абсолютный: " + words.front());
    return StartCommand{std::move(program), std::vector<std::string>(words.begin() + 1, words.end())};
}

Result<std::string> exec_argument(std::string_view arg, bool always) {
    // The freedesktop Desktop Entry format, "The Exec key": reserved characters call for double quotes, inside
    // which " ` $ \ are escaped with a backslash; then the string-value escape doubles every backslash,
    // and a literal % is written %%.
    bool quote = always || arg.empty();
    // Holds the argument after the first layer of escaping. The surrounding quotes wait until the
    // loop ends, because a later character may still call for them.
    std::string inner;
    for (char c : arg) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return fail(std::string("аргумент автозапуска содержит управляющий символ"));
        switch (c) {
        case '"': case '`': case '$': case '\\':
            quote = true;
            inner += '\\';
            inner += c;
            break;
        case ' ': case '\'': case '>': case '<': case '~': case '|': case '&': case ';': case '*': case '?':
        case '#': case '(': case ')': case '=':
            quote = true;
            inner += c;
            break;
        case '%':
            inner += "%%";
            break;
        default:
            inner += c;
        }
    }
    std::string out = quote ? "\"" + inner + "\"" : inner;
    std::string escaped;
    // The second layer runs over the finished, quoted text. For a$b the first layer gives "a\$b"
    // and this one "a\\$b"; a reader undoes them in reverse order.
    for (char c : out) {
        if (c == '\\') escaped += "\\\\";
        else escaped += c;
    }
    return escaped;
}

Result<std::string> autostart_entry_text(const fs::path& executable, const std::vector<std::string>& args,
                                         std::string_view name) {
    // The executable is quoted whatever it contains, an argument just when it needs it: /opt/app
    // with --autostart gives "/opt/app" --autostart.
    auto exe = exec_argument(executable.string(), true);
    if (!exe) return fail(exe.error());
    std::string exec = *exe;
    for (const auto& a : args) {
        auto q = exec_argument(a);
        if (!q) return fail(q.error());
        exec += ' ';
        exec += *q;
    }
    std::string clean_name;
    // A line end in the name would end the Name line and start another key, so it becomes a blank.
    for (char c : name) clean_name += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.0\n"
        << "Name=" << clean_name << "\n"
        << "Exec=" << exec << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    return out.str();
}

Result<bool> XdgAutostart::is_enabled() {
    std::error_code ec;
    // A missing file leaves ec clear and means not enabled; ec is set when the path could not be
    // examined, for instance for lack of permission.
    if (!fs::exists(config_.entry, ec)) {
        if (ec) return fail(Error(ec.message(), ErrorKind::Io).wrap(config_.entry.string()));
        return false;
    }
    std::ifstream in(config_.entry, std::ios::binary);
    if (!in) return fail(Error("не удалось открыть файл", ErrorKind::Io).wrap(config_.entry.string()));
    std::stringstream buf;
    buf << in.rdbuf();
    auto want = autostart_entry_text(config_.executable, config_.args, config_.name);
    if (!want) return fail(want.error());
    // An entry left by an older copy elsewhere, or switched off, does not start this program.
    return buf.str() == *want;
}

Result<void> XdgAutostart::enable() {
    auto text = autostart_entry_text(config_.executable, config_.args, config_.name);
    if (!text) return fail(text.error());
    std::error_code ec;
    fs::create_directories(config_.entry.parent_path(), ec);
    if (ec) return fail(Error(ec.message(), ErrorKind::Io).wrap(config_.entry.parent_path().string()));
    fs::path tmp = config_.entry;
    // The temporary file lies in the entry's own folder, so the rename stays within one file
    // system and replaces an existing entry in a single step. A reader finds the old text or the
    // new one, not a half-written file.
    tmp += "." + new_uuid_hex() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << *text;
        out.flush();
        if (!out) {
            fs::remove(tmp, ec);
            return fail(Error("не удалось записать файл", ErrorKind::Io).wrap(config_.entry.string()));
        }
    }
    fs::rename(tmp, config_.entry, ec);
    if (ec) {
        // A separate code keeps the rename's own reason in ec for the message below.
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fail(Error(ec.message(), ErrorKind::Io).wrap(config_.entry.string()));
    }
    return {};
}

}  // namespace corvanta::platform

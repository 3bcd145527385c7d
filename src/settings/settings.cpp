#include "settings/settings.h"

#include "core/utf8.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "platform/data_folders.h"
#include "records/file_io.h"
#include "records/json_writer.h"

namespace corvanta::settings {
namespace {

using json::Node;
using json::Reader;

constexpr std::string_view kFields[] = {"server_url", "user_name", "model_path", "keep_audio", "ui_lang"};
constexpr bool kRequired[] = {true, true, true, true, false};

std::string write(const Settings& s, bool pretty) {
    json::Writer w(pretty);
    w.begin_object();
    w.key("server_url").string(s.server_url);
    w.key("user_name").string(s.user_name);
    w.key("model_path").string(s.model_path);
    w.key("keep_audio").boolean(s.keep_audio);
    w.key("ui_lang").string(s.ui_lang);
    w.end_object();
    return std::move(w).text();
}

}  // namespace

std::string default_ui_lang() { return std::string(kDefaultUiLang); }

Settings default_settings() {
    Settings s;
    const char* env = std::getenv(kServerEnv);
    if (env && is_valid_utf8(env)) s.server_url = env;
    else s.server_url = std::string(kDefaultServerUrl);
    s.user_name = std::string(kDefaultUserName);
    s.model_path.clear();
    s.keep_audio = false;
    s.ui_lang = default_ui_lang();
    return s;
}

Result<Settings> settings_from_text(std::string_view text) { return json::from_json_text<Settings>(text); }

namespace {

// One save at a time, and the memory of a file that the load refused. save_settings and set_ui_lang
// may run at once on different tasks; they share one temporary file, so each replaces the whole file
// alone.
struct FileState {
    std::mutex lock;
    std::optional<std::filesystem::path> refused;  // kept aside by the first save that replaces it
    std::string refused_reason;
};

FileState& file_state() {
    static FileState* f = new FileState;  // never destroyed: a save may run during exit
    return *f;
}

// Where a refused file is kept: "settings.json.bad" beside it.
std::filesystem::path bad_path(const std::filesystem::path& path) {
    std::filesystem::path bad = path;
    bad += ".bad";
    return bad;
}

// The refused file's bytes as "settings.json.bad" beside it (replacing an older one). A file that
// cannot be read (no access, not a regular file) is moved there instead, so nothing of it is lost.
// None when the file is gone meanwhile.
Result<std::optional<std::filesystem::path>> keep_refused(const std::filesystem::path& path) {
    const std::filesystem::path bad = bad_path(path);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
    if (auto bytes = records::read_file(path)) {
        if (auto w = records::write_file_atomic(bad, *bytes); !w) return std::unexpected(std::move(w.error()));
        return bad;
    }
    if (::rename(path.c_str(), bad.c_str()) != 0) return std::unexpected(records::io_error(errno));
    return bad;
}

}  // namespace

Settings load_settings() {
    const auto path = platform::settings_path();
    auto refuse = [&](const Error& why) {
        log::get(log::kApp)->warn("Файл настроек {} не используется: {}; взяты настройки по умолчанию",
                                  path.string(), why.chain());
        std::lock_guard lock(file_state().lock);
        file_state().refused = path;
        file_state().refused_reason = why.chain();
        return default_settings();
    };
    {
        std::lock_guard lock(file_state().lock);
        file_state().refused.reset();
    }
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(path, ec);
    if (st.type() == std::filesystem::file_type::not_found) return default_settings();  // a first start
    auto text = records::read_file(path, kMaxSettingsBytes);
    if (!text) return refuse(text.error());
    auto s = settings_from_text(*text);
    if (!s) return refuse(s.error());
    return *s;
}

std::optional<RefusedFile> refused_file() {
    FileState& f = file_state();
    std::lock_guard lock(f.lock);
    if (!f.refused) return std::nullopt;
    return RefusedFile{*f.refused, f.refused_reason, bad_path(*f.refused)};
}

Result<Settings> settings_from_map(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(Reader().invalid_type(json::from_value(value), "struct Settings"));
    return json::from_json_value<Settings>(value);
}

Result<Settings> settings_from_sequence(const nlohmann::json& value) {
    if (!value.is_array()) return std::unexpected(Reader().invalid_type(json::from_value(value), "struct Settings"));
    return json::from_json_value<Settings>(value);
}

Result<Settings> settings_from_value(const nlohmann::json& value) { return json::from_json_value<Settings>(value); }

std::string settings_to_pretty_json(const Settings& s) { return write(s, true); }
std::string settings_to_json(const Settings& s) { return write(s, false); }

Result<void> save_settings_file(const Settings& s) {
    auto path = platform::settings_path();
    std::error_code ec;
    if (!path.parent_path().empty()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(records::io_error(ec.value()));
    FileState& f = file_state();
    std::lock_guard lock(f.lock);
    if (f.refused && *f.refused == path) {
        // The user's own file is never overwritten unseen: its bytes go aside first, or nothing is saved.
        auto bad = keep_refused(path);
        if (!bad) return std::unexpected(std::move(bad.error()).wrap("непригодный файл настроек не сохранён в стороне"));
        if (*bad) log::get(log::kApp)->warn("Непригодный файл настроек сохранён как {}", (*bad)->string());
        f.refused.reset();
    }
    return records::write_file_atomic(path, settings_to_pretty_json(s));
}

}  // namespace corvanta::settings

namespace corvanta::json {

using corvanta::settings::Settings;

Result<Settings> RecordTraits<Settings>::read(const Node& n, const Reader& r) {
    Settings s;
    static constexpr Reader::StructShape shape{"Settings", corvanta::settings::kFields, corvanta::settings::kRequired, 4};
    auto take = [](auto res, auto& out) -> Result<void> {
        if (!res) return std::unexpected(std::move(res.error()));
        out = std::move(*res);
        return {};
    };
    auto ok = r.read_struct(n, shape, [&](std::size_t i, const Node& v) -> Result<void> {
        switch (i) {
        case 0: return take(r.string(v), s.server_url);
        case 1: return take(r.string(v), s.user_name);
        case 2: return take(r.string(v), s.model_path);
        case 3: return take(r.boolean(v), s.keep_audio);
        default: return take(r.string(v), s.ui_lang);
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return s;
}

}  // namespace corvanta::json

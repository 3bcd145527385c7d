#pragma once
// The user's settings record, its JSON forms and settings.json. Thread-safe: no shared state (the
// live copy and its lock belong to the application state).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "records/json_reader.h"
#include "settings/defaults.h"

namespace corvanta::settings {

struct Settings {
    std::string server_url;  // as the page sent it; a trailing "/" stays
    std::string user_name;
    std::string model_path;  // empty: the standard model file
    bool keep_audio = false;
    std::string ui_lang = std::string(kDefaultUiLang);  // "en" English, anything else Russian
    friend bool operator==(const Settings&, const Settings&) = default;
};

// "ru".
std::string default_ui_lang();
// All defaults: server from CORVANTA_SERVER when set and valid UTF-8 (even empty), else the
// built-in address; user "Я"; no model path; keep_audio false; "ru".
Settings default_settings();

// settings.json, or default_settings() when the file cannot be used for any reason (missing,
// unreadable, over 1 MiB, not UTF-8, not JSON, wrong shape, duplicate key, trailing text). A file
// that is there but refused is named in a warn line with the reason, and remembered: the first save
// that replaces it keeps it as "settings.json.bad". Never writes.
Settings load_settings();

// A settings file that the last load refused and no save has kept aside yet: where it stands, why it
// was refused (the reason as logged) and where the first save will keep it.
struct RefusedFile {
    std::filesystem::path path;
    std::string reason;
    std::filesystem::path kept_as;  // "settings.json.bad" beside it
};
std::optional<RefusedFile> refused_file();

// The file's reading rules on a whole text (errors with positions).
Result<Settings> settings_from_text(std::string_view text);
// Readers of the save_settings argument: an object by field name / an array of 4 or 5 values.
Result<Settings> settings_from_map(const nlohmann::json& value);
Result<Settings> settings_from_sequence(const nlohmann::json& value);
// Either form; any other value fails with "invalid type: …, expected struct Settings".
Result<Settings> settings_from_value(const nlohmann::json& value);

// settings.json layout: two-space pretty object in field order, no final line break.
std::string settings_to_pretty_json(const Settings& s);
// get_settings answer: the same object compact.
std::string settings_to_json(const Settings& s);

// Creates settings_path()'s folder and replaces settings.json through a flushed ".tmp" and a
// rename, so a cut-off write never leaves a damaged file. Saves from several threads are taken one
// at a time. When the load refused the file, its bytes first go to "settings.json.bad" (the same
// kind of write; an unreadable file is moved there); when that fails nothing is saved. Errors: the
// file system's description.
Result<void> save_settings_file(const Settings& s);

}  // namespace corvanta::settings

namespace corvanta::json {
template <> struct RecordTraits<settings::Settings> {
    static Result<settings::Settings> read(const Node&, const Reader&);
};
}  // namespace corvanta::json

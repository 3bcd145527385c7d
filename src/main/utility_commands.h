#pragma once
// Bodies of the utility commands: links, saving a text for the user, sending the log, and what this
// system answers about windows and screen access.
// Threading: any thread; open_url may wait for the desktop's launcher, save_text blocks on the file
// system, send_log on the service.

#include "main/commands.h"
#include "main/app_state.h"
#include "platform/launcher.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvanta::shell {

inline constexpr std::size_t kFileStemChars = 80;
inline constexpr std::size_t kFileNameBytes = 255;  // the file systems' limit of one name
inline constexpr std::string_view kDefaultStem = "Встреча";
inline constexpr std::string_view kNoSaveFolder = "нет папки «Загрузки»";
inline constexpr std::string_view kOnlyWebLinks = "разрешены только http(s)-ссылки";

// Opens an http(s) link with the desktop's launcher; any other link is refused unopened.
Answer<void> open_url(platform::Launcher& launcher, const std::string& url);

// Each of / \ : * ? " < > | and each control character (U+0000 to U+001F, U+007F to U+009F) becomes
// one space, so the result has as many characters as the text.
std::string sanitize_file_name(std::string_view text);
// The stem of a saved file: the name sanitized, trimmed of Unicode white space and cut to its first
// 80 characters; "Встреча" when that leaves nothing.
std::string file_stem(std::string_view name);
// The n-th name tried for a stem: "{stem}.md" for 1, else "{stem} ({n}).md"; the stem is cut by
// whole characters so that the name fits 255 bytes.
std::string candidate_name(std::string_view stem, std::uint64_t n);

// Writes `content` as a new file in `folder` under the first candidate name that no entry has yet
// (created exclusively, so two saves never share a file) and returns its full path. A failed write
// removes the file; the error is the file system's.
Result<std::filesystem::path> save_new_file(const std::filesystem::path& folder, std::string_view name,
                                            std::string_view content);

// Saves into Downloads, else Desktop ("нет папки «Загрузки»" when neither exists), then shows the file
// in the file manager (a failure there is ignored). The answer is the file's full path.
Answer<std::string> save_text(platform::Launcher& launcher, const std::string& name, const std::string& content);

// The log upload with the user's note; the report's id.
Answer<std::int64_t> send_log(AppState& state, const std::string& note);

// Windows cannot be listed for recording here (can_pick_window is false): always an empty list.
nlohmann::json list_windows();
// Screen and sound capture need no permission here: always true, and nothing is opened.
bool screen_access(bool open_settings);

}  // namespace corvanta::shell

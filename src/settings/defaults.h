#pragma once

#include <cstdint>
#include <string_view>

namespace corvanta::settings {

// The service's built-in address: the settings' default server and the last source of the model.
inline constexpr std::string_view kDefaultServerUrl = "https://api.corvanta.ai";

// Settings defaults besides the server address.
inline constexpr std::string_view kDefaultUserName = "Я";
inline constexpr std::string_view kDefaultUiLang = "ru";

// A settings.json longer than this is refused unread, like any unusable file: the page gets the
// record whole and would grow without bound.
inline constexpr std::uintmax_t kMaxSettingsBytes = 1024 * 1024;

// Environment variable that names the server when settings.json cannot be used.
inline constexpr const char* kServerEnv = "CORVANTA_SERVER";

}  // namespace corvanta::settings

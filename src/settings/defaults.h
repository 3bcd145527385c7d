#pragma once

#include <string_view>

namespace corvanta::settings {

// The service's built-in address: the settings' default server and the last source of the model.
inline constexpr std::string_view kDefaultServerUrl = "https://api.corvanta.ai";

// Settings defaults besides the server address.
inline constexpr std::string_view kDefaultUserName = "Я";
inline constexpr std::string_view kDefaultUiLang = "ru";

// Environment variable that names the server when settings.json cannot be used.
inline constexpr const char* kServerEnv = "CORVANTA_SERVER";

}  // namespace corvanta::settings

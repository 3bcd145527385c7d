#pragma once
// Texts for desktop notification servers, which read a notification's body (and on some servers
// its title) as a small markup language: "<", ">" and "&" would start tags and entities.
// Thread-safe: pure functions.

#include <string>
#include <string_view>

namespace corvanta::platform {

// The text with &, <, >, ' and " written as entities, so a server that reads markup shows it as written.
std::string escape_notification_markup(std::string_view text);

}  // namespace corvanta::platform

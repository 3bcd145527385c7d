#pragma once
// The dispatcher of the page's 35 commands: exact names, eight light commands on the receiving
// thread, the other 27 each on a thread of its own (they block on the service, a Telegram sign-in
// for up to ten minutes, so no pool could let them starve a stop), arguments decoded by kind in
// order, and every body guarded so that an internal failure still answers the page. Also the
// bodies' result type and its converters into the page's answer.
// Threading: invoke_handler may be called from any thread; it keeps nothing between calls.

#include "main/command_args.h"
#include "platform/app.h"
#include "platform/bridge.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvanta::shell {

// A body's result or the error text the page shows.
template <class T>
using Answer = std::expected<T, std::string>;

// A command's answer as the page gets it: JSON text, or the error text it shows.
using CommandAnswer = Answer<std::string>;

// From a body's result to the page's answer; an error passes through as it is. JSON is written
// compact, a broken UTF-8 sequence in a string replaced by U+FFFD.
CommandAnswer null_answer(const Answer<void>& a = {});                       // null
CommandAnswer json_answer(const Answer<nlohmann::json>& a);                  // the value
CommandAnswer text_answer(const Answer<std::string>& a);                     // a JSON string
CommandAnswer opt_text_answer(const Answer<std::optional<std::string>>& a);  // a JSON string or null
CommandAnswer json_text_answer(const Answer<std::string>& a);                // text that is JSON already
CommandAnswer number_answer(const Answer<std::int64_t>& a);
CommandAnswer bool_answer(const Answer<bool>& a);

// True when the call names one of the 35 commands (it is then answered exactly once, at once or
// from the command's thread); false leaves it to the host, which answers that it is unknown.
bool invoke_handler(platform::App& app, platform::CommandCall call);

// The 35 names, in the table's order, and which of them run at once.
std::span<const std::string_view> command_names();

// The five events the program sends to the page (the worker threads and the start-up send them by
// the same names).
using platform::kModelErrorEvent;
using platform::kModelProgressEvent;
using platform::kModelReadyEvent;
using platform::kSettingsRefusedEvent;
using platform::kSummaryReadyEvent;
std::span<const std::string_view> event_names();
bool runs_at_once(std::string_view name);

}  // namespace corvanta::shell

#pragma once
// The dispatcher of the page's 35 commands: exact names, eight light commands on the receiving
// thread, the other 27 each on a thread of its own (they block on the service, a Telegram sign-in
// for up to ten minutes, so no pool could let them starve a stop), arguments decoded by kind in
// order, and every body guarded so that an internal failure still answers the page.
// Threading: invoke_handler may be called from any thread; it keeps nothing between calls.

#include "platform/app.h"
#include "platform/bridge.h"

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvanta::shell {

// True when the call names one of the 35 commands (it is then answered exactly once, at once or
// from the command's thread); false leaves it to the host, which answers that it is unknown.
bool invoke_handler(platform::App& app, platform::CommandCall call);

// The 35 names, in the table's order, and which of them run at once.
std::span<const std::string_view> command_names();

// The four events the program sends to the page (the worker threads send them by the same names).
using platform::kModelErrorEvent;
using platform::kModelProgressEvent;
using platform::kModelReadyEvent;
using platform::kSummaryReadyEvent;
std::span<const std::string_view> event_names();
bool runs_at_once(std::string_view name);

// The invalid-argument text: names the command, the key and the decoder's reason.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

}  // namespace corvanta::shell

#pragma once
// The application context: the product's identity, the settings window's grant of framework commands
// and the embedded page files. Built once per process (on the context-creation thread) and never
// changed afterwards, so it may be read from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_table.h"
#include "core/error.h"

namespace corvanta::context {

// The configuration values of app.json, which the build fills in from config/app.json.in (every other
// framework setting stays at its default).
struct AppConfig {
    std::string product_name;               // "Corvanta AI"
    std::string version;                    // the project version (core/version.h)
    std::string identifier;                 // "ai.corvanta.desktop"; names the local data folder
    std::string frontend_dist;              // "../ui"
    std::vector<std::string> bundle_icons;  // the four icon paths, in order
    std::optional<std::string> csp;         // none
    bool with_global_bridge = true;         // the host bridge is injected into every page
    bool freeze_prototype = false;
};

// A semantic version (SemVer 2.0).
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string prerelease;  // empty when none
    std::string build;       // empty when none

    // Fails with a message naming the text when it is not a valid SemVer 2.0 version.
    static Result<SemVer> parse(std::string_view text);
    std::string to_string() const;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct PackageInfo {
    std::string name;  // "Corvanta AI"
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;  // "corvanta-desktop"
};

enum class ExecutionContext { Local, Remote };

// One grant of a command: the window label patterns it holds for and where the page must come from.
struct CommandGrant {
    std::vector<std::string> windows;  // label patterns ("*" and "?" wildcards); "settings" matches itself
    ExecutionContext context = ExecutionContext::Local;
};

// Which framework commands a page may call. The program's own commands need no grant and are not
// looked up here.
class RuntimeAuthority {
public:
    using Map = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

    RuntimeAuthority() = default;
    RuntimeAuthority(std::vector<std::string> manifests, Map allowed, Map denied)
        : manifests_(std::move(manifests)), allowed_(std::move(allowed)), denied_(std::move(denied)) {}

    // `command` is "plugin:" + module + "|" + name. True when a grant covers the calling window's
    // label and origin and no denial does.
    bool allows(std::string_view command, std::string_view window_label, bool local_origin) const;

    const std::vector<std::string>& manifests() const { return manifests_; }
    const Map& allowed() const { return allowed_; }
    const Map& denied() const { return denied_; }

private:
    std::vector<std::string> manifests_;
    Map allowed_;
    Map denied_;
};

// Window label pattern match: "*" any run, "?" any one character, everything else itself.
bool label_matches(std::string_view pattern, std::string_view label);

struct AppContext {
    AppConfig config;
    PackageInfo package_info;
    RuntimeAuthority authority;
    std::unique_ptr<AssetTable> assets;
    // PNG bytes of the default window icon (32×32); empty when none is embedded.
    std::span<const std::uint8_t> default_window_icon;
};

// Assembles the context from the generated configuration; the asset table moves into it. Throws
// std::runtime_error only if the generated version text is not SemVer (a build fault: the start-up
// code then reports the failed context creation and exits with 101).
AppContext build_app_context(AssetTable assets);
// The body of the context-creation thread: builds the context and hands it back to the joiner.
AppContext context_thread_body(AssetTable assets);

// The generated configuration alone (also what build_app_context puts into the context).
const AppConfig& app_config();
PackageInfo package_info();
RuntimeAuthority runtime_authority();

// Pictures drawn for the program, PNG bytes in read-only data.
std::span<const std::uint8_t> tray_idle_png();       // 44×44, black ring and small disc
std::span<const std::uint8_t> tray_recording_png();  // 44×44, red ring and larger disc
std::span<const std::uint8_t> window_icon_png();     // 32×32
std::span<const std::uint8_t> app_icon_128_png();    // 128×128

}  // namespace corvanta::context

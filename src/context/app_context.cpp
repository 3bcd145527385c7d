/*
 * Turns the generated constants into an AppContext, and holds the version parser and the wildcard
 * match its parts rely on. build_app_context gathers the pieces: the configuration is copied from
 * a shared static, while the package information and the authority are made anew on each call.
 * Version text passes through SemVer::parse on the way, and a malformed one ends the build with an
 * exception. Later, RuntimeAuthority::allows answers from its two maps alone, testing origin first
 * and then label patterns.
 */
#include "context/app_context.h"

#include <charconv>
#include <limits>
#include <stdexcept>

#include "context/generated.h"

namespace corvanta::context {

namespace {

// Plain ASCII ranges, so the locale plays no part. '+' is not in the set, which is what refuses a
// second '+' inside a build part.
bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "0" passes but "01" does not, and a number above 2^64 - 1 makes from_chars report an error, so
// it is refused rather than wrapped.
std::optional<std::uint64_t> numeric(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Dot-separated identifiers, none empty; in a pre-release numeric ones carry no leading zero.
bool valid_identifiers(std::string_view s, bool prerelease) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        if (id.empty()) return false;
        for (char c : id)
            if (!is_ident_char(c)) return false;
        if (prerelease && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
        // A trailing dot does not slip through here: for "a." the next round starts at the end of
        // the text, finds an empty identifier and fails.
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::vector<std::string> to_strings(std::span<const std::string_view> items) {
    return {items.begin(), items.end()};
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    const auto bad = [&] { return fail("invalid version \"" + std::string(text) + "\""); };
    std::string_view rest = text;
    SemVer v;
    // The build part must be cut off before looking for '-', because it may hold hyphens itself:
    // "1.2.3+a-b" has build "a-b" and no pre-release.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return bad();
        rest = rest.substr(0, plus);
    }
    // Only the first '-' separates; later ones belong to the pre-release, so "1.0.0-a-b" yields
    // "a-b".
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.prerelease = std::string(rest.substr(dash + 1));
        if (!valid_identifiers(v.prerelease, true)) return bad();
        rest = rest.substr(0, dash);
    }
    const auto d1 = rest.find('.');
    const auto d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
    if (d2 == std::string_view::npos || rest.find('.', d2 + 1) != std::string_view::npos) return bad();
    const auto major = numeric(rest.substr(0, d1));
    const auto minor = numeric(rest.substr(d1 + 1, d2 - d1 - 1));
    const auto patch = numeric(rest.substr(d2 + 1));
    if (!major || !minor || !patch) return bad();
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// Gives back exactly the text that parse accepted, since parse refuses leading zeros in the three
// numbers and an empty part after '-' or '+'.
std::string SemVer::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!prerelease.empty()) s += "-" + prerelease;
    if (!build.empty()) s += "+" + build;
    return s;
}

bool label_matches(std::string_view pattern, std::string_view label) {
    // Classic wildcard match with one backtrack point for the last "*".
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // Lets the star take nothing at first and remembers where to resume if that proves too
            // short.
            star = p++;
            mark = l;
        } else if (star != std::string_view::npos) {
            // Retries with the star taking one more character. For "*ab" against "aab", 'b' fails
            // on the second 'a', so p returns to 1 and l moves to 1, and the rest then matches.
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

namespace {
bool grant_covers(const CommandGrant& g, std::string_view window_label, bool local_origin) {
    // The origin must be equal, not merely sufficient: a Remote grant does not cover a local page.
    // A grant without window patterns covers no window.
    if ((g.context == ExecutionContext::Local) != local_origin) return false;
    for (const auto& pattern : g.windows)
        if (label_matches(pattern, window_label)) return true;
    return false;
}
bool any_covers(const RuntimeAuthority::Map& map, std::string_view command, std::string_view window_label,
                bool local_origin) {
    // The map's std::less<> comparator lets find take the string_view without building a string.
    const auto it = map.find(command);
    if (it == map.end()) return false;
    for (const auto& g : it->second)
        if (grant_covers(g, window_label, local_origin)) return true;
    return false;
}
}  // namespace

bool RuntimeAuthority::allows(std::string_view command, std::string_view window_label,
                              bool local_origin) const {
    // Denials come first, so one that covers the caller wins over every grant. A command in
    // neither map is refused.
    if (any_covers(denied_, command, window_label, local_origin)) return false;
    return any_covers(allowed_, command, window_label, local_origin);
}

const AppConfig& app_config() {
    // Filled on the first call; the language makes that initialisation safe between threads, and
    // the returned reference stays valid until static objects are destroyed at exit.
    static const AppConfig config = [] {
        const auto& c = generated::kConfig;
        AppConfig a;
        a.product_name = c.product_name;
        a.version = c.version;
        a.identifier = c.identifier;
        a.frontend_dist = c.frontend_dist;
        a.bundle_icons = to_strings(c.bundle_icons);
        // The separate flag keeps "no policy" distinct from a policy that is an empty string.
        if (c.has_csp) a.csp = std::string(c.csp);
        a.with_global_bridge = c.with_global_bridge;
        a.freeze_prototype = c.freeze_prototype;
        return a;
    }();
    return config;
}

PackageInfo package_info() {
    const auto& c = generated::kConfig;
    auto version = SemVer::parse(c.version);
    // The version text is fixed at build time; a malformed one is a build fault, reported to the
    // context thread's joiner as a failure rather than papered over with 0.0.0.
    if (!version) throw std::runtime_error("generated context: " + version.error().message());
    return PackageInfo{std::string(c.product_name), *version, std::string(c.authors),
                       std::string(c.description), std::string(c.package_name)};
}

RuntimeAuthority runtime_authority() {
    const auto& g = generated::kGrant;
    const CommandGrant grant{to_strings(g.windows), g.local ? ExecutionContext::Local : ExecutionContext::Remote};
    RuntimeAuthority::Map allowed;
    // Each command gets its own copy of the same single grant. The denied map is left empty, so
    // for this authority the answer depends on the grants alone.
    for (const auto& command : g.commands) allowed.emplace(std::string(command), std::vector{grant});
    return RuntimeAuthority(to_strings(g.manifests), std::move(allowed), {});
}

AppContext build_app_context(AssetTable assets) {
    AppContext ctx;
    ctx.config = app_config();
    ctx.default_window_icon = window_icon_png();
    ctx.package_info = package_info();
    // The table gets its own heap object, so its address stays the same when the AppContext is
    // moved.
    ctx.assets = std::make_unique<AssetTable>(std::move(assets));
    ctx.authority = runtime_authority();
    return ctx;
}

AppContext context_thread_body(AssetTable assets) { return build_app_context(std::move(assets)); }

// Each call makes a new AssetTable over the generated map; the file data itself is not copied.
AssetTable embedded_asset_table() { return AssetTable(generated::asset_map()); }

std::span<const std::uint8_t> tray_idle_png() { return generated::tray_idle(); }
std::span<const std::uint8_t> tray_recording_png() { return generated::tray_recording(); }
std::span<const std::uint8_t> window_icon_png() { return generated::icon_32(); }
std::span<const std::uint8_t> app_icon_128_png() { return generated::icon_128(); }

}  // namespace corvanta::context

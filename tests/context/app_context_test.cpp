/*
 * Pins what the program is built with: its identity and version, the embedded pages and icons, and
 * the table of framework commands that a page may call. build_app_context assembles these from the
 * embedded asset table, and the authority inside it answers through allows(), given a command, a
 * window label and whether the page is local. The grant tests go from sample questions to the
 * complete table, then to small hand-made maps and to label patterns on their own. The version and
 * PNG tests check parser and picture bytes without a context. Expected counts and strings are
 * written out here, so an intended change of configuration must be made here too.
 */
#include "context/app_context.h"

#include "core/version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace corvanta::context {
namespace {

TEST(AppContext, IdentityAndPackageComeFromTheConfiguration) {
    const AppContext ctx = build_app_context(embedded_asset_table());
    EXPECT_EQ(ctx.config.product_name, "Corvanta AI");
    EXPECT_EQ(ctx.config.version, "0.1.0");
    EXPECT_EQ(ctx.config.identifier, "ai.corvanta.desktop");
    EXPECT_EQ(ctx.config.frontend_dist, "../ui");
    EXPECT_EQ(ctx.config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                                 "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_FALSE(ctx.config.csp);
    EXPECT_TRUE(ctx.config.with_global_bridge);
    EXPECT_FALSE(ctx.config.freeze_prototype);

    EXPECT_EQ(ctx.package_info.name, "Corvanta AI");
    EXPECT_EQ(ctx.package_info.package_name, "corvanta-desktop");
    // The configuration holds the version as text, the package info as parsed numbers; the empty
    // strings are the pre-release and build parts.
    EXPECT_EQ(ctx.package_info.version, (SemVer{0, 1, 0, "", ""}));
    EXPECT_EQ(ctx.package_info.version.to_string(), "0.1.0");
    EXPECT_TRUE(ctx.package_info.authors.empty());
    EXPECT_TRUE(ctx.package_info.description.empty());
}

// Reads a file byte for byte, so line endings count in comparisons. A file that does not open is
// reported with its path and gives an empty string: the ASSERT macros return without a value and
// cannot be used in a function that returns one.
std::string text_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    EXPECT_TRUE(in) << p;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The project version is the only one: the code's constant, the context and the packaging data the
// build fills in all say it, and the packaging template carries no version of its own.
TEST(AppContext, OneVersionForTheProgramTheContextAndThePackagingData) {
    EXPECT_EQ(kAppVersion, "0.1.0");
    const AppContext ctx = build_app_context(embedded_asset_table());
    EXPECT_EQ(ctx.config.version, kAppVersion);
    EXPECT_EQ(ctx.package_info.version.to_string(), kAppVersion);

    const std::string marker = "@PROJECT_VERSION@";
    std::string expected = text_of(std::filesystem::path(CORVANTA_SOURCE_DIR) / "config" / "app.json.in");
    const auto at = expected.find(marker);
    // Must stop the test here: replace() at npos would throw std::out_of_range instead of
    // reporting a clear failure.
    ASSERT_NE(at, std::string::npos) << "app.json.in takes its version from the build";
    // Exactly one marker is allowed, because the replacement below fills in only the first; a
    // second would make the comparison with the built file fail less clearly.
    EXPECT_EQ(expected.find(marker, at + 1), std::string::npos);
    EXPECT_EQ(expected.find(kAppVersion), std::string::npos) << "app.json.in writes a version of its own";
    expected.replace(at, marker.size(), kAppVersion);
    // Every byte but the version is the template's.
    EXPECT_EQ(text_of(CORVANTA_APP_JSON), expected);
}

TEST(AppContext, HoldsTheAssetTableAndTheWindowIcon) {
    // Goes through context_thread_body rather than build_app_context, so this entry point is held
    // to the same contents.
    const AppContext ctx = context_thread_body(embedded_asset_table());
    // The checks below dereference assets, so an empty one has to end the test.
    ASSERT_TRUE(ctx.assets);
    EXPECT_EQ(ctx.assets->iterate().size(), 22u);
    EXPECT_TRUE(ctx.assets->get("/index.html"));
    // Compares addresses, not contents: the context must refer to the embedded picture itself and
    // not to a copy of it.
    EXPECT_EQ(ctx.default_window_icon.data(), window_icon_png().data());
}

TEST(Grant, FrameworkCommandsForTheSettingsWindow) {
    // The authority is taken out of a temporary context into an object of its own, so it stays
    // valid after that context is gone at the end of this line.
    const RuntimeAuthority auth = build_app_context(embedded_asset_table()).authority;
    struct Case {
        std::string_view command;
        std::string_view label;
        bool local;
        bool allowed;
    };
    // Refusals come in groups, each changing one thing about a granted request: the command, its
    // exact spelling, the window label, or the local flag. Case, a trailing blank and a missing
    // "plugin:" prefix must all count as a different command.
    const Case cases[] = {
        // what the page uses, and a sample of the rest of the grant
        {"plugin:event|listen", "settings", true, true},
        {"plugin:event|unlisten", "settings", true, true},
        {"plugin:window|title", "settings", true, true},
        {"plugin:window|internal_toggle_maximize", "settings", true, true},
        {"plugin:autostart|is_enabled", "settings", true, true},
        {"plugin:autostart|enable", "settings", true, true},
        {"plugin:app|version", "settings", true, true},
        {"plugin:path|join", "settings", true, true},
        // outside the grant
        {"plugin:notification|notify", "settings", true, false},
        {"plugin:notification|is_permission_granted", "settings", true, false},
        {"plugin:app|exit", "settings", true, false},
        {"plugin:process|exit", "settings", true, false},
        {"plugin:window|set_title", "settings", true, false},
        {"plugin:window|set_size", "settings", true, false},
        {"plugin:window|set_position", "settings", true, false},
        {"plugin:window|close", "settings", true, false},
        {"plugin:webview|create_webview_window", "settings", true, false},
        // the program's own commands are not framework commands: no grant covers them
        {"get_settings", "settings", true, false},
        // near misses of a granted key
        {"plugin:event|Listen", "settings", true, false},
        {"plugin:event|listen ", "settings", true, false},
        {"event|listen", "settings", true, false},
        {"", "settings", true, false},
        // another window, or a page that is not the embedded one
        {"plugin:event|listen", "main", true, false},
        {"plugin:event|listen", "settings2", true, false},
        {"plugin:event|listen", "Settings", true, false},
        {"plugin:event|listen", "", true, false},
        {"plugin:event|listen", "settings", false, false},
        {"plugin:window|title", "settings", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " from '" + std::string(c.label) + "'" +
                     (c.local ? " local" : " remote"));
        EXPECT_EQ(auth.allows(c.command, c.label, c.local), c.allowed);
    }
}

TEST(Grant, HundredCommandsBoundToTheSettingsWindowOnly) {
    // Taken straight from runtime_authority(), because this test walks the whole table rather than
    // asking single questions.
    const RuntimeAuthority auth = runtime_authority();
    EXPECT_EQ(auth.allowed().size(), 100u);
    EXPECT_TRUE(auth.denied().empty());
    std::map<std::string, int> per_module;
    for (const auto& [key, grants] : auth.allowed()) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(key.starts_with("plugin:"));
        const auto bar = key.find('|');
        ASSERT_NE(bar, std::string::npos);
        // 7 is the length of "plugin:". For "plugin:event|listen" the bar is at 12, so substr(7,
        // 5) gives "event".
        ++per_module[key.substr(7, bar - 7)];
        // Exactly one grant per command; this also guards the grants[0] reads below.
        ASSERT_EQ(grants.size(), 1u);
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"settings"});
        EXPECT_EQ(grants[0].context, ExecutionContext::Local);
        // Ties the table to the decision: a listed key must really be allowed when asked for.
        EXPECT_TRUE(auth.allows(key, "settings", true));
    }
    // The counts add up to the 100 above. Comparing whole maps also catches a module that is
    // missing or new, which the total alone could hide when one module gains what another loses.
    const std::map<std::string, int> want = {{"app", 8},   {"autostart", 3}, {"event", 4},   {"image", 5},
                                             {"menu", 22}, {"path", 9},      {"resources", 1}, {"tray", 16},
                                             {"webview", 4}, {"window", 28}};
    EXPECT_EQ(per_module, want);
    // Of the window module only queries and the maximize toggle: nothing that changes the window.
    for (const auto& [key, grants] : auth.allowed())
        if (key.starts_with("plugin:window|")) {
            EXPECT_FALSE(key.starts_with("plugin:window|set_")) << key;
        }

    // A manifest is not a permission: "notification" is listed here, yet no module of that name
    // appears in the counts above, and its commands are refused in the previous test.
    EXPECT_EQ(auth.manifests(),
              (std::vector<std::string>{"autostart", "core", "core:app", "core:event", "core:image", "core:menu",
                                        "core:path", "core:resources", "core:tray", "core:webview",
                                        "core:window", "notification"}));
}

// The same grant stands in both maps, so only the precedence decides. The second check drops the
// denial and must succeed, which shows that the refusal came from the denial and not from a grant
// that fails to match.
TEST(Grant, DenialWinsOverAnAllowance) {
    const CommandGrant settings{{"settings"}, ExecutionContext::Local};
    RuntimeAuthority::Map allowed{{"plugin:event|emit", {settings}}};
    RuntimeAuthority::Map denied{{"plugin:event|emit", {settings}}};
    EXPECT_FALSE(RuntimeAuthority({}, allowed, denied).allows("plugin:event|emit", "settings", true));
    EXPECT_TRUE(RuntimeAuthority({}, allowed, {}).allows("plugin:event|emit", "settings", true));
}

TEST(Grant, WindowLabelPatterns) {
    struct Case {
        std::string_view pattern, label;
        bool match;
    };
    // A pattern has to cover the whole label: '*' stands for a run of characters that may be
    // empty, '?' for exactly one. In "s?ttings" against "sttings" the '?' uses up the first 't',
    // and the remaining "tings" no longer fits "ttings". "a*b*c" fails on "aXbY" because nothing
    // is left for the final 'c'.
    const Case cases[] = {
        {"settings", "settings", true}, {"settings", "settings-2", false}, {"settings", "setting", false},
        {"settings", "", false},        {"", "", true},                    {"*", "anything", true},
        {"*", "", true},                {"set*", "settings", true},        {"*ings", "settings", true},
        {"s*t*s", "settings", true},    {"s?ttings", "settings", true},    {"s?ttings", "sttings", false},
        {"*x", "settings", false},      {"a*b*c", "aXbYc", true},          {"a*b*c", "aXbY", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " vs " << c.label;
}

TEST(SemVer, ParsesVersionsAndRefusesMalformedOnes) {
    struct Good {
        std::string_view text;
        SemVer want;
    };
    // The parts after '-' and '+' are kept as text. Only the first hyphen separates, so "rc-1"
    // stays whole, and a build part may have leading zeros ("001"). The last entry is the largest
    // 64-bit number.
    const Good good[] = {
        {"0.1.0", {0, 1, 0, "", ""}},
        {"1.2.3", {1, 2, 3, "", ""}},
        {"10.20.30", {10, 20, 30, "", ""}},
        {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
        {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
        {"1.0.0+001", {1, 0, 0, "", "001"}},
        {"1.0.0-rc-1+build.5", {1, 0, 0, "rc-1", "build.5"}},
        {"18446744073709551615.0.0", {18446744073709551615ULL, 0, 0, "", ""}},
    };
    for (const auto& g : good) {
        const auto v = SemVer::parse(g.text);
        ASSERT_TRUE(v) << g.text;
        EXPECT_EQ(*v, g.want) << g.text;
        // Parsing and printing must be exact inverses for accepted text, so nothing is normalised
        // on the way.
        EXPECT_EQ(v->to_string(), g.text);
    }
    // Covers missing or extra parts, leading zeros (also in a numeric pre-release part, "01"),
    // surrounding blanks, empty identifiers and characters outside the allowed set. The last entry
    // is one more than 64 bits can hold and must be refused, not wrapped to 0.
    const std::string_view bad[] = {
        "", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", " 1.2.3", "1.2.3 ", "1.2.-3",
        "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3-01", "1.2.3-a_b", "1.2.3+a..b", "-1.2.3", "1..3",
        "18446744073709551616.0.0",
    };
    for (auto b : bad) {
        const auto v = SemVer::parse(b);
        EXPECT_FALSE(v) << "'" << b << "'";
        // The error is read only when there is one; its message must quote the refused text.
        if (!v) {
            EXPECT_NE(v.error().message().find(std::string(b)), std::string::npos);
        }
    }
}

// PNG: signature, then IHDR with width, height, bit depth and colour type.
struct PngHead {
    std::uint32_t width = 0, height = 0;
    int depth = 0, colour = 0;
};
// Reads the fixed start of a PNG without decoding the picture; nullopt means that it is too short
// or not a PNG. The 33 bytes are the signature (8), the chunk length (4), its type (4), the IHDR
// data (13) and the checksum (4). The length test comes first, so every fixed offset below stays
// inside the data.
std::optional<PngHead> png_head(std::span<const std::uint8_t> p) {
    static constexpr std::uint8_t sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (p.size() < 33 || !std::equal(std::begin(sig), std::end(sig), p.begin())) return std::nullopt;
    // The type follows the 8 signature bytes and the 4 length bytes, hence offset 12.
    if (std::string(p.begin() + 12, p.begin() + 16) != "IHDR") return std::nullopt;
    // PNG numbers are big-endian. Each byte is widened before its shift, since a plain byte would
    // become a signed int and 0x80 or more shifted by 24 would not fit. Bytes 00 00 00 2C give 44.
    const auto be32 = [&](std::size_t at) {
        return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 | std::uint32_t{p[at + 2]} << 8 |
               p[at + 3];
    };
    return PngHead{be32(16), be32(20), p[24], p[25]};
}

TEST(Pictures, TrayAndWindowIconsAreEmbeddedRgbaPngs) {
    struct Case {
        const char* name;
        std::span<const std::uint8_t> png;
        std::uint32_t size;
    };
    const Case cases[] = {
        {"tray idle", tray_idle_png(), 44},
        {"tray recording", tray_recording_png(), 44},
        {"window icon", window_icon_png(), 32},
        {"application icon", app_icon_128_png(), 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto head = png_head(c.png);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->width, c.size);
        EXPECT_EQ(head->height, c.size);
        EXPECT_EQ(head->depth, 8);
        EXPECT_EQ(head->colour, 6);  // RGBA
    }
    // The two tray pictures must differ, or the tray could not show that a recording runs. Each
    // vector takes begin and end from separate calls, which works only while both calls view the
    // same bytes.
    EXPECT_NE(std::vector(tray_idle_png().begin(), tray_idle_png().end()),
              std::vector(tray_recording_png().begin(), tray_recording_png().end()));
}

}  // namespace
}  // namespace corvanta::context

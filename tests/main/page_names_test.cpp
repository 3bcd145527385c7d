// The page reaches the program only through the command and event names the program knows: every
// `invoke('…')` names one of the 35 commands, every `listen('…')` one of the five events, and the host
// bridge itself is touched in one place only.

#include "main/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace corvanta::shell {
namespace {
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names given to `fn(` in the script; a call whose first argument is not a quoted name is
// reported as "?" so that it fails the check too. The wrapper's own definitions are skipped.
std::multiset<std::string> called_names(const std::string& script, const std::string& fn) {
    std::multiset<std::string> out;
    const std::regex call("(^|[^A-Za-z0-9_$.])" + fn + "\\(\\s*('([^']*)'|\"([^\"]*)\")?");
    for (auto it = std::sregex_iterator(script.begin(), script.end(), call); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        const auto before = script.substr(0, static_cast<std::size_t>(m.position(0) + m.length(1)));
        if (before.ends_with("function ")) continue;
        if (!m[2].matched) out.insert("?");
        else out.insert(m[3].matched ? m[3].str() : m[4].str());
    }
    return out;
}

std::string page_script() {
    const std::string page = read_file(fs::path(CORVANTA_BINARY_DIR) / "page" / "index.html");
    const auto from = page.find("<script>"), to = page.rfind("</script>");
    if (from == std::string::npos || to == std::string::npos) return {};
    return page.substr(from, to - from);
}

TEST(PageNames, ThePageCallsOnlyKnownCommandsAndListensOnlyToKnownEvents) {
    const std::string script = page_script();
    ASSERT_FALSE(script.empty()) << "the joined page has no script";
    const auto commands = command_names();
    const auto events = event_names();

    const auto invoked = called_names(script, "invoke");
    EXPECT_FALSE(invoked.empty());
    for (const auto& name : invoked)
        EXPECT_NE(std::find(commands.begin(), commands.end(), name), commands.end()) << "invoke('" << name << "')";

    const auto listened = called_names(script, "listen");
    std::set<std::string> distinct(listened.begin(), listened.end());
    for (const auto& name : listened)
        EXPECT_NE(std::find(events.begin(), events.end(), name), events.end()) << "listen('" << name << "')";
    // Every event is followed, once.
    EXPECT_EQ(distinct.size(), events.size());
    EXPECT_EQ(listened.size(), events.size());
}

TEST(PageNames, OnlyTheBridgeWrapperTouchesTheHostBridge) {
    const std::string script = page_script();
    std::size_t count = 0;
    for (auto at = script.find("__CORVANTA__"); at != std::string::npos; at = script.find("__CORVANTA__", at + 1))
        ++count;
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(std::count(script.begin(), script.end(), '\0'), 0);
    // The wrapper's two calls of the bridge are the only member calls of invoke and listen.
    const std::regex member("\\.(invoke|listen)\\(");
    EXPECT_EQ(std::distance(std::sregex_iterator(script.begin(), script.end(), member), std::sregex_iterator()), 2);
}

TEST(PageNames, TheNameScanSeesEveryForm) {
    const std::string sample =
        "function invoke(cmd, args) {}\n invoke('me'); invoke( \"get_settings\", {}); x.invoke('no');"
        " invoke(name); reinvoke('no'); listen('model-ready', f);";
    EXPECT_EQ(called_names(sample, "invoke"), (std::multiset<std::string>{"me", "get_settings", "?"}));
    EXPECT_EQ(called_names(sample, "listen"), (std::multiset<std::string>{"model-ready"}));
}

}  // namespace
}  // namespace corvanta::shell

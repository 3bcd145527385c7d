// Every CTest test carries the label of its area (its folder under tests/) and one kind label, so that
// `ctest -L records` or `ctest -L unit` runs what it says. A label list written without its escape
// once lost the kind of a whole area without any other sign.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace corvanta {
namespace {
namespace fs = std::filesystem;

const std::set<std::string> kKinds = {"unit", "fake", "device", "model", "ui"};

std::set<std::string> areas() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(CORVANTA_SOURCE_DIR) / "tests"))
        if (e.is_directory() && e.path().filename() != "support") out.insert(e.path().filename().string());
    return out;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The executable of a test, "" when CTest runs something else (node, the asset generator).
std::string exe_of(const nlohmann::json& test) {
    if (!test.contains("command") || test["command"].empty()) return {};
    return fs::path(test["command"][0].get<std::string>()).filename().string();
}

// The area of a test: the executable test_AREA or test_AREA_room that runs it, else the first word of
// its name.
std::string area_of(const nlohmann::json& test, const std::set<std::string>& known) {
    const std::string exe = exe_of(test);
    if (exe.starts_with("test_")) {
        const std::string rest = exe.substr(5);
        const std::string area = rest.substr(0, rest.find('_'));
        if (known.contains(area)) return area;
    }
    const std::string name = test.value("name", "");
    const std::string first = name.substr(0, name.find_first_of("_."));
    return known.contains(first) ? first : std::string();
}

TEST(TestLabels, EachTestCarriesItsAreaAndAKind) {
    const std::string listing =
        run(std::string("'") + CORVANTA_CTEST + "' --test-dir '" + CORVANTA_BINARY_DIR + "' --show-only=json-v1 2>/dev/null");
    auto doc = nlohmann::json::parse(listing, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "ctest gave no listing:\n" << listing.substr(0, 2000);
    ASSERT_TRUE(doc.contains("tests"));
    const auto known = areas();
    std::size_t checked = 0;
    for (const auto& test : doc["tests"]) {
        const std::string name = test.value("name", "");
        std::set<std::string> labels;
        for (const auto& p : test.value("properties", nlohmann::json::array()))
            if (p.value("name", "") == "LABELS")
                for (const auto& l : p["value"]) labels.insert(l.get<std::string>());
        const std::string area = area_of(test, known);
        EXPECT_FALSE(area.empty()) << name << ": neither its program nor its name names an area";
        if (!area.empty()) {
            EXPECT_TRUE(labels.contains(area)) << name << ": no label " << area;
            // A room's program (test_pipeline_asr) labels its tests with the room too.
            const std::string exe = exe_of(test);
            const std::string prefix = "test_" + area + "_";
            if (exe.starts_with(prefix)) {
                const std::string room = exe.substr(prefix.size());
                EXPECT_TRUE(labels.contains(room)) << name << ": no label " << room;
                EXPECT_TRUE(fs::is_directory(fs::path(CORVANTA_SOURCE_DIR) / "tests" / area / room))
                    << name << ": no folder tests/" << area << "/" << room;
            }
        }
        std::size_t kinds = 0;
        for (const auto& l : labels) kinds += kKinds.contains(l);
        EXPECT_EQ(kinds, 1u) << name << ": one kind label of unit, fake, device, model, ui";
        ++checked;
    }
    EXPECT_GT(checked, 100u) << "the listing looks incomplete";
}

}  // namespace
}  // namespace corvanta

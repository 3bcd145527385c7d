// The committed font files and their sheet: twenty small WOFF2 subsets, declared face by face.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
const fs::path kFonts = fs::path(CORVANTA_SOURCE_DIR) / "ui" / "fonts";

// Reads bytes unchanged. A file that cannot be opened gives an empty string, which then fails the
// signature or face count check.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Both ends are included: span(0x41, 0x5A) gives 26 values. If a is above b the result is empty.
std::vector<unsigned> span(unsigned a, unsigned b) {
    std::vector<unsigned> v;
    for (unsigned c = a; c <= b; ++c) v.push_back(c);
    return v;
}
// Appends without sorting or removing duplicates; the order matters because range_text() writes
// the points as they come.
std::vector<unsigned> join(std::vector<unsigned> a, const std::vector<unsigned>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Subset {
    std::string name;
    std::vector<unsigned> points;
};

// The order must match the sheet, which is compared position by position, and the last test picks
// "lat-x" by index 4. "lat-lo" leaves a gap at 0x41 to 0x5A that "lat-up" fills, so 69 + 26 points
// cover the 95 printable ASCII characters once each.
std::vector<Subset> subsets() {
    return {
        {"cyr-lo", join(span(0x430, 0x44F), {0x451})},
        {"cyr-up", join(span(0x410, 0x42F), {0x401, 0x2116})},
        {"lat-lo", join(span(0x20, 0x40), span(0x5B, 0x7E))},
        {"lat-up", span(0x41, 0x5A)},
        {"lat-x", join(span(0xA0, 0xBF), {0xD7, 0xF7, 0x2013, 0x2014, 0x2018, 0x2019, 0x201A, 0x201C, 0x201D,
                                          0x201E, 0x2022, 0x2026, 0x2032, 0x2033, 0x2039, 0x203A, 0x2212})},
    };
}

// weights is the sheet's text as written, not a number. prefix starts the file names and can
// differ from family, as with the space in "JetBrains Mono".
struct Face {
    std::string family, style, weights, prefix;
};
const Face kFaces[] = {
    {"Literata", "normal", "400 700", "Literata-normal"},
    {"Literata", "italic", "400 600", "Literata-italic"},
    {"Onest", "normal", "400 800", "Onest-normal"},
    {"JetBrains Mono", "normal", "400 700", "JetBrainsMono-normal"},
};

std::vector<unsigned> points_of(const Face& f, const Subset& s) {
    if (f.prefix != "Onest-normal" || s.name != "lat-x") return s.points;
    // Onest has no glyphs for these seven.
    std::vector<unsigned> out;
    for (unsigned c : s.points)
        if (c != 0xA4 && c != 0xA6 && c != 0xAC && c != 0xAD && c != 0xB5 && c != 0x2032 && c != 0x2033)
            out.push_back(c);
    return out;
}

// Each point is written singly, with at least four hex digits and never folded into a range:
// {0x451, 0x2116} becomes "U+0451, U+2116". The sheet has to use the same form.
std::string range_text(const std::vector<unsigned>& points) {
    std::string s;
    for (unsigned c : points) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "U+%04X", c);
        if (!s.empty()) s += ", ";
        s += buf;
    }
    return s;
}

TEST(Fonts, TwentySmallWoff2Files) {
    int count = 0;
    for (const auto& e : fs::directory_iterator(kFonts)) {
        if (e.path().extension() != ".woff2") continue;
        ++count;
        SCOPED_TRACE(e.path().filename().string());
        EXPECT_LT(fs::file_size(e.path()), 13000u);
        // On a file shorter than four bytes substr returns what there is, so the check fails
        // instead of throwing.
        EXPECT_EQ(read_text(e.path()).substr(0, 4), "wOF2");
    }
    EXPECT_EQ(count, 20);
}

TEST(Fonts, SheetDeclaresEveryFaceAndSubsetInOrder) {
    const std::string css = read_text(kFonts / "fonts.css");
    const std::regex block(R"(@font-face\s*\{([^}]*)\})");
    std::vector<std::map<std::string, std::string>> faces;
    for (auto it = std::sregex_iterator(css.begin(), css.end(), block); it != std::sregex_iterator(); ++it) {
        // Kept in a named string because the inner iterator points into it while it runs.
        const std::string body = (*it)[1];
        std::map<std::string, std::string> props;
        // A declaration counts only with its closing semicolon: "font-weight: 400 700;" gives the
        // value "400 700". If a property is repeated in a block, the later value wins.
        const std::regex decl(R"(([a-z-]+)\s*:\s*([^;]*);)");
        for (auto d = std::sregex_iterator(body.begin(), body.end(), decl); d != std::sregex_iterator(); ++d)
            props[(*d)[1]] = (*d)[2];
        faces.push_back(props);
    }
    // Must stop the test here, since the loops below index 4 times 5 faces without a bounds check.
    ASSERT_EQ(faces.size(), 20u);

    std::size_t i = 0;
    for (const auto& face : kFaces) {
        for (const auto& subset : subsets()) {
            const auto& got = faces[i++];
            const std::string file = face.prefix + "-" + subset.name + ".woff2";
            SCOPED_TRACE(file);
            EXPECT_EQ(got.at("font-family"), "'" + face.family + "'");
            EXPECT_EQ(got.at("font-style"), face.style);
            EXPECT_EQ(got.at("font-weight"), face.weights);
            EXPECT_EQ(got.at("font-display"), "swap");
            EXPECT_EQ(got.at("src"), "url(" + file + ") format('woff2')");
            EXPECT_EQ(got.at("unicode-range"), range_text(points_of(face, subset)));
            EXPECT_TRUE(fs::exists(kFonts / file));
        }
    }
}

TEST(Fonts, SubsetPointCountsAreAsDeclared) {
    // The sums behind these: 32 + 1, 32 + 2, 33 + 36, 26, and 32 + 17.
    const std::map<std::string, std::size_t> want = {
        {"cyr-lo", 33}, {"cyr-up", 34}, {"lat-lo", 69}, {"lat-up", 26}, {"lat-x", 49}};
    for (const auto& s : subsets()) EXPECT_EQ(s.points.size(), want.at(s.name)) << s.name;
    // Index 2 is Onest and 4 is "lat-x": 49 points less the seven it lacks.
    EXPECT_EQ(points_of(kFaces[2], subsets()[4]).size(), 42u);
}

}  // namespace

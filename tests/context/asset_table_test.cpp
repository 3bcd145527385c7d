/*
 * Checks that the embedded table of web assets matches the files on disk and that its perfect hash
 * finds them. The first tests take embedded_asset_table() and follow a key to its index, its entry
 * and its inflated bytes, comparing with ui/ and the joined page. Later ones build AssetMaps by
 * hand to reach broken streams, empty maps and positions chosen by another generator. The last
 * ones pin the SipHash code that the lookup rests on. The tests share no changing state, so their
 * order is free, but they read the source tree at run time.
 */
#include "context/asset_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "context/siphash.h"

namespace corvanta::context {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const fs::path kUi = fs::path(CORVANTA_SOURCE_DIR) / "ui";
const fs::path kPage = CORVANTA_PAGE_HTML;  // the page as the build joins it from page/

// The file behind a key: the joined page, or the file of ui/ at the key's path.
fs::path file_of(std::string_view key) {
    // The leading slash has to go: joining a path with an absolute one drops the left side, so
    // "/fonts/fonts.css" would point at the root of the disk instead of into ui/. An empty key
    // would make substr throw; the caller passes keys taken from the table.
    return key == "/index.html" ? kPage : kUi / std::string(key.substr(1));
}

Bytes read_file(const fs::path& p) {
    // A file that cannot be opened reads as empty, so a missing file shows up as a mismatch in the
    // comparison, not as an error here.
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> expected_keys() {
    // Two fixed keys plus 4 faces times 5 subsets make the 22 that the next test counts.
    std::vector<std::string> keys{"/index.html", "/fonts/fonts.css"};
    for (const char* face : {"Literata-normal", "Literata-italic", "Onest-normal", "JetBrainsMono-normal"})
        for (const char* subset : {"cyr-lo", "cyr-up", "lat-lo", "lat-up", "lat-x"})
            keys.push_back(std::string("/fonts/") + face + "-" + subset + ".woff2");
    return keys;
}

TEST(EmbeddedAssets, HoldsExactlyThePageAndItsFonts) {
    const AssetTable table = embedded_asset_table();
    // The count comes before the set because a set swallows duplicates: 22 entries and 22 distinct
    // keys together prove that no key is stored twice.
    ASSERT_EQ(table.iterate().size(), 22u);
    std::set<std::string> got;
    for (const auto& e : table.iterate()) got.emplace(e.key);
    const auto want = expected_keys();
    EXPECT_EQ(got, std::set<std::string>(want.begin(), want.end()));

    // And nothing else lies in ui/: every file there is an entry, and so is the joined page.
    std::set<std::string> on_disk{"/index.html"};
    // generic_string() gives forward slashes on every platform, which is how the keys are written.
    // The joined page is not in ui/, hence the set starts with it.
    for (const auto& e : fs::recursive_directory_iterator(kUi))
        if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), kUi).generic_string());
    EXPECT_EQ(got, on_disk);
}

TEST(EmbeddedAssets, EveryEntryInflatesToItsFileAndSitsWhereTheLookupPutsIt) {
    const AssetTable table = embedded_asset_table();
    const auto entries = table.iterate();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        SCOPED_TRACE(std::string(e.key));
        // The index is worked out here step by step, apart from lookup(), so a failure tells a
        // wrong position from a wrong key comparison.
        const auto index = phf_index(phf_hash(table.map().hash_key, e.key), table.map().displacements,
                                     entries.size());
        ASSERT_TRUE(index);
        EXPECT_EQ(*index, i);
        // Compares addresses: lookup() must return the element of the table itself, not an equal
        // copy.
        EXPECT_EQ(lookup(table.map(), e.key), &e);

        const auto inflated = table.get(e.key);
        ASSERT_TRUE(inflated);
        EXPECT_EQ(*inflated, read_file(file_of(e.key)));
        // Stored data is the compressed stream, not the file.
        EXPECT_NE(Bytes(e.data.begin(), e.data.end()), *inflated);
    }
}

TEST(EmbeddedAssets, OnlyTheExactKeyFindsAnEntry) {
    const AssetTable table = embedded_asset_table();
    struct Case {
        std::string_view key;
        bool found;
    };
    // A perfect hash gives unknown strings an index too, so a near miss is turned away by
    // comparing the whole key. The last case passes its length, 11 characters plus the NUL,
    // because a view made from the bare literal would stop at the NUL and equal the real key.
    const Case cases[] = {
        {"/index.html", true},
        {"/fonts/fonts.css", true},
        {"/fonts/Onest-normal-lat-x.woff2", true},
        // case, slashes, folders and near misses
        {"index.html", false},
        {"/Index.html", false},
        {"/INDEX.HTML", false},
        {"/index.html/", false},
        {"//index.html", false},
        {"/./index.html", false},
        {"/fonts/", false},
        {"/fonts", false},
        {"fonts/fonts.css", false},
        {"/fonts/fonts.css ", false},
        {"/fonts/onest-normal-lat-x.woff2", false},
        {"/", false},
        {"", false},
        {std::string_view("/index.html\0", 12), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key));
        EXPECT_EQ(table.get(c.key).has_value(), c.found);
        EXPECT_EQ(lookup(table.map(), c.key) != nullptr, c.found);
    }
}

TEST(EmbeddedAssets, EveryGetInflatesIntoABufferOfItsOwn) {
    const AssetTable table = embedded_asset_table();
    // The first buffer is damaged before the second get(). If both calls shared one cached buffer,
    // the flipped byte would appear in the second result and differ from the file.
    auto first = table.get("/fonts/fonts.css");
    ASSERT_TRUE(first && !first->empty());
    (*first)[0] ^= 0xff;
    const auto second = table.get("/fonts/fonts.css");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, read_file(kUi / "fonts" / "fonts.css"));
}

TEST(EmbeddedAssets, NoContentSecurityHashes) {
    const AssetTable table = embedded_asset_table();
    // setup() runs first, so the empty results hold for a table that has been set up. A key
    // without an entry must give the same empty result as a real one.
    table.setup();
    EXPECT_TRUE(table.csp_hashes("/index.html").empty());
    EXPECT_TRUE(table.csp_hashes("/nope").empty());
}

TEST(EmbeddedAssets, EveryFileThePagesNameResolvesToAKey) {
    const AssetTable table = embedded_asset_table();
    const auto html = table.get("/index.html");
    ASSERT_TRUE(html);
    const std::string page(html->begin(), html->end());
    // The link is relative, so from /index.html it resolves to the key /fonts/fonts.css.
    EXPECT_NE(page.find("href=\"fonts/fonts.css\""), std::string::npos);

    const auto css_bytes = table.get("/fonts/fonts.css");
    ASSERT_TRUE(css_bytes);
    const std::string css(css_bytes->begin(), css_bytes->end());
    std::size_t at = 0, named = 0;
    while ((at = css.find("url(", at)) != std::string::npos) {
        const auto end = css.find(')', at);
        ASSERT_NE(end, std::string::npos);
        // Skips the four characters of "url(". For "url(Onest-normal-lat-x.woff2)" at 0, end is 28
        // and the name is 24 characters long. Quotes would become part of the name, and the lookup
        // below would then fail.
        const std::string name = css.substr(at + 4, end - at - 4);
        SCOPED_TRACE(name);
        const auto font = table.get("/fonts/" + name);  // resolved beside the sheet
        ASSERT_TRUE(font);
        // The size test comes first so that the comparison cannot read past the end of a short
        // buffer.
        EXPECT_TRUE(font->size() > 4 && std::equal(font->begin(), font->begin() + 4, "wOF2"));
        ++named;
        at = end;
    }
    // Without this count a sheet with no url( at all would pass, as the loop would never run.
    EXPECT_EQ(named, 20u);
}

// A one-entry table always lands on index 0, so it can carry any stream.
TEST(AssetLookup, StreamsThatDoNotDecodeGiveNothing) {
    const auto source = embedded_asset_table();
    const AssetEntry* css = lookup(source.map(), "/fonts/fonts.css");
    ASSERT_NE(css, nullptr);
    const Bytes good(css->data.begin(), css->data.end());
    // Long enough that cutting in half and flipping from index 4 both really change the stream.
    ASSERT_GT(good.size(), 16u);

    Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    Bytes flipped = good;
    // Touches indexes 4, 11, 18 and so on; XOR with a nonzero value changes each byte it touches.
    for (std::size_t i = 4; i < flipped.size(); i += 7) flipped[i] ^= 0x5a;
    Bytes trailing = good;
    trailing.push_back(0x00);
    trailing.push_back(0x17);
    const Bytes garbage{'n', 'o', 't', ' ', 'b', 'r', 'o', 't', 'l', 'i'};

    struct Case {
        const char* name;
        // A reference, so the streams above must outlive the cases. The temporary for "empty" does
        // too: brace initialisation extends its life to that of the array.
        const Bytes& stream;
        bool decodes;
    };
    const Case cases[] = {
        {"whole stream", good, true},
        {"cut in half", truncated, false},
        {"bytes flipped", flipped, false},
        {"bytes after the end", trailing, false},
        {"not brotli", garbage, false},
        {"empty", Bytes{}, false},
    };
    const Displacement one_pair[] = {{0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the table, which refers to this array instead of copying it, as the
        // address check below shows.
        const AssetEntry entry[] = {{"/k", c.stream}};
        const AssetTable table(AssetMap{42, one_pair, entry});
        // The entry is found even when its stream is bad, so an empty get() below comes from
        // decoding and not from the key.
        ASSERT_EQ(lookup(table.map(), "/k"), &entry[0]);
        EXPECT_EQ(table.get("/k").has_value(), c.decodes);
        // This key lands on index 0 as well, and the key comparison alone rejects it.
        EXPECT_FALSE(table.get("/other").has_value());
    }
}

TEST(AssetLookup, AMapWithoutDisplacementsOrEntriesFindsNothing) {
    const AssetEntry entry[] = {{"/k", {}}};
    const Displacement one_pair[] = {{0, 0}};
    // Leaves out one array at a time, then both, so neither check can hide behind the other. Here
    // the key does exist in the entries, and the answer must still be null.
    EXPECT_EQ(lookup(AssetMap{1, {}, entry}, "/k"), nullptr);
    EXPECT_EQ(lookup(AssetMap{1, one_pair, {}}, "/k"), nullptr);
    EXPECT_FALSE(AssetTable(AssetMap{}).get("/index.html"));
}

// A map that another generator chose for the same 22 keys: our lookup must put every key at the
// position that generator gave it. This pins the hash (key words, length prefix, 128-bit variant),
// the split into g/f1/f2 and the displacement formula independently of our own generator.
TEST(AssetLookup, AgreesWithAMapMadeElsewhereForTheSameKeys) {
    // The order is the expected result: the key at place i must hash to i. Sorting or regrouping
    // this list breaks the test.
    const std::array<std::string_view, 22> keys = {
        "/fonts/Onest-normal-lat-x.woff2",         "/fonts/Literata-italic-cyr-lo.woff2",
        "/fonts/Onest-normal-cyr-lo.woff2",        "/fonts/fonts.css",
        "/fonts/Literata-normal-cyr-lo.woff2",     "/fonts/Literata-normal-cyr-up.woff2",
        "/fonts/Literata-normal-lat-up.woff2",     "/fonts/Literata-normal-lat-lo.woff2",
        "/fonts/Onest-normal-lat-lo.woff2",        "/fonts/Literata-normal-lat-x.woff2",
        "/fonts/JetBrainsMono-normal-cyr-lo.woff2", "/fonts/JetBrainsMono-normal-lat-x.woff2",
        "/fonts/JetBrainsMono-normal-lat-lo.woff2", "/fonts/Onest-normal-lat-up.woff2",
        "/fonts/JetBrainsMono-normal-cyr-up.woff2", "/index.html",
        "/fonts/JetBrainsMono-normal-lat-up.woff2", "/fonts/Literata-italic-lat-up.woff2",
        "/fonts/Literata-italic-lat-lo.woff2",     "/fonts/Literata-italic-cyr-up.woff2",
        "/fonts/Literata-italic-lat-x.woff2",      "/fonts/Onest-normal-cyr-up.woff2",
    };
    const Displacement pairs[] = {{0, 1}, {0, 0}, {0, 0}, {0, 6}, {0, 16}, {2, 1}, {0, 3}, {0, 4}};
    std::vector<AssetEntry> entries;
    // Positions are all that counts here, so the entries carry no data. The vector is filled
    // before the map is made, since growing it later would move the elements the map refers to.
    for (auto k : keys) entries.push_back({k, {}});
    const AssetMap map{0xe207de9eb6020399ULL, pairs, entries};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(std::string(keys[i]));
        EXPECT_EQ(phf_index(phf_hash(map.hash_key, keys[i]), pairs, keys.size()), i);
        EXPECT_EQ(lookup(map, keys[i]), &entries[i]);
    }
    // The parts of one hash, worked out by hand with an independent implementation.
    const PhfHashes h = phf_hash(0xe207de9eb6020399ULL, "/index.html");
    // Traced through the map above: g mod 8 pairs is 0, which picks {0, 1}. The leading 0 cancels
    // f1, and (986826008 + 1) mod 22 = 15, the place of "/index.html" in keys.
    EXPECT_EQ(h.g, 2243573792u);
    EXPECT_EQ(h.f1, 2089024772u);
    EXPECT_EQ(h.f2, 986826008u);
}

// Gives 00 01 02 for n = 3 and nothing for 0; values would wrap after 255, far above the lengths
// used here.
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
    return m;
}

constexpr std::uint64_t kRefK0 = 0x0706050403020100ULL;  // key bytes 00 01 .. 0f
constexpr std::uint64_t kRefK1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHash, TwoFourMatchesTheReferenceVectors) {
    // vectors_sip128 of the SipHash reference code: key 00..0f, message 00 01 .. n-1.
    const std::array<std::array<std::uint8_t, 16>, 3> want = {{
        {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93},
        {0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44, 0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc, 0x45},
        {0x81, 0x77, 0x22, 0x8d, 0xa4, 0xa4, 0x5d, 0xc7, 0xfc, 0xa3, 0x8b, 0xde, 0xf6, 0x0a, 0xff, 0xe4},
    }};
    // n is both the message length and the row of the expected output.
    for (std::size_t n = 0; n < want.size(); ++n) {
        const auto out = sip::hash128<2, 4>(kRefK0, kRefK1, counting(n));
        std::array<std::uint8_t, 16> bytes{};
        for (int i = 0; i < 8; ++i) {
            // Writes each half lowest byte first by shifting, so the result does not depend on the
            // host's byte order. In the first vector h1 is 0xe6a825ba047f81a3, and its low byte a3
            // becomes bytes[0].
            bytes[i] = static_cast<std::uint8_t>(out.h1 >> (8 * i));
            bytes[8 + i] = static_cast<std::uint8_t>(out.h2 >> (8 * i));
        }
        EXPECT_EQ(bytes, want[n]) << "message length " << n;
    }
}

TEST(SipHash, OneThreeMatchesAnIndependentImplementation) {
    // Computed with a separate Python implementation that reproduces the 2-4 vectors above.
    struct Case {
        std::size_t length;
        std::uint64_t h1, h2;
    };
    // SipHash reads words of 8 bytes, so the lengths sit on both sides of word ends: 7 is all
    // tail, 8 is one full word with no tail, 63 is seven words and the longest tail.
    const Case cases[] = {
        {0, 0xbea58827b2bc7ee7ULL, 0x013030dd6adb62fdULL},  {1, 0xa8edd36004376ffcULL, 0x63f02f2bcc73055eULL},
        {7, 0xc3e0aaf223b98410ULL, 0x77ab4808c82e2fa6ULL},  {8, 0xb4dae3d5e1fe12aaULL, 0x99c7f935ab164f72ULL},
        {15, 0x6c52bdb205557ec1ULL, 0x09017e1eeccd2129ULL}, {16, 0xeb8e511557d9a8d0ULL, 0x93179e3df8b013b5ULL},
        {63, 0x6f42fe4ee300584cULL, 0xad6052a70a6b9f07ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const auto msg = counting(c.length);
        const auto out = siphash13_128(kRefK0, kRefK1, msg);
        EXPECT_EQ(out.h1, c.h1);
        EXPECT_EQ(out.h2, c.h2);
        // Fed in two pieces at every split point, the hash is the same.
        for (std::size_t cut = 0; cut <= c.length; ++cut) {
            // A new hasher for each cut, as the state carries over between writes. Cuts at 0 and
            // at the full length make one write empty, which must leave the hash unchanged.
            sip::Hasher128<1, 3> h(kRefK0, kRefK1);
            h.write(std::span(msg).first(cut));
            h.write(std::span(msg).subspan(cut));
            const auto pieces = h.finish();
            EXPECT_EQ(pieces.h1, c.h1) << "cut at " << cut;
            EXPECT_EQ(pieces.h2, c.h2) << "cut at " << cut;
        }
    }
}

}  // namespace
}  // namespace corvanta::context

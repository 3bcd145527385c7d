#pragma once
// The page files compiled into the program: each a Brotli stream in read-only data, found by its path
// ("/index.html", "/fonts/fonts.css", "/fonts/<font>.woff2") through a perfect hash.
// Threading: the table is immutable; every operation may be called from any thread at the same time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::context {

// One page file as stored: its key and its compressed bytes, both borrowed from read-only data.
struct AssetEntry {
    std::string_view key;
    std::span<const std::uint8_t> data;
};

struct Displacement {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

// A perfect-hash map over its entries' keys. The entries stand in the order the lookup computes.
struct AssetMap {
    std::uint64_t hash_key = 0;
    std::span<const Displacement> displacements;
    std::span<const AssetEntry> entries;
};

// The three 32-bit values the lookup takes from SipHash-1-3-128 of a key.
struct PhfHashes {
    std::uint32_t g = 0;
    std::uint32_t f1 = 0;
    std::uint32_t f2 = 0;
};

// SipHash-1-3 with 128-bit output: h1 is the first 64-bit half, h2 the second.
struct SipHash128 {
    std::uint64_t h1 = 0;
    std::uint64_t h2 = 0;
};
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message);

// Hash of a key for the map: key words (0, hash_key), message = key length as u64 LE + key bytes.
PhfHashes phf_hash(std::uint64_t hash_key, std::string_view key);
// The index the displacement formula gives; nothing when there are no pairs or no entries.
std::optional<std::size_t> phf_index(const PhfHashes& h, std::span<const Displacement> displacements,
                                     std::size_t entry_count);
// The entry whose key equals `key` exactly, or nullptr.
const AssetEntry* lookup(const AssetMap& map, std::string_view key);

// Inflates one whole Brotli stream; nothing when it does not decode completely.
std::optional<std::vector<std::uint8_t>> brotli_inflate(std::span<const std::uint8_t> stream);

// The table record behind the asset interface. Cheap to copy or move: it only refers to the data.
class AssetTable {
public:
    explicit AssetTable(AssetMap map) : map_(map) {}

    // Given the application at start-up; there is nothing to prepare.
    void setup() const {}
    // The inflated file of the entry with exactly this key, as a fresh buffer (inflated anew on every
    // call); nothing when the key is absent or its stream does not decode.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
    // The entries in table order, with their data as stored (compressed).
    std::span<const AssetEntry> iterate() const { return map_.entries; }
    // Content-security hashes of a page: no policy is configured, so always empty.
    std::vector<std::string> csp_hashes(std::string_view page) const;

    const AssetMap& map() const { return map_; }

private:
    AssetMap map_;
};

// The table generated from ui/ at build time.
AssetTable embedded_asset_table();

}  // namespace corvanta::context

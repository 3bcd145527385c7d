/*
 * Finds an embedded page file by its key and inflates it. AssetTable::get passes the key to
 * lookup, which hashes it, turns the hash into one slot through the displacement pairs and
 * compares the key stored there; the entry's bytes then go through the Brotli decoder. Nothing is
 * kept between calls. Hash and slot formula must stay equal to those in the generator, which
 * placed the entries.
 */
#include "context/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "context/siphash.h"

namespace corvanta::context {

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message) {
    const auto out = sip::hash128<1, 3>(k0, k1, message);
    return {out.h1, out.h2};
}

PhfHashes phf_hash(std::uint64_t hash_key, std::string_view key) {
    sip::Hasher128<1, 3> h(0, hash_key);
    const std::uint64_t len = key.size();
    std::array<std::uint8_t, 8> prefix{};
    // Shifting fixes the byte order whatever the host's is: "/index.html" has length 11, so the
    // prefix is 11 followed by seven zeros.
    for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<std::uint8_t>(len >> (8 * i));
    h.write(prefix);
    h.write({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
    const auto out = h.finish();
    // The first half is split into g (high 32 bits) and f1 (low 32 bits); f2 is the low part of
    // the second half, whose high part goes unused.
    return {static_cast<std::uint32_t>(out.h1 >> 32), static_cast<std::uint32_t>(out.h1),
            static_cast<std::uint32_t>(out.h2)};
}

std::optional<std::size_t> phf_index(const PhfHashes& h, std::span<const Displacement> displacements,
                                     std::size_t entry_count) {
    if (displacements.empty() || entry_count == 0) return std::nullopt;
    // g picks the pair, f1 and f2 the slot. With d1 = 1, d2 = 2, f1 = 10, f2 = 5 and 7 entries,
    // the sum is 17 and the index 3.
    const Displacement& d = displacements[h.g % displacements.size()];
    // Unsigned 32-bit arithmetic wraps, which is the modulo 2^32 the formula asks for.
    const std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;
    return mixed % entry_count;
}

const AssetEntry* lookup(const AssetMap& map, std::string_view key) {
    const auto index = phf_index(phf_hash(map.hash_key, key), map.displacements, map.entries.size());
    if (!index) return nullptr;
    const AssetEntry& entry = map.entries[*index];
    // An unknown key also lands on some slot, so only this comparison tells a present key from an
    // absent one.
    return entry.key == key ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> brotli_inflate(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!dec) return std::nullopt;

    std::vector<std::uint8_t> out;
    // The lower bound of 64 keeps the size above zero even for an empty stream; doubling zero
    // would never make room.
    out.resize(std::max<std::size_t>(stream.size(), 64));
    std::size_t avail_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    std::size_t written = 0;
    for (;;) {
        std::size_t avail_out = out.size() - written;
        // Worked out anew each round, because the resize below may move the buffer.
        std::uint8_t* next_out = out.data() + written;
        const auto rc = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out,
                                                      nullptr);
        written = out.size() - avail_out;
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            // A 100-byte stream starts with 100 bytes of room, then gets 200, 400 and so on; the
            // bytes already written are kept.
            out.resize(out.size() * 2);
            continue;
        }
        // A stream cut short ends wanting more input; bytes after the end of the stream mean it is
        // not one whole stream either. Both count as not decoding.
        if (rc != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
        break;
    }
    // Cuts off the room the decoder did not fill.
    out.resize(written);
    return out;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
    const AssetEntry* entry = lookup(map_, key);
    if (!entry) return std::nullopt;
    return brotli_inflate(entry->data);
}

std::vector<std::string> AssetTable::csp_hashes(std::string_view /*page*/) const { return {}; }

}  // namespace corvanta::context

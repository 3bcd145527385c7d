#pragma once
// SipHash with 128-bit output and selectable round counts (C compression rounds per block, D
// finalization rounds per half). The asset table uses 1-3; the generator shares this code so the
// table it writes and the lookup agree by construction.

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvanta::context::sip {

struct Out128 {
    std::uint64_t h1 = 0;  // the first 8 output bytes, little-endian
    std::uint64_t h2 = 0;  // the last 8
};

namespace detail {
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;
    constexpr void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

constexpr std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}
}  // namespace detail

// Feeds a message in pieces; the result equals hashing the pieces joined.
template <int C, int D>
class Hasher128 {
public:
    constexpr Hasher128(std::uint64_t k0, std::uint64_t k1)
        : s_{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1 ^ 0xee, 0x6c7967656e657261ULL ^ k0,
             0x7465646279746573ULL ^ k1} {}

    constexpr void write(std::span<const std::uint8_t> data) {
        total_ += data.size();
        std::size_t i = 0;
        while (i < data.size()) {
            tail_[ntail_++] = data[i++];
            if (ntail_ == 8) {
                compress(detail::load_le(tail_, 8));
                ntail_ = 0;
            }
        }
    }

    constexpr Out128 finish() const {
        detail::State s = s_;
        std::uint64_t b = (std::uint64_t{total_ & 0xff} << 56) | detail::load_le(tail_, ntail_);
        s.v3 ^= b;
        for (int r = 0; r < C; ++r) s.round();
        s.v0 ^= b;
        s.v2 ^= 0xee;
        for (int r = 0; r < D; ++r) s.round();
        Out128 out;
        out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
        s.v1 ^= 0xdd;
        for (int r = 0; r < D; ++r) s.round();
        out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
        return out;
    }

private:
    constexpr void compress(std::uint64_t m) {
        s_.v3 ^= m;
        for (int r = 0; r < C; ++r) s_.round();
        s_.v0 ^= m;
    }

    detail::State s_;
    std::uint8_t tail_[8] = {};
    std::size_t ntail_ = 0;
    std::uint64_t total_ = 0;
};

template <int C, int D>
constexpr Out128 hash128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message) {
    Hasher128<C, D> h(k0, k1);
    h.write(message);
    return h.finish();
}

}  // namespace corvanta::context::sip

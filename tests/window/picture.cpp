/*
 * Decodes an image into a flat array of packed RGB values, then measures it by scanning that
 * array. Reading copies every pixel out, so nothing of gdk-pixbuf is held afterwards. Crops are
 * pictures too, so the same counts work on a part of a window, and no measurement changes its
 * picture.
 */
#include "window/picture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

namespace corvanta::test {
namespace fs = std::filesystem;

std::optional<Picture> Picture::read(const fs::path& file) {
    GError* error = nullptr;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), &error);
    if (!pb) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    Picture p;
    p.width = gdk_pixbuf_get_width(pb);
    p.height = gdk_pixbuf_get_height(pb);
    // Rows may be padded, so the stride, not width times channels, leads to the next row.
    const int stride = gdk_pixbuf_get_rowstride(pb);
    const int channels = gdk_pixbuf_get_n_channels(pb);
    const guchar* data = gdk_pixbuf_read_pixels(pb);
    p.pixels.reserve(static_cast<std::size_t>(p.width) * p.height);
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            const guchar* px = data + static_cast<std::ptrdiff_t>(y) * stride + x * channels;
            // A fourth channel, alpha, is dropped without blending.
            p.pixels.push_back((std::uint32_t(px[0]) << 16) | (std::uint32_t(px[1]) << 8) | px[2]);
        }
    }
    g_object_unref(pb);
    return p;
}

Picture Picture::crop(Box box) const {
    Picture out;
    const int x0 = std::clamp(box.x, 0, width), y0 = std::clamp(box.y, 0, height);
    // The lower bounds x0 and y0 keep the size from going negative. With x = -5 and width = 20,
    // columns 0 to 14 remain.
    const int x1 = std::clamp(box.x + box.width, x0, width), y1 = std::clamp(box.y + box.height, y0, height);
    out.width = x1 - x0;
    out.height = y1 - y0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) out.pixels.push_back(at(x, y));
    return out;
}

std::size_t Picture::colours() const { return std::set<std::uint32_t>(pixels.begin(), pixels.end()).size(); }

std::pair<std::uint32_t, std::size_t> Picture::commonest() const {
    std::map<std::uint32_t, std::size_t> n;
    for (auto c : pixels) ++n[c];
    std::pair<std::uint32_t, std::size_t> best{0, 0};
    // The map runs in ascending order and the comparison is strict, so a tie goes to the smallest
    // colour value.
    for (const auto& [c, k] : n)
        if (k > best.second) best = {c, k};
    return best;
}

namespace {
int channel(std::uint32_t c, int shift) { return static_cast<int>((c >> shift) & 0xff); }
}  // namespace

std::size_t Picture::unlike(std::uint32_t colour, int tolerance) const {
    std::size_t n = 0;
    for (auto c : pixels) {
        for (int shift : {16, 8, 0}) {
            if (std::abs(channel(c, shift) - channel(colour, shift)) > tolerance) {
                ++n;
                // One channel out of tolerance is enough; stopping here counts the pixel once.
                break;
            }
        }
    }
    return n;
}

std::size_t Picture::saturated() const {
    std::size_t n = 0;
    for (auto c : pixels) {
        const int r = channel(c, 16), g = channel(c, 8), b = channel(c, 0);
        // Greys have a spread of 0, while 0xff4a1c has 255 - 28 = 227.
        if (std::max({r, g, b}) - std::min({r, g, b}) > 60) ++n;
    }
    return n;
}

bool looks_drawn(const Picture& picture) {
    if (picture.pixels.empty()) return false;
    return picture.colours() >= 64 && picture.commonest().second * 100 <= picture.pixels.size() * 97;
}

}  // namespace corvanta::test

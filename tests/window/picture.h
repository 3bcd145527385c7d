#pragma once
// A screenshot's pixels (a PNG read through gdk-pixbuf), for checking what a window shows rather
// than only that a picture was written.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace corvanta::test {

struct Picture {
    struct Box {
        int x = 0, y = 0, width = 0, height = 0;
    };
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row

    // None when the file does not decode as a picture.
    static std::optional<Picture> read(const std::filesystem::path& file);
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    // What lies inside the box, clipped to the picture.
    Picture crop(Box box) const;
    std::size_t colours() const;
    // The most common colour and how many pixels have it.
    std::pair<std::uint32_t, std::size_t> commonest() const;
    // How many pixels differ from the colour by more than `tolerance` in some channel, and how many not.
    std::size_t unlike(std::uint32_t colour, int tolerance = 0) const;
    std::size_t near(std::uint32_t colour, int tolerance = 0) const { return pixels.size() - unlike(colour, tolerance); }
    // How many pixels are clearly coloured (not a grey): what a colour font draws and text never is.
    std::size_t saturated() const;
};

// Whether the picture shows a drawn page: many colours (text is smoothed), and no one colour over 97%
// of it (a sparse view of the page leaves its background on about 92%). A window whose page did not
// draw is one colour.
bool looks_drawn(const Picture& picture);

}  // namespace corvanta::test

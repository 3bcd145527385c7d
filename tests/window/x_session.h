#pragma once
// The test's view of the X server: top-level windows by title, their size, and closing one the way
// a window manager does. Kept apart because Xlib's macros clash with GoogleTest's names.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace corvanta::test {

class XSession {
public:
    XSession();
    ~XSession();
    bool ok() const;
    std::optional<unsigned long> viewable_window(std::string_view title);
    // The same, among the windows of one process only (their _NET_WM_PID).
    std::optional<unsigned long> viewable_window(std::string_view title, long pid);
    void size_of(unsigned long w, int& width, int& height);
    // The smallest size the window allows (its WM_NORMAL_HINTS), or none when it sets no minimum.
    std::optional<std::pair<int, int>> min_size(unsigned long w);
    void close(unsigned long w);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::test

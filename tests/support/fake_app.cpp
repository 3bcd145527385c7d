/*
 * Collects what the program asks of its window, tray, notifications and exit in one record, seen_,
 * and hands tests copies of it. Each method here takes mutex_, so worker threads may call while a
 * test looks on. Posted closures are queued apart from that record and run on the thread that
 * calls run_posted().
 */
#include "fake_app.h"

#include <chrono>

namespace corvanta::test {

void FakeApp::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
}

int FakeApp::run_posted() {
    // Swapped out and run without the lock, so a closure may call this object again. What it posts
    // waits for the next run_posted().
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(posted_);
    }
    for (auto& fn : batch) fn();
    return static_cast<int>(batch.size());
}

bool FakeApp::window_exists() const {
    std::lock_guard lock(mutex_);
    return window_;
}

void FakeApp::show_window() {
    std::lock_guard lock(mutex_);
    if (window_) ++seen_.shows;
}

bool FakeApp::build_window() {
    std::lock_guard lock(mutex_);
    ++seen_.builds;
    // A failed build is counted too, and leaves the window as it was.
    if (build_fails_) return false;
    window_ = true;
    return true;
}

void FakeApp::close_window() {
    std::lock_guard lock(mutex_);
    window_ = false;
}

void FakeApp::set_build_fails(bool fails) {
    std::lock_guard lock(mutex_);
    build_fails_ = fails;
}

void FakeApp::emit(std::string event, nlohmann::json payload) {
    std::lock_guard lock(mutex_);
    seen_.events.emplace_back(std::move(event), std::move(payload));
}

void FakeApp::set_tray_text(platform::TrayItem item, std::string text) {
    std::lock_guard lock(mutex_);
    seen_.tray_texts[item] = std::move(text);
}

void FakeApp::set_tray_tooltip(std::string text) {
    std::lock_guard lock(mutex_);
    seen_.tooltip = std::move(text);
}

void FakeApp::set_tray_picture(platform::TrayPicture picture) {
    std::lock_guard lock(mutex_);
    seen_.picture = picture;
}

void FakeApp::notify(std::string title, std::string body) {
    std::lock_guard lock(mutex_);
    seen_.notifications.emplace_back(std::move(title), std::move(body));
}

void FakeApp::exit(int code) {
    {
        std::lock_guard lock(mutex_);
        seen_.exits.push_back(code);
    }
    exited_.notify_all();
}

std::vector<int> FakeApp::wait_for_exit(int seconds) {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so an earlier exit() is not missed; a timeout
    // returns an empty list.
    exited_.wait_for(lock, std::chrono::seconds(seconds), [&] { return !seen_.exits.empty(); });
    return seen_.exits;
}

FakeApp::Seen FakeApp::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

}  // namespace corvanta::test

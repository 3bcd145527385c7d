#pragma once
// The application handle: what the shell code asks of the desktop (window, page, tray, notifications,
// exit). Methods marked "any thread" may be called from any thread; the implementation carries the work
// out on the main thread. Methods marked "main thread" must be called there (menu handlers, run events
// and posted closures run there).

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace corvanta::platform {

// The label of the program's only window.
inline constexpr std::string_view kWindowLabel = "settings";

// The tray menu items whose texts change while the program runs.
enum class TrayItem { Status, Toggle };
// The tray pictures.
enum class TrayPicture { Idle, Recording };

// One run-loop event delivered to the run-event handler on the main thread.
struct RunEvent {
    enum class Kind { ExitRequested, Other };
    Kind kind = Kind::Other;
    // Set for an exit asked for with a code; none when the last window closed or the session asks.
    std::optional<int> exit_code;
    // Set by the handler to keep the program running.
    bool cancel_exit = false;
};

class App {
public:
    virtual ~App() = default;

    // Runs `fn` on the main thread soon; any thread. Closures posted after exit began are dropped.
    virtual void post(std::function<void()> fn) = 0;
    // Whether the calling thread is the main thread.
    virtual bool on_main_thread() const = 0;

    // Whether the window `settings` exists; main thread.
    virtual bool window_exists() const = 0;
    // Shows the existing window and gives it the focus (nothing when absent); main thread.
    virtual void show_window() = 0;
    // Builds the window (title "Corvanta AI", 980×700, minimum 760×560) on index.html; main thread.
    // False when it could not be built.
    virtual bool build_window() = 0;

    // Sends an event with a JSON payload to the page of the window, if one exists; any thread. The
    // model's last event and the settings refusal are kept for a page that listens later.
    virtual void emit(std::string event, nlohmann::json payload) = 0;

    // Replaces a tray menu item's text, the tooltip, or the picture; any thread; failures ignored.
    virtual void set_tray_text(TrayItem item, std::string text) = 0;
    virtual void set_tray_tooltip(std::string text) = 0;
    virtual void set_tray_picture(TrayPicture picture) = 0;

    // Shows a desktop notification; any thread; failures ignored.
    virtual void notify(std::string title, std::string body) = 0;

    // Asks the run loop to exit with `code`: the run-event handler sees an exit request carrying it;
    // any thread.
    virtual void exit(int code) = 0;

    // The managed-state registry: one shared object per type, registered once at setup and found by
    // commands, menu handlers and threads; any thread. `state<T>()` is null until `manage` was called.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(states_mutex_);
        states_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(states_mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex states_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace corvanta::platform

#pragma once
// A minimal org.kde.StatusNotifierWatcher for the test session, which has no panel: it records the
// items that register and answers the properties an item asks for. Runs its own GLib loop thread.

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::test {

struct RegisteredItem {
    std::string sender;  // the item's unique bus name
    std::string path;    // the object path (or service) it registered
};

class SniWatcher {
public:
    SniWatcher();
    ~SniWatcher();
    // Whether the name was acquired.
    bool ready() const;
    // Waits up to `seconds` for an item registered by the process `pid`.
    std::optional<RegisteredItem> wait_for_item(unsigned pid, int seconds);

private:
    void run();
    static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* inv, gpointer self);
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer self);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RegisteredItem> items_;
    bool ready_ = false;
    bool failed_ = false;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::thread thread_;
};

}  // namespace corvanta::test

/*
 * Serves the watcher's D-Bus object from a dedicated thread and lets the test thread ask which
 * process registered an item. The constructor starts run(), which connects, exports the object,
 * requests the name and then sits in the main loop, where registrations append to items_. mutex_
 * guards items_ and the ready_ and failed_ flags, and changed_ announces a change to any of them.
 * wait_for_item() copies the list and asks the bus for each sender's process id.
 */
#include "sni_watcher.h"

#include <chrono>
#include <optional>

namespace corvanta::test {
namespace {

constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

SniWatcher::SniWatcher() { thread_ = std::thread([this] { run(); }); }

SniWatcher::~SniWatcher() {
    {
        std::unique_lock lock(mutex_);
        // The thread stores loop_ before it sets either flag under this mutex, so the pointer can
        // be read once the wait is over.
        changed_.wait(lock, [&] { return ready_ || failed_; });
    }
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
}

bool SniWatcher::ready() const {
    std::unique_lock lock(mutex_);
    // Blocks until run() has settled the name request one way or the other. The cast is needed
    // because mutex_ is mutable and changed_ is not.
    const_cast<std::condition_variable&>(changed_).wait(lock, [&] { return ready_ || failed_; });
    return ready_;
}

void SniWatcher::on_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* w = static_cast<SniWatcher*>(self);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        // "&s" borrows the string from params, so it is not freed here and has to be copied to
        // outlive the call.
        g_variant_get(params, "(&s)", &service);
        {
            // The lock ends with this block, before the waiters are woken and the signal goes out.
            std::lock_guard lock(w->mutex_);
            w->items_.push_back({sender ? sender : "", service ? service : ""});
        }
        w->changed_.notify_all();
        // Sender and service are joined without a separator: ":1.42" and "/StatusNotifierItem"
        // give ":1.42/StatusNotifierItem", the same form on_property() lists.
        std::string full = std::string(sender ? sender : "") + (service ? service : "");
        g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", full.c_str()), nullptr);
    }
    // Host registrations reach this too: they get an empty reply, and nothing is recorded.
    g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* SniWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                  GError**, gpointer self) {
    auto* w = static_cast<SniWatcher*>(self);
    // Answered TRUE whether or not a host has ever registered.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // What remains of the readable properties in kXml is the item list. Naming the type up front
    // lets an empty items_ still yield a valid empty array.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(w->mutex_);
    for (const auto& i : w->items_) g_variant_builder_add(&b, "s", (i.sender + i.path).c_str());
    return g_variant_builder_end(&b);
}

void SniWatcher::run() {
    context_ = g_main_context_new();
    // GDBus delivers an object's calls to the context that is thread-default when the object is
    // registered, so this push has to come before the registration below.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    auto give_up = [&] {
        {
            std::lock_guard lock(mutex_);
            failed_ = true;
        }
        changed_.notify_all();
    };
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (address) {
        // A private connection, separate from the shared one wait_for_item() probes with, so
        // closing it at the end leaves that one open.
        bus_ = g_dbus_connection_new_for_address_sync(
            address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        g_free(address);
    }
    if (!bus_) {
        if (err) g_error_free(err);
        give_up();
    } else {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static GDBusInterfaceVTable vtable{};
        vtable.method_call = &SniWatcher::on_method;
        vtable.get_property = &SniWatcher::on_property;
        // Exported before the name is requested, so a client that sees the name appear already
        // finds the object behind it.
        g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                          nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        // Stays 0 when the call fails, which then counts as a failure just like a name that
        // someone else owns.
        guint32 result = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
        }
        {
            std::lock_guard lock(mutex_);
            if (result == 1) ready_ = true;  // primary owner
            else failed_ = true;
        }
        changed_.notify_all();
        if (result == 1) g_main_loop_run(loop_);
        g_dbus_node_info_unref(node);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

std::optional<RegisteredItem> SniWatcher::wait_for_item(unsigned pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    GDBusConnection* probe = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    std::optional<RegisteredItem> found;
    while (!found && std::chrono::steady_clock::now() < deadline) {
        std::vector<RegisteredItem> items;
        {
            std::unique_lock lock(mutex_);
            // No predicate: a wake-up or 200 ms, whichever is first, leads to another look, so a
            // missed notification only costs a short delay.
            changed_.wait_for(lock, std::chrono::milliseconds(200));
            // Copied so that the bus calls below run without the lock and on_method() can keep
            // recording.
            items = items_;
        }
        for (const auto& item : items) {
            GVariant* r = g_dbus_connection_call_sync(probe, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                      g_variant_new("(s)", item.sender.c_str()), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            // A sender that has already left the bus has no process id; skip it and try the
            // others.
            if (!r) continue;
            guint32 p = 0;
            g_variant_get(r, "(u)", &p);
            g_variant_unref(r);
            if (p == pid) found = item;
        }
    }
    if (probe) g_object_unref(probe);
    return found;
}

}  // namespace corvanta::test

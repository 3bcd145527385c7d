/*
 * Two starts meet over D-Bus here: hand_over is the calling side and CopyService the answering
 * one, and both rely on the same object path, interface and method names. The caller makes one
 * blocking call and sorts the outcome into a HandOver kind. The service registers its object, then
 * requests the bus name, and on_call turns the handler's verdict into an empty reply or the
 * quitting error. Each side opens its own private connection through open_session_bus and has to
 * release it.
 */
#include "platform/copy_handover.h"

// GIO is third-party: it comes in as a system include through its target.
#include <gio/gio.h>

#include <system_error>

namespace corvanta::platform {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPath = "/ai/corvanta/desktop/Copy";
constexpr const char* kInterface = "ai.corvanta.desktop.Copy";
constexpr const char* kMethod = "HandOver";
constexpr const char* kQuittingError = "ai.corvanta.desktop.Copy.Error.Quitting";

// The interface and method names are spelled out again here and must stay equal to kInterface and
// kMethod. The method has no out argument, so a success is an empty reply, which is what hand_over
// expects.
constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='ai.corvanta.desktop.Copy'>"
    "    <method name='HandOver'><arg type='b' name='by_autostart' direction='in'/></method>"
    "  </interface>"
    "</node>";

// Takes ownership of the error: the text is copied before the error is freed, so the caller must
// not touch it afterwards. A null error, or one without a message, gives the fallback text.
std::string take_error(GError* err) {
    std::string text = err && err->message ? err->message : "неизвестная ошибка";
    if (err) g_error_free(err);
    return text;
}

// A connection of our own, not GIO's shared one: its end must not end the process, and the tray's
// and the keyring's traffic stays apart from it.
Result<GDBusConnection*> open_session_bus() {
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!address) return fail(Error(take_error(err)).wrap("нет сеансовой шины"));
    // The message-bus flag makes GDBus say Hello and receive a unique name; a bus takes no other
    // calls from a client before that.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (!bus) return fail(Error(take_error(err)).wrap("сеансовая шина недоступна"));
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

}  // namespace

std::string copy_bus_name(const fs::path& settings_dir) {
    std::error_code ec;
    // weakly_canonical accepts a folder that does not exist yet, resolving links in the part that
    // does. If it fails, the fallback tidies "." and ".." by text alone, so links stay unresolved.
    fs::path folder = fs::weakly_canonical(fs::absolute(settings_dir, ec), ec);
    if (ec) folder = fs::absolute(settings_dir, ec).lexically_normal();
    const std::string text = folder.string();
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()),
                                                text.size());
    // A SHA-256 digest has 64 hex digits and the first 32 are kept. The "copy_" prefix matters
    // because an element of a well-known bus name may not begin with a digit, which a digest may
    // do.
    std::string name = "ai.corvanta.desktop.copy_" + std::string(digest, 32);
    g_free(digest);
    return name;
}

HandOver hand_over(const std::string& bus_name, bool by_autostart, std::chrono::milliseconds timeout) {
    auto bus = open_session_bus();
    if (!bus) return {HandOver::Kind::Failed, bus.error().chain()};
    GError* err = nullptr;
    // No auto-start: only a copy that runs may answer.
    GVariant* reply = g_dbus_connection_call_sync(*bus, bus_name.c_str(), kPath, kInterface, kMethod,
                                                  g_variant_new("(b)", by_autostart ? TRUE : FALSE),
                                                  G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  static_cast<gint>(timeout.count()), nullptr, &err);
    HandOver out;
    if (reply) {
        g_variant_unref(reply);
        out.kind = HandOver::Kind::Accepted;
    } else {
        // Must be read before take_error frees the error. The quitting error is not registered
        // with GDBus as a code, so only its remote name tells it from other faults; a timeout has
        // no remote name and ends as Failed.
        gchar* remote = err ? g_dbus_error_get_remote_error(err) : nullptr;
        if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
            g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
            out.kind = HandOver::Kind::NoCopy;
        else if (remote && std::string_view(remote) == kQuittingError)
            out.kind = HandOver::Kind::Quitting;
        else
            out.kind = HandOver::Kind::Failed;
        g_free(remote);
        out.error = take_error(err);
    }
    g_object_unref(*bus);
    return out;
}

struct CopyService::Impl {
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    Handler handler;

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* call, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // GDBus has already refused calls whose arguments do not match the interface.
        if (std::string_view(method) != kMethod || !g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) {
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
            return;
        }
        gboolean by_autostart = FALSE;
        g_variant_get(params, "(b)", &by_autostart);
        bool accepted = false;
        // The caller is C code in GLib, which an exception must not unwind through. A throwing
        // handler therefore counts as a refusal, as does an empty one, and the other start is told
        // Quitting.
        try {
            accepted = self->handler && self->handler(by_autostart != FALSE);
        } catch (...) {
            accepted = false;
        }
        if (accepted) g_dbus_method_invocation_return_value(call, nullptr);
        else g_dbus_method_invocation_return_dbus_error(call, kQuittingError, "программа завершается");
    }

    // Also cleans up a half-built Impl when create fails midway, hence the checks. The object is
    // unregistered while the connection still exists, since it holds a raw pointer to this Impl.
    ~Impl() {
        if (registration) g_dbus_connection_unregister_object(bus, registration);
        if (node) g_dbus_node_info_unref(node);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
    }
};

Result<std::unique_ptr<CopyService>> CopyService::create(const std::string& bus_name, Handler handler) {
    // Unique names such as ":1.42" are handed out by the bus itself and cannot be requested, so
    // they are refused before a connection is opened.
    if (!g_dbus_is_name(bus_name.c_str()) || g_dbus_is_unique_name(bus_name.c_str()))
        return fail(std::string("неверное имя на шине: ") + bus_name);
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    auto bus = open_session_bus();
    if (!bus) return fail(bus.error());
    impl->bus = *bus;

    GError* err = nullptr;
    impl->node = g_dbus_node_info_new_for_xml(kIntrospection, &err);
    if (!impl->node) return fail(Error(take_error(err)).wrap("описание интерфейса"));
    static const GDBusInterfaceVTable vtable{&Impl::on_call, nullptr, nullptr, {}};
    // The object first: a call that comes as soon as the name is ours must find it.
    impl->registration =
        g_dbus_connection_register_object(impl->bus, kPath, impl->node->interfaces[0], &vtable, impl.get(), nullptr, &err);
    if (!impl->registration) return fail(Error(take_error(err)).wrap("объект на шине"));

    // The copy that holds the marker's lock is the one that runs: it takes the name even from a copy
    // whose connection the bus has not yet seen close, and lets the next holder take it in turn.
    constexpr guint32 kAllowReplacement = 1, kReplaceExisting = 2, kDoNotQueue = 4;
    GVariant* reply = g_dbus_connection_call_sync(
        impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", bus_name.c_str(), kAllowReplacement | kReplaceExisting | kDoNotQueue),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &err);
    if (!reply) return fail(Error(take_error(err)).wrap("имя " + bus_name + " на шине"));
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    constexpr guint32 kPrimaryOwner = 1, kAlreadyOwner = 4;
    // With queueing off, a name whose owner does not allow replacement gives the answer 3, which
    // fails here; returning then destroys impl and closes the connection.
    if (answer != kPrimaryOwner && answer != kAlreadyOwner)
        return fail(std::string("имя ") + bus_name + " на шине занято другой программой");
    // Moving the unique_ptr leaves the Impl at the same address, so the pointer registered with
    // GDBus stays valid.
    return std::unique_ptr<CopyService>(new CopyService(std::move(impl)));
}

CopyService::CopyService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CopyService::~CopyService() = default;

}  // namespace corvanta::platform

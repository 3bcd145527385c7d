/*
 * Opens web links and shows files by handing them to the desktop. open_url passes an accepted link
 * to xdg-open and refuses others; show_in_folder first asks the session bus's file manager to
 * select the file and, when that cannot be done, opens the parent folder with xdg-open. The class
 * keeps no state, so its calls need no order.
 */
#include "platform/wx/desktop_launcher.h"

#include <gio/gio.h>

namespace corvanta::platform {
namespace {

class DesktopLauncher final : public Launcher {
public:
    Result<void> open_url(const std::string& url) override {
        if (!is_web_link(url)) return fail(std::string("разрешены только http(s)-ссылки"));
        // One argv element, no shell: the link cannot become an option or a command.
        return spawn_detached({"xdg-open", url});
    }

    Result<void> show_in_folder(const std::filesystem::path& file) override {
        // g_filename_to_uri accepts absolute paths only, and a bare "a.wav" would have an empty
        // parent for the fallback below.
        std::filesystem::path abs = std::filesystem::absolute(file);
        if (show_items(abs)) return {};
        std::filesystem::path folder = abs.parent_path();
        if (folder.empty()) return fail(std::string("у файла нет папки"));
        return spawn_detached({"xdg-open", folder.string()});
    }

private:
    // org.freedesktop.FileManager1.ShowItems: the file manager opens the folder with the file selected.
    // Sent without waiting for the answer.
    static bool show_items(const std::filesystem::path& file) {
        GError* err = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!bus) {
            if (err) g_error_free(err);
            return false;
        }
        gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
        if (!uri) {
            g_object_unref(bus);
            return false;
        }
        // Is anybody serving the name? Without one the call would only fail later.
        GVariant* owner = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.freedesktop.FileManager1"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
            nullptr, nullptr);
        // Stays FALSE when the query fails or takes over 2000 ms, so the caller falls back to
        // xdg-open.
        gboolean has = FALSE;
        if (owner) {
            g_variant_get(owner, "(b)", &has);
            g_variant_unref(owner);
        }
        if (has) {
            GVariantBuilder items;
            g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&items, "s", uri);
            g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                   "org.freedesktop.FileManager1", "ShowItems",
                                   g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                   nullptr, nullptr);
            // The call above is only queued; flushing sends it before the connection reference is
            // dropped.
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        }
        g_free(uri);
        g_object_unref(bus);
        // True means that a file manager owned the name and the request was issued, not that the
        // file was shown.
        return has;
    }
};

}  // namespace

std::unique_ptr<Launcher> make_desktop_launcher() { return std::make_unique<DesktopLauncher>(); }

}  // namespace corvanta::platform

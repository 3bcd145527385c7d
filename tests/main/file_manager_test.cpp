// The desktop launcher's "show in the file manager": FileManager1.ShowItems on the session bus with
// the file's URI, else the folder handed to xdg-open.

#include "platform/wx/desktop_launcher.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::platform {
namespace {

namespace fs = std::filesystem;

// GDBus checks incoming calls against this description, so on_call is entered only for ShowItems
// with an array of strings and one string, and can unpack its parameters without testing their
// type.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
  </interface>
</node>)";

// A file manager on the session bus that records what it is asked to show.
class FakeFileManager {
public:
    FakeFileManager() {
        // Started in the body rather than in the initializer list: run() uses members declared
        // after thread_, and they have to be constructed first.
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(m_);
        // Waits until run() has tried to take the name. owned_ is written before ready_ is set
        // under the lock, so owns_name can read it without locking once this wait has succeeded.
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ready_; });
    }
    ~FakeFileManager() {
        if (loop_) g_main_loop_quit(loop_);
        // The thread uses the lock, the condition variable and loop_ until run() returns, so it
        // has to be joined before the members are destroyed.
        thread_.join();
    }
    bool owns_name() const { return owned_; }
    // A call that came before this one is seen at once, since the predicate looks at the stored
    // value. Nothing is returned if no call arrives within 10 s.
    std::optional<std::vector<std::string>> wait_shown() {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return shown_.has_value(); });
        return shown_;
    }

private:
    void run() {
        GMainContext* ctx = g_main_context_new();
        // GDBus delivers calls through the context that is the thread's default when the object is
        // registered. The push must therefore come before the registration, and loop_ must run
        // this same context, or on_call would never run.
        g_main_context_push_thread_default(ctx);
        loop_ = g_main_loop_new(ctx, FALSE);
        // Null when there is no session bus. owned_ then stays false and the test skips its second
        // half.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        guint object = 0;
        if (bus) {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
            // The object is registered before the name is requested, so a caller that finds the
            // name owned can use it straight away. The pointer to this comes back as self_ptr in
            // on_call.
            object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                                       &vtable, this, nullptr, nullptr);
            // The registration keeps its own reference to the interface, so the parsed description
            // can go.
            g_dbus_node_info_unref(info);
            GVariant* r = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r) {
                guint32 reply = 0;
                g_variant_get(r, "(u)", &reply);
                owned_ = reply == 1;  // primary owner
                g_variant_unref(r);
            }
        }
        {
            // Set whether or not the name was won: the constructor waits for the attempt, not for
            // success.
            std::lock_guard lock(m_);
            ready_ = true;
        }
        cv_.notify_all();
        if (bus) g_main_loop_run(loop_);
        if (bus) {
            // g_bus_get_sync hands out a connection shared by the whole process, so dropping our
            // reference would not give the name up. It has to be released by a call.
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "ReleaseName", g_variant_new("(s)", "org.freedesktop.FileManager1"), nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            g_dbus_connection_unregister_object(bus, object);
            g_object_unref(bus);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<FakeFileManager*>(self_ptr);
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        // The iterator is ours to free, but &s only points into params, so the strings are copied
        // into got.
        g_variant_get(params, "(as&s)", &uris, &startup);
        std::vector<std::string> got;
        const gchar* uri = nullptr;
        while (g_variant_iter_loop(uris, "&s", &uri)) got.emplace_back(uri);
        g_variant_iter_free(uris);
        // ShowItems has no result, so null stands for an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        std::lock_guard lock(self->m_);
        self->shown_ = std::move(got);
        self->cv_.notify_all();
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    bool owned_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    bool ready_ = false;
    std::optional<std::vector<std::string>> shown_;
};

fs::path fresh_dir() {
    std::random_device rd;
    // The random number keeps runs on the same machine from sharing a folder.
    fs::path d = fs::temp_directory_path() / ("corvanta-fm-" + std::to_string(rd()));
    fs::create_directories(d);
    return d;
}

// One case: the name must stay unowned for the first half and owned by the fake for the second.
TEST(FileManager, ShowItemsGetsTheFilesUriElseTheFolderGoesToXdgOpen) {
    const fs::path dir = fresh_dir();
    // Cyrillic letters, spaces and parentheses, so the URI leads back to this file only if it is
    // escaped properly.
    const fs::path file = dir / "Итог встречи (2).md";
    std::ofstream(file) << "x";

    // Nobody serves FileManager1: an xdg-open of our own, first in PATH, writes down its arguments.
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    const fs::path seen = dir / "seen";
    // The script writes to a .tmp name and then moves it into place, so the wait below cannot find
    // a half-written file.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << seen.string() << ".tmp'\nmv '"
                                    << seen.string() << ".tmp' '" << seen.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    auto opened = make_desktop_launcher()->show_in_folder(file);
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(opened);
    // show_in_folder may return before the script has finished, so this allows up to 1000 waits of
    // 10 ms, about 10 s.
    for (int i = 0; i < 1000 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::ifstream in(seen);
        std::string arg, rest;
        std::getline(in, arg);
        EXPECT_EQ(arg, dir.string());
        EXPECT_FALSE(std::getline(in, rest)) << "one argument only";
    }

    FakeFileManager fm;
    if (!fm.owns_name()) GTEST_SKIP() << "no session bus, or the name is taken";
    ASSERT_TRUE(make_desktop_launcher()->show_in_folder(file));
    auto shown = fm.wait_shown();
    ASSERT_TRUE(shown.has_value());
    ASSERT_EQ(shown->size(), 1u);
    const std::string& uri = shown->front();
    EXPECT_TRUE(uri.starts_with("file:///")) << uri;
    // Turning the URI back into a path checks the escaping without fixing which characters must be
    // percent-encoded.
    gchar* back = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    ASSERT_NE(back, nullptr) << uri;
    EXPECT_EQ(fs::path(back), file);
    g_free(back);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace corvanta::platform

#include "platform/wx/desktop_app.h"

#include "core/log.h"
#include "core/thread.h"
#include "platform/notification_text.h"

// wx and GTK headers are third-party: they come in as system includes through their targets.
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/sizer.h>
#include <wx/timer.h>
#include <wx/webview.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvanta::platform {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTitle = "Corvanta AI";
constexpr int kWidth = 980, kHeight = 700, kMinWidth = 760, kMinHeight = 560;
constexpr const char* kIdleIcon = "corvanta-ai-idle";
constexpr const char* kRecordingIcon = "corvanta-ai-recording";

wxString wx_utf8(std::string_view s) { return wxString::FromUTF8(s.data(), s.size()); }
std::string utf8(const wxString& s) { return std::string(s.utf8_str()); }

using AssetFn = decltype(DesktopConfig::asset);

struct PageFile {
    std::vector<std::uint8_t> bytes;
    std::string_view type;
};

// The file behind corvanta://app/<key> out of the asset table; nothing is read from disk.
std::optional<PageFile> page_file(const AssetFn& asset, std::string_view uri) {
    if (!is_app_origin(uri)) return std::nullopt;
    std::string key(uri.substr(kAppOrigin.size()));
    if (auto cut = key.find_first_of("?#"); cut != std::string::npos) key.resize(cut);
    if (key.empty() || key == "/") key = "/index.html";
    auto bytes = asset ? asset(key) : std::nullopt;
    if (!bytes) {
        log::get(log::kApp)->warn("Файл страницы не найден: {}", key);
        return std::nullopt;
    }
    PageFile file{std::move(*bytes), content_type_of(key)};
    if (file.type == "text/html") file.bytes = with_page_policy(std::move(file.bytes));
    return file;
}

// WebKitGTK's own entry points, looked up in the already loaded library: its headers are not
// installed here. All are present in every WebKitGTK that wx's web view runs on.
struct Engine {
    using RequestCallback = void (*)(void* request, void* user_data);
    using ScriptCallback = void (*)(void*, void*, void*);

    void* (*default_context)() = nullptr;
    void* (*view_context)(void* view) = nullptr;
    void (*register_scheme)(void* context, const char* scheme, RequestCallback callback, void* user_data,
                            GDestroyNotify destroy) = nullptr;
    const char* (*request_uri)(void* request) = nullptr;
    void (*request_finish)(void* request, GInputStream* stream, gint64 length, const char* type) = nullptr;
    void (*request_finish_error)(void* request, GError* error) = nullptr;
    GQuark (*network_error_quark)() = nullptr;
    void (*evaluate)(void* view, const char* script, std::ptrdiff_t length, const char* world, const char* source_uri,
                     void* cancellable, ScriptCallback callback, void* user_data) = nullptr;
    void (*set_background)(void* view, const GdkRGBA* rgba) = nullptr;

    Engine() {
        load(default_context, "webkit_web_context_get_default");
        load(view_context, "webkit_web_view_get_context");
        load(register_scheme, "webkit_web_context_register_uri_scheme");
        load(request_uri, "webkit_uri_scheme_request_get_uri");
        load(request_finish, "webkit_uri_scheme_request_finish");
        load(request_finish_error, "webkit_uri_scheme_request_finish_error");
        load(network_error_quark, "webkit_network_error_quark");
        load(evaluate, "webkit_web_view_evaluate_javascript");
        load(set_background, "webkit_web_view_set_background_color");
    }
    bool serves_schemes() const {
        return default_context && view_context && register_scheme && request_uri && request_finish &&
               request_finish_error && network_error_quark;
    }

private:
    template <class Fn>
    static void load(Fn& fn, const char* name) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
    }
};

const Engine& engine() {
    static const Engine e;
    return e;
}

// The page's scheme, served by a handler that belongs to the web context rather than to a window.
// WebKit takes a scheme once per context and keeps that registration for the context's life; wx's
// RegisterHandler registers on the shared default context with the registering web view as the
// callback's data, so after the first window closed every request of a later window ran on the
// destroyed view. Registered once, before the first view is made, and never tied to a window.
class PageScheme {
public:
    static bool install(const AssetFn& asset) {
        const Engine& e = engine();
        if (!e.serves_schemes()) return false;
        void* context = e.default_context();
        if (!context) return false;
        auto* object = static_cast<GObject*>(context);
        if (g_object_get_data(object, kMark)) return true;
        // The context keeps the table for as long as it lives (the whole run).
        auto* table = new AssetFn(asset);
        e.register_scheme(context, std::string(kAppScheme).c_str(), &PageScheme::on_request, table,
                          +[](gpointer data) { delete static_cast<AssetFn*>(data); });
        g_object_set_data(object, kMark, table);
        return true;
    }
    // wx makes its views on the default context; a view elsewhere would not see the scheme.
    static bool serves(void* view) {
        const Engine& e = engine();
        return view && e.serves_schemes() && e.view_context(view) == e.default_context();
    }

private:
    static constexpr const char* kMark = "corvanta-page-scheme";
    static constexpr int kFileDoesNotExist = 303;  // WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST

    static void on_request(void* request, void* data) {
        const Engine& e = engine();
        std::optional<PageFile> file;
        // Nothing may unwind into the engine.
        try {
            const char* uri = e.request_uri(request);
            file = page_file(*static_cast<const AssetFn*>(data), uri ? uri : "");
        } catch (const std::exception& ex) {
            log::get(log::kApp)->error("Файл страницы не отдан: {}", ex.what());
            file.reset();
        } catch (...) {
            file.reset();
        }
        if (!file) {
            GError* err = g_error_new_literal(e.network_error_quark(), kFileDoesNotExist, "Файл страницы не найден");
            e.request_finish_error(request, err);
            g_error_free(err);
            return;
        }
        auto* bytes_owner = new std::vector<std::uint8_t>(std::move(file->bytes));
        GBytes* bytes = g_bytes_new_with_free_func(bytes_owner->data(), bytes_owner->size(),
                                                   +[](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                                   bytes_owner);
        const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        e.request_finish(request, stream, length, std::string(file->type).c_str());
        g_object_unref(stream);
    }
};

class CorvantaWxApp final : public wxApp {
public:
    bool OnInit() override { return true; }
    // An exception escaping a posted closure or a handler must not take the program down.
    bool OnExceptionInMainLoop() override {
        try {
            throw;
        } catch (const std::exception& e) {
            log::get(log::kApp)->error("Внутренняя ошибка (паника) в главном потоке: {}", e.what());
        } catch (...) {
            log::get(log::kApp)->error("Внутренняя ошибка (паника) в главном потоке: {}", "неизвестное исключение");
        }
        return true;
    }
};

// Runs a script in the page through WebKitGTK's own asynchronous evaluation. wx's RunScriptAsync wraps
// the script in eval(), which the page's content-security policy rightly refuses; scripts the host
// runs through the engine itself are not page code and are not subject to it. No completion callback:
// nothing comes back into a window that may be gone by then. False when the entry point is missing:
// the caller falls back to wx.
bool run_engine_script(wxWebView* web, const std::string& script) {
    const Engine& e = engine();
    if (!e.evaluate || !web) return false;
    void* view = web->GetNativeBackend();
    if (!view) return false;
    e.evaluate(view, script.data(), static_cast<std::ptrdiff_t>(script.size()), nullptr, nullptr, nullptr, nullptr,
               nullptr);
    return true;
}

void run_page_script(wxWebView* web, const std::string& script) {
    if (!run_engine_script(web, script)) web->RunScriptAsync(wx_utf8(script));
}

// The colour the page paints its window with, read from the page itself so the two never differ.
std::optional<Rgb> page_background_of(const AssetFn& asset) {
    auto html = asset ? asset("/index.html") : std::nullopt;
    if (!html) return std::nullopt;
    return page_background(std::string_view(reinterpret_cast<const char*>(html->data()), html->size()));
}

// Until the page has drawn, the view shows its own background: white unless told otherwise.
void paint_view_background(wxWebView* web, Rgb colour) {
    const Engine& e = engine();
    void* view = web ? web->GetNativeBackend() : nullptr;
    if (!e.set_background || !view) return;
    const GdkRGBA rgba{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, 1.0};
    e.set_background(view, &rgba);
}

// WebKitWebProcessTerminationReason.
std::string_view termination_reason(int reason) {
    switch (reason) {
        case 0: return "сбой";
        case 1: return "превышен предел памяти";
        case 2: return "остановлен программой";
        default: return "неизвестная причина";
    }
}

// The picture, or null when it does not decode; the caller unrefs it.
GdkPixbuf* decode_png(const std::vector<std::uint8_t>& png) {
    if (png.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) != 0;
    ok = (gdk_pixbuf_loader_close(loader, nullptr) != 0) && ok;
    GdkPixbuf* picture = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (picture) g_object_ref(picture);
    g_object_unref(loader);
    return picture;
}

bool decodes_as_png(const std::vector<std::uint8_t>& png) {
    GdkPixbuf* picture = decode_png(png);
    if (picture) g_object_unref(picture);
    return picture != nullptr;
}

}  // namespace

class SettingsFrame;

struct DesktopApp::Impl {
    DesktopConfig config;
    std::thread::id main_thread;
    Dispatcher dispatcher;
    std::function<void(std::string_view)> menu_handler;
    std::function<void(RunEvent&)> run_handler;
    std::atomic<bool> exiting{false};
    int exit_code = 0;

    SettingsFrame* frame = nullptr;
    // Events the pages of this run may have missed; shared by every page's bridge.
    std::shared_ptr<KeptEvents> kept = std::make_shared<KeptEvents>();

    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    GtkWidget* status_item = nullptr;
    GtkWidget* toggle_item = nullptr;
    std::optional<fs::path> icon_dir;

    void run_exit_request(std::optional<int> code);
    void menu_choice(std::string_view id) {
        if (menu_handler) run_guarded("меню трея", [&] { menu_handler(id); });
    }
};

// The window `settings`: one web view on the embedded page.
class SettingsFrame final : public wxFrame {
public:
    SettingsFrame(DesktopApp::Impl& app)
        : wxFrame(nullptr, wxID_ANY, wx_utf8(kTitle)), app_(app), alive_(std::make_shared<std::atomic<bool>>(true)) {
        reload_timer_.SetOwner(this);
        Bind(wxEVT_TIMER, [this](wxTimerEvent&) { reload_page(); }, reload_timer_.GetId());
    }

    bool init() {
        SetClientSize(wxSize(kWidth, kHeight));
        SetMinClientSize(wxSize(kMinWidth, kMinHeight));
        if (!app_.config.window_icon_png.empty()) {
            wxMemoryInputStream in(app_.config.window_icon_png.data(), app_.config.window_icon_png.size());
            wxImage img(in, wxBITMAP_TYPE_PNG);
            if (img.IsOk()) {
                wxIcon icon;
                icon.CopyFromBitmap(wxBitmap(img));
                SetIcon(icon);
            }
        }
        // No white flash at start: the window and the view wear the page's colour before it draws.
        const std::optional<Rgb> background = page_background_of(app_.config.asset);
        if (background) SetBackgroundColour(wxColour(background->r, background->g, background->b));
        else log::get(log::kApp)->warn("Цвет фона страницы не найден: до страницы окно в цветах темы");
        // The scheme must be in place before the first page of the first view is requested.
        if (!PageScheme::install(app_.config.asset)) {
            log::get(log::kApp)->error("Окно не открылось: схема страницы не зарегистрирована");
            return false;
        }
        web_ = wxWebView::New(wxWebViewBackendDefault);
        if (!web_) return false;
        if (!web_->Create(this, wxID_ANY, "about:blank", wxDefaultPosition, wxSize(kWidth, kHeight))) return false;
        if (!PageScheme::serves(web_->GetNativeBackend())) {
            log::get(log::kApp)->error("Окно не открылось: веб-вид вне общего контекста");
            return false;
        }
        if (background) paint_view_background(web_, *background);
        process_handler_ = g_signal_connect(web_->GetNativeBackend(), "web-process-terminated",
                                            G_CALLBACK(&SettingsFrame::on_web_process_terminated), this);
        web_->EnableContextMenu(false);
        web_->EnableAccessToDevTools(false);
        if (!web_->AddScriptMessageHandler(wx_utf8(kMessageChannel))) return false;
        message_handler_ = true;
        if (!web_->AddUserScript(wx_utf8(bridge_script()), wxWEBVIEW_INJECT_AT_DOCUMENT_START)) return false;

        bridge_ = make_bridge();

        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(web_, 1, wxEXPAND);
        SetSizer(sizer);

        web_->Bind(wxEVT_WEBVIEW_NAVIGATING, &SettingsFrame::on_navigating, this);
        web_->Bind(wxEVT_WEBVIEW_NEWWINDOW, [](wxWebViewEvent&) { /* no new windows, and no navigation */ });
        web_->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, &SettingsFrame::on_message, this);
        web_->Bind(wxEVT_WEBVIEW_LOADED, &SettingsFrame::on_loaded, this);
        web_->Bind(wxEVT_WEBVIEW_SCRIPT_RESULT, [](wxWebViewEvent& e) {
            if (e.IsError()) log::get(log::kApp)->warn("Сценарий страницы не выполнился: {}", utf8(e.GetString()));
        });
        Bind(wxEVT_CLOSE_WINDOW, &SettingsFrame::on_close, this);
        web_->LoadURL(wx_utf8(kStartUrl));
        return true;
    }

    ~SettingsFrame() override { detach(); }

    void emit(const std::string& event, const json& payload) {
        if (bridge_) bridge_->emit(event, payload);
    }
    void run_script(const std::string& script) {
        if (alive_->load()) run_page_script(web_, script);
    }

private:
    // The host side of one page load: its answers and events go only to the page it was made for.
    std::unique_ptr<PageBridge> make_bridge() {
        std::weak_ptr<std::atomic<bool>> alive = alive_;
        wxWebView* web = web_;
        DesktopApp::Impl* app = &app_;
        auto send = [alive, web, app](std::string script) {
            auto run = [alive, web, script = std::move(script)] {
                auto a = alive.lock();
                // Only asynchronous evaluation: the synchronous one misreports while async scripts run.
                if (a && a->load()) run_page_script(web, script);
            };
            if (app->exiting.load()) return;
            if (std::this_thread::get_id() == app->main_thread) run();
            else wxTheApp->CallAfter(run);
        };
        auto bridge = std::make_unique<PageBridge>(std::string(kWindowLabel), app_.dispatcher, app_.config.grant, send,
                                                   app_.kept);
        if (app_.config.test_hooks) {
            bridge->set_observer([](std::string_view what, bool ok, std::string_view text) {
                log::get(log::kApp)->info("test-hook: {} {} {}", what, ok ? "ok" : "error", text);
            });
        }
        return bridge;
    }

    // WebKit ends the page's process when it crashes, outgrows its memory or is killed from outside;
    // the view then stays empty and deaf until something loads it again.
    static void on_web_process_terminated(void* /*view*/, int reason, gpointer self) {
        static_cast<SettingsFrame*>(self)->page_process_ended(reason);
    }
    void page_process_ended(int reason) {
        // At the program's end the engine's processes go with it: nothing to bring back.
        if (!alive_->load() || app_.exiting.load()) return;
        using namespace std::chrono;
        const auto now = steady_clock::now();
        // A page that dies again soon after each load waits longer each time: a page that crashes as it
        // loads must not keep the machine busy starting processes.
        quick_ends_ = (reloaded_at_ && now - *reloaded_at_ < kSteadyPage) ? quick_ends_ + 1 : 0;
        const milliseconds delay =
            quick_ends_ == 0 ? 0ms : std::min<milliseconds>(kLongestReloadWait, 1s * (1 << std::min(quick_ends_ - 1, 5)));
        if (delay == 0ms)
            log::get(log::kApp)->warn("Процесс страницы завершился ({}) — загружаю страницу заново",
                                      termination_reason(reason));
        else
            log::get(log::kApp)->warn("Процесс страницы завершился ({}) — загружаю страницу заново через {} с",
                                      termination_reason(reason), duration_cast<seconds>(delay).count());
        // The new page numbers its calls from 1 again: answers and events of the dead one must not reach it.
        alive_->store(false);
        alive_ = std::make_shared<std::atomic<bool>>(true);
        bridge_ = make_bridge();
        reload_timer_.StartOnce(static_cast<int>(std::max<milliseconds>(delay, 1ms).count()));
    }
    void reload_page() {
        if (!alive_->load()) return;
        reloaded_at_ = std::chrono::steady_clock::now();
        web_->LoadURL(wx_utf8(kStartUrl));
    }

    void on_navigating(wxWebViewEvent& e) {
        std::string url = utf8(e.GetURL());
        // The window never leaves its page: links elsewhere go to the browser only through open_url.
        if (!is_app_origin(url) && url != "about:blank") {
            log::get(log::kApp)->warn("Переход окна на {} отменён", url);
            e.Veto();
        }
    }
    void on_message(wxWebViewEvent& e) {
        if (bridge_) bridge_->on_message(utf8(e.GetString()), utf8(web_->GetCurrentURL()));
    }
    void on_loaded(wxWebViewEvent& e) {
        if (app_.config.test_hooks && is_app_origin(utf8(e.GetURL())))
            run_page_script(web_, std::string(rendered_probe_script()));
    }
    // The page goes quiet before the window goes: nothing more is sent to it and its messages stop,
    // whichever of closing and destruction comes first. Destroy() only schedules the deletion.
    void detach() {
        alive_->store(false);
        if (app_.frame == this) app_.frame = nullptr;
        reload_timer_.Stop();
        if (process_handler_) {
            g_signal_handler_disconnect(web_->GetNativeBackend(), process_handler_);
            process_handler_ = 0;
        }
        if (message_handler_) {
            message_handler_ = false;
            web_->RemoveScriptMessageHandler(wx_utf8(kMessageChannel));
        }
    }
    void on_close(wxCloseEvent&) {
        detach();
        Destroy();
        // The last window is gone: the run loop is asked to exit without a code, as on other desktops.
        DesktopApp::Impl* app = &app_;
        wxTheApp->CallAfter([app] { app->run_exit_request(std::nullopt); });
    }

    DesktopApp::Impl& app_;
    std::shared_ptr<std::atomic<bool>> alive_;
    wxWebView* web_ = nullptr;
    bool message_handler_ = false;
    std::unique_ptr<PageBridge> bridge_;

    static constexpr auto kSteadyPage = std::chrono::seconds(60);
    static constexpr auto kLongestReloadWait = std::chrono::seconds(30);
    wxTimer reload_timer_;
    gulong process_handler_ = 0;
    std::optional<std::chrono::steady_clock::time_point> reloaded_at_;
    int quick_ends_ = 0;
};

void DesktopApp::Impl::run_exit_request(std::optional<int> code) {
    RunEvent ev;
    ev.kind = RunEvent::Kind::ExitRequested;
    ev.exit_code = code;
    if (run_handler) run_guarded("обработчик событий цикла", [&] { run_handler(ev); });
    if (ev.cancel_exit) return;
    exit_code = code.value_or(0);
    exiting.store(true);
    if (wxTheApp) wxTheApp->ExitMainLoop();
}

Result<std::unique_ptr<DesktopApp>> DesktopApp::create(int& argc, char** argv, DesktopConfig config) {
    // WebKitGTK keeps a view's data (local storage among it) under the user data folder named after
    // the program; naming the program by its identifier puts it in local data / "ai.corvanta.desktop".
    if (config.web_data_dir) g_set_prgname(config.web_data_dir->filename().c_str());
    g_set_application_name(std::string(kTitle).c_str());
    if (config.web_data_dir) {
        std::error_code ec;
        fs::create_directories(*config.web_data_dir, ec);
    }
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        return fail(std::string("нет графического сеанса: не задан DISPLAY или WAYLAND_DISPLAY"));
    wxApp::SetInstance(new CorvantaWxApp);
    if (!wxEntryStart(argc, argv)) return fail(std::string("не удалось подключиться к графическому сеансу"));
    // wx's own errors go to the log stream, never to a modal dialog.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxTheApp->SetExitOnFrameDelete(false);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);

    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);
    impl->main_thread = std::this_thread::get_id();
    notify_init(std::string(kTitle).c_str());
    return std::unique_ptr<DesktopApp>(new DesktopApp(std::move(impl)));
}

DesktopApp::DesktopApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    Impl* impl_ptr = impl_.get();
    // A session that ends sends SIGTERM, a closed terminal SIGHUP: treat them (and Ctrl-C) as the tray's
    // quit item, so a running recording is stopped and kept rather than cut off mid-write.
    auto on_signal = +[](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->menu_choice("quit");
        return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGTERM, on_signal, impl_ptr);
    g_unix_signal_add(SIGINT, on_signal, impl_ptr);
    g_unix_signal_add(SIGHUP, on_signal, impl_ptr);
}

DesktopApp::~DesktopApp() {
    if (impl_->icon_dir) {
        std::error_code ec;
        fs::remove_all(*impl_->icon_dir, ec);
    }
}

void DesktopApp::set_dispatcher(Dispatcher dispatcher) { impl_->dispatcher = std::move(dispatcher); }
void DesktopApp::set_menu_handler(std::function<void(std::string_view)> handler) { impl_->menu_handler = std::move(handler); }
void DesktopApp::set_run_event_handler(std::function<void(RunEvent&)> handler) { impl_->run_handler = std::move(handler); }

namespace {

struct MenuEntry {
    const char* id;
    const char* text;
};
constexpr std::array<MenuEntry, 7> kMenu{{{"status", "Ожидание"},
                                         {nullptr, nullptr},
                                         {"toggle", "Записать сейчас"},
                                         {"discard", "Не записывать эту встречу"},
                                         {nullptr, nullptr},
                                         {"settings", "Открыть Corvanta AI…"},
                                         {"quit", "Выход"}}};

// A private folder for the tray pictures: appindicator takes icon names and a theme path, not bytes.
Result<fs::path> make_icon_dir() {
    fs::path base;
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt && fs::path(rt).is_absolute()) base = rt;
    else base = fs::temp_directory_path();
    std::string tmpl = (base / "corvanta-ai-tray-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return fail(Error(std::strerror(errno), ErrorKind::Io).wrap("папка значков трея"));
    return fs::path(tmpl);
}

Result<void> write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return fail(Error("не удалось записать файл", ErrorKind::Io).wrap(p.string()));
    return {};
}

}  // namespace

Result<void> DesktopApp::build_tray() {
    Impl& d = *impl_;
    if (!decodes_as_png(d.config.tray_idle_png) || !decodes_as_png(d.config.tray_recording_png))
        return fail(std::string("картинка значка трея не читается"));
    auto dir = make_icon_dir();
    if (!dir) return fail(dir.error());
    d.icon_dir = *dir;
    if (auto r = write_file(*dir / (std::string(kIdleIcon) + ".png"), d.config.tray_idle_png); !r) return r;
    if (auto r = write_file(*dir / (std::string(kRecordingIcon) + ".png"), d.config.tray_recording_png); !r) return r;

    d.menu = gtk_menu_new();
    if (!d.menu) return fail(std::string("меню трея не создано"));
    g_object_ref_sink(d.menu);
    for (const auto& e : kMenu) {
        GtkWidget* item = e.id ? gtk_menu_item_new_with_label(e.text) : gtk_separator_menu_item_new();
        if (!item) return fail(std::string("пункт меню трея не создан"));
        if (e.id) {
            g_object_set_data(G_OBJECT(item), "corvanta-id", const_cast<char*>(e.id));
            std::string_view id = e.id;
            if (id == "status") {
                gtk_widget_set_sensitive(item, FALSE);
                d.status_item = item;
            } else {
                if (id == "toggle") d.toggle_item = item;
                g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                                     auto* id_text = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "corvanta-id"));
                                     if (id_text) static_cast<Impl*>(data)->menu_choice(id_text);
                                 }),
                                 &d);
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(d.menu), item);
        gtk_widget_show(item);
    }

    // Deprecated in favour of a GLib-only library that this root does not have; still the packaged API.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    d.indicator = app_indicator_new("main", kIdleIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!d.indicator) return fail(std::string("значок трея не создан"));
    app_indicator_set_icon_theme_path(d.indicator, dir->c_str());
    app_indicator_set_icon_full(d.indicator, kIdleIcon, std::string(kTitle).c_str());
    app_indicator_set_title(d.indicator, std::string(kTitle).c_str());
    app_indicator_set_menu(d.indicator, GTK_MENU(d.menu));
    app_indicator_set_status(d.indicator, APP_INDICATOR_STATUS_ACTIVE);
#pragma GCC diagnostic pop
    return {};
}

int DesktopApp::run() {
    wxTheApp->OnRun();
    // The process ends right after this without running destructors: remove the picture folder here.
    if (impl_->icon_dir) {
        std::error_code ec;
        fs::remove_all(*impl_->icon_dir, ec);
        impl_->icon_dir.reset();
    }
    return impl_->exit_code;
}

void DesktopApp::post(std::function<void()> fn) {
    if (impl_->exiting.load() || !wxTheApp) return;
    wxTheApp->CallAfter([fn = std::move(fn)] { run_guarded("главный поток", fn); });
}

bool DesktopApp::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }
bool DesktopApp::window_exists() const { return impl_->frame != nullptr; }

void DesktopApp::show_window() {
    if (!impl_->frame) return;
    impl_->frame->Show();
    impl_->frame->Iconize(false);
    impl_->frame->Raise();
    impl_->frame->SetFocus();
}

bool DesktopApp::build_window() {
    if (impl_->frame) return true;
    auto* frame = new SettingsFrame(*impl_);
    if (!frame->init()) {
        frame->Destroy();
        return false;
    }
    impl_->frame = frame;
    frame->Show();
    frame->Raise();
    return true;
}

void DesktopApp::emit(std::string event, json payload) {
    Impl* d = impl_.get();
    post([d, event = std::move(event), payload = std::move(payload)] {
        if (d->frame) d->frame->emit(event, payload);
        else d->kept->sent(event, payload, false);
    });
}

void DesktopApp::run_test_script(std::string script) {
    if (!impl_->config.test_hooks) return;
    Impl* d = impl_.get();
    post([d, script = std::move(script)] {
        if (d->frame) d->frame->run_script(script);
    });
}

void DesktopApp::set_test_window_size(int width, int height) {
    if (!impl_->config.test_hooks) return;
    Impl* d = impl_.get();
    post([d, width, height] {
        if (d->frame) d->frame->SetClientSize(width, height);
    });
}

void DesktopApp::set_tray_text(TrayItem item, std::string text) {
    Impl* d = impl_.get();
    post([d, item, text = std::move(text)] {
        GtkWidget* w = item == TrayItem::Status ? d->status_item : d->toggle_item;
        if (w) gtk_menu_item_set_label(GTK_MENU_ITEM(w), text.c_str());
    });
}

void DesktopApp::set_tray_tooltip(std::string text) {
    Impl* d = impl_.get();
    post([d, text = std::move(text)] {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        if (d->indicator) app_indicator_set_title(d->indicator, text.c_str());
#pragma GCC diagnostic pop
    });
}

void DesktopApp::set_tray_picture(TrayPicture picture) {
    Impl* d = impl_.get();
    post([d, picture] {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        if (d->indicator)
            app_indicator_set_icon_full(d->indicator, picture == TrayPicture::Recording ? kRecordingIcon : kIdleIcon,
                                        std::string(kTitle).c_str());
#pragma GCC diagnostic pop
    });
}

namespace {

// Whether the notification server reads markup in a notification's body.
bool server_reads_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c; c = c->next)
        if (c->data && std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
    g_list_free_full(caps, g_free);
    return markup;
}

}  // namespace

void DesktopApp::notify(std::string title, std::string body) {
    Impl* d = impl_.get();
    post([d, title = std::move(title), body = std::move(body)] {
        if (d->config.test_hooks) log::get(log::kApp)->info("test-hook: notification {} | {}", title, body);
        // A title like "R&D <план>" must show as written, not as markup or as nothing.
        const bool markup = server_reads_markup();
        const std::string shown_title = markup ? escape_notification_markup(title) : title;
        const std::string shown_body = markup ? escape_notification_markup(body) : body;
        NotifyNotification* n = notify_notification_new(shown_title.c_str(), shown_body.c_str(), nullptr);
        if (!n) return;
        notify_notification_set_app_name(n, std::string(kTitle).c_str());
        if (GdkPixbuf* picture = decode_png(d->config.tray_idle_png)) {
            notify_notification_set_image_from_pixbuf(n, picture);
            g_object_unref(picture);
        }
        GError* err = nullptr;
        // Without a notification server (a bare session) there is nobody to show it to: not a fault.
        if (!notify_notification_show(n, &err)) {
            log::get(log::kApp)->info("Уведомление не показано: {}", err ? err->message : "неизвестная ошибка");
            if (err) g_error_free(err);
        }
        g_object_unref(n);
    });
}

void DesktopApp::exit(int code) {
    Impl* d = impl_.get();
    if (!wxTheApp) return;
    wxTheApp->CallAfter([d, code] { d->run_exit_request(code); });
}

}  // namespace corvanta::platform

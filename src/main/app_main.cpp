#include "main/app_main.h"

#include "context/app_context.h"
#include "context/asset_table.h"
#include "core/log.h"
#include "core/version.h"
#include "main/commands.h"
#include "main/logger.h"
#include "main/shell.h"
#include "diag/diagnostics.h"
#include "platform/system_info.h"
#include "platform/autostart.h"
#include "platform/heap.h"
#include "platform/known_folders.h"
#include "platform/wx/desktop_app.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::shell {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Flushes what was logged and ends the process without running toolkit teardown, which WebKit
// does not survive reliably once its views are gone.
[[noreturn]] void end_process(int code) {
    try {
        log::get(log::kApp)->flush();
    } catch (...) {
    }
    std::fflush(nullptr);
    _exit(code);
}

// An exit of the program's own choosing, which is no crash: the marker goes first, so the next start
// does not report one.
[[noreturn]] void orderly_exit(int code) {
    diag::mark_clean_exit();
    end_process(code);
}

// An internal failure of the main thread: one line on the standard error stream, exit code 101.
[[noreturn]] void internal_failure(const std::string& message) {
    try {
        log::get(log::kApp)->error("Внутренняя ошибка (паника) в главном потоке: {}", message);
    } catch (...) {
    }
    std::fprintf(stderr, "corvanta-desktop: %s\n", message.c_str());
    end_process(101);
}

struct ContextJob {
    std::optional<context::AppContext> result;
    std::string failure;
};

void* context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result.emplace(context::context_thread_body(context::embedded_asset_table()));
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "неизвестное исключение";
    }
    return nullptr;
}

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
context::AppContext build_context() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) internal_failure("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "сгенерированный контекст приложения упал при создании: %s\n", job.failure.c_str());
        std::fflush(stderr);
        _exit(101);
    }
    return std::move(*job.result);
}

std::vector<std::uint8_t> bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace

int app_main(int argc, char** argv) {
    // Before any thread of ours allocates.
    platform::set_up_heap();
    // The logger before anything that may log; the diagnostics logger wraps its sinks.
    setup_logger(diag::wrap_diag_sinks);
    // The crash marker and the internal-failure hook, before anything that may fail.
    diag::start_diagnostics();
    log::get(log::kApp)->info("Corvanta AI {} · {}", kAppVersion, platform::os_and_arch());
    // One service client for the whole run; the diagnostics sender shares it.
    settings::Settings settings = settings::load_settings();
    std::shared_ptr<api::ApiClient> api = api::ApiClient::create(settings.server_url);
    diag::start_events_sender(api);

    // Start at sign-in runs the program with "--autostart", so that a stored sign-in keeps it in the tray.
    // Started through ./dev, the program's own path runs only inside the build root: the entry then
    // holds the command that ./dev names.
    std::optional<platform::XdgAutostart> autostart;
    auto entry = platform::default_autostart_entry();
    auto exe = platform::current_executable();
    if (entry && exe) {
        auto command = platform::start_command(std::getenv(platform::kStartCommandEnv), *exe);
        if (!command) {
            log::get(log::kApp)->warn("Автозапуск запустит {}: {}", exe->string(), command.error().chain());
            command = platform::StartCommand{*exe, {}};
        }
        command->args.push_back("--autostart");
        autostart.emplace(platform::XdgAutostart::Config{*entry, command->executable, command->args, "Corvanta AI"});
    }

    context::AppContext ctx = build_context();

    platform::DesktopConfig config;
    std::shared_ptr<const context::AssetTable> assets(std::move(ctx.assets));
    config.asset = [assets](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
        if (!assets) return std::nullopt;
        return assets->get(key);
    };
    auto authority = std::make_shared<const context::RuntimeAuthority>(ctx.authority);
    config.grant = [authority](std::string_view cmd, std::string_view label, bool local) {
        return authority->allows(cmd, label, local);
    };
    config.tray_idle_png = bytes(context::tray_idle_png());
    config.tray_recording_png = bytes(context::tray_recording_png());
    config.window_icon_png = bytes(context::window_icon_png());
    if (auto local = platform::local_data_dir()) config.web_data_dir = *local / ctx.config.identifier;
    else log::get(log::kApp)->warn("Нет папки локальных данных: окно хранит свои данные в папке по умолчанию");
    const char* hooks = std::getenv("CORVANTA_TEST_HOOKS");
    config.test_hooks = hooks && std::string_view(hooks) == "1";

    std::vector<std::string> args(argv, argv + argc);
    auto desktop = platform::DesktopApp::create(argc, argv, std::move(config));
    if (!desktop) {
        log::get(log::kApp)->error("Окно не может открыться: {}", desktop.error().chain());
        std::fprintf(stderr, "corvanta-desktop: %s\n", desktop.error().chain().c_str());
        orderly_exit(1);
    }
    platform::DesktopApp& app = **desktop;
    app.set_dispatcher([&app](platform::CommandCall call) { return invoke_handler(app, std::move(call)); });
    app.set_menu_handler([&app](std::string_view id) { on_tray_menu_event(app, id); });
    app.set_run_event_handler([&app](platform::RunEvent& ev) { on_run_event(app, ev); });

    SetupInputs inputs;
    inputs.settings = std::move(settings);
    inputs.api = api;
    inputs.args = std::move(args);
    inputs.autostart = autostart ? &*autostart : nullptr;
    inputs.build_tray = [&app] { return app.build_tray(); };
    if (auto r = setup_app(app, std::move(inputs)); !r) internal_failure("ошибка запуска приложения: " + r.error().chain());

    // The event loop owns the main thread; it ends only through an exit request with a code (the quit
    // routine has already removed the marker; removing it again is harmless).
    int code = app.run();
    orderly_exit(code);
}

}  // namespace corvanta::shell

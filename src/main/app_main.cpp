#include "main/app_main.h"

#include "context/app_context.h"
#include "context/asset_table.h"
#include "core/log.h"
#include "core/version.h"
#include "main/commands.h"
#include "main/logger.h"
#include "main/second_start.h"
#include "main/shell.h"
#include "diag/diagnostics.h"
#include "platform/system_info.h"
#include "platform/autostart.h"
#include "platform/copy_handover.h"
#include "platform/data_folders.h"
#include "platform/heap.h"
#include "platform/known_folders.h"
#include "platform/wx/desktop_app.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>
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

// A start that found the marker held by a live copy: hands the start over to that copy and ends, or
// comes back with the marker's claim when that copy ended meanwhile. It writes nothing of the running
// copy's: not the marker, the settings, the recordings, the tray, nor app.log's rotation; its one log
// line is appended.
diag::MarkerClaim hand_over_or_end(const std::filesystem::path& marker, const std::string& bus_name,
                                   bool by_autostart) {
    diag::MarkerClaim claim = diag::MarkerClaim::HeldByCopy;
    SecondStartSteps steps;
    steps.hand_over = [&] { return platform::hand_over(bus_name, by_autostart, kHandOverAnswer); };
    steps.marker_free = [&] { return (claim = diag::claim_crash_marker(marker)) != diag::MarkerClaim::HeldByCopy; };
    steps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    const SecondStart outcome = wait_for_running_copy(steps);
    if (outcome.kind == SecondStart::Kind::RunHere) return claim;
    setup_logger(nullptr, /*rotate=*/false);
    const std::string folder = marker.parent_path().string();
    if (outcome.kind == SecondStart::Kind::HandedOver) {
        log::get(log::kApp)->info("Программа уже работает с папкой настроек {}: запуск передан ей", folder);
        end_process(0);
    }
    log::get(log::kApp)->error("Программа уже работает с папкой настроек {}, но запуск ей не передан: {}", folder,
                               outcome.why);
    std::fprintf(stderr, "corvanta-desktop: программа уже работает с папкой настроек %s, но запуск ей не передан: %s\n",
                 folder.c_str(), outcome.why.c_str());
    end_process(1);
}

// The running copy's side of the hand-over. Calls come on the main loop, which runs only once the
// application exists; one that came before is kept for then.
struct Handovers {
    platform::App* app = nullptr;
    bool show_pending = false;
};
Handovers& handovers() {
    static Handovers h;  // main thread only
    return h;
}

bool on_hand_over(bool by_autostart) {
    Handovers& h = handovers();
    if (h.app) return on_second_start(*h.app, by_autostart);
    if (!by_autostart) h.show_pending = true;
    return true;
}

}  // namespace

int app_main(int argc, char** argv) {
    // Before any thread of ours allocates.
    platform::set_up_heap();
    std::vector<std::string> args(argv, argv + argc);
    // One copy per settings folder, settled before anything writes: the copy that runs holds the crash
    // marker's lock, and a start that finds it held hands over to that copy and ends.
    const std::filesystem::path marker = platform::crash_marker_path();
    diag::MarkerClaim claim = diag::claim_crash_marker(marker);
    // Named after the folder, which the claim has made if it was missing.
    const std::string bus_name = platform::copy_bus_name(marker.parent_path());
    if (claim == diag::MarkerClaim::HeldByCopy) claim = hand_over_or_end(marker, bus_name, started_by_autostart(args));
    // The logger before anything that may log; the diagnostics logger wraps its sinks.
    setup_logger(diag::wrap_diag_sinks);
    // The crash marker and the internal-failure hook, before anything that may fail.
    diag::start_diagnostics();
    // Where the file system refuses the lock nothing tells the copies apart: they run side by side.
    std::unique_ptr<platform::CopyService> copy_service;
    if (claim == diag::MarkerClaim::Held) {
        auto service = platform::CopyService::create(bus_name, &on_hand_over);
        if (service) copy_service = std::move(*service);
        else log::get(log::kApp)->warn("Повторный запуск программы не сможет передаться этой копии: {}", service.error().chain());
    }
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
    handovers().app = &app;
    if (std::exchange(handovers().show_pending, false)) app.post([&app] { show_settings_window(app); });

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

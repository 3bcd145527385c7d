/*
 * Settles what happens when the program is started while a copy already runs. The running copy
 * answers through on_second_start, and the starting one repeats its ask in wait_for_running_copy
 * until it is taken over, finds the marker free or runs out of time.
 */
#include "main/second_start.h"

#include "core/log.h"
#include "main/quit_flag.h"
#include "main/shell.h"

namespace corvanta::shell {

bool on_second_start(platform::App& app, bool by_autostart, const std::atomic<bool>& quitting) {
    if (quitting.load()) {
        log::get(log::kApp)->info("Программу запустили ещё раз во время выхода: запуск дождётся её завершения");
        return false;
    }
    if (by_autostart) {
        log::get(log::kApp)->info("Программу запустили ещё раз при входе в систему: окно не открываю");
        return true;
    }
    log::get(log::kApp)->info("Программу запустили ещё раз: показываю окно");
    platform::App* a = &app;
    app.post([a] { show_settings_window(*a); });
    return true;
}

bool on_second_start(platform::App& app, bool by_autostart) { return on_second_start(app, by_autostart, quit_started()); }

SecondStart wait_for_running_copy(const SecondStartSteps& steps) {
    // Both limits count from this one instant, not from the first answer of their kind: after 12 s
    // of Quitting, a NoCopy gives up at once, since 12 is past its 10.
    const auto began = steps.now();
    for (;;) {
        const platform::HandOver answer = steps.hand_over();
        using Kind = platform::HandOver::Kind;
        switch (answer.kind) {
            case Kind::Accepted: return {SecondStart::Kind::HandedOver, {}};
            case Kind::Failed: return {SecondStart::Kind::GaveUp, answer.error};
            case Kind::NoCopy:
                if (steps.now() - began >= kNoCopyWait)
                    return {SecondStart::Kind::GaveUp, "работающая копия не отвечает на шине: " + answer.error};
                break;
            case Kind::Quitting:
                if (steps.now() - began >= kQuittingWait)
                    return {SecondStart::Kind::GaveUp, "работающая копия не завершилась за 60 с"};
                break;
        }
        // Sleeping first gives the other copy time to end before the marker is looked at.
        steps.sleep(kHandOverPoll);
        if (steps.marker_free()) return {SecondStart::Kind::RunHere, {}};
    }
}

}  // namespace corvanta::shell

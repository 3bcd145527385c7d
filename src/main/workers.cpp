// Workers of a recording until the live transcription and the finishing of recordings are built:
// the live thread only waits for its stop, and a stopped recording is left on disk with its stage
// "recorded", so the resending of unfinished recordings picks it up once that exists.

#include "main/app_state.h"

#include "core/log.h"
#include "core/thread.h"
#include "records/recording_folders.h"

#include <chrono>

namespace corvanta::shell {
namespace {

LiveHandle standin_start_live(platform::App&, AppState&, const std::filesystem::path&) {
    return LiveHandle::spawn([](audio::StopSignal& stop) -> LiveHandle::Model {
        while (!stop.wait_for(std::chrono::seconds(30))) {
        }
        return std::nullopt;
    });
}

void standin_finalize(platform::App& app, AppState& state, std::optional<LiveHandle> live,
                      std::filesystem::path folder, std::shared_ptr<std::atomic<std::uint32_t>> count) {
    if (live) {
        live->send_stop();
        (void)live->join();
    }
    // Only a recording whose stop reached meta.json counts as kept; the stop has said why when not.
    auto meta = records::read_meta(folder);
    if (meta && meta->stage == records::Stage::Recorded)
        log::get(log::kApp)->warn("Запись {} сохранена; отправка на сервер появится в следующей версии",
                                  folder.string());
    else
        log::get(log::kApp)->warn("Запись {} остановлена без meta.json «recorded»: дорожки на диске, она будет найдена "
                                  "как необработанная", folder.string());
    count->fetch_sub(1);
    set_rec_state_if(app, state, RecKind::Processing, RecState::idle());
}

void standin_spawn_process_pending(platform::App& app, AppState& state, std::vector<std::filesystem::path> folders) {
    std::shared_ptr<AppState> keep = find_state(app);  // null in tests that hold the state themselves
    spawn_thread("отправке записей", [&app, &state, keep, n = folders.size()] {
        log::get(log::kApp)->warn("Необработанные записи ({}) ждут: отправка появится в следующей версии", n);
        set_rec_state_if(app, state, RecKind::Processing, RecState::idle());
    });
}

}  // namespace

Workers default_workers() {
    return Workers{standin_start_live, standin_finalize, standin_spawn_process_pending};
}

}  // namespace corvanta::shell

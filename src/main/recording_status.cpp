/*
 * Builds the status the page polls, writes it as JSON, and once a second refreshes the tray line
 * while watching for lost or silent tracks. Both roads start from the recording state in AppState:
 * recording_state reads it inside read_status, while ticker_tick works on a copy and sends lost
 * tracks back through lower_track_flags, where the next poll finds them. The silence counters live
 * in a TickerMemory owned by the ticker's loop, so they need no lock.
 */
#include "main/recording_status.h"

#include "audio/wav/wav_levels.h"
#include "core/log.h"
#include "records/recording_folder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <format>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvanta::shell {
namespace {

// An f32 in its shortest form, as a JSON number with a fraction part ("0.0", "0.5", "0.30103").
std::string f32_text(float v) {
    // JSON has no form for NaN or infinity, so such a level goes out as null.
    if (!std::isfinite(v)) return "null";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, ec == std::errc() ? end : buf);
    // to_chars writes a whole value without a point: 1 comes out as "1" and becomes "1.0", while
    // "1e-05" already has its exponent and stays.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

const char* state_name(RecKind k) {
    switch (k) {
        case RecKind::Recording: return "recording";
        case RecKind::Processing: return "processing";
        case RecKind::Idle: break;
    }
    return "idle";
}

std::uint64_t whole_seconds(MonoTime from, MonoTime now) {
    // A negative difference cast to unsigned would become a huge number of seconds, so a start
    // later than now counts as 0.
    if (now <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - from).count());
}

}  // namespace

RecordingStatus recording_state(const AppState& state, MonoTime now) {
    RecordingStatus s;
    // Outside a recording only the state name is set here; seconds, flags and levels keep the
    // struct's defaults, so an idle status shows both tracks as ok.
    auto rest = state.read_status([&](const RecState& r) {
        s.state = state_name(r.kind);
        if (r.is_recording()) {
            s.seconds = whole_seconds(r.started, now);
            s.system_ok = r.system_ok;
            s.mic_ok = r.mic_ok;
            s.write_error = r.write_error;
            // Both tails are read whatever the flags say; a track that is not written gives 0.
            s.level_mic = audio::wav_tail_level(records::RecordingFolder(r.folder).mic_wav());
            s.level_system = audio::wav_tail_level(records::RecordingFolder(r.folder).system_wav());
        }
    });
    s.window_id = rest.window_choice;
    s.note = std::move(rest.note);
    return s;
}

std::string write_recording_status(const RecordingStatus& s) {
    // Put together by hand because a nlohmann object would sort its keys and print the floats
    // widened to double, with a long tail of digits.
    std::string out = "{\"state\":";
    out += nlohmann::json(s.state).dump();
    out += ",\"seconds\":" + std::to_string(s.seconds);
    out += std::string(",\"system_ok\":") + (s.system_ok ? "true" : "false");
    out += std::string(",\"mic_ok\":") + (s.mic_ok ? "true" : "false");
    out += ",\"window_id\":" + (s.window_id ? std::to_string(*s.window_id) : std::string("null"));
    // With the default handler dump throws on invalid UTF-8; replace puts U+FFFD there, so a
    // damaged note cannot cost the page its whole status.
    out += ",\"note\":" + nlohmann::json(s.note).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += std::string(",\"can_pick_window\":") + (s.can_pick_window ? "true" : "false");
    out += ",\"level_mic\":" + f32_text(s.level_mic);
    out += ",\"level_system\":" + f32_text(s.level_system);
    out += ",\"write_error\":" + nlohmann::json(s.write_error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += "}";
    return out;
}

namespace {

// A track that stops being written while it records (a full disk) is shown as not written, as one
// that never started is, and named in the note.
void mark_lost_tracks(platform::App& app, AppState& state, RecState& r) {
    bool system_now = r.system_ok;
    bool mic_now = r.mic_ok;
    std::optional<std::string> write_error;
    const bool asked = state.with_recorder([&](audio::Recorder* recorder) {
        // A stop sets its guard before it takes the recorder: once the guard is up the tracks may be
        // finished on purpose, which is no loss.
        if (!recorder || state.recording_stop_guard.load()) return false;
        // The old flag is part of the AND, so a flag can only fall here: a track once marked lost
        // is not raised again.
        system_now = system_now && recorder->system_audio_active();
        mic_now = mic_now && recorder->microphone_active();
        write_error = recorder->write_error();
        return true;
    });
    if (!asked) return;
    // Past this point at least one flag has just fallen, which keeps the note from being set again
    // on every tick.
    if (system_now == r.system_ok && mic_now == r.mic_ok) return;
    const bool system_lost = r.system_ok && !system_now;
    const bool mic_lost = r.mic_ok && !mic_now;
    // r is a copy and the recording may have changed since, so the folder says which one the flags
    // belong to. An empty answer leaves r and the note as they were.
    auto now = state.lower_track_flags(r.folder, system_now, mic_now, write_error);
    if (!now) return;
    // The caller's copy is brought up to date too, so the tray line set in this same tick already
    // shows the loss.
    r.write_error = now->write_error;
    r.system_ok = system_now;
    r.mic_ok = mic_now;
    std::string what = system_lost && mic_lost ? "Обе дорожки перестали"
                       : system_lost           ? "Звук собеседников перестал"
                                               : "Микрофон перестал";
    set_note(app, state, "⚠ " + what + " записываться на диск — проверьте свободное место");
}

}  // namespace

void ticker_tick(platform::App& app, AppState& state, TickerMemory& m, MonoTime now) {
    RecState r = state.rec_state();
    if (!r.is_recording()) return;
    if (r.system_ok || r.mic_ok) mark_lost_tracks(app, state, r);

    app.set_tray_text(platform::TrayItem::Status,
                      recording_status_text(whole_seconds(r.started, now), r.system_ok, r.mic_ok, r.write_error));

    // Another folder means another recording: the counters start again at 1, counting this tick,
    // and the warnings may be given anew.
    if (m.last_folder && *m.last_folder == r.folder) {
        ++m.mic_silent;
        ++m.system_silent;
    } else {
        m = TickerMemory{};
        m.last_folder = r.folder;
        m.mic_silent = 1;
        m.system_silent = 1;
    }
    // The counters hold silent ticks in a row: 299 silent ticks followed by one with sound start
    // again from 0. A system track that is not written is held at 0 and so draws no silence
    // warning.
    if (!audio::is_digital_silence(records::RecordingFolder(r.folder).mic_wav())) m.mic_silent = 0;
    if (!r.system_ok || !audio::is_digital_silence(records::RecordingFolder(r.folder).system_wav())) m.system_silent = 0;

    // The flag stays set when sound returns, so each recording gets this warning at most once.
    if (m.mic_silent >= kMicSilenceTicks && !m.mic_warned) {
        m.mic_warned = true;
        log::get(log::kApp)->warn(
            "Микрофон 5 минут пишет цифровую тишину — не тот микрофон, он выключен в системе или нет доступа к микрофону");
    }
    if (m.system_silent >= kSystemSilenceTicks && !m.system_warned) {
        m.system_warned = true;
        log::get(log::kApp)->warn(
            "Звук собеседников 10 минут — цифровая тишина (собеседники молчат, звонок не на этом компьютере "
            "или нет доступа к записи)");
    }
}

void recording_ticker(platform::App& app, std::shared_ptr<AppState> state) {
    TickerMemory memory;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ticker_tick(app, *state, memory);
    }
}

}  // namespace corvanta::shell

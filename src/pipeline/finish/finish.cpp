#include "pipeline/finish/finish.h"

#include "core/log.h"
#include "pipeline/asr/segments.h"
#include "pipeline/asr/wav_input.h"
#include "pipeline/live/live_session.h"
#include "records/file_io.h"
#include "records/folder_records.h"

#include <algorithm>
#include <format>
#include <set>
#include <system_error>

namespace corvanta::pipeline::finish {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> live_log() { return log::get(log::kLive); }
std::shared_ptr<spdlog::logger> pipeline_log() { return log::get(log::kPipeline); }

// Used with 404, by which the callers recognise a meeting that is gone from the server and treat
// it as nothing left to do.
bool is_status(const Error& e, int status) { return e.kind() == ErrorKind::Status && e.status() == status; }

// Whole seconds from `from` to `to`, the fraction dropped toward zero.
// Kept in seconds: in nanoseconds the span of two writable instants can overflow.
std::int64_t whole_seconds_between(records::Timestamp from, records::Timestamp to) {
    std::int64_t seconds = to.seconds - from.seconds;
    const std::int64_t nanos = static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos);
    if (seconds > 0 && nanos < 0) --seconds;
    if (seconds < 0 && nanos > 0) ++seconds;
    return seconds;
}

// Samples per channel of one track as far as its audio was kept: the header's count, but never more
// than the file holds, since a full disk leaves a header counting samples that never reached it.
// Fails when it does not open as a WAV file.
Result<std::uint64_t> kept_samples(const fs::path& wav) {
    auto header = asr::read_wav_header(wav);
    if (!header) return std::unexpected(std::move(header.error()));
    if (header->channels == 0) return fail("WAV: ноль каналов");  // no length to speak of
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(wav, ec);
    if (ec) return std::unexpected(records::io_error(ec.value()));
    const std::uint64_t on_disk = size > header->data_offset ? (size - header->data_offset) / 2 : 0;
    return std::min(header->samples, on_disk) / header->channels;
}

// Length of one track in whole seconds of kept audio; none when it does not open as a WAV file.
std::optional<std::uint64_t> track_seconds(const fs::path& wav) {
    auto kept = kept_samples(wav);
    if (!kept) return std::nullopt;
    return *kept / asr::kSampleRateHz;
}

// Whether system.wav holds sound of the recording: not when it is missing, is no WAV file or kept no
// sample (the disk was full from its start). One that cannot be read now is not judged and counts.
bool system_sound_kept(const fs::path& wav) {
    if (!records::path_exists(wav)) return false;
    auto kept = kept_samples(wav);
    if (!kept) return kept.error().kind() == ErrorKind::Io;
    return *kept > 0;
}

// The names as a set is printed: {"Анна", "Борис"}. Control characters are escaped, so a name
// from the marks file cannot break the log line or forge another one.
std::string name_set(std::span<const records::SpeakerMark> marks) {
    std::set<std::string> names;
    for (const auto& m : marks) names.insert(m.name);
    std::string out = "{";
    bool first = true;
    for (const auto& n : names) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        for (std::size_t i = 0; i < n.size(); ++i) {
            const auto c = static_cast<unsigned char>(n[i]);
            const auto next = i + 1 < n.size() ? static_cast<unsigned char>(n[i + 1]) : 0;
            switch (c) {
            case '\0': out += "\\0"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            default: break;
            }
            if (c < 0x20 || c == 0x7F) {
                out += std::format("\\u{{{:x}}}", c);
            } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
                out += std::format("\\u{{{:x}}}", next);
                ++i;
            } else {
                out += static_cast<char>(c);
            }
        }
        out += '"';
    }
    return out + "}";
}

// A recording the program left while it recorded ends where the audio kept in its tracks ends.
void close_from_tracks(records::Meta& meta, const records::RecordingFolder& rf, std::uint64_t seconds) {
    meta.stopped_at = records::Timestamp{meta.started_at.seconds + static_cast<std::int64_t>(seconds),
                                         meta.started_at.nanos};
    meta.has_system = system_sound_kept(rf.system_wav());
}

void remove_side_files(const records::RecordingFolder& rf) {
    // With an error code fs::remove reports trouble instead of throwing. The code is not looked
    // at: a file that stays behind must not fail a recording that is already uploaded.
    std::error_code ec;
    for (const fs::path& f : rf.side_files()) fs::remove(f, ec);
}

// No track to transcribe: the file never came into being, or what is there is no WAV file (a
// writer that died before its header). A file that cannot be read now (kind Io) is not judged.
bool no_track_in(const fs::path& wav) {
    if (!records::path_exists(wav)) return true;
    auto header = asr::read_wav_header(wav);
    return !header && header.error().kind() != ErrorKind::Io;
}

// Words of one whole track for the offline road. While the other track holds the meeting, a track
// that is not there gives no words rather than a recording stuck at "recorded" for ever.
Result<std::vector<asr::Word>> track_words(const Speech& speech, const fs::path& model, const fs::path& wav,
                                           bool other_holds_the_meeting) {
    if (other_holds_the_meeting && no_track_in(wav)) {
        if (records::path_exists(wav))
            pipeline_log()->warn("{}: не читается как WAV — расшифровываю без этой дорожки", wav.string());
        return std::vector<asr::Word>{};
    }
    return speech.transcribe_file(model, wav);
}

// The records of the folder one run works on, read once when the run begins and handed down to its
// steps. The close keeps `live` as it writes live.json; meta.json is written only by the processing,
// the run's last step, on a copy of its own.
struct FolderRecords {
    Result<records::Meta> meta;  // a failed read fails the step that needs the meta, as that step's error
    // None when live.json is missing or holds no state; a live.json that cannot be read now fails the
    // close, which opens the session from it.
    Result<std::optional<records::State>> live;

    // The meeting id when live.json says the meeting is closed.
    std::optional<std::string> closed_meeting() const {
        if (!live || !*live || !(*live)->meeting_id || !(*live)->finished) return std::nullopt;
        return (*live)->meeting_id;
    }
};

FolderRecords read_folder_records(const fs::path& folder) {
    Result<std::optional<records::State>> live = records::load_live_state(folder);
    return FolderRecords{records::read_meta(folder), std::move(live)};
}

// The close of an open session: its final step, the meeting made and its chunks sent, the meeting
// finished on the server.
Result<std::string> close_session(live::LiveSession& session, const records::Meta& meta, api::ApiClient& client) {
    const fs::path& folder = session.folder.path();
    std::int64_t duration = meta.stopped_at > meta.started_at ? whole_seconds_between(meta.started_at, meta.stopped_at)
                                                              : static_cast<std::int64_t>(longest_track_seconds(folder));
    duration = std::max<std::int64_t>(duration, 1);

    if (auto tick = live::live_tick(session, true, &meta); !tick) return std::unexpected(std::move(tick.error()));

    // The step only warned when it could not make the meeting: here that ends the attempt.
    if (!session.state.meeting_id) {
        if (auto made = live::ensure_meeting(session, meta); !made) return std::unexpected(std::move(made.error()));
        live::send_pending_chunks(session);
    }
    if (!session.state.meeting_id) return fail("встреча не создана на сервере");
    const std::string id = *session.state.meeting_id;
    if (session.state.finished) return id;  // the server lost the meeting while the chunks went out

    if (!live::list_chunk_files(folder).empty()) return fail("не все куски отправлены (нет сети?)");

    if (auto closed = client.finish_meeting(id, duration); !closed) {
        if (!is_status(closed.error(), 404)) return std::unexpected(std::move(closed.error()));
        live_log()->warn("Встреча {} удалена на сервере — закрывать нечего", id);
    }
    session.state.finished = true;
    if (auto w = live::save_live_state(session); !w) return std::unexpected(std::move(w.error()));
    live_log()->info("{}: встреча {} закрыта, итог готовится", folder.string(), id);
    return id;
}

Result<std::string> close_live_meeting(const ProcessingSlot& slot, FolderRecords& recs, const PipelineConfig& config,
                                       std::shared_ptr<api::ApiClient> client, std::optional<asr::SpeechModel> model,
                                       const Speech& speech) {
    const fs::path& folder = slot.folder();
    if (auto id = recs.closed_meeting()) return *id;

    if (!model && !records::path_exists(config.model_path)) {
        if (auto fetched = speech.fetch_model(); !fetched)
            return std::unexpected(fetched.error().wrap(std::string(kModelUnavailable)));
    }

    if (!recs.meta) return std::unexpected(recs.meta.error());
    const records::Meta& meta = *recs.meta;

    auto opened = live::open_live_session(folder, recs.live, config, client, speech);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (model) opened->model = std::move(*model);
    auto closed = close_session(*opened, meta, *client);
    // What the close wrote of live.json, not what it holds in memory, is what the next step finds.
    recs.live = std::optional<records::State>(opened->saved);
    return closed;
}

Result<void> process_folder(const ProcessingSlot& slot, FolderRecords& recs, const PipelineConfig& config,
                             std::shared_ptr<api::ApiClient> client, const Speech& speech) {
    const fs::path& folder = slot.folder();
    const records::RecordingFolder rf(folder);
    if (!recs.meta) return std::unexpected(recs.meta.error());
    records::Meta meta = *recs.meta;
    using records::Stage;

    if (records::path_exists(rf.live_json())) {
        std::string id;
        if (auto known = recs.closed_meeting()) {
            id = std::move(*known);
        } else {
            auto closed = close_live_meeting(slot, recs, config, client, std::nullopt, speech);
            if (!closed) return std::unexpected(std::move(closed.error()));
            id = std::move(*closed);
        }
        // Left while recording: no stop ever wrote its times.
        if (meta.stage == Stage::Recording) close_from_tracks(meta, rf, longest_track_seconds(folder));
        meta.meeting_id = std::move(id);
        meta.stage = Stage::Uploaded;
        if (auto w = records::write_meta(folder, meta); !w) return w;
    }

    if (meta.stage == Stage::Recording) {
        // The longer track counts: a failed microphone must not lose a meeting the system sound holds.
        const std::uint64_t seconds = longest_track_seconds(folder);
        if (seconds < 5) {
            pipeline_log()->warn("{}: запись после сбоя пустая — удаляю", folder.string());
            std::error_code ec;
            fs::remove_all(folder, ec);
            return {};
        }
        close_from_tracks(meta, rf, seconds);
        meta.stage = Stage::Recorded;
        if (auto w = records::write_meta(folder, meta); !w) return w;
        pipeline_log()->info("{}: восстановлена запись после сбоя, {} с", folder.string(), seconds);
    }

    if (meta.stage == Stage::Recorded) {
        auto mic = track_words(speech, config.model_path, rf.mic_wav(), meta.has_system);
        if (!mic) return std::unexpected(mic.error().wrap("расшифровка микрофона"));
        std::vector<asr::Word> system;
        if (meta.has_system) {
            auto words = track_words(speech, config.model_path, rf.system_wav(), !no_track_in(rf.mic_wav()));
            if (!words) return std::unexpected(words.error().wrap("расшифровка системного звука"));
            system = std::move(*words);
        }
        // Marks only name system-sound words; they are read either way for the log's count.
        const std::vector<records::SpeakerMark> marks = asr::read_speaker_marks(folder);
        const auto segments = asr::assemble_segments(*mic, system, config.user_name, marks);
        pipeline_log()->info("{}: расшифровано {} реплик (системный звук: {}, отметок с экрана: {}, имён: {})",
                             folder.string(), segments.size(), meta.has_system, marks.size(), name_set(marks));
        auto text = records::segments_to_json(segments);
        if (!text) return std::unexpected(std::move(text.error()));
        if (auto w = records::write_file_atomic(rf.transcript_json(), *text); !w) return w;
        meta.stage = Stage::Transcribed;
        if (auto w = records::write_meta(folder, meta); !w) return w;
    }

    if (meta.stage == Stage::Transcribed) {
        auto text = records::read_file(rf.transcript_json());
        if (!text) return std::unexpected(std::move(text.error()));
        auto segments = records::segments_from_json(*text);
        if (!segments) return std::unexpected(std::move(segments.error()));

        if (segments->empty()) {
            if (meta.meeting_id) {
                if (auto d = client->delete_meeting(*meta.meeting_id); !d && !is_status(d.error(), 404))
                    return std::unexpected(std::move(d.error()));
            }
            pipeline_log()->warn("{}: в записи не нашлось речи — не отправляю", folder.string());
            meta.stage = Stage::Uploaded;
            if (auto w = records::write_meta(folder, meta); !w) return w;
            if (!config.keep_audio) {
                std::error_code ec;
                fs::remove_all(folder, ec);
            }
            return {};
        }

        if (!meta.meeting_id) {
            const std::int64_t duration = std::max<std::int64_t>(whole_seconds_between(meta.started_at, meta.stopped_at), 1);
            auto id = client->create_meeting(meta.client_id, meta.title,
                                             records::format_rfc3339_utc_offset(meta.started_at), duration);
            if (!id) return std::unexpected(std::move(id.error()));
            meta.meeting_id = std::move(*id);
            if (auto w = records::write_meta(folder, meta); !w) return w;
        }
        const auto marks = asr::read_speaker_marks(folder);
        bool lost = false;
        if (auto up = client->upload_transcript(*meta.meeting_id, *segments, marks); !up) {
            // Deleted on the server between its creation and now: retrying would never end.
            if (!is_status(up.error(), 404)) return std::unexpected(std::move(up.error()));
            pipeline_log()->warn("Встреча {} удалена на сервере — расшифровку не отправляю", *meta.meeting_id);
            lost = true;
        }
        meta.stage = Stage::Uploaded;
        if (auto w = records::write_meta(folder, meta); !w) return w;
        if (!lost) pipeline_log()->info("{}: отправлено на сервер, встреча {}", folder.string(), *meta.meeting_id);
    }

    if (meta.stage == Stage::Uploaded && !config.keep_audio) remove_side_files(rf);
    return {};
}

}  // namespace

Result<std::string> finish_live_meeting(const fs::path& folder, const PipelineConfig& config,
                                        std::shared_ptr<api::ApiClient> client, std::optional<asr::SpeechModel> model,
                                        const Speech& speech) {
    // The slot lives until the inner call returns. A folder that is already being processed comes
    // back as an error here, unlike in process_recording, which reports it as Busy.
    auto slot = ProcessingSlot::take(folder);
    if (!slot) return std::unexpected(std::move(slot.error()));
    return finish_live_meeting(*slot, config, std::move(client), std::move(model), speech);
}

Result<std::string> finish_live_meeting(const ProcessingSlot& slot, const PipelineConfig& config,
                                        std::shared_ptr<api::ApiClient> client, std::optional<asr::SpeechModel> model,
                                        const Speech& speech) {
    FolderRecords recs = read_folder_records(slot.folder());
    return close_live_meeting(slot, recs, config, std::move(client), std::move(model), speech);
}

Result<Processed> process_recording(const fs::path& folder, const PipelineConfig& config,
                                    std::shared_ptr<api::ApiClient> client, const Speech& speech) {
    auto slot = ProcessingSlot::take(folder);
    if (!slot) {
        // Busy is told from real failures by the message text alone, so that text must stay
        // identical to kAlreadyProcessing.
        if (slot.error().message() != kAlreadyProcessing) return std::unexpected(std::move(slot.error()));
        pipeline_log()->info("{}: запись уже обрабатывается — пропускаю", folder.string());
        return Processed::Busy;
    }
    if (auto done = process_recording(*slot, config, std::move(client), speech); !done)
        return std::unexpected(std::move(done.error()));
    return Processed::Done;
}

Result<void> process_recording(const ProcessingSlot& slot, const PipelineConfig& config,
                               std::shared_ptr<api::ApiClient> client, const Speech& speech) {
    FolderRecords recs = read_folder_records(slot.folder());
    return process_folder(slot, recs, config, std::move(client), speech);
}

Result<std::string> finish_stopped_recording(const ProcessingSlot& slot, const PipelineConfig& config,
                                             std::shared_ptr<api::ApiClient> client,
                                             std::optional<asr::SpeechModel> model, const Speech& speech) {
    // Both steps go on from the same records: the processing sees live.json as the close left it.
    FolderRecords recs = read_folder_records(slot.folder());
    auto id = close_live_meeting(slot, recs, config, client, std::move(model), speech);
    if (!id) return id;
    if (auto done = process_folder(slot, recs, config, std::move(client), speech); !done)
        pipeline_log()->warn("{}: встреча {} закрыта, но запись не доделана: {}", slot.folder().string(), *id,
                             done.error().chain());
    return id;
}

// A track that does not open counts as nothing instead of failing the call: 12 s of microphone and
// 340 s of system sound give 340, and two unreadable tracks give 0.
std::uint64_t longest_track_seconds(const fs::path& folder) {
    const records::RecordingFolder rf(folder);
    std::uint64_t longest = 0;
    for (const fs::path& wav : {rf.mic_wav(), rf.system_wav()})
        if (auto s = track_seconds(wav)) longest = std::max(longest, *s);
    return longest;
}

}  // namespace corvanta::pipeline::finish

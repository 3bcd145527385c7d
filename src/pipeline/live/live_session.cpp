#include "pipeline/live/live_session.h"

#include "core/log.h"
#include "pipeline/asr/segments.h"
#include "pipeline/asr/splitter.h"
#include "pipeline/asr/wav_input.h"
#include "records/file_io.h"
#include "records/folder_records.h"
#include "records/json_writer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <format>
#include <limits>
#include <system_error>

namespace corvanta::pipeline::live {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> live_log() { return log::get(log::kLive); }

// What one track gives to a step: its samples, the ranges recognised now and how far it moves.
struct TrackStep {
    fs::path path;
    // Counted in samples from the start of the track, while the ranges in `kept` count from the
    // start of `samples`.
    std::uint64_t offset = 0;
    std::uint64_t advance = 0;
    std::vector<float> samples;
    std::vector<asr::SpeechRange> kept;
    // Stays false when the file is missing or unreadable; `advance` is then 0, so the next step
    // tries the same audio again.
    bool read = false;
};

void choose_ranges(TrackStep& t, bool final) {
    const std::vector<asr::SpeechRange> ranges = asr::split_speech(t.samples);
    const TrackPlan plan = plan_track(ranges, t.samples.size(), final);
    t.kept.assign(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(plan.kept));
    t.advance = plan.advance;
}

// The model of the session, loaded when it has none yet.
Result<void> ensure_model(LiveSession& s) {
    // A failure here leaves the session without a model, so the next step tries again; the caller
    // decides whether that ends the step.
    if (s.model) return {};
    if (!records::path_exists(s.model_path)) return fail("модель распознавания ещё скачивается");
    auto model = s.speech.load_model(s.model_path);
    if (!model) return std::unexpected(std::move(model.error()));
    s.model = std::move(*model);
    return {};
}

// Words of both tracks from one recognition call; a failed call costs the words of every track in
// it, and their offsets still move on.
std::array<std::vector<asr::Word>, 2> recognise(LiveSession& s, std::array<TrackStep, 2>& tracks) {
    std::array<std::vector<asr::Word>, 2> words;
    std::vector<asr::TrackSpeech> speech;
    // Maps a place in the recognition call back to its track. With speech only in the second
    // track, `which` is {1} and result 0 goes to words[1].
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (!tracks[i].read || tracks[i].kept.empty()) continue;
        // The track's offset in seconds puts the words on the recording's clock: 480000 samples at
        // 16000 Hz is 30 s. The cast keeps fractions, so 24000 gives 1.5 and not 1.
        speech.push_back({tracks[i].samples, tracks[i].kept, static_cast<double>(tracks[i].offset) / asr::kSampleRateHz});
        which.push_back(i);
    }
    if (speech.empty()) return words;
    auto recognizer = s.speech.recognizer(*s.model);
    auto got = recognizer->transcribe_tracks(speech, s.language);
    // A result of another length can't be matched to the tracks, so it is treated like a failed
    // call.
    if (!got || got->size() != speech.size()) {
        const Error e = got ? Error("распознаватель вернул не все дорожки") : got.error();
        for (std::size_t i : which)
            live_log()->error("Расшифровка куска {}..{} с: {} — пропускаю", tracks[i].offset / asr::kSampleRateHz,
                              (tracks[i].offset + tracks[i].advance) / asr::kSampleRateHz, e.chain());
        return words;
    }
    for (std::size_t k = 0; k < which.size(); ++k) words[which[k]] = std::move((*got)[k]);
    return words;
}

// The entries of chunks/ as far as they can be read; none without the folder.
std::vector<fs::directory_entry> chunk_entries(const fs::path& chunks) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    fs::directory_iterator it(chunks, ec);
    if (ec) return out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) continue;  // the iterator ends itself when the folder cannot be read on
        out.push_back(*it);
    }
    return out;
}

// The number a chunk file's name gives ("000012.json" is 12), or none for any other name.
std::optional<std::uint32_t> chunk_number(const fs::path& file) {
    const std::string stem = file.stem().string();
    std::uint32_t n = 0;
    const auto [end, err] = std::from_chars(stem.data(), stem.data() + stem.size(), n);
    if (stem.empty() || err != std::errc{} || end != stem.data() + stem.size()) return std::nullopt;
    return n;
}

// A chunk numbered at or above next_seq was written by a step whose live.json never reached disk:
// the next step transcribes the same audio again, so sending that file too would send its text twice.
// It is kept, as a refused one is, but never sent; when that name is taken it goes, since its audio
// stays. One that can be neither renamed nor removed fails, before live.json moves past its number.
Result<void> set_aside_unrecorded_chunks(const records::RecordingFolder& rf, std::uint32_t next_seq) {
    for (const fs::path& file : list_chunk_files(rf.path())) {
        const auto n = chunk_number(file);
        if (!n || *n < next_seq) continue;
        const fs::path aside = records::rejected_chunk_name(file);
        std::error_code ec;
        fs::rename(file, aside, ec);
        std::string outcome = "отложен как " + aside.filename().string();
        if (ec) {
            const Error renaming = records::io_error(ec.value());
            if (!fs::remove(file, ec) && ec)
                return fail(records::io_error(ec.value())
                                .wrap(std::format("кусок {} нельзя ни отложить, ни удалить", file.string())));
            outcome = "удалён, отложить не вышло: " + renaming.chain();
        }
        live_log()->warn("Кусок {} записан после последнего сохранённого состояния (следующий номер {}) — {}",
                         file.string(), next_seq, outcome);
    }
    return {};
}

// One past the highest number a chunk file of the folder carries, waiting or set aside; 0 when
// there is none. A number a chunk file ever had may have reached the server, which takes each number
// once and answers a repeat with 409 (counted as sent): other text under it would be lost.
std::uint32_t first_unused_chunk_number(const records::RecordingFolder& rf) {
    std::uint32_t next = 0;
    for (const fs::directory_entry& entry : chunk_entries(rf.chunks_dir())) {
        const fs::path& p = entry.path();
        if (p.extension() != ".json" && p.extension() != ".rejected") continue;
        const auto n = chunk_number(p);
        if (n && *n >= next) next = *n == std::numeric_limits<std::uint32_t>::max() ? *n : *n + 1;
    }
    return next;
}

}  // namespace

TrackPlan plan_track(std::span<const asr::SpeechRange> ranges, std::uint64_t n, bool final) {
    if (final) return {ranges.size(), n};
    // With n = 480000 the cut is 456000. Ranges 10000..200000 and 300000..460000 give kept = 1 and
    // advance = 300000, so the second is read again whole next time. With n at or below 24000 the
    // cut is 0, which also avoids unsigned wraparound.
    const std::uint64_t cut = n > kHoldBackSamples ? n - kHoldBackSamples : 0;
    std::size_t i = 0;
    while (i < ranges.size() && ranges[i].end <= cut) ++i;  // ranges are in order: a leading run
    return {i, i < ranges.size() ? ranges[i].start : cut};
}

Result<LiveSession> open_live_session(const fs::path& folder, const PipelineConfig& config,
                                      std::shared_ptr<api::ApiClient> client, Speech speech) {
    return open_live_session(folder, records::load_live_state(folder), config, std::move(client), std::move(speech));
}

Result<LiveSession> open_live_session(const fs::path& folder, const Result<std::optional<records::State>>& read,
                                      const PipelineConfig& config, std::shared_ptr<api::ApiClient> client,
                                      Speech speech) {
    const records::RecordingFolder rf(folder);
    // A state that is there but does not read now is not lost: a fresh one would make a second meeting.
    if (!read) return fail(read.error().wrap(rf.live_json().string() + " не читается"));
    records::State state = read->value_or(records::State{});
    const std::uint32_t saved_next = state.next_seq;
    // live.json may lag behind the chunk files (a lost write, a file that no longer reads): numbering
    // goes on past every chunk file there is, so no number is written twice.
    state.next_seq = std::max(state.next_seq, first_unused_chunk_number(rf));
    if (!*read && state.next_seq > saved_next)
        live_log()->warn("{}: live.json не прочитан, а куски до номера {} уже записаны — следующий кусок получит номер {}",
                         folder.string(), state.next_seq - 1, state.next_seq);
    // Before live.json takes the raised number: once it has, nothing tells these chunks apart.
    if (*read) {
        if (auto aside = set_aside_unrecorded_chunks(rf, saved_next); !aside) return std::unexpected(aside.error());
    }
    if (auto w = records::write_live_state(folder, state); !w) return std::unexpected(std::move(w.error()));
    std::error_code ec;
    fs::create_directories(rf.chunks_dir(), ec);
    if (ec) return std::unexpected(records::io_error(ec.value()));
    records::State saved = state;
    return LiveSession{rf, config.model_path, config.user_name, std::move(state), std::move(client), std::nullopt,
                       asr::LanguageSlot{}, std::move(speech), std::move(saved)};
}

Result<void> save_live_state(LiveSession& s) {
    auto w = records::write_live_state(s.folder.path(), s.state);
    if (w) s.saved = s.state;
    return w;
}

Result<void> ensure_meeting(LiveSession& s, const records::Meta& meta) {
    if (s.state.meeting_id) return {};
    auto id = s.client->create_live_meeting(meta.client_id, records::format_rfc3339_utc_offset(meta.started_at));
    if (!id) return std::unexpected(std::move(id.error()));
    s.state.meeting_id = std::move(*id);
    return save_live_state(s);
}

Result<void> live_tick(LiveSession& s, bool final) {
    if (s.state.finished || s.state.meeting_id) return live_tick(s, final, nullptr);
    const auto meta = records::read_meta(s.folder.path());
    return live_tick(s, final, meta ? &*meta : nullptr);
}

Result<void> live_tick(LiveSession& s, bool final, const records::Meta* meta) {
    // The server lost the meeting: nothing more goes to it, and the tail is not read again every step.
    if (s.state.finished) return {};
    if (!s.state.meeting_id && meta) {
        // A live.json that could not take the id gets it with the chunk's write below.
        if (auto made = ensure_meeting(s, *meta); s.state.meeting_id)
            live_log()->info("{}: встреча {} создана, текст пойдёт по ходу записи", s.folder.path().string(),
                             *s.state.meeting_id);
        else
            live_log()->warn("Не удалось создать встречу на сервере (повторю): {}", made.error().chain());
    }
    if (auto w = write_next_chunk(s, final); !w) return w;
    send_pending_chunks(s);
    return {};
}

Result<void> write_next_chunk(LiveSession& s, bool final) {
    std::array<TrackStep, 2> tracks;
    tracks[0].path = s.folder.mic_wav();
    tracks[1].path = s.folder.system_wav();
    for (std::size_t i = 0; i < tracks.size(); ++i) tracks[i].offset = s.state.offsets[i];

    std::array<std::vector<asr::Word>, 2> words;
    if (auto m = ensure_model(s); !m) {
        if (final) return std::unexpected(m.error().wrap("модель распознавания недоступна"));
        live_log()->info("Модель ещё не готова — расшифрую, когда скачается");
    } else {
        for (TrackStep& t : tracks) {
            if (!records::path_exists(t.path)) continue;
            auto samples = asr::read_wav_tail(t.path, t.offset);
            if (!samples) {
                live_log()->warn("Чтение {}: {}", t.path.string(), samples.error().chain());
                continue;
            }
            t.samples = std::move(*samples);
            t.read = true;
            choose_ranges(t, final);
        }
        words = recognise(s, tracks);
    }

    const std::vector<records::SpeakerMark> marks = asr::read_speaker_marks(s.folder.path());
    const std::uint64_t m = marks.size();
    const std::vector<records::Segment> segments = asr::assemble_segments(words[0], words[1], s.user_name, marks);
    const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(s.state.marks_sent, m));
    const std::span<const records::SpeakerMark> new_marks = std::span(marks).subspan(from);
    const std::vector<std::string> participants = asr::select_participants(s.folder.path());
    const std::optional<std::string> room = asr::read_room_text(s.folder.path());

    const std::uint32_t seq = s.state.next_seq;
    const std::string text = chunk_text(participants, room, segments, seq, new_marks);
    if (auto w = records::write_file_atomic(s.folder.chunk_file(seq), text); !w) return w;

    if (!segments.empty())
        live_log()->info("{}: кусок {}: {} реплик", s.folder.path().string(), seq, segments.size());
    s.state.next_seq = seq + 1;
    for (std::size_t i = 0; i < tracks.size(); ++i) s.state.offsets[i] = tracks[i].offset + tracks[i].advance;
    s.state.marks_sent = m;
    return save_live_state(s);
}

void send_pending_chunks(LiveSession& s) {
    if (!s.state.meeting_id) return;
    const std::string meeting = *s.state.meeting_id;
    for (const fs::path& file : list_chunk_files(s.folder.path())) {
        std::error_code ec;
        auto text = records::read_file(file);
        nlohmann::json chunk;
        if (text) chunk = nlohmann::json::parse(*text, nullptr, false);
        if (!text || chunk.is_discarded()) {
            // Said aloud: a chunk lost here is transcript the meeting will never have.
            live_log()->warn("Кусок {} не читается ({}) — удаляю", file.string(),
                             text ? std::string("не JSON") : text.error().chain());
            fs::remove(file, ec);
            continue;
        }
        auto sent = s.client->upload_chunk(meeting, chunk);
        if (sent) {
            fs::remove(file, ec);
            continue;
        }
        const Error& e = sent.error();
        const auto status = e.kind() == ErrorKind::Status ? e.status() : std::nullopt;
        if (status == 400 || status == 413 || status == 422) {
            live_log()->error("Кусок {} отклонён сервером ({}) — пропускаю", file.string(), e.chain());
            fs::rename(file, records::rejected_chunk_name(file), ec);
            continue;
        }
        if (status == 404) {
            live_log()->warn("Встреча {} удалена на сервере — куски больше не шлю", meeting);
            s.state.finished = true;
            (void)save_live_state(s);
            fs::remove_all(s.folder.chunks_dir(), ec);
            return;
        }
        live_log()->warn("Кусок {} не отправлен (повторю): {}", file.string(), e.chain());
        return;
    }
}

std::vector<fs::path> list_chunk_files(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const fs::directory_entry& entry : chunk_entries(records::RecordingFolder(folder).chunks_dir())) {
        if (entry.path().extension() != ".json") continue;
        // Only a file can be a chunk: a folder or a broken link of that name would never read, never
        // go away and so keep the meeting from closing. An entry whose kind cannot be learnt is
        // skipped alone.
        std::error_code kind_ec;
        if (entry.is_regular_file(kind_ec) && !kind_ec) out.push_back(entry.path());
    }
    std::ranges::sort(out);
    return out;
}

std::optional<asr::SpeechModel> take_live_model(LiveSession&& session) {
    std::optional<asr::SpeechModel> model = std::move(session.model);
    // Moving from an optional leaves it engaged; the reset makes the session show that it has no
    // model.
    session.model.reset();
    return model;
}

std::string chunk_text(std::span<const std::string> participants, const std::optional<std::string>& room,
                       std::span<const records::Segment> segments, std::uint32_t seq,
                       std::span<const records::SpeakerMark> marks) {
    nlohmann::json chunk = nlohmann::json::object();
    // Set explicitly so that an empty list is written as [] and not null; the same holds for
    // segments and marks.
    chunk["participants"] = nlohmann::json::array();
    for (const auto& p : participants) chunk["participants"].push_back(p);
    // An unknown room is written as null, so the key is present in every chunk.
    chunk["room"] = room ? nlohmann::json(*room) : nlohmann::json(nullptr);
    chunk["segments"] = nlohmann::json::array();
    for (const auto& seg : segments) chunk["segments"].push_back(records::segment_to_value(seg));
    chunk["seq"] = seq;
    chunk["speaker_marks"] = nlohmann::json::array();
    for (const auto& m : marks) chunk["speaker_marks"].push_back(records::speaker_mark_to_value(m));
    return json::dump(chunk);
}

}  // namespace corvanta::pipeline::live

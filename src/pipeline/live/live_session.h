#pragma once
// The live transcription of one running recording: at its start and then every 30 s a step reads
// what both tracks gained, recognises the speech in it, writes the next numbered chunk file and
// uploads every chunk file that waits.
// Threading: a LiveSession belongs to one thread at a time (the live thread while recording, the
// finishing afterwards). The track files are written meanwhile by the track writers; a step reads
// them only up to the length their headers report. The client is shared and locks inside. Every
// call here blocks on the disk, the recogniser or the network. Log target corvanta_desktop::pipeline::live.

#include "api/client.h"
#include "core/error.h"
#include "pipeline/asr/recognizer.h"
#include "pipeline/pipeline_config.h"
#include "records/recording.h"
#include "records/recording_folder.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvanta::pipeline::live {

// Speech that reaches into the last 1.5 s read waits for the next step.
inline constexpr std::uint64_t kHoldBackSamples = 24'000;

// What a step does with one track's new samples: recognise the first `kept` speech ranges now and
// move the track's offset on by `advance`. A final step keeps every range and takes all n samples;
// otherwise ranges ending after n - 1.5 s wait whole, and the offset stops at the first of them
// (or at that cut when none waits).
struct TrackPlan {
    std::size_t kept = 0;
    std::uint64_t advance = 0;
    friend bool operator==(const TrackPlan&, const TrackPlan&) = default;
};
TrackPlan plan_track(std::span<const asr::SpeechRange> ranges, std::uint64_t n, bool final);

// The live transcriber of one recording. Its state in memory is the truth while it lives; live.json
// is rewritten when it opens, when a meeting is created, after each chunk and after a 404.
struct LiveSession {
    records::RecordingFolder folder;
    std::filesystem::path model_path;
    std::string user_name;
    records::State state;
    std::shared_ptr<api::ApiClient> client;
    // None until a step could load the model; then kept for every later step.
    std::optional<asr::SpeechModel> model;
    // The spoken language, found by the first recognition and kept in memory only.
    asr::LanguageSlot language;
    Speech speech;
    // What live.json holds as far as this session knows: the state of its last write that worked.
    // A write whose failure a step ignores leaves the disk behind `state`, and whoever goes on from
    // the folder after the session must see the disk as it is.
    records::State saved;
};

// Reads live.json (fresh state when there is none, or when it holds no live state), writes it back and
// makes chunks/. When live.json was read, chunk files numbered at or above its next_seq (written by
// steps whose state never reached the disk) are set aside first, as ".rejected" with a warn line, or
// removed when that name is taken: their audio is transcribed again, so sending them too would send
// their text twice. Only then does live.json take the raised number, so no kill between the two leaves
// such a chunk under a number that passes it. Chunk numbers go on past every chunk file in the folder
// (waiting or set aside), also when live.json lags behind them or holds no state, so no number is ever
// used for a second text.
// Fails, leaving live.json as it was, when live.json is there but cannot be read (the file system's
// error under "<path> не читается") or a chunk to set aside can be neither renamed nor removed; fails
// with the write's or the folder's error.
Result<LiveSession> open_live_session(const std::filesystem::path& folder, const PipelineConfig& config,
                                      std::shared_ptr<api::ApiClient> client, Speech speech = Speech::standard());
// The same from live.json as the caller has read it (records::load_live_state), so a run that already
// holds the folder's records does not read the file again.
Result<LiveSession> open_live_session(const std::filesystem::path& folder,
                                      const Result<std::optional<records::State>>& read, const PipelineConfig& config,
                                      std::shared_ptr<api::ApiClient> client, Speech speech = Speech::standard());

// Writes the session's state to live.json; once the write worked, `saved` is that state.
Result<void> save_live_state(LiveSession& session);

// Makes sure the meeting exists: a session without a meeting id gets the live meeting created on the
// server from the recording's client id and start, and keeps its id in its state and in live.json.
// Does nothing when the session has its meeting. Fails with the server's error (the session is left
// without a meeting) or with the write of live.json (the session keeps the id, and the next write
// of live.json records it).
Result<void> ensure_meeting(LiveSession& session, const records::Meta& meta);

// One step: the meeting made when there is none yet (meta.json read for it; a failure to make it is
// a warn line and the step goes on), the new audio written as the next chunk, the waiting chunks
// sent. `final` transcribes everything that is left and fails when the model is not there
// ("модель распознавания недоступна"). After the server has lost the meeting (`finished`) a step
// does nothing and succeeds.
Result<void> live_tick(LiveSession& session, bool final);
// The same with the recording's meta as the caller has read it (none: no meeting is made by this
// step). Reads no meta.json itself.
Result<void> live_tick(LiveSession& session, bool final, const records::Meta* meta);

// The step's chunk alone (used by live_tick). Fails with the chunk's write or live.json's write.
Result<void> write_next_chunk(LiveSession& session, bool final);

// Uploads the waiting chunk files in number order while there is a meeting; failures are logged and
// end the pass (a refused chunk is set aside as ".rejected", a lost meeting stops sending for good).
void send_pending_chunks(LiveSession& session);

// The waiting chunk files (extension exactly "json") of the folder, sorted; empty without chunks/.
// Entries that are not files, or whose kind cannot be read, are left out and the listing goes on.
std::vector<std::filesystem::path> list_chunk_files(const std::filesystem::path& folder);

// Ends the session and hands on its model, or none when it loaded none.
std::optional<asr::SpeechModel> take_live_model(LiveSession&& session);

// The chunk file's content: compact, keys in byte order (participants, room, segments, seq,
// speaker_marks).
std::string chunk_text(std::span<const std::string> participants, const std::optional<std::string>& room,
                       std::span<const records::Segment> segments, std::uint32_t seq,
                       std::span<const records::SpeakerMark> marks);

}  // namespace corvanta::pipeline::live

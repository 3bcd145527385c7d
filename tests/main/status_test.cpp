// recording_state, the status text and the ticker.

#include "main/recording_status.h"
#include "shell_fixture.h"

#include <cmath>

namespace corvanta::shell::testing {
namespace {

using Samples = std::vector<std::int16_t>;

class StatusTest : public ShellTest {
protected:
    void recording_in(const fs::path& folder, MonoTime started, bool system_ok = true, bool mic_ok = true) {
        state->store_rec_state(RecState::recording(folder, started, system_ok, mic_ok));
    }
};

TEST_F(StatusTest, StatusText) {
    struct Case {
        std::uint64_t seconds;
        bool system_ok, mic_ok;
        std::string want;
        std::string write_error = "";
    } cases[] = {
        {0, true, true, "● Запись 00:00:00"},
        {3725, true, true, "● Запись 01:02:05"},
        {360000, true, true, "● Запись 100:00:00"},
        {59, false, true, "● Запись 00:00:59 — ⚠ звук собеседников не пишется, проверьте устройство вывода звука"},
        {60, true, false, "● Запись 00:01:00 — ⚠ ваш микрофон не пишется, дайте доступ к микрофону"},
        {61, false, false, "● Запись 00:01:01 — ⚠ звук собеседников не пишется, проверьте устройство вывода звука"},
        // A track whose file refused its samples is named by that, not by a device.
        {62, false, true, "● Запись 00:01:02 — ⚠ звук не записывается на диск: No space left on device",
         "No space left on device"},
        {63, true, false, "● Запись 00:01:03 — ⚠ звук не записывается на диск: File too large", "File too large"},
        {64, false, false, "● Запись 00:01:04 — ⚠ звук не записывается на диск: File too large", "File too large"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(recording_status_text(c.seconds, c.system_ok, c.mic_ok, c.write_error), c.want) << c.seconds;
}

TEST_F(StatusTest, IdleAnswerInKeyOrder) {
    make_state();
    set_note(*app, *state, "✓ Итог готовится — придёт через минуту");
    Got a = call("recording_state");
    ASSERT_TRUE(a.ok);
    auto v = nlohmann::ordered_json::parse(a.text);
    std::vector<std::string> keys;
    for (auto& [k, _] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "seconds", "system_ok", "mic_ok", "window_id", "note",
                                              "can_pick_window", "level_mic", "level_system", "write_error"}));
    EXPECT_EQ(v["note"], "✓ Итог готовится — придёт через минуту");
    v.erase("note");
    EXPECT_EQ(v.dump(), R"({"state":"idle","seconds":0,"system_ok":true,"mic_ok":true,"window_id":null,)"
                        R"("can_pick_window":false,"level_mic":0.0,"level_system":0.0,"write_error":""})");
}

TEST_F(StatusTest, RecordingAnswerReadsBothTails) {
    make_state();
    const fs::path folder = root_ / "rec";
    fs::create_directories(folder);
    test::write_bare_wav(folder / "mic.wav", Samples(4800, static_cast<std::int16_t>(std::lround(std::pow(10.0, -1.5) * 32768.0))));
    // No system.wav: system sound not written.
    state->choose_window(7);
    const MonoTime now = std::chrono::steady_clock::now();
    recording_in(folder, now - std::chrono::milliseconds(3999), false, true);
    RecordingStatus s = recording_state(*state, now);
    EXPECT_EQ(s.state, "recording");
    EXPECT_EQ(s.seconds, 3u);
    EXPECT_FALSE(s.system_ok);
    EXPECT_TRUE(s.mic_ok);
    EXPECT_EQ(s.window_id, 7u);
    EXPECT_NEAR(s.level_mic, 0.5f, 0.002f);
    EXPECT_EQ(s.level_system, 0.0f);
    EXPECT_FALSE(s.can_pick_window);
    EXPECT_EQ(write_recording_status(s).rfind(R"({"state":"recording","seconds":3,"system_ok":false,"mic_ok":true,)"
                                              R"("window_id":7,"note":"","can_pick_window":false,"level_mic":0.)",
                                              0),
              0u);

    state->store_rec_state(RecState::processing());
}

TEST_F(StatusTest, LevelsAreWrittenInShortestSinglePrecision) {
    RecordingStatus s;
    s.level_mic = 0.3f;
    s.level_system = 1.0f;
    EXPECT_NE(write_recording_status(s).find(R"("level_mic":0.3,"level_system":1.0,)"), std::string::npos);
}

TEST_F(StatusTest, TickerWarnsOncePerTrackAndRecording) {
    make_state();
    test::LogCapture logs;
    const fs::path a = root_ / "a";
    const fs::path b = root_ / "b";
    for (const fs::path& f : {a, b}) {
        fs::create_directories(f);
        test::write_bare_wav(f / "mic.wav", Samples(16000, 0));
        test::write_bare_wav(f / "system.wav", Samples(16000, 0));
    }
    const MonoTime start = std::chrono::steady_clock::now();
    TickerMemory memory;
    auto mic_warnings = [&] {
        return std::ranges::count_if(logs.texts(log::kApp, spdlog::level::warn),
                                     [](const std::string& t) { return t.starts_with("Микрофон 5 минут"); });
    };
    auto system_warnings = [&] {
        return std::ranges::count_if(logs.texts(log::kApp, spdlog::level::warn),
                                     [](const std::string& t) { return t.starts_with("Звук собеседников 10 минут"); });
    };

    recording_in(a, start);
    for (int tick = 1; tick <= 299; ++tick) ticker_tick(*app, *state, memory, start + std::chrono::seconds(tick));
    EXPECT_EQ(mic_warnings(), 0);
    ticker_tick(*app, *state, memory, start + std::chrono::seconds(300));
    EXPECT_EQ(mic_warnings(), 1);
    for (int tick = 301; tick <= 700; ++tick) ticker_tick(*app, *state, memory, start + std::chrono::seconds(tick));
    EXPECT_EQ(mic_warnings(), 1);
    EXPECT_EQ(system_warnings(), 1);
    EXPECT_EQ(app->seen().tray_texts[platform::TrayItem::Status], "● Запись 00:11:40");
    EXPECT_NE(logs.texts(log::kApp, spdlog::level::warn).back().find("не на этом компьютере"), std::string::npos);

    // A new recording can warn again; sound in the track sets the count back.
    recording_in(b, start);
    for (int tick = 1; tick <= 299; ++tick) ticker_tick(*app, *state, memory, start);
    test::write_bare_wav(b / "mic.wav", Samples(16000, 100));
    ticker_tick(*app, *state, memory, start);
    test::write_bare_wav(b / "mic.wav", Samples(16000, 0));
    for (int tick = 1; tick <= 299; ++tick) ticker_tick(*app, *state, memory, start);
    EXPECT_EQ(mic_warnings(), 1);
    ticker_tick(*app, *state, memory, start);
    EXPECT_EQ(mic_warnings(), 2);

    state->store_rec_state(RecState::idle());
}

// A track whose file stops taking samples while it records shows as not written, with a note once.
TEST_F(StatusTest, TickerShowsATrackThatStopsBeingWritten) {
    struct Case {
        const char* name;
        bool system_at_start, system_later, mic_later;
        bool want_system, want_mic;
        std::string want_note;
        std::optional<std::string> write_error = std::nullopt;  // what the recorder knows of the loss
    };
    const Case cases[] = {
        {"both go on", true, true, true, true, true, ""},
        {"system sound lost", true, false, true, false, true,
         "⚠ Звук собеседников перестал записываться на диск — проверьте свободное место"},
        {"microphone lost", true, true, false, true, false,
         "⚠ Микрофон перестал записываться на диск — проверьте свободное место"},
        {"both lost", true, false, false, false, false,
         "⚠ Обе дорожки перестали записываться на диск — проверьте свободное место"},
        {"never written is no loss", false, false, true, false, true, ""},
        {"system sound lost to a full disk", true, false, true, false, true,
         "⚠ Звук собеседников перестал записываться на диск — проверьте свободное место", "No space left on device"},
        {"microphone lost to a full disk, system sound never written", false, false, false, false, false,
         "⚠ Микрофон перестал записываться на диск — проверьте свободное место", "No space left on device"},
    };
    for (const Case& c : cases) {
        script = FakeRecorder::Script{};
        make_state();
        const fs::path f = root_ / "t";
        fs::create_directories(f);
        const MonoTime start = std::chrono::steady_clock::now();
        recording_in(f, start, c.system_at_start, true);
        script.system = c.system_later;
        script.mic = c.mic_later;
        script.write_error = c.write_error;
        ASSERT_TRUE(fake_recorder().start_capture(f)) << c.name;  // the fake answers while it records
        TickerMemory memory;
        ticker_tick(*app, *state, memory, start);
        RecState r = state->rec_state();
        EXPECT_EQ(r.system_ok, c.want_system) << c.name;
        EXPECT_EQ(r.mic_ok, c.want_mic) << c.name;
        EXPECT_EQ(state->note(), c.want_note) << c.name;
        const std::string write_error = c.write_error.value_or("");
        EXPECT_EQ(recording_state(*state, start).write_error, write_error) << c.name;
        EXPECT_EQ(app->seen().tray_texts[platform::TrayItem::Status],
                  recording_status_text(0, c.want_system, c.want_mic, write_error)) << c.name;
        // Said once: a later note stays.
        set_note(*app, *state, "✓ другое");
        ticker_tick(*app, *state, memory, start);
        EXPECT_EQ(state->note(), "✓ другое") << c.name;
    }
}

TEST_F(StatusTest, TickerNeverWarnsForSystemSoundThatIsNotWritten) {
    make_state();
    test::LogCapture logs;
    const fs::path f = root_ / "c";
    fs::create_directories(f);
    test::write_bare_wav(f / "mic.wav", Samples(16000, 500));
    test::write_bare_wav(f / "system.wav", Samples(16000, 0));
    const MonoTime start = std::chrono::steady_clock::now();
    recording_in(f, start, /*system_ok=*/false);
    TickerMemory memory;
    for (int tick = 1; tick <= 700; ++tick) ticker_tick(*app, *state, memory, start);
    EXPECT_TRUE(logs.texts(log::kApp, spdlog::level::warn).empty());
    EXPECT_EQ(memory.system_silent, 0u);

    // While not recording the ticker leaves the tray alone.
    state->store_rec_state(RecState::idle());
    set_note(*app, *state, "✓ заметка");
    ticker_tick(*app, *state, memory, start);
    EXPECT_EQ(app->seen().tray_texts[platform::TrayItem::Status], "✓ заметка");
}

}  // namespace
}  // namespace corvanta::shell::testing

/*
 * Runs the model download against local HTTP servers: ensure_model_with gets a DownloadConfig of
 * sources, size and digest, and the tests check the file it leaves, the requests made, the
 * progress events, the warnings and the error chain. The ModelStore fixture gives a test an
 * emptied folder and a config whose size and digest match a chosen body. Events collects the
 * progress pairs, and ChunkedServer supplies replies without a length. Two tests change
 * XDG_DATA_HOME for the whole process and put it back before they end.
 */
#include "models/model_store.h"

#include "support/log_capture.h"
#include "support/service_stand_in.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace corvanta::models {
namespace {

// EVP_Digest sets n to the digest length, 32 for SHA-256, so the loop gives 64 lower-case hex
// characters, the form these tests put into DownloadConfig::sha256.
std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += std::format("{:02x}", md[i]);
    return out;
}

// The i / 977 term keeps the pattern from repeating every 256 bytes, so a block written twice or
// in the wrong place changes the content. Byte 0 is 0, but byte 65536, where a second 64 KiB chunk
// begins, is 67: 65536 * 131 has a zero low byte and 65536 / 977 is 67.
std::string body_of(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return s;
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The function from fn() holds a pointer to this object, so an Events must outlive the download it
// is passed to. The lock covers recording only; the tests read got after ensure_model_with has
// returned.
struct Events {
    std::mutex m;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    ProgressFn fn() {
        return [this](std::uint64_t w, std::uint64_t e) {
            std::lock_guard l(m);
            got.emplace_back(w, e);
        };
    }
};

using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

class ModelStore : public ::testing::Test {
protected:
    // Named after the running test, so tests of this fixture don't share files.
    std::filesystem::path dir_ = std::filesystem::path(CORVANTA_BINARY_DIR) / "test-data" / "models" /
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
    void SetUp() override {
        // Emptied before the test, not after it: a finished test's files stay on disk until its
        // next run, and a model left there would otherwise count as already downloaded.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    // Size and digest both come from body, so a server that sends body satisfies the config; a
    // test that wants a failure changes one side. The "models" folder isn't created here, which
    // leaves that to ensure_model_with unless the test makes it.
    DownloadConfig config(std::vector<std::string> sources, const std::string& body) const {
        DownloadConfig c;
        c.path = dir_ / "models" / "model.bin";
        c.sources = std::move(sources);
        c.size = body.size();
        c.sha256 = sha256_hex(body);
        return c;
    }
    std::filesystem::path part() const { return dir_ / "models" / "model.part"; }
};

constexpr std::uint64_t MiB = 1'048'576;

TEST(ModelSources, OrderAndAddresses) {
    const auto s = default_model_sources();
    ASSERT_EQ(s.size(), 3U);
    EXPECT_EQ(s[0], "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin");
    EXPECT_EQ(s[1], "https://hf-mirror.com/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin");
    EXPECT_EQ(s[2], "https://api.corvanta.ai/models/ggml-large-v3-turbo-q5_0.bin");
}

TEST_F(ModelStore, OnlyTheStandardFileHasAnExpectedSize) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied at once, because setenv may invalidate the pointer getenv returned. Afterwards old
    // serves only to tell an unset variable from an empty one.
    const std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    const auto models = dir_ / "corvanta-ai" / "models";
    struct Case {
        std::string_view name;
        std::filesystem::path path;
        std::optional<std::uint64_t> want;
    };
    // Only the full standard path has a size: the same file name in another folder, or another
    // name in the right folder, gives nullopt. The detour row shows that the path is normalised
    // before it is compared.
    const Case cases[] = {
        {"the standard file", models / "ggml-large-v3-turbo-q5_0.bin", kModelSize},
        {"the same with a detour", models / ".." / "models" / "." / "ggml-large-v3-turbo-q5_0.bin", kModelSize},
        {"another file in the models folder", models / "ggml-tiny.bin", std::nullopt},
        {"the standard name elsewhere", dir_ / "ggml-large-v3-turbo-q5_0.bin", std::nullopt},
        {"the models folder itself", models, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(expected_model_size(c.path), c.want) << c.name;
    // A variable that was unset is removed again, since an empty value is not the same as none.
    // The checks above are EXPECTs, so a failed one still reaches this restore.
    if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

TEST_F(ModelStore, PresentMeansTheExactSizeAtTheStandardPlace) {
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    const auto path = default_model_path();
    EXPECT_EQ(path, dir_ / "corvanta-ai" / "models" / "ggml-large-v3-turbo-q5_0.bin");
    EXPECT_FALSE(model_present());
    std::filesystem::create_directories(path.parent_path());
    // resize_file works only on an existing file, so an empty one is made first.
    std::ofstream(path).close();
    // Sparse files: the length is what counts, the content is never read.
    std::filesystem::resize_file(path, kModelSize - 1);
    EXPECT_FALSE(model_present());
    std::filesystem::resize_file(path, kModelSize);
    EXPECT_TRUE(model_present());
    std::filesystem::resize_file(path, kModelSize + 1);
    EXPECT_FALSE(model_present());
    if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

TEST_F(ModelStore, FileOfTheRightSizeIsNotDownloadedAgain) {
    test::ServiceStandIn server;
    const std::string body = body_of(1000);
    auto c = config({server.base_url() + "/m.bin"}, body);
    std::filesystem::create_directories(c.path.parent_path());
    std::ofstream(c.path, std::ios::binary) << std::string(1000, 'x');  // wrong content, right size
    Events ev;
    // The config holds the digest of body while the file holds 1000 times 'x', so success here
    // shows that an existing file is judged by its size alone.
    const auto got = ensure_model_with(c, ev.fn());
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(server.requests().size(), 0U);
    EXPECT_TRUE(ev.got.empty());
}

TEST_F(ModelStore, NotFoundThenTheNextSourceOverHttps) {
    test::ServiceStandIn server({.tls = true});
    const std::string body = body_of(300'000);
    server.on("GET", "/hub/model.bin", test::Reply::status_only(404));
    server.on("GET", "/mirror/model.bin", test::Reply::text(200, body, "application/octet-stream"));
    // The first source fails, the second delivers, and the third must not be asked at all.
    auto c = config({server.base_url() + "/hub/model.bin", server.base_url() + "/mirror/model.bin",
                     server.base_url() + "/service/model.bin"},
                    body);
    // The client has to be given the server's own authority, or the TLS handshake would fail
    // before any status came back.
    c.ca_file = server.ca_file();
    // A part left by an interrupted run is emptied, never resumed.
    std::filesystem::create_directories(c.path.parent_path());
    // These 29 bytes would show if they were kept: appending to them would give 300029 bytes
    // instead of 300000.
    std::ofstream(part(), std::ios::binary) << "left over from an earlier run";

    test::LogCapture logs;
    Events ev;
    const auto got = ensure_model_with(c, ev.fn());
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(*got, c.path);
    EXPECT_EQ(read_all(c.path), body);
    EXPECT_FALSE(std::filesystem::exists(part()));
    EXPECT_EQ(server.count("GET", "/service/model.bin"), 0U);
    EXPECT_EQ(ev.got, (Progress{{body.size(), body.size()}})) << "under 4 MiB: only the final event";

    std::vector<test::LogLine> warnings;
    for (auto& l : logs.lines())
        if (l.level == spdlog::level::warn) warnings.push_back(l);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].target, log::kModels);
    EXPECT_TRUE(warnings[0].text.starts_with("Модель с " + server.base_url() + "/hub/model.bin: скачивание модели: "))
        << warnings[0].text;
    EXPECT_TRUE(warnings[0].text.ends_with(" — пробую следующий адрес"));
}

TEST_F(ModelStore, WrongDigestFromEverySource) {
    test::ServiceStandIn server;
    const std::string body = body_of(5000);
    server.fallback(test::Reply::text(200, body, "application/octet-stream"));
    auto c = config({server.base_url() + "/1", server.base_url() + "/2", server.base_url() + "/3"}, body);
    // The size still matches, so each body is accepted in full and fails only at the digest.
    c.sha256 = sha256_hex("something else");
    test::LogCapture logs;
    const auto got = ensure_model_with(c, nullptr);
    ASSERT_FALSE(got);
    const std::string corrupt = "модель скачалась повреждённой (контрольная сумма не совпала)";
    EXPECT_EQ(got.error().chain(), "не удалось скачать модель распознавания ни с одного адреса: " + corrupt +
                                       " | " + corrupt + " | " + corrupt);
    // One warning per failed source, the last one included, although no further address follows
    // it.
    std::size_t warnings = 0;
    for (auto& l : logs.lines()) warnings += l.level == spdlog::level::warn;
    EXPECT_EQ(warnings, 3U);
    EXPECT_FALSE(std::filesystem::exists(part()));
    EXPECT_FALSE(std::filesystem::exists(c.path));
    EXPECT_TRUE(delivered_wrong_file(got.error()));  // the maintenance loop waits longer after this
}

TEST_F(ModelStore, ConnectionErrorsAndStatusesAllListedInOrder) {
    test::ServiceStandIn server;
    server.on("GET", "/gone", test::Reply::status_only(500));
    const std::string body = body_of(10);
    // Three different failures in a fixed order: a refused connection, a 500, and a path the
    // server has no reply for, which it answers with 404.
    auto c = config({test::ServiceStandIn::closed_url() + "/m.bin", server.base_url() + "/gone",
                     server.base_url() + "/missing"},
                    body);
    const auto got = ensure_model_with(c, nullptr);
    ASSERT_FALSE(got);
    const std::string text = got.error().chain();
    const auto first = text.find("error sending request");
    const auto second = text.find(" | скачивание модели: HTTP status server error (500");
    const auto third = text.find(" | скачивание модели: HTTP status client error (404");
    EXPECT_NE(first, std::string::npos) << text;
    // npos is the largest value, so a missing first or second text already fails one of these two
    // comparisons. A missing third would pass them, which is why it is checked on its own.
    EXPECT_LT(first, second) << text;
    EXPECT_LT(second, third) << text;
    EXPECT_NE(third, std::string::npos) << text;
    EXPECT_FALSE(delivered_wrong_file(got.error()));  // nothing arrived that could be checked
}

// A server of our own for replies the stand-in does not make: bodies without Content-Length.
class ChunkedServer {
public:
    // Sends `body` in 64 KiB chunks; with `endless`, keeps sending after it.
    ChunkedServer(std::string body, bool endless) : body_(std::move(body)), endless_(endless) {
        // The provider is called again and again with the number of body bytes sent so far. Each
        // call sends one chunk, cut short at the end of the body: 13 MiB + 5 bytes go out as 208
        // full chunks and one of 5 bytes.
        server_.Get("/m.bin", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= body_.size() && !endless_) {
                    sink.done();
                    return true;
                }
                // In endless mode the offset wraps, so the body starts over from its first byte.
                // The body must not be empty then, as this divides by its size.
                const std::size_t at = offset % body_.size();
                const std::size_t n = std::min<std::size_t>(65536, body_.size() - at);
                sent_ += n;
                return sink.write(body_.data() + at, n);
            });
        });
        // Binding comes before the thread starts, so port_ is fixed by the time url() reads it.
        // listen_after_bind blocks until stop(), hence the thread of its own.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        server_.wait_until_ready();
    }
    ~ChunkedServer() {
        // stop() makes the listening call return; without it join() would wait forever, and
        // destroying a thread that is still joinable ends the process.
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/m.bin"; }
    std::size_t sent() const { return sent_; }

private:
    std::string body_;
    bool endless_;
    httplib::Server server_;
    int port_ = 0;
    // Atomic because the server's threads add to it while the test thread may read it.
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

TEST_F(ModelStore, ProgressEventsWithAndWithoutContentLength) {
    const std::string body = body_of(13 * MiB + 5);
    const std::uint64_t n = body.size();
    // Counts are reported at whole MiB here: 5 is the first one more than 4 above 0, and 10 the
    // first more than 4 above 5. The next would be 15, past the end, so the final event closes the
    // list.
    const Progress want = {{5 * MiB, n}, {10 * MiB, n}, {n, n}};  // grown by more than 4 MiB, then the end

    test::ServiceStandIn server;
    server.on("GET", "/m.bin", test::Reply::text(200, body, "application/octet-stream"));
    Events with_length;
    const auto a = ensure_model_with(config({server.base_url() + "/m.bin"}, body), with_length.fn());
    ASSERT_TRUE(a) << a.error().chain();
    EXPECT_EQ(with_length.got, want);

    // Without this the second call would find a file of the right size, download nothing and send
    // no events.
    std::filesystem::remove(dir_ / "models" / "model.bin");
    ChunkedServer chunked(body, false);
    Events without_length;
    const auto b = ensure_model_with(config({chunked.url()}, body), without_length.fn());
    ASSERT_TRUE(b) << b.error().chain();
    EXPECT_EQ(without_length.got, want) << "without Content-Length the model's own size is expected";
    EXPECT_EQ(read_all(*b), body);
}

TEST_F(ModelStore, BodyLongerThanExpectedStopsTheDownload) {
    const std::string body = body_of(2 * MiB);
    // The reply neither announces a length nor ends, so the download can finish only if the bytes
    // are counted against the expected size as they arrive.
    ChunkedServer endless(body, true);
    const auto got = ensure_model_with(config({endless.url()}, body), nullptr);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().chain().find("модель длиннее ожидаемых 2097152 байт"), std::string::npos)
        << got.error().chain();
    EXPECT_TRUE(delivered_wrong_file(got.error()));
    EXPECT_FALSE(std::filesystem::exists(part()));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "models" / "model.bin"));
}

TEST_F(ModelStore, TwoCallersDownloadOnce) {
    test::ServiceStandIn server;
    const std::string body = body_of(100'000);
    // The delay keeps the first download running while the second caller arrives, so the two calls
    // overlap.
    server.on("GET", "/m.bin",
              test::Reply::text(200, body, "application/octet-stream").after(std::chrono::milliseconds(200)));
    const auto c = config({server.base_url() + "/m.bin"}, body);
    std::vector<Result<std::filesystem::path>> results(2, std::filesystem::path());
    // Events holds a mutex and can't be moved, so the vector is created at its full size and must
    // not grow.
    std::vector<Events> events(2);
    {
        // Each thread writes only its own elements, and both join at the end of this block, before
        // anything is read.
        std::jthread t1([&] { results[0] = ensure_model_with(c, events[0].fn()); });
        std::jthread t2([&] { results[1] = ensure_model_with(c, events[1].fn()); });
    }
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(*r, c.path);
    }
    EXPECT_EQ(server.count("GET", "/m.bin"), 1U);
    EXPECT_EQ(events[0].got.size() + events[1].got.size(), 1U) << "the one that waited sends nothing";
    // Taking the lock shows that both callers gave it back. It is released at once so that later
    // downloads in this process don't block.
    EXPECT_TRUE(model_download_lock().try_lock());
    model_download_lock().unlock();
}

TEST_F(ModelStore, FolderThatCannotBeMade) {
    // A plain file stands where a parent folder is needed, so creating the folders fails. The Io
    // kind shows that the error comes from the file system and not from the unreachable source.
    std::ofstream(dir_ / "a-file") << "x";
    DownloadConfig c;
    c.path = dir_ / "a-file" / "models" / "model.bin";
    c.sources = {"http://127.0.0.1:1/never"};
    const auto got = ensure_model_with(c, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Io);
}

// "Twice" means both numbers of a single event, written and expected, not two events.
TEST(ModelDone, SendsTheStandardSizeTwice) {
    Events ev;
    emit_model_done(ev.fn());
    EXPECT_EQ(ev.got, (Progress{{kModelSize, kModelSize}}));
    emit_model_done(nullptr);  // no receiver: nothing happens
}

}  // namespace
}  // namespace corvanta::models

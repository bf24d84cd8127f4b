// The three upload routes end to end: the real server over a socket, the
// real ffmpeg, the generated test models and audio synthesised for them.
//
// The audio: two words of the tone-driven transcription model, each tone
// long enough (1.2 s) that the tone-driven diarizer hears it as a speaker of
// its own (the word tones fall into different speakers' bands), then a full
// stop. So the transcript, the speaker turns and their merge are all known.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "handlers/aio.hpp"
#include "http/server.hpp"
#include "runtime.hpp"
#include "harkwell_process.hpp"
#include "multipart_support.hpp"
#include "tdt_synth.hpp"
#include "test_support.hpp"

namespace harkwell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::FormField;
using test::form_body;
using namespace std::chrono_literals;

const std::vector<wrenlet::tdt_synth::Tone> kTones = {
    {"\u2581Hello", 0.16, 1.2}, {"\u2581world", 1.60, 1.2}, {".", 3.04, 0.16}};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Answer {
    int status = 0;
    std::string content_type;
    std::string body;
    json parsed() const { return json::parse(body, nullptr, false); }
};

// A model directory as the server expects it, made of links to the
// generated test models; either model can be left out.
fs::path model_dir(const fs::path& root, bool transcription, bool diarization) {
    const fs::path dir = root / "models";
    fs::create_directories(dir);
    const fs::path models = WRENLET_TEST_MODELS;
    if (transcription) fs::create_directory_symlink(models / "tdt", dir / "parakeet-redux-onnx");
    if (diarization) fs::create_symlink(models / "diar" / "nemotron3_diar_v3.onnx", dir / "nemotron3_diar_v3.onnx");
    return dir;
}

// While it lives, the test process (and a server started meanwhile, which
// inherits it) runs on at most `cpus` of the CPUs it had.
class CpuLimit {
public:
    explicit CpuLimit(int cpus) {
        sched_getaffinity(0, sizeof old_, &old_);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu = 0; cpu < CPU_SETSIZE && taken_ < cpus; ++cpu)
            if (CPU_ISSET(cpu, &old_)) {
                CPU_SET(cpu, &set);
                ++taken_;
            }
        EXPECT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    }
    ~CpuLimit() { sched_setaffinity(0, sizeof old_, &old_); }
    CpuLimit(const CpuLimit&) = delete;
    CpuLimit& operator=(const CpuLimit&) = delete;
    int taken() const { return taken_; }

private:
    cpu_set_t old_;
    int taken_ = 0;
};

class UploadRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test_root();
        fs::create_directories(root_ / "server-tmp");
        audio_ = root_ / "speech.wav";
        test::write_wav(audio_, wrenlet::tdt_synth::synthesise(kTones), 16000, 1);
    }
    void TearDown() override {
        server_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static fs::path test_root() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::random_device rd;
        return fs::temp_directory_path() / fmt::format("harkwell-routes-{}-{}", info->name(), rd());
    }

    void start(bool transcription = true, bool diarization = true, std::vector<std::string> extra = {},
               std::optional<fs::path> tmpdir = std::nullopt, const fs::path& ffmpeg = test::kFfmpegDir) {
        std::vector<std::string> args = {"-d", model_dir(root_, transcription, diarization).string(), "--ffmpeg",
                                         ffmpeg.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        server_.emplace(args, test::EnvChanges{{"TMPDIR", tmpdir.value_or(root_ / "server-tmp").string()},
                                               {"NO_COLOR", "1"},
                                               {"HARKWELL_LOG", std::nullopt}});
        ASSERT_TRUE(server_->started()) << server_->process().out();
    }

    Answer post(const std::string& path, const std::string& body,
                const std::string& content_type = "multipart/form-data; boundary=" + std::string(test::kBoundary)) {
        test::Connection connection(server_->port());
        connection.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " +
                        content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        connection.send(body);
        auto response = test::parse_response(connection.read_all(60s));
        return {response.status, response.headers.count("content-type") ? response.headers.at("content-type") : "",
                response.body};
    }

    Answer upload(const std::string& path, std::vector<FormField> extra = {}, const fs::path& file = {},
                  std::optional<std::string> name = "speech.wav") {
        std::vector<FormField> fields = {{"file", slurp(file.empty() ? audio_ : file), name}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        return post(path, form_body(fields));
    }

    std::vector<std::string> leftover_temp_files() { return test::temp_files(root_ / "server-tmp"); }

    // ffmpeg and ffprobe as the real ones, each run marked in runs_log() as
    // it begins ("+" and its arguments) and ends ("-"), held a moment so
    // that runs at once overlap.
    fs::path marking_tools() {
        const fs::path tools = root_ / "tools";
        fs::create_directories(tools);
        for (const std::string program : {"ffmpeg", "ffprobe"}) {
            test::write_script(tools / program,
                               fmt::format("echo \"+ $*\" >> {0}\nsleep 0.5\n{1} \"$@\"\nrc=$?\necho - >> {0}\nexit $rc",
                                           runs_log().string(), (test::kFfmpegDir / program).string()));
        }
        return tools;
    }
    fs::path runs_log() const { return root_ / "runs.log"; }

    // Everything the server has written so far.
    std::string log() {
        server_->process().wait_for_output("\x01 not a log line", 200ms);
        return server_->process().out();
    }

    // Waits until the server has written a line containing text.
    bool logged(std::string_view text) { return server_->process().wait_for_output(text, 5s); }

    fs::path root_;
    fs::path audio_;
    std::optional<test::Server> server_;
};


// The word entries of a transcription's or merge's segments, as
// "text start-end" lines.
std::vector<std::string> words_of(const json& segments) {
    std::vector<std::string> out;
    for (const auto& segment : segments)
        for (const auto& word : segment["words"])
            out.push_back(fmt::format("{} {}-{}", word["word"].get<std::string>(), word["start"].get<double>(),
                                      word["end"].get<double>()));
    return out;
}

std::vector<std::string> speakers_of(const json& segments) {
    std::vector<std::string> out;
    for (const auto& segment : segments)
        out.push_back(segment["speaker"].get<std::string>() + ": " + segment["text"].get<std::string>());
    return out;
}

TEST_F(UploadRoutes, TranscribeWithAndWithoutWordTimestamps) {
    start();
    const Answer words = upload("/transcribe", {{"word_timestamps", "true"}});
    ASSERT_EQ(words.status, 200) << words.body;
    EXPECT_EQ(words.content_type, "application/json");
    const json result = words.parsed();
    EXPECT_EQ(result["full_text"], "Hello world.");
    EXPECT_THAT(words_of(result["segments"]), ::testing::ElementsAre("Hello 0.16-0.48", "world 1.6-1.92", ". 3.04-3.2"));
    EXPECT_TRUE(logged("Transcribing file: speech.wav (281644 bytes, persist_model=false)")) << log();

    const Answer sentences = upload("/transcribe", {}, {}, std::nullopt);
    ASSERT_EQ(sentences.status, 200) << sentences.body;
    EXPECT_THAT(words_of(sentences.parsed()["segments"]), ::testing::ElementsAre("Hello world. 0.16-3.2"));
    EXPECT_TRUE(logged("Transcribing file: audio.wav (281644 bytes, persist_model=false)")) << log();
    EXPECT_THAT(leftover_temp_files(), ::testing::IsEmpty());
}

TEST_F(UploadRoutes, FormatsConvertedByFfmpeg) {
    start();
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"speech.flac", {"-ar", "44100", "-ac", "2"}},
        {"speech.mp3", {"-ar", "44100", "-ac", "2", "-b:a", "192k"}},
        {"speech.ogg", {"-ar", "48000"}},
        {"stereo.wav", {"-ar", "22050", "-ac", "2", "-c:a", "pcm_s16le"}},
        {"speech.m4a", {"-ar", "44100"}},
    };
    for (const auto& c : cases) {
        const fs::path file = root_ / c.name;
        std::vector<std::string> args = {"-i", audio_.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(file.string());
        test::run_ffmpeg(args);
        for (const std::string route : {"/transcribe", "/inference"}) {
            const Answer answer = upload(route, {{"word_timestamps", "1"}}, file, c.name);
            ASSERT_EQ(answer.status, 200) << c.name << " " << route << ": " << answer.body << "\n" << log();
            EXPECT_EQ(answer.parsed()["full_text"], "Hello world.") << c.name << " " << route;
        }
        EXPECT_THAT(leftover_temp_files(), ::testing::IsEmpty()) << c.name;
    }
}

TEST_F(UploadRoutes, DiarizeAnswersTheEngineResult) {
    start();
    const Answer answer = upload("/diarize", {{"word_timestamps", "true"}, {"persist_model", "yes"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json result = answer.parsed();
    ASSERT_GE(result["segments"].size(), 2u) << answer.body;
    // Each word's tone is a speaker of its own; the chord after the last
    // word adds short turns of its own.
    EXPECT_EQ(result["segments"][0]["speaker"], 1);
    EXPECT_NEAR(result["segments"][0]["start"].get<double>(), 0.16, 0.03);
    EXPECT_NEAR(result["segments"][0]["end"].get<double>(), 1.36, 0.03);
    EXPECT_EQ(result["segments"][1]["speaker"], 3);
    EXPECT_EQ(result["unique_speakers"], 3);
    EXPECT_TRUE(logged("Diarizing file: speech.wav (281644 bytes, persist_model=true)")) << log();
    EXPECT_THAT(leftover_temp_files(), ::testing::IsEmpty());
}

TEST_F(UploadRoutes, InferenceMergesWordsAndSpeakers) {
    start();
    struct Case {
        const char* name;
        std::vector<FormField> fields;
        bool sequential;
        std::vector<std::string> words;
    };
    const bool many_threads = available_threads() >= kParallelThreadThreshold;
    const Case cases[] = {
        {"parallel, no word detail", {}, !many_threads, {"Hello 0.16-0.48", "world. 1.6-3.2"}},
        {"sequential with word detail",
         {{"force_sequential", "true"}, {"word_timestamps", "on"}},
         true,
         {"Hello 0.16-0.48", "world 1.6-1.92", ". 3.04-3.2"}},
    };
    for (const auto& c : cases) {
        const Answer answer = upload("/inference", c.fields);
        ASSERT_EQ(answer.status, 200) << c.name << ": " << answer.body;
        const json result = answer.parsed();
        EXPECT_EQ(result["full_text"], "Hello world.") << c.name;
        EXPECT_THAT(speakers_of(result["segments"]), ::testing::ElementsAre("Speaker 1: Hello", "Speaker 2: world."))
            << c.name;
        EXPECT_EQ(words_of(result["segments"]), c.words) << c.name;
        EXPECT_EQ(result["language"], "auto");
        EXPECT_EQ(result["language_probability"], 1.0);
        EXPECT_EQ(result["duration"], 3.2);
        const json& runtime = result["runtime"];
        EXPECT_EQ(runtime["parallel_execution"], !c.sequential) << c.name;
        EXPECT_EQ(runtime["diarization"]["unique_speakers"], 3) << c.name;
        EXPECT_EQ(runtime["transcription"]["model"], "parakeet-redux-onnx") << c.name;
        const double total = runtime["total_analysis_time"].get<double>();
        EXPECT_NEAR(total * 100, std::round(total * 100), 1e-9) << c.name;
        EXPECT_THAT(leftover_temp_files(), ::testing::IsEmpty()) << c.name;
    }
    EXPECT_TRUE(logged("All-in-one processing: speech.wav (281644 bytes, persist_model=false, force_sequential=true)"));
    EXPECT_TRUE(logged("Running transcription and diarization sequentially"));
    if (many_threads) {
        EXPECT_TRUE(logged("Running transcription and diarization in parallel"));
        EXPECT_THAT(log(), ::testing::Not(::testing::HasSubstr("threads available"))) << log();
    }
}

TEST_F(UploadRoutes, InferenceOnFewThreadsRunsSequentially) {
    // The server inherits an affinity of 8 CPUs (or all of them when the
    // machine has fewer).
    int taken = 0;
    {
        const CpuLimit limit(8);
        taken = limit.taken();
        start();
    }

    const Answer answer = upload("/inference");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.parsed()["runtime"]["parallel_execution"], false);
    EXPECT_TRUE(logged(fmt::format("Only {} threads available (threshold 12), running sequentially", taken))) << log();
    EXPECT_TRUE(logged("persist_model=false, force_sequential=true)")) << log();
    EXPECT_THAT(leftover_temp_files(), ::testing::IsEmpty());
}

TEST_F(UploadRoutes, ErrorAnswers) {
    struct Case {
        const char* name;
        bool transcription_model;
        bool diarization_model;
        bool tmpdir_missing;
        std::string route;
        std::string body;  // empty: an upload of speech.wav
        int status;
        std::string message_prefix;
    };
    const std::string text_file = form_body({{"file", "this is no audio\n", "notes.txt"}});
    const Case cases[] = {
        {"not audio to /transcribe", true, true, false, "/transcribe", text_file, 400, "FFmpeg error: "},
        {"not audio to /diarize", true, true, false, "/diarize", text_file, 400, "FFmpeg error: "},
        {"not audio to /inference", true, true, false, "/inference", text_file, 400,
         "Transcription error: FFmpeg error: "},
        {"no diarization model, /diarize", true, false, false, "/diarize", "", 503, "Model not found at path: "},
        {"no diarization model, /inference", true, false, false, "/inference", "", 503,
         "Diarization error: Model not found at path: "},
        {"no transcription model, /transcribe", false, true, false, "/transcribe", "", 503, "Failed to load model: "},
        {"no transcription model, /inference", false, true, false, "/inference", "", 503,
         "Transcription error: Failed to load model: "},
        {"no temporary directory, /transcribe", true, true, true, "/transcribe", "", 500,
         "Failed to create temp file: No such file or directory"},
        {"no temporary directory, /diarize", true, true, true, "/diarize", "", 500,
         "Failed to create temp file: No such file or directory"},
        {"no temporary directory, /inference", true, true, true, "/inference", "", 500,
         "Failed to create temp file: No such file or directory"},
        {"no file", true, true, false, "/transcribe", form_body({{"persist_model", "1"}, {"word_timestamps", "1"}}),
         400, "No file provided"},
        {"file in capitals", true, true, false, "/inference", form_body({{"File", "x", "a.wav"}}), 400,
         "No file provided"},
        {"a body cut inside the file", true, true, false, "/diarize",
         form_body({{"file", "RIFF and more", "a.wav"}}).substr(0, 120), 400,
         "Failed to read file: Error parsing `multipart/form-data` request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.reset();
        std::error_code ignored;
        fs::remove_all(root_ / "models", ignored);
        start(c.transcription_model, c.diarization_model, {},
              c.tmpdir_missing ? std::optional(root_ / "missing") : std::nullopt);
        const Answer answer = c.body.empty() ? upload(c.route) : post(c.route, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(answer.content_type, "application/json");
        const json body = answer.parsed();
        ASSERT_TRUE(body.is_object()) << answer.body;
        ASSERT_EQ(body.size(), 2u) << answer.body;
        EXPECT_EQ(body["error"], c.status == 400 ? "Bad Request"
                                 : c.status == 503 ? "Service Unavailable"
                                                   : "Internal Server Error");
        EXPECT_THAT(body["message"].get<std::string>(), ::testing::StartsWith(c.message_prefix));
        EXPECT_THAT(leftover_temp_files(), ::testing::IsEmpty());
    }
}

TEST_F(UploadRoutes, NotMultipartIsPlainText) {
    start();
    for (const std::string route : {"/transcribe", "/diarize", "/inference"}) {
        for (const std::string type : {"application/json", "multipart/form-data", "text/plain; boundary=x"}) {
            const Answer answer = post(route, "{}", type);
            EXPECT_EQ(answer.status, 400) << route << " " << type;
            EXPECT_THAT(answer.content_type, ::testing::StartsWith("text/plain")) << route << " " << type;
            EXPECT_EQ(answer.body, "Invalid `boundary` for `multipart/form-data` request") << route << " " << type;
        }
    }
    EXPECT_THAT(log(), ::testing::Not(::testing::HasSubstr("handlers::"))) << "no handler ran";
}

TEST_F(UploadRoutes, ManyClientsAtOnce) {
    start();
    constexpr int kClients = 50;
    const std::string routes[] = {"/transcribe", "/diarize", "/inference"};
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < kClients; ++i)
        answers.push_back(std::async(std::launch::async, [&, i] { return upload(routes[i % 3]); }));
    // The health route answers while the uploads are served.
    const auto health = server_->request("GET", "/health");
    EXPECT_EQ(health.status, 200);
    for (int i = 0; i < kClients; ++i) {
        const Answer answer = answers[static_cast<std::size_t>(i)].get();
        ASSERT_EQ(answer.status, 200) << routes[i % 3] << ": " << answer.body;
        const json result = answer.parsed();
        if (i % 3 == 1)
            EXPECT_EQ(result["unique_speakers"], 3) << answer.body;
        else
            EXPECT_EQ(result["full_text"], "Hello world.") << answer.body;
    }
    EXPECT_THAT(leftover_temp_files(), ::testing::IsEmpty());
}

// The start of an upload to `route` that promises a large file and sends
// only its first bytes: the request headers, the part headers and a little
// of the content.
std::string stalled_upload_head(const std::string& route) {
    const std::string part = "--" + std::string(test::kBoundary) +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow.wav\"\r\n\r\nRIFF";
    return "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
           std::string(test::kBoundary) + "\r\nContent-Length: 100000000\r\n\r\n" + part;
}

std::size_t thread_count(pid_t pid) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) n += entry.is_directory();
    return n;
}

// Polls until the condition holds or the time is up.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST_F(UploadRoutes, StalledUploadsLeaveTheServerServing) {
    start();
    // More stalled uploads than there ever were threads to hold them.
    constexpr std::size_t kStalled = 600;
    const std::string head = stalled_upload_head("/transcribe");
    std::vector<std::unique_ptr<test::Connection>> stalled;
    for (std::size_t i = 0; i < kStalled; ++i) {
        stalled.push_back(std::make_unique<test::Connection>(server_->port()));
        ASSERT_TRUE(stalled.back()->send(head));
    }
    // Each has its temporary file once the server has taken its first bytes.
    ASSERT_TRUE(eventually([&] { return leftover_temp_files().size() == kStalled; }))
        << leftover_temp_files().size() << " of " << kStalled;

    for (int i = 0; i < 20; ++i) {
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(server_->request("GET", "/health").status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s) << "request " << i;
    }
    const Answer answer = upload("/transcribe");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.parsed()["full_text"], "Hello world.");

    // The event loops and the main thread, the pool threads the finished job
    // left (at most one per job slot), and a handful besides.
    const std::size_t loops = std::max<std::size_t>(available_threads(), 1) + 1;
    EXPECT_LE(thread_count(server_->process().pid()), loops + job_bound() + 4);

    stalled.clear();
    EXPECT_TRUE(eventually([&] { return leftover_temp_files().empty(); })) << leftover_temp_files().size();
}

TEST_F(UploadRoutes, TrickledUploadIsCutWith408) {
    start();
    test::Connection connection(server_->port());
    ASSERT_TRUE(connection.send(stalled_upload_head("/diarize")));
    // Well inside the idle limit between bytes, far below the minimum rate.
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done && connection.send("x")) std::this_thread::sleep_for(200ms);
    });
    const auto begun = std::chrono::steady_clock::now();
    auto response = test::parse_response(connection.read_all(60s));
    const auto took = std::chrono::steady_clock::now() - begun;
    done = true;
    trickle.join();
    EXPECT_EQ(response.status, 408);
    EXPECT_EQ(response.headers["connection"], "close");
    EXPECT_GE(took, limits::kBodyRateWindow - 1s);
    EXPECT_LT(took, limits::kBodyRateWindow * 2);
    EXPECT_TRUE(eventually([&] { return leftover_temp_files().empty(); })) << leftover_temp_files().size();
    EXPECT_THAT(log(), ::testing::Not(::testing::HasSubstr("Diarizing file:"))) << "no engine ran";
}

TEST_F(UploadRoutes, JobBoundHoldsWithMoreUploadsThanSlots) {
    const fs::path tools = marking_tools();
    const fs::path runs = runs_log();
    {
        // Two CPUs for the server: the bound is then two jobs.
        const CpuLimit limit(2);
        start(true, true, {}, std::nullopt, tools);
    }

    constexpr int kUploads = 6;
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < kUploads; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return upload("/transcribe"); }));
    // The queue never holds up the health route.
    ASSERT_TRUE(eventually([&] { return fs::exists(runs); }));
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(server_->request("GET", "/health").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
    for (auto& answer : answers) {
        const Answer got = answer.get();
        EXPECT_EQ(got.status, 200) << got.body;
        EXPECT_EQ(got.parsed()["full_text"], "Hello world.") << got.body;
    }
    int running = 0;
    int most = 0;
    int started = 0;
    std::istringstream lines(slurp(runs));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with('+')) most = std::max(most, ++running), ++started;
        if (line.starts_with('-')) --running;
    }
    EXPECT_GE(started, kUploads);
    EXPECT_EQ(most, 2) << "children at once";
    EXPECT_THAT(leftover_temp_files(), ::testing::IsEmpty());
}

TEST_F(UploadRoutes, AClientThatLeavesWhileQueuedStartsNoJob) {
    const fs::path tools = marking_tools();
    {
        const CpuLimit limit(2);  // two job slots
        start(true, true, {}, std::nullopt, tools);
    }
    // Two uploads take both slots.
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < 2; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return upload("/transcribe"); }));
    ASSERT_TRUE(eventually([&] { return fs::exists(runs_log()) && slurp(runs_log()).find("+ ") != std::string::npos; }));
    // A third is read whole, waits for a slot, and its client goes.
    {
        test::Connection leaving(server_->port());
        const std::string body = form_body({{"file", slurp(audio_), "gone.flac"}});
        leaving.send("POST /transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                     std::string(test::kBoundary) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                     body);
        ASSERT_TRUE(logged("Transcribing file: gone.flac")) << log();
    }
    for (auto& answer : answers) EXPECT_EQ(answer.get().status, 200);
    // Its job would have started once the others were done.
    std::this_thread::sleep_for(1500ms);
    EXPECT_THAT(slurp(runs_log()), ::testing::Not(::testing::HasSubstr(".flac")));
    EXPECT_TRUE(eventually([&] { return leftover_temp_files().empty(); })) << leftover_temp_files().size();
}

}  // namespace
}  // namespace harkwell

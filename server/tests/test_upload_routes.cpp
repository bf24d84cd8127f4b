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
#include <sys/inotify.h>

#include <csignal>
#include <set>
#include <sstream>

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

#include "audio_input.hpp"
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
using test::eventually;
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
    if (transcription && !fs::exists(dir / "parakeet-redux-onnx"))
        fs::create_directory_symlink(models / "tdt", dir / "parakeet-redux-onnx");
    if (diarization && !fs::exists(dir / "nemotron3_diar_v3.onnx"))
        fs::create_symlink(models / "diar" / "nemotron3_diar_v3.onnx", dir / "nemotron3_diar_v3.onnx");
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

    std::vector<std::string> server_args(bool transcription = true, bool diarization = true,
                                         std::vector<std::string> extra = {},
                                         const fs::path& ffmpeg = test::kFfmpegDir) {
        std::vector<std::string> args = {"-d", model_dir(root_, transcription, diarization).string(), "--ffmpeg",
                                         ffmpeg.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    static test::EnvChanges server_env(const fs::path& tmpdir) {
        return {{"TMPDIR", tmpdir.string()}, {"NO_COLOR", "1"}, {"HARKWELL_LOG", std::nullopt}};
    }

    void start(bool transcription = true, bool diarization = true, std::vector<std::string> extra = {},
               std::optional<fs::path> tmpdir = std::nullopt, const fs::path& ffmpeg = test::kFfmpegDir) {
        server_.emplace(server_args(transcription, diarization, std::move(extra), ffmpeg),
                        server_env(tmpdir.value_or(root_ / "server-tmp")));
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
    // it begins ("+" and its arguments) and ends ("-"), held `hold` seconds
    // so that runs at once overlap.
    fs::path marking_tools(double hold = 0.5) {
        const fs::path tools = root_ / "tools";
        fs::create_directories(tools);
        for (const std::string program : {"ffmpeg", "ffprobe"}) {
            test::write_script(tools / program,
                               fmt::format("echo \"+ $*\" >> {0}\nsleep {2}\n{1} \"$@\"\nrc=$?\necho - >> {0}\nexit $rc",
                                           runs_log().string(), (test::kFfmpegDir / program).string(), hold));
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

// Every container the input allow-list names and Debian's ffmpeg can write,
// made from the one synthesised sound, is transcribed to its words.
TEST_F(UploadRoutes, FormatsConvertedByFfmpeg) {
    start();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool all_in_one = false;  // also through /inference
        // Lossy codecs made for speech or music bend the closing chord of
        // the tone-driven model into tokens of their own; the words come
        // through, so only they are checked.
        std::string words_kept = {};
    };
    const Case cases[] = {
        {"speech.flac", {"-ar", "44100", "-ac", "2"}, true},
        {"speech.mp3", {"-ar", "44100", "-ac", "2", "-b:a", "192k"}, true},
        {"speech.ogg", {"-ar", "48000"}, true},
        {"stereo.wav", {"-ar", "22050", "-ac", "2", "-c:a", "pcm_s16le"}, true},
        {"speech.m4a", {"-ar", "44100"}, true},
        {"float.wav", {"-ar", "48000", "-c:a", "pcm_f32le"}},
        {"rf64.wav", {"-ar", "44100", "-ac", "2", "-rf64", "always"}},
        {"speech.w64", {"-ar", "44100"}},
        {"speech.opus", {"-c:a", "libopus"}},
        {"speech.spx", {"-c:a", "libspeex", "-ar", "32000", "-q:a", "10"}, false, "Hello world"},
        {"flac-in.oga", {"-c:a", "flac"}},
        {"speech.mp4", {"-ar", "44100"}},
        {"speech.mov", {"-c:a", "pcm_s16le"}},
        {"speech.3gp", {"-c:a", "aac"}},
        {"speech.mka", {"-ar", "44100"}},
        {"speech.webm", {}},
        {"speech.aac", {"-ar", "44100"}},
        {"speech.aiff", {"-ar", "44100"}},
        {"speech.caf", {"-c:a", "alac"}},
        {"speech.au", {}},
        {"speech.wv", {}},
        // WMA's own codec bends the tones themselves; the container with PCM.
        {"speech.asf", {"-c:a", "pcm_s16le"}},
        {"speech.avi", {"-ar", "44100"}},
        {"speech.mpg", {"-ar", "44100"}},
        {"speech.ts", {"-ar", "48000"}},
        {"speech.flv", {"-ar", "44100"}},
        {"speech.ac3", {"-ar", "48000"}},
        {"speech.eac3", {"-ar", "48000"}},
        {"speech.dts", {"-ar", "48000", "-strict", "-2"}},
        {"speech.thd", {"-ar", "48000", "-strict", "-2"}},
        {"speech.mlp", {"-ar", "48000", "-strict", "-2"}},
        {"speech.tta", {}},
        {"speech.nut", {"-c:a", "pcm_s16le"}},
        {"speech.voc", {}},
        {"speech.sox", {}},
        {"speech.sf", {"-f", "ircam"}},
    };
    for (const auto& c : cases) {
        const fs::path file = root_ / c.name;
        std::vector<std::string> args = {"-i", audio_.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(file.string());
        test::run_ffmpeg(args);
        std::vector<std::string> routes = {"/transcribe"};
        if (c.all_in_one) routes.push_back("/inference");
        for (const std::string& route : routes) {
            const Answer answer = upload(route, {{"word_timestamps", "1"}}, file, c.name);
            ASSERT_EQ(answer.status, 200) << c.name << " " << route << ": " << answer.body << "\n" << log();
            if (c.words_kept.empty()) {
                EXPECT_EQ(answer.parsed()["full_text"], "Hello world.") << c.name << " " << route;
            } else {
                EXPECT_THAT(answer.parsed()["full_text"].get<std::string>(), ::testing::StartsWith(c.words_kept))
                    << c.name << " " << route;
            }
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

// Large uploads that come as fast as the client can send them, one on every
// serving loop: each loop still answers /health between the pieces of its
// upload, and each upload's file still arrives whole.
TEST_F(UploadRoutes, HealthIsAnsweredPromptlyWhileLargeUploadsStream) {
    // Two CPUs: two serving loops, and the senders share them.
    CpuLimit cpus(2);
    start();
    constexpr std::size_t kUploads = 3;
    constexpr std::size_t kBytes = 512u << 20;
    const std::string head = "--" + std::string(test::kBoundary) +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
    const std::string tail = "\r\n--" + std::string(test::kBoundary) + "--\r\n";
    std::atomic<bool> sending{true};
    std::vector<std::future<Answer>> uploads;
    for (std::size_t i = 0; i < kUploads; ++i) {
        uploads.push_back(std::async(std::launch::async, [&] {
            test::Connection connection(server_->port());
            connection.send("POST /transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                            "Content-Type: multipart/form-data; boundary=" +
                            std::string(test::kBoundary) +
                            "\r\nContent-Length: " + std::to_string(head.size() + kBytes + tail.size()) + "\r\n\r\n" +
                            head);
            const std::string piece(1 << 20, 'x');
            for (std::size_t sent = 0; sent < kBytes; sent += piece.size()) connection.send(piece);
            connection.send(tail);
            sending = false;
            auto response = test::parse_response(connection.read_all(60s));
            return Answer{response.status, {}, response.body};
        }));
    }
    // Health requests while the bodies stream, each on a new connection
    // (so on each loop in turn), each answered well within a second.
    std::chrono::milliseconds slowest{0};
    int asked = 0;
    std::this_thread::sleep_for(100ms);
    while (sending && asked < 200) {
        const auto started = std::chrono::steady_clock::now();
        const auto health = server_->request("GET", "/health");
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        ASSERT_EQ(health.status, 200);
        slowest = std::max(slowest, took);
        ++asked;
    }
    EXPECT_GT(asked, 0);
    EXPECT_LT(slowest, 1000ms) << "after " << asked << " requests";
    for (auto& upload : uploads) {
        const Answer answer = upload.get();
        // Bytes that are not audio: the engine's probe refuses them, after
        // the whole body was taken.
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_THAT(answer.body, ::testing::HasSubstr("FFmpeg error")) << answer.body;
    }
    EXPECT_TRUE(logged(fmt::format("Transcribing file: big.bin ({} bytes", kBytes))) << log();
    EXPECT_THAT(leftover_temp_files(), ::testing::IsEmpty());
}

// An upload of many chunks, arriving in uneven pieces with pauses between
// some of them, reaches the engine as the client sent it.
TEST_F(UploadRoutes, AFileInUnevenPiecesArrivesWhole) {
    start();
    // The sound twenty times over: 4.3 MB, seventeen chunks of the file.
    constexpr int kTimes = 20;
    const std::vector<float> once = wrenlet::tdt_synth::synthesise(kTones);
    std::vector<float> samples;
    for (int i = 0; i < kTimes; ++i) samples.insert(samples.end(), once.begin(), once.end());
    const fs::path long_audio = root_ / "long.wav";
    test::write_wav(long_audio, samples, 16000, 1);
    const std::string body = form_body({{"file", slurp(long_audio), "long.wav"}, {"word_timestamps", "true"}});
    test::Connection connection(server_->port());
    connection.send("POST /transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
                    "multipart/form-data; boundary=" +
                    std::string(test::kBoundary) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    std::mt19937 random(7);
    std::size_t at = 0;
    for (int piece = 0; at < body.size(); ++piece) {
        const std::size_t size = std::min<std::size_t>(body.size() - at, 1 + random() % (300 * 1024));
        connection.send(std::string_view(body).substr(at, size));
        at += size;
        if (piece % 4 == 0) std::this_thread::sleep_for(10ms);
    }
    auto response = test::parse_response(connection.read_all(60s));
    ASSERT_EQ(response.status, 200) << response.body;
    const json result = json::parse(response.body);
    std::string text = "Hello world.";
    for (int i = 1; i < kTimes; ++i) text += " Hello world.";
    EXPECT_EQ(result["full_text"], text);
    // Each sentence where its copy of the sound is.
    const double period = static_cast<double>(once.size()) / 16000;
    ASSERT_EQ(result["segments"].size(), static_cast<std::size_t>(kTimes)) << response.body;
    for (int i = 0; i < kTimes; ++i) {
        const json& segment = result["segments"][static_cast<std::size_t>(i)];
        EXPECT_EQ(segment["text"], "Hello world.") << i;
        EXPECT_NEAR(segment["start"].get<double>(), 0.16 + i * period, 0.01) << i;
    }
    EXPECT_TRUE(logged(fmt::format("Transcribing file: long.wav ({} bytes", fs::file_size(long_audio)))) << log();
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
    // Held long enough that the third upload surely queues behind the two.
    const fs::path tools = marking_tools(1.0);
    {
        const CpuLimit limit(2);  // two job slots
        start(true, true, {}, std::nullopt, tools);
    }
    // Two uploads take both slots.
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < 2; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return upload("/transcribe"); }));
    // Both have begun their first child, so both slots are surely taken: on a
    // busy machine the second request may reach the server after the third.
    ASSERT_TRUE(eventually([&] {
        if (!fs::exists(runs_log())) return false;
        const std::string runs = slurp(runs_log());
        std::size_t begun = 0;
        for (std::size_t at = runs.find("+ "); at != std::string::npos; at = runs.find("+ ", at + 2)) ++begun;
        return begun >= 2;
    }));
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

// Watches one file for being opened or read; the events are taken without
// waiting.
class OpenWatch {
public:
    explicit OpenWatch(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_ACCESS) < 0)
            throw std::runtime_error("inotify");
    }
    ~OpenWatch() { ::close(fd_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool touched() {
        alignas(inotify_event) char buffer[4096];
        bool any = false;
        while (::read(fd_, buffer, sizeof buffer) > 0) any = true;
        return any;
    }

private:
    int fd_;
};

// A UDP and a TCP socket on 127.0.0.1 (RTP and RTCP ports side by side) that
// report whether anything reached them.
class PortWatch {
public:
    PortWatch() {
        for (;;) {
            port_ = test::free_port();
            if (port_ < 65535 && bind_all()) return;
            close_all();
        }
    }
    ~PortWatch() { close_all(); }
    PortWatch(const PortWatch&) = delete;
    PortWatch& operator=(const PortWatch&) = delete;

    std::uint16_t port() const { return port_; }

    bool reached() {
        char byte;
        for (int fd : {rtp_, rtcp_})
            if (::recv(fd, &byte, 1, MSG_DONTWAIT) >= 0) return true;
        const int accepted = ::accept4(tcp_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted >= 0) ::close(accepted);
        return accepted >= 0;
    }

private:
    static int open_bound(int type, std::uint16_t port) {
        const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }
    bool bind_all() {
        rtp_ = open_bound(SOCK_DGRAM, port_);
        rtcp_ = open_bound(SOCK_DGRAM, static_cast<std::uint16_t>(port_ + 1));
        tcp_ = open_bound(SOCK_STREAM, port_);
        return rtp_ >= 0 && rtcp_ >= 0 && tcp_ >= 0 && ::listen(tcp_, 4) == 0;
    }
    void close_all() {
        for (int* fd : {&rtp_, &rtcp_, &tcp_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    std::uint16_t port_ = 0;
    int rtp_ = -1, rtcp_ = -1, tcp_ = -1;
};

// An upload that is a playlist, a concat list or a stream description is
// refused like any file ffprobe cannot read, and what it names is never
// opened: the server reads only the bytes the client sent.
TEST_F(UploadRoutes, ListsPlaylistsAndDescriptionsAreRefusedUnread) {
    start();
    // The media a playlist names: an audio file in a container the server
    // would read were it uploaded itself.
    const fs::path segment = root_ / "segment.ts";
    test::run_ffmpeg({"-i", audio_.string(), "-c:a", "aac", segment.string()});
    const std::string playlist = fmt::format(
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXTINF:3.5,\n{}\n#EXT-X-ENDLIST\n", segment.string());
    // A concat list names a file beside the upload in the server's folder.
    const fs::path sibling = root_ / "server-tmp" / "secret.wav";
    fs::copy_file(audio_, sibling);
    const std::string concat = "ffconcat version 1.0\nfile secret.wav\n";
    PortWatch ports;
    const std::string sdp = fmt::format(
        "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=talk\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio {} RTP/AVP 0\n", ports.port());

    struct Case {
        const char* name;
        const std::string& content;
        std::vector<std::string> file_names;
    };
    const Case cases[] = {
        {"HLS playlist", playlist, {"list.m3u8", "innocent.wav"}},
        {"ffconcat list", concat, {"x.ffconcat", "x.wav"}},
        {"SDP description", sdp, {"talk.sdp", "talk.wav"}},
    };
    const std::pair<std::string, std::string> routes[] = {
        {"/transcribe", "FFmpeg error: FFPROBE execution failed: "},
        {"/diarize", "FFmpeg error: FFPROBE execution failed: "},
        {"/inference", "Transcription error: FFmpeg error: FFPROBE execution failed: "},
    };
    OpenWatch segment_watch(segment);
    OpenWatch sibling_watch(sibling);
    for (const Case& c : cases) {
        for (const std::string& name : c.file_names) {
            for (const auto& [route, message] : routes) {
                SCOPED_TRACE(fmt::format("{} as {} to {}", c.name, name, route));
                const Answer answer = post(route, form_body({{"file", c.content, name}}));
                EXPECT_EQ(answer.status, 400) << answer.body;
                const json body = answer.parsed();
                EXPECT_EQ(body["error"], "Bad Request") << answer.body;
                EXPECT_EQ(body["message"], message) << answer.body;
                EXPECT_FALSE(segment_watch.touched());
                EXPECT_FALSE(sibling_watch.touched());
                EXPECT_FALSE(ports.reached());
                EXPECT_THAT(leftover_temp_files(), ::testing::IsEmpty());
            }
        }
    }
    EXPECT_TRUE(logged("Transcription failed: FFmpeg error: FFPROBE execution failed: ")) << log();
    EXPECT_TRUE(logged("Diarization failed: FFmpeg error: FFPROBE execution failed: ")) << log();
    EXPECT_TRUE(logged("All-in-one processing failed: Transcription error: FFmpeg error: FFPROBE execution failed: "))
        << log();
    // The watches see an open when there is one.
    std::ifstream(segment).get();
    EXPECT_TRUE(segment_watch.touched());
}

// Whether pid still runs (a zombie has ended).
bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Every regular file under dir, at any depth.
std::vector<fs::path> files_under(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) files.push_back(it->path());
    return files;
}

std::uintmax_t bytes_under(const fs::path& dir) {
    std::uintmax_t total = 0;
    for (const fs::path& file : files_under(dir)) {
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        if (!ec) total += size;
    }
    return total;
}

// A WAV at 1 Hz, 16 bits: tiny on the wire, hours of audio once converted.
fs::path low_rate_wav(const fs::path& path, std::size_t seconds) {
    test::write_wav(path, std::vector<float>(seconds, 0.1f), 1, 1, false);
    return path;
}

// The most bytes the files under a folder held at once while it lives, as
// sampled every few milliseconds.
class DiskWatch {
public:
    explicit DiskWatch(fs::path dir)
        : sampler_([this, dir = std::move(dir)] {
              while (!done_) {
                  most_ = std::max<std::uintmax_t>(most_, bytes_under(dir));
                  std::this_thread::sleep_for(2ms);
              }
          }) {}
    ~DiskWatch() { most(); }
    DiskWatch(const DiskWatch&) = delete;
    DiskWatch& operator=(const DiskWatch&) = delete;

    // Stops the sampling and gives the most seen.
    std::uintmax_t most() {
        done_ = true;
        if (sampler_.joinable()) sampler_.join();
        return most_;
    }

private:
    std::atomic<bool> done_ = false;
    std::atomic<std::uintmax_t> most_ = 0;
    std::thread sampler_;
};

const std::pair<std::string, std::string> kEngineRoutes[] = {
    {"/transcribe", ""}, {"/diarize", ""}, {"/inference", "Transcription error: "}};

TEST_F(UploadRoutes, AudioOverTheBoundIsRefusedBeforeAnyConversion) {
    start();
    // 49 hours: 344 KB that would convert to 5.6 GB.
    const fs::path too_long = low_rate_wav(root_ / "long.wav", 49 * 3600);
    for (const auto& [route, prefix] : kEngineRoutes) {
        SCOPED_TRACE(route);
        DiskWatch disk(root_ / "server-tmp");
        const Answer answer = upload(route, {}, too_long, "long.wav");
        const std::uintmax_t most = disk.most();
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_EQ(answer.parsed()["message"],
                  prefix + "Failed to load audio: Audio duration 176400s exceeds the supported maximum of 172800s");
        // The upload itself and nothing beside it.
        EXPECT_LT(most, 1u << 20);
        EXPECT_THAT(leftover_temp_files(), ::testing::IsEmpty());
    }
    EXPECT_THAT(log(), ::testing::Not(::testing::HasSubstr("Converting audio"))) << log();
}

// RIFF pieces of the WAV files below: little-endian fields, the mono 16 kHz
// 32-bit float fmt chunk of the speech file, whose samples follow the
// canonical 44-byte header test::write_wav writes.
std::string le(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}
std::string fmt_chunk() { return "fmt " + le(16, 4) + le(3, 2) + le(1, 2) + le(16000, 4) + le(64000, 4) + le(4, 2) + le(32, 2); }
std::string riff(const std::string& chunks) { return "RIFF" + le(4 + chunks.size(), 4) + "WAVE" + chunks; }
// An RF64 file whose ds64 chunk gives the data size and sample count.
std::string rf64(std::uint64_t data_size, std::uint64_t samples, const std::string& chunks) {
    const std::string ds64 = "ds64" + le(28, 4) + le(4 + 36 + chunks.size(), 8) + le(data_size, 8) + le(samples, 8) + le(0, 4);
    return "RF64" + le(0xFFFFFFFF, 4) + "WAVE" + ds64 + chunks;
}

// The peak resident memory of a process, in bytes.
std::uint64_t peak_memory(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A WAV file that the WAV reader alone would read otherwise than the probe
// (and ffmpeg) is converted, so every route reads it as the probe does: here
// the speech, while the reader would take 64 MB of silence. The silence is
// never held in memory.
TEST_F(UploadRoutes, AWavIsReadAsTheProbeReadsItInBoundedMemory) {
    start();
    const std::string speech = slurp(audio_).substr(44);
    const std::string silence(64u << 20, '\0');
    struct Case {
        const char* name;
        std::string file;
    };
    const Case cases[] = {
        // ffprobe reads the last data chunk, the reader the first.
        {"two data chunks", riff(fmt_chunk() + "data" + le(silence.size(), 4) + silence + "data" +
                                 le(speech.size(), 4) + speech)},
        // ffprobe reads the ds64 size, the reader the chunk's own.
        {"understated RF64", rf64(speech.size(), speech.size() / 4,
                                  fmt_chunk() + "data" + le(speech.size() + silence.size(), 4) + speech + silence)},
    };
    const Answer plain_words = upload("/transcribe", {{"word_timestamps", "true"}});
    const Answer plain_turns = upload("/diarize");
    ASSERT_EQ(plain_words.status, 200) << plain_words.body;
    ASSERT_EQ(plain_turns.status, 200) << plain_turns.body;
    const std::uint64_t before = peak_memory(server_->process().pid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = root_ / "odd.wav";
        test::write_file(file, c.file);
        const Answer words = upload("/transcribe", {{"word_timestamps", "true"}}, file, "odd.wav");
        ASSERT_EQ(words.status, 200) << words.body;
        EXPECT_EQ(words.parsed()["segments"], plain_words.parsed()["segments"]);
        const Answer turns = upload("/diarize", {}, file, "odd.wav");
        ASSERT_EQ(turns.status, 200) << turns.body;
        EXPECT_EQ(turns.parsed()["segments"], plain_turns.parsed()["segments"]);
        EXPECT_THAT(leftover_temp_files(), ::testing::IsEmpty());
    }
    // The 64 MB would be 64 MB of samples at once, and their features. (The
    // sanitizer's quarantine keeps what is freed, so its peak says nothing.)
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(peak_memory(server_->process().pid()) - before, std::uint64_t{32} << 20);
#else
    (void)before;
#endif
    EXPECT_EQ(test::lines_with(log(), "Converting audio to mono 16kHz: 1ch 16000Hz -> 1ch 16000Hz").size(), 4u);
}

// A header that claims hours of audio over a kilobyte is read as what the
// file holds, by every route alike, at the cost of one conversion.
TEST_F(UploadRoutes, AHeaderClaimingHoursOverAKilobyteIsReadAsWhatItHolds) {
    const std::string samples = slurp(audio_).substr(44, 1000);
    const std::uint64_t hours47 = 47ull * 3600 * 16000;  // samples
    struct Case {
        const char* name;
        std::string file;
    };
    const Case cases[] = {
        {"RF64 sample count", rf64(4 * hours47, hours47, fmt_chunk() + "data" + le(0xFFFFFFFF, 4) + samples)},
        {"RF64 data size", rf64(4 * hours47, 0, fmt_chunk() + "data" + le(0xFFFFFFFF, 4) + samples)},
        {"data chunk past the end", riff(fmt_chunk() + "data" + le(0xFFFFFF00, 4) + samples)},
    };
    start(true, true, {}, std::nullopt, marking_tools(0.0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = root_ / "claims.wav";
        test::write_file(file, c.file);
        ASSERT_LT(c.file.size(), 1200u);
        std::set<int> statuses;
        for (const auto& [route, prefix] : kEngineRoutes) {
            fs::remove(runs_log());
            const Answer answer = upload(route, {}, file, "claims.wav");
            statuses.insert(answer.status);
            EXPECT_EQ(answer.status, 200) << route << ": " << answer.body;
            // A probe, at most one conversion and the probe of its result, per engine.
            EXPECT_LE(test::lines_with(slurp(runs_log()), "+ ").size(), route == "/inference" ? 6u : 3u) << route;
        }
        EXPECT_EQ(statuses.size(), 1u) << "every route alike";
        EXPECT_THAT(leftover_temp_files(), ::testing::IsEmpty());
    }
}

// A FLAC file whose header claims a minute while it holds two hours: its
// conversion stops a margin past the claim, and it is refused, having taken
// no more disk than that.
TEST_F(UploadRoutes, AnUnderstatedFlacIsStoppedAtItsBound) {
    const fs::path flac = root_ / "under.flac";
    test::run_ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "7200", "-c:a", "flac", flac.string()});
    std::string bytes = slurp(flac);
    // STREAMINFO's total sample count: the low 36 bits of bytes 18 to 25.
    std::uint64_t fields = 0;
    for (int i = 18; i < 26; ++i) fields = (fields << 8) | static_cast<unsigned char>(bytes[i]);
    fields = (fields & ~((std::uint64_t{1} << 36) - 1)) | (60 * 16000);
    for (int i = 25; i >= 18; --i, fields >>= 8) bytes[i] = static_cast<char>(fields & 0xFF);
    test::write_file(flac, bytes);
    start();
    for (const auto& [route, prefix] : kEngineRoutes) {
        SCOPED_TRACE(route);
        DiskWatch disk(root_ / "server-tmp");
        const Answer answer = upload(route, {}, flac, "under.flac");
        const std::uintmax_t most = disk.most();
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_EQ(answer.parsed()["message"], prefix + "Failed to load audio: Audio runs past the 60s its header claims");
        // The upload and 90 s of conversion (two of them for /inference),
        // where the whole would be 230 MB.
        EXPECT_LT(most, bytes.size() + 2 * wav_bytes(90.0) + (1u << 20));
        EXPECT_THAT(leftover_temp_files(), ::testing::IsEmpty());
    }
}

// Containers without a duration in their header, whose loud start makes
// ffprobe's guess from the bit rate of the first frames far too short: the
// guess is no claim of the file's, so each is read whole, to the speech at
// its end, by every route. (The speech has a transcription piece of its own,
// whose features the noise and the digital silence before it do not bend.)
TEST_F(UploadRoutes, ADurationGuessedFromTheBitRateIsNoClaim) {
    constexpr double kLead = 240.0;
    const std::vector<float> late = wrenlet::tdt_synth::synthesise(
        {{"\u2581Hello", 5.16, 1.2}, {"\u2581world", 6.60, 1.2}, {".", 8.04, 0.16}});
    const double held = kLead + static_cast<double>(late.size()) / 16000;
    const double spoken_to = kLead + 8.2;  // the end of the full stop
    const fs::path speech = root_ / "late.wav";
    test::write_wav(speech, late, 16000, 1);
    const fs::path source = root_ / "long.wav";
    test::run_ffmpeg({"-f", "lavfi", "-i", "anoisesrc=r=16000:d=5:a=0.5", "-f", "lavfi", "-i",
                      fmt::format("anullsrc=r=16000:cl=mono,atrim=0:{}", kLead - 5), "-i", speech.string(),
                      "-filter_complex", "[0][1][2]concat=n=3:v=0:a=1", "-ac", "1", source.string()});
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"adts.aac", {"-c:a", "aac", "-b:a", "128k"}},
        {"noxing.mp3", {"-c:a", "libmp3lame", "-q:a", "4", "-write_xing", "0"}},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = root_ / c.name;
        std::vector<std::string> args = {"-i", source.string(), "-ar", "44100"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(file.string());
        test::run_ffmpeg(args);
        // Taken as a claim, the guess would stop the conversion long before the speech.
        const auto probed = ffprobe_probe(test::kFfmpegDir, file);
        ASSERT_TRUE(probed.has_value()) << probed.error().display();
        ASSERT_LT(conversion_limit(probed->duration), kLead) << probed->duration;

        const Answer words = upload("/transcribe", {{"word_timestamps", "true"}}, file, c.name);
        ASSERT_EQ(words.status, 200) << words.body;
        EXPECT_THAT(words.parsed()["full_text"].get<std::string>(), ::testing::EndsWith("Hello world."));
        EXPECT_NEAR(words.parsed()["duration"].get<double>(), spoken_to, 0.1) << words.body;

        const Answer turns = upload("/diarize", {}, file, c.name);
        ASSERT_EQ(turns.status, 200) << turns.body;
        ASSERT_FALSE(turns.parsed()["segments"].empty()) << turns.body;
        EXPECT_NEAR(turns.parsed()["segments"].back()["end"].get<double>(), held, 0.5) << turns.body;

        const Answer merged = upload("/inference", {}, file, c.name);
        ASSERT_EQ(merged.status, 200) << merged.body;
        EXPECT_NEAR(merged.parsed()["duration"].get<double>(), spoken_to, 0.1) << merged.body;
        EXPECT_THAT(speakers_of(merged.parsed()["segments"]).back(), ::testing::EndsWith(": world.")) << merged.body;
        EXPECT_THAT(leftover_temp_files(), ::testing::IsEmpty());
    }
}

TEST_F(UploadRoutes, AClientThatLeavesMidConversionStopsTheWork) {
    start();
    // 20 hours: seconds of conversion writing gigabytes.
    const fs::path slow = low_rate_wav(root_ / "slow.wav", 20 * 3600);
    const std::string form = form_body({{"file", slurp(slow), "slow.wav"}});
    const pid_t server = server_->process().pid();
    const auto converting = [&] {
        for (const auto& [pid, name] : test::children_of(server))
            if (name == "ffmpeg") return true;
        return false;
    };
    // Whatever follows the closing boundary is read past while the work
    // runs, so the close behind it is seen too.
    for (const std::size_t epilogue : {std::size_t{0}, std::size_t{2} << 20})
    for (const auto& [route, prefix] : kEngineRoutes) {
        SCOPED_TRACE(route + " epilogue " + std::to_string(epilogue));
        const std::string body = form + std::string(epilogue, 'e');
        {
            test::Connection connection(server_->port());
            connection.send("POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                            std::string(test::kBoundary) + "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body);
            ASSERT_TRUE(eventually(converting, 20s)) << log();
        }
        // Gone within a second of the close: the children and every file.
        EXPECT_TRUE(eventually([&] { return test::children_of(server).empty() && files_under(root_ / "server-tmp").empty(); },
                               1s))
            << "children " << test::children_of(server).size() << ", files " << files_under(root_ / "server-tmp").size()
            << "\n" << log();
        ASSERT_TRUE(logged("Client closed the connection, request abandoned")) << log();
    }
    // Each departure is one ordinary line, and no error is made of it: no
    // failure of the engine, no 500 written to nobody.
    const std::string lines = log();
    std::size_t departures = 0;
    for (std::size_t at = lines.find(" INFO "); at != std::string::npos; at = lines.find(" INFO ", at + 1))
        departures += lines.compare(lines.find(": ", at) + 2, 47, "Client closed the connection, request abandoned") == 0;
    EXPECT_EQ(departures, 2 * std::size(kEngineRoutes)) << "one per route and epilogue\n" << lines;
    EXPECT_THAT(lines, ::testing::Not(::testing::HasSubstr("ERROR"))) << lines;
    EXPECT_THAT(lines, ::testing::Not(::testing::HasSubstr("response failed"))) << lines;
    // The server goes on serving.
    const Answer answer = upload("/transcribe");
    EXPECT_EQ(answer.status, 200) << answer.body;
}

TEST_F(UploadRoutes, AKilledServersChildrenDieAndItsFolderGoesAtTheNextStart) {
    const fs::path tmp = root_ / "server-tmp";
    // A second server in the same temporary directory, alive throughout.
    test::Server live(server_args(), server_env(tmp));
    ASSERT_TRUE(live.started());
    const auto folders = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp)) names.insert(entry.path().filename().string());
        return names;
    };
    const std::set<std::string> live_folder = folders();
    ASSERT_EQ(live_folder.size(), 1u);
    EXPECT_THAT(*live_folder.begin(), ::testing::MatchesRegex("harkwell-[A-Za-z0-9]{6}"));

    start();
    const pid_t server = server_->process().pid();
    const fs::path slow = low_rate_wav(root_ / "slow.wav", 20 * 3600);
    const std::string body = form_body({{"file", slurp(slow), "slow.wav"}});
    test::Connection connection(server_->port());
    connection.send("POST /transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                    std::string(test::kBoundary) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body);
    pid_t ffmpeg = -1;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& [pid, name] : test::children_of(server))
                if (name == "ffmpeg") ffmpeg = pid;
            return ffmpeg > 0;
        },
        20s));
    const std::set<std::string> both = folders();
    ASSERT_EQ(both.size(), 2u);
    server_->process().kill();
    EXPECT_TRUE(eventually([&] { return !running(ffmpeg); }, 1s)) << "ffmpeg outlived the server";
    // The killed server's folder stays until the next start, which removes it
    // and only it.
    EXPECT_EQ(folders(), both);
    start();
    std::set<std::string> after = folders();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_TRUE(after.contains(*live_folder.begin()));
    for (const std::string& name : both) {
        if (name != *live_folder.begin()) {
            EXPECT_FALSE(after.contains(name)) << name;
        }
    }
}

// A server ended by a termination signal leaves nothing in the temporary
// directory, the inference runtime's own files included.
TEST_F(UploadRoutes, ATerminatedServerLeavesTheTemporaryDirectoryEmpty) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        start();
        const Answer answer = upload("/inference");
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_FALSE(fs::is_empty(root_ / "server-tmp"));
        const test::Exit exit = server_->process().end_with(sig);
        EXPECT_EQ(exit.signal, sig);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(root_ / "server-tmp")) left.push_back(entry.path().filename());
        EXPECT_THAT(left, ::testing::IsEmpty());
    }
}


// A signal that comes while /transcribe cuts its pieces meets pieces that
// the engine deletes as their ffmpeg is killed: the folder still goes, with
// every piece, whatever the signal and wherever in the cutting it comes.
TEST_F(UploadRoutes, AnEndingSignalWhilePiecesAreCutLeavesNoFolder) {
    // An hour at 1 Hz: 7 KB sent, fifteen 240 s pieces to cut.
    const fs::path hour = low_rate_wav(root_ / "hour.wav", 3600);
    const std::string body = form_body({{"file", slurp(hour), "hour.wav"}});
    const fs::path tmp = root_ / "server-tmp";
    constexpr int kTrials = 12;
    const int signals[] = {SIGTERM, SIGHUP, SIGINT, SIGUSR1};
    for (int trial = 0; trial < kTrials; ++trial) {
        const int sig = signals[trial % std::size(signals)];
        // The upload, the converted audio, then one to three pieces.
        const std::size_t files = 3 + static_cast<std::size_t>(trial % 3);
        SCOPED_TRACE(fmt::format("trial {}, signal {}, at {} files", trial, sig, files));
        start();
        test::Connection connection(server_->port());
        connection.send("POST /transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                        std::string(test::kBoundary) + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body);
        ASSERT_TRUE(eventually([&] { return files_under(tmp).size() >= files; }, 30s)) << log();
        const test::Exit exit = server_->process().end_with(sig);
        EXPECT_EQ(exit.signal, sig);
        std::vector<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(tmp)) left.push_back(entry.path().string());
        ASSERT_THAT(left, ::testing::IsEmpty());
    }
}

}  // namespace
}  // namespace harkwell

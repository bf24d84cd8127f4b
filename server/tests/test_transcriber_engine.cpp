#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include "audio_input.hpp"
#include "tdt_synth.hpp"
#include "test_support.hpp"
#include "transcriber/engine.hpp"

namespace harkwell {
namespace {

namespace synth = wrenlet::tdt_synth;
using test::kFfmpegDir;
using test::lines_with;
using test::ScopedTmpDir;
using Kind = TranscriberError::Kind;

const std::filesystem::path kModelDir = WRENLET_TEST_MODELS;
constexpr const char* kModelName = "tdt";
constexpr std::size_t kFrame = synth::kFrameSamples;

// The tones of "Hello, world. the quick brown fox? in": two closed sentences
// and an open one that the end of the piece closes.
const std::vector<synth::Tone> kSentenceTones{
    {"\u2581Hello", 0.16, 0.32}, {",", 0.48, 0.08},        {"\u2581world", 0.64, 0.40}, {".", 1.12, 0.16},
    {"\u2581the", 1.44, 0.16},   {"\u2581quick", 1.76, 0.24}, {"\u2581brown", 2.16, 0.24}, {"\u2581fox", 2.56, 0.24},
    {"?", 2.96, 0.08},           {"\u2581in", 3.20, 0.16},
};

// Exactly `frames` encoder frames of audio holding a token at frame 2 and one
// ending 2 frames before the content's end, the layout the recipe needs to
// fill a clip of that length (content + a quarter of it as chord + 2).
std::vector<float> block(std::size_t frames, std::string_view first, std::string_view last) {
    std::size_t content = 0;
    while (content + std::max<std::size_t>(4, (content + 3) / 4) + 2 < frames) ++content;
    if (content + std::max<std::size_t>(4, (content + 3) / 4) + 2 != frames) throw std::logic_error("no layout");
    const double end = static_cast<double>(content - 2) * synth::kFrameSeconds;
    std::vector<synth::Tone> tones{{first, 0.16, 0.32}, {last, end - 0.32, 0.32}};
    auto samples = synth::synthesise(tones);
    if (samples.size() != frames * kFrame) throw std::logic_error("block length");
    return samples;
}

void append(std::vector<float>& to, const std::vector<float>& samples) { to.insert(to.end(), samples.begin(), samples.end()); }

// What a word of the model at [start, end) in a piece at offset reads as.
Word expected_word(std::string text, float start, float end, double offset) {
    return shift_item(wrenlet::TimedToken{std::move(text), start, end}, offset);
}

class TranscriberEngineTest : public ::testing::Test {
protected:
    TranscriberEngineTest() : inputs_(tmp_.path() / "inputs") {
        std::filesystem::create_directory(inputs_);
        // Uploads live outside TMPDIR so that only the engine's own files count there.
        ::setenv("TMPDIR", (tmp_.path() / "tmp").c_str(), 1);
        std::filesystem::create_directory(tmp_.path() / "tmp");
    }

    // The engine's temporary files left in TMPDIR. (ONNX Runtime itself
    // drops a debug log there when it loads some models; that is not ours.)
    std::vector<std::string> leftovers() const { return test::temp_files(tmp_.path() / "tmp"); }

    std::filesystem::path wav(const std::string& name, const std::vector<float>& samples, bool float_samples = false) {
        const auto path = inputs_ / name;
        test::write_wav(path, samples, 16000, 1, float_samples);
        return path;
    }

    TranscriberEngine engine(std::optional<std::filesystem::path> ffmpeg = kFfmpegDir,
                             std::string model = kModelName) {
        return TranscriberEngine(kModelDir, std::move(model), std::move(ffmpeg), wrenlet::ExecutionProvider::Cpu);
    }

    ScopedTmpDir tmp_;
    std::filesystem::path inputs_;
};

TEST_F(TranscriberEngineTest, WordsAndSentenceSegmentsFromConvertedAndDirectUploads) {
    const auto samples = synth::synthesise(kSentenceTones);
    const auto direct = wav("Clip.WAV", samples, true);
    const auto converted = inputs_ / "talk.flac";
    test::run_ffmpeg({"-i", direct.string(), "-ar", "44100", "-ac", "2", converted.string()});

    std::vector<Word> words;
    for (const auto& e : synth::predict(kSentenceTones)) {
        std::string text = e.text.starts_with("\u2581") ? e.text.substr(3) : e.text;
        words.push_back(expected_word(std::move(text), e.start, e.end, 0.0));
    }
    const auto segment = [&](std::size_t first, std::size_t last, std::string text) {
        std::vector<Word> w(words.begin() + static_cast<long>(first), words.begin() + static_cast<long>(last) + 1);
        return TranscriptSegment{std::move(text), round_centi(w.front().start), round_centi(w.back().end), w};
    };
    const std::vector<TranscriptSegment> expected{segment(0, 3, "Hello, world."), segment(4, 8, "the quick brown fox?"),
                                                  segment(9, 9, "in")};

    for (const auto& input : {direct, converted}) {
        const std::string name = input.filename().string();
        test::LogCapture log(tmp_.path() / "log.txt");
        auto e = engine();
        auto result = e.transcribe_file(input, true, false);
        ASSERT_TRUE(result.has_value()) << name << ": " << result.error().display();
        EXPECT_EQ(result->segments, expected) << name;
        EXPECT_EQ(result->full_text, "Hello, world. the quick brown fox? in") << name;
        EXPECT_EQ(result->duration, expected.back().end) << name;
        EXPECT_EQ(result->language, "auto");
        EXPECT_EQ(result->runtime.chunks, 1u) << name;
        EXPECT_EQ(result->runtime.model, "tdt");
        EXPECT_TRUE(std::filesystem::exists(input)) << name << ": the upload is never removed";
        EXPECT_TRUE(leftovers().empty()) << name;
        const std::string text = log.text();
        if (input == direct) {
            EXPECT_EQ(lines_with(text, "Audio already in correct format: \"" + direct.string() + "\"").size(), 1u) << text;
            EXPECT_TRUE(lines_with(text, "Converting").empty()) << text;
        } else {
            EXPECT_EQ(lines_with(text, " INFO harkwell_rs::transcriber::engine: Converting audio to mono 16kHz: 2ch "
                                       "44100Hz -> 1ch 16000Hz").size(),
                      1u)
                << text;
        }
        EXPECT_EQ(lines_with(text, "DEBUG harkwell_rs::transcriber::engine: Chunk at offset 0.00s: text='Hello, world. "
                                   "the quick brown fox? in', tokens=[\"Hello\", \",\", \"world\", \".\", \"the\", "
                                   "\"quick\", \"brown\", \"fox\", \"?\", \"in\"]").size(),
                  1u)
            << text;
    }
}

TEST_F(TranscriberEngineTest, SentenceModeMakesOneWordPerSentence) {
    const auto input = wav("talk.wav", synth::synthesise(kSentenceTones));
    auto e = engine();
    auto result = e.transcribe_file(input, false, false);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    ASSERT_EQ(result->segments.size(), 3u);
    const char* texts[] = {"Hello, world.", "the quick brown fox?", "in"};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(result->segments[i].words.size(), 1u) << i;
        EXPECT_EQ(result->segments[i].text, texts[i]);
        EXPECT_EQ(result->segments[i].words[0].word, texts[i]);
    }
    EXPECT_EQ(result->segments[0].start, 0.16);
    EXPECT_EQ(result->segments[0].end, 1.28);
    EXPECT_EQ(result->full_text, "Hello, world. the quick brown fox? in");
}

TEST_F(TranscriberEngineTest, LongAudioIsCutIntoPiecesOfAtMost240Seconds) {
    const auto b240 = block(3000, "\u2581Hello", "\u2581world");  // 240 s
    const auto b120 = block(1500, "\u2581the", "\u2581fox");      // 120 s
    auto short_piece = synth::synthesise({{"\u2581Hello", 0.16, 0.16}});
    short_piece.resize(16000);  // 1 s
    const float world_start = static_cast<float>((3000 - 600 - 2 - 2 - 4) * synth::kFrameSeconds);
    const float fox_start = static_cast<float>((1500 - 300 - 2 - 2 - 4) * synth::kFrameSeconds);

    struct Case {
        const char* name;
        std::vector<std::vector<float>> parts;
        std::uint64_t chunks;
        std::vector<Word> words;
    };
    const Word hello0 = expected_word("Hello", 0.16f, 0.48f, 0.0);
    const Word world0 = expected_word("world", world_start, world_start + 0.32f, 0.0);
    const std::vector<Case> cases{
        {"240.0 s: one piece, the file itself", {b240}, 1, {hello0, world0}},
        {"240.5 s: one piece, the last half second dropped", {b240, std::vector<float>(8000, 0.0f)}, 1,
         {hello0, world0}},
        {"241.0 s: pieces at 0 and 240", {b240, short_piece}, 2,
         {hello0, world0, expected_word("Hello", 0.16f, 0.32f, 240.0)}},
        {"600 s: pieces at 0, 240 and 480", {b240, b240, b120}, 3,
         {hello0, world0, expected_word("Hello", 0.16f, 0.48f, 240.0),
          expected_word("world", world_start, world_start + 0.32f, 240.0), expected_word("the", 0.16f, 0.48f, 480.0),
          expected_word("fox", fox_start, fox_start + 0.32f, 480.0)}},
    };
    for (const Case& c : cases) {
        std::vector<float> samples;
        for (const auto& part : c.parts) append(samples, part);
        const auto input = wav("long.wav", samples);
        test::LogCapture log(tmp_.path() / "log.txt");
        auto e = engine();
        auto result = e.transcribe_file(input, true, false);
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
        EXPECT_EQ(result->runtime.chunks, c.chunks) << c.name;
        std::vector<Word> words;
        for (const auto& segment : result->segments) words.insert(words.end(), segment.words.begin(), segment.words.end());
        EXPECT_EQ(words, c.words) << c.name;
        // A piece ends its open segment: one segment per piece here.
        EXPECT_EQ(result->segments.size(), c.chunks) << c.name;
        EXPECT_TRUE(leftovers().empty()) << c.name;
        const std::string text = log.text();
        if (c.chunks > 1) {
            EXPECT_EQ(lines_with(text, "using chunked processing").size(), 1u) << c.name;
            EXPECT_EQ(lines_with(text, "DEBUG harkwell_rs::transcriber::engine: Created chunk").size(), c.chunks);
        }
    }
    // The piece at 240 s reports its words shifted by 240 s, rounded in 32 bits.
    EXPECT_EQ(expected_word("x", 1.234f, 1.3f, 240.0).start, 241.23);
}

TEST_F(TranscriberEngineTest, UnknownDurationIsCutByWhatTheFileHoldsAndAbsurdOnesAreRefused) {
    // 320 s: the probe cannot tell, the converted file holds two pieces'
    // worth, and no piece is longer than a piece.
    auto samples = block(3000, "\u2581Hello", "\u2581world");
    append(samples, block(1000, "\u2581the", "\u2581fox"));
    const auto input = wav("long.wav", samples);
    const auto unknown = test::wrapped_ffprobe_dir(tmp_.path() / "unknown", R"(s/"duration": "[^"]*"/"duration": "N\/A"/)");
    auto e = engine(unknown);
    auto result = e.transcribe_file(input, true, false);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->runtime.chunks, 2u);
    ASSERT_EQ(result->segments.size(), 2u);
    EXPECT_EQ(result->segments[0].text, "Hello world");
    EXPECT_EQ(result->segments[1].text, "the fox");
    EXPECT_EQ(result->segments[1].words[0].start, 240.16);

    const auto mp3 = inputs_ / "talk.mp3";
    test::make_tone(mp3, 2.0, 44100, 2);
    for (const char* duration : {"inf", "1e12", "172801"}) {
        const auto dir = test::wrapped_ffprobe_dir(tmp_.path() / duration,
                                                   std::string(R"(s/"duration": "[^"]*"/"duration": ")") + duration + "\"/");
        auto absurd = engine(dir).transcribe_file(mp3, true, false);
        ASSERT_FALSE(absurd.has_value()) << duration;
        EXPECT_EQ(absurd.error().kind(), Kind::AudioLoadError) << duration;
        EXPECT_TRUE(absurd.error().display().starts_with("Failed to load audio: Audio duration")) << absurd.error().display();
        EXPECT_TRUE(leftovers().empty()) << duration;
    }
}

// The conversion and the pieces each hold their most in the disk budget
// while their files live; a run they do not fit in is refused as busy (503),
// leaving nothing behind, and what it held goes back.
TEST_F(TranscriberEngineTest, ARunPastTheDiskBudgetIsBusy) {
    // 2 s exactly, converted for its rate and channels.
    const auto stereo = inputs_ / "stereo.wav";
    test::write_wav(stereo, std::vector<float>(2 * 2 * 44100, 0.0f), 44100, 2, false);
    auto samples = block(3000, "\u2581Hello", "\u2581world");
    append(samples, block(1000, "\u2581the", "\u2581fox"));
    const auto long_wav = wav("long.wav", samples);  // 320 s, read directly
    struct Case {
        const char* name;
        std::filesystem::path input;
        std::uint64_t budget;
        bool busy;
    };
    const Case cases[] = {
        {"conversion past the budget", stereo, wav_bytes(conversion_limit(2.0)) - 1, true},
        {"conversion within it", stereo, wav_bytes(conversion_limit(2.0)), false},
        {"pieces past the budget", long_wav, wav_bytes(320.0), true},
        {"pieces within it", long_wav, wav_bytes(320.0) + 2 * wav_bytes(0.0), false},
    };
    for (const Case& c : cases) {
        conversion_budget().reset(c.budget);
        auto result = engine().transcribe_file(c.input, true, false);
        EXPECT_EQ(conversion_budget().in_use(), 0u) << c.name;
        EXPECT_TRUE(leftovers().empty()) << c.name;
        if (!c.busy) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().kind(), Kind::Busy) << c.name;
        EXPECT_EQ(result.error().display(), "Server busy: " + no_disk_room_text()) << c.name;
    }
    conversion_budget().reset(DiskBudget::kUnlimited);
}

// A run whose client has gone stops where it is: here while it waits for
// the model another run holds, its pieces already cut. It ends soon after
// the stop, its files gone; a run stopped before it starts does nothing.
TEST_F(TranscriberEngineTest, AStoppedRunEndsAndLeavesNoTemporaryFile) {
    // 500 s of a stereo 44.1 kHz FLAC: a conversion and three pieces.
    const auto long_wav = wav("long.wav", std::vector<float>(500 * 16000, 0.0f));
    const auto upload = inputs_ / "long.flac";
    test::run_ffmpeg({"-i", long_wav.string(), "-ar", "44100", "-ac", "2", upload.string()});
    TranscriberEngine e = engine();

    std::stop_source before;
    before.request_stop();
    auto refused = e.transcribe_file(upload, false, false, before.get_token());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "FFmpeg error: IO error: Operation canceled");
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());

    std::stop_source stop;
    std::optional<std::expected<TranscriptionResult, TranscriberError>> outcome;
    test::LogCapture log(tmp_.path() / "log.txt");
    {
        auto held = e.model_slot().lock();
        ASSERT_TRUE(held.has_value());
        std::thread run([&] { outcome = e.transcribe_file(upload, false, false, stop.get_token()); });
        // The last piece reported cut: its ffmpeg has been waited for, so
        // the run now waits for the model. (An ffmpeg that has exited but
        // is not yet waited for is no sign: a stop then still ends the cut.)
        const auto written = [&] {
            return !lines_with(log.text(), "Created chunk 3: ").empty() && test::children_of(::getpid()).empty();
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!written() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(leftovers().size(), 4u);
        const auto asked = std::chrono::steady_clock::now();
        stop.request_stop();
        run.join();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    }
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().display(), "IO error: Operation canceled");
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(TranscriberEngineTest, PiecePlan) {
    struct Case {
        double duration;
        std::vector<PieceSpan> pieces;
    };
    const Case cases[] = {
        {240.5, {{0, 240}}},
        {241.0, {{0, 240}, {240, 1}}},
        {600.0, {{0, 240}, {240, 240}, {480, 120}}},
        {480.99, {{0, 240}, {240, 240}}},
        {std::nan(""), {}},
        {kMaxAudioSeconds, std::vector<PieceSpan>(720, PieceSpan{})},
    };
    for (const Case& c : cases) {
        auto plan = plan_pieces(c.duration);
        ASSERT_TRUE(plan.has_value()) << c.duration;
        if (c.duration == kMaxAudioSeconds) {
            EXPECT_EQ(plan->size(), 720u);
            continue;
        }
        EXPECT_EQ(*plan, c.pieces) << c.duration;
    }
    for (double absurd : {kMaxAudioSeconds + 1, 1e300, std::numeric_limits<double>::infinity()}) {
        auto plan = plan_pieces(absurd);
        ASSERT_FALSE(plan.has_value()) << absurd;
        EXPECT_EQ(plan.error().kind(), Kind::AudioLoadError);
    }
}

TEST_F(TranscriberEngineTest, PersistModelKeepsItForTheNextRun) {
    const auto input = wav("talk.wav", synth::synthesise(kSentenceTones));
    test::LogCapture log(tmp_.path() / "log.txt");
    auto e = engine();
    const unsigned threads = std::thread::hardware_concurrency();
    const std::uint64_t expected_threads = threads == 0 ? 8 : std::min(threads, 12u);

    auto first = e.transcribe_file(input, true, true);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_TRUE((**e.model_slot().lock()).has_value());
    auto second = e.transcribe_file(input, true, false);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->runtime.load_time, 0.0);
    EXPECT_EQ(second->segments, first->segments);
    EXPECT_FALSE((**e.model_slot().lock()).has_value());
    auto third = e.transcribe_file(input, true, false);
    ASSERT_TRUE(third.has_value());

    const std::string text = log.text();
    const std::string target = " INFO harkwell_rs::transcriber::engine: ";
    EXPECT_EQ(lines_with(text, target + fmt::format("Loading model (persist_model=true, threads={}, provider=Cpu)",
                                                    expected_threads)).size(), 1u) << text;
    EXPECT_EQ(lines_with(text, target + "Using cached model (persist_model=false)").size(), 1u) << text;
    EXPECT_EQ(lines_with(text, target + "Loading model (persist_model=false").size(), 1u) << text;
    EXPECT_EQ(lines_with(text, target + "Unloading model after transcription to free memory").size(), 2u) << text;
    const auto json = to_json(*second).dump();
    EXPECT_NE(json.find(R"("language_probability":1.0,)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("runtime":{"transcription":{"load_time":0.0,)"), std::string::npos) << json;
}

TEST_F(TranscriberEngineTest, PreloadFillsTheSlotOnce) {
    test::LogCapture log(tmp_.path() / "log.txt");
    auto e = engine();
    ASSERT_TRUE(e.preload().has_value());
    ASSERT_TRUE(e.preload().has_value());
    const auto input = wav("talk.wav", synth::synthesise(kSentenceTones));
    auto result = e.transcribe_file(input, true, false);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->runtime.load_time, 0.0);
    const std::string text = log.text();
    EXPECT_EQ(lines_with(text, "Pre-loading transcription model (threads=").size(), 1u) << text;
    EXPECT_EQ(lines_with(text, "Transcription model loaded in ").size(), 1u) << text;
    EXPECT_EQ(lines_with(text, "Transcription model already loaded").size(), 1u) << text;
    EXPECT_EQ(lines_with(text, "Using cached model (persist_model=false)").size(), 1u) << text;
}

TEST_F(TranscriberEngineTest, FailuresLeaveNoTemporaryFile) {
    const auto mp3 = inputs_ / "talk.mp3";
    test::make_tone(mp3, 2.0, 44100, 2);
    const auto not_audio = inputs_ / "notes.txt";
    test::write_file(not_audio, "plain words");

    struct Case {
        const char* name;
        std::optional<std::filesystem::path> ffmpeg;
        std::string model;
        std::filesystem::path input;
        Kind kind;
        std::string display_prefix;
    };
    const std::string missing_model = (kModelDir / "missing").string();
    const Case cases[] = {
        {"no ffmpeg directory", std::nullopt, kModelName, mp3, Kind::FFmpegError,
         "FFmpeg error: FFMPEG directory not found - audio conversion unavailable"},
        {"not audio", kFfmpegDir, kModelName, not_audio, Kind::FFmpegError, "FFmpeg error: FFPROBE execution failed: "},
        {"missing programs", tmp_.path(), kModelName, mp3, Kind::FFmpegError,
         "FFmpeg error: IO error: No such file or directory"},
        {"missing model folder", kFfmpegDir, "missing", mp3, Kind::ModelLoadError, "Failed to load model: "},
    };
    for (const Case& c : cases) {
        auto e = engine(c.ffmpeg, c.model);
        auto result = e.transcribe_file(c.input, true, false);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().kind(), c.kind) << c.name;
        EXPECT_TRUE(result.error().display().starts_with(c.display_prefix)) << c.name << ": " << result.error().display();
        EXPECT_TRUE(leftovers().empty()) << c.name;
        EXPECT_FALSE((**e.model_slot().lock()).has_value()) << c.name;
        EXPECT_TRUE(std::filesystem::exists(c.input)) << c.name;
    }
    auto e = engine(kFfmpegDir, "missing");
    auto result = e.transcribe_file(mp3, true, false);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().display().ends_with(" (path: \"" + missing_model + "\")")) << result.error().display();
    auto preload = e.preload();
    ASSERT_FALSE(preload.has_value());
    EXPECT_EQ(preload.error().kind(), Kind::ModelLoadError);
    EXPECT_EQ(preload.error().display(), result.error().display());
}

TEST_F(TranscriberEngineTest, FailureAfterTheLoadLeavesTheModelInTheSlot) {
    // A conversion into 64-bit float samples, which the WAV reader refuses
    // once the model is loaded.
    const auto mp3 = inputs_ / "talk.mp3";
    test::make_tone(mp3, 1.0, 44100, 2);
    const auto tools = tmp_.path() / "f64-tools";
    std::filesystem::create_directories(tools);
    std::filesystem::create_symlink(kFfmpegDir / "ffprobe", tools / "ffprobe");
    test::write_script(tools / "ffmpeg", "for out; do :; done\n" + (kFfmpegDir / "ffmpeg").string() +
                                             " \"$@\" || exit $?\n" + (kFfmpegDir / "ffmpeg").string() +
                                             " -v error -y -i \"$out\" -c:a pcm_f64le \"$out.f64.wav\" && mv \"$out.f64.wav\" \"$out\"");
    test::LogCapture log(tmp_.path() / "log.txt");
    auto e = engine(tools);
    auto failed = e.transcribe_file(mp3, true, false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), Kind::AudioLoadError) << failed.error().display();
    EXPECT_TRUE((**e.model_slot().lock()).has_value()) << "kept whatever persist_model says";
    EXPECT_TRUE(leftovers().empty());
    auto next = e.transcribe_file(wav("talk.wav", synth::synthesise(kSentenceTones)), true, false);
    ASSERT_TRUE(next.has_value()) << next.error().display();
    EXPECT_EQ(next->runtime.load_time, 0.0);
    EXPECT_EQ(lines_with(log.text(), "Using cached model (persist_model=false)").size(), 1u) << log.text();
    EXPECT_FALSE((**e.model_slot().lock()).has_value());
}

TEST_F(TranscriberEngineTest, PoisonedSlotRefusesEveryLaterRunAndPreload) {
    auto e = engine();
    EXPECT_THROW(
        {
            auto guard = e.model_slot().lock();
            throw std::runtime_error("model work failed abnormally");
        },
        std::runtime_error);
    const auto mp3 = inputs_ / "talk.mp3";
    test::make_tone(mp3, 1.0, 44100, 2);
    const std::string expected =
        "Failed to load model: Failed to acquire model lock: poisoned lock: another task failed inside";
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto result = e.transcribe_file(mp3, true, false);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), Kind::ModelLoadError);
        EXPECT_EQ(result.error().display(), expected);
        EXPECT_TRUE(leftovers().empty());
    }
    auto preload = e.preload();
    ASSERT_FALSE(preload.has_value());
    EXPECT_EQ(preload.error().display(), expected);
}

TEST_F(TranscriberEngineTest, SamplesCutShortAreLeftOut) {
    // A 16-bit mono .wav whose data chunk promises one sample more than the
    // file holds, ending inside it: used as is, the whole samples transcribed.
    const auto input = wav("cut.wav", synth::synthesise(kSentenceTones));
    std::string bytes;
    {
        std::ifstream in(input, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::uint32_t data_size = static_cast<std::uint32_t>(bytes.size() - 44 + 2);
    std::memcpy(bytes.data() + 40, &data_size, 4);
    bytes.push_back('\x01');
    test::write_file(input, bytes);
    auto result = engine().transcribe_file(input, true, false);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->full_text, "Hello, world. the quick brown fox? in");
}

TEST(JoinWordTexts, AttachesPunctuationAndApostrophes) {
    struct Case {
        std::vector<std::string> words;
        const char* text;
    };
    const Case cases[] = {
        {{"Hello", ",", "world"}, "Hello, world"},
        {{"don", "'t"}, "don't"},
        {{"a", "", "b"}, "a b"},
        {{"Hello", "world.", "How", "are", "you?"}, "Hello world. How are you?"},
        {{",", "x"}, ", x"},
        {{"", "x"}, "x"},
        {{"well", "-", "known"}, "well- known"},
        {{"x", "...", "y", "?!"}, "x... y?!"},
        {{"caf\xC3\xA9", "\xC2\xBF"}, "caf\xC3\xA9 \xC2\xBF"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        std::vector<Word> words;
        for (const auto& w : c.words) words.push_back(Word{w, 0, 0});
        EXPECT_EQ(join_word_texts(words), c.text) << c.text;
    }
}

TEST(TranscriptionJson, KeysInOrderAndFloatsWithAPoint) {
    TranscriptionResult result;
    result.full_text = "Hi.";
    result.segments.push_back(TranscriptSegment{"Hi.", 0.16, 0.48, {Word{"Hi.", 0.16, 0.48}}});
    result.duration = 0.48;
    result.runtime = TranscriptionRuntime{1.0, 0.25, 1.25, "tdt", 1};
    EXPECT_EQ(to_json(result).dump(),
              R"({"full_text":"Hi.","segments":[{"text":"Hi.","start":0.16,"end":0.48,"words":[{"word":"Hi.","start":0.16,"end":0.48}]}],)"
              R"("language":"auto","language_probability":1.0,"duration":0.48,)"
              R"("runtime":{"transcription":{"load_time":1.0,"transcription_time":0.25,"total_time":1.25,"model":"tdt","chunks":1}}})");
}

TEST(TranscriberErrorForms, DisplayAndDiagnostic) {
    struct Case {
        TranscriberError error;
        const char* display;
        const char* diagnostic;
    };
    const Case cases[] = {
        {TranscriberError::model_not_found("/m/x\xFF"), "Model not found at path: /m/x\xEF\xBF\xBD",
         "ModelNotFound(\"/m/x\\xFF\")"},
        {TranscriberError::model_load_error("Model not loaded"), "Failed to load model: Model not loaded",
         "ModelLoadError(\"Model not loaded\")"},
        {TranscriberError::audio_load_error("bad"), "Failed to load audio: bad", "AudioLoadError(\"bad\")"},
        {TranscriberError::transcription_error("t"), "Transcription failed: t", "TranscriptionError(\"t\")"},
        {TranscriberError::ffmpeg_error(FfmpegError::not_found()),
         "FFmpeg error: FFMPEG directory not found - audio conversion unavailable", "FFmpegError(NotFound)"},
        {TranscriberError::ffmpeg_error(FfmpegError::probe_failed("")), "FFmpeg error: FFPROBE execution failed: ",
         "FFmpegError(ProbeFailed(\"\"))"},
        {TranscriberError::io_error(std::error_code(ENOSPC, std::system_category())), "IO error: No space left on device",
         "IoError(Os { code: 28, message: \"No space left on device\" })"},
        {TranscriberError::busy("no room"), "Server busy: no room", "Busy(\"no room\")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
    }
}

}  // namespace
}  // namespace harkwell

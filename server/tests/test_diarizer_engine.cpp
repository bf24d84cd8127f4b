#include <gtest/gtest.h>

#include <fmt/format.h>

#include <stop_token>
#include <thread>

#include "diar_synth.hpp"
#include "audio_input.hpp"
#include "diarizer/engine.hpp"
#include "test_support.hpp"

namespace harkwell {
namespace {

using test::kFfmpegDir;
using test::lines_with;
using test::ScopedTmpDir;
using wrenlet::testing::synthesise_turns;
using wrenlet::testing::Turn;
using Kind = DiarizerError::Kind;

const std::filesystem::path kModelDir = std::filesystem::path(WRENLET_TEST_MODELS) / "diar";

// Speakers 0 and 1 talk long enough to stay; speaker 2 only for 0.5 s.
const std::vector<Turn> kTurns{{0, 0.5, 3.0}, {1, 3.5, 6.0}, {2, 6.5, 7.0}, {0, 7.5, 9.0}};
constexpr double kTotalSeconds = 10.0;

class DiarizerEngineTest : public ::testing::Test {
protected:
    DiarizerEngineTest() : inputs_(tmp_.path() / "inputs") {
        std::filesystem::create_directory(inputs_);
        std::filesystem::create_directory(tmp_.path() / "tmp");
        ::setenv("TMPDIR", (tmp_.path() / "tmp").c_str(), 1);
    }

    // The engine's temporary files left in TMPDIR. (ONNX Runtime itself
    // drops a debug log there when it loads some models; that is not ours.)
    std::vector<std::string> leftovers() const { return test::temp_files(tmp_.path() / "tmp"); }

    std::filesystem::path turns_wav(const std::string& name) {
        const auto path = inputs_ / name;
        test::write_wav(path, synthesise_turns(kTurns, kTotalSeconds), 16000, 1);
        return path;
    }

    DiarizerEngine engine(std::optional<std::filesystem::path> ffmpeg = kFfmpegDir,
                          std::filesystem::path model_dir = kModelDir,
                          wrenlet::ExecutionProvider provider = wrenlet::ExecutionProvider::Cpu) {
        return DiarizerEngine(std::move(model_dir), std::move(ffmpeg), provider);
    }

    ScopedTmpDir tmp_;
    std::filesystem::path inputs_;
};

TEST_F(DiarizerEngineTest, SpeakerTurnsFromConvertedAndDirectUploads) {
    const auto direct = turns_wav("Clip.WAV");
    const auto mp3 = inputs_ / "talk.mp3";
    test::run_ffmpeg({"-i", direct.string(), "-ar", "44100", "-ac", "2", "-b:a", "192k", mp3.string()});
    struct Case {
        std::filesystem::path input;
        double tolerance;  // the MP3 codec smears edges a little further
        bool converted;
    };
    for (const Case& c : {Case{direct, 0.03, false}, Case{mp3, 0.06, true}}) {
        const std::string name = c.input.filename().string();
        test::LogCapture log(tmp_.path() / "log.txt");
        auto e = engine();
        auto result = e.diarize(c.input, false);
        ASSERT_TRUE(result.has_value()) << name << ": " << result.error().display();
        EXPECT_EQ(result->unique_speakers, 2u) << name;
        ASSERT_EQ(result->segments.size(), 3u) << name;
        const Turn kept[] = {kTurns[0], kTurns[1], kTurns[3]};
        for (std::size_t i = 0; i < 3; ++i) {
            const DiarizationSegment& s = result->segments[i];
            EXPECT_EQ(s.speaker, kept[i].speaker) << name << " segment " << i;
            EXPECT_NEAR(s.start, kept[i].start, c.tolerance) << name << " segment " << i;
            EXPECT_NEAR(s.end, kept[i].end, c.tolerance) << name << " segment " << i;
            EXPECT_EQ(s.start, round_milli(s.start));
        }
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << name;
        EXPECT_TRUE(std::filesystem::exists(c.input)) << name;
        const std::string text = log.text();
        const std::string info = " INFO harkwell_rs::diarizer::engine: ";
        EXPECT_EQ(lines_with(text, info + "Dropping 1 speaker(s) with < 1.0s total speech: [2]").size(), 1u) << text;
        if (!c.converted) {
            EXPECT_EQ(lines_with(text, info + "Loaded audio: 160000 samples at 16000Hz, 1 channel(s) (10.00s)").size(),
                      1u)
                << text;
        }
        EXPECT_EQ(lines_with(text, info + "Converting audio to mono 16kHz: 2ch 44100Hz -> 1ch 16000Hz").size(),
                  c.converted ? 1u : 0u)
            << text;
        EXPECT_EQ(lines_with(text, "DEBUG harkwell_rs::diarizer::engine: Audio already in correct format: ").size(),
                  c.converted ? 0u : 1u)
            << text;
        EXPECT_EQ(lines_with(text, "(buffer latency 30.4s, up to 8 speakers)").size(), 1u) << text;
        EXPECT_EQ(lines_with(text, "Unloading diarization model to free memory").size(), 1u) << text;
        EXPECT_EQ(lines_with(text, info + "Diarization completed in ").size(), 1u) << text;
    }
}

TEST_F(DiarizerEngineTest, PersistModelThenReuseWithoutLookingAtTheFile) {
    // A private model directory, so the model file can go away between runs.
    const auto models = tmp_.path() / "models";
    std::filesystem::create_directory(models);
    std::filesystem::copy_file(kModelDir / kDiarizerModelFile, models / kDiarizerModelFile);
    const auto input = turns_wav("talk.wav");
    test::LogCapture log(tmp_.path() / "log.txt");
    auto e = engine(kFfmpegDir, models, wrenlet::ExecutionProvider::CoreML);
    EXPECT_EQ(e.provider(), wrenlet::ExecutionProvider::Cpu);

    auto first = e.diarize(input, true);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    std::filesystem::remove(models / kDiarizerModelFile);
    auto second = e.diarize(input, false);
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(second->segments, first->segments);
    auto third = e.diarize(input, false);
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error().kind(), Kind::ModelNotFound);
    EXPECT_EQ(third.error().display(), "Model not found at path: " + (models / kDiarizerModelFile).string());

    const std::string text = log.text();
    EXPECT_EQ(lines_with(text, " WARN harkwell_rs::diarizer::engine: CoreML is not supported for diarization "
                               "(zero-length speaker cache input); overriding to Cpu").size(),
              1u)
        << text;
    const unsigned hw = std::thread::hardware_concurrency();
    EXPECT_EQ(lines_with(text, fmt::format("Loading diarization model \"{}\" with Cpu execution provider ({} threads)",
                                           (models / kDiarizerModelFile).string(), hw == 0 ? 8u : std::min(hw, 12u)))
                  .size(),
              1u)
        << text;
    EXPECT_EQ(lines_with(text, "Using cached diarization model").size(), 1u) << text;
    EXPECT_EQ(lines_with(text, "Unloading diarization model to free memory").size(), 1u) << text;
}

TEST_F(DiarizerEngineTest, ALongRecordingReadChunkByChunkGivesTheWholeFilesSegments) {
    // Five minutes, eleven chunks, with turns across the chunk edges (every
    // 27.2 s) and three speakers alternating between them.
    std::vector<Turn> turns;
    for (double t = 0.4; t + 3.0 < 300.0; t += 4.3) turns.push_back({turns.size() % 3, t, t + 3.6});
    for (double edge = 27.2; edge + 2.0 < 300.0; edge += 27.2) turns.push_back({3, edge - 1.1, edge + 1.3});
    const auto input = inputs_ / "long.wav";
    test::write_wav(input, synthesise_turns(turns, 300.0), 16000, 1, false);

    auto e = engine();
    auto result = e.diarize(input, false);
    ASSERT_TRUE(result.has_value()) << result.error().display();

    auto audio = read_wav(input, MissingSamples::Fail);
    ASSERT_TRUE(audio.has_value()) << audio.error();
    auto model = wrenlet::load_sortformer(kModelDir / kDiarizerModelFile, std::nullopt, kDiarizerPostProcessing);
    ASSERT_TRUE(model.has_value()) << model.error().display();
    ASSERT_TRUE(model->set_profile(kDiarizerStreaming).has_value());
    auto whole = model->diarize(std::move(audio->samples), 16000, 1);
    ASSERT_TRUE(whole.has_value()) << whole.error().display();
    EXPECT_EQ(result->segments, finish_segments(*whole));
    EXPECT_EQ(result->unique_speakers, 4u);
    EXPECT_GT(result->segments.size(), 70u);
}

TEST_F(DiarizerEngineTest, AStopDuringTheAnalysisEndsItAtTheNextChunk) {
    // Ten minutes, 23 chunks; the cached model asks for the stop after its
    // second run, as a client that leaves mid-analysis would.
    const auto input = inputs_ / "long.wav";
    test::write_wav(input, std::vector<float>(16000 * 600, 0.0f), 16000, 1, false);
    auto e = engine();
    auto model = wrenlet::load_sortformer(kModelDir / kDiarizerModelFile, std::nullopt, kDiarizerPostProcessing);
    ASSERT_TRUE(model.has_value()) << model.error().display();
    ASSERT_TRUE(model->set_profile(kDiarizerStreaming).has_value());
    std::stop_source stop;
    std::size_t runs = 0;
    model->set_run_observer([&](const wrenlet::StepWindow&, std::chrono::nanoseconds) {
        if (++runs == 2) stop.request_stop();
    });
    (*e.model_slot().lock())->emplace(std::move(*model));

    auto result = e.diarize(input, true, stop.get_token());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::IoError);
    EXPECT_EQ(result.error().display(), "IO error: " + abandoned().message());
    EXPECT_EQ(runs, 2u);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST(WavSampleSourceTest, AFailedReadIsTheAudiosFault) {
    ScopedTmpDir dir;
    const auto path = dir.path() / "shrinks.wav";
    test::write_wav(path, std::vector<float>(1000, 0.25f), 16000, 1, false);
    auto reader = WavReader::open(path, MissingSamples::Fail);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    WavSampleSource source(*reader);
    std::vector<float> out(600);
    EXPECT_EQ(source.read(out), 600u);
    EXPECT_FALSE(source.failure().has_value());
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
    auto failed = source.read(out);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), wrenlet::ErrorKind::Audio);
    EXPECT_EQ(source.failure(), "file ends before sample 1000 of 1000 (truncated data chunk)");
}

// A stop (the client has gone) ends the reading, so the analysis ends at its
// next chunk.
TEST(WavSampleSourceTest, AStopEndsTheReading) {
    ScopedTmpDir dir;
    const auto path = dir.path() / "speech.wav";
    test::write_wav(path, std::vector<float>(1000, 0.25f), 16000, 1, false);
    auto reader = WavReader::open(path, MissingSamples::Fail);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    std::stop_source stop;
    WavSampleSource source(*reader, stop.get_token());
    std::vector<float> out(600);
    EXPECT_EQ(source.read(out), 600u);
    stop.request_stop();
    auto stopped = source.read(out);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind(), wrenlet::ErrorKind::Io);
    EXPECT_FALSE(source.failure().has_value()) << "not the audio's fault";
}

TEST_F(DiarizerEngineTest, FailuresLeaveNoTemporaryFileAndTheSlotAsItWas) {
    const auto mp3 = inputs_ / "talk.mp3";
    test::make_tone(mp3, 2.0, 44100, 2);
    const auto broken_models = tmp_.path() / "broken";
    std::filesystem::create_directory(broken_models);
    test::write_file(broken_models / kDiarizerModelFile, "not a model");

    struct Case {
        const char* name;
        std::optional<std::filesystem::path> ffmpeg;
        std::filesystem::path models;
        std::filesystem::path input;
        Kind kind;
        std::string display;  // a prefix
    };
    const Case cases[] = {
        {"no ffmpeg directory", std::nullopt, kModelDir, mp3, Kind::FFmpegError,
         "FFmpeg error: FFMPEG directory not found - audio conversion unavailable"},
        {"no model file", kFfmpegDir, tmp_.path(), mp3, Kind::ModelNotFound,
         "Model not found at path: " + (tmp_.path() / kDiarizerModelFile).string()},
        {"model that does not load", kFfmpegDir, broken_models, mp3, Kind::ModelLoadError, "Failed to load model: "},
        {"missing upload", kFfmpegDir, kModelDir, inputs_ / "gone.mp3", Kind::FFmpegError,
         "FFmpeg error: FFPROBE execution failed: "},
    };
    for (const Case& c : cases) {
        auto e = engine(c.ffmpeg, c.models);
        auto result = e.diarize(c.input, false);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().kind(), c.kind) << c.name << ": " << result.error().display();
        EXPECT_TRUE(result.error().display().starts_with(c.display)) << c.name << ": " << result.error().display();
        EXPECT_TRUE(leftovers().empty()) << c.name;
        EXPECT_FALSE((**e.model_slot().lock()).has_value()) << c.name;
    }
    EXPECT_TRUE(std::filesystem::exists(mp3));
}

// A WAV file is read directly only as the probe reads it; one that the reader
// would read otherwise is converted, and a data chunk that runs past the end
// of the file counts as what the file holds.
TEST_F(DiarizerEngineTest, AWavIsReadAsTheProbeReadsIt) {
    // A 16 kHz mono .wav cut inside its last sample.
    const auto cut = turns_wav("cut.wav");
    {
        std::string bytes;
        std::ifstream in(cut, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        bytes.resize(bytes.size() - 1);
        test::write_file(cut, bytes);
    }
    // An 8 kHz WAV that the (wrapped) probe reports as 16 kHz.
    const auto narrow = inputs_ / "narrow.wav";
    test::write_wav(narrow, std::vector<float>(8000, 0.0f), 8000, 1, false);
    const auto lying = test::wrapped_ffprobe_dir(tmp_.path() / "lying", R"(s/"sample_rate": "8000"/"sample_rate": "16000"/)");
    struct Case {
        const char* name;
        std::filesystem::path ffmpeg;
        std::filesystem::path input;
        bool converted;
    };
    const Case cases[] = {
        {"cut inside a sample", kFfmpegDir, cut, false},
        {"probe and reader disagree on the rate", lying, narrow, true},
    };
    for (const Case& c : cases) {
        test::LogCapture log(tmp_.path() / "log.txt");
        auto result = engine(c.ffmpeg).diarize(c.input, false);
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
        EXPECT_EQ(log.text().find("Converting audio") != std::string::npos, c.converted) << c.name;
        EXPECT_TRUE(leftovers().empty()) << c.name;
    }
}

TEST_F(DiarizerEngineTest, PoisonedSlotRefusesEveryLaterRun) {
    auto e = engine();
    EXPECT_THROW(
        {
            auto guard = e.model_slot().lock();
            throw std::runtime_error("model work failed abnormally");
        },
        std::runtime_error);
    const auto input = turns_wav("talk.wav");
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto result = e.diarize(input, true);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), Kind::ModelLoadError);
        EXPECT_EQ(result.error().display(),
                  "Failed to load model: Lock error: poisoned lock: another task failed inside");
    }
}

TEST(DiarizationSegments, RoundingDroppingAndOrder) {
    using wrenlet::SpeakerSegment;
    struct Case {
        const char* name;
        std::vector<SpeakerSegment> raw;
        std::vector<DiarizationSegment> expected;
    };
    const Case cases[] = {
        {"samples to seconds", {{16000, 48000, 0}}, {{1.0, 3.0, 0}}},
        {"rounded to 0.001 s", {{16000, 48000, 0}, {24010, 24030, 0}}, {{1.0, 3.0, 0}, {1.501, 1.502, 0}}},
        {"empty after rounding", {{0, 7, 1}, {16000, 48000, 0}}, {{1.0, 3.0, 0}}},
        {"0.9 s in all is dropped", {{0, 6400, 3}, {16000, 24000, 3}, {32000, 64000, 1}}, {{2.0, 4.0, 1}}},
        {"exactly 1.0 s stays", {{0, 16000, 4}}, {{0.0, 1.0, 4}}},
        {"same start ordered by speaker",
         {{16000, 48000, 5}, {16000, 40000, 2}, {0, 16000, 5}},
         {{0.0, 1.0, 5}, {1.0, 2.5, 2}, {1.0, 3.0, 5}}},
        {"every speaker dropped", {{0, 8000, 0}, {8000, 16000, 1}}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(finish_segments(c.raw), c.expected) << c.name;
}

TEST(DiarizationJson, KeysInOrder) {
    DiarizationResult result{1.5, 1, {{0.0, 1.25, 3}}};
    EXPECT_EQ(to_json(result).dump(),
              R"({"analysis_duration_seconds":1.5,"unique_speakers":1,"segments":[{"start":0.0,"end":1.25,"speaker":3}]})");
}

TEST(DiarizerErrorForms, DisplayAndDiagnostic) {
    EXPECT_EQ(DiarizerError::diarization_error("x").display(), "Diarization failed: x");
    EXPECT_EQ(DiarizerError::diarization_error("x").diagnostic(), "DiarizationError(\"x\")");
    EXPECT_EQ(DiarizerError::model_not_found("/m/nemotron3_diar_v3.onnx").display(),
              "Model not found at path: /m/nemotron3_diar_v3.onnx");
    EXPECT_EQ(DiarizerError::ffmpeg_error(FfmpegError::no_audio_stream()).display(),
              "FFmpeg error: No audio stream found in file");
    EXPECT_EQ(DiarizerError::io_error(std::error_code(EACCES, std::system_category())).display(),
              "IO error: Permission denied");
}

}  // namespace
}  // namespace harkwell

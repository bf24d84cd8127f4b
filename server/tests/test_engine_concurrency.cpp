#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "diar_synth.hpp"
#include "diarizer/engine.hpp"
#include "tdt_synth.hpp"
#include "test_support.hpp"
#include "transcriber/engine.hpp"

namespace harkwell {
namespace {

using test::kFfmpegDir;
using test::lines_with;
using test::ScopedTmpDir;
using test::eventually;

const std::filesystem::path kModels = WRENLET_TEST_MODELS;

// Files in dir whose size is exactly size.
std::size_t files_of_size(const std::filesystem::path& dir, std::uintmax_t size) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().extension() == ".wav" && e.file_size(ec) == size) ++n;
    }
    return n;
}

TEST(EngineConcurrency, RunsConvertInParallelModelWorkIsSerialAndEnginesAreIndependent) {
    ScopedTmpDir tmp;
    const auto inputs = tmp.path() / "inputs";
    const auto tmpdir = tmp.path() / "tmp";
    std::filesystem::create_directory(inputs);
    std::filesystem::create_directory(tmpdir);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);

    const std::vector<wrenlet::tdt_synth::Tone> tones{{"\u2581Hello", 0.16, 0.32}, {"\u2581world", 0.64, 0.32}};
    const auto speech_wav = inputs / "speech.wav";
    test::write_wav(speech_wav, wrenlet::tdt_synth::synthesise(tones), 16000, 1);
    const auto speech = inputs / "speech.flac";
    test::run_ffmpeg({"-i", speech_wav.string(), "-ar", "44100", "-ac", "2", speech.string()});
    const auto turns_wav = inputs / "turns.wav";
    test::write_wav(turns_wav, wrenlet::testing::synthesise_turns({{0, 0.5, 3.0}, {1, 3.5, 6.0}}, 7.0), 16000, 1);
    const auto turns = inputs / "turns.flac";
    test::run_ffmpeg({"-i", turns_wav.string(), "-ar", "22050", turns.string()});
    // The size of one finished conversion of the speech upload, made as the
    // engines make it.
    const auto reference = inputs / "reference.wav";
    ASSERT_TRUE(ffmpeg_convert(kFfmpegDir, speech, reference, engine_conversion_options()).has_value());
    const auto converted_size = std::filesystem::file_size(reference);

    TranscriberEngine transcriber(kModels, "tdt", kFfmpegDir, wrenlet::ExecutionProvider::Cpu);
    DiarizerEngine diarizer(kModels / "diar", kFfmpegDir, wrenlet::ExecutionProvider::Cpu);
    test::LogCapture log(tmp.path() / "log.txt");

    constexpr int kRuns = 3;
    std::vector<std::future<std::expected<TranscriptionResult, TranscriberError>>> runs;
    {
        auto held = transcriber.model_slot().lock();
        ASSERT_TRUE(held.has_value());
        for (int i = 0; i < kRuns; ++i) {
            runs.push_back(std::async(std::launch::async, [&] { return transcriber.transcribe_file(speech, true, false); }));
        }
        // Every run finishes its conversion while the model is taken.
        EXPECT_TRUE(eventually([&] { return files_of_size(tmpdir, converted_size) == kRuns; }, std::chrono::minutes(1)));
        // The diarizer does not wait for the transcriber's model.
        auto diarized = diarizer.diarize(turns, false);
        ASSERT_TRUE(diarized.has_value()) << diarized.error().display();
        EXPECT_EQ(diarized->unique_speakers, 2u);
        for (auto& run : runs) {
            EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        }
    }
    for (auto& run : runs) {
        auto result = run.get();
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->full_text, "Hello world");
    }
    {
        // Nor does the transcriber wait for the diarizer's model.
        auto held = diarizer.model_slot().lock();
        auto result = transcriber.transcribe_file(speech, true, false);
        ASSERT_TRUE(result.has_value()) << result.error().display();
    }

    // Each run loads and unloads its model inside the lock: the lines alternate.
    std::vector<std::string> model_lines;
    for (const auto& line : lines_with(log.text(), "harkwell_rs::transcriber::engine: ")) {
        if (line.find("Loading model") != std::string::npos) model_lines.emplace_back("load");
        if (line.find("Unloading model") != std::string::npos) model_lines.emplace_back("unload");
    }
    ASSERT_EQ(model_lines.size(), 2u * (kRuns + 1));
    for (std::size_t i = 0; i < model_lines.size(); ++i) {
        EXPECT_EQ(model_lines[i], i % 2 == 0 ? "load" : "unload") << i;
    }
    EXPECT_EQ(files_of_size(tmpdir, converted_size), 0u);
    EXPECT_EQ(test::temp_files(tmpdir), std::vector<std::string>{});
}

}  // namespace
}  // namespace harkwell

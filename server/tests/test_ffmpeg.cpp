#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <stop_token>
#include <thread>
#include <utility>
#include <limits>

#include <fmt/format.h>

#include "audio_input.hpp"
#include "ffmpeg.hpp"
#include "tempfile.hpp"
#include "test_support.hpp"
#include "wav.hpp"

namespace harkwell {
namespace {

using test::kFfmpegDir;
using test::ScopedTmpDir;
using Kind = FfmpegError::Kind;

FfmpegOptions engine_options() {
    FfmpegOptions options;
    options.sample_rate = 16000;
    options.channels = 1;
    options.overwrite = true;
    options.quiet = true;
    return options;
}

TEST(FfmpegReal, ProbesAndConvertsCommonUploads) {
    ScopedTmpDir dir;
    struct Case {
        const char* name;
        const char* file;
        int rate;
        int channels;
        std::vector<std::string> encode;
        const char* ext;
    };
    const Case cases[] = {
        {"mp3", "talk.mp3", 44100, 2, {"-c:a", "libmp3lame", "-b:a", "64k"}, ".mp3"},
        {"flac", "talk.flac", 48000, 1, {}, ".flac"},
        {"stereo 44.1 kHz wav", "stereo.wav", 44100, 2, {}, ".wav"},
        {"16 kHz mono upper-case WAV", "Clip.WAV", 16000, 1, {}, ".WAV"},
    };
    for (const Case& c : cases) {
        const auto input = dir.path() / c.file;
        test::make_tone(input, 3.0, c.rate, c.channels, c.encode);
        auto info = ffprobe_probe(kFfmpegDir, input);
        ASSERT_TRUE(info.has_value()) << c.name << ": " << info.error().display();
        EXPECT_EQ(info->ext, c.ext) << c.name;
        EXPECT_EQ(info->sample_rate, static_cast<std::uint32_t>(c.rate)) << c.name;
        EXPECT_EQ(info->channels, static_cast<std::uint32_t>(c.channels)) << c.name;
        EXPECT_NEAR(info->duration, 3.0, 0.1) << c.name;

        auto out = TempFile::create(".wav");
        ASSERT_TRUE(out.has_value());
        auto converted = ffmpeg_convert(kFfmpegDir, input, out->path(), engine_options());
        ASSERT_TRUE(converted.has_value()) << c.name << ": " << converted.error().display();
        EXPECT_TRUE(converted->success()) << c.name;
        auto wav_info = ffprobe_probe(kFfmpegDir, out->path());
        ASSERT_TRUE(wav_info.has_value()) << c.name;
        EXPECT_EQ(wav_info->sample_rate, 16000u) << c.name;
        EXPECT_EQ(wav_info->channels, 1u) << c.name;
        auto audio = read_wav(out->path(), MissingSamples::Fail);
        ASSERT_TRUE(audio.has_value()) << c.name << ": " << audio.error();
        EXPECT_EQ(audio->spec.sample_rate, 16000u) << c.name;
        EXPECT_NEAR(static_cast<double>(audio->samples.size()), 48000.0, 1200.0) << c.name;
    }
}

TEST(FfmpegReal, ProbeOfNonMediaAndOfImageFails) {
    ScopedTmpDir dir;
    const auto text = dir.path() / "notes.mp3";
    test::write_file(text, "this is not audio at all, only some words in a file\n");
    auto probed = ffprobe_probe(kFfmpegDir, text);
    ASSERT_FALSE(probed.has_value());
    EXPECT_EQ(probed.error().kind(), Kind::ProbeFailed);
    // ffprobe's warnings name the server's paths; a failure says nothing about why.
    EXPECT_EQ(probed.error().display(), "FFPROBE execution failed: ");

    // A picture is no container the server reads.
    const auto image = dir.path() / "picture.png";
    test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", image.string()});
    probed = ffprobe_probe(kFfmpegDir, image);
    ASSERT_FALSE(probed.has_value());
    EXPECT_EQ(probed.error().kind(), Kind::ProbeFailed);

    const auto silent_film = dir.path() / "film.mkv";
    test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=16x16:d=0.2", "-c:v", "ffv1", silent_film.string()});
    probed = ffprobe_probe(kFfmpegDir, silent_film);
    ASSERT_FALSE(probed.has_value());
    EXPECT_EQ(probed.error().kind(), Kind::NoAudioStream);

    auto missing = ffprobe_probe(kFfmpegDir, dir.path() / "gone.wav");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), Kind::ProbeFailed);
}

// A container with no duration in its header gets one ffprobe guesses from
// the bit rate; the probe says so, and of no other.
TEST(FfmpegReal, ADurationGuessedFromTheBitRateIsMarked) {
    ScopedTmpDir dir;
    struct Case {
        const char* file;
        std::vector<std::string> encode;
        bool estimated;
    };
    const Case cases[] = {
        {"adts.aac", {"-c:a", "aac"}, true},
        {"noxing.mp3", {"-c:a", "libmp3lame", "-write_xing", "0"}, true},
        {"xing.mp3", {"-c:a", "libmp3lame"}, false},
        {"talk.m4a", {"-c:a", "aac"}, false},
        {"talk.flac", {}, false},
        {"talk.ogg", {"-c:a", "libvorbis"}, false},
        {"talk.wav", {}, false},
    };
    for (const Case& c : cases) {
        const auto input = dir.path() / c.file;
        test::make_tone(input, 3.0, 44100, 1, c.encode);
        auto info = ffprobe_probe(kFfmpegDir, input);
        ASSERT_TRUE(info.has_value()) << c.file << ": " << info.error().display();
        EXPECT_GT(info->duration, 0.0) << c.file;
        EXPECT_EQ(info->duration_estimated, c.estimated) << c.file;
    }
}

TEST(FfmpegReal, FailedConversionCarriesFfmpegsErrorLines) {
    ScopedTmpDir dir;
    const auto input = dir.path() / "broken.mp3";
    test::write_file(input, "garbage");
    auto out = TempFile::create(".wav");
    ASSERT_TRUE(out.has_value());
    auto converted = ffmpeg_convert(kFfmpegDir, input, out->path(), engine_options());
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error().kind(), Kind::ExecutionFailed);
    EXPECT_NE(converted.error().text().find("broken.mp3"), std::string::npos) << converted.error().text();
    EXPECT_EQ(converted.error().display(), "FFMPEG execution failed: " + converted.error().text());
}

TEST(FfmpegReal, ExtractsAPieceAtItsOffset) {
    ScopedTmpDir dir;
    const auto input = dir.path() / "long.wav";
    // A rising tone, so every stretch of the file differs from the others.
    test::run_ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*(200+10*t)*t):s=16000:d=253", "-c:a", "pcm_s16le",
                      input.string()});
    auto whole = read_wav(input, MissingSamples::Fail);
    ASSERT_TRUE(whole.has_value());
    auto piece = TempFile::create(".wav");
    ASSERT_TRUE(piece.has_value());
    auto cut = ffmpeg_extract_chunk(kFfmpegDir, input, piece->path(), 16000, 1, 240.0, 12.5);
    ASSERT_TRUE(cut.has_value()) << cut.error().display();
    auto audio = read_wav(piece->path(), MissingSamples::Fail);
    ASSERT_TRUE(audio.has_value()) << audio.error();
    ASSERT_EQ(audio->samples.size(), 200000u);
    for (std::size_t i : {std::size_t{0}, std::size_t{777}, std::size_t{199999}}) {
        EXPECT_FLOAT_EQ(audio->samples[i], whole->samples[240 * 16000 + i]) << "sample " << i;
    }
}

// A conversion writes no more than its limit whatever the input holds, and a
// recording at a very low rate converts to exactly its duration.
TEST(FfmpegReal, ConversionsStopAtTheLimitAndKeepTheDuration) {
    ScopedTmpDir dir;
    struct Case {
        const char* name;
        std::filesystem::path input;
        std::optional<double> limit;
        std::uint64_t samples;  // at 16 kHz
    };
    const auto tone = dir.path() / "tone.flac";
    test::make_tone(tone, 5.0, 44100, 2);
    // Half an hour at 1 Hz: 1800 samples.
    const auto slow = dir.path() / "slow.wav";
    test::write_wav(slow, std::vector<float>(1800, 0.25f), 1, 1, false);
    const Case cases[] = {
        {"5 s tone, 2.5 s limit", tone, 2.5, 40000},
        {"5 s tone, the engines' limit", tone, kConversionLimitSeconds, 80000},
        {"30 min at 1 Hz", slow, kConversionLimitSeconds, 1800ull * 16000},
        {"30 min at 1 Hz, 10 min limit", slow, 600.0, 600ull * 16000},
    };
    for (const Case& c : cases) {
        auto out = TempFile::create(".wav");
        ASSERT_TRUE(out.has_value());
        FfmpegOptions options = engine_conversion_options();
        options.max_duration = c.limit;
        auto converted = ffmpeg_convert(kFfmpegDir, c.input, out->path(), options);
        ASSERT_TRUE(converted.has_value()) << c.name << ": " << converted.error().display();
        auto reader = WavReader::open(out->path(), MissingSamples::Fail);
        ASSERT_TRUE(reader.has_value()) << c.name << ": " << reader.error();
        EXPECT_EQ(reader->spec().sample_rate, 16000u) << c.name;
        EXPECT_EQ(reader->announced(), c.samples) << c.name;
    }
    // A byte limit stops the output within a packet of it.
    auto out = TempFile::create(".wav");
    ASSERT_TRUE(out.has_value());
    FfmpegOptions options = engine_conversion_options();
    options.max_bytes = wav_bytes(1.0);
    ASSERT_TRUE(ffmpeg_convert(kFfmpegDir, tone, out->path(), options).has_value());
    EXPECT_GT(std::filesystem::file_size(out->path()), wav_bytes(0.5));
    EXPECT_LT(std::filesystem::file_size(out->path()), *options.max_bytes + 16 * 1024);
}

// A child at work is killed when its caller gives up.
TEST(FfmpegReal, AStopEndsAConversionAtOnce) {
    ScopedTmpDir dir;
    const auto slow = dir.path() / "slow.wav";
    test::write_wav(slow, std::vector<float>(20 * 3600, 0.25f), 1, 1, false);
    auto out = TempFile::create(".wav");
    ASSERT_TRUE(out.has_value());
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto converted = ffmpeg_convert(kFfmpegDir, slow, out->path(), engine_conversion_options(), stop.get_token());
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error().kind(), Kind::IoError);
    EXPECT_TRUE(converted.error().io() == std::errc::operation_canceled);
    EXPECT_LT(took, std::chrono::seconds(2));
    // Far less than the 2.3 GB the whole conversion writes.
    EXPECT_LT(std::filesystem::file_size(out->path()), 1000000000u);
}

TEST(FfmpegReal, MissingProgramsAreIoErrors) {
    ScopedTmpDir dir;
    const auto input = dir.path() / "in.wav";
    test::make_tone(input, 0.2, 16000, 1);
    const auto empty_dir = dir.path() / "bin";
    std::filesystem::create_directory(empty_dir);
    const auto out = dir.path() / "out.wav";
    auto probed = ffprobe_probe(empty_dir, input);
    auto converted = ffmpeg_convert(empty_dir, input, out, engine_options());
    auto cut = ffmpeg_extract_chunk(empty_dir, input, out, 16000, 1, 0.0, 1.0);
    ASSERT_FALSE(probed.has_value());
    ASSERT_FALSE(converted.has_value());
    ASSERT_FALSE(cut.has_value());
    for (const FfmpegError& error : {probed.error(), converted.error(), cut.error()}) {
        EXPECT_EQ(error.kind(), Kind::IoError);
        EXPECT_TRUE(error.io() == std::errc::no_such_file_or_directory);
        EXPECT_EQ(error.display(), "IO error: No such file or directory");
    }
}

// Fake programs, only for what the real ones cannot be made to do: they
// go in bin, and read nothing of the empty input.
class FfmpegFake : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(bin);
        test::write_file(input, "");
    }
    ScopedTmpDir dir;
    const std::filesystem::path bin = dir.path() / "bin";
    const std::filesystem::path input = dir.path() / "in.wav";
};

TEST_F(FfmpegFake, CrashAndHugeStandardErrorAreFailures) {
    // 3 MB of diagnostics then a crash; invalid UTF-8 at the end.
    test::write_script(bin / "ffprobe", "head -c 3000000 /dev/zero | tr '\\0' x >&2; printf '\\377' >&2; kill -SEGV $$");
    test::write_script(bin / "ffmpeg", "head -c 3000000 /dev/zero | tr '\\0' y >&2; echo '{}'; exit 1");
    auto probed = ffprobe_probe(bin, input);
    ASSERT_FALSE(probed.has_value());
    EXPECT_EQ(probed.error().kind(), Kind::ProbeFailed);
    // ffprobe's warnings are never part of the error.
    EXPECT_EQ(probed.error().text(), "");
    auto converted = ffmpeg_convert(bin, input, dir.path() / "out.wav", engine_options());
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error().kind(), Kind::ExecutionFailed);
    // Standard output is not part of the error.
    EXPECT_EQ(converted.error().text(), std::string(3000000, 'y'));
}

// The estimate's warning is seen however much ffprobe warned before it.
TEST_F(FfmpegFake, TheEstimateIsSeenAfterMegabytesOfWarnings) {
    const std::string json = R"({"streams":[{"codec_type":"audio"}],"format":{"duration":"26.4"}})";
    const std::string warning = "[aac @ 0x5566] Estimating duration from bitrate, this may be inaccurate";
    struct Case {
        const char* name;
        std::string after;  // printed to standard error after 3 MB of other warnings
        bool estimated;
    };
    const Case cases[] = {
        {"the estimate last", warning, true},
        {"no estimate", "[aac @ 0x5566] Packet corrupt", false},
    };
    for (const Case& c : cases) {
        test::write_script(bin / "ffprobe", fmt::format("yes '[aac @ 0x5566] Skipping junk' | head -c 3000000 >&2\n"
                                                        "echo '{}' >&2\necho '{}'",
                                                        c.after, json));
        auto probed = ffprobe_probe(bin, input);
        ASSERT_TRUE(probed.has_value()) << c.name << ": " << probed.error().display();
        EXPECT_EQ(probed->duration, 26.4) << c.name;
        EXPECT_EQ(probed->duration_estimated, c.estimated) << c.name;
    }
}

struct ProbeCase {
    const char* name;
    const char* json;
    std::optional<Kind> error;  // absent: the document yields these values
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    double duration = 0.0;
};

TEST(ProbeJson, ReadsDocumentsStrictly) {
    const ProbeCase cases[] = {
        {"video then audio",
         R"({"streams":[{"codec_type":"video","width":640},{"codec_type":"audio","sample_rate":"44100","channels":2},
            {"codec_type":"audio","sample_rate":"8000","channels":1}],"format":{"duration":"12.5"}})",
         {}, 44100, 2, 12.5},
        {"missing codec_type skipped", R"({"streams":[{"sample_rate":"8000","channels":1},{"codec_type":"audio","sample_rate":"16000","channels":1}]})",
         {}, 16000, 1},
        {"codec_type is case-sensitive", R"({"streams":[{"codec_type":"Audio"}]})", Kind::NoAudioStream},
        {"empty streams", R"({"streams":[]})", Kind::NoAudioStream},
        {"no audio stream", R"({"streams":[{"codec_type":"video"}]})", Kind::NoAudioStream},
        {"no streams key", R"({"format":{"duration":"1.0"}})", Kind::ParseError},
        {"streams null", R"({"streams":null})", Kind::ParseError},
        {"rate with plus", R"({"streams":[{"codec_type":"audio","sample_rate":"+16000"}]})", {}, 16000},
        {"rate negative", R"({"streams":[{"codec_type":"audio","sample_rate":"-16000"}]})", {}, 0},
        {"rate fraction", R"({"streams":[{"codec_type":"audio","sample_rate":"16000.0"}]})", {}, 0},
        {"rate too large", R"({"streams":[{"codec_type":"audio","sample_rate":"99999999999"}]})", {}, 0},
        {"rate empty", R"({"streams":[{"codec_type":"audio","sample_rate":""}]})", {}, 0},
        {"rate missing", R"({"streams":[{"codec_type":"audio","channels":1}]})", {}, 0, 1},
        {"rate as a number", R"({"streams":[{"codec_type":"audio","sample_rate":16000}]})", Kind::ParseError},
        {"channels 2.0", R"({"streams":[{"codec_type":"audio","channels":2.0}]})", Kind::ParseError},
        {"channels -1", R"({"streams":[{"codec_type":"audio","channels":-1}]})", Kind::ParseError},
        {"channels quoted", R"({"streams":[{"codec_type":"audio","channels":"2"}]})", Kind::ParseError},
        {"channels beyond u32", R"({"streams":[{"codec_type":"audio","channels":4294967296}]})", Kind::ParseError},
        {"channels largest u32", R"({"streams":[{"codec_type":"audio","channels":4294967295}]})", {}, 0, 4294967295u},
        {"channels null", R"({"streams":[{"codec_type":"audio","channels":null}]})", {}, 0, 0},
        {"wrong type in an ignored stream is still invalid",
         R"({"streams":[{"codec_type":"video","channels":"x"},{"codec_type":"audio"}]})", Kind::ParseError},
        {"missing format", R"({"streams":[{"codec_type":"audio"}]})", {}, 0, 0, 0.0},
        {"format without duration", R"({"streams":[{"codec_type":"audio"}],"format":{}})", {}, 0, 0, 0.0},
        {"format null", R"({"streams":[{"codec_type":"audio"}],"format":null})", {}, 0, 0, 0.0},
        {"N/A duration", R"({"streams":[{"codec_type":"audio"}],"format":{"duration":"N/A"}})", {}, 0, 0, 0.0},
        {"duration as a number", R"({"streams":[{"codec_type":"audio"}],"format":{"duration":12.5}})", Kind::ParseError},
        {"duplicate key in stream", R"({"streams":[{"codec_type":"audio","channels":1,"channels":2}]})", Kind::ParseError},
        {"duplicate streams", R"({"streams":[],"streams":[{"codec_type":"audio"}]})", Kind::ParseError},
        {"duplicate format", R"({"streams":[{"codec_type":"audio"}],"format":{},"format":{}})", Kind::ParseError},
        {"duplicate unknown key is ignored",
         R"({"streams":[{"codec_type":"audio","tags":{"a":1},"tags":{"a":2},"channels":2}],"x":1,"x":[1]})", {}, 0, 2},
        {"unknown keys of every type",
         R"({"streams":[{"index":0,"codec_type":"audio","disposition":{"default":1},"tags":{"channels":"x"},
            "sample_rate":"22050","bits":[1,2.5,null,true]}],
            "format":{"filename":"a.mp3","nb_streams":1,"duration":"3.000000","tags":{"duration":1}}})",
         {}, 22050, 0, 3.0},
        {"spread over lines", "{\n  \"streams\": [\n    {\n      \"codec_type\": \"audio\",\n      \"channels\": 1\n    }\n  ]\n}\n",
         {}, 0, 1},
        {"trailing text", R"({"streams":[{"codec_type":"audio"}]} x)", Kind::ParseError},
        {"two documents", R"({"streams":[]}{"streams":[]})", Kind::ParseError},
        {"empty output", "", Kind::ParseError},
        {"not an object", R"([{"codec_type":"audio"}])", Kind::ParseError},
        {"truncated", R"({"streams":[{"codec_type":"audio")", Kind::ParseError},
    };
    for (const ProbeCase& c : cases) {
        auto parsed = parse_probe_output(c.json);
        std::expected<ProbeInfo, FfmpegError> info =
            parsed ? probe_info(*parsed, "upload.mp3")
                   : std::expected<ProbeInfo, FfmpegError>(std::unexpected(FfmpegError::parse_error(parsed.error())));
        if (c.error) {
            ASSERT_FALSE(info.has_value()) << c.name;
            EXPECT_EQ(info.error().kind(), *c.error) << c.name << ": " << info.error().display();
            continue;
        }
        ASSERT_TRUE(info.has_value()) << c.name << ": " << info.error().display();
        EXPECT_EQ(info->sample_rate, c.sample_rate) << c.name;
        EXPECT_EQ(info->channels, c.channels) << c.name;
        EXPECT_EQ(info->duration, c.duration) << c.name;
        EXPECT_EQ(info->ext, ".mp3") << c.name;
    }
}

TEST(ProbeJson, MessagesNameTheExpectedRecord) {
    struct Case {
        const char* json;
        const char* expected_part;
    };
    const Case cases[] = {
        {"[]", "struct ProbeOutput"},
        {R"({"streams":[1]})", "struct ProbeStream"},
        {R"({"streams":[],"format":"mp3"})", "struct ProbeFormat"},
        {R"({"format":{}})", "streams"},
        {R"({"streams":[{"channels":1,"channels":1}]})", "channels"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_probe_output(c.json);
        ASSERT_FALSE(parsed.has_value()) << c.json;
        EXPECT_NE(parsed.error().find(c.expected_part), std::string::npos) << c.json << " -> " << parsed.error();
    }
}

TEST(ProbeInfoRules, ExtensionComesFromThePath) {
    const std::pair<const char*, const char*> cases[] = {
        {"Clip.WAV", ".WAV"}, {"/up/clip", ""},       {"/up/.hidden", ""},      {"x.tar.gz", ".gz"},
        {"dir.d/file", ""},   {"name.", "."},         {"/a/b/talk.mp3", ".mp3"}, {"bad\xFF.m\xFE", ".m\xEF\xBF\xBD"},
    };
    for (const auto& [path, ext] : cases) EXPECT_EQ(path_extension(path), ext) << path;
}

TEST(ProbeInfoRules, DurationText) {
    const std::pair<const char*, double> cases[] = {
        {"12.5", 12.5}, {"240.000000", 240.0}, {"+3", 3.0}, {"N/A", 0.0},  {"", 0.0},
        {" 1", 0.0},    {"1 ", 0.0},            {"1e3", 1000.0}, {"abc", 0.0}, {"++1", 0.0},
    };
    for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_duration(text), seconds) << text;
    EXPECT_TRUE(std::isinf(parse_duration("inf")));
    EXPECT_TRUE(std::isinf(parse_duration("1e999")));
    EXPECT_TRUE(std::isnan(parse_duration("NaN")));
}

TEST(ProbeInfoRules, SecondsAreShortestDecimalWithoutExponent) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0"},       {240.0, "240"}, {480.5, "480.5"}, {12.5, "12.5"}, {0.1, "0.1"},
        {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"}, {239.99999999999997, "239.99999999999997"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(format_seconds(seconds), text) << text;
}

TEST(FfmpegCommandLines, ArgumentsInOrderWithTheInputAllowLists) {
    const std::string formats(kInputFormats);
    const std::string protocols(kInputProtocols);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> expected;
    };
    FfmpegOptions everything = engine_options();
    everything.codec = "pcm_s16le";
    everything.bitrate = "256k";
    everything.max_bytes = 123456;
    const Case cases[] = {
        {"probe",
         ffprobe_arguments("/t/up.m3u8"),
         {"-v", "warning", "-print_format", "json", "-show_format", "-show_streams", "-format_whitelist", formats,
          "-protocol_whitelist", protocols, "/t/up.m3u8"}},
        {"conversion as the engines run it",
         ffmpeg_convert_arguments("/t/in.mp3", "/t/out.wav", engine_conversion_options()),
         {"-format_whitelist", formats, "-protocol_whitelist", protocols, "-i", "/t/in.mp3", "-ar", "16000", "-ac",
          "1", "-y", "-loglevel", "error", "-t", "172801", "-rf64", "auto", "/t/out.wav"}},
        {"conversion without limit or RF64",
         ffmpeg_convert_arguments("/t/in.mp3", "/t/out.wav", engine_options()),
         {"-format_whitelist", formats, "-protocol_whitelist", protocols, "-i", "/t/in.mp3", "-ar", "16000", "-ac",
          "1", "-y", "-loglevel", "error", "/t/out.wav"}},
        {"conversion with every option",
         ffmpeg_convert_arguments("in.ogg", "out.wav", everything),
         {"-format_whitelist", formats, "-protocol_whitelist", protocols, "-i", "in.ogg", "-ar", "16000", "-ac", "1",
          "-codec:a", "pcm_s16le", "-b:a", "256k", "-y", "-loglevel", "error", "-fs", "123456", "out.wav"}},
        {"conversion with no option",
         ffmpeg_convert_arguments("in.ogg", "out.wav", FfmpegOptions{}),
         {"-format_whitelist", formats, "-protocol_whitelist", protocols, "-i", "in.ogg", "out.wav"}},
        {"piece as the transcription engine cuts it",
         ffmpeg_extract_chunk_arguments("/t/all.wav", "/t/piece.wav", 16000, 1, 240.0, 12.5),
         {"-ss", "240", "-format_whitelist", formats, "-protocol_whitelist", protocols, "-i", "/t/all.wav", "-t",
          "12.5", "-ar", "16000", "-ac", "1", "-y", "/t/piece.wav"}},
        {"piece without rate and channels",
         ffmpeg_extract_chunk_arguments("all.wav", "piece.wav", std::nullopt, std::nullopt, 0.0, 240.0),
         {"-ss", "0", "-format_whitelist", formats, "-protocol_whitelist", protocols, "-i", "all.wav", "-t", "240",
          "-y", "piece.wav"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.args, c.expected) << c.name;
}

// The list is what ffmpeg matches demuxer names against: comma-separated,
// nothing else in it.
TEST(FfmpegCommandLines, InputFormatsNameSelfContainedFilesOnly) {
    std::vector<std::string> names;
    std::string name;
    for (const char c : kInputFormats) {
        if (c == ',') {
            names.push_back(std::exchange(name, {}));
        } else {
            ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << "'" << c << "'";
            name += c;
        }
    }
    names.push_back(name);
    const auto listed = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    for (const char* wanted : {"wav", "w64", "mp3", "flac", "ogg", "mov", "matroska", "aac", "aiff", "caf", "amr",
                               "au", "wv", "ape", "asf", "avi", "mpeg", "mpegts", "flv", "ac3", "eac3", "dts"}) {
        EXPECT_TRUE(listed(wanted)) << wanted;
    }
    for (const char* refused : {"hls", "dash", "concat", "image2", "image2pipe", "sdp", "rtp", "rtsp", "lavfi",
                                "webm_dash_manifest", "ffmetadata", "tee", "data", "bin", "tty"}) {
        EXPECT_FALSE(listed(refused)) << refused;
    }
    EXPECT_EQ(kInputProtocols, "file");
}

TEST(FfmpegErrorForms, DisplayAndDiagnostic) {
    struct Case {
        FfmpegError error;
        const char* display;
        const char* diagnostic;
    };
    const Case cases[] = {
        {FfmpegError::not_found(), "FFMPEG directory not found - audio conversion unavailable", "NotFound"},
        {FfmpegError::execution_failed("bad \"x\"\n"), "FFMPEG execution failed: bad \"x\"\n",
         "ExecutionFailed(\"bad \\\"x\\\"\\n\")"},
        {FfmpegError::probe_failed(""), "FFPROBE execution failed: ", "ProbeFailed(\"\")"},
        {FfmpegError::no_audio_stream(), "No audio stream found in file", "NoAudioStream"},
        {FfmpegError::parse_error("missing field `streams`"), "Failed to parse probe output: missing field `streams`",
         "ParseError(\"missing field `streams`\")"},
        {FfmpegError::io_error(std::error_code(ENOENT, std::system_category())), "IO error: No such file or directory",
         "IoError(Os { code: 2, message: \"No such file or directory\" })"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
    }
}

}  // namespace
}  // namespace harkwell

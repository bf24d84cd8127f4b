// A 10-minute MP3 through TranscriberEngine::transcribe_file and
// DiarizerEngine::diarize with the test models, split into the time spent
// in child processes (ffprobe, ffmpeg), in the speech-model package (model
// loading, features and model runs) and in the engines' own work (parsing
// probe output, WAV reading, temporary files, slot handling, result
// building).
//
// Goal: the engines' own work under 2% of each run's total.
//
// Method: each iteration times one whole engine run, then replays the same
// steps one category at a time with the same public calls the engine makes:
// the child processes with run_process, the package calls directly, and the
// engine's own steps on the files and outputs the replay produced. own_pct is
// the measured own work over the run's total; rest_pct is what the three
// measured parts leave of the total (scheduling, noise).
//
// Run: build/release/bench/bench_engines
// Counters (seconds per run): total_s, child_s, model_s, own_s (of which
// own_wav_s reading WAV files, own_files_s temporary files), own_pct, rest_pct.
// The diarizer reads its WAV file inside the model call, as the chunks ask
// for samples; those reads are timed apart and counted as the engine's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../wrenlet/tests/diar_synth.hpp"
#include "../wrenlet/tests/tdt_synth.hpp"
#include "audio_input.hpp"
#include "diarizer/engine.hpp"
#include "ffmpeg.hpp"
#include "logging.hpp"
#include "process.hpp"
#include "tempfile.hpp"
#include "transcriber/engine.hpp"
#include "wav.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using harkwell::seconds_since;

const fs::path kModels = WRENLET_TEST_MODELS;
const fs::path kFfmpegDir = "/usr/bin";
constexpr double kAudioSeconds = 600.0;

void write_wav16(const fs::path& path, const std::vector<float>& samples) {
    std::string out;
    auto put = [&out](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const auto data = static_cast<std::uint32_t>(samples.size() * 2);
    out += "RIFF";
    put(36 + data, 4);
    out += "WAVEfmt ";
    put(16, 4);
    put(1, 2);
    put(1, 2);
    put(16000, 4);
    put(32000, 4);
    put(2, 2);
    put(16, 2);
    out += "data";
    put(data, 4);
    for (float s : samples) {
        const float c = std::clamp(s, -1.0f, 32767.0f / 32768.0f);
        put(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(c * 32768.0f))), 2);
    }
    std::ofstream(path, std::ios::binary) << out;
}

bool run(const std::vector<std::string>& args) {
    auto out = harkwell::run_process(kFfmpegDir / "ffmpeg", args);
    return out && out->success();
}

// Stereo 44.1 kHz MP3 made from 16 kHz mono samples.
fs::path make_mp3(const fs::path& dir, const std::string& name, const std::vector<float>& samples) {
    const fs::path wav = dir / (name + ".wav");
    const fs::path mp3 = dir / (name + ".mp3");
    write_wav16(wav, samples);
    if (!run({"-hide_banner", "-loglevel", "error", "-y", "-i", wav.string(), "-ar", "44100", "-ac", "2", "-b:a",
              "128k", mp3.string()})) {
        std::fprintf(stderr, "cannot encode %s\n", mp3.c_str());
        std::exit(1);
    }
    fs::remove(wav);
    return mp3;
}

// Ten minutes of tokens: blocks of 240, 240 and 120 s laid out as the tone
// recipe needs (content, a quarter of it as chord, two frames), a token every
// 1.6 s.
std::vector<float> speech_audio() {
    std::vector<float> all;
    for (std::size_t frames : {3000u, 3000u, 1500u}) {
        std::size_t content = 0;
        while (content + std::max<std::size_t>(4, (content + 3) / 4) + 2 < frames) ++content;
        std::vector<wrenlet::tdt_synth::Tone> tones;
        const std::string_view words[] = {"\u2581the", "\u2581quick", "\u2581brown", "\u2581fox", "."};
        std::size_t i = 0;
        for (std::size_t frame = 2; frame + 6 <= content - 2; frame += 20, ++i) {
            tones.push_back({words[i % 5], static_cast<double>(frame) * 0.08, 0.32});
        }
        auto block = wrenlet::tdt_synth::synthesise(tones);
        block.resize(frames * wrenlet::tdt_synth::kFrameSamples, 0.0f);
        all.insert(all.end(), block.begin(), block.end());
    }
    return all;
}

std::vector<float> turns_audio() {
    std::vector<wrenlet::testing::Turn> turns;
    double t = 0.3;
    for (std::size_t i = 0; t < kAudioSeconds - 1.0; ++i) {
        const double end = std::min(kAudioSeconds - 0.5, t + 2.5 + static_cast<double>((i * 7) % 10) * 0.5);
        turns.push_back({i % 3, t, end});
        t = end + 0.4;
    }
    return wrenlet::testing::synthesise_turns(turns, kAudioSeconds);
}

struct Parts {
    double child = 0, model = 0, own = 0;
    double own_wav = 0;    // of own: WAV reading
    double own_files = 0;  // of own: temporary files made and removed

    void add(const Parts& o) {
        child += o.child;
        model += o.model;
        own += o.own;
        own_wav += o.own_wav;
        own_files += o.own_files;
    }
};

// The engines' own argument lists, so the replay runs what they run.
std::vector<std::string> probe_args(const fs::path& input) { return harkwell::ffprobe_arguments(input); }

std::vector<std::string> convert_args(const fs::path& in, const fs::path& out) {
    return harkwell::ffmpeg_convert_arguments(in, out, harkwell::engine_conversion_options());
}

template <class F>
double timed(F&& f) {
    const auto start = Clock::now();
    f();
    return seconds_since(start);
}

wrenlet::ModelConfig model_config() {
    wrenlet::ModelConfig config;
    config.intra_threads = harkwell::model_thread_count();
    return config;
}

// The transcription run, step by step, each step timed into its category.
Parts replay_transcription(const fs::path& mp3) {
    Parts p;
    harkwell::ProcessOutput probe1, probe2;
    p.child += timed([&] { probe1 = *harkwell::run_process(kFfmpegDir / "ffprobe", probe_args(mp3)); });
    std::optional<harkwell::TempFile> converted;
    p.own += timed([&] {
        auto info = harkwell::probe_info(*harkwell::parse_probe_output(probe1.stdout_bytes), mp3);
        benchmark::DoNotOptimize(info);
    });
    p.own_files += timed([&] { converted.emplace(*harkwell::TempFile::create(".wav")); });
    p.child += timed([&] { harkwell::run_process(kFfmpegDir / "ffmpeg", convert_args(mp3, converted->path())); });
    p.child += timed([&] { probe2 = *harkwell::run_process(kFfmpegDir / "ffprobe", probe_args(converted->path())); });
    std::vector<harkwell::PieceSpan> spans;
    std::vector<harkwell::TempFile> pieces;
    p.own += timed([&] {
        auto info = harkwell::probe_info(*harkwell::parse_probe_output(probe2.stdout_bytes), converted->path());
        spans = *harkwell::plan_pieces(info->duration);
    });
    p.own_files += timed([&] {
        for (std::size_t i = 0; i < spans.size(); ++i) pieces.push_back(*harkwell::TempFile::create(".wav"));
    });
    for (std::size_t i = 0; i < spans.size(); ++i) {
        p.child += timed([&] {
            harkwell::run_process(kFfmpegDir / "ffmpeg",
                                  harkwell::ffmpeg_extract_chunk_arguments(converted->path(), pieces[i].path(), 16000,
                                                                           1, spans[i].start, spans[i].length));
        });
    }
    harkwell::ModelSlot<wrenlet::ParakeetTDT> slot;
    auto guard = slot.lock();
    p.model += timed([&] { (*guard)->emplace(*wrenlet::load_tdt_model(kModels / "tdt", model_config())); });
    std::vector<harkwell::TranscriptSegment> segments;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::vector<float> samples;
        p.own_wav += timed([&] {
            samples = std::move(harkwell::read_wav(pieces[i].path(), harkwell::MissingSamples::Skip)->samples);
        });
        wrenlet::TimedTranscript transcript;
        p.model += timed([&] {
            transcript = *(**guard)->transcribe_samples(std::move(samples), 16000, 1, wrenlet::TimestampMode::Words);
        });
        p.own += timed([&] {
            std::vector<harkwell::Word> words;
            for (const auto& item : transcript.items) words.push_back(harkwell::shift_item(item, spans[i].start));
            harkwell::TranscriptSegment segment{harkwell::join_word_texts(words), 0, 0, std::move(words)};
            segments.push_back(std::move(segment));
        });
    }
    p.own += timed([&] { (*guard)->reset(); });
    p.own_files += timed([&] {
        pieces.clear();
        converted.reset();
    });
    p.own += p.own_wav + p.own_files;
    return p;
}

// Adds up the time spent in a source's reads.
class TimedSource final : public wrenlet::SampleSource {
public:
    explicit TimedSource(wrenlet::SampleSource& inner) : inner_(inner) {}
    wrenlet::Result<std::size_t> read(std::span<float> out) override {
        const auto start = Clock::now();
        auto got = inner_.read(out);
        seconds += seconds_since(start);
        return got;
    }
    double seconds = 0;

private:
    wrenlet::SampleSource& inner_;
};

Parts replay_diarization(const fs::path& mp3) {
    Parts p;
    harkwell::ProcessOutput probe;
    p.child += timed([&] { probe = *harkwell::run_process(kFfmpegDir / "ffprobe", probe_args(mp3)); });
    std::optional<harkwell::TempFile> converted;
    p.own += timed([&] {
        auto info = harkwell::probe_info(*harkwell::parse_probe_output(probe.stdout_bytes), mp3);
        benchmark::DoNotOptimize(info);
    });
    p.own_files += timed([&] { converted.emplace(*harkwell::TempFile::create(".wav")); });
    p.child += timed([&] { harkwell::run_process(kFfmpegDir / "ffmpeg", convert_args(mp3, converted->path())); });
    std::optional<harkwell::WavReader> reader;
    p.own_wav += timed([&] {
        reader.emplace(*harkwell::WavReader::open(converted->path(), harkwell::MissingSamples::Fail));
    });
    harkwell::ModelSlot<wrenlet::Sortformer> slot;
    auto guard = slot.lock();
    std::vector<wrenlet::SpeakerSegment> raw;
    // The samples are read inside the model call, as its chunks ask for
    // them: those reads are the engine's, the rest of the call the package's.
    harkwell::WavSampleSource wav(*reader);
    TimedSource source(wav);
    p.model += timed([&] {
        auto model = *wrenlet::load_sortformer(kModels / "diar" / harkwell::kDiarizerModelFile, model_config(),
                                               harkwell::kDiarizerPostProcessing);
        (void)model.set_profile(harkwell::kDiarizerStreaming);
        (*guard)->emplace(std::move(model));
        raw = *(**guard)->diarize(source, 16000, 1);
    });
    p.model -= source.seconds;
    p.own_wav += source.seconds;
    p.own += timed([&] {
        benchmark::DoNotOptimize(harkwell::finish_segments(raw));
        (*guard)->reset();
    });
    p.own_files += timed([&] { converted.reset(); });
    p.own += p.own_wav + p.own_files;
    return p;
}

void report(benchmark::State& state, double total, const Parts& p, int runs) {
    const double n = runs;
    state.counters["total_s"] = total / n;
    state.counters["child_s"] = p.child / n;
    state.counters["model_s"] = p.model / n;
    state.counters["own_s"] = p.own / n;
    state.counters["own_wav_s"] = p.own_wav / n;
    state.counters["own_files_s"] = p.own_files / n;
    state.counters["own_pct"] = 100.0 * p.own / total;
    state.counters["rest_pct"] = 100.0 * (total - p.child - p.model - p.own) / total;
}

struct Fixture {
    fs::path dir;
    fs::path speech, turns;
    Fixture() {
        dir = fs::temp_directory_path() / fmt::format("bench-engines-{}", ::getpid());
        fs::create_directories(dir);
        speech = make_mp3(dir, "speech", speech_audio());
        turns = make_mp3(dir, "turns", turns_audio());
    }
    ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_TranscribeFile(benchmark::State& state) {
    fixture();  // the audio is made before anything is timed
    harkwell::TranscriberEngine engine(kModels, "tdt", kFfmpegDir, wrenlet::ExecutionProvider::Cpu);
    double total = 0;
    Parts parts;
    int runs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto result = engine.transcribe_file(fixture().speech, true, false);
        total += seconds_since(start);
        if (!result) {
            state.SkipWithError(result.error().display().c_str());
            return;
        }
        state.PauseTiming();
        parts.add(replay_transcription(fixture().speech));
        ++runs;
        state.ResumeTiming();
    }
    report(state, total, parts, runs);
}

void BM_Diarize(benchmark::State& state) {
    fixture();
    harkwell::DiarizerEngine engine(kModels / "diar", kFfmpegDir, wrenlet::ExecutionProvider::Cpu);
    double total = 0;
    Parts parts;
    int runs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto result = engine.diarize(fixture().turns, false);
        total += seconds_since(start);
        if (!result) {
            state.SkipWithError(result.error().display().c_str());
            return;
        }
        state.PauseTiming();
        parts.add(replay_diarization(fixture().turns));
        ++runs;
        state.ResumeTiming();
    }
    report(state, total, parts, runs);
}

BENCHMARK(BM_TranscribeFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Diarize)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Engine log lines would only cost the runs time; keep errors.
    harkwell::logging::Filter filter;
    filter.default_level = harkwell::logging::LevelFilter::Error;
    harkwell::logging::init(harkwell::logging::Options{filter, false, STDERR_FILENO});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

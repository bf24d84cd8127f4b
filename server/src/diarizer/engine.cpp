#include "diarizer/engine.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "audio_input.hpp"
#include "logging.hpp"
#include "text.hpp"
#include "wav.hpp"

namespace harkwell {
namespace {

constexpr std::string_view kTarget = kDiarizerTarget;
constexpr std::uint64_t kMaxSpeakers = 8;
// Seconds per encoder frame, as the model's own timing counts them.
constexpr float kEncoderFrameSeconds = 0.08f;

using Clock = std::chrono::steady_clock;

DiarizerError from_prepare(PrepareError error) {
    if (auto* ffmpeg = std::get_if<FfmpegError>(&error)) return DiarizerError::ffmpeg_error(std::move(*ffmpeg));
    if (auto* too_long = std::get_if<AudioTooLong>(&error)) {
        return DiarizerError::audio_load_error(std::move(too_long->text));
    }
    if (auto* no_room = std::get_if<NoDiskRoom>(&error)) return DiarizerError::busy(std::move(no_room->text));
    return DiarizerError::io_error(std::get<std::error_code>(error));
}

double sample_seconds(std::uint64_t sample) {
    return round_milli(static_cast<double>(sample) / static_cast<double>(kModelSampleRate));
}

}  // namespace

wrenlet::Result<std::size_t> WavSampleSource::read(std::span<float> out) {
    if (stop_.stop_requested()) return std::unexpected(wrenlet::Error::io(abandoned()));
    auto got = reader_.read(out);
    if (got) return *got;
    failure_ = got.error();
    return std::unexpected(wrenlet::Error::audio(std::move(got.error())));
}

nlohmann::ordered_json to_json(const DiarizationSegment& segment) {
    nlohmann::ordered_json j;
    j["start"] = segment.start;
    j["end"] = segment.end;
    j["speaker"] = segment.speaker;
    return j;
}

nlohmann::ordered_json to_json(const DiarizationResult& result) {
    nlohmann::ordered_json j;
    j["analysis_duration_seconds"] = result.analysis_duration_seconds;
    j["unique_speakers"] = result.unique_speakers;
    auto& segments = j["segments"] = nlohmann::ordered_json::array();
    for (const DiarizationSegment& segment : result.segments) segments.push_back(to_json(segment));
    return j;
}

std::vector<DiarizationSegment> finish_segments(const std::vector<wrenlet::SpeakerSegment>& raw) {
    std::vector<DiarizationSegment> segments;
    segments.reserve(raw.size());
    for (const wrenlet::SpeakerSegment& s : raw) {
        DiarizationSegment segment{sample_seconds(s.start), sample_seconds(s.end), s.speaker};
        if (segment.end > segment.start) segments.push_back(segment);
    }

    std::map<std::uint64_t, double> speech;
    for (const DiarizationSegment& s : segments) speech[s.speaker] += s.end - s.start;
    std::vector<std::uint64_t> dropped;
    for (const auto& [speaker, seconds] : speech) {
        if (seconds < kMinSpeakerSeconds) dropped.push_back(speaker);
    }
    if (!dropped.empty()) {
        logging::info(kTarget, fmt::format("Dropping {} speaker(s) with < {:.1f}s total speech: [{}]", dropped.size(),
                                           kMinSpeakerSeconds, fmt::join(dropped, ", ")));
        std::erase_if(segments, [&](const DiarizationSegment& s) {
            return std::find(dropped.begin(), dropped.end(), s.speaker) != dropped.end();
        });
    }
    std::stable_sort(segments.begin(), segments.end(), [](const DiarizationSegment& a, const DiarizationSegment& b) {
        if (a.start != b.start) return a.start < b.start;
        return a.speaker < b.speaker;
    });
    return segments;
}

DiarizerEngine::DiarizerEngine(std::filesystem::path model_dir, std::optional<std::filesystem::path> ffmpeg_dir,
                               wrenlet::ExecutionProvider provider)
    : model_dir_(std::move(model_dir)), ffmpeg_dir_(std::move(ffmpeg_dir)), provider_(wrenlet::ExecutionProvider::Cpu) {
    if (provider == wrenlet::ExecutionProvider::CoreML) {
        logging::warn(kTarget,
                      "CoreML is not supported for diarization (zero-length speaker cache input); overriding to Cpu");
    }
}

std::expected<DiarizationResult, DiarizerError> DiarizerEngine::diarize(const std::filesystem::path& path,
                                                                       bool persist_model, std::stop_token stop) {
    const auto run_start = Clock::now();
    if (!ffmpeg_dir_) return std::unexpected(DiarizerError::ffmpeg_error(FfmpegError::not_found()));

    auto prepared = prepare_audio(*ffmpeg_dir_, path, kTarget, stop);
    if (!prepared) return std::unexpected(from_prepare(std::move(prepared.error())));

    // A data chunk that runs past the end of the file counts as what the
    // file holds, as the probe and ffmpeg read it (and the transcriber).
    // The samples are
    // read as the model works through them, so memory does not grow with
    // the recording.
    auto audio = WavReader::open(prepared->wav, MissingSamples::Skip);
    if (!audio) return std::unexpected(DiarizerError::audio_load_error(std::move(audio.error())));
    if (audio->spec().sample_rate != kModelSampleRate) {
        return std::unexpected(DiarizerError::audio_load_error(fmt::format(
            "Expected {} Hz audio after preprocessing, got {} Hz", kModelSampleRate, audio->spec().sample_rate)));
    }
    const std::uint16_t channels = audio->spec().channels;
    const std::uint64_t sample_count = audio->present();
    const double duration = static_cast<double>(sample_count) /
                            (static_cast<double>(std::max<std::uint16_t>(channels, 1)) * kModelSampleRate);
    logging::info(kTarget, fmt::format("Loaded audio: {} samples at {}Hz, {} channel(s) ({:.2f}s)", sample_count,
                                       kModelSampleRate, channels, duration));
    // The probe said no more, but a header may understate; the conversion's
    // limit keeps what it wrote just past the bound.
    if (duration > kMaxAudioSeconds) return std::unexpected(DiarizerError::audio_load_error(too_long_text(duration)));

    auto locked = model_.lock(stop);
    if (!locked) return std::unexpected(DiarizerError::io_error(abandoned()));
    auto& guard = *locked;
    if (!guard) return std::unexpected(DiarizerError::model_load_error(fmt::format("Lock error: {}", guard.error().text())));
    std::optional<wrenlet::Sortformer>& slot = **guard;

    if (!slot) {
        const std::filesystem::path model_file = model_path();
        std::error_code status_error;
        const auto status = std::filesystem::status(model_file, status_error);
        if (status_error || !std::filesystem::exists(status)) {
            return std::unexpected(DiarizerError::model_not_found(model_file));
        }
        const std::uint64_t threads = model_thread_count();
        logging::info(kTarget, fmt::format("Loading diarization model {} with {} execution provider ({} threads)",
                                           debug_quoted(model_file.string()), wrenlet::provider_name(provider_),
                                           threads));
        const auto load_start = Clock::now();
        wrenlet::ModelConfig config;
        config.model_cache_dir = std::nullopt;
        config.intra_threads = threads;
        config.inter_threads = 1;
        config.session_hook = nullptr;
        config.provider = provider_;
        config.compute_units = wrenlet::ComputeUnits::CPUAndGPU;
        auto model = wrenlet::load_sortformer(model_file, config, kDiarizerPostProcessing);
        if (!model) return std::unexpected(DiarizerError::model_load_error(model.error().display()));
        // A model whose profile cannot be set is discarded: the slot stays empty.
        if (auto profiled = model->set_profile(kDiarizerStreaming); !profiled) {
            return std::unexpected(DiarizerError::model_load_error(profiled.error().display()));
        }
        const float latency = static_cast<float>(kDiarizerStreaming.chunk_len + kDiarizerStreaming.right_context) *
                              kEncoderFrameSeconds;
        logging::info(kTarget,
                      fmt::format("Diarization model loaded in {:.2f}s (buffer latency {:.1f}s, up to {} speakers)",
                                  seconds_since(load_start), latency, kMaxSpeakers));
        slot.emplace(std::move(*model));
    } else {
        logging::info(kTarget, "Using cached diarization model");
    }

    if (!slot) return std::unexpected(DiarizerError::model_load_error("Model not loaded"));
    const auto inference_start = Clock::now();
    WavSampleSource samples(*audio, stop);
    auto raw = slot->diarize(samples, kModelSampleRate, channels, stop);
    if (!raw) {
        if (stop.stop_requested()) return std::unexpected(DiarizerError::io_error(abandoned()));
        if (samples.failure()) return std::unexpected(DiarizerError::audio_load_error(*samples.failure()));
        return std::unexpected(DiarizerError::diarization_error(raw.error().display()));
    }
    const double inference_seconds = seconds_since(inference_start);
    const double realtime = inference_seconds > 0.0 ? duration / inference_seconds : 0.0;
    logging::info(kTarget, fmt::format("Inference complete in {:.2f}s ({:.1f}x realtime): {} raw segments",
                                       inference_seconds, realtime, raw->size()));

    DiarizationResult result;
    result.segments = finish_segments(*raw);
    std::vector<std::uint64_t> speakers;
    for (const DiarizationSegment& s : result.segments) speakers.push_back(s.speaker);
    std::sort(speakers.begin(), speakers.end());
    result.unique_speakers = static_cast<std::uint64_t>(std::unique(speakers.begin(), speakers.end()) - speakers.begin());

    if (!persist_model) {
        logging::info(kTarget, "Unloading diarization model to free memory");
        slot.reset();
    }
    { [[maybe_unused]] auto release = std::move(*guard); }

    // The converted file goes before the total is taken: its removal is part
    // of the run's time.
    prepared->converted.reset();
    const double total = seconds_since(run_start);
    logging::info(kTarget, fmt::format("Diarization completed in {:.2f}s: {} segments, {} unique speakers", total,
                                       result.segments.size(), result.unique_speakers));
    result.analysis_duration_seconds = round_centi(total);
    return result;
}

}  // namespace harkwell

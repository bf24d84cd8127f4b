// The diarization engine: one upload in, speaker turns out. Owns the cached
// diarization model.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_error.hpp"
#include "ffmpeg.hpp"
#include "model_slot.hpp"
#include "wav.hpp"
#include "wrenlet/execution.hpp"
#include "wrenlet/sortformer.hpp"

namespace harkwell {

inline constexpr std::string_view kDiarizerTarget = "harkwell_rs::diarizer::engine";
// The model file inside the model directory.
inline constexpr std::string_view kDiarizerModelFile = "nemotron3_diar_v3.onnx";
// Speakers with less speech than this in total, in seconds, are dropped.
inline constexpr double kMinSpeakerSeconds = 1.0;

// Fixed settings of every load.
inline constexpr wrenlet::PostProcessingConfig kDiarizerPostProcessing{
    .median_window = 1,
    .onset = 0.5f,
    .offset = 0.5f,
    .pad_onset = 0.0f,
    .pad_offset = 0.0f,
    .min_duration_on = 0.1f,
    .min_duration_off = 0.0f,
};
inline constexpr wrenlet::StreamingConfig kDiarizerStreaming{
    .chunk_len = 340,
    .right_context = 40,
    .fifo_len = 40,
    .spkcache_update_period = 300,
    .spkcache_len = 264,
};

struct DiarizationSegment {
    double start = 0.0;  // seconds, a multiple of 0.001
    double end = 0.0;    // always > start
    std::uint64_t speaker = 0;

    friend bool operator==(const DiarizationSegment&, const DiarizationSegment&) = default;
};

struct DiarizationResult {
    double analysis_duration_seconds = 0.0;
    std::uint64_t unique_speakers = 0;
    std::vector<DiarizationSegment> segments;  // by start, then speaker
};

nlohmann::ordered_json to_json(const DiarizationSegment& segment);
nlohmann::ordered_json to_json(const DiarizationResult& result);

enum class DiarizerErrorKind : std::uint8_t {
    ModelNotFound,
    ModelLoadError,
    AudioLoadError,
    DiarizationError,
    FFmpegError,
    IoError,
    Busy
};

class DiarizerError : public EngineError<DiarizerError, DiarizerErrorKind> {
public:
    static constexpr std::string_view kRunDisplay = "Diarization failed: ";
    static constexpr std::string_view kRunVariant = "DiarizationError";

    static DiarizerError diarization_error(std::string text) {
        return with_text(Kind::DiarizationError, std::move(text));
    }

private:
    friend class EngineError<DiarizerError, DiarizerErrorKind>;
    using EngineError::EngineError;
};

// A WAV file's samples as the diarizer asks for them, chunk by chunk. A
// failed read is kept, so that the run reports it as the audio's fault.
class WavSampleSource final : public wrenlet::SampleSource {
public:
    // A stop request ends the reading too (the analysis itself checks it
    // before every chunk).
    explicit WavSampleSource(WavReader& reader, std::stop_token stop = {}) : reader_(reader), stop_(std::move(stop)) {}

    wrenlet::Result<std::size_t> read(std::span<float> out) override;
    // The reader's message of a failed read.
    const std::optional<std::string>& failure() const noexcept { return failure_; }

private:
    WavReader& reader_;
    std::stop_token stop_;
    std::optional<std::string> failure_;
};

// The model's speaker turns in seconds: rounded to 0.001 s, empty ones
// dropped, speakers under kMinSpeakerSeconds in total dropped (logged), the
// rest sorted by start then speaker.
std::vector<DiarizationSegment> finish_segments(const std::vector<wrenlet::SpeakerSegment>& raw);

class DiarizerEngine {
public:
    using Slot = ModelSlot<wrenlet::Sortformer>;

    // CoreML is refused with a warning: the engine always runs on the CPU.
    DiarizerEngine(std::filesystem::path model_dir, std::optional<std::filesystem::path> ffmpeg_dir,
                   wrenlet::ExecutionProvider provider);
    DiarizerEngine(const DiarizerEngine&) = delete;
    DiarizerEngine& operator=(const DiarizerEngine&) = delete;

    // Diarizes the whole file at path in one model call, reading its samples
    // as the model's chunks need them; persist_model keeps the model for the
    // next run. Safe from any number of threads; the model work of runs
    // happens one at a time. Every failure is a returned error;
    // only an unexpected exception inside the model work leaves this
    // function, poisoning the slot for every later run.
    //
    // A stop request (the client has gone) ends the run at the next step: a
    // child at work is killed, the analysis stops at its next chunk, the
    // converted file goes, and the error is an IoError or FFmpegError of
    // operation_canceled.
    std::expected<DiarizationResult, DiarizerError> diarize(const std::filesystem::path& path, bool persist_model,
                                                            std::stop_token stop = {});

    const std::filesystem::path& model_dir() const noexcept { return model_dir_; }
    const std::optional<std::filesystem::path>& ffmpeg_dir() const noexcept { return ffmpeg_dir_; }
    wrenlet::ExecutionProvider provider() const noexcept { return provider_; }
    std::filesystem::path model_path() const { return model_dir_ / kDiarizerModelFile; }
    Slot& model_slot() noexcept { return model_; }

private:
    std::filesystem::path model_dir_;
    std::optional<std::filesystem::path> ffmpeg_dir_;
    Slot model_;
    wrenlet::ExecutionProvider provider_;
};

}  // namespace harkwell

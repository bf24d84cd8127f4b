// The token-and-duration transducer (TDT) transcription model: loading a model
// folder, greedy decoding, and the transcription entry point.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "wrenlet/audio.hpp"
#include "wrenlet/error.hpp"
#include "wrenlet/execution.hpp"
#include "wrenlet/transcriber.hpp"
#include "wrenlet/vocab.hpp"

namespace wrenlet {

// Result of greedy decoding: one entry per emitted token, in emission order.
// frames are encoder frames (never decreasing); durations are the predicted
// duration indices (encoder frames skipped after the token).
struct TdtTokens {
    std::vector<std::uint64_t> ids;
    std::vector<std::uint64_t> frames;
    std::vector<std::uint64_t> durations;
};

struct ParakeetTDTModel {
    Session encoder;
    Session decoder_joint;
    std::uint64_t vocab_size = 0;  // the blank is id vocab_size - 1

    // The first existing fixed name, else the first listed "encoder*.onnx".
    static Result<std::filesystem::path> find_encoder(const std::filesystem::path& dir);
    // The first existing fixed name, else the first listed "decoder_joint*.onnx".
    static Result<std::filesystem::path> find_decoder_joint(const std::filesystem::path& dir);

    // Runs the encoder once over features (T rows x n_mels), then decodes
    // greedily. Errors: Model, OnnxRuntime.
    Result<TdtTokens> run_tdt_greedy(Matrix features) const;

    // The two halves of run_tdt_greedy, for callers that time or feed them
    // apart. run_encoder gives "outputs" as [B, D, T']; decode_frames walks
    // the frames of batch 0.
    Result<Array3> run_encoder(Matrix features) const;
    Result<TdtTokens> decode_frames(const Array3& encoded) const;
};

struct ParakeetTDT final : Transcriber {
    ParakeetTDTModel model;
    Vocabulary vocab;
    FeatureConfig feature_config;
    FeatureCache feature_cache;

    Result<TimedTranscript> transcribe_samples(std::vector<float> samples, std::uint32_t sample_rate,
                                               std::uint16_t channels, std::optional<TimestampMode> mode) override;
};

// Loads the folder's "vocab.txt" and both networks. Without a config both
// sessions get the package defaults. Errors: Config, OnnxRuntime.
Result<ParakeetTDT> load_tdt_model(const std::filesystem::path& dir,
                                   const std::optional<ModelConfig>& config = std::nullopt);

}  // namespace wrenlet

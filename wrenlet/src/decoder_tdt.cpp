// Token-and-duration transducer greedy decoding: one encoder run, then one
// decoder_joint run per step, each predicting a token and how many encoder
// frames to skip.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "wrenlet/model_tdt.hpp"

namespace wrenlet {
namespace {

// A frame may emit at most this many tokens of duration 0 before the decoder
// moves on, so a model that never predicts a blank still terminates.
constexpr std::uint32_t kMaxSymbolsPerFrame = 10;
constexpr std::int64_t kStateLayers = 2;
constexpr std::int64_t kStateWidth = 640;

constexpr std::array<const char*, 2> kEncoderInputs{"audio_signal", "length"};
constexpr std::array<const char*, 2> kEncoderOutputs{"outputs", "encoded_lengths"};
constexpr std::array<const char*, 5> kJointInputs{"encoder_outputs", "targets", "target_length", "input_states_1",
                                                  "input_states_2"};
constexpr std::array<const char*, 3> kJointOutputs{"outputs", "output_states_1", "output_states_2"};

template <std::size_t N>
Result<void> require_outputs(const Session& session, const std::array<const char*, N>& names,
                             std::string_view network) {
    const auto& have = session.output_names();
    for (const char* name : names)
        if (std::find(have.begin(), have.end(), name) == have.end())
            return fail(ErrorKind::Model, fmt::format("The {} network has no output \"{}\"", network, name));
    return {};
}

// Index of the largest value: the lead passes to the next element unless the
// current best is strictly greater, so the last of equal values wins and a
// NaN on either side hands the lead on.
std::size_t argmax(std::span<const float> values) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < values.size(); ++i)
        if (!(values[best] > values[i])) best = i;
    return best;
}

// A decoder state held between steps, reused as the next step's input.
struct HeldState {
    std::vector<float> data;
    std::array<std::int64_t, 3> shape{kStateLayers, 1, kStateWidth};

    HeldState() : data(static_cast<std::size_t>(kStateLayers * kStateWidth), 0.0f) {}

    // Takes a new state shaped by the output's first three dimensions. An
    // output that is not float leaves the state as it is.
    Result<void> update(const Value& output, std::string_view label) {
        auto values = output.floats();
        if (!values) return {};
        auto dims = output.shape();
        if (!dims) return fail(ErrorKind::Model, fmt::format("Failed to update {}: {}", label, dims.error().cause()));
        if (dims->size() < 3)
            return fail(ErrorKind::Model, fmt::format("Failed to update {}: shape {} has fewer than three dimensions",
                                                      label, format_shape(*dims)));
        const std::array<std::int64_t, 3> next{(*dims)[0], (*dims)[1], (*dims)[2]};
        const auto needed = static_cast<std::uint64_t>(next[0]) * static_cast<std::uint64_t>(next[1]) *
                            static_cast<std::uint64_t>(next[2]);
        if (needed != values->size())
            return fail(ErrorKind::Model,
                        fmt::format("Failed to update {}: {} elements do not fit the shape {}", label,
                                    values->size(), format_shape(next)));
        data.assign(values->begin(), values->end());
        shape = next;
        return {};
    }
};

}  // namespace

Result<Array3> ParakeetTDTModel::run_encoder(Matrix features) const {
    const std::size_t frames = features.rows;
    const std::size_t bands = features.cols;
    if (features.data.size() != frames * bands)
        return fail(ErrorKind::Model, fmt::format("Failed to reshape encoder input: {} values do not fill {} x {}",
                                                  features.data.size(), frames, bands));
    // Band major, time minor.
    std::vector<float> signal(frames * bands);
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t m = 0; m < bands; ++m) signal[m * frames + t] = features.data[t * bands + m];
    features = Matrix{};

    if (auto ok = require_outputs(encoder, kEncoderOutputs, "encoder"); !ok) return std::unexpected(ok.error());
    const std::array<std::int64_t, 3> signal_shape{1, static_cast<std::int64_t>(bands),
                                                   static_cast<std::int64_t>(frames)};
    std::array<std::int64_t, 1> length{static_cast<std::int64_t>(frames)};
    const std::array<std::int64_t, 1> length_shape{1};
    auto signal_value = Value::tensor(std::span<float>(signal), signal_shape);
    if (!signal_value) return std::unexpected(signal_value.error());
    auto length_value = Value::tensor(std::span<std::int64_t>(length), length_shape);
    if (!length_value) return std::unexpected(length_value.error());

    const std::array<const OrtValue*, 2> inputs{signal_value->native(), length_value->native()};
    auto outputs = encoder.run(kEncoderInputs, inputs, kEncoderOutputs);
    if (!outputs) return std::unexpected(outputs.error());
    auto encoded = extract_tensor_3d((*outputs)[0], "encoder output");
    if (!encoded) return std::unexpected(encoded.error());
    if (auto lengths = extract_first_i64((*outputs)[1], "encoder lengths"); !lengths)
        return std::unexpected(lengths.error());
    return encoded;
}

Result<TdtTokens> ParakeetTDTModel::decode_frames(const Array3& encoded) const {
    const std::size_t dim = encoded.dims[1];
    const std::uint64_t frames = encoded.dims[2];
    TdtTokens result;
    if (frames == 0) return result;
    if (encoded.dims[0] == 0 || encoded.data.size() < dim * frames)
        return fail(ErrorKind::Model, fmt::format("Failed to reshape frame: the encoder output {} x {} x {} holds {} "
                                                  "values",
                                                  encoded.dims[0], dim, frames, encoded.data.size()));
    if (vocab_size == 0)
        return fail(ErrorKind::Model, "Failed to create targets: the token table is empty, so there is no blank id");
    const std::uint64_t blank = vocab_size - 1;
    if (blank > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return fail(ErrorKind::Model, fmt::format("Failed to create targets: token id {} does not fit 32 bits", blank));
    if (auto ok = require_outputs(decoder_joint, kJointOutputs, "decoder_joint"); !ok)
        return std::unexpected(ok.error());

    // Inputs live in these buffers for the whole call; each step only wraps
    // them in fresh tensors.
    std::vector<float> frame(dim);
    const std::array<std::int64_t, 3> frame_shape{1, static_cast<std::int64_t>(dim), 1};
    std::array<std::int32_t, 1> targets{static_cast<std::int32_t>(blank)};
    const std::array<std::int64_t, 2> targets_shape{1, 1};
    std::array<std::int32_t, 1> target_length{1};
    const std::array<std::int64_t, 1> target_length_shape{1};
    HeldState state_h;
    HeldState state_c;

    std::uint64_t t = 0;
    std::uint32_t symbols = 0;
    while (t < frames) {
        // Value d of frame t sits at d * frames + t of batch 0.
        for (std::size_t d = 0; d < dim; ++d) frame[d] = encoded.data[d * frames + t];

        auto frame_value = Value::tensor(std::span<float>(frame), frame_shape);
        if (!frame_value) return std::unexpected(frame_value.error());
        auto targets_value = Value::tensor(std::span<std::int32_t>(targets), targets_shape);
        if (!targets_value) return std::unexpected(targets_value.error());
        auto length_value = Value::tensor(std::span<std::int32_t>(target_length), target_length_shape);
        if (!length_value) return std::unexpected(length_value.error());
        auto h_value = Value::tensor(std::span<float>(state_h.data), state_h.shape);
        if (!h_value) return std::unexpected(h_value.error());
        auto c_value = Value::tensor(std::span<float>(state_c.data), state_c.shape);
        if (!c_value) return std::unexpected(c_value.error());
        const std::array<const OrtValue*, 5> inputs{frame_value->native(), targets_value->native(),
                                                    length_value->native(), h_value->native(), c_value->native()};
        auto outputs = decoder_joint.run(kJointInputs, inputs, kJointOutputs);
        if (!outputs) return std::unexpected(outputs.error());

        auto logits = (*outputs)[0].floats();
        if (!logits) return fail(ErrorKind::Model, fmt::format("Failed to extract logits: {}", logits.error().cause()));
        const std::size_t count = logits->size();
        const std::size_t token_count = static_cast<std::size_t>(std::min<std::uint64_t>(vocab_size, count));
        const std::uint64_t token = token_count == 0 ? blank : argmax(logits->first(token_count));
        std::uint64_t duration = 0;
        if (count > vocab_size && count - vocab_size >= 2) duration = argmax(logits->subspan(vocab_size));

        if (token != blank) {
            if (auto ok = state_h.update((*outputs)[1], "state_h"); !ok) return std::unexpected(ok.error());
            if (auto ok = state_c.update((*outputs)[2], "state_c"); !ok) return std::unexpected(ok.error());
            result.ids.push_back(token);
            result.frames.push_back(t);
            result.durations.push_back(duration);
            targets[0] = static_cast<std::int32_t>(token);
            ++symbols;
        }

        if (duration > 0) {
            t = duration > frames - t ? frames : t + duration;
            symbols = 0;
        } else if (token == blank || symbols >= kMaxSymbolsPerFrame) {
            ++t;
            symbols = 0;
        }
    }
    return result;
}

Result<TdtTokens> ParakeetTDTModel::run_tdt_greedy(Matrix features) const {
    auto encoded = run_encoder(std::move(features));
    if (!encoded) return std::unexpected(encoded.error());
    return decode_frames(*encoded);
}

}  // namespace wrenlet

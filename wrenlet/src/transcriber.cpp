#include <utility>

#include "wrenlet/model_tdt.hpp"
#include "wrenlet/timestamps.hpp"

namespace wrenlet {

Result<TimedTranscript> ParakeetTDT::transcribe_samples(std::vector<float> samples, std::uint32_t sample_rate,
                                                        std::uint16_t channels, std::optional<TimestampMode> mode) {
    auto features = extract_features(std::move(samples), sample_rate, channels, feature_config, feature_cache);
    if (!features) return std::unexpected(std::move(features.error()));
    auto decoded = model.run_tdt_greedy(std::move(*features));
    if (!decoded) return std::unexpected(std::move(decoded.error()));

    // Timing follows the model's own feature settings, not the caller's rate.
    auto tokens = decode_with_timestamps(vocab, decoded->ids, decoded->frames, decoded->durations,
                                         feature_config.hop_length, feature_config.sample_rate);
    const TimestampMode chosen = mode.value_or(TimestampMode::Tokens);
    TimedTranscript transcript;
    transcript.items = process_timestamps(tokens, chosen);
    transcript.text = rebuild_text(transcript.items, chosen);
    return transcript;
}

}  // namespace wrenlet

// The transcription entry point: samples in, timed text out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wrenlet/error.hpp"

namespace wrenlet {

// What the items of a transcript stand for.
enum class TimestampMode : std::uint8_t { Tokens = 0, Words = 1, Sentences = 2 };

// A token piece, word or sentence with its time span in seconds from the
// start of the samples; end == start for a piece of duration 0.
struct TimedToken {
    std::string text;
    float start = 0.0f;
    float end = 0.0f;

    friend bool operator==(const TimedToken&, const TimedToken&) = default;
};

struct TimedTranscript {
    std::string text;
    std::vector<TimedToken> items;  // in time order
};

class Transcriber {
public:
    virtual ~Transcriber() = default;

    // samples are interleaved when channels > 1; an absent mode means Tokens.
    // Errors: Audio (wrong rate), Model, OnnxRuntime.
    virtual Result<TimedTranscript> transcribe_samples(std::vector<float> samples, std::uint32_t sample_rate,
                                                       std::uint16_t channels, std::optional<TimestampMode> mode) = 0;

protected:
    Transcriber() = default;
    Transcriber(const Transcriber&) = default;
    Transcriber(Transcriber&&) = default;
    Transcriber& operator=(const Transcriber&) = default;
    Transcriber& operator=(Transcriber&&) = default;
};

}  // namespace wrenlet

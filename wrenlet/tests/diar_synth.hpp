// Synthesised "speakers" for the diarization test models.
//
// Recipe: speaker k (0..7) is a sine tone at kSpeakerToneHz[k], the centre of
// the 16 mel bands 16k..16k+15 that the test diarizer (make_sortformer_models.py)
// listens to for speaker k. Each turn is the tone at amplitude kToneAmplitude
// with a 5 ms raised-cosine fade at both ends (so the edges do not splash
// energy into other speakers' bands); everything else is digital silence.
// Turns may overlap: their tones add. With the server's post-processing
// (onset = offset = 0.5, runs of at least 100 ms) the test diarizer reports
// each turn within about 20 ms of its edges.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace wrenlet::testing {

inline constexpr std::uint32_t kSynthRate = 16000;
inline constexpr std::array<double, 8> kSpeakerToneHz{210.0, 585.0, 959.0, 1409.0, 2073.0, 3049.0, 4485.0, 6596.0};
inline constexpr double kToneAmplitude = 0.3;
inline constexpr double kFadeSeconds = 0.005;

// One speaker talking over [start, end) seconds.
struct Turn {
    std::size_t speaker;
    double start;
    double end;
};

// 16 kHz mono samples of total_seconds holding the given turns.
inline std::vector<float> synthesise_turns(const std::vector<Turn>& turns, double total_seconds) {
    const auto total = static_cast<std::size_t>(std::llround(total_seconds * kSynthRate));
    std::vector<float> samples(total, 0.0f);
    const double fade = kFadeSeconds * kSynthRate;
    for (const Turn& turn : turns) {
        const auto first = static_cast<std::size_t>(std::llround(turn.start * kSynthRate));
        const auto last = std::min(total, static_cast<std::size_t>(std::llround(turn.end * kSynthRate)));
        const double step = 2.0 * std::numbers::pi * kSpeakerToneHz[turn.speaker] / kSynthRate;
        for (std::size_t i = first; i < last; ++i) {
            const double edge = std::min(static_cast<double>(i - first), static_cast<double>(last - 1 - i));
            const double gain = edge >= fade ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge / fade);
            samples[i] += static_cast<float>(kToneAmplitude * gain * std::sin(step * static_cast<double>(i - first)));
        }
    }
    return samples;
}

}  // namespace wrenlet::testing

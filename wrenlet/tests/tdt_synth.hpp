// Audio for the tone-driven TDT test model (models/tdt, made by
// models/make_tdt_models.py), so a test can choose the transcript it expects.
//
// Recipe. Time is counted in encoder frames of 80 ms (1280 samples at 16 kHz).
// Each token of kTokens owns one sine tone (kFrequencies). A Tone asks for a
// token from `start` for `duration` seconds; both are rounded to whole frames
// (start frame s, m >= 1 frames). The model then emits that token at frame s
// with duration min(m, 4): its TimedToken runs from s * 0.08 s to
// (s + min(m, 4)) * 0.08 s. Between tones the model emits nothing.
//
// synthesise() writes, at 16 kHz mono:
//   * white noise of amplitude kNoise over the whole clip (deterministic);
//   * each tone, amplitude kToneAmplitude, over frames s .. s+m-1, with 10 ms
//     raised-cosine ramps inside that span;
//   * after the last tone a gap of 2 frames, then a chord of all 17 tones
//     (amplitude kChordAmplitude each) for max(4, ceil(end / 4)) frames, end
//     being the gap's end, then 2 frames of noise. The chord decodes to
//     nothing; it gives every mel band of the normalised features a large
//     excursion so unused bands never read noise as a tone.
//
// Rules for a predictable transcript (synthesise() throws std::invalid_argument
// when one is broken): tones in time order, not overlapping; a token does not
// follow itself without a gap of at least one frame; all tones of one token
// together cover at most half of the span up to the gap.
//
// Word texts: every token starting with U+2581 ("\u2581Hello") opens a word, the
// others join the word before them or (",", ".", "?") stand alone. For
// example Hello, world. is {"\u2581Hello", 0.16, 0.32}, {",", 0.48, 0.08},
// {"\u2581world", 0.64, 0.40}, {".", 1.12, 0.16}; its Words items are
// Hello 0.16-0.48, "," 0.48-0.56, world 0.64-0.96, "." 1.12-1.28.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wrenlet::tdt_synth {

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::size_t kFrameSamples = 1280;
inline constexpr double kFrameSeconds = 0.08;
inline constexpr std::size_t kMaxDurationFrames = 4;
inline constexpr double kNoise = 0.002;
inline constexpr double kToneAmplitude = 0.3;
inline constexpr double kChordAmplitude = 0.5 / 17.0;
inline constexpr std::size_t kRampSamples = 160;

// Token texts of ids 0..16 as in the model's vocab.txt; id 17 is "<blk>".
inline constexpr std::array<std::string_view, 17> kTokens{
    "<unk>", "\u2581Hello", ",", "\u2581world", ".", "\u2581the", "\u2581quick", "\u2581brown", "\u2581fox",
    "?", "\u2581in", "2", "0", "4", "\u2581don", "'", "t"};
inline constexpr std::size_t kVocabSize = kTokens.size() + 1;
inline constexpr std::array<double, 17> kFrequencies{300,  650,  1000, 1350, 1700, 2050, 2400, 2688, 3011,
                                                     3372, 3777, 4230, 4738, 5307, 5944, 6657, 7456};

struct Tone {
    std::string_view token;  // a text of kTokens
    double start = 0;        // seconds
    double duration = 0;     // seconds
};

// What the model emits for one tone.
struct Emission {
    std::size_t id = 0;
    std::uint64_t frame = 0;
    std::uint64_t duration = 0;  // encoder frames
    std::string text;            // as stored in vocab.txt
    float start = 0;             // seconds
    float end = 0;
};

inline std::optional<std::size_t> token_id(std::string_view text) {
    for (std::size_t i = 0; i < kTokens.size(); ++i)
        if (kTokens[i] == text) return i;
    return std::nullopt;
}

namespace detail {

struct Span {
    std::size_t id, frame, frames;
};

inline std::vector<Span> frame_spans(std::span<const Tone> tones) {
    std::vector<Span> spans;
    for (const Tone& tone : tones) {
        auto id = token_id(tone.token);
        if (!id) throw std::invalid_argument("unknown token: " + std::string(tone.token));
        if (tone.start < 0) throw std::invalid_argument("negative start");
        const auto frame = static_cast<std::size_t>(std::llround(tone.start / kFrameSeconds));
        const auto frames =
            static_cast<std::size_t>(std::max<long long>(1, std::llround(tone.duration / kFrameSeconds)));
        if (!spans.empty()) {
            const Span& last = spans.back();
            if (frame < last.frame + last.frames) throw std::invalid_argument("tones overlap or are out of order");
            if (last.id == *id && frame == last.frame + last.frames)
                throw std::invalid_argument("a token follows itself without a gap");
        }
        spans.push_back({*id, frame, frames});
    }
    if (spans.empty()) return spans;
    const std::size_t content = spans.back().frame + spans.back().frames + 2;
    std::array<std::size_t, 17> used{};
    for (const Span& span : spans) used[span.id] += span.frames;
    for (std::size_t count : used)
        if (2 * count > content) throw std::invalid_argument("one token covers more than half of the clip");
    return spans;
}

inline void add_tone(std::vector<float>& out, double frequency, double amplitude, std::size_t begin,
                     std::size_t end) {
    constexpr double kPi = 3.14159265358979323846;
    const std::size_t length = end - begin;
    for (std::size_t i = 0; i < length; ++i) {
        double envelope = 1.0;
        if (i < kRampSamples) envelope = 0.5 - 0.5 * std::cos(kPi * static_cast<double>(i) / kRampSamples);
        else if (length - 1 - i < kRampSamples)
            envelope = 0.5 - 0.5 * std::cos(kPi * static_cast<double>(length - 1 - i) / kRampSamples);
        const auto n = static_cast<double>(begin + i);
        out[begin + i] += static_cast<float>(amplitude * envelope * std::sin(2.0 * kPi * frequency * n / kSampleRate));
    }
}

}  // namespace detail

// 16 kHz mono samples for the tones; empty for no tones.
inline std::vector<float> synthesise(std::span<const Tone> tones) {
    const auto spans = detail::frame_spans(tones);
    if (spans.empty()) return {};
    const std::size_t content = spans.back().frame + spans.back().frames + 2;
    const std::size_t chord = std::max<std::size_t>(4, (content + 3) / 4);
    const std::size_t total = content + chord + 2;

    std::vector<float> out(total * kFrameSamples);
    std::uint32_t state = 0x9E3779B9u;  // xorshift32: the same noise on every platform
    for (float& sample : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const double uniform = static_cast<double>(state) / 4294967296.0 * 2.0 - 1.0;
        sample = static_cast<float>(uniform * kNoise);
    }
    for (const auto& span : spans)
        detail::add_tone(out, kFrequencies[span.id], kToneAmplitude, span.frame * kFrameSamples,
                         (span.frame + span.frames) * kFrameSamples);
    for (double frequency : kFrequencies)
        detail::add_tone(out, frequency, kChordAmplitude, content * kFrameSamples, (content + chord) * kFrameSamples);
    return out;
}

inline std::vector<float> synthesise(std::initializer_list<Tone> tones) {
    return synthesise(std::span<const Tone>(tones.begin(), tones.size()));
}

// The tokens the model emits for the tones, in order.
inline std::vector<Emission> predict(std::span<const Tone> tones) {
    std::vector<Emission> out;
    for (const auto& span : detail::frame_spans(tones)) {
        const std::size_t duration = std::min(span.frames, kMaxDurationFrames);
        out.push_back({span.id, span.frame, duration, std::string(kTokens[span.id]),
                       static_cast<float>(static_cast<double>(span.frame) * kFrameSeconds),
                       static_cast<float>(static_cast<double>(span.frame + duration) * kFrameSeconds)});
    }
    return out;
}

inline std::vector<Emission> predict(std::initializer_list<Tone> tones) {
    return predict(std::span<const Tone>(tones.begin(), tones.size()));
}

}  // namespace wrenlet::tdt_synth

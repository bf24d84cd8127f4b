// The diarizer's log-mel features: centred 512-point frames every 160
// samples, a bf16-rounded Hann window, no normalisation.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <string>

#include "mel_support.hpp"
#include "sortformer_internal.hpp"
#include "wrenlet/sortformer.hpp"

namespace wrenlet {

namespace {

constexpr std::size_t kFftSize = 512;
constexpr std::size_t kBins = kFftSize / 2 + 1;
constexpr std::size_t kHop = 160;
constexpr std::size_t kWinLength = 400;
// Zeros on each side of the signal, so frame t is centred on sample 160 t.
constexpr std::size_t kEdgePad = kFftSize / 2;
// Where the 400 window values sit inside the 512-point frame.
constexpr std::size_t kWinOffset = (kFftSize - kWinLength) / 2;
constexpr float kPreemphasis = 0.97f;
// Frames whose mel energies wait for the log step together: the shared log
// step is vectorised, and a block keeps the waiting energies small.
constexpr std::size_t kLogBlock = 64;
// Samples asked of a source at once: a quarter of a megabyte of floats.
constexpr std::size_t kReadSamples = std::size_t{1} << 16;
// Feature frames computed beyond the end a chunk asks for (160 s of audio,
// 8 MiB of features), a piece of frames at a time (20 s, 1.3 MiB of samples).
constexpr std::size_t kAheadFrames = 16000;
constexpr std::size_t kPieceFrames = 2000;


}  // namespace

std::array<float, 512> sortformer_window() {
    std::array<float, kFftSize> window{};
    for (std::size_t i = 0; i < kWinLength; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                              static_cast<double>(kWinLength - 1));
        window[kWinOffset + i] = round_to_bf16(static_cast<float>(w));
    }
    return window;
}

FeatureFramer::FeatureFramer(const Matrix& filterbank)
    : filterbank_(filterbank), window_(sortformer_window()), spans_(nonzero_ranges(filterbank)),
      plan_(std::make_unique<FftPlan>(kFftSize)) {}

FeatureFramer::~FeatureFramer() = default;

Result<void> FeatureFramer::frames(std::span<const float> signal, std::size_t signal_begin, std::size_t first,
                                   std::size_t last, float* out) {
    const std::size_t bands = filterbank_.rows;
    const std::size_t bins = std::min(filterbank_.cols, kBins);
    // Signed absolute positions: the padding before the signal is negative.
    const auto begin = static_cast<std::ptrdiff_t>(signal_begin);
    const auto end = begin + static_cast<std::ptrdiff_t>(signal.size());
    std::array<float, kFftSize> frame{};
    std::array<std::complex<float>, kBins> spectrum{};
    std::array<float, kBins> power{};
    Matrix energies(kLogBlock, bands);  // mel energies waiting for the log step
    for (std::size_t t = first; t < last; ++t) {
        // Frame t covers signal samples [160 t - 256, 160 t + 256); the 256
        // zeros of padding on each side are never materialised.
        const std::ptrdiff_t origin = static_cast<std::ptrdiff_t>(t * kHop) - static_cast<std::ptrdiff_t>(kEdgePad);
        const std::ptrdiff_t lo = origin + static_cast<std::ptrdiff_t>(kWinOffset);
        const std::ptrdiff_t hi = lo + static_cast<std::ptrdiff_t>(kWinLength);
        if (lo >= begin && hi <= end) {
            const float* source = signal.data() + (lo - begin);
            for (std::size_t i = 0; i < kWinLength; ++i) frame[kWinOffset + i] = source[i] * window_[kWinOffset + i];
        } else {
            for (std::size_t i = kWinOffset; i < kWinOffset + kWinLength; ++i) {
                const std::ptrdiff_t at = origin + static_cast<std::ptrdiff_t>(i);
                const float sample = at >= begin && at < end ? signal[static_cast<std::size_t>(at - begin)] : 0.0f;
                frame[i] = sample * window_[i];
            }
        }
        if (auto ok = plan_->forward(frame, spectrum, scratch_); !ok) {
            // The plan's own errors may already read "FFT failed: ...".
            const std::string& cause = ok.error().cause();
            if (cause.starts_with("FFT failed: ")) return fail(ErrorKind::Audio, cause);
            return fail(ErrorKind::Audio, fmt::format("FFT failed: {}", cause));
        }
        for (std::size_t k = 0; k < kBins; ++k)
            power[k] = spectrum[k].real() * spectrum[k].real() + spectrum[k].imag() * spectrum[k].imag();
        const std::size_t slot = (t - first) % kLogBlock;
        auto energy_row = energies.row(slot);
        for (std::size_t m = 0; m < bands; ++m) {
            const auto weights = filterbank_.row(m);
            float energy = 0.0f;
            for (std::size_t k = spans_[m].begin; k < std::min(spans_[m].end, bins); ++k) energy += weights[k] * power[k];
            energy_row[m] = energy;
        }
        // The same log step as the transcription features, so both feature
        // paths round their logarithms alike. It works on whole rows of 128
        // bands, so where a block starts does not change any value.
        if (slot == kLogBlock - 1 || t + 1 == last) {
            const std::size_t count = slot + 1;
            energies.rows = count;
            energies.data.resize(count * bands);
            const Matrix logged = apply_log_guard(energies, kMelLogGuard);
            std::copy(logged.data.begin(), logged.data.end(),
                      out + static_cast<std::ptrdiff_t>((t + 1 - count - first) * bands));
        }
    }
    return {};
}

Result<Matrix> sortformer_features(const Matrix& filterbank, std::vector<float> mono) {
    const std::size_t n = mono.size();
    std::vector<float> x = pre_emphasis(mono, kPreemphasis);
    std::vector<float>().swap(mono);

    const std::size_t frames = n / kHop + 1;
    Matrix features(frames, filterbank.rows);
    FeatureFramer framer(filterbank);
    if (auto ok = framer.frames(x, 0, 0, frames, features.data.data()); !ok) return std::unexpected(ok.error());
    return features;
}

StreamedFeatures::StreamedFeatures(const Matrix& filterbank, SampleSource& source, std::uint16_t channels)
    : framer_(filterbank), source_(source), channels_(std::max<std::uint16_t>(channels, 1)),
      width_(filterbank.rows), features_(0, filterbank.rows) {}

Result<void> StreamedFeatures::fill(std::uint64_t until) {
    while (!ended_ && signal_begin_ + signal_.size() < until) {
        const std::size_t held = interleaved_.size();
        interleaved_.resize(held + kReadSamples);
        auto got = source_.read(std::span<float>(interleaved_).subspan(held));
        if (!got) return std::unexpected(got.error());
        const std::size_t count = std::min(*got, kReadSamples);
        interleaved_.resize(held + count);
        ended_ = count == 0;
        // Whole channel groups only, but for the short last group of the
        // recording, which is still averaged over every channel.
        const std::size_t whole = ended_ ? interleaved_.size() : interleaved_.size() / channels_ * channels_;
        if (whole == 0) continue;
        const std::span<const float> groups(interleaved_.data(), whole);
        std::vector<float> mono =
            channels_ > 1 ? downmix(groups, channels_) : std::vector<float>(groups.begin(), groups.end());
        interleaved_.erase(interleaved_.begin(), interleaved_.begin() + static_cast<std::ptrdiff_t>(whole));
        append_emphasised(mono);
    }
    return {};
}

// Pre-emphasis across block edges: each block is emphasised behind the last
// sample of the block before it, which the filter reads unmodified.
void StreamedFeatures::append_emphasised(std::vector<float>& mono) {
    if (mono.empty()) return;
    const float last = mono.back();
    if (!previous_) {
        const std::vector<float> x = pre_emphasis(mono, kPreemphasis);
        signal_.insert(signal_.end(), x.begin(), x.end());
    } else {
        mono.insert(mono.begin(), *previous_);
        const std::vector<float> x = pre_emphasis(mono, kPreemphasis);
        signal_.insert(signal_.end(), x.begin() + 1, x.end());
    }
    previous_ = last;
}

Result<std::size_t> StreamedFeatures::available(std::size_t end) {
    if (end == 0) return 0;
    // Frame end - 1 reaches 200 samples past its centre at 160 (end - 1).
    const std::uint64_t needed = std::uint64_t{end - 1} * kHop + (kWinOffset + kWinLength - kEdgePad);
    if (auto ok = fill(needed); !ok) return std::unexpected(ok.error());
    if (!ended_) return end;
    return std::min<std::size_t>(end, mono_samples() / kHop + 1);
}

Result<Matrix> StreamedFeatures::slice(std::size_t begin, std::size_t end) {
    if (end > features_begin_ + features_.rows) {
        if (auto ok = compute_ahead(begin, end); !ok) return std::unexpected(ok.error());
    }
    Matrix out(end - begin, width_);
    std::copy_n(features_.data.begin() + static_cast<std::ptrdiff_t>((begin - features_begin_) * width_),
                out.data.size(), out.data.begin());
    return out;
}

// Features are computed a long stretch ahead of the chunk that asks for them.
// Right after a model run the runtime's threads keep spinning for a while, and
// feature work done meanwhile runs slower: in long stretches that costs once
// per stretch, not once per chunk. The stretch is read and framed a piece at
// a time, so only the features are held for all of it, not the samples.
Result<void> StreamedFeatures::compute_ahead(std::size_t begin, std::size_t end) {
    const std::size_t held_end = features_begin_ + features_.rows;
    const std::size_t from = std::max(begin, held_end);
    const std::size_t target = end + kAheadFrames;

    // Frames only move forward: the features before begin are never needed
    // again.
    const std::size_t kept = from > begin ? held_end - begin : 0;
    std::copy_n(features_.data.end() - static_cast<std::ptrdiff_t>(kept * width_), kept * width_,
                features_.data.begin());
    features_.rows = kept;
    features_begin_ = from - kept;
    // Sized once for a whole stretch and a piece of samples (with the block
    // a read may bring beyond it), so neither buffer grows by doubling.
    features_.data.reserve((kept + target - from) * width_);
    signal_.reserve((kPieceFrames + 4) * kHop + kReadSamples);

    for (std::size_t next = from; next < target;) {
        const std::size_t wanted = std::min(target, next + kPieceFrames);
        auto last = available(wanted);
        if (!last) return std::unexpected(last.error());
        if (*last <= next) break;
        // The samples before the reach of frame next are never needed again.
        const std::uint64_t reach = std::uint64_t{next} * kHop;
        const std::uint64_t keep_from = reach > kEdgePad - kWinOffset ? reach - (kEdgePad - kWinOffset) : 0;
        if (keep_from > signal_begin_) {
            const std::size_t drop = std::min<std::size_t>(keep_from - signal_begin_, signal_.size());
            signal_.erase(signal_.begin(), signal_.begin() + static_cast<std::ptrdiff_t>(drop));
            signal_begin_ += drop;
        }
        const std::size_t at = features_.rows;
        features_.rows += *last - next;
        features_.data.resize(features_.rows * width_);
        if (auto ok = framer_.frames(signal_, signal_begin_, next, *last,
                                     features_.data.data() + static_cast<std::ptrdiff_t>(at * width_));
            !ok)
            return std::unexpected(ok.error());
        if (*last < wanted) break;  // the recording ended
        next = *last;
    }
    return {};
}

Result<Matrix> Sortformer::features(std::vector<float> mono) const {
    return sortformer_features(filterbank_, std::move(mono));
}

}  // namespace wrenlet

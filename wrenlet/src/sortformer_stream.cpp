// Streaming inference: chunks with right context, one model run per chunk,
// and the FIFO and speaker cache carried between runs.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "sortformer_internal.hpp"
#include "wrenlet/sortformer.hpp"

namespace wrenlet {

namespace {

constexpr std::size_t kSub = kSortformerSubsampling;
constexpr std::size_t kSpk = kSortformerSpeakers;
constexpr std::size_t kEmb = kSortformerEmbeddingDim;
// Largest padded chunk a fixed-shape window may ask for (elements); beyond it
// the profile is refused rather than attempting a huge allocation.
constexpr std::size_t kMaxChunkElements = std::size_t{1} << 28;

std::size_t sat_mul(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max();
    if (a != 0 && b > kMax / a) return kMax;
    return static_cast<std::size_t>(a * b);
}

std::size_t sat_add(std::size_t a, std::size_t b) {
    return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max() : a + b;
}

// Rows [begin, end) of batch 0 of a three-dimensional output, as a matrix.
Matrix rows_of(const Array3& array, std::size_t begin, std::size_t end) {
    const std::size_t width = array.dims[2];
    Matrix out(end - begin, width);
    std::copy(array.data.begin() + static_cast<std::ptrdiff_t>(begin * width),
              array.data.begin() + static_cast<std::ptrdiff_t>(end * width), out.data.begin());
    return out;
}

// Rows [begin, end) of a matrix.
Matrix slice_rows(const Matrix& m, std::size_t begin, std::size_t end) {
    Matrix out(end - begin, m.cols);
    std::copy(m.data.begin() + static_cast<std::ptrdiff_t>(begin * m.cols),
              m.data.begin() + static_cast<std::ptrdiff_t>(end * m.cols), out.data.begin());
    return out;
}

// An output must hold batch 0 with at least min_rows rows of exactly width.
Result<void> check_output(const Array3& array, std::string_view name, std::size_t min_rows, std::size_t width) {
    if (array.dims[0] >= 1 && array.dims[1] >= min_rows && array.dims[2] == width) return {};
    return fail(ErrorKind::Model,
                fmt::format("{} has shape [{}, {}, {}], the step needs at least [1, {}, {}]", name, array.dims[0],
                            array.dims[1], array.dims[2], min_rows, width));
}

// A tensor over a matrix seen as 1 x rows x cols. Empty matrices still get a
// valid data pointer, which the runtime insists on.
Result<Value> batch_tensor(Matrix& m, std::array<std::int64_t, 3>& shape) {
    static float empty_buffer[1] = {0.0f};
    shape = {1, static_cast<std::int64_t>(m.rows), static_cast<std::int64_t>(m.cols)};
    std::span<float> data = m.data.empty() ? std::span<float>(empty_buffer, 0) : std::span<float>(m.data);
    return Value::tensor(data, shape);
}

Result<void> check_rate(std::uint32_t sample_rate) {
    constexpr std::uint32_t kRate = 16000;
    if (sample_rate == kRate) return {};
    return fail(ErrorKind::Audio, fmt::format("Expected {} Hz, got {} Hz", kRate, sample_rate));
}

}  // namespace

Matrix concat_time(const Matrix& a, const Matrix& b) {
    if (a.rows == 0) return b;
    if (b.rows == 0) return a;
    Matrix out;
    out.rows = a.rows + b.rows;
    out.cols = a.cols;
    out.data.reserve(a.data.size() + b.data.size());
    out.data.insert(out.data.end(), a.data.begin(), a.data.end());
    out.data.insert(out.data.end(), b.data.begin(), b.data.end());
    return out;
}

Matrix pad_chunk(Matrix chunk, bool fixed_shape, std::size_t window_frames) {
    const std::size_t valid = chunk.rows;
    const std::size_t padded = fixed_shape ? window_frames : (valid + kSub - 1) / kSub * kSub;
    if (padded <= valid) return chunk;
    chunk.data.resize(padded * chunk.cols, 0.0f);
    chunk.rows = padded;
    return chunk;
}

namespace {

// The features of a whole recording, seen through the same two questions the
// chunk loop asks of a stream.
class HeldFeatures {
public:
    explicit HeldFeatures(const Matrix& features) : features_(features) {}
    Result<std::size_t> available(std::size_t end) const { return std::min(end, features_.rows); }
    Result<Matrix> slice(std::size_t begin, std::size_t end) const { return slice_rows(features_, begin, end); }
    std::size_t width() const noexcept { return features_.cols; }

private:
    const Matrix& features_;
};

// Chunk i holds the feature frames [i D, min(T, i D + D + R)): D new frames
// and up to R of right context, cut at the end of the recording. keep(rows,
// count) receives each chunk's probabilities, of which the first count rows
// belong to the recording (only the last chunk's rows, whole encoder frames,
// may reach past its end). Frames are asked for in order, and T is only
// needed where the recording ends, so a stream is read as the chunks go.
template <class Frames, class Keep>
Result<void> for_each_chunk(Sortformer& sf, Frames& frames, Keep&& keep, const std::stop_token& stop = {}) {
    const StreamingConfig profile = sf.profile();
    // Checked before any division by the chunk length.
    if (profile.chunk_len == 0) return fail(ErrorKind::Config, "chunk_len must be > 0");
    const std::size_t new_frames = sat_mul(profile.chunk_len, kSub);
    const std::size_t context = sat_mul(profile.right_context, kSub);
    const std::size_t window = sat_add(new_frames, context);
    if (sf.fixed_shape() && (window > kMaxChunkElements / std::max<std::size_t>(frames.width(), 1)))
        return fail(ErrorKind::Config,
                    fmt::format("streaming window of {} frames is too large for a fixed-shape model", window));

    for (std::size_t begin = 0;; begin = sat_add(begin, new_frames)) {
        if (stop.stop_requested()) return std::unexpected(Error::io(std::make_error_code(std::errc::operation_canceled)));
        auto present = frames.available(sat_add(begin, 1));
        if (!present) return std::unexpected(present.error());
        if (*present <= begin) return {};
        auto end = frames.available(sat_add(begin, window));
        if (!end) return std::unexpected(end.error());
        auto features = frames.slice(begin, *end);
        if (!features) return std::unexpected(features.error());
        auto rows = sf.streaming_step(pad_chunk(std::move(*features), sf.fixed_shape(), window), *end - begin);
        if (!rows) return std::unexpected(rows.error());
        keep(*rows, std::min(rows->rows, *end - begin));
    }
}

}  // namespace

Result<RawDiarization> Sortformer::predict_raw(std::vector<float> samples, std::uint32_t sample_rate,
                                               std::uint16_t channels) {
    if (auto ok = check_rate(sample_rate); !ok) return std::unexpected(ok.error());
    if (channels > 1) samples = downmix(samples, channels);
    reset_state();
    const std::uint64_t n_samples = samples.size();
    auto feats = features(std::move(samples));
    if (!feats) return std::unexpected(feats.error());
    auto probabilities = stream_chunks(*feats);
    if (!probabilities) return std::unexpected(probabilities.error());
    return RawDiarization{std::move(*probabilities), n_samples};
}

Result<std::vector<SpeakerSegment>> Sortformer::diarize(SampleSource& source, std::uint32_t sample_rate,
                                                        std::uint16_t channels, std::stop_token stop) {
    if (auto ok = check_rate(sample_rate); !ok) return std::unexpected(ok.error());
    reset_state();
    StreamedFeatures frames(filterbank_, source, channels);
    SegmentTracker tracker(post_config_);
    auto streamed = for_each_chunk(*this, frames, [&](const Matrix& rows, std::size_t count) {
        tracker.push(rows, count);
    }, stop);
    if (!streamed) return std::unexpected(streamed.error());
    return tracker.finish(frames.mono_samples());
}

Result<Matrix> Sortformer::stream_chunks(const Matrix& features) {
    HeldFeatures frames(features);
    Matrix probabilities(0, kSpk);
    // Only the last chunk keeps more rows than it has frames, fewer than 8 more.
    probabilities.data.reserve((features.rows + kSub) * kSpk);
    auto streamed = for_each_chunk(*this, frames, [&](const Matrix& rows, std::size_t count) {
        probabilities.data.insert(probabilities.data.end(), rows.data.begin(),
                                  rows.data.begin() + static_cast<std::ptrdiff_t>(count * rows.cols));
        probabilities.rows += count;
    });
    if (!streamed) return std::unexpected(streamed.error());
    return probabilities;
}

Result<Matrix> Sortformer::streaming_step(Matrix chunk, std::size_t t_valid) {
    const std::size_t S = spkcache_.rows;
    const std::size_t F = fifo_.rows;
    const auto& outputs = session_.output_names();
    if (std::find(outputs.begin(), outputs.end(), "chunk_pre_encode_embs") == outputs.end())
        return fail(ErrorKind::Model, "the model has no output chunk_pre_encode_embs");

    std::array<std::int64_t, 3> chunk_shape{}, cache_shape{}, fifo_shape{};
    std::array<std::int64_t, 1> length_shape{1};
    std::array<std::int64_t, 1> chunk_length{static_cast<std::int64_t>(t_valid)};
    std::array<std::int64_t, 1> cache_length{static_cast<std::int64_t>(S)};
    std::array<std::int64_t, 1> fifo_length{static_cast<std::int64_t>(F)};
    std::array<Result<Value>, 6> values{
        batch_tensor(chunk, chunk_shape),         Value::tensor(chunk_length, length_shape),
        batch_tensor(spkcache_, cache_shape),     Value::tensor(cache_length, length_shape),
        batch_tensor(fifo_, fifo_shape),          Value::tensor(fifo_length, length_shape),
    };
    std::array<const OrtValue*, 6> inputs{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!values[i]) return std::unexpected(values[i].error());
        inputs[i] = values[i]->native();
    }
    constexpr std::array<const char*, 6> kInputOrder{"chunk", "chunk_lengths", "spkcache", "spkcache_lengths",
                                                     "fifo", "fifo_lengths"};
    constexpr std::array<const char*, 3> kOutputNames{"preds_diar", "preds_hires", "chunk_pre_encode_embs"};

    const auto started = std::chrono::steady_clock::now();
    auto run = session_.run(kInputOrder, inputs, kOutputNames);
    if (run_observer_)
        run_observer_(StepWindow{chunk.rows, S, F}, std::chrono::steady_clock::now() - started);
    if (!run) return std::unexpected(run.error());

    auto diar = extract_tensor_3d((*run)[0], "preds_diar");
    if (!diar) return std::unexpected(diar.error());
    auto hires = extract_tensor_3d((*run)[1], "preds_hires");
    if (!hires) return std::unexpected(hires.error());
    auto embs = extract_tensor_3d((*run)[2], "chunk_pre_encode_embs");
    if (!embs) return std::unexpected(embs.error());

    const std::size_t n = std::min<std::size_t>((t_valid + kSub - 1) / kSub, chunk_len_);
    const std::size_t P = S + F;
    if (auto ok = check_output(*diar, "preds_diar", P + n, kSpk); !ok) return std::unexpected(ok.error());
    if (auto ok = check_output(*hires, "preds_hires", kSub * (P + n), kSpk); !ok) return std::unexpected(ok.error());
    if (auto ok = check_output(*embs, "chunk_pre_encode_embs", n, kEmb); !ok) return std::unexpected(ok.error());

    Matrix result = rows_of(*hires, kSub * P, kSub * (P + n));

    // The FIFO's predictions are replaced by this run's view of its rows.
    Matrix fifo = concat_time(fifo_, rows_of(*embs, 0, n));
    Matrix fifo_preds = rows_of(*diar, S, P + n);
    const std::size_t grown = F + n;
    if (grown > fifo_len_) {
        const std::size_t pop = std::min<std::size_t>(
            grown, std::max<std::uint64_t>(spkcache_update_period_, grown - fifo_len_));
        Matrix popped = slice_rows(fifo, 0, pop);
        Matrix popped_preds = slice_rows(fifo_preds, 0, pop);
        fifo = slice_rows(fifo, pop, grown);
        fifo_preds = slice_rows(fifo_preds, pop, grown);
        fifo_ = std::move(fifo);
        fifo_preds_ = std::move(fifo_preds);
        spkcache_ = concat_time(spkcache_, popped);
        if (spkcache_preds_) *spkcache_preds_ = concat_time(*spkcache_preds_, popped_preds);
        if (spkcache_.rows > spkcache_len_) {
            // The cache's predictions are taken from the model once, as the
            // cache first outgrows its length; later they only follow the FIFO.
            if (!spkcache_preds_) spkcache_preds_ = concat_time(rows_of(*diar, 0, S), popped_preds);
            if (auto ok = compress_spkcache(); !ok) return std::unexpected(ok.error());
        }
    } else {
        fifo_ = std::move(fifo);
        fifo_preds_ = std::move(fifo_preds);
    }
    return result;
}

}  // namespace wrenlet

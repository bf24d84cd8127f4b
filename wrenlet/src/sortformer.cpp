// Loading a diarizer model, its streaming profile and the reset of its state.
#include "wrenlet/sortformer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "sortformer_internal.hpp"
#include "wrenlet/sortformer_cache.hpp"

namespace wrenlet {

namespace {

// Streaming settings used when the model file does not give a valid one.
constexpr std::uint64_t kDefaultChunkLen = 340;
constexpr std::uint64_t kDefaultFifoLen = 40;
constexpr std::uint64_t kDefaultSpkcacheLen = 264;
constexpr std::uint64_t kDefaultRightContext = 40;
constexpr std::uint64_t kDefaultSpkcacheUpdatePeriod = 300;

constexpr std::string_view kMissingOutputs =
    "this ONNX has no preds_diar/preds_hires outputs; it looks like a Sortformer v2 export. Export Nemotron-3 "
    "Diarization with scripts/export_diar_sortformer";

// Decodes one UTF-8 code point at text[i]; returns its length, 0 when invalid.
std::size_t utf8_code_point(std::string_view text, std::size_t i, char32_t& out) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return 0;
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    out = value;
    return length;
}

// Code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        const std::size_t length = utf8_code_point(text, begin, c);
        if (length == 0 || !is_unicode_space(c)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the lead byte of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        char32_t c = 0;
        if (utf8_code_point(text, start, c) != end - start || !is_unicode_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// A whole piece as a decimal float: optional sign, digits with an optional
// point and exponent, or inf/infinity/nan.
std::optional<float> parse_float(std::string_view piece) {
    bool negative = false;
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    // from_chars takes no sign of its own, so a second sign is refused here.
    if (piece.empty() || piece.front() == '+' || piece.front() == '-') return std::nullopt;
    float value = 0.0f;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (end != piece.data() + piece.size()) return std::nullopt;
    // Out of range is still a number: it rounds to infinity or to zero.
    if (ec == std::errc::result_out_of_range) value = std::strtof(std::string(piece).c_str(), nullptr);
    else if (ec != std::errc{}) return std::nullopt;
    return negative ? -value : value;
}

// A metadata count, or nothing when the key is absent, the lookup fails or
// the text is not a strict count.
std::optional<std::uint64_t> metadata_count(const Session& session, std::string_view key) {
    auto text = session.metadata(key);
    if (!text || !*text) return std::nullopt;
    return parse_metadata_count(**text);
}

}  // namespace

std::optional<std::uint64_t> parse_metadata_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::vector<float> parse_sil_embedding(std::string_view text) {
    std::vector<float> values;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t comma = text.find(',', begin);
        if (comma == std::string_view::npos) comma = text.size();
        if (auto value = parse_float(trim_unicode_space(text.substr(begin, comma - begin)))) values.push_back(*value);
        begin = comma + 1;
    }
    return values;
}

float round_to_bf16(float value) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    // Unsigned arithmetic wraps, which is what carries a rounding into the exponent.
    const std::uint32_t rounded = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
    return std::bit_cast<float>(rounded);
}

Matrix round_to_bf16(Matrix values) {
    for (float& v : values.data) v = round_to_bf16(v);
    return values;
}

std::optional<std::array<std::int64_t, 3>> graph_window(const Session& session) {
    constexpr std::array<std::string_view, 3> kNames{"chunk", "spkcache", "fifo"};
    std::array<std::int64_t, 3> window{};
    const auto& names = session.input_names();
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const auto found = std::find(names.begin(), names.end(), kNames[i]);
        if (found == names.end()) return std::nullopt;
        // A non-tensor input makes the shape query fail.
        auto shape = session.input_shape(static_cast<std::size_t>(found - names.begin()));
        if (!shape || shape->size() < 2 || (*shape)[1] < 0) return std::nullopt;
        window[i] = (*shape)[1];
    }
    return window;
}

Result<Sortformer> load_sortformer(const std::filesystem::path& model, const std::optional<ModelConfig>& config,
                                   PostProcessingConfig post) {
    auto session = config ? config->build_session(model) : ModelConfig{}.build_session(model);
    if (!session) return std::unexpected(session.error());

    const auto& outputs = session->output_names();
    const auto has_output = [&](std::string_view name) {
        return std::find(outputs.begin(), outputs.end(), name) != outputs.end();
    };
    if (!has_output("preds_diar") || !has_output("preds_hires")) return fail(ErrorKind::Config, std::string(kMissingOutputs));

    Sortformer sf;
    sf.sil_emb_.assign(kSortformerEmbeddingDim, 0.0f);
    if (auto text = session->metadata("learnable_sil_emb"); text && *text) {
        auto values = parse_sil_embedding(**text);
        if (values.size() == kSortformerEmbeddingDim) sf.sil_emb_ = std::move(values);
    }
    // Lookups stay in this order; each failure only means that key's default.
    sf.chunk_len_ = metadata_count(*session, "chunk_len").value_or(kDefaultChunkLen);
    sf.fifo_len_ = metadata_count(*session, "fifo_len").value_or(kDefaultFifoLen);
    sf.spkcache_len_ = metadata_count(*session, "spkcache_len").value_or(kDefaultSpkcacheLen);
    sf.right_context_ = metadata_count(*session, "right_context").value_or(kDefaultRightContext);
    sf.spkcache_update_period_ =
        metadata_count(*session, "spkcache_update_period").value_or(kDefaultSpkcacheUpdatePeriod);

    sf.filterbank_ = round_to_bf16(create_mel_filterbank(512, kSortformerMelBands, 16000));
    sf.fixed_shape_ = graph_window(*session).has_value();
    sf.post_config_ = post;
    sf.session_ = std::move(*session);
    sf.reset_state();
    return sf;
}

Result<void> Sortformer::set_profile(const StreamingConfig& profile) {
    if (profile.chunk_len == 0) return fail(ErrorKind::Config, "chunk_len must be > 0");
    if (profile.spkcache_len == 0 || profile.spkcache_len % kSortformerSpeakers != 0)
        return fail(ErrorKind::Config, fmt::format("spkcache_len ({}) must be a positive multiple of {}",
                                                   profile.spkcache_len, kSortformerSpeakers));
    chunk_len_ = profile.chunk_len;
    right_context_ = profile.right_context;
    fifo_len_ = profile.fifo_len;
    spkcache_update_period_ = profile.spkcache_update_period;
    spkcache_len_ = profile.spkcache_len;
    reset_state();
    return {};
}

void Sortformer::reset_state() {
    spkcache_ = Matrix(0, kSortformerEmbeddingDim);
    spkcache_preds_.reset();
    fifo_ = Matrix(0, kSortformerEmbeddingDim);
    fifo_preds_ = Matrix(0, kSortformerSpeakers);
}

StreamingConfig Sortformer::profile() const noexcept {
    return {chunk_len_, right_context_, fifo_len_, spkcache_update_period_, spkcache_len_};
}

Result<std::vector<SpeakerSegment>> Sortformer::diarize(std::vector<float> samples, std::uint32_t sample_rate,
                                                        std::uint16_t channels) {
    auto raw = predict_raw(std::move(samples), sample_rate, channels);
    if (!raw) return std::unexpected(raw.error());
    return post_process(post_config_, raw->probabilities, raw->n_samples);
}

std::vector<SpeakerSegment> Sortformer::post_process(const PostProcessingConfig& config, const Matrix& probabilities,
                                                     std::uint64_t n_samples) const {
    return wrenlet::post_process(config, probabilities, n_samples);
}

Result<void> Sortformer::compress_spkcache() {
    if (!spkcache_preds_) return {};
    return wrenlet::compress_spkcache(spkcache_, *spkcache_preds_, spkcache_len_, sil_emb_);
}

}  // namespace wrenlet

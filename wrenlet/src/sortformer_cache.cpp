#include "wrenlet/sortformer_cache.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace wrenlet {
namespace {

constexpr std::size_t kSpeakers = 8;
// The 32-bit float nearest ln 2; the unit of every boost.
constexpr float kLn2 = 0.6931472f;
// Probabilities and complements are floored here before the logarithm, so a
// certain frame cannot outweigh everything else with an infinite score.
constexpr float kProbabilityFloor = 0.25f;
// Below this length there are too few frames per speaker to rank.
constexpr std::size_t kMinScoredLength = 16;
constexpr float kMaskThreshold = 0.5f;
// Favours the rows that just arrived from the FIFO over equally good old ones.
constexpr float kNewestBonus = 0.05f;
// Marks a kept entry whose score is -inf: it becomes a silence slot and sorts
// after every real flat index. The widest index keeps that true for any cache
// size, where a fixed 99999 would collide with real indices past 12498 rows.
constexpr std::size_t kSentinel = std::numeric_limits<std::size_t>::max();

constexpr float kInf = std::numeric_limits<float>::infinity();

// ln(max(x, floor)) where a NaN x counts as the floor.
float floored_log(float x) {
    return std::log(x > kProbabilityFloor ? x : kProbabilityFloor);
}

// Orders a score for "highest first": NaN compares equal to everything in
// the ranking rule, which is no consistent order, so it is put below -inf
// here. That way a NaN (which no boost changes) never takes a boosted place
// or a kept slot from a real score.
bool ranks_above(float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

// Highest score first; equal scores keep their index order, which is exactly
// the order a stable sort of the index-ordered list keeps. Being a strict
// total order, it lets a selection (nth_element) replace the full sort.
struct ScoreEntry {
    float score;
    std::size_t index;
};

bool entry_before(const ScoreEntry& a, const ScoreEntry& b) {
    if (ranks_above(a.score, b.score)) return true;
    if (ranks_above(b.score, a.score)) return false;
    return a.index < b.index;
}

// Moves the first n entries of the ranking to the front of the list, in no
// particular order.
void select_top(std::vector<ScoreEntry>& entries, std::size_t n) {
    if (n == 0 || n >= entries.size()) return;
    std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n - 1), entries.end(),
                     entry_before);
}

// Frame count of a boost: the 32-bit float product, truncated toward zero.
std::size_t boost_count(std::size_t per_spk, float factor) {
    return static_cast<std::size_t>(static_cast<float>(per_spk) * factor);
}

// score[t][s] for every row, before masking.
Matrix frame_scores(const Matrix& preds) {
    Matrix scores(preds.rows, kSpeakers);
    for (std::size_t t = 0; t < preds.rows; ++t) {
        std::array<float, kSpeakers> log_complement{};
        float sum = 0.0f;
        for (std::size_t k = 0; k < kSpeakers; ++k) {
            log_complement[k] = floored_log(1.0f - preds.at(t, k));
            sum += log_complement[k];
        }
        for (std::size_t s = 0; s < kSpeakers; ++s) {
            scores.at(t, s) = (floored_log(preds.at(t, s)) - log_complement[s]) + sum + kLn2;
        }
    }
    return scores;
}

// Drops the entries that must not be chosen for a speaker: non-positive scores
// once the speaker has enough positive frames, and frames where the speaker
// is not the likely one.
void mask_scores(Matrix& scores, const Matrix& preds, std::size_t per_spk) {
    const std::size_t min_pos = per_spk / 2;
    std::array<std::size_t, kSpeakers> positive{};
    for (std::size_t t = 0; t < scores.rows; ++t) {
        for (std::size_t s = 0; s < kSpeakers; ++s) {
            if (scores.at(t, s) > 0.0f) ++positive[s];
        }
    }
    for (std::size_t t = 0; t < scores.rows; ++t) {
        for (std::size_t s = 0; s < kSpeakers; ++s) {
            float& score = scores.at(t, s);
            // Written so that a NaN score is "above 0" and a NaN probability
            // is not "at most 0.5".
            const bool non_positive = score <= 0.0f;
            const bool unlikely = preds.at(t, s) <= kMaskThreshold;
            if ((non_positive && positive[s] >= min_pos) || unlikely) score = -kInf;
        }
    }
}

// What scoring and rebuilding read: 8 speaker columns and a silence row as
// wide as the cache rows.
Result<void> check_scoring_shapes(const Matrix& spkcache, const Matrix& preds, std::span<const float> sil_emb) {
    if (preds.cols < kSpeakers) {
        return fail(ErrorKind::Model,
                    fmt::format("speaker cache predictions have {} columns, need {}", preds.cols, kSpeakers));
    }
    if (sil_emb.size() != spkcache.cols) {
        return fail(ErrorKind::Model, fmt::format("silence embedding has {} values, speaker cache rows have {}",
                                                  sil_emb.size(), spkcache.cols));
    }
    return {};
}

// Keeps the oldest rows; the storage is reused.
void truncate_rows(Matrix& m, std::size_t rows) {
    m.rows = rows;
    m.data.resize(rows * m.cols);
}

}  // namespace

Matrix boost_topk_scores(Matrix scores, std::size_t n, float scale) {
    const std::size_t count = std::min(n, scores.rows);
    if (count == 0) return scores;
    const float bonus = scale * kLn2;
    const std::size_t speakers = std::min(scores.cols, kSpeakers);
    std::vector<ScoreEntry> column(scores.rows);
    for (std::size_t s = 0; s < speakers; ++s) {
        for (std::size_t t = 0; t < scores.rows; ++t) column[t] = {scores.at(t, s), t};
        select_top(column, count);
        for (std::size_t i = 0; i < count; ++i) {
            float& score = scores.at(column[i].index, s);
            if (score != -kInf) score += bonus;
        }
    }
    return scores;
}

Result<void> compress_spkcache(Matrix& spkcache, Matrix& spkcache_preds, std::size_t spkcache_len,
                               std::span<const float> sil_emb) {
    const std::size_t L = spkcache_len;
    const std::size_t S = spkcache_preds.rows;
    // No prediction rows (absent predictions) mean nothing to rank by; a
    // cache that already fits needs no shrinking.
    if (S <= L) return {};
    if (spkcache.rows != S) {
        return fail(ErrorKind::Model, fmt::format("speaker cache has {} rows but {} prediction rows",
                                                  spkcache.rows, S));
    }
    if (L < kMinScoredLength) {
        truncate_rows(spkcache, L);
        truncate_rows(spkcache_preds, L);
        return {};
    }
    if (auto ok = check_scoring_shapes(spkcache, spkcache_preds, sil_emb); !ok) return ok;

    const std::size_t per_spk = L / kSpeakers - 1;
    Matrix scores = frame_scores(spkcache_preds);
    mask_scores(scores, spkcache_preds, per_spk);
    for (std::size_t t = L; t < S; ++t) {
        for (float& score : scores.row(t)) score += kNewestBonus;  // -inf stays -inf
    }
    scores = boost_topk_scores(std::move(scores), boost_count(per_spk, 0.75f), 2.0f);
    scores = boost_topk_scores(std::move(scores), boost_count(per_spk, 1.5f), 1.0f);

    // Every speaker's frames followed by its silence row (row S, +inf, so it is
    // always kept), in flat-index order s * (S + 1) + t.
    const std::size_t stride = S + 1;
    std::vector<ScoreEntry> entries;
    entries.reserve(kSpeakers * stride);
    for (std::size_t s = 0; s < kSpeakers; ++s) {
        for (std::size_t t = 0; t < S; ++t) entries.push_back({scores.at(t, s), s * stride + t});
        entries.push_back({kInf, s * stride + S});
    }
    // S > L, so there are more than L entries.
    select_top(entries, L);

    std::vector<std::size_t> slots(L);
    for (std::size_t j = 0; j < L; ++j) slots[j] = entries[j].score == -kInf ? kSentinel : entries[j].index;
    std::sort(slots.begin(), slots.end());

    Matrix new_cache(L, spkcache.cols);
    Matrix new_preds(L, kSpeakers);  // silence slots keep all-zero predictions
    for (std::size_t j = 0; j < L; ++j) {
        const std::size_t x = slots[j];
        if (x == kSentinel || x % stride == S) {
            std::copy(sil_emb.begin(), sil_emb.end(), new_cache.row(j).begin());
            continue;
        }
        const std::size_t t = x % stride;
        std::ranges::copy(spkcache.row(t), new_cache.row(j).begin());
        std::ranges::copy(spkcache_preds.row(t).first(kSpeakers), new_preds.row(j).begin());
    }
    spkcache = std::move(new_cache);
    spkcache_preds = std::move(new_preds);
    return {};
}

}  // namespace wrenlet

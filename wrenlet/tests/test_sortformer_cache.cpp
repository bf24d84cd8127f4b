#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "wrenlet/sortformer_cache.hpp"

namespace wrenlet {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Source rows of the cache are tagged with their index; silence rows are -1.
constexpr int kSilence = -1;

// A cache whose row t holds the value t in every column, its predictions
// all zero, and a silence embedding of -1s, so the rebuilt cache can be read
// back as a list of source rows.
struct CacheFixture {
    Matrix cache;
    Matrix preds;
    std::vector<float> sil_emb;

    CacheFixture(std::size_t rows, std::size_t width = 4)
        : cache(rows, width), preds(rows, 8), sil_emb(width, static_cast<float>(kSilence)) {
        for (std::size_t t = 0; t < rows; ++t) {
            for (float& v : cache.row(t)) v = static_cast<float>(t);
        }
    }

    void set_speaker(std::size_t speaker, std::size_t first, std::size_t last, float p) {
        for (std::size_t t = first; t < last; ++t) preds.at(t, speaker) = p;
    }

    Result<void> compress(std::size_t length) { return compress_spkcache(cache, preds, length, sil_emb); }

    // The source row of every cache row, kSilence for silence rows. A row
    // whose columns disagree would be a mixed copy and shows as -2.
    std::vector<int> sources() const {
        std::vector<int> out;
        for (std::size_t j = 0; j < cache.rows; ++j) {
            const auto row = cache.row(j);
            bool uniform = true;
            for (float v : row) uniform = uniform && v == row[0];
            out.push_back(uniform ? static_cast<int>(row[0]) : -2);
        }
        return out;
    }
};

std::vector<int> range(int first, int last) {
    std::vector<int> out;
    for (int t = first; t < last; ++t) out.push_back(t);
    return out;
}

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::vector<int> silences(int n) { return std::vector<int>(static_cast<std::size_t>(n), kSilence); }

TEST(CompressSpkcache, ServerProfileWithOneSpeakerKeepsOldestAndNewest) {
    // L = 264, S = 300, speaker 0 at 0.9 everywhere: every speaker-0 score
    // ties, so the bonus of rows 264..299 and the boosts decide, and the
    // earliest of the remaining ties fill the rest.
    CacheFixture f(300, 512);
    f.set_speaker(0, 0, 300, 0.9f);
    ASSERT_TRUE(f.compress(264));

    EXPECT_EQ(f.sources(), concat({range(0, 220), range(264, 300), silences(8)}));
    ASSERT_EQ(f.preds.rows, 264u);
    ASSERT_EQ(f.preds.cols, 8u);
    for (std::size_t j = 0; j < 264; ++j) {
        for (std::size_t k = 0; k < 8; ++k) {
            const float expected = (j < 256 && k == 0) ? 0.9f : 0.0f;
            EXPECT_EQ(f.preds.at(j, k), expected) << "row " << j << " speaker " << k;
        }
    }
}

TEST(CompressSpkcache, SelectionCases) {
    struct Span {
        std::size_t speaker, first, last;
        float p;
    };
    struct Case {
        const char* name;
        std::size_t rows;
        std::size_t length;
        std::vector<Span> speakers;
        std::vector<int> expected;
    };
    const Case cases[] = {
        // L = 16: one boosted frame per speaker; at the cut the 0.588 ties of
        // speaker 0 (rows 1..3) win over speaker 1's equal rows 10..15.
        {"ties at the cut: lower speaker, then earlier frame",
         20,
         16,
         {{0, 0, 10, 0.9f}, {1, 10, 20, 0.9f}},
         concat({range(0, 4), silences(1), range(16, 20), silences(7)})},
        // Both speakers at 0.9 on every row score below 0; with no positive
        // frame they stay candidates, and a frame kept for both appears twice.
        {"speakers without positive frames keep their likely frames",
         40,
         32,
         {{0, 0, 40, 0.9f}, {1, 0, 40, 0.9f}},
         concat({range(0, 8), range(32, 40), silences(1), range(32, 40), silences(7)})},
        // Speaker 0 has one positive frame (row 39), enough for min_pos = 1,
        // so its non-positive frames are masked; speaker 1 has none.
        {"enough positive frames mask the non-positive ones",
         40,
         32,
         {{0, 0, 40, 0.9f}, {1, 0, 39, 0.9f}},
         concat({range(39, 40), silences(1), range(0, 16), range(32, 39), silences(7)})},
        // Two candidates only: the rest of the slots are -inf entries and
        // become silence rows at the end.
        {"too few candidates fill up with silence",
         20,
         16,
         {{0, 0, 2, 0.9f}},
         concat({range(0, 2), silences(14)})},
        // Only row 16 gets the bonus and with it the one boost; had row
        // L - 1 = 15 had it too, the boost would go to row 15 and keep it.
        {"newest rows start at L",
         17,
         16,
         {{0, 0, 17, 0.9f}},
         concat({range(0, 7), {16}, silences(8)})},
        // A NaN probability counts as 0.25 in the logarithms and is not at
        // most 0.5, so the speaker's frames stay candidates scoring -ln 2.
        {"NaN probabilities are floored and not masked",
         40,
         32,
         {{0, 0, 40, kNaN}},
         concat({range(0, 16), range(32, 40), silences(8)})},
    };
    for (const auto& c : cases) {
        CacheFixture f(c.rows);
        for (const auto& s : c.speakers) f.set_speaker(s.speaker, s.first, s.last, s.p);
        ASSERT_TRUE(f.compress(c.length)) << c.name;
        EXPECT_EQ(f.sources(), c.expected) << c.name;
        ASSERT_EQ(f.preds.rows, c.length) << c.name;
        for (std::size_t j = 0; j < c.length; ++j) {
            if (c.expected[j] != kSilence) continue;
            for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(f.preds.at(j, k), 0.0f) << c.name << " row " << j;
        }
    }
}

TEST(CompressSpkcache, KeptRowsCarryTheirPredictions) {
    CacheFixture f(40);
    f.set_speaker(0, 0, 40, 0.9f);
    f.set_speaker(1, 0, 39, 0.9f);
    f.preds.at(5, 7) = 0.25f;
    const Matrix before = f.preds;
    ASSERT_TRUE(f.compress(32));
    const auto sources = f.sources();
    for (std::size_t j = 0; j < sources.size(); ++j) {
        if (sources[j] == kSilence) continue;
        const auto t = static_cast<std::size_t>(sources[j]);
        for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(f.preds.at(j, k), before.at(t, k)) << "row " << j;
    }
}

TEST(CompressSpkcache, SentinelStaysAboveRealIndicesOfLargeCaches) {
    // 8 x (S + 1) > 99999: speaker 7's frame has flat index 7 * 12601 + 12000,
    // above 99999, and must still precede the silence rows of -inf entries.
    CacheFixture f(12600, 2);
    f.set_speaker(7, 12000, 12001, 0.9f);
    ASSERT_TRUE(f.compress(16));
    EXPECT_EQ(f.sources(), concat({silences(7), {12000}, silences(8)}));
}

TEST(CompressSpkcache, ShortTargetKeepsTheOldestRows) {
    for (std::size_t length : {0u, 8u, 15u}) {
        CacheFixture f(20);
        f.set_speaker(3, 0, 20, 0.9f);
        f.preds.at(2, 5) = 0.75f;
        ASSERT_TRUE(f.compress(length)) << length;
        EXPECT_EQ(f.sources(), range(0, static_cast<int>(length))) << length;
        ASSERT_EQ(f.preds.rows, length);
        for (std::size_t j = 0; j < length; ++j) EXPECT_EQ(f.preds.at(j, 3), 0.9f) << length;
        if (length > 2) {
            EXPECT_EQ(f.preds.at(2, 5), 0.75f);
        }
    }
}

TEST(CompressSpkcache, NothingChangesWithoutPredictionsOrWhenItFits) {
    struct Case {
        const char* name;
        std::size_t cache_rows;
        std::size_t pred_rows;
        std::size_t length;
    };
    const Case cases[] = {
        {"absent predictions on a long cache", 300, 0, 264},
        {"absent predictions, short target", 300, 0, 8},
        {"cache already at its length", 264, 264, 264},
        {"cache below its length", 100, 100, 264},
    };
    for (const auto& c : cases) {
        CacheFixture f(c.cache_rows);
        f.preds = Matrix(c.pred_rows, 8);
        f.set_speaker(0, 0, c.pred_rows, 0.9f);
        const Matrix cache = f.cache;
        ASSERT_TRUE(f.compress(c.length)) << c.name;
        EXPECT_EQ(f.cache.data, cache.data) << c.name;
        EXPECT_EQ(f.cache.rows, c.cache_rows) << c.name;
        EXPECT_EQ(f.preds.rows, c.pred_rows) << c.name;
    }
}

TEST(CompressSpkcache, InconsistentShapesAreRefusedUntouched) {
    struct Case {
        const char* name;
        std::size_t pred_rows, pred_cols, sil_width;
        std::size_t length;
        const char* message;
    };
    const Case cases[] = {
        {"fewer prediction rows", 39, 8, 4, 32, "speaker cache has 40 rows but 39 prediction rows"},
        {"fewer prediction rows, short target", 39, 8, 4, 8, "speaker cache has 40 rows but 39 prediction rows"},
        {"narrow predictions", 40, 7, 4, 32, "speaker cache predictions have 7 columns, need 8"},
        {"narrow silence", 40, 8, 3, 32, "silence embedding has 3 values, speaker cache rows have 4"},
    };
    for (const auto& c : cases) {
        CacheFixture f(40);
        f.preds = Matrix(c.pred_rows, c.pred_cols);
        f.sil_emb.resize(c.sil_width);
        const Matrix cache = f.cache;
        auto result = f.compress(c.length);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), ErrorKind::Model) << c.name;
        EXPECT_EQ(result.error().cause(), c.message) << c.name;
        EXPECT_EQ(f.cache.data, cache.data) << c.name;
        EXPECT_EQ(f.preds.rows, c.pred_rows) << c.name;
    }
}

// The compression written step by step with full stable sorts, as the
// ranking rule reads; the library selects instead of sorting and must agree.
struct Reference {
    Matrix cache;
    Matrix preds;
};

Reference reference_compress(const Matrix& cache, const Matrix& preds, std::size_t L,
                             const std::vector<float>& sil) {
    const float ln2 = 0.6931472f;
    const std::size_t S = preds.rows;
    auto flog = [](float x) { return std::log(x > 0.25f ? x : 0.25f); };
    Matrix score(S, 8);
    for (std::size_t t = 0; t < S; ++t) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < 8; ++k) sum += flog(1.0f - preds.at(t, k));
        for (std::size_t s = 0; s < 8; ++s) {
            score.at(t, s) = (flog(preds.at(t, s)) - flog(1.0f - preds.at(t, s))) + sum + ln2;
        }
    }
    const std::size_t per_spk = L / 8 - 1;
    for (std::size_t s = 0; s < 8; ++s) {
        std::size_t pos = 0;
        for (std::size_t t = 0; t < S; ++t) pos += score.at(t, s) > 0.0f ? 1 : 0;
        for (std::size_t t = 0; t < S; ++t) {
            if ((score.at(t, s) <= 0.0f && pos >= per_spk / 2) || preds.at(t, s) <= 0.5f) score.at(t, s) = -kInf;
        }
    }
    for (std::size_t t = L; t < S; ++t) {
        for (std::size_t s = 0; s < 8; ++s) score.at(t, s) += 0.05f;
    }
    auto boost = [&](std::size_t n, float scale) {
        for (std::size_t s = 0; s < 8; ++s) {
            std::vector<std::size_t> order(S);
            for (std::size_t t = 0; t < S; ++t) order[t] = t;
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return score.at(a, s) > score.at(b, s); });
            for (std::size_t i = 0; i < std::min(n, S); ++i) {
                if (score.at(order[i], s) != -kInf) score.at(order[i], s) += scale * ln2;
            }
        }
    };
    boost(static_cast<std::size_t>(static_cast<float>(per_spk) * 0.75f), 2.0f);
    boost(static_cast<std::size_t>(static_cast<float>(per_spk) * 1.5f), 1.0f);
    std::vector<std::pair<float, std::size_t>> list;
    for (std::size_t s = 0; s < 8; ++s) {
        for (std::size_t t = 0; t <= S; ++t) list.emplace_back(t == S ? kInf : score.at(t, s), s * (S + 1) + t);
    }
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < L; ++i) kept.push_back(list[i].first == -kInf ? 99999 : list[i].second);
    std::sort(kept.begin(), kept.end());
    Reference out{Matrix(L, cache.cols), Matrix(L, 8)};
    for (std::size_t j = 0; j < L; ++j) {
        const std::size_t x = kept[j];
        if (x == 99999 || x % (S + 1) == S) {
            std::copy(sil.begin(), sil.end(), out.cache.row(j).begin());
        } else {
            std::ranges::copy(cache.row(x % (S + 1)), out.cache.row(j).begin());
            std::ranges::copy(preds.row(x % (S + 1)), out.preds.row(j).begin());
        }
    }
    return out;
}

TEST(CompressSpkcache, AgreesWithStableSortRankingOnRandomCaches) {
    // Probabilities on a coarse grid make ties frequent; the mix of speaker
    // densities makes some speakers fall short of min_pos.
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        const std::size_t L = 16 + 8 * std::uniform_int_distribution<std::size_t>(0, 40)(rng);
        const std::size_t S = L + std::uniform_int_distribution<std::size_t>(1, 400)(rng);
        CacheFixture f(S, 3);
        std::vector<double> density(8);
        for (double& d : density) d = std::uniform_real_distribution<double>(0.0, 0.6)(rng);
        for (std::size_t t = 0; t < S; ++t) {
            for (std::size_t k = 0; k < 8; ++k) {
                if (std::bernoulli_distribution(density[k])(rng)) {
                    f.preds.at(t, k) = static_cast<float>(std::uniform_int_distribution<int>(0, 10)(rng)) / 10.0f;
                }
            }
        }
        const Reference expected = reference_compress(f.cache, f.preds, L, f.sil_emb);
        ASSERT_TRUE(f.compress(L));
        ASSERT_EQ(f.cache.data, expected.cache.data) << "round " << round << " S " << S << " L " << L;
        ASSERT_EQ(f.preds.data, expected.preds.data) << "round " << round;
    }
}

TEST(CompressSpkcache, EqualInputsGiveEqualResults) {
    auto run = [] {
        CacheFixture f(644, 8);
        for (std::size_t t = 0; t < 644; ++t) {
            for (std::size_t k = 0; k < 8; ++k) f.preds.at(t, k) = static_cast<float>((t * 7 + k * 13) % 10) / 10.0f;
        }
        EXPECT_TRUE(f.compress(264));
        return f;
    };
    const auto a = run();
    const auto b = run();
    EXPECT_EQ(a.cache.data, b.cache.data);
    EXPECT_EQ(a.preds.data, b.preds.data);
    EXPECT_EQ(a.cache.rows, 264u);
}

Matrix column_matrix(std::vector<float> values) {
    Matrix m(values.size(), 8);
    for (std::size_t t = 0; t < values.size(); ++t) m.at(t, 0) = values[t];
    return m;
}

std::vector<float> column(const Matrix& m, std::size_t k) {
    std::vector<float> out;
    for (std::size_t t = 0; t < m.rows; ++t) out.push_back(m.at(t, k));
    return out;
}

TEST(BoostTopkScores, Cases) {
    constexpr float ln2 = 0.6931472f;
    struct Case {
        const char* name;
        std::vector<float> scores;
        std::size_t n;
        float scale;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"highest first", {1.0f, 3.0f, 2.0f}, 2, 1.0f, {1.0f, 3.0f + ln2, 2.0f + ln2}},
        {"equal scores: earlier rows first", {1.0f, 1.0f, 1.0f, 1.0f}, 2, 2.0f,
         {1.0f + 2.0f * ln2, 1.0f + 2.0f * ln2, 1.0f, 1.0f}},
        {"-inf within the top stays -inf", {-kInf, 0.5f, -kInf}, 3, 1.0f, {-kInf, 0.5f + ln2, -kInf}},
        {"n beyond the rows", {0.25f, -1.0f}, 10, 1.0f, {0.25f + ln2, -1.0f + ln2}},
        {"n of zero", {0.25f, -1.0f}, 0, 1.0f, {0.25f, -1.0f}},
        {"NaN takes no boost from real scores", {kNaN, 1.0f, 2.0f}, 2, 1.0f, {kNaN, 1.0f + ln2, 2.0f + ln2}},
    };
    for (const auto& c : cases) {
        const Matrix boosted = boost_topk_scores(column_matrix(c.scores), c.n, c.scale);
        const auto got = column(boosted, 0);
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t t = 0; t < got.size(); ++t) {
            if (std::isnan(c.expected[t])) {
                EXPECT_TRUE(std::isnan(got[t])) << c.name << " row " << t;
            } else {
                EXPECT_EQ(got[t], c.expected[t]) << c.name << " row " << t;
            }
        }
        // The other speakers' columns were all zero ties: their first n rows.
        for (std::size_t t = 0; t < got.size(); ++t) {
            EXPECT_EQ(boosted.at(t, 5), t < c.n ? c.scale * ln2 : 0.0f) << c.name << " row " << t;
        }
    }
}

}  // namespace
}  // namespace wrenlet

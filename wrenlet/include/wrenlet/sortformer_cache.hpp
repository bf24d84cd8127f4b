// Compression of the diarizer's speaker cache.
#pragma once

#include <cstddef>
#include <span>

#include "wrenlet/audio.hpp"
#include "wrenlet/error.hpp"

namespace wrenlet {

// Shrinks a speaker cache of S rows (spkcache: S x 512 embeddings,
// spkcache_preds: S x 8 speaker probabilities) to exactly spkcache_len rows:
// per speaker its best-scoring frames in time order and one silence row
// (sil_emb, with all-zero predictions). Deterministic for equal inputs.
// Below 16 rows of spkcache_len the oldest rows are kept instead.
// Absent predictions are spkcache_preds with 0 rows: nothing is changed, nor
// is anything when S <= spkcache_len. Model errors, with nothing changed: a
// prediction row count other than S, fewer than 8 prediction columns, or a
// sil_emb not as wide as the cache rows.
Result<void> compress_spkcache(Matrix& spkcache, Matrix& spkcache_preds, std::size_t spkcache_len,
                               std::span<const float> sil_emb);

// Adds scale x ln 2 to each speaker's n highest scores (ties: earlier row
// first); -inf scores are left alone. scores: S x 8.
Matrix boost_topk_scores(Matrix scores, std::size_t n, float scale);

}  // namespace wrenlet

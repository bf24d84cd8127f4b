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
Result<void> compress_spkcache(Matrix& spkcache, Matrix& spkcache_preds, std::size_t spkcache_len,
                               std::span<const float> sil_emb);

// Adds scale x ln 2 to each speaker's n highest scores (ties: earlier row
// first); -inf scores are left alone. scores: S x 8.
Matrix boost_topk_scores(Matrix scores, std::size_t n, float scale);

}  // namespace wrenlet

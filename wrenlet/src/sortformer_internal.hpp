// Pieces of the diarizer shared by its loading, feature and streaming code,
// and exercised directly by the tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "wrenlet/audio.hpp"
#include "wrenlet/error.hpp"
#include "wrenlet/execution.hpp"

namespace wrenlet {

// Metadata count: one optional leading "+", then ASCII digits only, fitting in
// 64 bits. Anything else (blanks, a sign alone, "-", exponents) is no value.
std::optional<std::uint64_t> parse_metadata_count(std::string_view text);

// Comma-separated decimal floats; each piece is trimmed of Unicode white
// space and pieces that do not parse (empty ones included) are skipped.
std::vector<float> parse_sil_embedding(std::string_view text);

// Nearest bfloat16 value, ties to even, kept as a float with 16 zero low bits.
float round_to_bf16(float value) noexcept;
Matrix round_to_bf16(Matrix values);

// The second dimensions of the inputs "chunk", "spkcache" and "fifo" when all
// three are tensors of rank >= 2 whose second dimension is fixed.
std::optional<std::array<std::int64_t, 3>> graph_window(const Session& session);

// The 512-point analysis window: a 400-point periodic-in-399 Hann window,
// bf16-rounded, centred (positions 56..455), zeros elsewhere.
std::array<float, 512> sortformer_window();

// Log-mel features of mono 16 kHz samples with the diarizer's framing:
// (n / 160 + 1) rows x 128 bands. Audio error "FFT failed: ..." on an FFT failure.
Result<Matrix> sortformer_features(const Matrix& filterbank, std::vector<float> mono);

// A chunk padded with zero frames at its end: to a multiple of 8 frames, or,
// for fixed-shape models, to window_frames whatever its length.
Matrix pad_chunk(Matrix chunk, bool fixed_shape, std::size_t window_frames);

// Rows of a followed by rows of b; a copy of the other when either is empty.
// Widths must agree unless one side is empty.
Matrix concat_time(const Matrix& a, const Matrix& b);

}  // namespace wrenlet

// Token ids to timed text: pieces, words, sentences and the transcript text.
// Pure functions; none of them fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wrenlet/transcriber.hpp"
#include "wrenlet/vocab.hpp"

namespace wrenlet {

// One encoder frame spans this many feature frames.
inline constexpr std::uint64_t kEncoderSubsampling = 8;

// One item per kept token: U+2581 becomes a space, a digit after a word gets
// a leading space, "<...>" pieces other than "<unk>" and ids past the table
// are dropped. start = frame * hop * 8 / rate, end = (frame + duration) * hop * 8 / rate.
// The three lists have equal length.
std::vector<TimedToken> decode_with_timestamps(const Vocabulary& vocab, std::span<const std::uint64_t> ids,
                                               std::span<const std::uint64_t> frames,
                                               std::span<const std::uint64_t> durations, std::uint64_t hop_length,
                                               std::uint64_t sample_rate);

// Tokens: a copy; Words: group_into_words; Sentences: words joined up to each
// word holding ".", "?" or "!".
std::vector<TimedToken> process_timestamps(const std::vector<TimedToken>& tokens, TimestampMode mode);

// A piece with a leading space opens a word, others extend it; a piece of
// ASCII punctuation stands alone unless it starts with an apostrophe or dash.
std::vector<TimedToken> group_into_words(const std::vector<TimedToken>& tokens);

// Words joined by one space, none before a lone ! ) , . : ; ?, spanning the
// first word's start to the last word's end; nothing when the list or the
// joined text is empty.
std::optional<TimedToken> join_sentence(const std::vector<TimedToken>& words);

// The transcript text of grouped items.
std::string rebuild_text(const std::vector<TimedToken>& items, TimestampMode mode);

}  // namespace wrenlet

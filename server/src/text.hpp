// Text helpers shared by the server's error and log texts.
#pragma once

#include <string>
#include <string_view>

namespace harkwell {

// bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// bytes as they are where they are UTF-8, each byte of an invalid sequence
// as \xHH, so that text from the wire keeps a log line valid text.
std::string utf8_escaped(std::string_view bytes);

// bytes in double quotes with escapes, the diagnostic form of a text or path:
// quote, backslash, tab, carriage return, line feed and NUL as backslash
// escapes, other control characters (C0, DEL and C1), the line and paragraph
// separators and the bidirectional controls as \u{hex}, bytes that are not
// UTF-8 as \xHH; everything else as it is.
std::string debug_quoted(std::string_view bytes);

// text as a log line may carry it: line feed and carriage return as \n and
// \r, the other characters debug_quoted writes as \u{hex} likewise (tab
// apart), everything else (bytes that are not UTF-8 included) as it is.
std::string log_escaped(std::string_view text);

// Length of the longest prefix of bytes that is at most max_bytes long and
// does not end inside a UTF-8 sequence.
std::size_t utf8_prefix_length(std::string_view bytes, std::size_t max_bytes);

}  // namespace harkwell

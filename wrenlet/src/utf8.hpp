// UTF-8 checks shared by the readers of model folders.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wrenlet::utf8 {

// Length of the well-formed sequence at the start of text (1 to 4), or 0 when
// it starts with an ill-formed one (overlong forms, surrogates and values
// above U+10FFFF are ill-formed).
std::size_t sequence_length(std::string_view text) noexcept;

bool valid(std::string_view text) noexcept;

// text with every maximal ill-formed part replaced by U+FFFD.
std::string lossy(std::string_view text);

}  // namespace wrenlet::utf8

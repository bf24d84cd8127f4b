#include "nudgewise/text.hpp"

#include <algorithm>
#include <string>
#include <type_traits>

#include "completion/utf.hpp"

namespace nudgewise::win {
namespace {

// Most of what UI Automation gives is ASCII, and a resolution converts
// thousands of units, so runs of ASCII are copied as they are and only the
// rest goes through the scalar decoder.
std::string toUtf8(std::u16string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char16_t u) { return u < 0x80; })) {
    return std::string(text.begin(), text.end());
  }
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && text[run] < 0x80) ++run;
    if (run > i) {
      const std::size_t at = out.size();
      out.resize(at + (run - i));
      for (std::size_t k = i; k < run; ++k) out[at + (k - i)] = static_cast<char>(text[k]);
      i = run;
      continue;
    }
    const completion::DecodedScalar d = completion::decodeUtf16(text, i);
    completion::appendUtf8(out, d.scalar);
    i += d.length;
  }
  return out;
}

// Where WideChar is wchar_t the units are copied rather than read through a
// char16_t pointer, which the aliasing rules do not allow.
template <typename Char>
std::string wideToUtf8(std::basic_string_view<Char> text) {
  if constexpr (std::is_same_v<Char, char16_t>) {
    return toUtf8(text);
  } else {
    return toUtf8(std::u16string(text.begin(), text.end()));
  }
}

template <typename Char>
std::basic_string<Char> utf8ToWide(std::string_view text) {
  if constexpr (std::is_same_v<Char, char16_t>) {
    return completion::utf8ToUtf16(text);
  } else {
    const std::u16string units = completion::utf8ToUtf16(text);
    return std::basic_string<Char>(units.begin(), units.end());
  }
}

}  // namespace

std::string WideToUtf8(WideStringView text) { return wideToUtf8(text); }

WideString Utf8ToWide(std::string_view text) { return utf8ToWide<WideChar>(text); }

}  // namespace nudgewise::win

#include "nudgewise/text.hpp"

#include <type_traits>

#include "completion/utf.hpp"

namespace nudgewise::win {

// Where WideChar is wchar_t the units are copied rather than read through a
// char16_t pointer, which the aliasing rules do not allow.
std::string WideToUtf8(WideStringView text) {
  if constexpr (std::is_same_v<WideChar, char16_t>) {
    return completion::utf16ToUtf8(text);
  } else {
    return completion::utf16ToUtf8(std::u16string(text.begin(), text.end()));
  }
}

WideString Utf8ToWide(std::string_view text) {
  if constexpr (std::is_same_v<WideChar, char16_t>) {
    return completion::utf8ToUtf16(text);
  } else {
    const std::u16string units = completion::utf8ToUtf16(text);
    return WideString(units.begin(), units.end());
  }
}

}  // namespace nudgewise::win

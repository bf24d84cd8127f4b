#include "nudgewise/text.hpp"

#include "completion/utf.hpp"

namespace nudgewise::win {

// Where WideChar is wchar_t the units are copied rather than read through a
// char16_t pointer, which the aliasing rules do not allow. (An `if constexpr`
// outside a template still checks both branches, so the choice is made by
// the preprocessor.)
std::string WideToUtf8(WideStringView text) {
#ifdef _WIN32
  return completion::utf16ToUtf8(std::u16string(text.begin(), text.end()));
#else
  return completion::utf16ToUtf8(text);
#endif
}

WideString Utf8ToWide(std::string_view text) {
#ifdef _WIN32
  const std::u16string units = completion::utf8ToUtf16(text);
  return WideString(units.begin(), units.end());
#else
  return completion::utf8ToUtf16(text);
#endif
}

}  // namespace nudgewise::win

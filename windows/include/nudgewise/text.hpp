// UTF-16 <-> UTF-8 for everything the addon reads from or hands to Windows.
#pragma once

#include <string>
#include <string_view>

namespace nudgewise::win {

// One UTF-16 code unit: wchar_t where Win32 takes it, char16_t elsewhere, so
// the Windows build passes strings to the platform without copying.
#ifdef _WIN32
using WideChar = wchar_t;
#else
using WideChar = char16_t;
#endif
static_assert(sizeof(WideChar) == 2, "UTF-16 code units");
using WideString = std::basic_string<WideChar>;
using WideStringView = std::basic_string_view<WideChar>;

// An unpaired surrogate becomes U+FFFD; the empty string stays empty.
std::string WideToUtf8(WideStringView text);
// An ill-formed UTF-8 sequence becomes U+FFFD.
WideString Utf8ToWide(std::string_view text);

}  // namespace nudgewise::win

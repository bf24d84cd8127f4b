#include <gtest/gtest.h>

#include "nudgewise/text.hpp"

namespace nudgewise::win {
namespace {

WideString units(std::initializer_list<unsigned> list) {
  WideString out;
  for (unsigned u : list) out.push_back(static_cast<WideChar>(u));
  return out;
}

TEST(Text, WideToUtf8) {
  const std::pair<WideString, std::string> cases[] = {
      {units({}), ""},
      {units({'a', 0xE9, 0x20AC}), "a\xC3\xA9\xE2\x82\xAC"},
      {units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
      {units({0xD83D}), "\xEF\xBF\xBD"},
      {units({0xDE00, 'x'}), "\xEF\xBF\xBDx"},
      {units({0xD83D, 0xD83D, 0xDE00}), "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& [wide, utf8] : cases) EXPECT_EQ(WideToUtf8(wide), utf8);
}

TEST(Text, Utf8ToWide) {
  const std::pair<std::string, WideString> cases[] = {
      {"", units({})},
      {"a\xC3\xA9\xE2\x82\xAC", units({'a', 0xE9, 0x20AC})},
      {"\xF0\x9F\x98\x80", units({0xD83D, 0xDE00})},
      {"\xFF" "a", units({0xFFFD, 'a'})},
      {"\xED\xA0\x80", units({0xFFFD, 0xFFFD, 0xFFFD})},  // an encoded surrogate
  };
  for (const auto& [utf8, wide] : cases) EXPECT_EQ(Utf8ToWide(utf8), wide) << utf8;
}

}  // namespace
}  // namespace nudgewise::win

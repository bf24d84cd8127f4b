// Word and list tests shared by the resolver and the harvest.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace nudgewise::win::classify {

// Whole-name membership; callers lower-case the name first.
inline bool isOneOf(std::string_view name, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Substring search; callers lower-case the text first.
inline bool containsAny(std::string_view text, std::initializer_list<std::string_view> markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view marker) { return text.find(marker) != std::string_view::npos; });
}

}  // namespace nudgewise::win::classify

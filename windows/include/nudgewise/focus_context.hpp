// The record of one focused text field, as the addon reports it.
#pragma once

#include <string>

namespace nudgewise::win {

// Strings are UTF-8; rectangles are screen pixels with the origin at the
// top-left of the primary display. The fields and their order are those of
// the C payload shared with the macOS library.
struct FocusContext {
  std::string appName;
  std::string bundleIdentifier;
  std::string elementId;
  std::string precedingText;
  std::string trailingText;
  std::string selectedText;
  std::string windowTitle;
  std::string surroundingContext;
  double caretX = 0;
  double caretY = 0;
  double caretWidth = 0;
  double caretHeight = 0;
  double inputX = 0;
  double inputY = 0;
  double inputWidth = 0;
  double inputHeight = 0;
  std::string caretQuality = "estimated";
  bool isSecureField = false;
  bool isRtl = false;

  bool operator==(const FocusContext&) const = default;
};

FocusContext InitFocusContext();

}  // namespace nudgewise::win

// Word tests on a field's descriptive attributes and on an application's
// bundle identifier. They make no requests of their own.
#pragma once

#include <optional>
#include <string>

namespace nudgewise {

using OptionalText = std::optional<std::u16string>;

namespace SearchFieldDetector {
// Search, filter and command-palette boxes, which the library does not follow.
bool isSearchField(const OptionalText& subrole, const OptionalText& roleDescription, const OptionalText& title,
                   const OptionalText& descriptionLabel, const OptionalText& placeholderValue);
}  // namespace SearchFieldDetector

namespace SecureFieldDetector {
// Password, code and card-number fields.
bool isSecure(const OptionalText& role, const OptionalText& subrole, const OptionalText& roleDescription,
              const OptionalText& title, const OptionalText& descriptionLabel);
}  // namespace SecureFieldDetector

namespace BrowserAppDetector {
// Applications whose web content shows its accessibility tree only after an
// assistive client has asked for it.
bool needsWebAccessibilityPriming(const OptionalText& bundleIdentifier);
bool isChromiumBrowser(const OptionalText& bundleIdentifier);
bool isElectronEditor(const OptionalText& bundleIdentifier);
}  // namespace BrowserAppDetector

}  // namespace nudgewise

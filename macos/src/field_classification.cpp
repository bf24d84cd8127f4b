#include "field_classification.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>

#include "completion/text.hpp"

namespace nudgewise {
namespace {

constexpr std::array<std::u16string_view, 8> searchMarkers = {
    u"search", u"find", u"filter", u"jump to", u"go to", u"spotlight", u"quick open", u"command palette",
};

constexpr std::array<std::u16string_view, 13> sensitiveMarkers = {
    u"secure",        u"password",          u"passcode",      u"passphrase",    u"cvv",
    u"cvc",           u"security code",     u"verification code", u"one-time code", u"one time code",
    u"social security", u"card number",     u"credit card",
};

constexpr std::array<std::u16string_view, 4> chromiumBundlePrefixes = {
    u"com.google.chrome", u"company.thebrowser.browser", u"com.brave.browser", u"com.microsoft.edgemac",
};

constexpr std::array<std::u16string_view, 2> electronEditorBundleIdentifiers = {
    u"com.clickup.desktop-app", u"com.tinyspeck.slackmacgap",
};

// Plain containment in the lower-cased texts: markers match inside words and
// across word boundaries.
template <std::size_t N>
bool anyContainsMarker(std::initializer_list<const OptionalText*> texts,
                       const std::array<std::u16string_view, N>& markers) {
    for (const OptionalText* text : texts) {
        if (!*text || (*text)->empty()) continue;
        const std::u16string lower = completion::lowercased(**text);
        for (std::u16string_view marker : markers)
            if (lower.find(marker) != std::u16string::npos) return true;
    }
    return false;
}

}  // namespace

bool SearchFieldDetector::isSearchField(const OptionalText& subrole, const OptionalText& roleDescription,
                                        const OptionalText& title, const OptionalText& descriptionLabel,
                                        const OptionalText& placeholderValue) {
    if (subrole == u"AXSearchField") return true;
    return anyContainsMarker({&roleDescription, &title, &descriptionLabel, &placeholderValue}, searchMarkers);
}

bool SecureFieldDetector::isSecure(const OptionalText& role, const OptionalText& subrole,
                                   const OptionalText& roleDescription, const OptionalText& title,
                                   const OptionalText& descriptionLabel) {
    return anyContainsMarker({&role, &subrole, &roleDescription, &title, &descriptionLabel}, sensitiveMarkers);
}

bool BrowserAppDetector::isChromiumBrowser(const OptionalText& bundleIdentifier) {
    if (!bundleIdentifier) return false;
    const std::u16string lower = completion::lowercased(*bundleIdentifier);
    return std::any_of(chromiumBundlePrefixes.begin(), chromiumBundlePrefixes.end(),
                       [&](std::u16string_view prefix) { return lower.starts_with(prefix); });
}

bool BrowserAppDetector::isElectronEditor(const OptionalText& bundleIdentifier) {
    if (!bundleIdentifier) return false;
    return std::find(electronEditorBundleIdentifiers.begin(), electronEditorBundleIdentifiers.end(),
                     *bundleIdentifier) != electronEditorBundleIdentifiers.end();
}

bool BrowserAppDetector::needsWebAccessibilityPriming(const OptionalText& bundleIdentifier) {
    return isChromiumBrowser(bundleIdentifier) || isElectronEditor(bundleIdentifier);
}

}  // namespace nudgewise

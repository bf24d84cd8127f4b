#include <gtest/gtest.h>

#include "field_classification.hpp"

namespace nudgewise {
namespace {

const OptionalText none;

TEST(SearchFieldDetector, Table) {
    struct Case {
        const char* name;
        OptionalText subrole, roleDescription, title, description, placeholder;
        bool expected;
    };
    const Case cases[] = {
        {"search subrole", u"AXSearchField", none, u"Message", none, none, true},
        {"subrole in other case", u"axsearchfield", none, none, none, none, false},
        {"subrole in other case with a marker elsewhere", u"AXSEARCHFIELD", none, none, none, u"Search", true},
        {"placeholder", none, none, none, none, u"Search", true},
        {"title", none, none, u"Find a friend", none, none, true},
        {"description", none, none, none, u"Jump to line", none, true},
        {"across a word boundary", none, none, u"Indigo token", none, none, true},
        {"role description", none, u"command palette", none, none, none, true},
        {"unicode lower-casing", none, none, u"QUICK OPEN", none, none, true},
        {"all absent", none, none, none, none, none, false},
        {"all empty", u"", u"", u"", u"", u"", false},
        {"ordinary field", u"AXTextArea", u"text entry area", u"Message", u"Write something", none, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SearchFieldDetector::isSearchField(c.subrole, c.roleDescription, c.title, c.description,
                                                     c.placeholder),
                  c.expected)
            << c.name;
}

TEST(SecureFieldDetector, Table) {
    struct Case {
        const char* name;
        OptionalText role, subrole, roleDescription, title, description;
        bool expected;
    };
    const Case cases[] = {
        {"secure text field subrole", u"AXTextField", u"AXSecureTextField", none, none, none, true},
        {"password title", u"AXTextField", none, none, u"Password", none, true},
        {"cvv in any case", u"AXTextField", none, none, none, u"Enter cVv", true},
        {"one-time code", u"AXTextField", none, u"One-Time Code", none, none, true},
        {"passport is not a marker", u"AXTextField", none, none, u"Passport number", none, false},
        {"unknown role", u"Unknown", none, none, none, none, false},
        {"all empty", u"", u"", u"", u"", u"", false},
        {"credit card description", u"AXTextField", none, none, none, u"Credit Card", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SecureFieldDetector::isSecure(c.role, c.subrole, c.roleDescription, c.title, c.description),
                  c.expected)
            << c.name;
}

TEST(BrowserAppDetector, Table) {
    struct Case {
        OptionalText identifier;
        bool chromium, electron;
    };
    const Case cases[] = {
        {u"com.google.Chrome", true, false},
        {u"com.google.Chrome.canary", true, false},
        {u"COM.GOOGLE.CHROME", true, false},
        {u"com.brave.Browser.beta", true, false},
        {u"company.thebrowser.Browser", true, false},
        {u"com.microsoft.edgemac.Dev", true, false},
        {u"com.google.chromium", false, false},  // the prefix is com.google.chrome, not a prefix of it
        {u"org.mozilla.firefox", false, false},
        {u"com.tinyspeck.slackmacgap", false, true},
        {u"com.tinyspeck.SlackMacGap", false, false},
        {u"com.clickup.desktop-app", false, true},
        {u"com.clickup.desktop-app.helper", false, false},
        {none, false, false},
    };
    for (const Case& c : cases) {
        const std::string label = c.identifier ? std::string(c.identifier->begin(), c.identifier->end()) : "absent";
        EXPECT_EQ(BrowserAppDetector::isChromiumBrowser(c.identifier), c.chromium) << label;
        EXPECT_EQ(BrowserAppDetector::isElectronEditor(c.identifier), c.electron) << label;
        EXPECT_EQ(BrowserAppDetector::needsWebAccessibilityPriming(c.identifier), c.chromium || c.electron) << label;
    }
}

}  // namespace
}  // namespace nudgewise

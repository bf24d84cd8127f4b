// The window title and the text shown near the field.
#include <algorithm>
#include <array>
#include <unordered_set>

#include "completion/text.hpp"
#include "completion/text_sets.hpp"
#include "field_classification.hpp"
#include "focus_resolver.hpp"

namespace nudgewise {
namespace {

constexpr int windowTitleClimb = 15;
constexpr int contextAncestors = 10;
constexpr int harvestDepth = 6;
constexpr std::size_t harvestVisits = 500;
constexpr std::size_t recentFirstPieces = 25;
constexpr std::size_t otherPieces = 50;
constexpr std::size_t pieceChars = 300;
constexpr std::size_t shortestPiece = 4;   // a piece needs more characters than this
constexpr std::size_t titleIsEnough = 14;  // a longer title stands for its subtree
constexpr std::size_t ancestorYieldsEnough = 100;

constexpr std::array<std::u16string_view, 7> recentFirstBundles = {
    u"com.tinyspeck.slackmacgap", u"com.hnc.Discord",      u"com.microsoft.teams2",       u"com.microsoft.teams",
    u"com.facebook.archon",       u"ru.keepcoder.Telegram", u"com.hammerandchisel.discord",
};
constexpr std::array<std::u16string_view, 7> skippedRoles = {
    u"AXToolbar", u"AXMenuBar", u"AXMenuBarItem", u"AXMenu", u"AXMenuItem", u"AXTabGroup", u"AXScrollBar",
};
constexpr std::array<std::u16string_view, 6> textRoles = {
    u"AXStaticText", u"AXTextField", u"AXTextArea", u"AXHeading", u"AXLink", u"AXCell",
};

template <std::size_t N>
bool isOneOf(std::u16string_view s, const std::array<std::u16string_view, N>& list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

std::optional<std::u16string> pickBestText(const std::optional<std::u16string>& title,
                                           const std::optional<std::u16string>& value, std::u16string_view role) {
    if (isOneOf(role, textRoles)) {
        if (value && !value->empty()) return value;
        if (title && !title->empty()) return title;
        return std::nullopt;
    }
    if (title && completion::graphemeCount(*title) > titleIsEnough) return title;
    return std::nullopt;
}

// One harvest's shared state and its depth-first walk.
class Harvest {
public:
    Harvest(AxHelper& ax, std::string own, bool recentFirst)
        : ax_(ax), own_(std::move(own)), recentFirst_(recentFirst),
          pieceLimit_(recentFirst ? recentFirstPieces : otherPieces) {
        seen_.insert(own_);
    }

    bool full() const { return total_ >= FocusResolver::maxSurroundingContextChars; }
    bool exhausted() const { return full() || visits_ >= harvestVisits; }
    std::size_t total() const { return total_; }

    std::vector<AxElement> children(const AxElement& e) {
        std::vector<AxElement> list = ax_.childElements(e);
        if (recentFirst_) std::reverse(list.begin(), list.end());
        return list;
    }

    void harvestText(const AxElement& e, int depth) {
        if (depth > harvestDepth || exhausted() || pieces_.size() >= pieceLimit_) return;
        ++visits_;
        // The focused field itself, met again below an ancestor, and
        // everything below it are left out.
        std::string id = ax_.elementIdentity(e);
        if (id == own_ || !seen_.insert(std::move(id)).second) return;
        const std::u16string role = ax_.stringValue("AXRole", e).value_or(u"");
        if (isOneOf(role, skippedRoles)) return;
        const std::optional<std::u16string> title = ax_.stringValue("AXTitle", e);
        // Secret fields never lend their contents to the context.
        if (AxHelper::isKnownEditableRole(role) && isSecret(e, role, title)) return;
        const std::optional<std::u16string> value = ax_.stringValue("AXValue", e);
        if (const std::optional<std::u16string> text = pickBestText(title, value, role)) {
            const std::u16string_view trimmed = completion::trimmedWhitespaceAndNewlines(*text);
            const std::size_t chars = completion::graphemeCount(trimmed);
            if (chars > shortestPiece) {
                const std::size_t kept = std::min(chars, pieceChars);
                pieces_.emplace_back(kept < chars ? completion::graphemePrefix(trimmed, kept) : trimmed);
                total_ += kept;
                if (title && chars > titleIsEnough) return;
            }
        }
        if (depth < harvestDepth) {
            for (const AxElement& child : children(e)) {
                if (exhausted()) break;
                harvestText(child, depth + 1);
            }
        }
    }

    std::u16string joined() {
        if (recentFirst_) std::reverse(pieces_.begin(), pieces_.end());
        std::u16string out;
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            if (i) out += u'\n';
            out += pieces_[i];
        }
        return out;
    }

private:
    bool isSecret(const AxElement& e, const std::u16string& role, const std::optional<std::u16string>& title) {
        return SecureFieldDetector::isSecure(role, ax_.stringValue("AXSubrole", e), std::nullopt, title,
                                             ax_.stringValue("AXDescription", e));
    }

    AxHelper& ax_;
    std::string own_;
    bool recentFirst_;
    std::size_t pieceLimit_;
    std::unordered_set<std::string> seen_;
    std::vector<std::u16string> pieces_;
    std::size_t total_ = 0;
    std::size_t visits_ = 0;
};

}  // namespace

std::u16string FocusResolver::resolveWindowTitle(const AxElement& element, const RunningApplication& app) {
    const std::optional<AxValue> window =
        ax_.copyAttributeValue("AXFocusedWindow", ax_.applicationElement(app.processIdentifier));
    if (const AxElement* w = window ? window->get<AxElement>() : nullptr) {
        std::optional<std::u16string> title = ax_.stringValue("AXTitle", *w);
        if (title && !title->empty()) return std::move(*title);
    }
    AxElement current = element;
    for (int i = 0; i < windowTitleClimb; ++i) {
        if (ax_.stringValue("AXRole", current) == u"AXWindow") return ax_.stringValue("AXTitle", current).value_or(u"");
        if (i + 1 == windowTitleClimb) break;
        std::optional<AxElement> parent = ax_.parentElement(current);
        if (!parent) break;
        current = std::move(*parent);
    }
    return u"";
}

std::u16string FocusResolver::cachedSurroundingContext(const AxElement& element, const std::u16string& identity,
                                                       const std::u16string& bundle) {
    // The monotonic clock: a step of the wall clock cannot keep an entry alive.
    Clock& clock = *ax_.platform().clock;
    if (surroundingContextCache_ && surroundingContextCache_->elementIdentity == identity &&
        clock.monotonicNow() - surroundingContextCache_->timestamp < surroundingContextTTL)
        return surroundingContextCache_->value;
    std::u16string value = collectSurroundingContext(element, bundle);
    surroundingContextCache_ = SurroundingContextCache{identity, value, clock.monotonicNow()};
    return value;
}

std::u16string FocusResolver::collectSurroundingContext(const AxElement& element, const std::u16string& bundle) {
    const bool recentFirst = isOneOf(bundle, recentFirstBundles);
    Harvest harvest(ax_, ax_.elementIdentity(element), recentFirst);

    std::vector<AxElement> ancestors;
    AxElement current = element;
    for (int i = 0; i < contextAncestors; ++i) {
        std::optional<AxElement> parent = ax_.parentElement(current);
        if (!parent) break;
        ancestors.push_back(*parent);
        if (ax_.stringValue("AXRole", *parent) == u"AXWindow") break;
        current = std::move(*parent);
    }
    for (const AxElement& ancestor : ancestors) {
        if (harvest.full()) break;
        for (const AxElement& child : harvest.children(ancestor)) {
            if (harvest.exhausted()) break;
            harvest.harvestText(child, 0);
        }
        if (harvest.total() >= ancestorYieldsEnough) break;
    }
    return harvest.joined();
}

}  // namespace nudgewise

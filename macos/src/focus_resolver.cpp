// Focus resolution: from the system's focused element to a focus context.
#include "focus_resolver.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include "completion/text_sets.hpp"
#include "completion/utf.hpp"
#include "field_classification.hpp"

namespace nudgewise {
namespace {

constexpr std::u16string_view openAndSavePanelService = u"com.apple.appkit.xpc.openAndSavePanelService";
constexpr int candidateAncestors = 2;
constexpr int descendantVisits = 200;
constexpr int descendantsFound = 12;
constexpr int descendantDepth = 6;

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

std::u16string_view units(std::u16string_view text, std::int64_t from, std::int64_t count) {
    return text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(count));
}

bool inRanges(char32_t c, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
    return std::any_of(ranges.begin(), ranges.end(), [c](const auto& r) { return c >= r.first && c <= r.second; });
}

}  // namespace

std::optional<FocusContext> FocusResolver::resolve(const std::optional<std::u16string>& ignored) {
    const std::optional<AxElement> focused = ax_.focusedElement();
    if (!focused) return resolveChromiumFallback(ignored);
    if (ax_.isOwnProcessElement(*focused)) return std::nullopt;
    return resolveFromElement(*focused, std::nullopt, ignored);
}

std::optional<FocusContext> FocusResolver::resolveChromiumFallback(const std::optional<std::u16string>& ignored) {
    Platform& platform = ax_.platform();
    const std::optional<RunningApplication> app = platform.workspace->frontmostApplication();
    if (!app) return std::nullopt;
    if (app->processIdentifier == platform.workspace->currentProcess()) return std::nullopt;
    if (!BrowserAppDetector::needsWebAccessibilityPriming(app->bundleIdentifier)) return std::nullopt;
    if (const std::optional<AxElement> e = ax_.focusedElement(app->processIdentifier))
        return resolveFromElement(*e, app, ignored);
    const std::optional<AxElement> hit = ax_.element(platform.screens->mouseLocation());
    if (!hit) return std::nullopt;
    return resolveFromElement(ax_.nearestEditable(*hit), app, ignored);
}

std::optional<FocusContext> FocusResolver::resolveFromElement(const AxElement& element,
                                                              const std::optional<RunningApplication>& preResolved,
                                                              const std::optional<std::u16string>& ignored) {
    std::optional<RunningApplication> app = preResolved;
    if (!app) app = ax_.owningApplication(element);
    if (!app) app = ax_.platform().workspace->frontmostApplication();
    if (!app) return std::nullopt;
    // Both optional: an application without an identifier is "ignored" while
    // no identifier is set.
    if (app->bundleIdentifier == ignored) return std::nullopt;
    if (app->bundleIdentifier.value_or(u"") == openAndSavePanelService) return std::nullopt;
    if (isFocusedWindowSystemDialog(*app)) return std::nullopt;
    const std::u16string bundle = app->bundleIdentifier.value_or(u"unknown.bundle");
    const bool deep = BrowserAppDetector::needsWebAccessibilityPriming(bundle);
    std::optional<FocusContext> context;
    forEachCandidate(element, deep, [&](const AxElement& candidate) {
        context = tryResolveCandidate(candidate, *app, bundle);
        return context.has_value();
    });
    return context;
}

bool FocusResolver::isFocusedWindowSystemDialog(const RunningApplication& app) {
    const std::optional<AxValue> window =
        ax_.copyAttributeValue("AXFocusedWindow", ax_.applicationElement(app.processIdentifier));
    const AxElement* w = window ? window->get<AxElement>() : nullptr;
    if (!w) return false;
    const std::optional<std::u16string> subrole = ax_.stringValue("AXSubrole", *w);
    return subrole == u"AXDialog" || subrole == u"AXSystemDialog";
}

std::vector<AxElement> FocusResolver::candidateElements(const AxElement& around, bool deep) {
    std::vector<AxElement> list;
    forEachCandidate(around, deep, [&](const AxElement& e) {
        list.push_back(e);
        return false;
    });
    return list;
}

// The candidates are produced one at a time and the walk stops at the first
// one accepted, so the tree around a field that qualifies at once is not read.
bool FocusResolver::forEachCandidate(const AxElement& around, bool deep, const CandidateVisitor& take) {
    std::unordered_set<std::string> added;
    // True when the visitor ends the walk; an element seen before is dropped.
    const CandidateVisitor append = [&](const AxElement& e) {
        return added.insert(ax_.elementIdentity(e)).second && take(e);
    };
    if (append(around)) return true;
    std::vector<AxElement> roots{around};
    for (int i = 0; i < candidateAncestors; ++i) {
        std::optional<AxElement> parent = ax_.parentElement(roots.back());
        if (!parent) break;
        if (append(*parent)) return true;
        roots.push_back(std::move(*parent));
    }
    for (const AxElement& root : roots)
        for (const AxElement& child : ax_.childElements(root))
            if (append(child)) return true;
    return deep && appendEditableDescendants(roots, append);
}

bool FocusResolver::appendEditableDescendants(const std::vector<AxElement>& roots, const CandidateVisitor& append) {
    std::unordered_set<std::string> seen;
    int visits = 0, found = 0;
    std::vector<std::pair<AxElement, int>> queue;
    for (const AxElement& root : roots) queue.emplace_back(root, 0);
    // A vector read from an advancing front: the queue only grows.
    for (std::size_t front = 0; front < queue.size() && visits < descendantVisits && found < descendantsFound;
         ++front) {
        const auto [e, depth] = queue[front];
        if (!seen.insert(ax_.elementIdentity(e)).second) continue;
        ++visits;
        if (looksEditable(e)) {
            // Counted as found also when it was a candidate already.
            ++found;
            if (append(e)) return true;
        }
        if (depth < descendantDepth)
            for (AxElement& child : ax_.childElements(e)) queue.emplace_back(std::move(child), depth + 1);
    }
    return false;
}

bool FocusResolver::looksEditable(const AxElement& e) {
    const std::u16string role = ax_.stringValue("AXRole", e).value_or(u"");
    if (AxHelper::isKnownEditableRole(role)) return true;
    if (AxHelper::isKnownReadOnlyRole(role)) return false;
    const AttributeNames names = ax_.attributeNames(e);
    if (names.contains("AXSelectedTextMarkerRange") || names.contains("AXSelectedTextRange")) return true;
    return names.contains("AXEditable") && ax_.boolValue("AXEditable", e).value_or(false);
}

std::optional<FocusContext> FocusResolver::tryResolveCandidate(const AxElement& element,
                                                               const RunningApplication& app,
                                                               const std::u16string& bundle) {
    const std::u16string role = ax_.stringValue("AXRole", element).value_or(u"Unknown");
    const std::optional<std::u16string> subrole = ax_.stringValue("AXSubrole", element);
    const AttributeNames attrs = ax_.attributeNames(element);
    const AttributeNames params = ax_.parameterizedAttributeNames(element);
    const std::optional<bool> explicitFlag =
        attrs.contains("AXEditable") ? ax_.boolValue("AXEditable", element) : std::nullopt;
    // An "AXStaticText" that reports itself editable is still rejected.
    if (!AxHelper::hasStrongEditabilitySignal(role, explicitFlag) || AxHelper::isKnownReadOnlyRole(role))
        return std::nullopt;

    const std::optional<TextRange> range =
        attrs.contains("AXSelectedTextRange") ? ax_.rangeValue("AXSelectedTextRange", element) : std::nullopt;
    std::optional<TextWindow> window;
    if (range) {
        window = nativeTextWindow(element, *range, attrs, params);
    } else if (std::optional<MarkerSelection> markers = ax_.synthesizeMarkerSelection(element, params)) {
        window = TextWindow{std::move(markers->text), markers->selection, markers->windowStart};
    }
    if (!window) return std::nullopt;
    const TextRange sel = window->selection;
    const auto n = static_cast<std::int64_t>(window->text.size());
    if (sel.location < 0 || sel.length < 0 || sel.location > n) return std::nullopt;

    std::optional<Rect> input;
    if (attrs.contains("AXFrame")) {
        if (const std::optional<Rect> frame = ax_.rectValue("AXFrame", element); frame && !frame->isEmpty())
            input = ax_.cocoaRect(*frame);
    }
    const std::optional<CaretGeometryResult> caret = resolveCaretRect(
        element, {range ? *range : sel, range && params.contains("AXBoundsForRange"), attrs.contains("AXFrame"),
                  input, &*window});
    if (!caret) return std::nullopt;

    const std::optional<std::u16string> roleDescription = ax_.stringValue("AXRoleDescription", element);
    const std::optional<std::u16string> title = ax_.stringValue("AXTitle", element);
    const std::optional<std::u16string> description = ax_.stringValue("AXDescription", element);
    const std::optional<std::u16string> placeholder = ax_.stringValue("AXPlaceholderValue", element);
    if (SearchFieldDetector::isSearchField(subrole, roleDescription, title, description, placeholder))
        return std::nullopt;
    const bool secure = SecureFieldDetector::isSecure(role, subrole, roleDescription, title, description);

    FocusContext context;
    // A secret field's contents never reach the host; it is still reported,
    // with its flag, so the host knows where the focus is.
    if (!secure) {
        const std::int64_t start = std::min(sel.location, n);
        const std::int64_t end = std::min(saturatingAdd(sel.location, sel.length), n);
        context.precedingText = units(window->text, 0, start);
        context.trailingText = units(window->text, end, n - end);
        if (sel.length >= 1) context.selectedText = units(window->text, start, std::min(sel.length, n - start));
    }
    context.elementId = ax_.elementIdentifier(element, bundle);
    context.isRtl = detectRTL(context.precedingText);
    context.windowTitle = resolveWindowTitle(element, app);
    context.surroundingContext = cachedSurroundingContext(element, context.elementId, bundle);
    context.appName = app.localizedName.value_or(u"Unknown");
    context.bundleIdentifier = bundle;
    context.caretRect = caret->rect;
    context.inputRect = input ? *input : caret->rect;
    context.caretQuality = caret->quality;
    context.isSecureField = secure;
    return context;
}

std::optional<TextWindow> FocusResolver::nativeTextWindow(const AxElement& element, TextRange selection,
                                                          const AttributeNames& attrs, const AttributeNames& params) {
    if (selection.length < 0) return std::nullopt;
    const auto fullTextSelection = [&]() -> std::optional<TextWindow> {
        if (!attrs.contains("AXValue")) return std::nullopt;
        std::optional<std::u16string> value = ax_.stringValue("AXValue", element);
        if (!value) return std::nullopt;
        return TextWindow{std::move(*value), selection, 0};
    };
    if (!params.contains("AXStringForRange") || !attrs.contains("AXNumberOfCharacters")) return fullTextSelection();
    const std::optional<std::int64_t> total = ax_.intValue("AXNumberOfCharacters", element);
    if (!total || *total < 0) return fullTextSelection();

    const auto window = static_cast<std::int64_t>(focusedTextContextWindowUTF16);
    const std::int64_t start = std::min(std::max<std::int64_t>(selection.location, 0), *total);
    const std::int64_t end = std::min(std::max(saturatingAdd(selection.location, selection.length), start), *total);
    const std::int64_t beforeLen = std::min(start, window);
    const std::int64_t afterLen = std::min(std::max<std::int64_t>(*total - end, 0), window);

    // The request for the text before is made even when it is empty: an
    // application that cannot answer it gets the whole value instead.
    const std::optional<std::u16string> before =
        ax_.parameterizedStringValue("AXStringForRange", {start - beforeLen, beforeLen}, element);
    if (!before) return fullTextSelection();
    std::u16string selected;
    if (start < end) {
        std::optional<std::u16string> s = ax_.parameterizedStringValue("AXStringForRange", {start, end - start}, element);
        if (!s) return fullTextSelection();
        selected = std::move(*s);
    }
    std::u16string after;
    if (afterLen > 0) after = ax_.parameterizedStringValue("AXStringForRange", {end, afterLen}, element).value_or(u"");

    TextWindow result;
    result.selection = {static_cast<std::int64_t>(before->size()), static_cast<std::int64_t>(selected.size())};
    result.origin = start - static_cast<std::int64_t>(before->size());
    result.text.reserve(before->size() + selected.size() + after.size());
    result.text.append(*before).append(selected).append(after);
    return result;
}

bool FocusResolver::detectRTL(std::u16string_view s) {
    if (s.empty()) return false;
    const std::u16string_view last = completion::splitAtNewlines(s).back();
    for (std::size_t end = last.size(); end > 0;) {
        const completion::DecodedScalar d = completion::decodeUtf16Before(last, end);
        end -= d.length;
        const char32_t c = d.scalar;
        if (inRanges(c, {{0x0590, 0x05FF}, {0x0600, 0x06FF}, {0x0750, 0x077F}, {0x08A0, 0x08FF}, {0xFB50, 0xFDFF},
                         {0xFE70, 0xFEFF}}))
            return true;
        if (inRanges(c, {{U'A', U'Z'}, {U'a', U'z'}, {0x00C0, 0x024F}})) return false;
    }
    return false;
}

}  // namespace nudgewise

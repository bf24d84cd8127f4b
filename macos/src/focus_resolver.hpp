// Which text field of which application has the keyboard focus, and what is
// around its caret. Runs on the main thread on every poll tick, so every walk
// of the other application's tree is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ax_helper.hpp"
#include "focus_context.hpp"

namespace nudgewise {

// A window of an element's text around the selection, in UTF-16 units of
// `text`; `origin` is where `text` starts in the element's whole text.
struct TextWindow {
    std::u16string text;
    TextRange selection;
    std::int64_t origin = 0;
};

class FocusResolver {
public:
    explicit FocusResolver(Platform& platform) : ax_(platform) {}

    static constexpr std::size_t focusedTextContextWindowUTF16 = 4096;
    static constexpr std::chrono::nanoseconds surroundingContextTTL = std::chrono::seconds(10);
    static constexpr std::size_t maxSurroundingContextChars = 2400;

    std::optional<FocusContext> resolve(const std::optional<std::u16string>& ignoredBundleIdentifier);

    static bool detectRTL(std::u16string_view s);

private:
    friend struct FocusResolverProbe;

    struct SurroundingContextCache {
        std::u16string elementIdentity;
        std::u16string value;
        std::chrono::nanoseconds timestamp;
    };

    std::optional<FocusContext> resolveChromiumFallback(const std::optional<std::u16string>& ignored);
    std::optional<FocusContext> resolveFromElement(const AxElement& element,
                                                   const std::optional<RunningApplication>& preResolvedApp,
                                                   const std::optional<std::u16string>& ignored);
    bool isFocusedWindowSystemDialog(const RunningApplication& application);
    // A candidate visitor returns true to end the walk.
    using CandidateVisitor = std::function<bool(const AxElement&)>;
    std::vector<AxElement> candidateElements(const AxElement& around, bool deepDescendants);
    bool forEachCandidate(const AxElement& around, bool deepDescendants, const CandidateVisitor& take);
    bool appendEditableDescendants(const std::vector<AxElement>& roots, const CandidateVisitor& append);
    bool looksEditable(const AxElement& element);
    std::optional<FocusContext> tryResolveCandidate(const AxElement& element, const RunningApplication& application,
                                                    const std::u16string& bundleIdentifier);
    std::optional<TextWindow> nativeTextWindow(const AxElement& on, TextRange selection,
                                               const AttributeNames& supportedAttributes,
                                               const AttributeNames& supportedParameterizedAttributes);

    // Window title and surrounding text.
    std::u16string resolveWindowTitle(const AxElement& from, const RunningApplication& application);
    std::u16string cachedSurroundingContext(const AxElement& from, const std::u16string& identity,
                                            const std::u16string& bundleIdentifier);
    std::u16string collectSurroundingContext(const AxElement& from, const std::u16string& bundleIdentifier);

    // Caret geometry.
    struct CaretRequest {
        TextRange selection;
        bool supportsBoundsForRange = false;
        bool supportsFrame = false;
        std::optional<Rect> cocoaAnchorFrame;
        const TextWindow* text = nullptr;  // absent when there is no text window
    };
    std::optional<CaretGeometryResult> resolveCaretRect(const AxElement& element, const CaretRequest& request);
    std::optional<CaretGeometryResult> resolveCaretFromChildTextRuns(const AxElement& element, TextRange selection,
                                                                     const TextWindow& text);
    struct TextRun {
        std::u16string text;
        Rect frame;  // global display coordinates
    };
    std::vector<TextRun> collectStaticTextRuns(const AxElement& from);
    struct EstimatedCaretPosition {
        double x, y, lineHeight;
    };
    EstimatedCaretPosition conservativeEstimatedCaretPosition(const Rect& in, std::u16string_view text,
                                                              TextRange selection);
    static bool rectIsNearAnchor(const Rect& r, const std::optional<Rect>& anchor);
    static Rect normalizedCaretRect(const Rect& fromZeroLengthRangeRect);

    AxHelper ax_;
    std::optional<SurroundingContextCache> surroundingContextCache_;
};

}  // namespace nudgewise

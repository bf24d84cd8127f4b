// The caret rectangle: the first of five methods that works, graded.
#include <unordered_set>

#include "completion/text_sets.hpp"
#include "focus_resolver.hpp"

namespace nudgewise {
namespace {

constexpr double caretWidth = 2;
constexpr int textRunDepth = 8;
constexpr std::size_t textRunVisits = 300;
constexpr double estimateFontSize = 15;
constexpr double estimateWidthFactor = 1.1;
// The widest advance believed per UTF-16 unit: 13.3 points, with the factor.
constexpr double estimateUnitCap = 13.3 * estimateWidthFactor;
constexpr double estimateLineHeight = 20;
// A frame this narrow or narrower is taken as the caret itself.
constexpr double narrowestEstimatedField = 10;

}  // namespace

std::u16string_view rawValue(CaretGeometryQuality quality) {
    switch (quality) {
        case CaretGeometryQuality::exact: return u"exact";
        case CaretGeometryQuality::derived: return u"derived";
        case CaretGeometryQuality::estimated: return u"estimated";
    }
    return u"estimated";
}

std::optional<CaretGeometryQuality> caretGeometryQuality(std::u16string_view raw) {
    for (CaretGeometryQuality q :
         {CaretGeometryQuality::exact, CaretGeometryQuality::derived, CaretGeometryQuality::estimated})
        if (rawValue(q) == raw) return q;
    return std::nullopt;
}

bool FocusResolver::rectIsNearAnchor(const Rect& r, const std::optional<Rect>& anchor) {
    if (!anchor || anchor->isEmpty()) return true;
    return anchor->grownBy(AxHelper::anchorMargin).contains(r.mid());
}

Rect FocusResolver::normalizedCaretRect(const Rect& r) {
    if (r.isEmpty()) return r;
    return {r.minX(), r.minY(), caretWidth, r.height};
}

std::optional<CaretGeometryResult> FocusResolver::resolveCaretRect(const AxElement& element,
                                                                   const CaretRequest& request) {
    const std::int64_t loc = request.selection.location;
    const TextRange sel = request.text ? request.text->selection : request.selection;
    const std::optional<Rect>& anchor = request.cocoaAnchorFrame;

    // A rectangle with a non-finite component converts to the zero
    // rectangle, which is as empty as one reported empty: the chain goes on.
    const auto converted = [&](const std::optional<Rect>& r) -> std::optional<Rect> {
        if (!r || r->isEmpty()) return std::nullopt;
        const Rect v = ax_.validatedCocoaTextRect(*r, anchor);
        if (v.isEmpty()) return std::nullopt;
        return v;
    };
    if (request.supportsBoundsForRange) {
        const std::optional<Rect> v = converted(ax_.parameterizedRectValue("AXBoundsForRange", {loc, 0}, element));
        if (v && rectIsNearAnchor(*v, anchor))
            return CaretGeometryResult{normalizedCaretRect(*v), CaretGeometryQuality::exact, {}};
    }
    if (const std::optional<Rect> v = converted(ax_.textMarkerCaretRect(element)))
        return CaretGeometryResult{normalizedCaretRect(*v), CaretGeometryQuality::exact, {}};
    if (request.supportsBoundsForRange && loc > 0) {
        const std::optional<Rect> v = converted(ax_.parameterizedRectValue("AXBoundsForRange", {loc - 1, 1}, element));
        if (v && rectIsNearAnchor(*v, anchor))
            return CaretGeometryResult{Rect(v->maxX(), v->minY(), caretWidth, v->height),
                                       CaretGeometryQuality::derived, {}};
    }
    if (request.text && !request.text->text.empty()) {
        if (std::optional<CaretGeometryResult> runs = resolveCaretFromChildTextRuns(element, sel, *request.text))
            return runs;
    }
    if (request.supportsFrame) {
        const std::optional<Rect> r = ax_.rectValue("AXFrame", element);
        if (const Rect c = r && !r->isEmpty() ? ax_.cocoaRect(*r) : Rect(); !c.isEmpty()) {
            if (c.width > narrowestEstimatedField && request.text) {
                const EstimatedCaretPosition p = conservativeEstimatedCaretPosition(c, request.text->text, sel);
                return CaretGeometryResult{Rect(p.x, p.y, caretWidth, p.lineHeight), CaretGeometryQuality::estimated,
                                           {}};
            }
            return CaretGeometryResult{c, CaretGeometryQuality::estimated, {}};
        }
    }
    return std::nullopt;
}

std::optional<CaretGeometryResult> FocusResolver::resolveCaretFromChildTextRuns(const AxElement& element,
                                                                                TextRange selection,
                                                                                const TextWindow& window) {
    if (static_cast<std::int64_t>(window.text.size()) < selection.location) return std::nullopt;
    const std::vector<TextRun> runs = collectStaticTextRuns(element);
    if (runs.empty()) return std::nullopt;

    std::int64_t totalLength = 0;
    double totalWidth = 0;
    for (const TextRun& run : runs) {
        totalLength += static_cast<std::int64_t>(run.text.size());
        totalWidth += run.frame.width;
    }
    std::optional<double> observed;
    if (totalLength >= 1) observed = totalWidth / static_cast<double>(totalLength);

    // The runs count from the start of the element, the selection from the
    // start of the text window: the caret is placed by its element offset.
    const std::int64_t caret = window.origin + selection.location;
    std::int64_t cum = 0;
    for (const TextRun& run : runs) {
        const auto len = static_cast<std::int64_t>(run.text.size());
        if (cum + len < caret) {
            cum += len;
            continue;
        }
        const double fraction = len < 1 ? 1 : static_cast<double>(caret - cum) / static_cast<double>(len);
        const Rect c = ax_.cocoaRect(run.frame);
        return CaretGeometryResult{Rect(c.minX() + fraction * c.width, c.minY(), caretWidth, c.height),
                                   CaretGeometryQuality::derived, observed};
    }
    const Rect c = ax_.cocoaRect(runs.back().frame);
    return CaretGeometryResult{Rect(c.maxX(), c.minY(), caretWidth, c.height), CaretGeometryQuality::derived, observed};
}

std::vector<FocusResolver::TextRun> FocusResolver::collectStaticTextRuns(const AxElement& from) {
    std::vector<TextRun> runs;
    std::unordered_set<std::string> seen;
    std::size_t visits = 0;
    const auto walk = [&](auto& self, const AxElement& e, int depth) -> void {
        if (depth > textRunDepth || visits >= textRunVisits) return;
        if (!seen.insert(ax_.elementIdentity(e)).second) return;
        ++visits;
        if (ax_.stringValue("AXRole", e) == u"AXStaticText") {
            std::optional<std::u16string> value = ax_.stringValue("AXValue", e);
            if (value && !value->empty()) {
                const std::optional<Rect> frame = ax_.rectValue("AXFrame", e);
                if (frame && !frame->isEmpty()) runs.push_back({std::move(*value), *frame});
            }
        }
        if (depth < textRunDepth)
            for (const AxElement& child : ax_.childElements(e)) self(self, child, depth + 1);
    };
    for (const AxElement& child : ax_.childElements(from)) walk(walk, child, 1);
    return runs;
}

FocusResolver::EstimatedCaretPosition FocusResolver::conservativeEstimatedCaretPosition(const Rect& c,
                                                                                        std::u16string_view text,
                                                                                        TextRange selection) {
    const auto cut = static_cast<std::size_t>(
        std::clamp<std::int64_t>(selection.location, 0, static_cast<std::int64_t>(text.size())));
    const std::vector<std::u16string_view> lines = completion::splitAtNewlines(text.substr(0, cut));
    const std::u16string_view last = lines.back();
    const double lineIndex = static_cast<double>(lines.size() - 1);
    const double measured =
        ax_.platform().textMeasurement->systemFontTextWidth(last, estimateFontSize) * estimateWidthFactor;
    const double cap = estimateUnitCap * static_cast<double>(last.size());
    const double x = std::min(c.minX() + std::min(measured, cap), c.maxX());
    const double y = std::max(c.maxY() - (lineIndex + 1) * estimateLineHeight, c.minY());
    return {x, y, estimateLineHeight};
}

}  // namespace nudgewise

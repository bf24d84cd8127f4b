#include "completion/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

namespace completion {
namespace {

// A character break iterator over the text without copying it. Creating an
// iterator loads rule data, so each thread keeps one and re-points it.
class GraphemeBreaks {
public:
    explicit GraphemeBreaks(std::u16string_view text) : iterator_(threadIterator()) {
        UErrorCode status = U_ZERO_ERROR;
        utext_ = utext_openUChars(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        if (iterator_ && U_SUCCESS(status)) iterator_->setText(utext_, status);
        ok_ = iterator_ && U_SUCCESS(status);
    }
    ~GraphemeBreaks() { utext_close(utext_); }
    GraphemeBreaks(const GraphemeBreaks&) = delete;
    GraphemeBreaks& operator=(const GraphemeBreaks&) = delete;

    bool ok() const { return ok_; }
    icu::BreakIterator& operator*() const { return *iterator_; }
    icu::BreakIterator* operator->() const { return iterator_; }

private:
    static icu::BreakIterator* threadIterator() {
        thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::BreakIterator> made(
                icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
            return U_SUCCESS(status) ? std::move(made) : nullptr;
        }();
        return iterator.get();
    }

    icu::BreakIterator* iterator_;
    UText* utext_ = nullptr;
    bool ok_ = false;
};

icu::UnicodeString unicodeString(std::u16string_view text) {
    return icu::UnicodeString(text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace

std::size_t graphemeCount(std::u16string_view text) {
    if (text.empty()) return 0;
    GraphemeBreaks breaks(text);
    if (!breaks.ok()) return text.size();
    std::size_t count = 0;
    breaks->first();
    while (breaks->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::u16string_view graphemePrefix(std::u16string_view text, std::size_t count) {
    if (count == 0) return text.substr(0, 0);
    GraphemeBreaks breaks(text);
    if (!breaks.ok()) return text.substr(0, count);
    breaks->first();
    int32_t end = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int32_t next = breaks->next();
        if (next == icu::BreakIterator::DONE) return text;
        end = next;
    }
    return text.substr(0, static_cast<std::size_t>(end));
}

Utf16Span composedCharacterSpan(std::u16string_view text, Utf16Span span) {
    const std::size_t n = text.size();
    std::size_t start = std::min(span.location, n);
    std::size_t end = start + std::min(span.length, n - start);
    GraphemeBreaks breaks(text);
    if (!breaks.ok()) return {start, end - start};
    const auto at = [](std::size_t offset) { return static_cast<int32_t>(offset); };
    // ICU moves an offset inside a surrogate pair to the pair's start before
    // looking for boundaries, so the boundary before `start` is found as the
    // one before the next boundary after it.
    if (start < n && !breaks->isBoundary(at(start))) {
        breaks->following(at(start));
        start = static_cast<std::size_t>(breaks->previous());
    }
    if (end > start && end < n && !breaks->isBoundary(at(end))) end = static_cast<std::size_t>(breaks->following(at(end)));
    if (end < start) end = start;
    return {start, end - start};
}

bool canonicallyEquivalent(std::u16string_view a, std::u16string_view b) {
    if (a == b) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return false;
    const icu::UnicodeString da = nfd->normalize(unicodeString(a), status);
    const icu::UnicodeString db = nfd->normalize(unicodeString(b), status);
    return U_SUCCESS(status) && da == db;
}

std::u16string lowercased(std::u16string_view text) {
    icu::UnicodeString s = unicodeString(text);
    s.toLower(icu::Locale::getRoot());
    return std::u16string(s.getBuffer(), static_cast<std::size_t>(s.length()));
}

}  // namespace completion

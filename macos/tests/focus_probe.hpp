// The steps of focus resolution, reached one at a time.
#pragma once

#include "focus_resolver.hpp"

namespace nudgewise {

struct FocusResolverProbe {
    using CaretRequest = FocusResolver::CaretRequest;
    static std::optional<CaretGeometryResult> caret(FocusResolver& r, const AxElement& e, const CaretRequest& q) {
        return r.resolveCaretRect(e, q);
    }
    static std::vector<AxElement> candidates(FocusResolver& r, const AxElement& e, bool deep) {
        return r.candidateElements(e, deep);
    }
    static std::u16string windowTitle(FocusResolver& r, const AxElement& e, const RunningApplication& app) {
        return r.resolveWindowTitle(e, app);
    }
    static std::u16string surrounding(FocusResolver& r, const AxElement& e, const std::u16string& identity,
                                      const std::u16string& bundle) {
        return r.cachedSurroundingContext(e, identity, bundle);
    }
};

}  // namespace nudgewise

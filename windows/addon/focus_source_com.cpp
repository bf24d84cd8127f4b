// The module's focus source: the UI Automation client of the worker's
// apartment, its raw-view and content-view walkers, and the resolver.
#include <windows.h>
#include <uiautomation.h>

#include "focus_source.hpp"
#include "nudgewise/focus_resolver.hpp"
#include "nudgewise/time_limits.hpp"
#include "nudgewise/uia_com.hpp"

namespace nudgewise::win {
namespace {

constexpr int64_t nanosPerMs = 1'000'000;

// CUIAutomation8 (Windows 8 and later) lets a client bound its waits for a
// provider; CUIAutomation, where that class is missing, waits up to 20 s per
// call. Null when neither can be made.
IUIAutomation* createAutomation() {
  IUIAutomation2* bounded = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_CUIAutomation8, nullptr, CLSCTX_INPROC_SERVER, IID_IUIAutomation2,
                                 reinterpret_cast<void**>(&bounded))) &&
      bounded != nullptr) {
    // Should either be refused, the client works on with its default.
    bounded->put_ConnectionTimeout(limits::uiaConnectionTimeoutMs);
    bounded->put_TransactionTimeout(limits::uiaTransactionTimeoutMs);
    return bounded;
  }
  IUIAutomation* automation = nullptr;
  if (FAILED(CoCreateInstance(CLSID_CUIAutomation, nullptr, CLSCTX_INPROC_SERVER, IID_IUIAutomation,
                              reinterpret_cast<void**>(&automation)))) {
    automation = nullptr;
  }
  return automation;
}

class ComFocusSource final : public FocusSource {
 public:
  ComFocusSource() {
    if (IUIAutomation* automation = createAutomation()) {
      IUIAutomationTreeWalker* raw = nullptr;
      IUIAutomationTreeWalker* content = nullptr;
      if (FAILED(automation->get_RawViewWalker(&raw))) raw = nullptr;
      if (FAILED(automation->get_ContentViewWalker(&content))) content = nullptr;
      automation_ = uia::com::WrapAutomation(automation);
      rawWalker_ = uia::com::WrapTreeWalker(raw, automation);
      contentWalker_ = uia::com::WrapTreeWalker(content, automation);
      // The wrappers hold references of their own.
      if (raw) raw->Release();
      if (content) content->Release();
      automation->Release();
    }
    resolver_ = std::make_unique<FocusResolver>(automation_.get(), rawWalker_.get(), contentWalker_.get(), *desktop_);
  }

  ~ComFocusSource() override {
    // The resolver's cache and walks hold elements: they go before the client.
    resolver_.reset();
    contentWalker_.reset();
    rawWalker_.reset();
    automation_.reset();
  }

  std::expected<std::optional<FocusContext>, OutOfTime> resolve(std::string_view ignoredExecutable) override {
    return resolver_->resolveWithin(ignoredExecutable, limits::resolutionBudgetMs * nanosPerMs);
  }

 private:
  std::unique_ptr<uia::Desktop> desktop_ = uia::com::MakeWin32Desktop();
  std::unique_ptr<uia::Automation> automation_;
  std::unique_ptr<uia::TreeWalker> rawWalker_;
  std::unique_ptr<uia::TreeWalker> contentWalker_;
  std::unique_ptr<FocusResolver> resolver_;
};

}  // namespace

std::unique_ptr<FocusSource> MakeFocusSource() { return std::make_unique<ComFocusSource>(); }

}  // namespace nudgewise::win

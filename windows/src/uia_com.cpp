// One COM or Win32 call per method; every failed HRESULT or null result
// becomes an empty answer. Strings arrive as BSTRs and are copied out with
// their length (a BSTR may hold NULs) before being freed.
#include "nudgewise/uia_com.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <oleauto.h>
#include <uiautomationclient.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace nudgewise::win::uia::com {
namespace {

// Owns one COM reference.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* adopted) : p_(adopted) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { reset(); }

  static Ref share(T* p) {
    if (p) p->AddRef();
    return Ref(p);
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: the slot must be empty.
  T** out() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// Takes a BSTR out parameter's result and frees it.
std::optional<WideString> takeString(HRESULT hr, BSTR text) {
  if (FAILED(hr)) {
    SysFreeString(text);
    return std::nullopt;
  }
  if (!text) return WideString();
  WideString copy(text, SysStringLen(text));
  SysFreeString(text);
  return copy;
}

// The one-dimensional SAFEARRAY's elements from its lower to its upper
// bound; the array is destroyed.
template <typename T>
std::optional<std::vector<T>> takeArray(HRESULT hr, SAFEARRAY* array) {
  if (FAILED(hr) || !array) {
    if (array) SafeArrayDestroy(array);
    return std::nullopt;
  }
  std::optional<std::vector<T>> values;
  LONG lower = 0;
  LONG upper = -1;
  if (SUCCEEDED(SafeArrayGetLBound(array, 1, &lower)) && SUCCEEDED(SafeArrayGetUBound(array, 1, &upper))) {
    values.emplace();
    for (LONG i = lower; i <= upper; ++i) {
      T value{};
      if (FAILED(SafeArrayGetElement(array, &i, &value))) {
        values.reset();
        break;
      }
      values->push_back(value);
    }
  }
  SafeArrayDestroy(array);
  return values;
}

TextPatternRangeEndpoint toCom(Endpoint endpoint) {
  return endpoint == Endpoint::Start ? TextPatternRangeEndpoint_Start : TextPatternRangeEndpoint_End;
}

class ComRange final : public TextRange {
 public:
  explicit ComRange(Ref<IUIAutomationTextRange> range) : range_(std::move(range)) {}
  static TextRangePtr wrap(HRESULT hr, Ref<IUIAutomationTextRange> range) {
    if (FAILED(hr) || !range) return nullptr;
    return std::make_unique<ComRange>(std::move(range));
  }
  IUIAutomationTextRange* get() const { return range_.get(); }

  TextRangePtr clone() override {
    Ref<IUIAutomationTextRange> copy;
    HRESULT hr = range_->Clone(copy.out());
    return wrap(hr, std::move(copy));
  }
  std::optional<WideString> text(int32_t maxLength) override {
    BSTR text = nullptr;
    HRESULT hr = range_->GetText(maxLength, &text);
    return takeString(hr, text);
  }
  std::optional<std::vector<double>> boundingRectangles() override {
    SAFEARRAY* rects = nullptr;
    HRESULT hr = range_->GetBoundingRectangles(&rects);
    return takeArray<double>(hr, rects);
  }
  bool moveEndpointByRange(Endpoint endpoint, TextRange& target, Endpoint targetEndpoint) override {
    auto* other = dynamic_cast<ComRange*>(&target);
    if (!other) return false;
    return SUCCEEDED(range_->MoveEndpointByRange(toCom(endpoint), other->get(), toCom(targetEndpoint)));
  }
  std::optional<int32_t> compareEndpoints(Endpoint endpoint, TextRange& target, Endpoint targetEndpoint) override {
    auto* other = dynamic_cast<ComRange*>(&target);
    if (!other) return std::nullopt;
    int order = 0;
    if (FAILED(range_->CompareEndpoints(toCom(endpoint), other->get(), toCom(targetEndpoint), &order))) {
      return std::nullopt;
    }
    return order;
  }
  std::optional<int32_t> moveEndpointByUnit(Endpoint endpoint, TextUnit, int32_t count) override {
    int moved = 0;
    if (FAILED(range_->MoveEndpointByUnit(toCom(endpoint), TextUnit_Character, count, &moved))) {
      return std::nullopt;
    }
    return moved;
  }

 private:
  Ref<IUIAutomationTextRange> range_;
};

class ComRangeArray final : public TextRangeArray {
 public:
  explicit ComRangeArray(Ref<IUIAutomationTextRangeArray> array) : array_(std::move(array)) {}
  std::optional<int32_t> length() override {
    int length = 0;
    if (FAILED(array_->get_Length(&length))) return std::nullopt;
    return length;
  }
  TextRangePtr element(int32_t index) override {
    Ref<IUIAutomationTextRange> range;
    HRESULT hr = array_->GetElement(index, range.out());
    return ComRange::wrap(hr, std::move(range));
  }

 private:
  Ref<IUIAutomationTextRangeArray> array_;
};

class ComTextPattern final : public TextPattern {
 public:
  explicit ComTextPattern(Ref<IUIAutomationTextPattern> pattern) : pattern_(std::move(pattern)) {}
  TextRangePtr documentRange() override {
    Ref<IUIAutomationTextRange> range;
    HRESULT hr = pattern_->get_DocumentRange(range.out());
    return ComRange::wrap(hr, std::move(range));
  }
  std::unique_ptr<TextRangeArray> selection() override {
    Ref<IUIAutomationTextRangeArray> array;
    if (FAILED(pattern_->GetSelection(array.out())) || !array) return nullptr;
    return std::make_unique<ComRangeArray>(std::move(array));
  }

 private:
  Ref<IUIAutomationTextPattern> pattern_;
};

class ComTextPattern2 final : public TextPattern2 {
 public:
  explicit ComTextPattern2(Ref<IUIAutomationTextPattern2> pattern) : pattern_(std::move(pattern)) {}
  TextRangePtr caretRange() override {
    BOOL isActive = FALSE;
    Ref<IUIAutomationTextRange> range;
    HRESULT hr = pattern_->GetCaretRange(&isActive, range.out());
    return ComRange::wrap(hr, std::move(range));
  }

 private:
  Ref<IUIAutomationTextPattern2> pattern_;
};

class ComValuePattern final : public ValuePattern {
 public:
  explicit ComValuePattern(Ref<IUIAutomationValuePattern> pattern) : pattern_(std::move(pattern)) {}
  std::optional<WideString> currentValue() override {
    BSTR value = nullptr;
    HRESULT hr = pattern_->get_CurrentValue(&value);
    return takeString(hr, value);
  }

 private:
  Ref<IUIAutomationValuePattern> pattern_;
};

// The properties a walk with a cache request brings along with each element.
constexpr PROPERTYID cachedProperties[] = {UIA_RuntimeIdPropertyId,  UIA_ControlTypePropertyId,
                                           UIA_NamePropertyId,       UIA_IsPasswordPropertyId,
                                           UIA_ProcessIdPropertyId,  UIA_BoundingRectanglePropertyId};

class ComElement final : public Element {
 public:
  // cached: the element came from a walk with the cache request, so the
  // cachedProperties are read from it without a call to the provider.
  ComElement(Ref<IUIAutomationElement> element, bool cached) : element_(std::move(element)), cached_(cached) {}
  static ElementPtr wrap(HRESULT hr, Ref<IUIAutomationElement> element, bool cached = false) {
    if (FAILED(hr) || !element) return nullptr;
    return std::make_shared<ComElement>(std::move(element), cached);
  }
  IUIAutomationElement* get() const { return element_.get(); }

  std::optional<int32_t> controlType() override {
    CONTROLTYPEID type = 0;
    HRESULT hr = cached_ ? element_->get_CachedControlType(&type) : element_->get_CurrentControlType(&type);
    if (FAILED(hr)) return std::nullopt;
    return static_cast<int32_t>(type);
  }
  std::optional<WideString> name() override {
    BSTR name = nullptr;
    HRESULT hr = cached_ ? element_->get_CachedName(&name) : element_->get_CurrentName(&name);
    return takeString(hr, name);
  }
  std::optional<WideString> automationId() override {
    BSTR id = nullptr;
    HRESULT hr = element_->get_CurrentAutomationId(&id);
    return takeString(hr, id);
  }
  std::optional<Rect> boundingRectangle() override {
    RECT rect{};
    HRESULT hr =
        cached_ ? element_->get_CachedBoundingRectangle(&rect) : element_->get_CurrentBoundingRectangle(&rect);
    if (FAILED(hr)) return std::nullopt;
    return Rect{static_cast<int32_t>(rect.left), static_cast<int32_t>(rect.top), static_cast<int32_t>(rect.right),
                static_cast<int32_t>(rect.bottom)};
  }
  std::optional<bool> isPassword() override {
    BOOL password = FALSE;
    HRESULT hr = cached_ ? element_->get_CachedIsPassword(&password) : element_->get_CurrentIsPassword(&password);
    if (FAILED(hr)) return std::nullopt;
    return password != FALSE;
  }
  std::optional<int32_t> processId() override {
    int processId = 0;
    HRESULT hr = cached_ ? element_->get_CachedProcessId(&processId) : element_->get_CurrentProcessId(&processId);
    if (FAILED(hr)) return std::nullopt;
    return static_cast<int32_t>(processId);
  }
  std::optional<std::vector<int32_t>> runtimeId() override {
    SAFEARRAY* id = nullptr;
    HRESULT hr = S_OK;
    if (cached_) {
      // An element without one caches an empty value, as GetRuntimeId fails.
      VARIANT value;
      VariantInit(&value);
      hr = element_->GetCachedPropertyValue(UIA_RuntimeIdPropertyId, &value);
      if (SUCCEEDED(hr) && value.vt == (VT_ARRAY | VT_I4)) {
        id = value.parray;  // taken over, and destroyed, by takeArray
      } else {
        if (SUCCEEDED(hr)) VariantClear(&value);
        hr = E_FAIL;
      }
    } else {
      hr = element_->GetRuntimeId(&id);
    }
    auto values = takeArray<int>(hr, id);
    if (!values) return std::nullopt;
    return std::vector<int32_t>(values->begin(), values->end());
  }
  bool hasPattern(PatternId pattern) override {
    Ref<IUnknown> object;
    HRESULT hr = element_->GetCurrentPattern(static_cast<PATTERNID>(pattern), object.out());
    return SUCCEEDED(hr) && object;
  }
  std::unique_ptr<TextPattern> textPattern() override {
    auto pattern = patternAs<IUIAutomationTextPattern>(PatternId::Text);
    return pattern ? std::make_unique<ComTextPattern>(std::move(pattern)) : nullptr;
  }
  std::unique_ptr<TextPattern2> textPattern2() override {
    auto pattern = patternAs<IUIAutomationTextPattern2>(PatternId::Text2);
    return pattern ? std::make_unique<ComTextPattern2>(std::move(pattern)) : nullptr;
  }
  std::unique_ptr<ValuePattern> valuePattern() override {
    auto pattern = patternAs<IUIAutomationValuePattern>(PatternId::Value);
    return pattern ? std::make_unique<ComValuePattern>(std::move(pattern)) : nullptr;
  }

 private:
  template <typename Pattern>
  Ref<Pattern> patternAs(PatternId pattern) {
    Ref<Pattern> object;
    HRESULT hr = element_->GetCurrentPatternAs(static_cast<PATTERNID>(pattern), __uuidof(Pattern),
                                               reinterpret_cast<void**>(object.out()));
    if (FAILED(hr)) object.reset();
    return object;
  }

  Ref<IUIAutomationElement> element_;
  bool cached_;
};

IUIAutomationElement* raw(Element& element) {
  auto* com = dynamic_cast<ComElement*>(&element);
  return com ? com->get() : nullptr;
}

class ComWalker final : public TreeWalker {
 public:
  // request may be null: the walks with properties are then plain walks.
  ComWalker(Ref<IUIAutomationTreeWalker> walker, Ref<IUIAutomationCacheRequest> request)
      : walker_(std::move(walker)), request_(std::move(request)) {}
  ElementPtr parent(Element& element) override {
    Ref<IUIAutomationElement> to;
    IUIAutomationElement* from = raw(element);
    HRESULT hr = from ? walker_->GetParentElement(from, to.out()) : E_POINTER;
    return ComElement::wrap(hr, std::move(to));
  }
  ElementPtr firstChild(Element& element) override {
    Ref<IUIAutomationElement> to;
    IUIAutomationElement* from = raw(element);
    HRESULT hr = from ? walker_->GetFirstChildElement(from, to.out()) : E_POINTER;
    return ComElement::wrap(hr, std::move(to));
  }
  ElementPtr nextSibling(Element& element) override {
    Ref<IUIAutomationElement> to;
    IUIAutomationElement* from = raw(element);
    HRESULT hr = from ? walker_->GetNextSiblingElement(from, to.out()) : E_POINTER;
    return ComElement::wrap(hr, std::move(to));
  }
  ElementPtr firstChildWithProperties(Element& element) override {
    if (!request_) return firstChild(element);
    Ref<IUIAutomationElement> to;
    IUIAutomationElement* from = raw(element);
    HRESULT hr = from ? walker_->GetFirstChildElementBuildCache(from, request_.get(), to.out()) : E_POINTER;
    return ComElement::wrap(hr, std::move(to), true);
  }
  ElementPtr nextSiblingWithProperties(Element& element) override {
    if (!request_) return nextSibling(element);
    Ref<IUIAutomationElement> to;
    IUIAutomationElement* from = raw(element);
    HRESULT hr = from ? walker_->GetNextSiblingElementBuildCache(from, request_.get(), to.out()) : E_POINTER;
    return ComElement::wrap(hr, std::move(to), true);
  }

 private:
  Ref<IUIAutomationTreeWalker> walker_;
  Ref<IUIAutomationCacheRequest> request_;
};

// The cache request of the walks with properties: the cachedProperties of
// the element reached, in the raw view the walker walks (a request filters
// by the control view unless told otherwise). Null when it cannot be made.
Ref<IUIAutomationCacheRequest> makeCacheRequest(IUIAutomation* automation) {
  Ref<IUIAutomationCacheRequest> request;
  if (!automation || FAILED(automation->CreateCacheRequest(request.out())) || !request) return {};
  Ref<IUIAutomationCondition> rawView;
  if (FAILED(automation->get_RawViewCondition(rawView.out())) || !rawView ||
      FAILED(request->put_TreeFilter(rawView.get()))) {
    return {};
  }
  for (PROPERTYID property : cachedProperties) {
    if (FAILED(request->AddProperty(property))) return {};
  }
  return request;
}

class ComAutomation final : public Automation {
 public:
  explicit ComAutomation(Ref<IUIAutomation> automation) : automation_(std::move(automation)) {}
  ElementPtr focusedElement() override {
    Ref<IUIAutomationElement> element;
    HRESULT hr = automation_->GetFocusedElement(element.out());
    return ComElement::wrap(hr, std::move(element));
  }

 private:
  Ref<IUIAutomation> automation_;
};

class Win32Desktop final : public Desktop {
 public:
  Win32Desktop() {
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    frequency_ = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
  }

  WindowHandle foregroundWindow() override { return reinterpret_cast<WindowHandle>(GetForegroundWindow()); }
  uint32_t windowProcessId(WindowHandle window) override {
    DWORD processId = 0;
    GetWindowThreadProcessId(reinterpret_cast<HWND>(window), &processId);
    return processId;
  }
  WideString windowText(WindowHandle window, int32_t capacity) override {
    if (capacity <= 0) return {};
    WideString text(static_cast<std::size_t>(capacity), L'\0');
    const int length = GetWindowTextW(reinterpret_cast<HWND>(window), text.data(), capacity);
    text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return text;
  }
  std::optional<WideString> processImagePath(uint32_t processId, int32_t capacity) override {
    if (capacity <= 0) return std::nullopt;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (!process) return std::nullopt;
    WideString path(static_cast<std::size_t>(capacity), L'\0');
    DWORD size = static_cast<DWORD>(capacity);
    const BOOL ok = QueryFullProcessImageNameW(process, 0, path.data(), &size);
    CloseHandle(process);
    if (!ok) return std::nullopt;
    path.resize(size);
    return path;
  }
  uint32_t currentProcessId() override { return GetCurrentProcessId(); }
  int64_t monotonicNanos() override {
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    // Whole seconds and the rest apart, so the product cannot overflow.
    const int64_t ticks = counter.QuadPart;
    return ticks / frequency_ * 1'000'000'000 + ticks % frequency_ * 1'000'000'000 / frequency_;
  }

 private:
  int64_t frequency_ = 1;
};

}  // namespace

std::unique_ptr<Automation> WrapAutomation(IUIAutomation* automation) {
  if (!automation) return nullptr;
  return std::make_unique<ComAutomation>(Ref<IUIAutomation>::share(automation));
}

std::unique_ptr<TreeWalker> WrapTreeWalker(IUIAutomationTreeWalker* walker, IUIAutomation* automation) {
  if (!walker) return nullptr;
  return std::make_unique<ComWalker>(Ref<IUIAutomationTreeWalker>::share(walker), makeCacheRequest(automation));
}

std::unique_ptr<Desktop> MakeWin32Desktop() { return std::make_unique<Win32Desktop>(); }

}  // namespace nudgewise::win::uia::com

#include "nudgewise/element_tree.hpp"

#include <charconv>
#include <iterator>
#include <string>
#include <utility>

namespace nudgewise::win {

std::string ElementName(uia::Element& element) {
  auto name = element.name();
  return name ? WideToUtf8(*name) : std::string();
}

std::string ElementValue(uia::Element& element) {
  auto pattern = element.valuePattern();
  if (!pattern) return {};
  auto value = pattern->currentValue();
  return value ? WideToUtf8(*value) : std::string();
}

namespace {

// Identities are built for every element a walk meets, so the digits go
// into one buffer and the string is made once (a runtime id too long for the
// buffer spills over into the string).
class IdentityBuilder {
 public:
  void decimal(int32_t value) {
    make_room(11);  // "-2147483648"
    length_ = static_cast<std::size_t>(std::to_chars(buffer_ + length_, std::end(buffer_), value).ptr - buffer_);
  }
  void separator(char c) {
    make_room(1);
    buffer_[length_++] = c;
  }
  std::string text() {
    spill_.append(buffer_, length_);
    length_ = 0;
    return std::move(spill_);
  }

 private:
  void make_room(std::size_t bytes) {
    if (length_ + bytes <= sizeof buffer_) return;
    spill_.append(buffer_, length_);
    length_ = 0;
  }

  std::string spill_;
  char buffer_[160];
  std::size_t length_ = 0;
};

}  // namespace

std::string elementIdentity(uia::Element& element) {
  IdentityBuilder identity;
  if (auto runtimeId = element.runtimeId()) {
    for (std::size_t i = 0; i < runtimeId->size(); ++i) {
      if (i) identity.separator('.');
      identity.decimal((*runtimeId)[i]);
    }
    return identity.text();
  }
  // Without a runtime id the process and the frame tell elements apart well
  // enough for one walk; with neither there is nothing to go by.
  auto processId = element.processId();
  auto rect = element.boundingRectangle();
  if (!processId || !rect) return {};
  identity.decimal(*processId);
  identity.separator('-');
  identity.decimal(rect->left);
  identity.separator(',');
  identity.decimal(rect->top);
  identity.separator(',');
  identity.decimal(rect->right);
  identity.separator(',');
  identity.decimal(rect->bottom);
  return identity.text();
}

int32_t ElementControlType(uia::Element& element) { return element.controlType().value_or(0); }

uia::ElementPtr ElementTree::parentElement(uia::Element& element) {
  return walker_ ? walker_->parent(element) : nullptr;
}

std::vector<uia::ElementPtr> ElementTree::childElements(uia::Element& element) {
  std::vector<uia::ElementPtr> children;
  for (auto child = firstChildElement(element); child; child = nextSiblingElement(*child)) children.push_back(child);
  return children;
}

uia::ElementPtr ElementTree::firstChildElement(uia::Element& element) {
  return walker_ ? walker_->firstChild(element) : nullptr;
}

uia::ElementPtr ElementTree::nextSiblingElement(uia::Element& element) {
  return walker_ ? walker_->nextSibling(element) : nullptr;
}

std::vector<uia::ElementPtr> ElementTree::childElementsWithProperties(uia::Element& element) {
  std::vector<uia::ElementPtr> children;
  for (auto child = firstChildWithProperties(element); child; child = nextSiblingWithProperties(*child)) {
    children.push_back(child);
  }
  return children;
}

uia::ElementPtr ElementTree::firstChildWithProperties(uia::Element& element) {
  return walker_ ? walker_->firstChildWithProperties(element) : nullptr;
}

uia::ElementPtr ElementTree::nextSiblingWithProperties(uia::Element& element) {
  return walker_ ? walker_->nextSiblingWithProperties(element) : nullptr;
}

}  // namespace nudgewise::win

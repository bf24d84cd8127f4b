#include "nudgewise/element_tree.hpp"

#include <string>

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

std::string elementIdentity(uia::Element& element) {
  std::string identity;
  if (auto runtimeId = element.runtimeId()) {
    for (std::size_t i = 0; i < runtimeId->size(); ++i) {
      if (i) identity += '.';
      identity += std::to_string((*runtimeId)[i]);
    }
    return identity;
  }
  // Without a runtime id the process and the frame tell elements apart well
  // enough for one walk; with neither there is nothing to go by.
  auto processId = element.processId();
  auto rect = element.boundingRectangle();
  if (!processId || !rect) return {};
  identity = std::to_string(*processId);
  identity += '-';
  identity += std::to_string(rect->left);
  identity += ',';
  identity += std::to_string(rect->top);
  identity += ',';
  identity += std::to_string(rect->right);
  identity += ',';
  identity += std::to_string(rect->bottom);
  return identity;
}

int32_t ElementControlType(uia::Element& element) { return element.controlType().value_or(0); }

uia::ElementPtr ElementTree::parentElement(uia::Element& element) {
  return walker_ ? walker_->parent(element) : nullptr;
}

std::vector<uia::ElementPtr> ElementTree::childElements(uia::Element& element) {
  std::vector<uia::ElementPtr> children;
  if (!walker_) return children;
  for (auto child = walker_->firstChild(element); child; child = walker_->nextSibling(*child)) {
    children.push_back(child);
  }
  return children;
}

}  // namespace nudgewise::win

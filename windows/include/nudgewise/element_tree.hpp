// Element properties the resolver and the harvest read, and the raw-view
// walks between elements. Every read falls back to an empty value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nudgewise/uia.hpp"

namespace nudgewise::win {

// CurrentName as UTF-8.
std::string ElementName(uia::Element& element);
// ValuePattern's CurrentValue as UTF-8.
std::string ElementValue(uia::Element& element);
// The runtime id joined with "." or, without one, the process id and the
// bounding rectangle ("pid-left,top,right,bottom"). The key of every
// de-duplication in a walk.
std::string elementIdentity(uia::Element& element);
// The control type, or 0 when it cannot be read.
int32_t ElementControlType(uia::Element& element);

// Parent and child walks over one tree walker (the raw view); a missing
// walker finds nothing.
class ElementTree {
 public:
  explicit ElementTree(uia::TreeWalker* walker) : walker_(walker) {}
  uia::ElementPtr parentElement(uia::Element& element);
  // All children in order; the count is not bounded.
  std::vector<uia::ElementPtr> childElements(uia::Element& element);
  // One step at a time, for walks that may stop before the last child.
  uia::ElementPtr firstChildElement(uia::Element& element);
  uia::ElementPtr nextSiblingElement(uia::Element& element);
  // The same, each element coming with the properties a walk reads of every
  // element it meets (identity, control type, name, password flag), in the
  // one call that reaches it.
  std::vector<uia::ElementPtr> childElementsWithProperties(uia::Element& element);
  uia::ElementPtr firstChildWithProperties(uia::Element& element);
  uia::ElementPtr nextSiblingWithProperties(uia::Element& element);

 private:
  uia::TreeWalker* walker_;
};

}  // namespace nudgewise::win

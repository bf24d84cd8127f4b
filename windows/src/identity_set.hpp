// The set of element identities a walk has seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <utility>
#include <vector>

namespace nudgewise::win {

// A walk adds hundreds of short identities (a few digits and dots) and drops
// them all at its end: their bytes go to one arena and the set is an open
// table of views into it, which keeps a lookup to a hash and a compare or
// two.
class IdentitySet {
 public:
  IdentitySet() : slots_(512) {}
  IdentitySet(const IdentitySet&) = delete;
  IdentitySet& operator=(const IdentitySet&) = delete;

  // Whether the identity was new.
  bool insert(std::string_view identity) {
    if (identity.empty()) return !std::exchange(hasEmpty_, true);
    if ((count_ + 1) * 2 > slots_.size()) grow();
    std::string_view* slot = find(slots_, identity);
    if (slot->data()) return false;
    char* copy = static_cast<char*>(arena_.allocate(identity.size(), 1));
    identity.copy(copy, identity.size());
    *slot = std::string_view(copy, identity.size());
    ++count_;
    return true;
  }

 private:
  static std::size_t hash(std::string_view text) noexcept {
    uint64_t h = 14695981039346656037ull;
    for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
  // The slot holding identity, or the empty slot where it belongs.
  static std::string_view* find(std::vector<std::string_view>& slots, std::string_view identity) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash(identity) & mask;; i = (i + 1) & mask) {
      if (!slots[i].data() || slots[i] == identity) return &slots[i];
    }
  }
  void grow() {
    std::vector<std::string_view> bigger(slots_.size() * 2);
    for (std::string_view identity : slots_) {
      if (identity.data()) *find(bigger, identity) = identity;
    }
    slots_.swap(bigger);
  }

  std::pmr::monotonic_buffer_resource arena_{8192};
  std::vector<std::string_view> slots_;  // size a power of two, at most half full
  std::size_t count_ = 0;
  bool hasEmpty_ = false;
};

}  // namespace nudgewise::win

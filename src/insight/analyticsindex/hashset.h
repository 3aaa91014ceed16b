// The set of 64-bit response key hashes the count-once passes of the index
// (building a generation, and reading one back) share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv::analyticsindex {

// A set of 64-bit response key hashes, open addressing: the count-once pass
// runs alone after the parallel reads and must stay cheap.
class HashSet {
 public:
  explicit HashSet(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, 0);
  }
  // False when h was already held. Zero is kept aside, as the empty mark.
  bool Insert(uint64_t h) {
    if (h == 0) {
      bool fresh = !zero_;
      zero_ = true;
      return fresh;
    }
    size_t mask = slots_.size() - 1;
    for (size_t at = static_cast<size_t>(h) & mask;; at = (at + 1) & mask) {
      if (slots_[at] == h) return false;
      if (slots_[at] == 0) {
        slots_[at] = h;
        return true;
      }
    }
  }

 private:
  std::vector<uint64_t> slots_;
  bool zero_ = false;
};

}  // namespace zv::analyticsindex

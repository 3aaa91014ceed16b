#include "insight/sessions/fileresponses.h"

#include <sys/mman.h>

#include <algorithm>
#include <string_view>

namespace zv::sessions {

bool FileResponses::Fold(Message& m) {
  if (m.MessageID.empty() || m.RequestID.empty()) return false;
  // The key is written at the end of the text first; a repeat takes it
  // back off.
  const size_t at = keys_->size();
  keys_->append(m.MessageID);
  *keys_ += '\x1f';
  keys_->append(m.RequestID);
  const std::string_view key(keys_->data() + at, keys_->size() - at);
  const uint64_t h = ResponseKeyHash(key);
  if (2 * (kept_->size() + 1) > slots_.size()) Grow();
  size_t slot = static_cast<size_t>(h) & (slots_.size() - 1);
  while (const uint32_t held = slots_[slot]) {
    const CountedResponse& r = (*kept_)[held - 1];
    if (r.Hash == h && KeyOf(r, std::string_view(*keys_).substr(0, at)) == key) {
      keys_->resize(at);
      m.Usage = Usage{};
      return true;
    }
    slot = (slot + 1) & (slots_.size() - 1);
  }
  CountedResponse& r = kept_->emplace_back();
  r.Usage = m.Usage;
  r.Hash = h;
  r.KeyAt = at;
  r.KeySize = key.size();
  id_sizes_.push_back(static_cast<uint32_t>(m.MessageID.size()));
  slots_[slot] = static_cast<uint32_t>(kept_->size());
  return false;
}

ResponseOnce FileResponses::Once() const {
  ResponseOnce once;
  Message m;
  for (size_t i = 0; i < kept_->size(); ++i) {
    const std::string_view k = KeyOf((*kept_)[i], *keys_);
    m.MessageID.assign(k.substr(0, id_sizes_[i]));
    m.RequestID.assign(k.substr(id_sizes_[i] + 1));
    once.Note(m);
  }
  return once;
}

void FileResponses::Grow() {
  std::vector<uint32_t> slots(std::max<size_t>(64, slots_.size() * 2), 0);
  for (size_t i = 0; i < kept_->size(); ++i) {
    size_t at = static_cast<size_t>((*kept_)[i].Hash) & (slots.size() - 1);
    while (slots[at] != 0) at = (at + 1) & (slots.size() - 1);
    slots[at] = static_cast<uint32_t>(i + 1);
  }
  slots_ = std::move(slots);
}

uint64_t HashOf(const CountedResponse& r, std::string_view keys) {
  return r.Hash != 0 ? r.Hash : ResponseKeyHash(KeyOf(r, keys));
}

namespace {
// A slot's word: the hash's upper bits over the file's number (and one, so
// that a taken slot is never zero) in the lower ones.
constexpr int kFileBits = 24;
constexpr uint64_t kFileMask = (uint64_t{1} << kFileBits) - 1;
// One slot for every 512 bytes of transcript, at most 2^22 slots (32 MiB):
// agents write far fewer responses than that, and a table filled to half
// or less is probed a step or two a key.
constexpr uint64_t kBytesPerSlot = 512;
constexpr size_t kMinSlots = 1024, kMaxSlots = size_t{1} << 22;
// Probing further than this means the table is past full use.
constexpr size_t kMaxProbes = 64;
}  // namespace

ListingKeys::ListingKeys(uint64_t bytes, size_t files) : others_(files) {
  if (files >= kFileMask) {
    full_ = true;
    return;
  }
  size_t slots = kMinSlots;
  while (slots < kMaxSlots && slots < bytes / kBytesPerSlot) slots <<= 1;
  void* p = ::mmap(nullptr, slots * sizeof(uint64_t), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    full_ = true;
    return;
  }
  slots_ = static_cast<uint64_t*>(p);
  mask_ = slots - 1;
}

ListingKeys::~ListingKeys() {
  if (slots_ != nullptr) ::munmap(slots_, (mask_ + 1) * sizeof(uint64_t));
}

void ListingKeys::Note(size_t file, const BuiltSummary& b) {
  if (full_.load(std::memory_order_relaxed)) return;
  const uint64_t own = static_cast<uint64_t>(file) + 1;
  std::vector<uint32_t>& others = others_[file];
  for (const CountedResponse& r : b.Responses) {
    const uint64_t h = HashOf(r, b.ResponseKeys);
    const uint64_t word = (h & ~kFileMask) | own;
    size_t at = static_cast<size_t>(h) & mask_;
    for (size_t probes = 0;; ++probes) {
      if (probes == kMaxProbes) {
        full_.store(true, std::memory_order_relaxed);
        return;
      }
      // Taken or found by one compare-and-swap, never a read first: a page
      // of the table is then made by the write that first reaches it (a
      // read would map the shared zero page, and the write after it would
      // copy that and flush every core's view of it).
      std::atomic_ref<uint64_t> slot(slots_[at]);
      uint64_t held = 0;
      if (slot.compare_exchange_strong(held, word, std::memory_order_relaxed)) break;
      if ((held ^ word) <= kFileMask) {  // the same upper bits
        if ((held & kFileMask) != own) others.push_back(static_cast<uint32_t>((held & kFileMask) - 1));
        break;
      }
      at = (at + 1) & mask_;
    }
  }
}

std::vector<bool> ListingKeys::Alone() const {
  std::vector<bool> alone(others_.size(), !full_.load(std::memory_order_relaxed));
  for (size_t i = 0; i < others_.size(); ++i)
    for (uint32_t o : others_[i]) alone[i] = alone[o] = false;
  return alone;
}

}  // namespace zv::sessions

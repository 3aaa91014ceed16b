#include "insight/sessions/fileresponses.h"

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
  if (2 * (kept_->size() + 1) > slots_.size()) grow();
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
  if (keys_->size() > UINT32_MAX) {
    // Past where an offset reaches (a file of gigabytes of keys): this one
    // holds its own.
    r.Key.assign(key);
    keys_->resize(at);
  } else {
    r.KeyAt = static_cast<uint32_t>(at);
    r.KeySize = static_cast<uint32_t>(key.size());
  }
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

void FileResponses::grow() {
  std::vector<uint32_t> slots(std::max<size_t>(64, slots_.size() * 2), 0);
  for (size_t i = 0; i < kept_->size(); ++i) {
    size_t at = static_cast<size_t>((*kept_)[i].Hash) & (slots.size() - 1);
    while (slots[at] != 0) at = (at + 1) & (slots.size() - 1);
    slots[at] = static_cast<uint32_t>(i + 1);
  }
  slots_ = std::move(slots);
}

}  // namespace zv::sessions

// In-memory redaction of released values: a set that redacts whole texts
// and is persisted as a session's manifest, and a stream writer that strikes
// granted values out of a child's output, also across write boundaries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "platform/diagnostics/redact.h"

namespace zv::secrets {

// The values released during one command or session, each under a name.
// Safe for concurrent use.
class RedactorSet : public diagnostics::DynamicRedactor {
 public:
  // Registers a released value: false (and nothing registered) for a value
  // under 8 bytes or with an entropy below 3.0. The value itself takes this
  // name even when an earlier name had it; derived forms keep the first name.
  bool Add(std::string_view name, std::string_view value);
  // Every form of every value replaced by its marker, longest forms first.
  diagnostics::CountedText RedactCounted(std::string_view text) const override;
  std::string Redact(std::string_view text) const { return RedactCounted(text).text; }
  size_t Len() const;
  // A copy of form → name, for the manifest writer.
  std::map<std::string, std::string> Forms() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> by_value_;
  std::map<std::string, std::string> by_form_;
};

// Finds forms in a buffer in one pass: at each position the forms that
// start there are looked up by their first two bytes, longest first, so the
// leftmost occurrence wins and the longest on a tie. Positions are skipped
// Wu-Manber style: the two bytes that end a window as long as the shortest
// form say how far the next possible start lies.
class FormMatcher {
 public:
  struct Form {
    std::string text;
    std::string marker;
  };
  // Forms in priority order (longest first); empty texts are ignored.
  explicit FormMatcher(std::vector<Form> forms);
  bool empty() const { return forms_.empty(); }
  size_t Longest() const { return longest_; }
  // Appends buf[0, limit) to out with every match that starts below limit
  // (and lies whole in buf) replaced by its marker; returns the position
  // where the unconsumed rest starts (at least limit, or beyond it when a
  // match crossed it).
  size_t Strike(std::string_view buf, size_t limit, std::string* out) const;

 private:
  std::vector<Form> forms_;
  size_t longest_ = 0;
  uint64_t pair_bits_[1024] = {};  // first two bytes of forms of 2+ bytes
  bool single_[256] = {};          // first byte of one-byte forms
  std::vector<uint32_t> by_first_[256];
  size_t shortest_ = 0;
  std::vector<uint8_t> shift_;  // by the last two bytes of a window; empty: no skipping
};

// A writer that strikes the given values (name → value) out of what passes
// through it. Holds back at most the longest form less one byte between
// writes. Flush passes on what is held, once, after the last write.
class StreamRedactor : public io::Writer {
 public:
  StreamRedactor(io::Writer* dest, const std::map<std::string, std::string>& values);
  Error Write(std::string_view data) override;
  Error Flush();

 private:
  std::mutex mu_;
  io::Writer* dest_;
  FormMatcher matcher_;
  std::string hold_;
  std::string out_;  // kept between writes for its capacity
};

}  // namespace zv::secrets

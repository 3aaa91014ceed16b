// A redactor that finds secret values in text while holding none of them:
// it knows only manifest rows (a keyed digest or plain SHA-256 of a form,
// the form's length and a 16-bit prefix tag) and tests windows of the text
// against them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/diagnostics/redact.h"
#include "secrets/secrets/manifest.h"

namespace zv::secrets {

struct Cluster {
  size_t Start = 0, End = 0;  // End exclusive
  std::string Name;
  bool operator==(const Cluster&) const = default;
};

class FingerprintRedactor : public diagnostics::DynamicRedactor {
 public:
  // Rows that cannot be used are skipped.
  explicit FingerprintRedactor(const std::vector<RedactionFingerprint>& rows);
  size_t Len() const { return count_; }
  int64_t MaxLen() const { return lengths_.empty() ? 0 : lengths_.front(); }
  // Spans to redact, by start, not overlapping.
  std::vector<Cluster> Clusters(std::string_view text) const;
  diagnostics::CountedText RedactCounted(std::string_view text) const override;

 private:
  struct Group {
    ManifestKeyRef key;  // none for the plain SHA-256 group
    std::unordered_map<std::string, std::string> by_hash;
    std::vector<int64_t> untagged;
    std::unordered_map<uint16_t, std::vector<int64_t>> by_tag;
    std::vector<uint64_t> tag_bits;  // 1024 words when by_tag is not empty
  };
  std::vector<Group> groups_;
  size_t count_ = 0;
  std::vector<int64_t> lengths_;  // distinct, largest first
};

}  // namespace zv::secrets

// The stored-value guard: a fingerprint redactor over the guard forms of
// every stored value, which tells whether a text holds any stored secret in
// any of its guard forms without reading a value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "secrets/secrets/fingerprint.h"
#include "secrets/secrets/index.h"
#include "secrets/secrets/manifestkey.h"

namespace zv::secrets {

class ValueGuard {
 public:
  ValueGuard() : redactor_(std::vector<RedactionFingerprint>{}) {}
  ValueGuard(FingerprintRedactor r, std::vector<std::string> partial, std::vector<std::string> unchecked)
      : redactor_(std::move(r)), Partial(std::move(partial)), Unchecked(std::move(unchecked)) {}
  bool Holds(std::string_view text) const { return !redactor_.Clusters(text).empty(); }
  // Refs the guard cannot recognise in every form.
  size_t Incomplete() const { return Partial.size() + Unchecked.size(); }
  const FingerprintRedactor& Redactor() const { return redactor_; }

 private:
  FingerprintRedactor redactor_;

 public:
  std::vector<std::string> Partial;    // ascending: a value fingerprint only, or nothing
  std::vector<std::string> Unchecked;  // ascending: forms under another key
};

ValueGuard ValueGuardOf(const IndexDocument& doc, const ManifestKeyRef& key);
// Whether every form of the entry's guard is under the key (a guard with no
// forms is complete).
bool GuardComplete(const IndexEntry& e, const ManifestKeyRef& key);

struct GuardBackfill {
  int64_t Filled = 0;
  std::vector<std::string> Stuck;   // ascending: a write pending, or no value in the backend
  std::vector<std::string> Unread;  // refs whose value could not be read
  Error ReadErr;                    // the first read error
};

}  // namespace zv::secrets

// Redaction manifests: one JSON file per session under
// <home>/diagnostics/manifests listing, for every released form of every
// released value, a keyed digest, its length and a prefix tag, so that
// later readers find the values in any text without the values being kept.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "platform/diagnostics/redact.h"
#include "secrets/secrets/manifestkey.h"
#include "secrets/secrets/redactor.h"

namespace zv::secrets {

// One manifest row. Key is attached in memory only.
struct RedactionFingerprint {
  std::string Name;
  std::string SHA256;  // older rows only
  std::string HMAC;
  int64_t ValueLen = 0;
  std::string PrefixTag;
  ManifestKeyRef Key;

  bool Usable() const;
  std::string DigestKey() const;
};

// <home>/diagnostics/manifests.
Result<std::string> HomeManifestsDir();

// Writes the set's rows into <session>.json under dir (merging with what is
// there), or into <session>.<keyid>.json when the existing file was keyed by
// another key. Returns the path written.
Result<std::string> PersistManifest(const RedactorSet* set, const std::string& dir,
                                    std::string_view session_id);

// Rows of every readable manifest in dir, in file and row order; err counts
// the unreadable ones ("secrets: %d manifest file(s) could not be read") or
// reports a directory that cannot be listed.
struct LoadedFingerprints {
  std::vector<RedactionFingerprint> rows;
  Error err;
};
LoadedFingerprints LoadRedactionFingerprints(const std::string& dir);

// A fingerprint redactor over the manifests of home (or of the secrets
// home), or none when no row loaded; err beside it as above.
struct LoadedRedactor {
  std::shared_ptr<const diagnostics::DynamicRedactor> redactor;
  Error err;
};
LoadedRedactor LoadReleasedValueRedactor(const std::string& home);
LoadedRedactor LoadHomeReleasedValueRedactor();

// prefix + id when that is a usable manifest name, else prefix + the SHA-256
// hex of id.
std::string SafeManifestStem(std::string_view prefix, std::string_view id);
bool UsableManifestName(std::string_view name);

}  // namespace zv::secrets

// Keyed fingerprints of stored values and the checks that keep secret values
// out of metadata: text is tested against the fingerprints of every stored
// value and against the manifests of the values this device released.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "secrets/secrets/fingerprint.h"
#include "secrets/secrets/index.h"
#include "secrets/secrets/manifestkey.h"

namespace zv::secrets {

// None for a value under 8 bytes or with an entropy below 3.0; without a
// key only the length.
std::optional<StoredValueFingerprint> NewStoredValueFingerprint(std::string_view value,
                                                                const ManifestKeyRef& key);
StoredValueGuard NewStoredValueGuard(std::string_view value, const ManifestKeyRef& key);

// What a stored-value check could not cover.
struct StoredValuesUnchecked {
  std::vector<std::string> refs;
  bool key_unusable = false;
};
Error NewStoredValuesUncheckedError(StoredValuesUnchecked info);

struct StoredValueRedactorResult {
  FingerprintRedactor redactor;
  std::vector<std::string> unchecked;  // ascending
};
StoredValueRedactorResult StoredValueRedactor(const IndexDocument& doc, const ManifestKeyRef& key);

Error CheckTextOmitsStoredValues(const FingerprintRedactor& redactor, const Error& check_error,
                                 const Source& source, const std::vector<ProfilePatch>& patches);
Error CheckReleasedValues(const std::string& manifests_dir_setting,
                          const std::vector<ProfilePatch>& patches);

Result<std::string> ReleaseManifestsDir(const std::string& manifests_dir_setting);
// The key for new fingerprints (created when missing); warns once and gives
// none on any failure.
ManifestKeyRef StoredValueKey(const std::string& manifests_dir_setting, io::Writer* warn);
// The key for checks, never created; none on any failure.
ManifestKeyRef CurrentStoredValueKey(const std::string& manifests_dir_setting);

}  // namespace zv::secrets

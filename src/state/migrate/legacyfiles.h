// The per-file evidence of a legacy discovery: the one pre-image hasher of
// legacy files (bounded, link-refusing, identity-checked), the legacy
// product's own install record (metadata.json) turned into a checksum map,
// the file-by-file verdict of a plugin or skill folder, and this product's
// own activity and ownership claims inside the same roots.
//
// Every file read here is bounded in size and checked for identity, and no
// link is followed: a file that changes while it is read is refused, and
// the callers record it as "indeterminate" rather than act on it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "state/migrate/legacy.h"

namespace zv::migrate {

inline constexpr int64_t kLegacyHashFileLimit = 33554432;  // 32 MiB
inline constexpr size_t kLegacyHashChunk = 65536;

// The path made absolute against the working folder and cleaned.
Result<std::string> LegacyAbsolute(const std::string& path);

struct LegacyPreimage {
  std::string sha256;  // 64 lower-case hex digits
  int64_t size = 0;
};
// SHA-256 of a regular file, refusing links, special files, files above
// 32 MiB and a file that is swapped or resized while it is read.
Result<LegacyPreimage> HashLegacyPreimage(const ctx::Context& ctx, const std::string& path);
// Fixed refusals of the hasher.
const Error& ErrLegacyNotRegular();           // "path is not a regular file"
const Error& ErrLegacyFileTooLarge();         // "file exceeds the size limit"
const Error& ErrLegacyIdentityBefore();       // "file identity changed before hashing"
const Error& ErrLegacySizeChanged();          // "file size changed while hashing"
const Error& ErrLegacyIdentityWhile();        // "file identity changed while hashing"

// Called with stage "open" between the first look and the open of every
// hashed file, and "read" after its bytes were read; tests change the file
// there.
void SetLegacyHashProbeForTesting(
    std::function<void(const std::string& path, std::string_view stage)> probe);

// The legacy install record of one Claude root and family: a checksum map
// (cleaned absolute path to lower-case checksum) or the reason it cannot be
// trusted, never both.
struct LegacyQMMetadataIndex {
  std::map<std::string, std::string> checksums;
  std::string reason;
};
LegacyQMMetadataIndex ReadLegacyQMMetadataIndex(const std::string& root, const std::string& family);
Result<std::string> NormalizeLegacyQMMetadataPath(const std::string& abs_root,
                                                  const std::string& recorded);

struct LegacyClassifyInputs {
  const std::map<std::string, std::string>* checksums = nullptr;
  std::string unavailable;  // the metadata's reason, "" when trustworthy
  std::set<std::string> claimed;
  std::set<std::string> uncertain;
  bool claimsIndeterminate = false;
};
LegacyArtifactEntry ClassifyLegacyArtifactEntry(const ctx::Context& ctx, const std::string& path,
                                                const LegacyClassifyInputs& in);
Result<std::vector<LegacyArtifactEntry>> ClassifyLegacyDirectoryArtifact(
    const ctx::Context& ctx, const LegacyClassifyInputs& in, const LegacyArtifact& artifact);
// Fills the entries of every plugin and native-skill artifact.
Result<std::vector<LegacyFinding>> ClassifyLegacyArtifactEntries(const ctx::Context& ctx,
                                                                 std::vector<LegacyFinding> f);

// --- This product's activity inside the legacy roots. ---

struct LegacyActivityResult {
  std::vector<LegacyFinding> findings;
  std::vector<std::string> warnings;
};
Result<std::string> ResolveLegacyZolvaneHome(const LegacyDiscoverOptions& opts);
Result<LegacyActivityResult> ResolveLegacyZolvaneActivity(const ctx::Context& ctx,
                                                          std::vector<LegacyFinding> findings,
                                                          const LegacyDiscoverOptions& opts);
// Where this product keeps its install of kit for a finding's runtime,
// scope and root; "" for another runtime.
std::string LegacyZolvaneLifecycleRoot(std::string_view runtime, std::string_view scope,
                                       const std::string& root, const std::string& home,
                                       const std::string& kit);
std::string LegacyZolvaneNativeSkillsRoot(const LegacyFinding& f);

// "native ownership path/hash indexes are absent".
const Error& ErrLegacyNativeIndexesAbsent();

// Model fields this product wrote into agent files, by path key.
struct LegacyAgentModelProvenance {
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> fields;
};

struct LegacyNativeClaims {
  std::vector<LegacyZolvaneClaim> claims;
  std::vector<LegacyZolvaneOwnershipDrift> drift;
};
Result<LegacyNativeClaims> InspectLegacyZolvaneNativeClaims(
    const ctx::Context& ctx, const std::string& lifecycle_root,
    const LegacyAgentModelProvenance* provenance, const LegacyFinding& f);

// The identity of a mutation target below its root (this platform: device
// and inode), "verified" or "indeterminate" with the reason.
LegacyFilesystemIdentity CaptureLegacyFilesystemIdentity(std::string_view runtime,
                                                         std::string_view scope,
                                                         const std::string& root,
                                                         const std::string& artifact_path,
                                                         const std::string& trusted_root);
// None when the identity still names the same objects.
Error VerifyLegacyFilesystemIdentity(const LegacyFilesystemIdentity& id, std::string_view runtime,
                                     std::string_view scope, const std::string& root,
                                     const std::string& artifact_path,
                                     const std::string& trusted_root);

}  // namespace zv::migrate

// The legacy archive: a verified copy of every legacy artifact before the
// transition changes, neutralizes or moves it.
//
// Each artifact is copied under a hidden staging name beside its archive
// path and moved in without replacing anything; links inside a folder are
// never copied but listed in a sidecar beside the copy, so the archive
// cannot point anywhere and its digest still equals the live folder's. The
// manifest `manifest.json` under the plan's archive root records every
// verified copy and is rebuilt from the verified copies after a crash. The
// guard that every later mutation calls first proves that the archive is
// still there and unchanged and that the live artifact still has its
// planned digest; every refusal meaning "the disk no longer matches the
// reviewed plan" wraps ErrPlanStale, every escape ErrPathTraversal. Digests
// are SHA-256 over a file's bytes, a link's target text, or a folder's
// sorted records of names, modes and leaf digests.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"
#include "platform/fsutil/file.h"
#include "state/migrate/legacyplan.h"

namespace zv::migrate {

inline constexpr int64_t kLegacyArchiveNodeLimit = 20000;
inline constexpr int64_t kLegacyArchiveByteLimit = 268435456;
inline constexpr int64_t kLegacyArchiveFileLimit = 33554432;

// One link of an archived folder: its place ("/"-separated, relative to
// the artifact), its target text, its mode text and whether it led to a
// folder when archived.
struct LegacyArchiveLink {
  std::string Rel, Target, Mode;
  bool Dir = false;
  bool operator==(const LegacyArchiveLink&) const = default;
};

struct LegacyArchiveEntry {
  std::string FindingID, Runtime, Scope, Family, ArtifactKind, SourcePath, ArchivePath,
      RestorePath, SHA256;
  int64_t SizeBytes = 0;
  std::string Reason;
  bool operator==(const LegacyArchiveEntry&) const = default;
};

struct LegacyArchiveManifest {
  int SchemaVersion = 1;
  std::string PlanID, UpdatedAt;
  std::vector<LegacyArchiveEntry> Entries;
};

// The type letters ("d", "L", ... or "-") and the nine permission letters.
std::string LegacyModeText(const fsutil::FileInfo& info);

// --- Digests. ---
// A regular file with one link, at most the file bound.
Result<LegacyArtifactDigest> HashLegacyArchiveFile(const std::string& path);
// A file, or a link by its target text.
Result<LegacyArtifactDigest> HashLegacyArchiveLeaf(const std::string& path);
// A folder with the given links counted as leaves where they stood (for an
// archive, from its sidecar); anything else hashes as a file.
Result<LegacyArtifactDigest> HashLegacyArchiveWithLinks(const std::string& path,
                                                        const std::vector<LegacyArchiveLink>& links);
// An archive copy with the links of its sidecar.
Result<LegacyArtifactDigest> HashLegacyStoredArchive(const std::string& archive_path);
// The live digest of an artifact as planned: a folder with its links as
// they stand, a file as a bounded regular file.
Result<LegacyArtifactDigest> HashLegacyArtifactDigest(const std::string& path);

// The target text of the link at link_path, refused when absolute or when
// it leaves the artifact root.
Result<std::string> ValidateLegacyArchiveSymlink(const std::string& artifact_root,
                                                 const std::string& link_path);

// --- Link sidecar `<parent>/.<base>.links.json`. ---
std::string LegacyArchiveLinksPath(const std::string& archive_path);
Error WriteLegacyArchiveLinks(const std::string& archive_path,
                              const std::vector<LegacyArchiveLink>& links);
Result<std::vector<LegacyArchiveLink>> ReadLegacyArchiveLinks(const std::string& archive_path);
Error ValidateLegacyArchiveLinkRecord(const LegacyArchiveLink& link);

// Copies source to destination through a hidden staging name and a
// no-replace move; a folder's links go to the sidecar (or, restoring, are
// recreated from the given list). Returns the destination's digest.
Result<LegacyArtifactDigest> CopyLegacyArchiveTree(const std::string& source,
                                                   const std::string& destination,
                                                   const std::vector<LegacyArchiveLink>& links,
                                                   bool restoring);
// Restores an archive copy with its links at restore_path.
Result<LegacyArtifactDigest> RestoreLegacyArchiveCopy(const std::string& archive_path,
                                                      const std::string& restore_path);

// --- Manifest and guard. ---
Error ValidateArchivePath(const std::string& archive_root, const std::string& archive_path);
Error WriteLegacyArchiveManifest(const LegacyPlan& plan, const LegacyArchiveEntry& entry);
Error ReconcileLegacyArchiveManifest(const LegacyPlan& plan);
struct LegacyArchiveLookup {
  LegacyArchiveEntry Entry;
  bool Found = false;
};
Result<LegacyArchiveLookup> LegacyArchiveManifestEntry(const LegacyPlan& plan,
                                                       const LegacyOperation& op);
// Whether the operation's archive exists and still matches; rebuilds a
// missing, damaged or foreign manifest from the plan's verified archives.
Result<LegacyArchiveLookup> VerifiedLegacyArchiveEntry(const LegacyPlan& plan,
                                                       const LegacyOperation& op);
// The guard before a mutation: a verified archive, and (except for pristine
// per-file and configuration operations) the live planned preimage.
Error RequireLegacyArchivePresent(const LegacyPlan& plan, const LegacyOperation& op);
Error RequireLegacyPreimage(const LegacyOperation& op);
// Archives one artifact; idempotent once its entry is recorded.
Result<LegacyArchiveEntry> ArchiveLegacyArtifact(const LegacyPlan& plan, const LegacyOperation& op);

}  // namespace zv::migrate

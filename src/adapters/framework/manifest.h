// The install manifest: the per-kit receipt in
// <lifecycle root>/.zolvane/install-manifest.json. It lists every payload
// file below the lifecycle root with the SHA-256 of its bytes, the install's
// skill selection, where the kit came from and the outcome of the last emit.
// Refresh, uninstall, audit and the write policy read it back to tell the
// kit's files from files the user changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/lineendings.h"
#include "adapters/framework/written.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/remote_registry/registry.h"

namespace zv::framework {

inline constexpr std::string_view kInstallManifestRelPath = ".zolvane/install-manifest.json";

struct InstallManifestEntry {
  std::string RelPath;  // "/"-separated, clean, relative to the lifecycle root
  std::string SHA256;
  bool operator==(const InstallManifestEntry&) const = default;
};

struct SkillSelectionManifest {
  std::string Mode;                 // "all", "include" or "exclude"
  std::vector<std::string> Skills;  // written as null when empty
  int64_t SelectedCount = 0;
  int64_t TotalCount = 0;
  bool operator==(const SkillSelectionManifest&) const = default;
};

struct InstallProvenance {
  std::string Origin;
  std::string RegistryVersion;
  std::string Channel;
  std::string RequiredCLIVersion;
  std::string SourceCommit;
  std::string ArtifactSHA256;
  std::string EmittedByCLI;
  std::string Runtime;
  std::string Scope;
  std::string DeliveryMode;
  std::string PackageFormat;
  std::string AdapterSchemaVersion;
  bool operator==(const InstallProvenance&) const = default;
};

struct InstallLastEmit {
  std::string Result;
  std::vector<std::string> Preserved;
  std::string EmittedByCLI;
  bool operator==(const InstallLastEmit&) const = default;
};

struct InstallManifest {
  int64_t Version = 1;
  std::string Kit;
  std::string KitVersion;
  std::vector<InstallManifestEntry> Files;
  std::optional<SkillSelectionManifest> SkillSelection;
  std::optional<InstallProvenance> Provenance;
  std::optional<InstallLastEmit> LastEmit;
  bool operator==(const InstallManifest&) const = default;
};

// Lower-case hexadecimal SHA-256: the content hash of the whole adapter.
std::string HashBytes(std::string_view data);

// The lifecycle records that are never payload files.
const std::vector<std::string_view>& InstallManifestExcludedRelPaths();
bool IsLifecycleMetadataRelPath(std::string_view rel);

// Not empty, not starting with "/", and once cleaned not absolute, ".", ".."
// or climbing out with "../".
bool InstallManifestRelPathIsSafe(std::string_view rel);
// "/"-form cleaned; canonical when it holds no backslash and equals that.
std::string CanonicalRelPath(std::string_view rel);
bool IsCanonicalRelPath(std::string_view rel);

// Release metadata rules the manifest's provenance is checked against: the
// registry's own.
using remote_registry::ValidArtifactDigest;
using remote_registry::ValidSourceCommit;
using remote_registry::ValidVersion;

struct RecordOptions {
  std::string KitVersion;
  std::optional<SkillSelectionManifest> Selection;
  std::optional<InstallProvenance> Provenance;
  std::optional<InstallLastEmit> LastEmit;
  // Files this run wrote, with the digests of the bytes written: a walked
  // file still as written takes its digest from here instead of being read.
  const WrittenFiles* Written = nullptr;
  // Every path this run wrote (the emissions' written paths): an earlier
  // manifest's hash of one of these is stale, the bytes on disk are the
  // run's own.
  const std::vector<std::string>* WrittenPaths = nullptr;
};

// Records from every file now below the root; an earlier manifest of the
// same kit keeps the recorded hashes of its files still on disk that this
// run did not write (a file the user changed and the run kept).
Status RecordInstallManifestWithOptions(const std::string& lifecycle_root, const std::string& kit,
                                        const RecordOptions& opts);
// Records from every file now below the root, the prior entries winning.
Status RecordInstallManifestPreservingWithOptions(const std::string& lifecycle_root,
                                                  const std::string& kit,
                                                  const std::vector<InstallManifestEntry>& prior,
                                                  const RecordOptions& opts);
// Records the written files plus the carried entries, without a walk.
Status RecordInstallManifestFromPathsWithOptions(const std::string& lifecycle_root,
                                                 const std::string& kit,
                                                 const std::vector<std::string>& written_paths,
                                                 const std::vector<InstallManifestEntry>& carried,
                                                 const RecordOptions& opts);
// The writer behind the recorders: entries sorted by rel_path, indented JSON.
Status WriteInstallManifest(const std::string& lifecycle_root, const std::string& kit,
                            const RecordOptions& opts, std::vector<InstallManifestEntry> entries,
                            const LineEndingHashes* notes);

// The encoded file content.
std::string EncodeInstallManifest(const InstallManifest& m);
// Decodes the document; fails for content that is not a manifest.
Result<InstallManifest> DecodeInstallManifest(std::string_view data);

// None for a missing file, undecodable content or another version; only a
// read failure other than absence is an error.
Result<std::optional<InstallManifest>> ReadInstallManifest(const std::string& lifecycle_root);

// Whether the manifest of `kit` lists path exactly once with the hash.
Result<bool> InstallManifestOwnsPath(const std::string& lifecycle_root, const std::string& kit,
                                     const std::string& path, const std::string& sha256);

struct InstallManifestInspection {
  std::string Status;  // "absent", "valid" or "invalid"
  std::string ManifestPath;
  std::optional<InstallManifest> Manifest;  // set only when valid
  std::string Detail;
  std::string Reason;  // "malformed", "payload_unavailable" or "payload_modified"
};

// Never fails: the outcome is in the status.
InstallManifestInspection InspectInstallManifest(const std::string& lifecycle_root,
                                                 const std::string& expected_kit);

// The provenance and last-emit checks for a manifest held in memory.
Status ValidateInstallManifestMetadata(const InstallManifest* m);

// Entries of a prior manifest whose files are still regular files reached
// without a link below the root.
std::vector<InstallManifestEntry> PriorEntriesOnDisk(
    const std::string& lifecycle_root, const std::vector<InstallManifestEntry>& prior);

}  // namespace zv::framework

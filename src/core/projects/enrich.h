// A registered project as the project pages show it: whether its folder is
// still there, how many files zv tracks in it, how many of those the user
// changed or removed, and a short fingerprint of that set of changes. Reads
// only; every failure shows as a status, never an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "platform/projectregistry/projectregistry.h"

namespace zv::projects {

struct EnrichedProject {
  std::string Name;
  std::string Dir;
  std::string RegisteredAt;  // UTC, whole seconds, "Z"
  std::string UpdatedAt;
  bool Exists = false;
  std::string ManifestStatus;  // "ok", "missing" or "drift"
  int64_t TrackedFiles = 0;
  int64_t UserModified = 0;
  std::string DriftFingerprint;  // 12 hex digits when drifting
};

struct ManifestFile {
  std::string RelPath;
  std::string SHA256;
  std::string CreatedBy;
  std::string InstalledAt;
};

EnrichedProject Enrich(const ctx::Context& ctx, const projectregistry::Entry& entry);
// The tracked files in manifest order; none when the manifest cannot be read.
std::vector<ManifestFile> LoadManifestFiles(const ctx::Context& ctx, const std::string& project_dir);

// The first 12 hex digits of SHA-256 over the sorted paths joined by NUL:
// the same set of drifted files gives the same fingerprint. Formerly
// `driftFingerprint`.
std::string DriftFingerprintOf(std::vector<std::string> paths);
// An RFC 3339 time in UTC with whole seconds ("...Z"); the zero time for
// text that is empty or not such a time.
std::string UtcSeconds(const std::string& rfc3339);

}  // namespace zv::projects

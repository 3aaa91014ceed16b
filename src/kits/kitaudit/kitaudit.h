// The drift check of installed Claude Code kits: whether the files of a
// plugin folder (the user's plugin root or a project's) or of a native
// install in a project still match the SHA-256 digests their install
// recorded. Plugin folders are walked without following links and hashed on
// a few threads; the native hash index is project content, so each path it
// names is opened only as a regular file below "/" without following any
// link (fsutil::OpenFileNoFollow) and hashed under a 32 MiB cap; anything
// else counts as modified, unread. Read-only: no lock, no write.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::kitaudit {

struct DriftEntry {
  std::string RelPath;
  std::string Kind;  // "added", "removed" or "modified"
  bool operator==(const DriftEntry&) const = default;
};

struct KitAudit {
  std::string Kit;
  std::string PluginDir;
  std::vector<DriftEntry> Drift;
  std::string ManifestIssue;
  bool HasManifest = false;
};

struct AuditResult {
  std::vector<KitAudit> Kits;
  std::string InstallMode;  // "plugin" or "native"
  std::string Scope;        // "user" or "project"

  int DriftCount() const;
  int ManifestIssueCount() const;
  json::Value ToJSON() const;
};

// A target: its name and the folder audited.
struct Target {
  std::string Name;
  std::string Dir;
};

zv::Result<AuditResult> RunAudit(const std::string& kit, bool strict, bool plugin_mode,
                                 const std::string& project_dir);

zv::Result<std::string> ResolvePluginRoot();
zv::Result<std::string> ResolveProjectPluginRoot(const std::string& project_dir);
zv::Result<std::string> ResolveProjectNativeLifecycleRoot(const std::string& project_dir);
zv::Result<std::vector<Target>> AuditTargets(const std::string& root, const std::string& kit);
zv::Result<std::vector<Target>> AuditNativeTargets(const std::string& root,
                                                   const std::string& kit);
bool IsZolvanePlugin(const std::string& name, const std::string& dir);
// Formerly auditKit.
zv::Result<KitAudit> AuditKit(const std::string& name, const std::string& dir, bool strict);
// Formerly auditNativeKit.
zv::Result<KitAudit> AuditNativeKit(const std::string& name, const std::string& dir, bool strict);

// Relative "/" path to lower-case SHA-256 of every regular file below dir;
// links are never followed (a linked dir lists nothing).
// Formerly listRegularFiles.
zv::Result<std::map<std::string, std::string>> ListRegularFiles(const std::string& dir);
// Formerly diffManifest.
std::vector<DriftEntry> DiffManifest(const std::map<std::string, std::string>& recorded,
                                     const std::map<std::string, std::string>& current);

// What the native hash index names when it is looked at: its digest, or
// that nothing is there, or that something other than a regular file within
// the size cap is there (a link, a pipe, a device, a huge file), which is
// never read and counts as modified.
struct IndexedLook {
  enum Kind { kDigest, kAbsent, kIrregular } State = kAbsent;
  std::string Digest;
};
inline constexpr int64_t kIndexedFileCap = 32 * 1024 * 1024;
zv::Result<IndexedLook> LookIndexedPath(const std::string& path);

}  // namespace zv::kitaudit

// `zv audit [kit]`: whether the files of installed Claude Code kits still
// match the SHA-256 digests their install recorded, as a plugin folder (the
// user's plugin root or a project) or natively in a project; and
// `zv audit scripts`, the advisory review of local kit scripts. Read-only:
// no lock, no write, no program run.
//
// audit (commands/auditcmd) compares installed Claude Code kits with the
// digests their install recorded: plugin folders are walked without following
// links and hashed on a few threads; the native hash index is project content,
// so each path it names is opened only as a regular file below "/" without
// following any link (fsutil::OpenFileNoFollow) and hashed under a 32 MiB cap;
// anything else counts as modified, unread. audit scripts is
// state/scriptaudit's Scan: it describes and grades scripts by pattern rules
// and never runs one. bench/audit.sh times zv audit against sha256sum of the
// same files.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/render/renderer.h"
#include "state/scriptaudit/scan.h"

namespace zv::auditcmd {

std::unique_ptr<cmdtree::Command> NewCmd();

// ---- The drift check --------------------------------------------------------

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

struct AuditVM : render::ViewModel {
  AuditResult Result;
  zv::Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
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
  enum Kind { kDigest, kAbsent, kIrregular } kind = kAbsent;
  std::string digest;
};
inline constexpr int64_t kIndexedFileCap = 32 * 1024 * 1024;
zv::Result<IndexedLook> LookIndexedPath(const std::string& path);

// Formerly renderHuman.
Error RenderHuman(io::Writer& out, const AuditResult& r, const term::Theme& theme);

// ---- audit scripts ----------------------------------------------------------

struct ScriptAuditVM : render::ViewModel {
  scriptaudit::Report Report;
  zv::Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

// The roots as given ("./kits" when none) and the read cap go to the scan
// unchanged; 0 or less means its default.
zv::Result<scriptaudit::Report> RunScriptAudit(const ctx::Context& ctx,
                                               const std::vector<std::string>& paths,
                                               int64_t max_file_bytes);
Error RenderScriptAudit(io::Writer& out, const scriptaudit::Report& r, const term::Theme& theme);
std::unique_ptr<cmdtree::Command> NewScriptsCmd();

}  // namespace zv::auditcmd

// The doctor checks of how kits sit in Claude Code's folders:
// install_provenance (a Claude home with content carries zv's install
// marker, or a snapshot already covers it), kit_integrity (plugin kit files
// still match their integrity lists), kit_removable (every plugin kit folder
// proves its origin well enough for a safe uninstall) and
// mixed_install_mode (one kit active both as a plugin and natively). They
// only read. A kit_integrity walk that the run's deadline cuts short says
// how far it got, never "verified".
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/errors/result.h"
#include "install/doctor/doctor.h"
#include "install/doctor/kitdir.h"
#include "install/install/install.h"

namespace zv::claude_code {

using ReadMarkerFn = std::function<Result<std::optional<install::Marker>>(const std::string& dir)>;

struct InstallProvenanceCheck final : doctor::Check {
  std::string ClaudeHome;  // "": ZOLVANE_CLAUDE_HOME, else ~/.claude
  std::string KitHash;     // "": any readable marker matches
  ReadMarkerFn ReadMarker;           // empty: install::ReadMarker
  doctor::BackupListFn ListBackups;  // empty: backups::List

  std::string Name() const override { return "install_provenance"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

struct KitIntegrityCheck final : doctor::Check {
  std::string InstallRoot;  // "": ZOLVANE_PLUGIN_DIR, else ~/.claude/plugins

  std::string Name() const override { return "kit_integrity"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

struct KitRemovableCheck final : doctor::Check {
  std::string InstallRoot;

  std::string Name() const override { return "kit_removable"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

struct MixedInstallModeCheck final : doctor::Check {
  std::string ClaudeHome, ZolvaneHome, ProjectDir;

  std::string Name() const override { return "mixed_install_mode"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

// The plugins root of the two root-based checks; fails only without a user
// home.
Result<std::string> ResolveKitInstallRoot(const std::string& install_root);

}  // namespace zv::claude_code

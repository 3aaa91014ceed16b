// The doctor check codex_kit_integrity: the installed Codex kits' files
// against what the kits installed. Legacy kit folders in the skills root
// carry an integrity list, verified by the doctor's confined kit-folder
// verifier; a mismatch fails with a refresh. Native kits keep, in their
// lifecycle folder, the digest of every file they wrote into Codex; drift
// there is a warning told in its own words, and an unreadable record is a
// failure, since refresh, reset and uninstall refuse a kit whose record
// they cannot read. A walk the run's deadline cuts short says how far it
// got instead of claiming every kit verified.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "install/doctor/doctor.h"

namespace zv::codex {

struct CodexKitIntegrityCheck final : doctor::Check {
  bool CodexEnabled = false;
  std::string SkillsRoot;   // "": the skills-root rule
  std::string ZolvaneHome;  // "": the product home
  std::string ProjectDir;   // "": the working folder

  std::string Name() const override { return "codex_kit_integrity"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

struct CodexNativeKit {
  std::string Name;
  bool Global = false;
  std::string LifecycleDir;
  std::string Label() const;           // "<name> (global)" or "<name> (project)"
  std::string RefreshCommand() const;  // --global only for a global kit
};

struct CodexNativeDrift {
  CodexNativeKit Kit;
  std::vector<std::string> Missing, Modified, NotFile, Unreadable;
  bool Empty() const;
  bool Refreshable() const;
  std::string Describe() const;
};

// The recorded digests (cleaned paths, trimmed lower-case digests); none
// when the index does not exist.
Result<std::optional<std::map<std::string, std::string>>> ReadNativeHashIndex(
    const std::string& lifecycle_dir);

// The native kits installed with --global (the kit folders of
// <product home>/adapters/codex; "" zolvane_home: the default home), then
// those of project_dir's .zolvane/adapters/codex ("": none).
std::vector<CodexNativeKit> InstalledCodexNativeKits(const ctx::Context& ctx,
                                                     const std::string& zolvane_home,
                                                     const std::string& project_dir = "");

// Five paths joined with ", ", or the first five and " and N more".
std::string BoundedPathList(const std::vector<std::string>& paths);

}  // namespace zv::codex

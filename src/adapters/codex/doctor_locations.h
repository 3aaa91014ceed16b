// Where the Codex doctor checks find Codex's files: the config path, the
// skills root, the Codex home, and the Codex home with a config-path
// fallback. Each takes the check's own field first (empty: the rule), then
// the environment, then the user home. All stand on one Codex home,
// CODEX_HOME read as codex reads it (as written; empty is unset), so a
// doctor run reports the home codex itself uses.
//
// This skills root (CODEX_SKILLS_DIR, default ~/.codex/skills) is where
// legacy kits of Codex live; it is not the native skill root that the
// skill-root checks use (ZOLVANE_CODEX_SKILLS_ROOT, default ~/.agents/skills,
// ResolveNativeSkillsRoot in outputs.h). Both exist; neither stands in for
// the other.
#pragma once

#include <string>

#include "base/errors/result.h"

namespace zv::codex {

// config_path; DoctorCodexHome("") + config.toml.
Result<std::string> DoctorConfigPath(const std::string& config_path);
// skills_root; CODEX_SKILLS_DIR (untrimmed); DoctorCodexHome("") + skills.
Result<std::string> DoctorSkillsRoot(const std::string& skills_root);
// codex_home; CODEX_HOME as set; ~/.codex.
Result<std::string> DoctorCodexHome(const std::string& codex_home);
// codex_home; the folder of config_path; DoctorCodexHome("").
Result<std::string> DoctorHomeWithConfigFallback(const std::string& codex_home,
                                                 const std::string& config_path);
// project_dir trimmed; else the working folder; "" when it cannot be told.
std::string DoctorProjectDir(const std::string& project_dir);

}  // namespace zv::codex

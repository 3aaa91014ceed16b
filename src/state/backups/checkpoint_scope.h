// What a checkpoint captures: its roots (the product home, every runtime's
// home, Claude Code's runtime configuration file and the project folders),
// what each root covers, what a lean checkpoint leaves out and what no
// checkpoint captures, which files are secret-bearing, which lock files are
// skipped, and how the write set of a coming change widens a lean checkpoint.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/backups/checkpoint.h"

namespace zv::backups {

// One planned root: the manifest record plus what planning needs.
struct CheckpointRootSpec {
  CheckpointRoot Root;
  std::vector<std::string> include;  // root-relative; empty: the whole root
  std::vector<std::string> leanExclude;
  std::vector<std::string> alwaysExclude;
  bool leanExcludeSQLite = false;
  bool fatalDB = false;
};

// The ordered, de-duplicated roots for the options (Projects and
// SkipRegisteredProjects are read).
Result<std::vector<CheckpointRootSpec>> ResolveCheckpointRoots(const ctx::Context& ctx,
                                                               const CheckpointOptions& opts);
// The runtime-home roots and the files beside them (config_beside).
Result<std::vector<CheckpointRootSpec>> LocalRuntimeHomes();
// "plugins/cache/<name>" for every plugin cache of another vendor.
std::vector<std::string> ClaudeThirdPartyPluginCaches(const std::string& claude_home);
// Root-relative paths of the other whole-folder roots inside root.
std::vector<std::string> NestedRootRels(const std::vector<CheckpointRootSpec>& roots,
                                        const CheckpointRootSpec& root);
// Widens lean exclusions that the write set writes under; the widened
// entries per root key, or "checkpoint.excluded_write" when strict.
Result<std::map<std::string, std::vector<std::string>>> ApplyWriteSet(
    std::vector<CheckpointRootSpec>& roots, const std::vector<std::string>& write_set, bool strict);
bool IsSecretRel(std::string_view rel);
// The paths below a project folder that a checkpoint captures.
const std::vector<std::string>& ProjectIncludes();
bool IsRuntimeLockFile(std::string_view name);
// p equals e or lies below it ("/" separated, case-sensitive).
bool RelMatches(std::string_view p, std::string_view e);

}  // namespace zv::backups

// Adopting the skills legacy (v2) kit installs placed in a scope's native
// skills roots into the skill store, and the lock every store writer runs
// under.
//
// The migration never rewrites a skill file: a kit's skill folder in the
// claude-code or codex skills root is staged into the store as it is, owned
// by "kit:<kit>", and the store's owner record (state/skill-store-owners.
// json) names it, all in one journaled transaction. A skill the record
// already names with the same content is unchanged; one that cannot be
// adopted is skipped with its reason. A dry run reads only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::skillstore {

inline constexpr std::string_view kOwnersPath = "state/skill-store-owners.json";

// The runtimes whose skills the store projects.
const std::vector<std::string>& StoreRuntimes();

struct SkillMigrationItem {
  std::string Runtime;
  std::string Kit;
  std::string Alias;
  std::string Root;    // the skills root
  std::string Digest;  // the tree's digest; empty for a skipped item
  std::string Reason;  // why it is skipped
};

struct SkillMigrationReport {
  std::string Scope;  // "global" or "project"
  std::string ProjectDir;
  bool DryRun = false;
  std::vector<SkillMigrationItem> Changes;
  std::vector<SkillMigrationItem> Unchanged;
  std::vector<SkillMigrationItem> Skipped;
  std::string TxID;  // the adoption's transaction; empty without changes
  json::Value ToJSON() const;
};

struct MigrateOptions {
  std::string Home;        // absolute and clean
  std::string ProjectDir;  // the project of a project scope
  std::string Scope;       // "global" or "project"
  bool DryRun = false;
  std::function<void(const std::string&)> Progress;
  // The native skills root of a store runtime in this scope, as the
  // runtime's adapter places it; unset, the runtime's home (global) or its
  // project folder is taken.
  std::function<Result<std::string>(const std::string& runtime)> Root;
};

// The scope's kit installs are read from <home>/adapters (global) or
// <project>/.zolvane/adapters: each kit folder's install record names its
// kit and, under "skills/<alias>/", the skills it shipped.
Result<SkillMigrationReport> MigrateLegacySkills(const ctx::Context& ctx,
                                                 const MigrateOptions& opts);

// The kit lifecycle lock for a store writer: a context that carries the
// held mark, and the release. A busy lock fails with the store code
// "lock_held", a file system without locks with "lock.unsupported".
struct SkillStoreLock {
  ctx::Context Ctx;
  std::function<void()> Release;
};
Result<SkillStoreLock> AcquireSkillStoreLock(const ctx::Context& ctx, const std::string& home);

}  // namespace zv::skillstore

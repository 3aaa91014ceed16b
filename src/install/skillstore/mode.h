// Whether the skill store is on for an operation, the store mode document,
// the pending-upgrade record and the operation scope.
//
// The store upgrade moves a scope (the global home or one project) into the
// store and commits it in <home>/state/skill-store-mode.json. From then on
// commands on that scope use the store unless the user overrides it: the
// process mode (set for one run) wins, then ZOLVANE_SKILL_STORE, then the
// features.skill_store preference, then the committed mode. A home rolled
// back from the store ignores the committed mode and an "on" preference.
// The queries never fail: anything unreadable means off. Nothing is cached.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/featureflags/featureflags.h"

namespace zv::skillstore {

inline constexpr std::string_view kModeSchema = "zolvane.skill-store-mode/v1";
inline constexpr std::string_view kPendingSchema = "zolvane.ssot-upgrade-pending/v1";
inline constexpr std::string_view kModePath = "state/skill-store-mode.json";
inline constexpr std::string_view kPendingPath = "state/ssot-upgrade.pending.json";

// One committed scope, also the operation scope (then only Scope and Root
// count).
struct ModeScope {
  std::string Scope;        // "global" or "project"
  std::string Root;         // the project folder, absolute and clean
  std::string CommittedAt;  // RFC 3339
  std::string CLIVersion;
  std::string CheckpointID;
  std::string Receipt;
  // "global", or "project:" and the folded root.
  std::string Key() const;
};

struct ModeDoc {
  std::string Schema;
  std::vector<ModeScope> Scopes;
  // Whether a committed scope is the same as (scope, folder).
  bool Covers(std::string_view scope, const std::string& folder) const;
  bool CoversDir(const std::string& folder) const { return Covers("project", folder); }
};

struct PendingUpgrade {
  std::string Schema;
  std::string StartedAt;  // RFC 3339
  std::string CheckpointID;
  std::string FromVersion;
  std::string TargetVersion;
  std::vector<ModeScope> Scopes;
  std::vector<std::string> Migrated;
  bool NoPriorState = false;
};

struct ModeExplanation {
  bool HomeRolledBack = false;
  bool GlobalCommitted = false;
  bool Global = false;
  std::string Dir;
  bool ScopeCommitted = false;
  std::string HomeDir;
  // The folder looked at holds a project install a store upgrade could move.
  bool HasProjectInstall() const;
};

// The skill_store preview feature.
const featureflags::Flag& SkillStoreFlag();

bool Enabled();
bool EnabledFor(bool global, const std::string& folder);
bool EnabledContext(const ctx::Context& ctx);
bool AnyScopeEnabled();
// Whether a store-dependent preview feature is on.
bool FeatureEnabled(const featureflags::Flag& flag);
ModeExplanation ExplainMode();
ModeExplanation ExplainModeContext(const ctx::Context& ctx);
featureflags::ExplicitState ExplicitMode();
// The feature's explicit setting; a stored "on" after a rollback is not one.
featureflags::ExplicitState ExplicitFeature(const featureflags::Flag& flag);
bool PrefHeld(const featureflags::Flag& flag);
// Sets the process mode (wins over every setting); the result restores it.
std::function<void()> SetProcessMode(bool on);

ModeScope NewOperationScope(bool global, const std::string& folder);
// Replaces the process-wide operation scope; the result restores it.
std::function<void()> SetOperationScope(bool global, const std::string& folder);
ctx::Context WithOperationScope(const ctx::Context& ctx, bool global, const std::string& folder);
std::optional<ModeScope> ContextOperationScope(const ctx::Context& ctx);

// The home must be absolute and clean.
Result<std::optional<ModeDoc>> ReadMode(const std::string& home);
Result<ModeDoc> CommitMode(const std::string& home, const std::vector<ModeScope>& scopes);
Result<std::optional<PendingUpgrade>> ReadPendingUpgrade(const std::string& home);
zv::Error WritePendingUpgrade(const std::string& home, PendingUpgrade record);
zv::Error ClearPendingUpgrade(const std::string& home);
// ZOLVANE_HOME when set and not empty, else <user home>/.zolvane.
Result<std::string> ModeHome();

bool Same(const ModeScope& a, const ModeScope& b);
zv::Error Validate(const ModeScope& scope);
// Cleaned, then lower-cased with full Unicode case mapping.
std::string FoldModePath(const std::string& path);
zv::Error CheckHome(const std::string& home);

// Replaces the rolled-back test (by default: the home's rollback journal
// exists and reads); returns the previous one.
using RolledBackFunc = std::function<bool(const std::string& home)>;
RolledBackFunc SwapRolledBackTest(RolledBackFunc fn);

}  // namespace zv::skillstore

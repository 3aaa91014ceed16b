// The personal kit transition: one store transaction that puts the composed
// skill trees of local/<name> into the skill store, projects each skill into
// the native skills root of every chosen runtime, owned by
// "personal:<name>", and records in the scope's skill lock (member
// personalKits) which revision of the kit runs now and which ran before.
// It rides the store driver: this file supplies the prepare and stage hooks
// and decides what apply, rollback, remove, the rebase apply and the sync
// mean. It never rewrites the personal kit's files or the foundation kits,
// and never runs a script.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "commands/skillscmd/apply.h"
#include "commands/skillscmd/driver.h"
#include "commands/skillscmd/report.h"
#include "commands/skillscmd/scope.h"
#include "core/personalkit/compose.h"
#include "core/skilloverlay/findings.h"
#include "core/skilloverlay/tree.h"

namespace zv::skillscmd {

inline constexpr std::string_view kOpKitApply = "kit-apply";
inline constexpr std::string_view kOpKitRollback = "kit-rollback";
inline constexpr std::string_view kOpKitRemove = "kit-remove";
inline constexpr std::string_view kOpKitRebaseApply = "kit-rebase-apply";
inline constexpr std::string_view kOpKitSync = "kit-sync";
inline constexpr std::string_view kProviderPersonalKit = "personal-kit";

struct kitRevisionPackage {
  std::string identity, alias, kind, foundation, baseTreeDigest, overlayDigest,
      compositionDigest, exposure, trust;
  bool scriptsDeclared = false;
  std::string resolutionDigest;
  bool operator==(const kitRevisionPackage&) const = default;
};

struct kitRevision {
  std::string inputsDigest;
  std::vector<std::string> foundations;
  std::vector<std::string> runtimes;
  std::vector<kitRevisionPackage> packages;
  json::Value ToValue() const;
};
Result<kitRevision> DecodeKitRevision(const json::Value& v);
bool SameComposition(const kitRevision& a, const kitRevision& b);

struct kitRecord {
  kitRevision current;
  std::optional<kitRevision> previous;
  json::Value ToValue() const;
};

// local/<name> -> record; an absent member gives an empty map.
Result<std::map<std::string, kitRecord>> ReadKitRecords(const vendraScope& sc);

struct pinBehind {
  std::string kit, running, pinned;
};
std::vector<pinBehind> PinsBehind(const kitRevision& running, const kitRevision& pinned);
std::vector<std::string> TargetRuntimes(const std::vector<std::vector<std::string>>& lists);

struct kitApplyData {
  std::string personalKit;
  std::string status = "clean";
  std::string requiredApproval = "none";
  std::string planToken;
  std::vector<skilloverlay::Finding> findings;
  std::optional<kitRevision> revision;
  std::optional<kitRevision> previous;
  vendraPlanData plan;
  json::Value ToValue() const;
};

// The refusal explainers run on every install refusal of a transition;
// divergedKit is the slot the skills migration analysis fills.
struct kitDrift {
  std::vector<std::string> runtimes;
  std::vector<std::string> aliases;
  bool diverged = false;
};
using divergedKitFn = std::function<kitDrift(const vendraScope& sc, const std::string& kitOwner)>;
divergedKitFn& DivergedKit();

struct kitTransition {
  vendraEnv env;
  std::string name;
  std::string operation;
  std::optional<kitRevision> next;
  std::map<std::string, storedTree> trees;                           // by composition digest
  std::optional<std::map<std::string, skilloverlay::Tree>> review;   // by identity
  std::map<std::string, skilloverlay::Tree> reviewBase;              // by identity
  std::optional<std::vector<skilloverlay::Finding>> fixed;
  std::function<std::string(const std::string&)> tokenOf;
  std::string planToken;
  bool gate = false;
  Error unconfirmed;
  std::vector<std::string> runtimes;
  bool clearReport = false;
  std::map<std::string, std::string> docs;
  bool allowDowngrade = false;
  std::vector<std::string> warnings;
  std::vector<skilloverlay::Finding> downgrades;
  std::vector<skilloverlay::Finding> findings;
  std::string token;
  std::optional<kitRecord> record;
  bool wroteRecord = false;

  // Formerly `owner`.
  std::string OwnerName() const { return "personal:" + name; }
  // Formerly `content`.
  Result<storedTree> ReadStoredTree(const std::string& digest) const;
  Error CorruptHint(const Error& err) const;
  // Formerly `release`.
  Result<releasePtr> ReadRelease(const kitRevisionPackage& pkg) const;
  skillstate::Object LockSourceOf(const kitRevisionPackage& pkg) const;
  Error RefusePinBehind(const kitRevision& current, const kitRevision& next) const;
  Error SyncDowngrade(const kitRevision& current, const kitRevision& next);
  Error Prepare(vendraScope& sc, bool write, vendraApply& a);
  Error RecordLock(vendraScope& sc, vendraApply& a, std::map<std::string, kitRecord> records,
                   const kitRecord* had, const kitRevision* projected,
                   const std::vector<std::string>& runs);
  Error check(vendraApply& a, const kitRecord* had, const kitRevision* projected, bool write);
  Error DropReport(vendraApply& a) const;
  Error WriteDocs(vendraApply& a) const;
  Error Stage(const ctx::Context& ctx, const skillstore::Store& store, vendraApply& a) const;
  Result<kitApplyData> Run(const ctx::Context& ctx, const warnFn& warn, const std::string& scope,
                           bool dryRun, const std::string& confirmDigest);

  // Explaining an install refusal.
  Error ExplainCollision(const vendraScope& sc, const vendraTarget& t, const vendraRelease& rel,
                         const Error& err) const;
  Error OverlayCollision(const vendraScope& sc, const vendraTarget& t, const vendraRelease& rel,
                         const Error& err) const;
  Error OutOfSyncError(const vendraScope& sc, const vendraTarget& t, const std::string& alias,
                       const std::string& kitOwner, const kitDrift& drift) const;
  std::string RerunCommand(const vendraScope& sc) const;
};

// The tree of a composed skill as the store keeps it, and back.
storedTree TreeContent(const skilloverlay::Tree& tree);
Result<skilloverlay::Tree> TreeOf(const storedTree& st);

kitTransition NewComposedTransition(const vendraEnv& env, const std::string& name,
                                    std::string_view operation,
                                    const personalkit::Composition& composition,
                                    const std::vector<std::string>& runtimes);

// The conflict report of a personal kit, below the home.
std::string ConflictReportRel(const std::string& name);

}  // namespace zv::skillscmd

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
#include "core/personalkit/compose.h"
#include "core/skilloverlay/findings.h"
#include "core/skilloverlay/tree.h"
#include "kits/skilltransition/apply.h"
#include "kits/skilltransition/driver.h"
#include "kits/skilltransition/plan_report.h"
#include "kits/skilltransition/scope.h"

namespace zv::personalkitengine {

inline constexpr std::string_view kOpKitApply = "kit-apply";
inline constexpr std::string_view kOpKitRollback = "kit-rollback";
inline constexpr std::string_view kOpKitRemove = "kit-remove";
inline constexpr std::string_view kOpKitRebaseApply = "kit-rebase-apply";
inline constexpr std::string_view kOpKitSync = "kit-sync";
inline constexpr std::string_view kProviderPersonalKit = "personal-kit";

struct KitRevisionPackage {
  std::string identity, alias, kind, foundation, baseTreeDigest, overlayDigest, compositionDigest,  // NOLINT(readability-identifier-naming)
      exposure, trust;  // NOLINT(readability-identifier-naming)
  bool scriptsDeclared = false;  // NOLINT(readability-identifier-naming)
  std::string resolutionDigest;  // NOLINT(readability-identifier-naming)
  bool operator==(const KitRevisionPackage&) const = default;
};

struct kitRevision {  // NOLINT(readability-identifier-naming)
  std::string inputsDigest;  // NOLINT(readability-identifier-naming)
  std::vector<std::string> foundations;  // NOLINT(readability-identifier-naming)
  std::vector<std::string> runtimes;  // NOLINT(readability-identifier-naming)
  std::vector<KitRevisionPackage> packages;  // NOLINT(readability-identifier-naming)
  json::Value ToValue() const;
};
Result<kitRevision> DecodeKitRevision(const json::Value& v);
bool SameComposition(const kitRevision& a, const kitRevision& b);

struct KitRecord {
  kitRevision current;  // NOLINT(readability-identifier-naming)
  std::optional<kitRevision> previous;  // NOLINT(readability-identifier-naming)
  json::Value ToValue() const;
};

// local/<name> -> record; an absent member gives an empty map.
Result<std::map<std::string, KitRecord>> ReadKitRecords(const skilltransition::VendraScope& sc);

struct PinBehind {
  std::string kit, running, pinned;  // NOLINT(readability-identifier-naming)
};
std::vector<PinBehind> PinsBehind(const kitRevision& running, const kitRevision& pinned);
std::vector<std::string> TargetRuntimes(const std::vector<std::vector<std::string>>& lists);

struct KitApplyData {
  std::string personalKit;  // NOLINT(readability-identifier-naming)
  std::string status = "clean";  // NOLINT(readability-identifier-naming)
  std::string requiredApproval = "none";  // NOLINT(readability-identifier-naming)
  std::string planToken;  // NOLINT(readability-identifier-naming)
  std::vector<skilloverlay::Finding> findings;  // NOLINT(readability-identifier-naming)
  std::optional<kitRevision> revision;  // NOLINT(readability-identifier-naming)
  std::optional<kitRevision> previous;  // NOLINT(readability-identifier-naming)
  skilltransition::VendraPlanData plan;  // NOLINT(readability-identifier-naming)
  json::Value ToValue() const;
};

// The refusal explainers run on every install refusal of a transition;
// divergedKit is the slot the skills migration analysis fills.
struct KitDrift {
  std::vector<std::string> runtimes;  // NOLINT(readability-identifier-naming)
  std::vector<std::string> aliases;  // NOLINT(readability-identifier-naming)
  bool diverged = false;  // NOLINT(readability-identifier-naming)
};
using DivergedKitFn =
    std::function<KitDrift(const skilltransition::VendraScope& sc, const std::string& kitOwner)>;
DivergedKitFn& DivergedKit();

struct KitTransition {
  skilltransition::VendraEnv env;  // NOLINT(readability-identifier-naming)
  std::string name;  // NOLINT(readability-identifier-naming)
  std::string operation;  // NOLINT(readability-identifier-naming)
  std::optional<kitRevision> next;  // NOLINT(readability-identifier-naming)
  std::map<std::string, skilltransition::StoredTree>
      trees;  // by composition digest; NOLINT(readability-identifier-naming)
  std::optional<std::map<std::string, skilloverlay::Tree>> review;  // by identity; NOLINT(readability-identifier-naming)
  std::map<std::string, skilloverlay::Tree> reviewBase;             // by identity; NOLINT(readability-identifier-naming)
  std::optional<std::vector<skilloverlay::Finding>> fixed;  // NOLINT(readability-identifier-naming)
  std::function<std::string(const std::string&)> tokenOf;  // NOLINT(readability-identifier-naming)
  std::string planToken;  // NOLINT(readability-identifier-naming)
  bool gate = false;  // NOLINT(readability-identifier-naming)
  Error unconfirmed;  // NOLINT(readability-identifier-naming)
  std::vector<std::string> runtimes;  // NOLINT(readability-identifier-naming)
  bool clearReport = false;  // NOLINT(readability-identifier-naming)
  std::map<std::string, std::string> docs;  // NOLINT(readability-identifier-naming)
  bool allowDowngrade = false;  // NOLINT(readability-identifier-naming)
  std::vector<std::string> warnings;  // NOLINT(readability-identifier-naming)
  std::vector<skilloverlay::Finding> downgrades;  // NOLINT(readability-identifier-naming)
  std::vector<skilloverlay::Finding> findings;  // NOLINT(readability-identifier-naming)
  std::string token;  // NOLINT(readability-identifier-naming)
  std::optional<KitRecord> record;  // NOLINT(readability-identifier-naming)
  bool wroteRecord = false;  // NOLINT(readability-identifier-naming)

  // Formerly `owner`.
  std::string OwnerName() const { return "personal:" + name; }
  // Formerly `content`.
  Result<skilltransition::StoredTree> ReadStoredTree(const std::string& digest) const;
  Error CorruptHint(const Error& err) const;
  // Formerly `release`.
  Result<skilltransition::ReleasePtr> ReadRelease(const KitRevisionPackage& pkg) const;
  skillstate::Object LockSourceOf(const KitRevisionPackage& pkg) const;
  Error RefusePinBehind(const kitRevision& current, const kitRevision& next) const;
  Error SyncDowngrade(const kitRevision& current, const kitRevision& next);
  Error Prepare(skilltransition::VendraScope& sc, bool write, skilltransition::VendraApply& a);
  Error RecordLock(skilltransition::VendraScope& sc, skilltransition::VendraApply& a,
                   std::map<std::string, KitRecord> records, const KitRecord* had,
                   const kitRevision* projected, const std::vector<std::string>& runs);
  Error check(skilltransition::VendraApply& a, const KitRecord* had, const kitRevision* projected,  // NOLINT(readability-identifier-naming)
              bool write);  // NOLINT(readability-identifier-naming)
  Error DropReport(skilltransition::VendraApply& a) const;
  Error WriteDocs(skilltransition::VendraApply& a) const;
  Error Stage(const ctx::Context& ctx, const skillstore::Store& store,
              skilltransition::VendraApply& a) const;
  Result<KitApplyData> Run(const ctx::Context& ctx, const skilltransition::WarnFn& warn,
                           const std::string& scope, bool dryRun, const std::string& confirmDigest);

  // Explaining an install refusal.
  Error ExplainCollision(const skilltransition::VendraScope& sc,
                         const skilltransition::VendraTarget& t,
                         const skilltransition::VendraRelease& rel, const Error& err) const;
  Error OverlayCollision(const skilltransition::VendraScope& sc,
                         const skilltransition::VendraTarget& t,
                         const skilltransition::VendraRelease& rel, const Error& err) const;
  Error OutOfSyncError(const skilltransition::VendraScope& sc,
                       const skilltransition::VendraTarget& t, const std::string& alias,
                       const std::string& kitOwner, const KitDrift& drift) const;
  std::string RerunCommand(const skilltransition::VendraScope& sc) const;
};

// The tree of a composed skill as the store keeps it, and back.
skilltransition::StoredTree TreeContent(const skilloverlay::Tree& tree);
Result<skilloverlay::Tree> TreeOf(const skilltransition::StoredTree& st);

KitTransition NewComposedTransition(const skilltransition::VendraEnv& env, const std::string& name,
                                    std::string_view operation,
                                    const personalkit::Composition& composition,
                                    const std::vector<std::string>& runtimes);

// The conflict report of a personal kit, below the home.
std::string ConflictReportRel(const std::string& name);

}  // namespace zv::personalkitengine

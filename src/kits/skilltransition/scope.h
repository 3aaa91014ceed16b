// The frame every store-backed skill transition stands on: the run's home
// and project, the two scopes ("project", "global") and the store's
// runtimes ("claude-code", then "codex"), the kit lifecycle lock, the coded
// refusals and their exit and envelope codes, and the loaded skill state of
// one scope with its native skills roots (targets).
//
// Entry points for other packages (the exec broker, personal kits, the
// migration): loadVendraScope reads a scope's skill lock, roots registry and
// trust facts without writing anything; target/openTarget give the native
// skills root of a runtime with its receipt. Only ensureRoot writes (the
// missing directories of a skills root), and only a transition that really
// applies calls it.
//
// Project state counts only when the home's roots registry records its
// SHA-256: zv never acts on a project skill lock or receipt it did not
// write, nor on a skills root that resolves outside the project.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "install/skillstate/legacy.h"
#include "install/skillstate/state.h"
#include "install/skillstore/store.h"

namespace zv::skilltransition {

inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopeGlobal = "global";
inline constexpr std::string_view kDeliveryNative = "native";
inline constexpr std::string_view kOwnerUser = "user";

// The runtimes the store projects into, in the order every loop walks them.
const std::vector<std::string>& StoreRuntimes();

// ---- coded refusals ----------------------------------------------------

// The frame's coded refusal; its text is "<code>: <detail>". It offers
// remediation (the code as reason, the steps) only with steps.
struct LifecycleError {
  std::string Code;
  std::string Detail;
  std::vector<std::string> Steps;
  std::vector<std::string> Owners;
};
Error NewLifecycleError(std::string code, std::string detail, std::vector<std::string> steps = {},
                        std::vector<std::string> owners = {});
// The first lifecycleError in the chain, or nullptr.
const LifecycleError* AsLifecycleError(const Error& err);

// The dotted code of a chain: a lifecycleError's, else a store error's,
// else a skill-state error's, else a source or tree code; "" when none.
std::string LifecycleCode(const Error& err);
// The error with the exit code and JSON error code of the lifecycle table
// (codes it does not know go to classifyVendraError); an error already
// classified is returned unchanged.
Error ClassifyLifecycleError(const Error& err);

// ---- flags and switches ------------------------------------------------

struct VendraEnv {
  std::string home;        // absolute, clean
  std::string projectDir;  // the working directory, absolute, clean
};
Result<VendraEnv> NewVendraEnv();

// The native skills root of a store runtime (exit 2 for another runtime).
Result<std::string> SkillsRoot(const std::string& runtime, std::string_view scope,
                               const std::string& projectDir);
// Trimmed, checked, first occurrence kept; empty in, empty out.
Result<std::vector<std::string>> CheckRuntimes(const std::vector<std::string>& values);
Error CheckScope(std::string_view scope);
Error RequireSkillStore(const ctx::Context& ctx);
std::string SkillStoreHint(const ctx::Context& ctx);

// ---- the kit lifecycle lock ----------------------------------------------

struct HeldVendraLock {
  ctx::Context ctx;  // carries the held mark
  std::function<void()> release;
};
Result<HeldVendraLock> AcquireVendraLock(const ctx::Context& ctx, const std::string& home);
// How long acquireVendraLock waits (10 s); tests shorten it. Returns the
// previous wait.
std::chrono::nanoseconds SetVendraLockWaitForTest(std::chrono::nanoseconds wait);

// ---- the loaded scope ----------------------------------------------------

// One native skills root of one runtime in the scope.
struct VendraTarget {
  std::string runtime;
  std::string root;
  std::string resolved;  // "" while the root does not exist
  std::string identity;  // "" while the root does not exist
  std::string receiptRel;
  std::optional<skillstate::Receipt> receipt;
  // Planned receipt edits by folded alias; nullopt deletes the projection.
  std::map<std::string, std::optional<skillstate::Object>> edits;
  std::string createdAnchor;
  std::vector<std::string> createdDirs;  // deepest first
};
using TargetPtr = std::shared_ptr<VendraTarget>;

struct VendraScope {
  VendraEnv env;  // NOLINT(readability-identifier-naming)
  std::string scope;
  std::string stateRoot;
  std::string lockRel;
  std::string receiptsRel;
  skillstate::Lock lock;
  skillstate::Roots roots;
  std::string projectIdentity;
  std::string projectResolved;
  std::map<std::string, std::string> recorded;
  std::vector<TargetPtr> targets;  // NOLINT(readability-identifier-naming)
  mutable std::optional<std::vector<skillstate::LegacyKitInstall>> legacy;

  // A project state file must be recorded with exactly this content.
  Error CheckTrusted(std::string_view rel, const std::string& raw) const;
  // The runtime's target, opened on first use.
  // Formerly `target`.
  Result<TargetPtr> ResolveTarget(const std::string& runtime);
  Error OpenTarget(VendraTarget& t) const;
  // Creates a missing root (0755, one component at a time, anchored) and
  // reopens the target.
  Error EnsureRoot(VendraTarget& t) const;
  // The skills roots recovery may touch.
  std::vector<std::string> TrustedRoots() const;
  Result<skillstore::Store> RecoverStore(const ctx::Context& ctx) const;

  // The legacy kit installs of the home and the project, read once.
  const std::vector<skillstate::LegacyKitInstall>& LegacyRecords() const;

  std::string LockPath() const;
  std::string ReceiptPath(const VendraTarget& t) const;
  std::string RootsPath() const;
};

Result<VendraScope> LoadVendraScope(const std::string& home, const std::string& projectDir,
                                    std::string_view scope);
// The store's recovery pass for the home and the project, run before the
// scope is loaded: a transaction interrupted between the project lock and
// the roots register that records its digest leaves them out of step,
// which loading the scope refuses until the pass puts them back.
Result<skillstore::Store> RecoverVendraStore(const ctx::Context& ctx, const std::string& home,
                                             const std::string& projectDir);

// path equals base or lies below it (lexically).
bool PathWithin(const std::string& path, const std::string& base);

// Registry entries with an absolute root whose present identity is still
// the recorded one, in registry order.
std::vector<skillstate::RootEntry> RegisteredProjects(const skillstate::Roots& roots);
// The global and project skills roots of every store runtime for each
// directory, cleaned, sorted, unique.
std::vector<std::string> TrustedRootsFor(const std::vector<std::string>& dirs);
// The project skills roots of every store runtime for a directory.
std::vector<std::string> ProjectSkillsRoots(const std::string& dir);

}  // namespace zv::skilltransition

// Recovery of interrupted store transactions, and the service commands run
// right after they take the kit lifecycle lock.
//
// A journal left on disk means a transaction stopped part-way. The recovery
// pass rolls an open one back, completes a committed one and rolls a garbage
// collection forward; it clears the staging area and finishes interrupted
// quarantine moves first, and sweeps incomplete store entries last. Journals
// it cannot resolve stay on disk, marked recovery-required, and keep
// blocking the store's writers until they are resolved.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "install/skillstore/store.h"

namespace zv::skillstore {

struct RecoverOptions {
  // Absolute paths a journal may name as a root; cleaned before use.
  std::vector<std::string> TrustedRoots;
  // For a registered root that still has its identity: more paths to trust.
  std::function<std::vector<std::string>(const std::string& root)> ProjectTargets;
  // The digests the skill lock and the receipts still reference.
  std::function<Result<std::set<std::string>>(const ctx::Context&)> References;
  // Complete committed transactions even where paths drifted.
  bool Resolve = false;
};

// The recovery pass. The report is filled whenever the lock check passed,
// also when an error is returned.
zv::Error Recover(const Store& store, const ctx::Context& ctx, const RecoverOptions& opts,
                  RecoveryReport* report);

// The native skills roots of every supported runtime: the global ones for
// an empty project folder, else the project's.
using SkillsRootsFunc = std::function<std::vector<std::string>(const std::string& project)>;

// Runs the recovery pass when the home holds store state, and appends its
// report to warnings as lines, also when an error follows. Expects the kit
// lifecycle lock's held mark.
zv::Error RecoverForCommand(const ctx::Context& ctx, const std::string& home,
                            const std::string& work_dir, const SkillsRootsFunc& skills_roots,
                            std::vector<std::string>* warnings);

// Connects the store to the kit lifecycle lock: its switch, its recovery
// pass (trusting skills_roots, which may be empty) and its skipped-recovery
// warning.
void InstallLifecycleHooks(SkillsRootsFunc skills_roots);

// Why recovery did not run on a file system without locks; "" when no
// journal is open.
std::string SkippedWarning(const std::string& home);
Result<std::vector<JournalStatus>> OpenJournals(const std::string& home);
// Whether the home holds any store state (the store or its journals); a
// home without it has nothing to recover and nothing that blocks writers.
bool HasStoreState(const std::string& home);
// Refuses with "journal.recovery_required" (the journal's transaction id as
// the error's path) when a journal that blocks legacy writes has a target
// the paths touch: one lies within the other, lexically or below a folder
// whose identity is the target root's. Relative paths are taken against the
// working folder. The first such journal in listing order decides.
zv::Error RefuseBlockedWrites(const std::string& home, const std::vector<std::string>& paths);
// The same over journals already listed.
zv::Error RefuseBlockedWritesIn(const std::vector<JournalStatus>& journals,
                                const std::string& home, const std::vector<std::string>& paths);

// Where the steps that resolve a recovery-required journal are described.
inline constexpr std::string_view kRecoveryRunbook = "docs/skill-store-recovery.md";
// Its section on a journal that only a person can resolve.
inline constexpr std::string_view kRecoveryRequiredRunbook =
    "docs/skill-store-recovery.md#a-journal-is-recovery-required";

}  // namespace zv::skillstore

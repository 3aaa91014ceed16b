// Applying a run's plans: every projected file write and removal, every
// receipt, the skill lock and the project's roots-registry entry become one
// journaled store transaction (all or nothing), after a last check that the
// lock file is still the one planned from. Also the plan binding, whose
// digest a dry run and the real run share, and the store reads that give a
// release its verified content: a store entry reused as it is, or a tree
// staged from the registry source.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/skillsource/provider.h"
#include "install/skillstate/state.h"
#include "install/skillstore/store.h"
#include "kits/skilltransition/plan.h"
#include "kits/skilltransition/projection.h"
#include "kits/skilltransition/scope.h"

namespace zv::skilltransition {

struct VendraApply {
  VendraScope* sc = nullptr;         // NOLINT(readability-identifier-naming)
  std::vector<ReleasePtr> releases;  // NOLINT(readability-identifier-naming)
  std::vector<planPtr> plans;
  bool lockDirty = false;
  std::optional<skillstate::PlanPackage> removing;
  std::vector<std::string> registers;
  std::vector<std::string> pruneFailed;
  std::vector<skillstore::Change> extra;
  std::vector<std::string> warnings;

  // The store changes of the run, in order; sets registers.
  Result<std::vector<skillstore::Change>> changes();
  Error activate(const ctx::Context& ctx, const skillstore::Store& store);
  void PruneEmptyDirs();
  // Discards every staged tree still held (only with a store).
  void Discard(const skillstore::Store* store);
  Error GenerationConflict() const;
  skillstate::PlanBinding Binding(std::string_view operation) const;
  std::string PlanDigest(std::string_view operation) const;
};

// Removes root/rel when it is an empty plain directory; an absent path is
// done.
Error RemoveEmptyDir(const std::string& root, const std::string& rel);

// Fills rel.content from the store entry, or stages it from source.
Error LoadContent(const ctx::Context& ctx, const skillstore::Store& store,
                  skillsource::Provider* source, VendraRelease& rel);
Error StageRelease(const ctx::Context& ctx, const skillstore::Store& store,
                   skillsource::Provider& source, VendraRelease& rel);

struct StoredTree {
  std::vector<skillsource::File> files;  // manifest order
  std::map<std::string, std::string> content;
};
// The verified store entry of a tree digest; nullopt when the store lacks it.
Result<std::optional<StoredTree>> ReleaseFromStore(const std::string& home,
                                                   std::string_view digest);
// The same paths with the same SHA-256 (modes and sizes not compared).
bool SameFiles(const std::vector<skillsource::File>& a, const std::vector<skillsource::File>& b);

}  // namespace zv::skilltransition

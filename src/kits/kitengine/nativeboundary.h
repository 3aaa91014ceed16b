// What a forced refresh may delete outside a kit's lifecycle folders: the
// mutation roots (the runtime folders this run may change) and the
// validation anchors (where the no-link walk to a path starts), computed
// once per install from its routes, and the check of one recorded native
// path against both.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapters/framework/behaviour.h"
#include "base/errors/result.h"
#include "kits/kitengine/targets.h"
#include "install/installtxn/routes.h"

namespace zv::kitengine {

// "path is outside the resolved runtime mutation roots"
// (framework::ErrOutsideMutationRoots). Callers test for it.
const Error& ErrOutsideMutationRoots();

struct NativeRuntimeBoundary {
  std::vector<std::string> mutationRoots;
  std::vector<std::string> validationAnchors;
  // The mutation roots each runtime with native path rules contributed
  // through its own routes, by id. Its file-name rules hold beneath these
  // only: OMP may share the active Pi profile folder, and its files follow
  // OMP's names.
  std::map<std::string, std::vector<std::string>, std::less<>> ownRoots;
};

// Both lists, absolute, clean, unique and sorted.
Result<std::vector<std::string>> ResolvedNativeRuntimeBoundary(
    const std::vector<installtxn::InstallTargetRoute>& routes, bool validation,
    const EmitterLookup& lookup = DefaultEmitterLookup());
Result<NativeRuntimeBoundary> ResolveNativeRuntimeBoundaries(
    const std::vector<installtxn::InstallTargetRoute>& routes,
    const EmitterLookup& lookup = DefaultEmitterLookup());

// The check of ValidateNativeRuntimePath for the many paths one reconcile
// looks at: each runtime's native path rules (the Pi profiles: the
// protected ones, the one this run may change, and whether they nest) are
// made once, when the check is made. Each path is still resolved through
// its own links at every call, so a link into a profile planted between two
// calls is refused; the no-link walk from its anchor is made anew too.
// Meant to live for one reconcile, not longer; the boundary must outlive it.
class NativeRuntimePathCheck {
 public:
  explicit NativeRuntimePathCheck(const NativeRuntimeBoundary& b);
  // No error when the path may be changed by this run.
  Error Validate(const std::string& path, const std::string& kit = "") const;

 private:
  const NativeRuntimeBoundary& boundary_;
  Error rulesError_;
  std::vector<std::shared_ptr<const framework::NativePathRules>> rules_;
};

// No error when the path may be changed by this run.
Error ValidateNativeRuntimePath(const std::string& path, const NativeRuntimeBoundary& b,
                                const std::string& kit = "");

}  // namespace zv::kitengine

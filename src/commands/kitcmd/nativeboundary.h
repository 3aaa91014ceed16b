// What a forced refresh may delete outside a kit's lifecycle folders: the
// mutation roots (the runtime folders this run may change) and the
// validation anchors (where the no-link walk to a path starts), computed
// once per install from its routes, and the check of one recorded native
// path against both.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapters/pi/paths.h"
#include "base/errors/result.h"
#include "commands/kitcmd/targets.h"
#include "install/installtxn/routes.h"

namespace zv::kitcmd {

// "path is outside the resolved runtime mutation roots": the path is one
// this run's environment does not manage (a runtime home selected by
// another CODEX_HOME, say). Callers test for it.
const Error& ErrOutsideMutationRoots();

struct NativeRuntimeBoundary {
  std::vector<std::string> mutationRoots;
  std::vector<std::string> validationAnchors;
  // The mutation roots Pi's own routes contributed. Pi's file-name rules
  // hold beneath these only: OMP may share the active Pi profile folder, and
  // its files follow OMP's names.
  std::vector<std::string> piRoots;
};

// Both lists, absolute, clean, unique and sorted.
Result<std::vector<std::string>> ResolvedNativeRuntimeBoundary(
    const std::vector<installtxn::InstallTargetRoute>& routes, bool validation,
    const EmitterLookup& lookup = DefaultEmitterLookup());
Result<NativeRuntimeBoundary> ResolveNativeRuntimeBoundaries(
    const std::vector<installtxn::InstallTargetRoute>& routes,
    const EmitterLookup& lookup = DefaultEmitterLookup());

// The Pi profile this run may change: the first Pi coding-agent folder
// when a mutation root lies in it, else empty.
Result<std::string> AuthorizePiProfileForRoots(const std::vector<std::string>& roots);

// The check of ValidateNativeRuntimePath for the many paths one reconcile
// looks at: the Pi profiles (the protected ones, the one this run may
// change, and whether they nest) are looked up and resolved once, when the
// check is made. Each path is still resolved through its own links at every
// call, so a link into a profile planted between two calls is refused; the
// no-link walk from its anchor is made anew too. Meant to live for one
// reconcile, not longer; the boundary must outlive it.
class NativeRuntimePathCheck {
 public:
  explicit NativeRuntimePathCheck(const NativeRuntimeBoundary& b);
  // With the profile this run may change given, as AuthorizePiProfileForRoots
  // finds it.
  NativeRuntimePathCheck(const NativeRuntimeBoundary& b, const std::string& profile);
  // No error when the path may be changed by this run.
  Error Validate(const std::string& path, const std::string& kit = "") const;

 private:
  void LookUpProfiles();

  const NativeRuntimeBoundary& boundary_;
  Error profileError_;
  std::string profile_;
  std::vector<std::string> profiles_;  // every Pi profile, as CodingAgentDirs lists them
  std::optional<pi::ProfileGuard> guard_;
};

// No error when the path may be changed by this run.
Error ValidateNativeRuntimePath(const std::string& path, const NativeRuntimeBoundary& b,
                                const std::string& kit = "");
Error ValidateNativeRuntimePathForPiProfile(const std::string& path, const std::string& profile,
                                            const NativeRuntimeBoundary& b,
                                            const std::string& kit = "");

// The kit named by a "zolvane-hooks-<kit>" root among the roots, else "".
std::string KitNameFromPiExtensionRoots(const std::vector<std::string>& roots);

}  // namespace zv::kitcmd

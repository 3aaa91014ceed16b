// What a forced refresh may delete outside a kit's lifecycle folders: the
// mutation roots (the runtime folders this run may change) and the
// validation anchors (where the no-link walk to a path starts), computed
// once per install from its routes, and the check of one recorded native
// path against both.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"
#include "commands/kitcmd/targets.h"
#include "runtime/installtxn/routes.h"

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

// No error when the path may be changed by this run.
Error ValidateNativeRuntimePath(const std::string& path, const NativeRuntimeBoundary& b,
                                const std::string& kit = "");
Error ValidateNativeRuntimePathForPiProfile(const std::string& path, const std::string& profile,
                                            const NativeRuntimeBoundary& b,
                                            const std::string& kit = "");

// The kit named by a "zolvane-hooks-<kit>" root among the roots, else "".
std::string KitNameFromPiExtensionRoots(const std::vector<std::string>& roots);

}  // namespace zv::kitcmd

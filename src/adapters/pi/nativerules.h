// Pi's rules over the recorded native paths a forced refresh may delete:
// every Pi profile stays out of another runtime's reach, only the profile
// this run may change is open to it, and beneath Pi's own roots a file
// must carry a name zv owns (framework::NativePathRules).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapters/framework/behaviour.h"

namespace zv::pi {

// The Pi profile this run may change: the first Pi coding-agent folder
// when a mutation root lies in it, else empty. refuse_foreign (an
// uninstall's rule): the first root that lies in any Pi profile decides,
// and one in another profile than the first is refused.
Result<std::string> AuthorizeProfileForRoots(const std::vector<std::string>& roots,
                                             bool refuse_foreign = false);

// The kit named by a "zolvane-hooks-<kit>" root among the roots, else "".
std::string KitNameFromExtensionRoots(const std::vector<std::string>& roots);

// Pi's refresh path rules (RefreshPathRulesCapability::MakeRules): the
// profiles looked up and resolved once.
Result<std::shared_ptr<const framework::NativePathRules>> NativePathRules(
    const std::vector<std::string>& mutation_roots, const std::vector<std::string>& own_roots);

}  // namespace zv::pi

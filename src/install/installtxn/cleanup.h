// Clean-up after commit: the empty folders a kit's removed files leave.
//
// While the transaction is open it only collects what may be pruned (the
// removed paths and deferred tree clean-ups); after the commit the empty
// folders are removed through anchored handles, never above the root that
// authorizes them and never the root itself. Nothing here fails: every
// problem is one warning line.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zv::installtxn {

// The clean-up root chosen for a removed path, and whether one applies.
using FoundRoot = std::pair<std::string, bool>;

// The longest of the roots that strictly contain path (the first of equal
// lengths).
FoundRoot ContainingRoot(const std::string& path, const std::vector<std::string>& roots);
// The outermost "skills" folder above path that an authorized root covers,
// unless it is the path's own parent.
FoundRoot AuthorizedSkillsRoot(const std::string& path, const std::vector<std::string>& roots);
// The "plugins" folder above a "zolvane-*" folder holding path, when it is a
// real folder an authorized root covers.
FoundRoot AuthorizedHookBridgeParent(const std::string& path,
                                     const std::vector<std::string>& roots);
// A category folder ("agents", "hooks", "rules", "commands") as the root, or
// the folder right below the containing root.
FoundRoot AuthorizedCategoryDir(const std::string& path, const std::vector<std::string>& roots);

// Removes the now-empty folders between each removed path and its root
// (exclusive), deepest first. Lines begin "native directory cleanup: ".
std::vector<std::string> CleanupEmptyNativeParents(const std::vector<std::string>& removed,
                                                   const std::vector<std::string>& roots);
// Removes every empty folder of tree, the tree itself included, deepest
// first; "kit uninstall: directory remains at <dir>: <cause>" for each that
// could not be removed.
std::vector<std::string> CleanupEmptyTree(const std::string& tree);

}  // namespace zv::installtxn

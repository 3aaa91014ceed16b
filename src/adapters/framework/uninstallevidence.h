// The evidence every uninstall decision rests on, the command's and each
// runtime's share of a plan alike: content hashes, listings of a lifecycle
// root, the native ownership indexes an install left in it, the plugin
// manifests that mark a folder as this product's own, and what the sibling
// kits beside it record. Nothing here writes anything.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/fsx.h"
#include "adapters/framework/uninstallplan.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::framework {

// Lower-case hexadecimal SHA-256 of the file's content (links followed).
Result<std::string> HashPath(const std::string& path);
// Relative path ("/"-separated) to hash of every regular file below dir;
// links and other entries are left out. A missing folder is an error.
Result<std::map<std::string, std::string>> ListRegularFiles(const std::string& dir);

// <root>/.zolvane/native-skill-paths.json as recorded; none when missing.
// strict: content that does not parse (or null) is an error; lenient: none.
Result<std::vector<std::string>> ReadRecordedNativeSkillIndex(const std::string& root, bool strict);
// The recorded paths that exist now (links followed), in order.
Result<std::vector<std::string>> ReadNativeSkillIndex(const std::string& root, bool strict);
// <root>/.zolvane/native-skill-hashes.json with cleaned keys.
Result<std::map<std::string, std::string>> ReadNativeSkillHashIndex(const std::string& root,
                                                                    bool strict);

bool HasZolvaneInstallManifestForKit(const std::string& root, const std::string& kit);
// The check behind a row's plugin manifest answer
// (PluginManifestCapability::Verify, behaviour.h): the manifest at rel below
// dir must name plugin, and author, the row's reading of its layout, must
// find "Zolvane" in it; kind names the manifest in the refusals.
Error VerifyProductPluginManifest(const std::string& plugin, const std::string& dir,
                                  std::string_view rel, std::string_view kind,
                                  std::string (*author)(const json::Value& manifest));
// Whether dir (named name) is a lifecycle root of this product: a row's
// plugin manifest or an install manifest names it.
bool IsZolvaneInstallRoot(const std::string& name, const std::string& dir);

// "sibling native index absent".
const Error& ErrSiblingNativeIndexAbsent();

struct SiblingOwnership {
  std::set<std::string> owned;                              // cleaned paths
  std::map<std::string, std::vector<std::string>> stale;  // path -> sibling folder names
};
// What the other lifecycle roots beside own record: a path a sibling
// records at its current content (or whose content cannot be compared) is
// owned; one recorded at another content only is stale. A strict scan
// reports siblings without a path index through ErrSiblingNativeIndexAbsent,
// with the results gathered.
Result<SiblingOwnership> ScanSiblingNativeOwnership(const std::string& parent,
                                                    const std::string& own, bool strict,
                                                    SiblingOwnership* partial);

// The project of a project lifecycle folder, lexically; "" for any other.
std::string ProjectRootForNativeLifecycle(const std::string& dir);

// --- recorded native paths ---
struct NativeIndexRules {
  // Global installs refuse a recorded path without a hash; a project keeps
  // it.
  bool strict = false;
  // A recorded path another step of the plan takes care of (a shared file
  // the kit's entries are stripped from) is left out.
  std::function<bool(const std::string& path)> skip;
  // A recorded path the kit may not own fails the plan.
  std::function<Error(const std::string& path)> validate;
  // Whether a sibling kit owns the path at this content ("" when it cannot
  // be hashed); the sibling kits that list it at another content only.
  std::function<bool(const std::string& path, const std::string& hash)> sibling_owned;
  std::function<std::vector<std::string>(const std::string& path)> stale_owners;
};
// The recorded paths that still exist at their recorded hashes and that no
// sibling owns go to removable (with their hash in the result); every other
// existing one is preserved.
Result<std::map<std::string, std::string>> ClassifyRecordedNativePaths(UninstallPlan& plan,
                                                                      const std::string& root,
                                                                      const NativeIndexRules& rules);

}  // namespace zv::framework

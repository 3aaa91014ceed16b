// The evidence every uninstall decision rests on: content hashes, listings
// of a lifecycle root, the native ownership indexes an install left in it,
// the plugin manifests that mark a folder as this product's own, and what
// the sibling kits beside it record. Nothing here writes anything.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::kituninstall {

// Lower-case hexadecimal SHA-256 of the file's content (links followed).
Result<std::string> HashPath(const std::string& path);
// Relative path ("/"-separated) to hash of every regular file below dir;
// links and other entries are left out. A missing folder is an error.
Result<std::map<std::string, std::string>> ListRegularFiles(const std::string& dir);
bool RegularFileExists(const std::string& path);

// <root>/.zolvane/native-skill-paths.json as recorded; none when missing.
// strict: content that does not parse (or null) is an error; lenient: none.
Result<std::vector<std::string>> ReadRecordedNativeSkillIndex(const std::string& root, bool strict);
// The recorded paths that exist now (links followed), in order.
Result<std::vector<std::string>> ReadNativeSkillIndex(const std::string& root, bool strict);
// <root>/.zolvane/native-skill-hashes.json with cleaned keys.
Result<std::map<std::string, std::string>> ReadNativeSkillHashIndex(const std::string& root,
                                                                    bool strict);

bool HasZolvaneInstallManifestForKit(const std::string& root, const std::string& kit);
// The plugin manifest must name the plugin and carry the author "Zolvane".
Error VerifyZolvanePlugin(const std::string& name, const std::string& dir);
Error VerifyZolvaneCodexPlugin(const std::string& name, const std::string& dir);
// Whether dir (named name) is a lifecycle root of this product.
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

}  // namespace zv::kituninstall

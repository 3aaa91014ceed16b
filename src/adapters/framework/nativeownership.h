// Native ownership indexes: the files a natively installed kit placed into
// a runtime's home or a project's runtime folder, recorded in
// <lifecycle>/.zolvane/native-skill-paths.json, and the hash of each
// (native-skill-hashes.json); the merge of every sibling kit's hashes; the
// test for a lifecycle directory of this product; and the line-ending rule
// under which a file a Git checkout converted to CRLF (or back) still counts
// as the kit's. Claude Code's and Codex's writers both keep these indexes.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/lineendings.h"
#include "base/errors/result.h"

namespace zv::framework {

inline constexpr std::string_view kNativePathsRelPath = ".zolvane/native-skill-paths.json";
inline constexpr std::string_view kNativeHashesRelPath = ".zolvane/native-skill-hashes.json";

// Clean absolute path to the set of hashes the sibling kits record for it.
using SiblingHashes = std::map<std::string, std::set<std::string>>;

// Writes both index files for the given paths. `merge` keeps the records
// already there; `hashes` (clean path to hash) win over hashing the file.
// An empty path list writes nothing.
Status WriteNativePathIndex(const std::string& lifecycle_root,
                            const std::vector<std::string>& paths, bool merge,
                            const std::map<std::string, std::string>& hashes);

// The hashes file of a lifecycle directory as stored; a missing file is an
// empty map. Errors: the read failure, or the decode failure prefixed by
// "decode: " for content that is not an object of strings.
Result<std::map<std::string, std::string>> ReadNativeHashesFile(const std::string& lifecycle_root,
                                                                bool* parse_error);

// The recorded paths (none when the file is missing or unreadable).
std::vector<std::string> ReadNativePathsFile(const std::string& lifecycle_root);

// Clean absolute path to the names of the lifecycle directories (the kits)
// that record it.
using SiblingOwners = std::map<std::string, std::set<std::string>>;

// The union of the hashes every lifecycle directory directly under parent
// records; own is included only with include_own. With owners, also who
// records each path.
Result<SiblingHashes> LoadLifecycleNativeSkillHashes(const std::string& parent,
                                                     const std::string& own, bool include_own,
                                                     SiblingOwners* owners = nullptr);

// Whether dir, whose last element is name, is a lifecycle directory of this
// product: by a plugin manifest authored by "Zolvane" or by its install
// manifest's kit.
bool IsZolvaneLifecycleRoot(const std::string& name, const std::string& dir);

// A hash is accepted when it is not empty and equals a non-empty candidate
// or belongs to one of the sets.
framework::HashAccept AcceptHashes(std::vector<std::string> candidates,
                                   std::vector<const std::set<std::string>*> sets);

// The ownership hash of existing bytes (raw, LF form, a candidate content
// equal up to line endings, or a recorded pair) and whether it was reached
// only through line endings.
framework::RecordedHash OwnershipHash(
    std::string_view data, const framework::HashAccept& accept,
    const std::vector<std::optional<std::string_view>>& candidates,
    const framework::LineEndingHashes& pairs = {});

// The bytes to compare with a recorded form: data itself when its hash is
// the recorded one, else data with CRLF turned into LF.
std::string LFIfCRLFCheckout(std::string_view data, const std::string& recorded_hash);

}  // namespace zv::framework

// The per-kit ownership records of a Pi install, kept in the kit's hook
// extension folder under .zolvane/:
//   native-skill-paths.json   the paths the kit owns (all categories),
//   native-skill-hashes.json  the hash of what it last wrote at each,
//   extension-hashes.json     the hashes of the extension's own files.
// Readers used for the kit's own decisions degrade to "owns nothing"; a
// sibling kit's index is read strictly, since two kits must never fight
// over one file.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/pi/paths.h"
#include "base/errors/result.h"

namespace zv::pi {

inline constexpr std::string_view kRecordsDir = ".zolvane";
inline constexpr std::string_view kNativePathsFile = "native-skill-paths.json";
inline constexpr std::string_view kNativeHashesFile = "native-skill-hashes.json";
inline constexpr std::string_view kExtensionHashesFile = "extension-hashes.json";

// The recorded owned paths; none when missing, unreadable or not a list of
// strings.
std::optional<std::set<std::string>> ReadNativeSkillPathSet(const std::string& extension_root);
// The recorded hashes; none when missing, unreadable, invalid or null.
std::optional<std::map<std::string, std::string>> ReadNativeSkillHashes(
    const std::string& extension_root);
// The hashes of paths listed in both files.
std::map<std::string, std::string> ReadOwnedNativeHashes(const std::string& extension_root);
bool CurrentNativeClaimMatches(const std::string& extension_root, const std::string& path,
                               const std::string& hash);

// Path -> every hash other kits in the same extensions folder recorded for
// it, for the paths the filter accepts (no error: a path of the caller's
// category).
using SiblingClaims = std::map<std::string, std::set<std::string>>;
using ClaimFilter = std::function<Error(const std::string& path)>;
Result<SiblingClaims> ReadSiblingNativeIndexClaims(const std::string& extension_root,
                                                   const ClaimFilter& filter);

Error ValidateNativeSkillIndexPaths(const std::vector<std::string>& paths,
                                    const NativeOwnershipRoots& roots);
Error ValidateRecordedNativeSkillIndex(const std::string& extension_root,
                                       const NativeOwnershipRoots& roots);

// Rewrites both index files (hashes first); returns their paths.
Result<std::vector<std::string>> WriteNativeSkillIndex(
    const std::string& extension_root, const std::vector<std::string>& native_paths,
    const std::map<std::string, std::string>& hashes, const std::vector<std::string>& yielded,
    const std::map<std::string, std::string>& preserved, const NativeOwnershipRoots& roots,
    bool merge);

// --- Extension leaf hashes ---

struct LeafHashes {
  std::optional<std::map<std::string, std::string>> hashes;  // none: unusable
  bool present = false;  // false only when the record does not exist
};
LeafHashes ReadExtensionLeafHashes(const std::string& anchor, const std::string& extension_root);

enum class ExtensionLeafResult { Unchanged, Write, Preserve };
Result<ExtensionLeafResult> ResolveExtensionLeaf(const std::string& anchor,
                                                 const std::string& extension_root,
                                                 const std::string& path,
                                                 const std::string& desired,
                                                 const std::string& recorded_hash, bool force,
                                                 bool authorized);

struct LeafHashWrite {
  std::string path;
  bool changed = false;
};
Result<LeafHashWrite> WriteExtensionLeafHashes(const std::string& anchor,
                                               const std::string& extension_root,
                                               const std::map<std::string, std::string>& hashes);

// Every regular file below the extension root but .zolvane/, relative.
std::vector<std::string> ExtensionRootFiles(const std::string& extension_root);

// What a Pi profile already holds, by name and sorted: the folders
// extensions, skills, npm, git, rules and agents, and mcp.json when it is a
// file or a link. A fresh user-wide install refuses a profile with any.
Result<std::vector<std::string>> ProfileInventory(const std::string& profile);

// Every path in a profile that some kit may own and a global install may
// therefore change, sorted: the shared agent runner folder and mcp.json
// (unless something other than a folder or file sits there), each
// extensions/zolvane-hooks-<kit> folder that carries this system's records,
// the zv-* skill folders, and the rule and agent files named for some kit.
// The user's own content is never listed. A listing failure other than a
// missing folder fails the call.
Result<std::vector<std::string>> OwnedGlobalMutationPaths(const std::string& profile);
// The names of an owned rule or agent file of any kit, trying every split of
// a kit id that holds hyphens.
bool IsOwnedGlobalRuleFileName(const std::string& name);
bool IsOwnedGlobalAgentFileName(const std::string& name);

}  // namespace zv::pi

// The Cursor ownership index, cursor-ownership.json in a kit's lifecycle
// folder: every file the adapter wrote under the Cursor root with the digest
// of what it wrote, the MCP servers it placed in mcp.json and the hook
// entries it placed in hooks.json. Kits installed into the same Cursor root
// keep their indexes side by side, and each emission reads its siblings'
// so that it never overwrites or removes what another kit owns.
//
// Also here: the path checks for the lifecycle folder and for the two shared
// configuration files, which refuse links on the way and paths outside
// their root.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/writefamily/keyedclaims.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::cursor {

inline constexpr const char* kOwnershipFile = "cursor-ownership.json";

struct OwnershipIndex {
  std::vector<std::string> Paths;
  std::map<std::string, std::string> PathHashes;
  std::vector<std::string> MCPServers;
  std::map<std::string, std::string> MCPHashes;
  std::vector<std::string> HookIDs;
  std::map<std::string, std::string> HookHashes;

  // Appends the cleaned path, with its digest when one is given.
  void AddPath(const std::string& path, const std::string& digest);
  void Dedup();
  // The non-empty digest recorded for the cleaned path, or "".
  std::string PathHash(const std::string& path) const;
  // Whether a listed path names the same file as path.
  bool HasPathClaim(const std::string& path) const;
  bool HasHookClaims() const { return !HookIDs.empty() || !HookHashes.empty(); }
  bool HasMCPClaims() const { return !MCPServers.empty() || !MCPHashes.empty(); }
};

// Replaces the list and map wholesale by the pairs whose key and digest are
// both non-empty.
void SetOwnedMCPHashes(OwnershipIndex& idx, const std::map<std::string, std::string>& owned);
void SetOwnedHookHashes(OwnershipIndex& idx, const std::map<std::string, std::string>& owned);

// A missing file (or lifecycle folder) gives an empty index. Refusals:
// "read ownership index: %w", "parse ownership index: %w",
// "parse ownership index: null is not a valid ownership index".
Result<OwnershipIndex> LoadOwnership(const std::string& path, const std::string& root);
// Deduplicates and writes the index (0600; folders 0750), telling the
// context's mutation observer before and after.
Error SaveOwnership(const ctx::Context& ctx, const std::string& path, OwnershipIndex idx,
                    const std::string& root);
// The document as saved.
std::string EncodeOwnership(const OwnershipIndex& idx);

// Keys claimed by sibling kits, with or without a digest.
using SharedHashClaims = writefamily::KeyedClaims;

// How path names compare: exactly where the file system tells letter case
// apart, folded (Windows name folding) where it does not.
enum class NameCase { kExact, kFolded };
// The folding of a name or path under that rule.
std::string FoldName(std::string_view name, NameCase rule);
// The rule of this build's platform: exact on Linux.
NameCase PlatformNameCase();

// Sibling claims on files. A claim is found again under another spelling of
// the same file (a link on the way, a hard link, another letter case where
// names are folded) while the file exists: each claim's file identity
// (device and inode, through links) and that of its folder are read once,
// when it is first claimed, and read again only for a candidate key. A path
// that does not exist is found through its folded spelling (links resolved
// as far as the path exists, then folded by the platform's rule), or
// through the same name in the same folder.
class SharedPathHashes {
 public:
  SharedPathHashes() : rule_(PlatformNameCase()) {}
  explicit SharedPathHashes(NameCase rule) : rule_(rule) {}
  void Add(const std::string& path, const std::string& digest);
  bool Has(const std::string& path, const std::string& digest) const;
  bool Claims(const std::string& path) const;

 private:
  struct Identity {
    uint64_t dev = 0, ino = 0;
    bool operator==(const Identity&) const = default;
    bool operator<(const Identity& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
  };
  struct Resolved {
    std::string key;
    std::optional<Identity> identity;
    std::string spelling;
  };
  struct Known {
    std::optional<Identity> file, folder;
  };
  Resolved Resolve(const std::string& path) const;
  bool Verify(const std::string& key, const Identity& identity) const;
  void Index(const std::string& key, const std::optional<Identity>& identity,
             std::string spelling);
  std::string FoldedSpelling(const std::string& path) const;
  static std::optional<Identity> StatIdentity(const std::string& path);

  NameCase rule_;
  std::map<std::string, std::set<std::string>> hashed_;
  std::set<std::string> bare_;
  // Caches of one emission; verify refreshes them.
  mutable std::map<std::string, Known> known_;
  mutable std::map<Identity, std::vector<std::string>> by_identity_;
  std::map<std::string, std::vector<std::string>> by_spelling_;
  std::map<std::string, std::vector<std::string>> by_base_;
};

struct SiblingOwnershipClaims {
  SharedPathHashes Paths;
  SharedHashClaims MCP;
  SharedHashClaims Hooks;
};

// The indexes of the other kit folders beside the lifecycle folder.
// Refusals: "validate sibling lifecycle root: %w", "scan sibling installs:
// %w", "sibling %s: %w".
Result<SiblingOwnershipClaims> LoadSiblingOwnershipClaims(const std::string& lifecycle);

// SHA-256 of the bytes, 64 lower-case hex digits.
std::string HashCursorBytes(std::string_view data);
// Without exact duplicates (first kept), sorted.
std::vector<std::string> DedupStrings(const std::vector<std::string>& in);
bool CursorPathsReferToSameFile(const std::string& a, const std::string& b);

// The anchor of a lifecycle folder's link checks: ZOLVANE_HOME when it is
// absolute and holds the folder, else four levels up.
std::string CursorLifecycleAnchor(const std::string& root);
// The link check from the anchor of root to path; a final link is refused.
Error ValidateCursorLifecyclePath(const std::string& root, const std::string& path);
// A file path inside the lifecycle folder. A missing file gives the
// not-exist error (check with fsutil::IsNotExist); *cleaned is set then only
// with allow_missing.
Error ValidateCursorLifecycleFilePath(const std::string& root, const std::string& path,
                                      bool allow_missing, std::string* cleaned);
Error EnsureCursorLifecycleDir(const std::string& root, const std::string& dir);
// hooks.json or mcp.json in the Cursor root: absolute, inside the root, no
// link on the way, a regular file when present.
Error ValidateCursorRuntimeConfigPath(const std::string& anchor, const std::string& cursor_root,
                                      const std::string& path, bool allow_missing,
                                      std::string* cleaned);

}  // namespace zv::cursor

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

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
struct SharedHashClaims {
  std::map<std::string, std::set<std::string>> Hashed;
  std::set<std::string> Bare;
  void Add(const std::string& key, const std::string& digest);
  // A bare claim, or digest (non-empty) among the hashed claims.
  bool Owns(const std::string& key, const std::string& digest) const;
  // A bare claim or at least one hashed claim.
  bool Claims(const std::string& key) const;
  bool IsBare(const std::string& key) const { return Bare.count(key) != 0; }
};

// Sibling claims on files. A claim is found again under another spelling of
// the same file (letter case, a link on the way) while the file exists, and
// through the folded spelling of the path when it does not.
class SharedPathHashes {
 public:
  void Add(const std::string& path, const std::string& digest);
  bool Has(const std::string& path, const std::string& digest) const;
  bool Claims(const std::string& path) const;

 private:
  std::string resolve(const std::string& path) const;
  std::map<std::string, std::set<std::string>> hashed_;
  std::set<std::string> bare_;
  std::vector<std::string> keys_;  // in the order they were first claimed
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

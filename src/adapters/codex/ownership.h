// The Codex ownership index, codex-ownership.json in a kit's Codex
// lifecycle folder: the script files and the hooks.json registrations one
// kit install claims, each with the hash of the content it wrote, so that
// kits sharing a Codex home never take each other's content. The installs
// beside it (the other folders under the same parent) are its siblings.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "adapters/adapter/lineendings.h"
#include "base/errors/result.h"

namespace zv::codex {

inline constexpr std::string_view kOwnershipIndexFile = "codex-ownership.json";

struct CodexOwnershipIndex {
  std::vector<std::string> Paths;
  std::map<std::string, std::string> PathHashes;
  std::vector<std::string> HookIDs;
  std::map<std::string, std::string> HookHashes;
  std::map<std::string, std::string> PendingHashes;
  std::map<std::string, std::string> DeferredHashes;
  adapter::LineEndingHashes LineEndings;      // read beside the index
  adapter::LineEndingHashes LineEndingNotes;  // gathered during this run

  // Keeps the first of each string and sorts, for Paths and HookIDs.
  void Dedup();
};

// A missing file is an empty index. Errors: "codex ownership: read %q: %w",
// "codex ownership: parse %q: %w",
// "codex ownership: %q: null is not a valid ownership index".
Result<CodexOwnershipIndex> LoadCodexOwnershipIndex(const std::string& path);

// The file's bytes: the six members in order, both lists always present,
// empty tables left out, two-space indentation and a final line feed.
std::string EncodeCodexOwnershipIndex(CodexOwnershipIndex index);

// What the other installs beside a lifecycle folder claim.
struct CodexSiblingClaims {
  std::map<std::string, std::set<std::string>> PathHashes;
  std::set<std::string> UnhashedPaths;
  std::map<std::string, std::set<std::string>> HookHashes;
  std::set<std::string> UnhashedHooks;

  bool HookClaimsContent(const std::string& key, const std::string& hash) const;
  bool HookClaimsAny(const std::string& key) const;
};

// Errors: "codex ownership: scan sibling installs %q: %w",
// "codex ownership: sibling %s: %w".
Result<CodexSiblingClaims> LoadSiblingCodexOwnershipClaims(const std::string& lifecycle_dir);

}  // namespace zv::codex

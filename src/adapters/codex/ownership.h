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

#include "adapters/framework/lineendings.h"
#include "adapters/writefamily/keyedclaims.h"
#include "base/ctx/context.h"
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
  // The SHA-256 of the kit's rules block in AGENTS.md as last written, so
  // that an uninstall can tell the block from one the user edited.
  std::string RulesHash;
  framework::LineEndingHashes LineEndings;      // read beside the index
  framework::LineEndingHashes LineEndingNotes;  // gathered during this run

  // Keeps the first of each string and sorts, for Paths and HookIDs.
  void Dedup();
  // A claim on the cleaned path (its deferred entry dropped); an empty hash
  // keeps the hash recorded before.
  void AddPath(const std::string& path, const std::string& hash);
  // Drops the path's pending entry; a claim when hash is that entry's.
  bool ResolvePending(const std::string& path, const std::string& hash);
  // The non-empty recorded hash of the cleaned path, "" without one.
  std::string PathHash(const std::string& path) const;
  std::string PendingHash(const std::string& path) const;
  bool HasPathClaim(const std::string& path) const;
  // Nothing to keep: no paths, hook ids, pending or deferred entries.
  bool Empty() const;
};

// What a save does besides writing the record: the line-ending notes
// beside it (their failure ignored), the lists deduplicated. For a caller
// that writes the record itself, with members of its own (the hooks merge).
void SettleCodexOwnershipIndex(const std::string& path, CodexOwnershipIndex* index);

// SettleCodexOwnershipIndex, then the index, atomically, 0600 in a 0750
// folder. The writes are told to the mutation
// observer the context carries. Errors: "codex ownership: mkdir for %q: %w",
// "codex ownership: write %q: %w".
Status SaveCodexOwnershipIndex(const ctx::Context& ctx, const std::string& path,
                               CodexOwnershipIndex* index);

// Whether path lies strictly below root (both cleaned).
bool CodexPathWithin(const std::string& path, const std::string& root);

// A missing file is an empty index. Errors: "codex ownership: read %q: %w",
// "codex ownership: parse %q: %w",
// "codex ownership: %q: null is not a valid ownership index".
Result<CodexOwnershipIndex> LoadCodexOwnershipIndex(const std::string& path);

// The file's bytes: the six members in order, both lists always present,
// empty tables left out, two-space indentation and a final line feed.
std::string EncodeCodexOwnershipIndex(const CodexOwnershipIndex& index);
// The same bytes for the index with its hook ids and hashes replaced by
// these, without a copy of the index.
std::string EncodeCodexOwnershipIndexWithHooks(const CodexOwnershipIndex& index,
                                               const std::vector<std::string>& hook_ids,
                                               const std::map<std::string, std::string>& hook_hashes);

// What the other installs beside a lifecycle folder claim: script paths
// (cleaned) and hook ids, each with the hashes of their content or bare.
struct CodexSiblingClaims {
  writefamily::KeyedClaims Paths;
  writefamily::KeyedClaims Hooks;

  bool HookClaimsContent(const std::string& key, const std::string& hash) const {
    return Hooks.Owns(key, hash);
  }
  bool HookClaimsAny(const std::string& key) const { return Hooks.Claims(key); }
  // The same for a (cleaned) path.
  bool PathClaimsContent(const std::string& path, const std::string& hash) const;
  bool PathClaimsAny(const std::string& path) const;
};

// Errors: "codex ownership: scan sibling installs %q: %w",
// "codex ownership: sibling %s: %w".
Result<CodexSiblingClaims> LoadSiblingCodexOwnershipClaims(const std::string& lifecycle_dir);

// Cleaned path -> the sibling installs (sorted names) that left their own
// version of the script to the file standing there; empty when none does.
Result<std::map<std::string, std::vector<std::string>>> SiblingDeferredScripts(
    const std::string& lifecycle_dir);
// The hash the index in lifecycle_dir records for path; "" when none.
Result<std::string> ClaimedHookScriptHash(const std::string& lifecycle_dir,
                                          const std::string& path);

}  // namespace zv::codex

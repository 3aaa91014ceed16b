// The skill store: skill trees kept once by content digest under the home,
// and the journalled transaction that publishes them and projects them into
// the runtimes' native skills roots.
//
//   store/sha256/<hex>/            a published tree, read-only
//   store/sha256/<hex>.tree.json   its entry manifest (the entry is complete)
//   store/staging/<32 hex>/        a tree being staged
//   store/quarantine/              damaged entries moved aside
//   state/journals/<txid>.json     a transaction's journal, and
//   state/journals/<txid>/         the copies of the files it overwrites
//
// Every mutation requires the skill store to be on for the operation and
// the kit lifecycle lock to be held by the caller (the held mark in the
// context); the store never takes the lock itself.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "install/skillstore/journal.h"
#include "install/skillstore/primitives.h"
#include "install/skilltree/tree.h"
#include "install/skilltree/walk.h"

namespace zv::skillstore {

inline constexpr std::string_view kEntrySchema = "zolvane.skill-store-entry/v1";

// A tree staged under store/staging, owned by the caller until it is handed
// to Activate or discarded.
struct StagedTree {
  std::string id;
  skilltree::Manifest manifest;
  std::vector<std::string> providers;  // sorted, unique
  // Written by StageFiles: the files hold their final read-only modes and
  // nothing else is in the folder, so publishing need not seal it again.
  bool sealed = false;
  const std::string& Digest() const { return manifest.Digest; }
};

// One file of a tree whose bytes are in memory.
struct TreeFile {
  std::string Path;  // relative, "/"-separated
  std::string Mode;  // skilltree::kModeRegular or kModeExecutable
  std::string_view Content;
  // The SHA-256 (hex) of Content when the caller computed it from these
  // very bytes already; computed here when empty.
  std::string_view SHA256;
};

// The entry manifest store/sha256/<hex>.tree.json.
struct StoreEntry {
  std::string Schema, Digest, ModeSource;
  std::vector<std::string> Providers;
  std::vector<skilltree::Entry> Files;
};

// A verified entry: every manifest member as read, and the decoded entry.
struct StoredEntry {
  json::Object members;
  StoreEntry entry;
};

// One file change of a transaction: the new bytes of root/path, or its
// removal, with what the caller expects to find there now.
struct Change {
  std::string Root;                    // absolute clean folder (a skills root, the home, a project)
  std::string Path;                    // relative, "/"-separated
  std::optional<std::string> Content;  // nullopt removes the file
  // The SHA-256 (hex) of Content when the caller computed it from these
  // very bytes already; computed by the transaction when empty.
  std::string ContentSha256;
  uint32_t Perm = 0644;
  // The expected old state: ExpectAbsent, or the SHA-256 (hex) of the bytes.
  bool ExpectAbsent = false;
  std::string ExpectSha256;
  // For a skill lock: the generation the plan started from.
  std::optional<uint64_t> LockGeneration;
};

struct ActivateResult {
  std::string TxID;
  std::vector<std::string> CreatedEntries;
  std::vector<std::string> ReusedEntries;
  std::vector<std::string> Quarantined;
};

// Records of a recovery pass.
struct JournalProblem {
  std::string TxID;
  std::vector<std::string> Paths;
  std::string Reason;
  zv::Error Err;
};
struct RecoveryReport {
  std::vector<std::string> RolledBack;
  std::vector<std::string> Completed;
  std::vector<JournalProblem> RecoveryRequired;
  std::vector<JournalProblem> Invalid;
  std::vector<std::string> PendingGC;
  std::vector<std::string> Modified;
};

// The mutation test every store writer runs first: the store must be on for
// the context's scope and the kit lifecycle lock held.
zv::Error CheckMutation(const ctx::Context& ctx);

// The root identity of the folder at path.
Result<std::string> IdentityOf(const std::string& path);
// The folder at path as an anchored root, and its identity.
Result<std::pair<Root, std::string>> OpenTargetRoot(const std::string& path);

// Roots of a journal that still carry their recorded identity.
using RootMap = std::map<std::string, Root>;
RootMap OpenRoots(const Journal& j);
void CloseAll(RootMap& roots);

// Sorted, unique.
std::vector<std::string> NormalizeProviders(std::vector<std::string> list);

class Store {
 public:
  // The home must be non-empty, absolute and clean.
  static Result<Store> New(const std::string& home);
  const std::string& Home() const { return home_; }

  // ---- staging, publishing, verifying ----
  using Fill = std::function<zv::Error(const std::string& dir)>;
  Result<StagedTree> StageTree(const ctx::Context& ctx, std::string_view digest,
                               std::vector<std::string> providers, const Fill& fill) const;
  Result<StagedTree> StageTreeWithModes(const ctx::Context& ctx, std::string_view digest,
                                        std::vector<std::string> providers,
                                        skilltree::ModeFunc modes, const Fill& fill) const;
  // Stages a tree whose bytes are in memory: each file is hashed once and
  // written once, with its final mode, through folders opened once. Nothing
  // is flushed here: the activation that publishes the tree makes it durable
  // before its commit, and rolls it back before that.
  Result<StagedTree> StageFiles(const ctx::Context& ctx, std::string_view digest,
                                std::vector<std::string> providers,
                                const std::vector<TreeFile>& files) const;
  zv::Error Discard(const StagedTree& tree) const;
  Result<StoreEntry> VerifyEntry(const ctx::Context& ctx, std::string_view digest) const;
  Result<std::string> EntryDir(std::string_view digest) const;

  // The changes that project a staged tree (or a stored entry) as the folder
  // root/alias: every file new, or replacing the bytes a receipt recorded
  // (old: tree-relative path to the SHA-256 there now).
  Result<std::vector<Change>> ProjectStaged(
      const StagedTree& tree, const std::string& root, std::string_view alias,
      const std::map<std::string, std::string>& old = {}) const;
  Result<std::vector<Change>> ProjectStored(
      const ctx::Context& ctx, std::string_view digest, const std::string& root,
      std::string_view alias, const std::map<std::string, std::string>& old = {}) const;

  // ---- the activation transaction ----
  Result<ActivateResult> Activate(const ctx::Context& ctx, std::vector<StagedTree> trees,
                                  std::vector<Change> changes,
                                  std::vector<std::string> register_roots) const;

  // ---- journals ----
  zv::Error WriteJournal(const Journal& j) const;
  zv::Error RemoveJournal(std::string_view txid) const;
  Result<std::vector<JournalStatus>> Journals() const;
  struct Listing {
    std::optional<Root> dir;
    std::vector<std::string> files;   // "<txid>.json" names, sorted
    std::vector<std::string> txdirs;  // transaction directory names, sorted
  };
  Result<Listing> ListJournals() const;
  Result<Journal> ReadJournal(const Root& journals, std::string_view file) const;
  zv::Error CheckBlocked(const std::vector<std::string>& digests) const;

  // ---- internals shared with recovery ----
  // durable: each file and folder is flushed on its own; a caller that
  // flushes the whole file system before its commit passes false.
  Result<bool> PublishTree(const ctx::Context& ctx, const StagedTree& tree,
                           bool durable = true) const;
  // PublishTree through store/staging and store/sha256 opened by the caller
  // (once for many trees).
  Result<bool> PublishTreeIn(const ctx::Context& ctx, const StagedTree& tree, bool durable,
                             const Root& staging, const Root& entries) const;
  Result<bool> EntryComplete(std::string_view digest) const;
  // Formerly `verifyEntry`.
  Result<StoredEntry> VerifyStoredEntry(const ctx::Context& ctx, std::string_view digest) const;
  zv::Error VerifyTree(const ctx::Context& ctx, const Root& entries, std::string_view hex,
                       const std::vector<skilltree::Entry>& files) const;
  zv::Error WriteManifest(const ctx::Context& ctx, const Root& entries, std::string_view hex,
                          const StagedTree& tree, bool durable = true) const;
  zv::Error Finish(std::string_view txid, const std::function<zv::Error()>& barrier) const;
  zv::Error RemoveEntry(std::string_view digest) const;
  zv::Error QuarantineEntry(std::string_view digest) const;
  zv::Error CompleteQuarantine() const;
  // Undoes an open transaction from its journal alone (formerly `rollback`).
  zv::Error Rollback(Journal& j, RecoveryReport& report) const;

 private:
  explicit Store(std::string home) : home_(std::move(home)) {}
  std::string home_;
};

// Parts of staging and verification that tests drive directly.
Result<std::vector<std::string>> UnlistedEntries(const Root& dir,
                                                 const std::vector<skilltree::Entry>& files);
zv::Error SealTree(const Root& staging, std::string_view id,
                   const std::vector<skilltree::Entry>& files, bool durable = true);
bool ReadFailure(const zv::Error& err);
// Whether name is a quarantined copy "<hex>.<n>" (n positive, canonical
// decimal); sets hex and n when it is.
bool QuarantineName(std::string_view name, std::string* hex, uint64_t* n);
// Rollback helpers.
zv::Error RemoveTemp(const Root& root, const Entry& e);
Result<uint32_t> ParsePerm(std::string_view text);

}  // namespace zv::skillstore

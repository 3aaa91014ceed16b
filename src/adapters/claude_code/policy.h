// The native write policy: every file the Claude Code emitter puts into a
// Claude home, a project's .claude folder, a kit's lifecycle directory or a
// plugin tree goes through one policy per emission. File by file it decides
// whether the kit may write: a new file is written; a file this kit wrote and
// the user left alone is replaced; a file the user changed, or that nobody
// recorded, is preserved and reported; a file another installed kit owns is
// left to that kit; a file that already holds the kit's bytes may be taken
// over without rewriting; a hook runtime file an earlier release shipped is
// replaced after a recovery snapshot. It keeps the pre-image of every file
// it changes so that a failed emission is undone exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/agentmodel/records.h"
#include "adapters/claude_code/context.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/lineendings.h"
#include "adapters/framework/nativeownership.h"
#include "adapters/framework/observer.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

struct stat;

namespace zv::fsutil {
struct FileInfo;
}

namespace zv::claude_code {

struct NativeDeclaration;

class WriteBehind;

// The pre-image of one path, for rollback.
struct NativeMutation {
  std::string path;
  bool existed = false;
  std::string data;
  uint32_t mode = 0;  // permission bits
};

// The agent-model bookkeeping of one emission, by clean destination path:
// the model lines under which a reconciled agent file still counts as the
// kit's, the outcomes of reconciled files whose write has not finished, and
// the finished outcomes in the order the writes finished.
struct AgentModelState {
  std::map<std::string, agentmodel::Fields> driftOwned;
  std::map<std::string, agentmodel::AgentRecord> pending;
  std::vector<agentmodel::AgentRecord> records;
};

struct PolicyWrite {
  bool wrote = false;
  bool accepted = false;  // written, settled or adopted as this kit's file
  std::string notice;     // the preservation warning, when preserved
};

struct PreservationDecision {
  std::string kind;  // "untracked" or "modified owned"
  bool preserve = false;
};

// The checks a kit-supplied destination passes before anything is written:
// it lies inside the runtime root or the lifecycle root, and no existing
// component between that root and the destination is a link or anything but
// a folder.
const Error& ErrDestinationOutsideRoot();

class NativeWritePolicy {
 public:
  // Loads the prior hashes, the sibling kits' hashes, the line-ending pairs
  // and, for a project, whether the install is a clone of a committed one.
  static Result<std::unique_ptr<NativeWritePolicy>> New(bool native,
                                                        const std::string& runtime_root,
                                                        const std::string& lifecycle_root,
                                                        const framework::EmitRequest& req);
  ~NativeWritePolicy();

  // One file through the ownership decision. path is absolute; rel is the
  // kit-relative "/" name used in messages and hook runtime tests; hash,
  // when the caller has it, is HashBytes(data).
  Result<PolicyWrite> Write(const std::string& path, const std::string& rel, std::string_view data,
                            uint32_t mode, const std::string* hash = nullptr);
  // An unconditional journaled write of a document the caller merged itself.
  Status WriteStructured(const std::string& path, std::string_view data, uint32_t mode);
  // Creates the missing parent folders of a destination (0750).
  Status MkdirParent(const std::string& path);

  // The recorded hash of a path: from the install manifest for the
  // lifecycle root's .zolvane records, else from the native hashes.
  std::optional<std::string> PriorHashFor(const std::string& path) const;
  framework::RecordedHash OwnershipHashOf(
      std::string_view data, const framework::HashAccept& accept,
      const std::vector<std::optional<std::string_view>>& cands) const;
  bool IsEarlierShippedHookRuntime(const std::string& clean_path, const std::string& rel,
                                   const std::string& hash) const;

  // --- Hook runtime adoption and supersession, before the first write. ---
  Result<PreservationDecision> NativePreservationKind(const std::string& path,
                                                      const std::string& rel,
                                                      std::string_view data);
  Status PlanSupersededHookRuntime(const framework::HookRuntimeSnapshotFunc& snapshot,
                                   const std::string& runtime_root,
                                   const framework::EmitRequest& req);
  Status FinalizeAdoptions(const std::string& lifecycle_root, bool merge);
  Status SnapshotSupersededHookRuntime(const ctx::Context& ctx);
  Status CaptureCloneIndex();
  std::string SupersededHookRuntimeNotice() const;

  // The hashes the ownership index records without reading the files
  // again: the adopted ones, and what this emission wrote at each path that
  // a look still finds untouched since (same file, size and times).
  std::map<std::string, std::string> IndexHashes() const;
  // What this emission wrote (or found holding its bytes) at each path, with
  // the look the file had then, for callers that check the look themselves.
  framework::WrittenFiles KnownDigests() const;
  // The hash of what this emission last wrote at the clean path, while the
  // look now (same file, size and times) still finds that write; else null.
  const std::string* HashOfUnchangedWrite(const std::string& clean_path,
                                          const fsutil::FileInfo& now) const;

  // From here until FinishWriteBehind, the making of a missing folder below
  // a checked one, and the writing of new files into the folders so made,
  // are handed to up to `lanes` helper threads (writebehind.h) while the
  // decisions go on here; a failure there is returned by a later
  // PollWriteBehind or by FinishWriteBehind, and the writes handed over
  // after it are still done and told to the observer, so that a rollback
  // covers them. Nothing changes when no thread can be started, in a dry
  // run that keeps its files, or without native writes.
  void StartWriteBehind(size_t lanes);
  // Takes the jobs finished so far; returns the first failure not returned
  // yet.
  Status PollWriteBehind();
  // Waits for every job handed over, takes them and ends the helpers;
  // returns the first failure not returned yet.
  Status FinishWriteBehind();

  // Journal and undo.
  Status Capture(const std::string& path);
  Status Rollback();
  Status Close();
  // Removes empty folders from dir upward, never the boundary itself.
  static void PruneEmptyParents(const std::string& dir, const std::string& boundary);

  // --- State read and set by the emission's other steps. ---
  bool enabled = false;
  bool forceAuthorized = false;
  std::string runtimeRoot;
  std::string lifecycleRoot;
  std::map<std::string, std::string> priorHashes;
  std::map<std::string, std::string> priorManifestHashes;
  framework::SiblingHashes sharedHashes;
  // Which sibling kits record each of those paths, to name them.
  framework::SiblingOwners sharedOwners;
  std::map<std::string, std::string> pendingHashes;
  std::vector<std::string> writtenPaths;
  std::vector<std::string> preservedPaths;
  // Files not this kit's as last installed (changed by the user since, or
  // never the kit's) that a forced write replaced.
  std::vector<std::string> forcedOverwrites;
  std::vector<std::string> notices;
  std::map<std::string, std::string> protectedPaths;
  std::map<std::string, std::string> adoptableHashes;
  bool refreshAdoption = false;
  std::function<bool(const std::string&)> rebuildAdopts;
  bool cloneAdoption = false;
  bool cloneDivergenceNoticed = false;
  bool runtimeMarkerOwned = false;
  std::map<std::string, std::string> supersedableHookRuntime;
  framework::HookRuntimeSnapshotFunc snapshotHookRuntime;
  framework::HookRuntimeSnapshot hookRuntimeSnapshot;
  std::vector<std::string> supersededHookRuntime;
  std::string statuslineAdoption;
  std::string runtimeMarkerAdoption;
  bool runtimeMarkerAdopted = false;
  std::string kitName;
  bool global = false;
  std::vector<NativeMutation> mutations;
  std::set<std::string> captured;
  bool committed = false;
  framework::MutationObserver observer;
  std::set<std::string> externallyJournaled;
  std::optional<AgentModelState> agentModels;
  framework::LineEndingHashes lineEndings;
  framework::LineEndingHashes lineEndingNotes;
  // What the install declared before it began (declaration.h); set, a
  // native write below runtimeRoot and outside lifecycleRoot that it does
  // not name is refused before anything is written for it.
  const NativeDeclaration* declared = nullptr;  // NOLINT(readability-identifier-naming)

  // The refusal of a write the declaration does not name; ok otherwise.
  Status RefuseUndeclared(const std::string& clean) const;

 private:
  NativeWritePolicy() = default;
  // missing, when given, gets the folders still to be made (the deepest
  // first) when the look found them missing right below a checked one.
  Status CheckDestination(const std::string& path, bool* known_dir = nullptr,
                          std::vector<std::string>* missing = nullptr);
  // The folders CheckDestination walked in full, by root and folder path,
  // with the identity each had then. A later destination in the same folder
  // only has to find that very folder at the path again, not a link and
  // not a different one, instead of walking every component once more.
  struct DirIdentity {
    uint64_t dev = 0;
    uint64_t ino = 0;
  };
  std::map<std::pair<std::string, std::string>, DirIdentity> checkedDirs_;
  // The folder (absolute, clean) the last MkdirParent checked or made; the
  // next CheckDestination, the write that follows it, takes it as checked.
  std::string parentReady_;
  // The root a destination lies below (the lifecycle root first), or "".
  std::string RootOf(const std::string& abs) const;
  // Whether the folder at key is still the one recorded for it.
  bool StillChecked(const std::pair<std::string, std::string>& key) const;
  // Whether dir and the folders above it up to a checked one are all
  // missing; missing, when given, gets them, the deepest first.
  bool MissingBelowChecked(const std::string& root, const std::string& dir,
                           std::vector<std::string>* missing) const;
  // The root below which the destination path lies and its missing folders
  // (the deepest first), from known_missing when that is what
  // CheckDestination found for path just before; false when they are not
  // all missing right below a checked folder.
  bool MissingFoldersOf(const std::string& path, const std::vector<std::string>* known_missing,
                        std::string* root, std::vector<std::string>* missing) const;
  // Makes the missing folders of a destination on their own when the
  // nearest folder above them is one already checked; false leaves the full
  // walk to run.
  // known_missing: what CheckDestination found for path just before.
  bool MkdirBelowChecked(const std::string& path,
                         const std::vector<std::string>* known_missing = nullptr);
  // Journals both ownership index files (a non-regular one is skipped).
  Status CaptureIndexFiles();
  Result<PolicyWrite> WriteNative(const std::string& path, const std::string& rel,
                                  std::string_view data, uint32_t mode, const std::string* hash);
  // The absolute, clean form of a record root, kept while the root stays
  // the same absolute path.
  const std::string& AbsRoot(const std::string& root, std::string* for_root,
                             std::string* abs) const;
  mutable std::string runtimeFor_, runtimeAbs_, lifecycleFor_, lifecycleAbs_;
  Result<PolicyWrite> WritePlugin(const std::string& path, const std::string& rel,
                                  std::string_view data, uint32_t mode);
  Result<std::string> PluginRel(const std::string& path) const;
  // What comes before a journaled write of the clean path: its old look is
  // forgotten and the observer told.
  Status BeforeObservedWrite(const std::string& clean);
  // hash, when given, is the hash of data, kept for IndexHashes.
  Status WriteObserved(const std::string& path, std::string_view data, uint32_t mode,
                       const std::string* hash = nullptr);
  struct WrittenLook {
    std::string hash;
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    // Both looks found the same file, unchanged in between (the hashes
    // play no part).
    bool SameFile(const WrittenLook& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime_s == o.mtime_s &&
             mtime_ns == o.mtime_ns && ctime_s == o.ctime_s && ctime_ns == o.ctime_ns;
    }
  };
  std::map<std::string, WrittenLook> written_;
  // Keeps hash as the hash of the size bytes just written at the clean
  // path, with the look the file has now.
  void RememberWrite(const std::string& clean, size_t size, const std::string& hash);
  // The same with the look already taken.
  void RememberLook(const std::string& clean, size_t size, const std::string& hash,
                    const struct stat& st);
  Status RepairObservedMode(const std::string& path, std::string_view existing);
  Status ObservePostimage(const std::string& path, std::string_view data);
  Result<bool> Settle(const std::string& path, std::string_view existing, uint32_t mode,
                      std::string_view data, bool line_endings_only);
  bool OwnedUnderModelDrift(const std::string& clean, std::string_view existing,
                            const std::string& prior) const;
  std::string RollbackBoundary(const std::string& path) const;

  // Writing behind (StartWriteBehind): the helpers, the folders handed to
  // them and not all taken back yet (absolute, clean) with their lane, the
  // files handed over and not taken back yet, the next lane for a folder
  // below a checked one, and the first failure not returned yet.
  std::unique_ptr<WriteBehind> behind_;
  std::map<std::string, size_t> behindFolders_;
  std::set<std::string> behindPaths_;
  // The folders this emission made while writing behind (absolute, clean;
  // see CheckDestination).
  std::set<std::string> freshFolders_;
  size_t behindNext_ = 0;
  Error behindErr_;
  // Hands the making of the missing folders of a destination to a lane,
  // when the nearest folder above them is checked or handed over already.
  bool PlanFoldersBehind(const std::string& path, const std::vector<std::string>* known_missing);
  // Takes the finished jobs and records them; with wait, first waits until
  // the earliest job not taken yet has finished.
  void TakeBehind(bool wait);
  // Waits for every job handed over and takes them; returns the first
  // failure not returned yet. The helpers stay.
  Status DrainWriteBehind();
};

}  // namespace zv::claude_code

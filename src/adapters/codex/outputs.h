// The road by which the Codex emitter writes. Every file and folder it makes
// lies below a root it chose for the run (a Codex root, a kit's output
// folder, a plugin package, a project's .agents folder): nothing is written
// unless the target lies inside that root and no existing part of the way
// is a link, a redirected folder or a non-directory. An install transaction
// watching the run hears of every file write before and after it; the run's
// mutation state records whether anything changed at all, so a failed
// emission knows whether it has something to undo.
//
// The observer, the state and the validated-folder cache travel in the
// call context; any of them may be absent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "adapters/framework/emit.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/fsutil/file.h"

namespace zv::codex {

struct MutationObserver {
  std::function<Error(const std::string& path)> Before;
  // Before a write of a configuration file that may be a link to target,
  // with the bytes about to be written.
  std::function<Error(const std::string& path, const std::string& target, std::string_view data)>
      BeforeLinked;
  std::function<Error(const std::string& path, std::string_view data, uint32_t mode)> WriteLinked;
  std::function<Error(const std::string& path, std::string_view data, uint32_t mode)> After;
  // After a write whose bytes' SHA-256 the writer computed from them;
  // called instead of After when set.
  std::function<Error(const std::string& path, std::string_view data, uint32_t mode,
                      const std::string& sha256)>
      AfterDigested;
  // After a removal of a file that Before was told of.
  std::function<Error(const std::string& path)> Removed;
};

// One per emission; the flags only ever go from false to true.
struct MutationState {
  mutable bool Started = false;
  mutable bool ExternallyJournaled = false;
};

// Folders validated against a root and made during one walk.
class ValidatedDirCache {
 public:
  bool Has(const std::string& key) const;
  void Add(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  mutable std::set<std::string> seen_;
};

// The files an install announced before its transaction opened because
// nothing was there then: the transaction holds "absent" as the pre-image
// of each. The first announcement of one through the functions below
// looks again and refuses the write when something is there now, so that
// the pre-image still stands for what the write replaces, as one taken at
// that moment would.
class AnnouncedMissingFiles {
 public:
  void Add(const std::string& path);
  // Whether path (cleaned) was added and not taken yet; takes it.
  bool Take(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  mutable std::set<std::string> paths_;
};

ctx::Context WithLinkedConfigMutationObserver(const ctx::Context& ctx, MutationObserver observer);
ctx::Context WithAnnouncedMissingFiles(const ctx::Context& ctx,
                                       std::shared_ptr<const AnnouncedMissingFiles> files);
ctx::Context WithMutationState(const ctx::Context& ctx, std::shared_ptr<const MutationState> s);
ctx::Context WithValidatedDirCache(const ctx::Context& ctx);
std::shared_ptr<const MutationState> MutationStateFrom(const ctx::Context& ctx);

// The observer's callbacks, with cleaned paths; nothing without one. The
// announcements first refuse a file announced missing that is there now:
//   "<path> appeared while the install was running; refusing overwrite".
Status NotifyBeforeMutation(const ctx::Context& ctx, const std::string& path);
Status NotifyBeforeLinkedMutation(const ctx::Context& ctx, const std::string& path,
                                  const std::string& target, std::string_view data);
Status NotifyAfterMutation(const ctx::Context& ctx, const std::string& path,
                           std::string_view data, uint32_t mode,
                           const std::string* sha256 = nullptr);

// What the caller of a managed write knows already: the digest of the
// bytes (computed from them), and that it has just seen nothing at the path.
struct ManagedWriteHints {
  const std::string* SHA256 = nullptr;
  bool LeafSeenMissing = false;
  // Filled with the written file as it stands, when the write made it new
  // (WriteNewFileAtomicNoFollow); untouched otherwise.
  fsutil::FileInfo* Written = nullptr;
};

struct BoundaryPair {
  std::string Root;
  std::string Path;
};
// Both made absolute and clean:
//   "resolve managed output root %s: %w", "resolve managed output path %s: %w"
Result<BoundaryPair> CodexOutputBoundaryPaths(const std::string& root, const std::string& path);
// Absolute and clean when it can be, else only clean.
std::string AbsoluteCodexPath(const std::string& path);

// Checked ("validate managed output boundary: %w"), observed and recorded.
Status WriteCodexManagedFileTracked(const ctx::Context& ctx, const std::string& root,
                                    const std::string& path, std::string_view data,
                                    uint32_t mode, ManagedWriteHints hints = {});
// Whether a look finds the same regular file, unchanged since an earlier
// look saw it (inode, size, modification and change times).
bool StillWrittenFile(const fsutil::FileInfo& now, const fsutil::FileInfo& then);

// Whether a listener hears the bytes of every write (the install
// transaction): such writes are never made as second names of a file.
bool CodexWritesObserved(const ctx::Context& ctx);

// Whether every write and removal is announced before it is made to a
// listener that then holds its pre-image (the install transaction): a
// failed emission that announced anything leaves the undoing to it.
bool CodexWritesAnnounced(const ctx::Context& ctx);

// Gives path a second name of the regular file from, which this run wrote
// and then saw as look, instead of writing the same bytes again. The
// boundary rule of the managed writes holds for path. True when linked;
// false, with nothing changed, when path is taken, from is no longer that
// file, the filesystem refuses the link, or a listener that must hear the
// bytes of every write is present: the caller then writes the bytes.
Result<bool> LinkCodexManagedFileTracked(const ctx::Context& ctx, const std::string& root,
                                         const std::string& path, const std::string& from,
                                         const fsutil::FileInfo& look);
// For configuration files that may be links into another account home: the
// last component may be a link to a regular file, which is written in place.
Status WriteCodexLinkedConfigFileTracked(const ctx::Context& ctx, const std::string& root,
                                         const std::string& path, std::string_view data,
                                         uint32_t mode);
// "validate managed directory boundary: %w". made_now, when given, tells
// whether this very call made the folder (so it is empty but for what the
// caller puts there next).
Status MakeCodexManagedDirTracked(const ctx::Context& ctx, const std::string& root,
                                  const std::string& dir, uint32_t mode,
                                  bool* made_now = nullptr);
Status MakeCodexManagedParentTracked(const ctx::Context& ctx, const std::string& root,
                                     const std::string& path, uint32_t mode,
                                     bool* made_now = nullptr);

// Checked like the tracked forms, neither observed nor recorded.
Status WriteCodexManagedFile(const std::string& root, const std::string& path,
                             std::string_view data, uint32_t mode);
Status MakeCodexManagedDir(const std::string& root, const std::string& dir, uint32_t mode);
Status MakeCodexManagedParent(const std::string& root, const std::string& path, uint32_t mode);

// The primitives, without a boundary check.
Status MkdirAllTracked(const ctx::Context& ctx, const std::string& dir, uint32_t mode);
// leaf_missing: the caller has just seen nothing at path, so the file is
// written new and linked in (fsutil::WriteNewFileAtomicNoFollow).
Status WriteFileTracked(const ctx::Context& ctx, const std::string& path, std::string_view data,
                        uint32_t mode, const std::string* sha256 = nullptr,
                        bool leaf_missing = false, fsutil::FileInfo* written = nullptr);
Status WriteLinkedConfigFileTracked(const ctx::Context& ctx, const std::string& path,
                                    const std::string& target, std::string_view data,
                                    uint32_t mode);
// Every file below path is told to the observer before and after the
// removal, so a rollback can put it back.
Status RemoveAllTracked(const ctx::Context& ctx, const std::string& path);

// The folder single skills are projected into for Codex:
// ZOLVANE_CODEX_SKILLS_ROOT (unless ignore_override), else
// <home>/.agents/skills when global, else <project>/.agents/skills.
Result<std::string> ResolveNativeSkillsRoot(bool global, const std::string& project_dir,
                                            bool ignore_override);
// For a build (the "build" destination, or a request in build scope) the
// out folder's .agents/skills, never the override; otherwise as above.
Result<std::string> ResolveNativeSkillsRootForEmit(const framework::EmitRequest& req);
Result<std::string> AbsoluteNativeSkillsPath(const std::string& path);

}  // namespace zv::codex

// Claude Code's own files around a plugin activation or deactivation step:
// settings.json, the local marketplace document, the plugin registries.
// Claude Code, the claude program and the user may change them at any time,
// so each file the step may touch gets a snapshot: what it held before (the
// pre-image) and what the step left behind (the post-image). A snapshot may
// be anchored at its folder, held open, so that every later read, write and
// removal goes through that folder after proving it is still the same real
// folder. A rollback puts a pre-image back only while the file still holds
// the recorded post-image; anything else is someone else's change and is
// kept ("concurrent Claude state was preserved").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/claude_code/context.h"
#include "adapters/claude_code/tombstone.h"
#include "adapters/framework/observer.h"
#include "base/errors/result.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"

namespace zv::claude_code {

// "user plugin runtime: configured path or ancestor changed during lifecycle
// operation": a Claude folder was swapped under an operation.
const Error& ErrUserPluginRuntimeChanged();

// One file that an operation may change.
struct ActivationFileSnapshot {
  std::string path;  // absolute; used for plain access and in messages
  // The pre-image.
  std::string data;
  uint32_t mode = 0;
  bool exists = false;

  ActivationFileImage postimage;
  bool postimageSet = false;
  bool restorePending = false;

  // Set when anchored: all access goes through root, at rel below it.
  std::shared_ptr<fsutil::Root> root;
  std::string rel;
  // The anchor folder and its identity; empty for a snapshot anchored at a
  // project root, whose boundary guards it.
  std::string anchorPath;
  fsutil::FileInfo anchorIdentity;
  bool anchorIdentitySet = false;

  framework::MutationObserver observer;

  bool Anchored() const { return root != nullptr; }
  ActivationFileImage PreImage() const { return ActivationFileImage{data, mode, exists}; }
};

using ActivationSnapshots = std::vector<ActivationFileSnapshot*>;

// --- Folders and rooted writes. ---

struct OpenedActivationDirectory {
  std::shared_ptr<fsutil::Root> root;
  fsutil::FileInfo identity;
};
// Creates the missing folders (0750) below the nearest existing real folder
// and opens the folder, proving at each step that nothing was swapped.
Result<OpenedActivationDirectory> OpenOrCreateActivationDirectory(const std::string& path);

// Anchors a snapshot that is not anchored yet at folder, creating the folder
// when missing. Nothing (a null handle) for an absent or anchored snapshot.
Result<std::shared_ptr<fsutil::Root>> AnchorActivationSnapshotAtCreating(
    ActivationFileSnapshot* snap, const std::string& folder);
// The same at an existing folder, which must be a real folder.
Result<std::shared_ptr<fsutil::Root>> AnchorActivationSnapshotAt(ActivationFileSnapshot* snap,
                                                                 const std::string& folder);
// At the file's parent folder when it exists; a missing parent of a file
// that was absent leaves the snapshot unanchored.
Result<std::shared_ptr<fsutil::Root>> AnchorExistingActivationParent(ActivationFileSnapshot* snap);

// Writes through a temporary sibling and one rename inside root; parents
// are made (0750). With refuse_non_regular a link or another kind at the
// destination is refused instead of replaced.
Status WriteRootFileAtomicWithPolicy(const fsutil::Root& root, std::string_view rel,
                                     std::string_view data, uint32_t mode,
                                     bool refuse_non_regular);

// --- Rooted activation files (plain path access when not anchored). ---

Status ValidateAnchor(const ActivationFileSnapshot* snap);
struct ActivationRead {
  std::string data;
  bool exists = false;
};
Result<ActivationRead> ReadActivationFile(const std::string& path,
                                          const ActivationFileSnapshot* snap);
Result<bool> ActivationFileExists(const std::string& path, const ActivationFileSnapshot* snap);
Status WriteActivationFileAtomic(const std::string& path, const ActivationFileSnapshot* snap,
                                 std::string_view data, uint32_t mode);
// A missing file fails with the not-exist error.
Status RemoveActivationFile(const std::string& path, const ActivationFileSnapshot* snap);
// Removes the file's folder when empty; never the anchor folder itself.
Status RemoveActivationEmptyParent(const std::string& path, const ActivationFileSnapshot* snap);

// --- Images, capture and restore. ---

// The mode a file written with `requested` reads back with: on Windows
// 0666 or 0444 by the owner-write bit, elsewhere the permission bits.
uint32_t RecordedWriteMode(uint32_t requested, bool windows);
uint32_t RecordedWriteMode(uint32_t requested);

Result<ActivationFileImage> CaptureActivationFileImage(const ActivationFileSnapshot* snap,
                                                       bool validate_anchor);
Status CaptureActivationSnapshot(ActivationFileSnapshot* snap);
// A new snapshot of path with its pre-image; handed back also on failure.
Status CaptureActivationFileAt(const std::string& path, ActivationFileSnapshot* out);

Status PrepareActivationMutationInputs(const ActivationSnapshots& snaps);
Status CaptureActivationPostimages(const ActivationSnapshots& snaps);
Status ValidateActivationPostimages(const ActivationSnapshots& snaps);
Status RestoreActivationFiles(const ActivationSnapshots& snaps);
Status RestoreActivationFileRoot(ActivationFileSnapshot* snap);
// The cause joined with every restore failure and conflict.
Error RestoreActivationFailure(const Error& cause, const ActivationSnapshots& snaps);
Error RestoreAnchoredActivationFailure(const Error& cause, const ActivationSnapshots& snaps);

// --- File edits through a snapshot (plain access when snap is null). ---

struct LoadedSettings {
  SettingsObject settings;
  ActivationFileImage input;
};
Result<LoadedSettings> LoadClaudeSettingsForMutation(const std::string& path,
                                                     const ActivationFileSnapshot* snap);
Result<SettingsObject> LoadClaudeSettingsRawAt(const std::string& path,
                                               const ActivationFileSnapshot* snap);
Status ValidateActivationMutationInput(ActivationFileSnapshot* snap,
                                       const ActivationFileImage& input);
Status RecordActivationWrittenPostimage(ActivationFileSnapshot* snap, std::string_view data,
                                        uint32_t requested_mode);
Status RecordActivationRemovedPostimage(ActivationFileSnapshot* snap);

// Several failures as one error: their texts one per line, matching each.
Error JoinActivationErrors(const std::vector<Error>& errs);

}  // namespace zv::claude_code

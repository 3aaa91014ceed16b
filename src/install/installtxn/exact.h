// The exact-file mutation journal: single files shared with the user (a
// runtime's settings.json, its global configuration, plugin registries,
// native files several kits manage) kept byte for byte.
//
// For each file it holds the pre-image (bytes, permission bits, existence),
// learns the post-image the caller wrote, and on rollback puts the file
// back exactly, but only when it still is what zv wrote; a file someone
// changed since is kept and reported as a rollback conflict. Every access
// goes through the file's anchor (anchor.h), so a folder swapped for a link
// meanwhile is detected instead of followed.
//
// A journal may have a sink that is told after every change of its state,
// with the index of the one entry that changed and whether the change
// announces a write still to come (a new or rebased pre-image: it must be
// on disk before that write) or records one already made (a post-image);
// the install transaction uses it to keep the journal on disk, so that a
// killed process can be rolled back by the next one (see emittxn.h).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "install/installtxn/anchor.h"
#include "install/installtxn/conflicts.h"

namespace zv::installtxn {

// A file's state: the bytes, the permission bits (mode & 0777) and whether
// it exists. Post-images, and images read back from disk after a restart,
// carry only the digest of their bytes (has_data false): every later use of
// a post-image compares a file with it, which the digest answers.
struct FileImage {
  std::string path;
  bool existed = false;
  std::string data;
  uint32_t mode = 0;
  std::string sha256;  // of data; empty for an absent image
  bool has_data = true;
};
FileImage PresentImage(std::string path, std::string data, uint32_t mode);
// The image of bytes known by their SHA-256 (lower-case hex) alone.
FileImage DigestImage(std::string path, uint32_t mode, std::string sha256);
FileImage AbsentImage(std::string path);
// As an intent (ExactFilePreimage::intent): the file is to stay as its
// pre-image has it, until a later intent is announced.
FileImage UnchangedImage(std::string path);

// exactFileImageMatches: same existence; present images with the same bytes
// and the same owner-write bit.
bool ExactFileImageMatches(const FileImage& a, const FileImage& b);
// exactFileImagesEqual: same existence, bits and bytes.
bool ExactFileImagesEqual(const FileImage& a, const FileImage& b);

struct RelIdentity {
  std::string rel;
  FileIdentity identity;
};

struct ExactFilePreimage {
  FileImage image;  // image.path is the journalled path
  Anchor anchor;    // anchor.target is the anchor target
  std::vector<RelIdentity> post_parent_identities;
  std::set<std::string> preexisting_parents;
  bool is_linked_config = false;
  // What the run announced it would leave at the path (a digest image, or
  // the absent image for a removal), when it knew before the write. After
  // a crash an unregistered file is put back only while it holds exactly
  // this; anything else there is someone else's and stays.
  std::optional<FileImage> intent;
  FileIdentity link_identity;
  std::string canonical_target;

  // Formerly `path`.
  const std::string& ImagePath() const { return image.path; }
  Error ValidateAliasBoundary() const;
  // With parents, the identities of the target's existing folders as the
  // check found them (see Anchor::TargetParentIdentities).
  // With parent_fd, the handle of the target's folder (-1 when it is
  // missing), to be closed by the caller.
  // With looks, the ancestors above the anchor that this pass found
  // already are not looked at again (Anchor::Validate).
  Error ValidateTargetBoundary(std::vector<PathIdentity>* parents = nullptr,
                               int* parent_fd = nullptr, AncestorLooks* looks = nullptr) const;
  Error ValidateBoundary(std::vector<PathIdentity>* parents = nullptr,
                         int* parent_fd = nullptr, AncestorLooks* looks = nullptr) const;
  Result<std::vector<RelIdentity>> CaptureParentIdentities() const;
};

class ExactFileMutationJournal {
 public:
  using Sink = std::function<Error(size_t index, bool announce)>;

  ExactFileMutationJournal() = default;
  ~ExactFileMutationJournal();
  ExactFileMutationJournal(const ExactFileMutationJournal&) = delete;
  ExactFileMutationJournal& operator=(const ExactFileMutationJournal&) = delete;

  // Every listed path prepared, recording the folders above it that exist.
  static Result<std::unique_ptr<ExactFileMutationJournal>> Begin(
      const std::vector<std::string>& paths, Sink sink = nullptr,
      RecoveryOutput out = {});

  Error PrepareMutation(const std::string& path);
  // PrepareMutation of paths planned together, in order, up to the first
  // failure; a path beside the one before it reuses its anchor folder.
  Error PrepareMutations(const std::vector<std::string>& paths);
  Error PrepareLinkedConfigMutation(const std::string& alias, const std::string& target);
  Error WriteLinkedConfig(const std::string& path, const std::string& data, uint32_t mode);
  Error RebaseMutation(const std::string& path, bool existed, const std::string& data,
                       uint32_t mode);
  // Records, durably and before the write, what the prepared path will hold
  // after it (see ExactFilePreimage::intent).
  Error AnnounceIntent(const std::string& path, const FileImage& intent);
  // The intents of paths prepared later (by path, normalized): each is
  // recorded with its path's announcement.
  void ExpectIntents(std::map<std::string, FileImage> intents);
  // sha256, when not empty, is the digest of data: the check against the
  // file still compares the bytes themselves. The post-image keeps the
  // digest only.
  Error RegisterWrittenPostimage(const std::string& path, const std::string& data, uint32_t mode,
                                 const std::string& sha256 = {});
  // The same for a write known by its image (present or absent) alone: a
  // present file must hold bytes of that digest.
  Error RegisterPostimageOf(const FileImage& image);
  Error RegisterRemovedPostimage(const std::string& path);
  Error CapturePostimage(const std::string& path);
  Error CapturePostimageIfChanged(const std::string& path);
  std::vector<std::string> PostimagePaths() const;
  std::vector<FileImage> Postimages() const;
  // The post-images moved out; the journal holds none after.
  std::vector<FileImage> TakePostimages();
  void Commit();
  void Close();
  Error Rollback();

  // Whether a pre-image for exactly this normalized path exists.
  bool Holds(const std::string& normalized) const;
  // Whether it exists with an intent.
  bool IntentKnown(const std::string& normalized) const;
  // Formerly `committed`.
  bool IsCommitted() const { return committed_; }

  // ---- Persistence and recovery --------------------------------------------
  const std::vector<std::unique_ptr<ExactFilePreimage>>& Preimages() const { return preimages_; }
  // Formerly `postimages`.
  const std::map<std::string, FileImage>& PostimagesByPath() const { return postimages_; }
  json::Value ToJSON(const std::function<std::string(size_t)>& copy_name) const;
  // One entry of ToJSON, compact, appended to out: the pre-image at index
  // i, its copy named copy. Written as text directly: an install records
  // one for every file it writes.
  // With memo, the anchors' shared text is encoded once for a run of
  // entries below one anchor.
  void AppendEntryJSON(size_t i, const std::string& copy, std::string* out,
                       Anchor::JSONMemo* memo = nullptr) const;
  // The members of entry i that a post-image registration changes
  // ("postParentIdentities" and "postimage"), as an object the way
  // AppendEntryJSON writes them.
  void AppendPostJSON(size_t i, std::string* out) const;
  // A journal read back after a restart: anchors reopened on their recorded
  // directories, pre-image bytes from the saved copies (read_copy).
  static Result<std::unique_ptr<ExactFileMutationJournal>> FromJSON(
      const json::Value& v, const std::function<Result<std::string>(const std::string&)>& read_copy,
      RecoveryOutput out);
  // After a restart, a prepared file without a registered post-image may
  // still hold what the dead process wrote: the rollback then puts the
  // pre-image back and saves what it replaced (see RecoveryNotes).
  void SetRecovering(bool on) { recovering_ = on; }
  // While set, the registrations made share one look at the folders above
  // their anchors: a run of writes registered together checks "/", the home
  // and the project once rather than once per file. Unset with nullptr.
  void ShareAncestorLooks(AncestorLooks* looks) { looks_ = looks; }
  const std::vector<std::string>& RecoveryNotes() const { return notes_; }

 private:
  // beside: the anchor may be found from the last pre-image's
  // (Anchor::OpenBeside), for paths prepared together.
  // batch: the looks shared by the paths of one PrepareMutations.
  // Formerly `prepare`.
  Error PrepareOne(const std::string& path, bool record_parents, bool beside,
                BatchLooks* batch = nullptr);
  // Captures the anchored pre-image, keeps it and records the journal.
  // Formerly `adopt`.
  Error AdoptPreimage(std::unique_ptr<ExactFilePreimage> p, BatchLooks* batch = nullptr);
  // parents: the folder identities to keep, else captured now.
  Error RegisterPostimage(ExactFilePreimage& p, FileImage image,
                          std::vector<PathIdentity>* parents = nullptr);
  // Formerly `find`.
  ExactFilePreimage* FindPreimage(const std::string& normalized);
  // The pre-image a post-image of path is registered for, after the
  // boundary check; nullptr when there is nothing to do.
  Result<ExactFilePreimage*> ForPostimage(const std::string& path,
                                          std::vector<PathIdentity>* parents = nullptr,
                                          int* parent_fd = nullptr);
  // data: the bytes written, compared with the file; else the file is
  // compared with intended (the absent image for a removal).
  Error RegisterIntended(const std::string& path, const std::string* data, uint32_t mode,
                         const std::string& sha256, const FileImage* intended = nullptr);
  Error Persist(const ExactFilePreimage& changed, bool announce);
  Error RollbackUnregistered(ExactFilePreimage& p);

  std::vector<std::unique_ptr<ExactFilePreimage>> preimages_;
  // The pre-images by path, for the look-up every announcement and
  // registration makes.
  std::map<std::string, ExactFilePreimage*> by_path_;
  std::map<std::string, FileImage> postimages_;
  std::map<std::string, FileImage> expected_intents_;
  bool committed_ = false;
  bool recovering_ = false;
  AncestorLooks* looks_ = nullptr;
  Sink sink_;
  RecoveryOutput out_;
  std::vector<std::string> notes_;
};

// ---- The package functions the journal is built of ---------------------------

// Clean and absolute; "" for an empty or "." path.
Result<std::string> NormalizeExactFilePath(const std::string& path);
Result<FileImage> CaptureExactFileImageAt(const ExactFilePreimage& p);
// The image of p's file inside its folder, given as a handle (-1 for a
// missing folder: the file is absent). The handle is closed.
Result<FileImage> CaptureExactFileImageIn(const ExactFilePreimage& p, int dir);
// dir: the handle of p's folder (closed here), or kWalkFolder to reach it
// from the anchor. written: the bytes the caller wrote, when it has them;
// the file is then compared with them byte for byte (expected may carry
// their digest only).
inline constexpr int kWalkFolder = -2;
Error ValidateExactFilePostimage(std::string_view label, const ExactFilePreimage& p,
                                 const FileImage& expected, int dir = kWalkFolder,
                                 const std::string* written = nullptr);
Error WriteExactFileAtomicRoot(const fsutil::Root& root, const std::string& rel,
                               const std::string& data, uint32_t mode);
Error PruneEmptyExactFileParents(const ExactFilePreimage& p);

std::string Sha256Hex(std::string_view data);

}  // namespace zv::installtxn

// Anchors: what pins a write target's position in the file system.
//
// Before an install touches a path, the nearest stable real directory above
// it is opened and kept open, and the identities of that directory and of
// every ancestor up to "/" are recorded. Every later read, write or removal
// of the path goes through that handle with relative names, and a directory
// that was swapped for a link or replaced in the meantime is detected by
// comparing the identities read then with those read now, never followed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"

namespace zv::installtxn {

// The same-file identity: device and inode.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity IdentityOf(const fsutil::FileInfo& fi);

struct PathIdentity {
  std::string path;
  FileIdentity identity;
  bool operator==(const PathIdentity&) const = default;
};

// The open anchor directory, shared by every anchor opened beside another
// on the same directory (Anchor::OpenBeside): it stays open while one of
// them holds it, so a large install keeps one handle per anchor folder and
// not one per file.
//
// It also keeps the handles of a few folders below it that the walks to
// many targets pass through (".claude/skills" for every skill of a kit).
// A kept handle is only used after the name it was opened by, looked at
// without following a link inside the folder above (itself checked the same
// way), still is that same directory: a walk through it reaches what a walk
// opening every folder would, one look per folder instead of three calls.
class AnchorRoot {
 public:
  AnchorRoot() = default;
  explicit AnchorRoot(fsutil::Root root);

  bool Valid() const { return state_ != nullptr && state_->root.Valid(); }
  int Fd() const { return get().fd(); }
  const std::string& Name() const { return get().Name(); }
  Result<fsutil::FileInfo> Lstat(std::string_view rel) const { return get().Lstat(rel); }
  Result<std::vector<fsutil::DirEntry>> ReadDir(std::string_view rel) const {
    return get().ReadDir(rel);
  }
  Error Remove(std::string_view rel) const { return get().Remove(rel); }
  // The directory, or an invalid root once closed.
  const fsutil::Root& get() const;
  operator const fsutil::Root&() const { return get(); }
  // Gives up this anchor's hold; the directory closes with the last one,
  // and the folder handles kept with it.
  void Close() { state_.reset(); }

  // A kept folder handle (rel below the anchor) and the identity it was
  // opened on; -1 when none is kept.
  int HeldFolder(const std::string& rel, FileIdentity* identity) const;
  // Keeps fd as the handle of rel unless enough are kept already; true when
  // kept (the root then owns and closes it).
  bool HoldFolder(const std::string& rel, FileIdentity identity, int fd) const;
  // Forgets and closes the handle kept for rel.
  void DropFolder(const std::string& rel) const;

 private:
  struct Held {
    std::string rel;
    FileIdentity identity;
    int fd = -1;
  };
  struct State {
    explicit State(fsutil::Root r) : root(std::move(r)) {}
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    fsutil::Root root;
    std::vector<Held> held;
  };
  std::shared_ptr<State> state_;
};

// What the anchors of one batch of targets, prepared together before any
// of them is written, found on their way: a folder looked at for one target
// is taken as found for the next ones instead of being looked at again, and
// a folder found missing below an anchor is missing for every target below
// it. Only successes and missing folders are kept; any other failure is met
// again by each target.
struct BatchLooks {
  // Absolute path -> what lstat found; empty for a missing one.
  std::map<std::string, std::optional<fsutil::FileInfo>> looks;
  // The anchor folder of the missing folders below, and each missing folder
  // (relative to it) with the identities of the folders above it.
  std::string missing_anchor;
  FileIdentity missing_anchor_identity;
  std::map<std::string, std::vector<PathIdentity>> missing;
};

// What one pass validating many anchors together found of their ancestors:
// the folders above a large install's targets are the same few, so each is
// looked at once per pass instead of once per target.
struct AncestorLooks {
  std::map<std::string, FileIdentity> real_dirs;  // path -> identity found now
  // Every folder found is looked at again: one swapped since it was found
  // fails the pass, so a look shared by many checks misses no change made
  // while they ran.
  Error Recheck() const;
};

// The anchor of one target.
struct Anchor {
  std::string target;       // absolute and clean
  std::string anchor_path;  // the anchor directory, links resolved
  FileIdentity anchor_info;
  AnchorRoot root;  // invalid once closed
  // The handle was checked to be anchor_info when it was opened (not so
  // for one opened again by Reopen).
  bool handle_checked = false;
  std::string rel;    // target relative to the anchor; never "." nor leading out
  std::vector<PathIdentity> ancestors;  // the anchor first, up to "/"
  // What Open found on its way (not kept on disk): the nearest existing
  // folder above the target and the stable folder chosen from it.
  std::string found_existing;
  std::string found_stable;

  // Fills everything from `target` (openAnchor).
  Error Open();
  // Open for a target opened right after like's, among writes planned
  // together: when the target's nearest existing folder and the way down
  // from it lead the same way as like's, like's anchor folder is taken
  // (its path must still name that same directory) instead of being looked
  // for, sharing like's handle; otherwise Open.
  Error OpenBeside(const Anchor& like, BatchLooks* batch = nullptr);
  // Opens the handle again on anchor_path after a restart, keeping the
  // recorded identities; Validate then tells whether anything moved.
  Error Reopen();
  // validateAnchor: the handle, the anchor path and every ancestor still are
  // the directories recorded.
  // With looks, an ancestor already found in this pass is not looked at
  // again; one that is not a real directory fails every anchor above it.
  Error Validate(AncestorLooks* looks = nullptr) const;
  // validateTargetParents: the existing folders between anchor and target
  // are real directories.
  Error ValidateTargetParents() const;
  // The folders between anchor and target that exist, from the anchor down
  // to the first missing one, each with its identity (path relative to the
  // anchor), walked once through the handle; one that is not a real
  // directory is an error. With parent_fd, the handle (O_PATH) of the
  // target's own folder is handed out when it exists, else -1; the caller
  // closes it.
  // With batch, a target below a folder this batch found missing takes the
  // walk that found it, and a walk that ends at a missing folder is kept.
  // With looks, a kept folder that an earlier walk of the same pass found
  // to be still the one its handle holds is not looked at again: the pass
  // looks at it once more at its end (AncestorLooks::Recheck).
  Result<std::vector<PathIdentity>> TargetParentIdentities(int* parent_fd = nullptr,
                                                           BatchLooks* batch = nullptr,
                                                           AncestorLooks* looks = nullptr) const;
  void Close();

  json::Value ToJSON() const;
  // The text of the members anchors of one folder share, kept by the
  // AppendJSON calls of one journal: the many files of a large install
  // below one anchor share all but their target and rel.
  struct JSONMemo {
    std::string anchor_path;
    FileIdentity anchor_info;
    std::vector<PathIdentity> ancestors;
    std::string head;  // ,"anchorPath":...,"anchorIdentity":{...}
    std::string tail;  // ,"ancestors":[...]}
    bool filled = false;
  };
  // json::Compact(ToJSON()) appended to out, written as text directly: a
  // large install records one anchor for every file.
  void AppendJSON(std::string* out, JSONMemo* memo = nullptr) const;
  static Result<Anchor> FromJSON(const json::Value& v);
};

// Absolute and clean.
Result<std::string> AbsClean(std::string_view path);
// realpath(3) of an existing path.
Result<std::string> ResolveLinks(const std::string& path);

// True when path lies strictly inside root (a path equal to the root does
// not), lexically after cleaning both.
bool PathWithinRoot(std::string_view path, std::string_view root);
// The path equals a root or lies within one.
bool PathAuthorizedByMutationRoots(std::string_view path, const std::vector<std::string>& roots);

// stableEmitAnchor: the nearest directory at or above start that holds
// something besides the way to target, or the highest real directory.
Result<std::string> StableEmitAnchor(const std::string& start, const std::string& target);

json::Value IdentityToJSON(const FileIdentity& id);
// json::Compact(IdentityToJSON(id)) appended to out.
void AppendIdentityJSON(std::string* out, const FileIdentity& id);
bool IdentityFromJSON(const json::Value* v, FileIdentity* out);

}  // namespace zv::installtxn

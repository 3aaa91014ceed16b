/*
 * Keeps a journal of the files a run changes, so that the run can be taken back. A path is first
 * prepared, which reads its content through an anchored folder as the pre-image; the caller may
 * then announce what it will write, and after the write registers a post-image that is checked
 * against the file. Rollback walks the entries backwards and puts a pre-image back where the file
 * still holds what the run left, reporting conflicts elsewhere. Commit drops everything. Entries
 * are written as JSON with digests, while pre-image bytes live in separate copies read back on
 * load.
 */
#include "install/installtxn/exact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/util.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::installtxn {
namespace {

// The one permission bit that ExactFileImageMatches and ReadImageMatches compare; the other bits
// may differ without making two images differ.
constexpr uint32_t kOwnerWrite = 0200;

bool IsRealDir(const fsutil::FileInfo& fi) { return fi.IsDir() && !fi.IsSymlink(); }

// Returns the text unchanged when it does not start with the prefix, so Rollback can use it on
// messages of either form that ValidateExactFilePostimage builds.
std::string StripPrefix(const std::string& s, const std::string& prefix) {
  if (s.rfind(prefix, 0) == 0) return s.substr(prefix.size());
  return s;
}

}  // namespace

std::string Sha256Hex(std::string_view data) { return digest::Sha256Hex(data); }

// Builds an image that holds both the bytes and their digest. The mode is cut to the permission
// bits, so a raw st_mode can be passed: 0100644 becomes 0644.
FileImage PresentImage(std::string path, std::string data, uint32_t mode) {
  FileImage img;
  img.path = std::move(path);
  img.existed = true;
  // The digest has to be taken before the next line moves the bytes away; the other way round it
  // would be computed over a moved-from string.
  img.sha256 = Sha256Hex(data);
  img.data = std::move(data);
  img.mode = mode & 0777;
  return img;
}

// Describes a present file by digest alone. With has_data false, ReadImageMatches hashes the file
// it read instead of comparing with the empty data field.
FileImage DigestImage(std::string path, uint32_t mode, std::string sha256) {
  FileImage img;
  img.path = std::move(path);
  img.existed = true;
  img.sha256 = std::move(sha256);
  img.mode = mode & 0777;
  img.has_data = false;
  return img;
}

// A present file with an empty digest is the mark for "stays as it is". AdoptPreimage and
// AnnounceIntent recognise that pair and fill in existence, digest and mode from the pre-image.
FileImage UnchangedImage(std::string path) {
  FileImage img;
  img.path = std::move(path);
  img.existed = true;
  img.has_data = false;
  return img;
}

// Sets nothing but the path. For an image that does not exist the comparisons below stop at
// existence, so digest and mode carry no meaning here.
FileImage AbsentImage(std::string path) {
  FileImage img;
  img.path = std::move(path);
  return img;
}

// The loose comparison, used to decide whether a file still is what the journal recorded. With the
// same digest, 0644 and 0600 match because both have the owner write bit, while 0644 and 0444 do
// not.
bool ExactFileImageMatches(const FileImage& a, const FileImage& b) {
  if (a.existed != b.existed) return false;
  if (!a.existed) return true;
  return a.sha256 == b.sha256 && (a.mode & kOwnerWrite) == (b.mode & kOwnerWrite);
}

// The strict comparison over all nine permission bits. CapturePostimageIfChanged needs it so that
// a bare change from 0644 to 0600 still counts as a change of the run.
bool ExactFileImagesEqual(const FileImage& a, const FileImage& b) {
  if (a.existed != b.existed) return false;
  if (!a.existed) return true;
  return a.sha256 == b.sha256 && (a.mode & 0777) == (b.mode & 0777);
}

// The result is the key for by_path_, postimages_ and expected_intents_, so a path must pass
// through here before a lookup. An empty result with no error means "no file named"; it comes from
// an empty path or a relative one that cleans to ".", and the preparing methods skip it.
Result<std::string> NormalizeExactFilePath(const std::string& path) {
  if (path.empty()) return std::string();
  // An absolute path (every caller's) is cleaned once.
  if (pathx::IsAbs(path)) return pathx::Clean(path);
  std::string clean = pathx::Clean(path);
  if (clean == ".") return std::string();
  auto abs = AbsClean(clean);
  if (!abs.ok()) return Errorf("journal exact path {}: {}", clean, abs.error());
  return *abs;
}

namespace {

// captureExactFileImageIn; without digest the image holds no sha256 yet,
// for a caller that compares the bytes themselves.
Result<FileImage> ReadExactFileIn(const ExactFilePreimage& p, int dir, bool digest);

Result<FileImage> ReadExactFileAt(const ExactFilePreimage& p, bool digest,
                                  BatchLooks* batch = nullptr) {
  // The folder is reached once through the anchor, without following a
  // link; the file is then looked at inside it.
  int dir = -1;
  // A walk can succeed and still leave dir at -1 when a folder on the way is missing;
  // ReadExactFileIn then reports the file as absent. Otherwise the descriptor passes to that
  // function, which closes it.
  auto walked = p.anchor.TargetParentIdentities(&dir, batch);
  if (!walked.ok()) return Errorf("journal exact path {}: {}", p.ImagePath(), walked.error());
  return ReadExactFileIn(p, dir, digest);
}

}  // namespace

Result<FileImage> CaptureExactFileImageAt(const ExactFilePreimage& p) {
  return ReadExactFileAt(p, true);
}

// Takes over dir: the descriptor is closed by the time this returns, on success and on failure, so
// the caller must not close it again.
Result<FileImage> CaptureExactFileImageIn(const ExactFilePreimage& p, int dir) {
  return ReadExactFileIn(p, dir, true);
}

namespace {

Result<FileImage> ReadExactFileIn(const ExactFilePreimage& p, int dir, bool digest) {
  // Looked at, opened and checked to be the same file by name inside its
  // folder.
  if (dir < 0) return AbsentImage(p.ImagePath());
  // The file is addressed by its last name inside the open folder, so a later swap of a folder
  // higher up cannot lead these calls to another place.
  const std::string name = pathx::Base(p.anchor.rel);
  // The error number arrives by value, read before the lambda closes the folder, so the close
  // cannot overwrite the reason for the failure.
  auto fail = [&](const char* op, int err) {
    ::close(dir);
    return Errorf("journal exact file {}: {}", p.ImagePath(), fsutil::NewPathError(op, p.ImagePath(), fsutil::Errno(err)));
  };
  struct stat look;
  if (::fstatat(dir, name.c_str(), &look, AT_SYMLINK_NOFOLLOW) != 0) {
    // Just ENOENT means absence. Another failure, such as a denied look, must stay an error:
    // journaled as absent, the file would be removed by a rollback instead of restored.
    if (errno == ENOENT) {
      ::close(dir);
      return AbsentImage(p.ImagePath());
    }
    // Saved first because close may change errno.
    int err = errno;
    ::close(dir);
    return Errorf("journal exact path {}: {}", p.ImagePath(),
                  fsutil::NewPathError("lstat", p.ImagePath(), fsutil::Errno(err)));
  }
  if (!S_ISREG(look.st_mode)) {
    ::close(dir);
    return Error::New(fmt::format("journal exact path {}: expected a regular file", p.ImagePath()));
  }
  // Non-blocking, so that a name swapped for a pipe since the look cannot
  // hang the open; the identity check then refuses it.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("open", errno);
  struct stat opened, again;
  // Three looks have to agree on device and inode: the one before the open, the opened descriptor,
  // and the name once more. The second catches a file swapped in before the open, the third a name
  // that was moved to another file right after it.
  bool same = ::fstat(fd, &opened) == 0 &&
              ::fstatat(dir, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISREG(opened.st_mode) && opened.st_dev == look.st_dev &&
              opened.st_ino == look.st_ino && again.st_dev == look.st_dev &&
              again.st_ino == look.st_ino;
  ::close(dir);
  if (!same) {
    ::close(fd);
    return Error::New(fmt::format("journal exact file {}: file changed while opening", p.ImagePath()));
  }
  fsutil::File file(fd, p.ImagePath());
  auto read = file.ReadAllSized(opened.st_size);
  if (!read.ok()) return Errorf("journal exact file {}: {}", p.ImagePath(), read.error());
  if (Error e = file.Close()) return Errorf("journal exact file {}: {}", p.ImagePath(), e);
  std::string data = std::move(read).value();
  // Without digest the image below is returned with an empty sha256 but with its bytes;
  // ReadImageMatches computes the digest later if the comparison turns out to need it.
  if (digest) return PresentImage(p.ImagePath(), std::move(data), opened.st_mode);
  FileImage img;
  img.path = p.ImagePath();
  img.existed = true;
  img.data = std::move(data);
  img.mode = opened.st_mode & 0777;
  return img;
}

// exactFileImageMatches of a file just read (no digest yet) and the image
// it should be: the bytes are compared as they are when the caller has
// them (written) or the expected image holds them, which spares hashing
// every file read back.
bool ReadImageMatches(FileImage& read, const FileImage& expected, const std::string* written) {
  // When either side is absent, existence decides alone; digest, bytes and mode are not looked at.
  if (!read.existed || !expected.existed) return read.existed == expected.existed;
  if ((read.mode & kOwnerWrite) != (expected.mode & kOwnerWrite)) return false;
  // The caller's bytes take precedence, because RegisterIntended passes an expected image that
  // holds a digest and no data.
  if (written != nullptr) return read.data == *written;
  if (expected.has_data) return read.data == expected.data;
  // Reached when neither side of the comparison offers bytes to compare with, so the hash is paid
  // for here and kept in the image that was read.
  read.sha256 = Sha256Hex(read.data);
  return read.sha256 == expected.sha256;
}

}  // namespace

// Checks that the file is what the expected image says. With kWalkFolder the folder is reached
// through the anchor; another value is used as an open folder handle, which the read closes.
// Written, when given, points at the bytes the caller put into the file.
Error ValidateExactFilePostimage(std::string_view label, const ExactFilePreimage& p,
                                 const FileImage& expected, int dir, const std::string* written) {
  auto cap = dir == kWalkFolder ? ReadExactFileAt(p, false) : ReadExactFileIn(p, dir, false);
  // Where a file is expected, failing to read it counts as a conflict, just like wrong content:
  // nothing shows that the file is still the intended one.
  if (expected.existed) {
    if (!cap.ok())
      return Errorf("{} conflict: {} does not match intended Zolvane file: {}", label,
                    expected.path, cap.error());
    if (cap->existed && ReadImageMatches(*cap, expected, written)) return {};
    return Error::New(
        fmt::format("{} conflict: {} does not match intended Zolvane file", label, expected.path));
  }
  // Where absence is expected, a failed read is reported as an inspection error, since it proves
  // neither presence nor absence.
  if (!cap.ok()) return Errorf("{} inspect {}: {}", label, expected.path, cap.error());
  if (!cap->existed) return {};
  return Error::New(
      fmt::format("{} conflict: {} does not match intended Zolvane absence", label, expected.path));
}

// Writes the bytes to a temporary file in the target's own folder and renames it over the target.
// A reader of the name therefore sees the old content or the new, not a half-written file. Both
// the linked config write and the rollbacks go through here.
Error WriteExactFileAtomicRoot(const fsutil::Root& root, const std::string& rel,
                               const std::string& data, uint32_t mode) {
  std::string dir = pathx::Dir(rel);
  // A rel without a folder part gives ".", which is the root itself and needs no creation.
  // Otherwise missing folders are made, so a file can go back after its folder was removed.
  if (dir != ".") {
    if (Error e = root.MkdirAll(dir, 0750)) return e;
  }
  auto fi = root.Lstat(rel);
  // A missing target is fine, since the rename then simply creates it; other lstat failures stop
  // the write before a temporary file exists.
  if (!fi.ok() && !fsutil::IsNotExist(fi.error())) return fi.error();
  // A rename onto a symlink would replace the link rather than the file behind it, so links,
  // folders and special files are refused.
  if (fi.ok() && (fi->IsSymlink() || !fi->IsRegular()))
    return Error::New(
        fmt::format("refusing atomic rollback over non-regular file {}", strutil::Quote(rel)));
  auto tmp = fsutil::CreateAtomicTempInRoot(root, dir, pathx::Base(rel));
  if (!tmp.ok()) return tmp.error();
  Error e = tmp->file.Write(data);
  // The mode is set on the temporary file, so the name does not show the new content with other
  // permissions, even for a moment.
  if (!e) e = tmp->file.Chmod(mode & 0777);
  // The sync comes before the rename so that after a crash the name does not lead to content that
  // had not reached the disk.
  if (!e) e = tmp->file.Sync();
  if (!e) e = tmp->file.Close();
  // An error from here leaves the old file under its name, since the rename is skipped, and goes
  // through the same cleanup as a failed write.
  if (!e) e = fault::Hit("installtxn.exact.before-rename");
  if (!e) e = fsutil::RenameReplacingInRoot(root, tmp->rel, rel);
  // Removes the temporary file after a failure at any step. The results of the cleanup are dropped
  // so that the caller gets the error that caused it; the handle is closed just if the chain above
  // had not come to that.
  if (e) {
    if (tmp->file.is_open()) (void)tmp->file.Close();
    (void)root.Remove(tmp->rel);
  }
  return e;
}

// Removes folders left empty once a file the run created is gone, from the nearest parent upwards.
// For rel "a/b/c.txt" with "a" recorded as preexisting, it removes "a/b" if that is empty and
// stops at "a".
Error PruneEmptyExactFileParents(const ExactFilePreimage& p) {
  const fsutil::Root& root = p.anchor.root;
  if (!root.Valid()) return {};
  std::string dir = pathx::Dir(p.anchor.rel);
  for (; dir != "." && dir != "/"; dir = pathx::Dir(dir)) {
    // A folder seen before the run ends the climb, and so do its parents, which must have existed
    // too. The set is filled just for paths prepared through Begin; for the others the climb is
    // bounded by the anchor root, a real folder and emptiness.
    if (p.preexisting_parents.count(dir)) return {};
    auto fi = root.Lstat(dir);
    if (!fi.ok()) {
      // A folder that is already gone does not end the climb, because its parent may be an empty
      // leftover as well.
      if (fsutil::IsNotExist(fi.error())) continue;
      return Errorf("inspect exact parent {} during rollback: {}", dir, fi.error());
    }
    if (!IsRealDir(*fi)) return {};
    auto entries = root.ReadDir(dir);
    if (!entries.ok()) return Errorf("open exact parent {} during rollback: {}", dir, entries.error());
    // A folder with something in it stays, and its parents stay with it since they are not empty
    // either. That is a normal end, not an error.
    if (!entries->empty()) return {};
    Error rm;
    std::string parent = pathx::Dir(dir);
    if (parent == ".") {
      rm = fsutil::RemoveRootDir(root, dir);
    } else {
      // The parent is opened without following links and the folder is removed by its last name
      // inside it, so a link put in the middle of the path cannot redirect the removal.
      auto container = fsutil::OpenDescendantRootNoFollow(root, parent, false, 0);
      if (!container.ok())
        return Errorf("anchor exact parent container {} during rollback: {}", parent,
                      container.error());
      rm = fsutil::RemoveRootDir(*container, pathx::Base(dir));
    }
    // A folder that vanished between the look and the removal counts as removed, and the climb
    // goes on.
    if (rm && !fsutil::IsNotExist(rm))
      return Errorf("remove empty exact parent {} during rollback: {}", dir, rm);
  }
  return {};
}

// ---- Pre-image boundaries -------------------------------------------------

Error ExactFilePreimage::ValidateAliasBoundary() const {
  // Plain entries have no link to check, so they pass at once.
  if (!is_linked_config) return {};
  auto fi = fsutil::Lstat(ImagePath());
  if (!fi.ok()) return Errorf("linked config symlink {} is inaccessible: {}", ImagePath(), fi.error());
  // Compares the link itself, not what it leads to: a link deleted and created again under the
  // same name is refused even if it points to the same target.
  if (!fi->IsSymlink() || IdentityOf(*fi) != link_identity)
    return Error::New(fmt::format("linked config symlink {} identity changed", ImagePath()));
  // The link can be the same one while another link further along its chain leads elsewhere, so
  // the full resolution is compared with the recorded target too.
  auto resolved = ResolveLinks(ImagePath());
  if (!resolved.ok())
    return Errorf("linked config symlink {} target resolution failed: {}", ImagePath(),
                  resolved.error());
  if (pathx::Clean(*resolved) != canonical_target)
    return Error::New(fmt::format("linked config symlink {} retargeted: got {}, want {}", ImagePath(),
                                  *resolved, canonical_target));
  return {};
}

// Checks the anchor, then that the folders between the anchor and the file are those recorded with
// the post-image. On success the caller receives the folder list and owns the handle in parent_fd;
// on failure parent_fd stays -1 and nothing has to be closed.
Error ExactFilePreimage::ValidateTargetBoundary(std::vector<PathIdentity>* parents,
                                               int* parent_fd, AncestorLooks* looks) const {
  if (parent_fd != nullptr) *parent_fd = -1;
  if (Error e = anchor.Validate(looks)) return e;
  int dir = -1;
  // A folder handle is requested just when the caller wants one; otherwise dir stays -1 and the
  // holder below has nothing to close.
  auto walked = anchor.TargetParentIdentities(parent_fd != nullptr ? &dir : nullptr, nullptr, looks);
  if (!walked.ok()) return walked.error();
  // Handed out only once the whole check passed.
  struct Held {
    int fd;
    ~Held() {
      if (fd >= 0) ::close(fd);
    }
  } held{dir};
  // The list is empty until a post-image is registered or loaded, so before that the anchor checks
  // alone decide.
  for (const RelIdentity& r : post_parent_identities) {
    auto it = std::find_if(walked->begin(), walked->end(),
                           [&r](const PathIdentity& w) { return w.path == r.rel; });
    // The walk stops at the first missing folder: one not in it is gone.
    if (it == walked->end())
      return fsutil::NewPathError("lstat", r.rel, fsutil::Errno(ENOENT));
    if (it->identity != r.identity)
      return Error::New(fmt::format("target parent identity changed: {}", r.rel));
  }
  if (parents != nullptr) *parents = std::move(walked).value();
  // The swap puts -1 into the holder, because parent_fd was reset at the top; its destructor then
  // leaves the handed-out descriptor open. On the earlier returns it closes it.
  if (parent_fd != nullptr) std::swap(*parent_fd, held.fd);
  return {};
}

// Adds the link check to the target check for the steps that go forward. The rollbacks call
// ValidateTargetBoundary alone, so a changed link does not stop the real file behind it from being
// put back.
Error ExactFilePreimage::ValidateBoundary(std::vector<PathIdentity>* parents,
                                          int* parent_fd, AncestorLooks* looks) const {
  if (parent_fd != nullptr) *parent_fd = -1;
  if (Error e = ValidateAliasBoundary()) return e;
  return ValidateTargetBoundary(parents, parent_fd, looks);
}

Result<std::vector<RelIdentity>> ExactFilePreimage::CaptureParentIdentities() const {
  auto walked = anchor.TargetParentIdentities();
  if (!walked.ok()) return walked.error();
  std::vector<RelIdentity> out;
  for (PathIdentity& w : *walked) out.push_back({std::move(w.path), w.identity});
  return out;
}

// ---- The journal ------------------------------------------------------------

ExactFileMutationJournal::~ExactFileMutationJournal() { Close(); }

// Prepares the paths known up front and records which of their parent folders exist, before the
// run changes anything. The sink is set first so that each preparation is persisted. One failing
// path closes the anchors opened so far and no journal is returned.
Result<std::unique_ptr<ExactFileMutationJournal>> ExactFileMutationJournal::Begin(
    const std::vector<std::string>& paths, Sink sink, RecoveryOutput out) {
  auto j = std::make_unique<ExactFileMutationJournal>();
  j->sink_ = std::move(sink);
  j->out_ = std::move(out);
  for (const std::string& p : paths) {
    if (Error e = j->PrepareOne(p, true, true)) {
      j->Close();
      return e;
    }
  }
  return j;
}

// A failure leaves the earlier paths prepared. Calling again with the same list is harmless for
// those, since PrepareOne skips a path it already holds.
Error ExactFileMutationJournal::PrepareMutations(const std::vector<std::string>& paths) {
  // Prepared together before any of them is written: what one path's
  // anchor finds on its way holds for the others.
  BatchLooks batch;
  for (const std::string& p : paths)
    if (Error e = PrepareOne(p, false, true, &batch)) return e;
  return {};
}

// The pointer leads to an entry owned by preimages_ through a unique_ptr, so it stays valid when
// the vector grows; Commit ends its life.
ExactFilePreimage* ExactFileMutationJournal::FindPreimage(const std::string& normalized) {
  auto it = by_path_.find(normalized);
  return it == by_path_.end() ? nullptr : it->second;
}

bool ExactFileMutationJournal::Holds(const std::string& normalized) const {
  return by_path_.count(normalized) > 0;
}

bool ExactFileMutationJournal::IntentKnown(const std::string& normalized) const {
  auto it = by_path_.find(normalized);
  return it != by_path_.end() && it->second->intent.has_value();
}

// Hands the sink the entry's index, found by comparing addresses. Announce is true for what must
// be on record before a write (pre-image, intent, rebase) and false for changes to the post-image.
// Without a sink the journal lives in memory alone and this succeeds.
Error ExactFileMutationJournal::Persist(const ExactFilePreimage& changed, bool announce) {
  if (!sink_) return {};
  for (size_t i = 0; i < preimages_.size(); ++i)
    if (preimages_[i].get() == &changed) return sink_(i, announce);
  return {};
}

// Records the state of one path before its first change. With record_parents it also notes the
// real folders above the file; with beside it opens the anchor relative to the entry prepared
// last, when there is one.
Error ExactFileMutationJournal::PrepareOne(const std::string& path, bool record_parents,
                                        bool beside, BatchLooks* batch) {
  if (committed_) return {};
  auto n = NormalizeExactFilePath(path);
  if (!n.ok()) return n.error();
  // The first pre-image stands. Reading the file again on a second preparation could record the
  // run's own write as the state to go back to.
  if (n->empty() || FindPreimage(*n)) return {};
  auto p = std::make_unique<ExactFilePreimage>();
  p->anchor.target = *n;
  const Anchor* like = beside && !preimages_.empty() ? &preimages_.back()->anchor : nullptr;
  if (Error e = like ? p->anchor.OpenBeside(*like, batch) : p->anchor.Open())
    return Errorf("journal exact path {}: {}", *n, e);
  p->image.path = p->anchor.target;
  if (record_parents) {
    // Climbs from the file's folder to the anchor root: for rel "a/b/c.txt" it looks at "a/b" and
    // then "a".
    for (std::string dir = pathx::Dir(p->anchor.rel); dir != "." && dir != "/";
         dir = pathx::Dir(dir)) {
      auto fi = p->anchor.root.Lstat(dir);
      if (!fi.ok()) {
        // A missing folder is left out of the set, which later allows PruneEmptyExactFileParents
        // to remove it if the run creates it.
        if (fsutil::IsNotExist(fi.error())) continue;
        p->anchor.Close();
        return Errorf("journal exact path {}: {}", *n,
                      Errorf("inspect exact parent {} before mutation: {}", dir, fi.error()));
      }
      if (IsRealDir(*fi)) p->preexisting_parents.insert(dir);
    }
  }
  return AdoptPreimage(std::move(p), batch);
}

// Takes over an entry with an open anchor, reads its pre-image, joins an expected intent to it,
// and stores and persists it. On failure the anchor is closed and the journal does not hold the
// path, so the caller must not go on to write the file.
Error ExactFileMutationJournal::AdoptPreimage(std::unique_ptr<ExactFilePreimage> p, BatchLooks* batch) {
  auto img = ReadExactFileAt(*p, true, batch);
  if (!img.ok()) {
    p->anchor.Close();
    return img.error();
  }
  p->image = std::move(img).value();
  // Intents handed in before the path was prepared are joined here and taken off the waiting list,
  // so the first persisted record of the entry already carries them.
  if (auto it = expected_intents_.find(p->ImagePath()); it != expected_intents_.end()) {
    p->intent = std::move(it->second);
    p->intent->path = p->ImagePath();
    // The unchanged intent: the file stays as it is until a later intent
    // says otherwise.
    if (p->intent->existed && p->intent->sha256.empty()) {
      // Copies existence as well as digest and mode: an unchanged intent for a file that is
      // missing becomes an intent of absence.
      p->intent->existed = p->image.existed;
      p->intent->sha256 = p->image.sha256;
      p->intent->mode = p->image.mode;
    }
    expected_intents_.erase(it);
  }
  preimages_.push_back(std::move(p));
  // The key and pointer come from the stored element because p was emptied by the move on the line
  // before.
  by_path_[preimages_.back()->ImagePath()] = preimages_.back().get();
  // An entry that could not be recorded is taken out again. The map is cleaned first, since its
  // key is read from the entry and its pointer would dangle after pop_back.
  if (Error e = Persist(*preimages_.back(), true)) {
    preimages_.back()->anchor.Close();
    by_path_.erase(preimages_.back()->ImagePath());
    preimages_.pop_back();
    return e;
  }
  return {};
}

// Records what the run is about to write, before it writes. After an interruption this lets the
// rollback tell the run's bytes from those of someone else. The path must have been prepared,
// since there is no entry to attach the intent to otherwise.
Error ExactFileMutationJournal::AnnounceIntent(const std::string& path, const FileImage& intent) {
  if (committed_) return {};
  auto n = NormalizeExactFilePath(path);
  if (!n.ok()) return n.error();
  ExactFilePreimage* p = FindPreimage(*n);
  if (p == nullptr)
    return Error::New(fmt::format("journal exact path {}: intent announced before preparation", *n));
  // Kept so that a failed persist puts the earlier intent back, and the journal in memory does not
  // claim more than its record.
  std::optional<FileImage> before = p->intent;
  p->intent = intent;
  p->intent->path = *n;
  // The intent keeps its digest and drops the bytes; later comparisons with an intent go by
  // digest.
  p->intent->data.clear();
  p->intent->has_data = false;
  if (p->intent->existed && p->intent->sha256.empty()) {
    p->intent->existed = p->image.existed;
    p->intent->sha256 = p->image.sha256;
    p->intent->mode = p->image.mode;
  }
  if (Error e = Persist(*p, true)) {
    p->intent = std::move(before);
    return e;
  }
  return {};
}

// Stores intents for paths that are yet to be prepared; AdoptPreimage picks them up. An entry that
// is already in the journal is not touched by this and needs AnnounceIntent. Paths that cannot be
// normalized are passed over without an error, and a second intent for a path replaces the first.
void ExactFileMutationJournal::ExpectIntents(std::map<std::string, FileImage> intents) {
  for (auto& [path, img] : intents) {
    auto n = NormalizeExactFilePath(path);
    if (!n.ok() || n->empty()) continue;
    img.data.clear();
    img.has_data = false;
    expected_intents_[*n] = std::move(img);
  }
}

Error ExactFileMutationJournal::PrepareMutation(const std::string& path) {
  return PrepareOne(path, false, false);
}

// Journals a config reached through a symlink. The entry is keyed by the link's path, while its
// anchor points at the real file, so reads and writes go to that file and the link stays in place.
Error ExactFileMutationJournal::PrepareLinkedConfigMutation(const std::string& alias,
                                                            const std::string& target) {
  if (committed_) return {};
  auto na = NormalizeExactFilePath(alias);
  if (!na.ok()) return na.error();
  auto nt = NormalizeExactFilePath(target);
  if (!nt.ok()) return nt.error();
  std::string canonical = *nt;
  if (!nt->empty()) {
    // If the links cannot be resolved the normalized target is kept; when it does not exist, the
    // look at the target further down reports it.
    if (auto r = ResolveLinks(*nt); r.ok()) canonical = pathx::Clean(*r);
  }
  if (na->empty() || FindPreimage(*na)) return {};
  auto alias_fi = fsutil::Lstat(*na);
  bool alias_is_link = alias_fi.ok() && alias_fi->IsSymlink();
  // When the alias is no link, or there is no separate target, it is journaled as an ordinary file
  // under its own path.
  if (canonical.empty() || canonical == *na || !alias_is_link) return PrepareOne(*na, false, false);
  auto target_fi = fsutil::Lstat(canonical);
  if (!target_fi.ok())
    return Errorf("journal linked config target {}: {}", canonical, target_fi.error());
  // The target is replaced by a rename on write and on restore, which suits a regular file alone.
  if (target_fi->IsSymlink() || !target_fi->IsRegular())
    return Error::New(
        fmt::format("journal linked config target {}: expected a regular file", canonical));
  auto p = std::make_unique<ExactFilePreimage>();
  p->image.path = *na;
  p->is_linked_config = true;
  // The link's identity and resolved target are what ValidateAliasBoundary compares with later.
  p->link_identity = IdentityOf(*alias_fi);
  p->canonical_target = canonical;
  p->anchor.target = canonical;
  if (Error e = p->anchor.Open()) return Errorf("journal linked config target {}: {}", canonical, e);
  return AdoptPreimage(std::move(p));
}

// Stores what the run left at the path, replacing an earlier post-image of it, and records the
// identities of the folders above. It does not check the file, so callers check or capture it
// first.
Error ExactFileMutationJournal::RegisterPostimage(ExactFilePreimage& p, FileImage image,
                                                  std::vector<PathIdentity>* parents) {
  if (parents != nullptr) {
    p.post_parent_identities.clear();
    // Parents already walked by the boundary check are moved in, which saves a second walk and
    // keeps exactly the folders that were checked. The caller's list is used up by this.
    for (PathIdentity& w : *parents) p.post_parent_identities.push_back({std::move(w.path), w.identity});
  } else {
    auto ids = p.CaptureParentIdentities();
    if (!ids.ok())
      return Errorf("journal exact path {}: capture parent identity: {}", p.ImagePath(), ids.error());
    p.post_parent_identities = std::move(ids).value();
  }
  image.path = p.ImagePath();
  // The digest stands for the bytes from here on: every later look at the
  // post-image (the rollback's, the commit's hand-over) compares a file
  // with it, and an install's bytes are not held a second time.
  if (image.has_data) {
    image.data = std::string();
    image.has_data = false;
  }
  postimages_[p.ImagePath()] = std::move(image);
  return Persist(p, false);
}

Error ExactFileMutationJournal::WriteLinkedConfig(const std::string& path, const std::string& data,
                                                  uint32_t mode) {
  if (committed_) return {};
  auto n = NormalizeExactFilePath(path);
  if (!n.ok()) return n.error();
  // The lookup is by the link's path, the same key PrepareLinkedConfigMutation used, not by the
  // target's.
  ExactFilePreimage* p = FindPreimage(*n);
  if (p == nullptr)
    return Error::New(fmt::format("journal linked config {}: no prepared preimage", *n));
  if (Error e = WriteExactFileAtomicRoot(p->anchor.root, p->anchor.rel, data, mode))
    return Errorf("journal linked config write {}: {}", p->anchor.target, e);
  // The post-image is registered before the boundary is checked again. If the link was changed
  // meanwhile, the caller gets an error but the write is on record, so Rollback can still take it
  // back.
  if (Error e = RegisterPostimage(*p, PresentImage(p->ImagePath(), data, mode))) return e;
  if (Error e = p->ValidateBoundary())
    return Errorf("journal linked config {} boundary changed: {}", p->ImagePath(), e);
  return {};
}

// Makes the given content the new state to go back to. The caller passes what it believes the file
// holds now, and the pre-image is replaced only after the boundary and the file itself confirm it.
Error ExactFileMutationJournal::RebaseMutation(const std::string& path, bool existed,
                                               const std::string& data, uint32_t mode) {
  if (committed_) return {};
  auto n = NormalizeExactFilePath(path);
  if (!n.ok()) return n.error();
  if (n->empty()) return {};
  ExactFilePreimage* p = FindPreimage(*n);
  if (p == nullptr)
    return Error::New(fmt::format("journal exact path {}: rebase has no preimage", *n));
  if (Error e = p->ValidateBoundary())
    return Errorf("journal exact path {}: boundary changed during rebase: {}", *n, e);
  FileImage img = existed ? PresentImage(*n, data, mode) : AbsentImage(*n);
  if (Error e = ValidateExactFilePostimage("mutation input rebase", *p, img)) return e;
  auto post = postimages_.find(*n);
  // The run created this file and it still holds the run's own bytes. Keeping the absent pre-image
  // means a rollback removes the file; a rebase would make it restore those bytes instead.
  if (!p->image.existed && post != postimages_.end() && ExactFileImageMatches(post->second, img))
    return {};
  p->image = std::move(img);
  // What is on disk is the base now, so nothing counts as written by the run. Without a post-image
  // an ordinary Rollback leaves the path alone until a new one is registered.
  if (post != postimages_.end()) postimages_.erase(post);
  return Persist(*p, true);
}

// Shared entrance of the registering methods. A null entry without an error means there is nothing
// to register, after a commit or for an empty path, so callers have to test the error and then the
// pointer.
Result<ExactFilePreimage*> ExactFileMutationJournal::ForPostimage(
    const std::string& path, std::vector<PathIdentity>* parents, int* parent_fd) {
  if (committed_) return static_cast<ExactFilePreimage*>(nullptr);
  auto n = NormalizeExactFilePath(path);
  if (!n.ok()) return n.error();
  if (n->empty()) return static_cast<ExactFilePreimage*>(nullptr);
  ExactFilePreimage* p = FindPreimage(*n);
  if (p == nullptr)
    return Error::New(fmt::format("journal exact path {}: postimage has no preimage", *n));
  // Checked before the file is looked at, so that a file in a swapped folder is not taken for the
  // one the run wrote.
  if (Error e = p->ValidateBoundary(parents, parent_fd, looks_))
    return Errorf("journal exact path {}: boundary changed: {}", *n, e);
  return p;
}

Error ExactFileMutationJournal::RegisterWrittenPostimage(const std::string& path,
                                                         const std::string& data, uint32_t mode,
                                                         const std::string& sha256) {
  return RegisterIntended(path, &data, mode, sha256);
}

Error ExactFileMutationJournal::RegisterRemovedPostimage(const std::string& path) {
  return RegisterIntended(path, nullptr, 0, {});
}

// Passes no bytes, which would otherwise read as a removal; the image pointer is what tells a
// present file known by digest from an absent one.
Error ExactFileMutationJournal::RegisterPostimageOf(const FileImage& image) {
  return RegisterIntended(image.path, nullptr, image.mode, image.sha256, &image);
}

// The caller says what it left at path (the bytes, or nullptr for a
// removal); the file must really be so before it counts as zv's.
Error ExactFileMutationJournal::RegisterIntended(const std::string& path, const std::string* data,
                                                 uint32_t mode, const std::string& sha256,
                                                 const FileImage* intended) {
  // The folders checked on the way in are the ones the post-image keeps:
  // nothing of this process changes them in between.
  std::vector<PathIdentity> parents;
  // Must start at -1: ForPostimage can return for a committed journal or an empty path without
  // setting it, and the holder below would close whatever number stood there.
  int dir = -1;
  auto found = ForPostimage(path, &parents, &dir);
  struct Held {
    int fd;
    ~Held() {
      if (fd >= 0) ::close(fd);
    }
  } held{dir};
  if (!found.ok()) return found.error();
  ExactFilePreimage* p = *found;
  if (p == nullptr) return {};
  // The image holds the digest only; the check compares the file with the
  // written bytes themselves.
  FileImage img = intended != nullptr
                      ? (intended->existed ? DigestImage(p->ImagePath(), mode, sha256)
                                           : AbsentImage(p->ImagePath()))
                  : !data ? AbsentImage(p->ImagePath())
                          : DigestImage(p->ImagePath(), mode, sha256.empty() ? Sha256Hex(*data) : sha256);
  // The check closes the folder handle: its number is free again for the
  // descriptors the record opens (a new log after a fold-in).
  const int folder = std::exchange(held.fd, -1);
  // With bytes at hand the file is compared with them directly; for an image known by digest the
  // file is hashed. A mismatch returns before anything is registered, so content of unknown origin
  // is not recorded as the run's.
  if (Error e = ValidateExactFilePostimage("postimage registration", *p, img, folder, data))
    return e;
  return RegisterPostimage(*p, std::move(img), &parents);
}

// Takes whatever the file holds now as the post-image, with no comparison to intended bytes. The
// caller therefore vouches that the content is the run's own; a rollback will replace it.
Error ExactFileMutationJournal::CapturePostimage(const std::string& path) {
  auto found = ForPostimage(path);
  if (!found.ok()) return found.error();
  ExactFilePreimage* p = *found;
  if (p == nullptr) return {};
  auto cap = CaptureExactFileImageAt(*p);
  if (!cap.ok()) return cap.error();
  return RegisterPostimage(*p, std::move(cap).value());
}

// Like CapturePostimage, but a file equal to its pre-image gets no post-image, so a rollback has
// nothing to undo there.
Error ExactFileMutationJournal::CapturePostimageIfChanged(const std::string& path) {
  auto found = ForPostimage(path);
  if (!found.ok()) return found.error();
  ExactFilePreimage* p = *found;
  if (p == nullptr) return {};
  auto cap = CaptureExactFileImageAt(*p);
  if (!cap.ok()) return cap.error();
  if (ExactFileImagesEqual(*cap, p->image)) {
    // An earlier post-image is dropped when the file is back at its pre-image, and the record is
    // rewritten just if there was one to drop.
    if (postimages_.erase(p->ImagePath()) > 0) return Persist(*p, false);
    return {};
  }
  return RegisterPostimage(*p, std::move(cap).value());
}

std::vector<std::string> ExactFileMutationJournal::PostimagePaths() const {
  std::vector<std::string> out;
  for (const auto& [path, img] : postimages_) out.push_back(path);
  return out;
}

std::vector<FileImage> ExactFileMutationJournal::Postimages() const {
  std::vector<FileImage> out;
  for (const auto& [path, img] : postimages_) out.push_back(img);
  return out;
}

// Moves the images out instead of copying them as Postimages does. The journal then has no
// post-images left, so an ordinary Rollback after this restores nothing.
std::vector<FileImage> ExactFileMutationJournal::TakePostimages() {
  std::vector<FileImage> out;
  for (auto& [path, img] : postimages_) out.push_back(std::move(img));
  postimages_.clear();
  return out;
}

// Ends the journal with the files as they are. The flag turns later preparations, registrations
// and Rollback into calls that succeed and do nothing. Close has to run before the entries are
// cleared, since it reaches the anchors through them.
void ExactFileMutationJournal::Commit() {
  committed_ = true;
  Close();
  preimages_.clear();
  by_path_.clear();
  postimages_.clear();
}

// Closes the anchors and keeps the entries. The same anchor can be closed several times, by
// Rollback per entry, here, and again from the destructor, so Anchor::Close has to bear
// repetition.
void ExactFileMutationJournal::Close() {
  for (auto& p : preimages_) p->anchor.Close();
}

namespace {

// visibleExactFileMatches: the file seen through its ordinary path.
bool VisibleMatches(const ExactFilePreimage& p) {
  // Goes by the full path instead of the anchor. Rollback needs this when the folder was swapped:
  // the anchored file may be back at its pre-image while the path leads to another one.
  auto fi = fsutil::Lstat(p.ImagePath());
  // A missing file matches an absent pre-image; a look that failed for another reason matches
  // nothing.
  if (!fi.ok()) return fsutil::IsNotExist(fi.error()) && !p.image.existed;
  if (fi->IsSymlink() || !fi->IsRegular() || !p.image.existed) return false;
  auto data = fsutil::ReadFile(p.ImagePath());
  if (!data.ok()) return false;
  return ExactFileImageMatches(PresentImage(p.ImagePath(), std::move(data).value(), fi->mode), p.image);
}

// Takes lower-case digits alone: "1f2e3d4c" passes, "1F2E3D4C" and "1f2e3d4" do not.
bool IsHex8(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A process killed inside an atomic write of the file leaves its temporary
// sibling; after a restart it belongs to nobody. A killed configuration
// strip (".zv-tmp.<name>.<8 hex>.stage", or ".input" of earlier versions)
// leaves a sibling too: it goes only when its bytes are ones the journal
// proves are zv's (the pre-image, the intent or the post-image), so that a
// file someone else named so stays.
void SweepDeadTemps(const ExactFilePreimage& p, const std::set<std::string>& own_digests) {
  std::string dir = pathx::Dir(p.anchor.rel);
  auto entries = p.anchor.root.ReadDir(dir);
  if (!entries.ok()) return;
  const std::string base = pathx::Base(p.anchor.rel);
  // Two name forms share the same start. This longer one marks the atomic write's temporary files,
  // which are tested first; the shorter one below would fit them as well.
  const std::string prefix = std::string(fsutil::kAtomicTempPrefix) + base + ".tmp-";
  const std::string strip = std::string(fsutil::kAtomicTempPrefix) + base + ".";
  for (const auto& e : *entries) {
    std::string rel = dir == "." ? e.name : dir + "/" + e.name;
    if (e.name.rfind(prefix, 0) == 0 && fsutil::IsUniqueAtomicTempName(e.name)) {
      auto fi = p.anchor.root.Lstat(rel);
      // Removed on its name alone, with no look at its bytes, but only while it is a regular file.
      if (fi.ok() && fi->IsRegular()) (void)p.anchor.root.Remove(rel);
      continue;
    }
    if (e.name.rfind(strip, 0) != 0) continue;
    std::string_view tail = std::string_view(e.name).substr(strip.size());
    const size_t dot = tail.find('.');
    // The eight digits must follow the file's own name directly. While sweeping for "a", a
    // leftover of its sibling "a.b" has the tail "b.1f2e3d4c.stage"; the part before the first dot
    // is "b", so it is passed over. The tail "1f2e3d4c.stage" goes on with the kind "stage".
    if (dot == std::string_view::npos || !IsHex8(tail.substr(0, dot))) continue;
    const std::string_view kind = tail.substr(dot + 1);
    if (kind != "stage" && kind != "input") continue;
    auto fi = p.anchor.root.Lstat(rel);
    if (!fi.ok() || !fi->IsRegular() || fi->IsSymlink()) continue;
    auto f = fsutil::OpenFileNoFollow(p.anchor.root, rel);
    if (!f.ok()) continue;
    auto data = f->file.ReadAll();
    (void)f->file.Close();
    // Content that could not be read, or whose digest is not one of the journal's own, leaves the
    // file in place.
    if (!data.ok() || own_digests.count(Sha256Hex(*data)) == 0) continue;
    (void)p.anchor.root.Remove(rel);
  }
}

}  // namespace

namespace {

// Whether the file holds exactly the bytes the run last announced for it.
bool HoldsAnnouncedIntent(const ExactFilePreimage& p) {
  // Mode is not part of this test: existence and digest decide. Without an intent, or without an
  // open anchor, the answer is no, and Rollback then treats the file as a conflict.
  if (!p.intent || !p.anchor.root.Valid()) return false;
  auto cap = CaptureExactFileImageAt(p);
  return cap.ok() && cap->existed == p.intent->existed &&
         (!cap->existed || cap->sha256 == p.intent->sha256);
}

}  // namespace

// After a restart: a prepared file without a registered post-image.
//
// With the run's intent known (announced before the write), the file is
// put back only while it holds exactly that: then the dead run wrote it.
// A file that holds neither its pre-image nor the intent was changed by
// someone else after the run began (the user editing a file the run never
// reached): it stays as it is, reported, with its earlier content saved
// beside the report so that nothing is lost either way.
//
// Without an intent (a write announced right before it was made, whose
// bytes the announcement did not carry) the dead process may have written
// the file, so the pre-image goes back; what it replaced is saved first
// under its own path, and a file that cannot be saved is left as it is.
Error ExactFileMutationJournal::RollbackUnregistered(ExactFilePreimage& p) {
  if (!p.anchor.root.Valid()) return {};
  // A changed folder is noted and reported as success, so the file is left alone and the rollback
  // does not fail because of it.
  if (Error e = p.ValidateTargetBoundary()) {
    notes_.push_back(fmt::format(
        "left {} as it is: its folder changed after the interrupted run ({})", p.ImagePath(),
        e.Message()));
    return {};
  }
  auto cap = CaptureExactFileImageAt(p);
  if (!cap.ok()) return cap.error();
  // Never written, or already back: the folders the dead run made for a
  // new file go when they are empty (below the anchor, all made since).
  if (ExactFileImageMatches(*cap, p.image))
    return !p.image.existed && !p.is_linked_config ? PruneEmptyExactFileParents(p) : Error();
  // An intended removal counts too: when the intent and the file are both absent there is no
  // digest to compare, and the run is taken as the one that removed it.
  const bool by_run = p.intent && cap->existed == p.intent->existed &&
                      (!cap->existed || cap->sha256 == p.intent->sha256);
  if (p.intent && !by_run) {
    std::string saved_at;
    // A file the run was about to create has no earlier content, so there is nothing to save
    // beside the report.
    if (p.image.existed) {
      std::vector<ExactRollbackConflict> earlier{{p.ImagePath(), "", true, p.image.data, true}};
      auto folder = SaveExactRollbackRecovery(earlier, out_);
      // A failed save does not change the outcome here, because the file is kept anyway; the note
      // then leaves out the place.
      if (folder.ok() && !folder->empty()) saved_at = ExactRollbackRecoveryFile(*folder, 0, p.ImagePath());
    }
    if (!p.image.existed)
      notes_.push_back(fmt::format(
          "kept {} as it is: it was created after the interrupted run began and is not what the "
          "run was writing",
          p.ImagePath()));
    else if (saved_at.empty())
      notes_.push_back(fmt::format(
          "kept {} as it is: it changed after the interrupted run began and is not what the run "
          "was writing",
          p.ImagePath()));
    else
      notes_.push_back(fmt::format(
          "kept {} as it is: it changed after the interrupted run began and is not what the run "
          "was writing; its content from before the run is saved at {}",
          p.ImagePath(), saved_at));
    return {};
  }
  std::string saved_at;
  // Nothing proves these bytes are the run's, so they are saved before being replaced. When by_run
  // holds, the file carries the announced bytes and goes without a copy.
  if (cap->existed && !by_run) {
    std::vector<ExactRollbackConflict> live{{p.ImagePath(), "", true, cap->data, true}};
    auto folder = SaveExactRollbackRecovery(live, out_);
    // The reverse of the case above: here the file would be overwritten or removed, so a failed
    // save stops the restore.
    if (!folder.ok()) {
      notes_.push_back(fmt::format(
          "left {} as it is: its content could not be saved before restoring it ({})", p.ImagePath(),
          folder.error().Message()));
      return {};
    }
    saved_at = ExactRollbackRecoveryFile(*folder, 0, p.ImagePath());
  }
  Error e;
  if (p.image.existed) {
    e = WriteExactFileAtomicRoot(p.anchor.root, p.anchor.rel, p.image.data, p.image.mode);
  } else {
    e = p.anchor.root.Remove(p.anchor.rel);
    // A file that is already gone is the wanted result, and the empty folders above it are still
    // pruned.
    if (e && fsutil::IsNotExist(e)) e = {};
    if (!e && !p.is_linked_config) e = PruneEmptyExactFileParents(p);
  }
  if (e) return e;
  if (saved_at.empty())
    notes_.push_back(fmt::format("restored {} from before the interrupted install", p.ImagePath()));
  else
    notes_.push_back(fmt::format(
        "restored {} from before the interrupted install; the content it replaced is saved at {}",
        p.ImagePath(), saved_at));
  return {};
}

// Takes back the registered changes. A problem with one file does not stop the others: conflicts
// are collected, and of the plain errors the first is kept. Both are joined at the end.
Error ExactFileMutationJournal::Rollback() {
  if (committed_) return {};
  std::vector<ExactRollbackConflict> conflicts;
  Error first;
  auto set_first = [&](Error e) {
    if (e && !first) first = std::move(e);
  };
  // Undoes the entry prepared last first. The test reads i before lowering it, so with three
  // entries the body sees 2, 1, 0 and the unsigned counter does not wrap inside it.
  for (size_t i = preimages_.size(); i-- > 0;) {
    ExactFilePreimage& p = *preimages_[i];
    auto post = postimages_.find(p.ImagePath());
    // Leftovers are swept only in a folder that passed the boundary check. It happens before the
    // restore because a leftover in a folder the run made would keep it from being empty, and
    // pruning would stop there.
    if (recovering_ && p.anchor.root.Valid() && !p.ValidateTargetBoundary()) {
      std::set<std::string> own;
      if (p.image.existed) own.insert(p.image.sha256);
      if (p.intent && p.intent->existed) own.insert(p.intent->sha256);
      if (post != postimages_.end() && post->second.existed) own.insert(post->second.sha256);
      SweepDeadTemps(p, own);
    }
    // No post-image means no confirmed write. In the process that made the journal the file is
    // left as it is; after a restart the dead run may have been cut off before registering, so
    // RollbackUnregistered decides.
    if (post == postimages_.end()) {
      if (recovering_) set_first(RollbackUnregistered(p));
      p.anchor.Close();
      continue;
    }
    if (!p.anchor.root.Valid()) {
      // After a restart an anchor that could not be reopened is a conflict that carries the
      // pre-image's bytes; in the running process it means the journal was closed too early, which
      // is an error.
      if (recovering_)
        conflicts.push_back({p.ImagePath(),
                             "target boundary changed after Zolvane mutation: anchor is unavailable",
                             p.image.existed, p.image.data, false});
      else
        set_first(Error::New(fmt::format("rollback {}: journal anchor already closed", p.ImagePath())));
      continue;
    }
    Error boundary = p.ValidateTargetBoundary();
    auto cap = CaptureExactFileImageAt(p);
    // The file counts as restored if it matches the pre-image through the anchor. When the folder
    // has changed, the ordinary path has to show the pre-image as well, or the user would be told
    // that a different file is back.
    bool already = cap.ok() && ExactFileImageMatches(*cap, p.image) &&
                   (boundary.ok() || VisibleMatches(p));
    if (already) {
      // Folders are pruned just with the boundary intact; otherwise the names could lead to
      // folders that are not the run's.
      if (!p.image.existed && !p.is_linked_config && boundary.ok())
        set_first(PruneEmptyExactFileParents(p));
      p.anchor.Close();
      continue;
    }
    // The file is not written through a changed folder. Its pre-image goes into the conflict
    // instead, so the earlier content is not lost with the journal.
    if (boundary) {
      conflicts.push_back(
          {p.ImagePath(),
           fmt::format("target boundary changed after Zolvane mutation: {}", boundary.Message()),
           p.image.existed, p.image.data, false});
      p.anchor.Close();
      continue;
    }
    // A later write of the run announced its bytes and was cut off before
    // its record: a file holding them is still the run's to take back.
    Error v = ValidateExactFilePostimage("rollback", p, post->second);
    if (v && HoldsAnnouncedIntent(p)) v = Error();
    if (v) {
      // The conflict already carries the path, so the repeated start is cut: "rollback conflict:
      // /srv/a.conf does not match X" becomes "does not match X". A message of another form, such
      // as a failed inspection, stays whole.
      std::string reason = StripPrefix(v.Message(), "rollback conflict: " + post->second.path + " ");
      bool safe = CaptureExactFileImageAt(p).ok();
      conflicts.push_back({p.ImagePath(), reason, p.image.existed, p.image.data, safe});
      p.anchor.Close();
      continue;
    }
    if (p.image.existed) {
      set_first(WriteExactFileAtomicRoot(p.anchor.root, p.anchor.rel, p.image.data, p.image.mode));
    } else {
      Error rm = p.anchor.root.Remove(p.anchor.rel);
      // A file that was already missing falls through to the pruning, like one removed just now.
      if (rm && !fsutil::IsNotExist(rm)) set_first(rm);
      else if (!p.is_linked_config) set_first(PruneEmptyExactFileParents(p));
    }
    p.anchor.Close();
    if (Error e = fault::Hit("installtxn.exact.rollback.after-file")) set_first(e);
  }
  // Set even when files failed or conflicted, so a second Rollback does nothing and cannot run on
  // closed anchors.
  committed_ = true;
  Close();
  Error conflict = NewExactRollbackConflictError(conflicts, out_);
  return backups::JoinErrors({conflict, first});
}

// ---- Persistence ------------------------------------------------------------

namespace {

bool ImageDigestFromJSON(const json::Value& v, const std::string& path, FileImage* out) {
  if (!v.is_object()) return false;
  const json::Value* ex = v.Get("existed");
  const json::Value* mode = v.Get("mode");
  uint64_t m = 0;
  // The mode must be present and numeric even for an absent file, because AppendDigestJSON writes
  // it in both cases.
  if (ex == nullptr || !ex->is_bool() || mode == nullptr || !mode->GetUint64(&m)) return false;
  out->path = path;
  out->existed = ex->as_bool();
  out->mode = static_cast<uint32_t>(m) & 0777;
  out->sha256 = v.GetString("sha256");
  out->has_data = false;
  // A SHA-256 digest is 32 bytes, so 64 hex characters; an existing file without one of that
  // length is refused, while an absent file needs none.
  return !out->existed || out->sha256.size() == 64;
}

}  // namespace

namespace {

void AppendDigestJSON(std::string* out, const FileImage& img) {
  // The doubled braces print as single ones. The mode is written in decimal, so 0644 appears as
  // 420 and reads back as the same bits.
  fmt::format_to(std::back_inserter(*out), "{{\"existed\":{},\"mode\":{},\"sha256\":",
                 img.existed, static_cast<unsigned>(img.mode));
  *out += json::Quote(img.sha256);
  *out += '}';
}

void AppendPostParentsJSON(std::string* out, const ExactFilePreimage& p) {
  *out += '[';
  for (size_t i = 0; i < p.post_parent_identities.size(); ++i) {
    const RelIdentity& r = p.post_parent_identities[i];
    if (i > 0) *out += ',';
    *out += "{\"rel\":";
    *out += json::Quote(r.rel);
    *out += ",\"identity\":";
    AppendIdentityJSON(out, r.identity);
    *out += '}';
  }
  *out += ']';
}

}  // namespace

// Writes just the parts of an entry that a registration changes, under the same key names as in
// the full entry.
void ExactFileMutationJournal::AppendPostJSON(size_t i, std::string* out) const {
  const ExactFilePreimage& p = *preimages_[i];
  *out += "{\"postParentIdentities\":";
  AppendPostParentsJSON(out, p);
  *out += ",\"postimage\":";
  auto post = postimages_.find(p.ImagePath());
  // Null says no post-image was registered. A removal by the run is an object with existed false,
  // and FromJSON keeps the two apart.
  if (post == postimages_.end()) *out += "null";
  else AppendDigestJSON(out, post->second);
  *out += '}';
}

// Writes a full entry. The pre-image's bytes are not in it: copy names the place where they are
// saved, and it is written as an empty string when the file did not exist.
void ExactFileMutationJournal::AppendEntryJSON(size_t i, const std::string& copy, std::string* out,
                                               Anchor::JSONMemo* memo) const {
  const ExactFilePreimage& p = *preimages_[i];
  *out += "{\"path\":";
  *out += json::Quote(p.ImagePath());
  *out += ",\"preimage\":";
  AppendDigestJSON(out, p.image);
  *out += ",\"copy\":";
  *out += json::Quote(p.image.existed ? copy : std::string());
  *out += ",\"anchor\":";
  p.anchor.AppendJSON(out, memo);
  *out += ",\"postParentIdentities\":";
  AppendPostParentsJSON(out, p);
  *out += ",\"preexistingParents\":[";
  bool first = true;
  for (const std::string& d : p.preexisting_parents) {
    if (!first) *out += ',';
    first = false;
    *out += json::Quote(d);
  }
  *out += ']';
  if (p.is_linked_config) {
    *out += ",\"linkedConfig\":{\"canonicalTarget\":";
    *out += json::Quote(p.canonical_target);
    *out += ",\"linkIdentity\":";
    AppendIdentityJSON(out, p.link_identity);
    *out += '}';
  }
  // The key is left out when no intent was announced; on load a missing key and null mean the
  // same.
  if (p.intent) {
    *out += ",\"intent\":";
    AppendDigestJSON(out, *p.intent);
  }
  *out += ",\"postimage\":";
  auto post = postimages_.find(p.ImagePath());
  if (post == postimages_.end()) *out += "null";
  else AppendDigestJSON(out, post->second);
  *out += '}';
}

json::Value ExactFileMutationJournal::ToJSON(
    const std::function<std::string(size_t)>& copy_name) const {
  std::string text = "[";
  // One memo serves the whole list, so it has to outlive the loop over the entries.
  Anchor::JSONMemo memo;
  for (size_t i = 0; i < preimages_.size(); ++i) {
    if (i > 0) text += ',';
    AppendEntryJSON(i, copy_name(i), &text, &memo);
  }
  text += ']';
  auto v = json::Decode(text);
  return v.ok() ? std::move(v).value() : json::Value();
}

// Rebuilds a journal from its record, fetching the saved bytes through read_copy. One malformed
// entry fails the whole load. The result has no sink, so changes made to it are not persisted.
Result<std::unique_ptr<ExactFileMutationJournal>> ExactFileMutationJournal::FromJSON(
    const json::Value& v, const std::function<Result<std::string>(const std::string&)>& read_copy,
    RecoveryOutput out) {
  auto j = std::make_unique<ExactFileMutationJournal>();
  j->out_ = std::move(out);
  if (!v.is_array()) return Error::New("installtxn: malformed exact-file journal");
  for (const json::Value& f : v.as_array()) {
    auto p = std::make_unique<ExactFilePreimage>();
    std::string path = f.GetString("path");
    auto anchor = f.Get("anchor") ? Anchor::FromJSON(*f.Get("anchor"))
                                  : Result<Anchor>(Error::New("missing anchor"));
    if (path.empty() || !anchor.ok() || f.Get("preimage") == nullptr ||
        !ImageDigestFromJSON(*f.Get("preimage"), path, &p->image))
      return Error::New(fmt::format("installtxn: malformed journal entry for {}", path));
    p->anchor = std::move(anchor).value();
    if (p->image.existed) {
      auto data = read_copy(f.GetString("copy"));
      if (!data.ok()) return data.error();
      // The copy must have the recorded digest; a damaged one would otherwise be written over the
      // user's file by the rollback.
      if (Sha256Hex(*data) != p->image.sha256)
        return Error::New(fmt::format("installtxn: saved pre-image of {} is damaged", path));
      // Replaces the digest-only image with one holding the bytes, since Rollback writes the data
      // field back.
      p->image = PresentImage(path, std::move(data).value(), p->image.mode);
    }
    if (const json::Value* pp = f.Get("postParentIdentities"); pp && pp->is_array()) {
      for (const json::Value& r : pp->as_array()) {
        RelIdentity ri{r.GetString("rel"), {}};
        // A folder path that is not local to the anchor, or an identity that does not parse, is
        // refused: the boundary check would have nothing sound to compare with.
        if (!pathx::IsLocal(ri.rel) || !IdentityFromJSON(r.Get("identity"), &ri.identity))
          return Error::New(fmt::format("installtxn: malformed journal entry for {}", path));
        p->post_parent_identities.push_back(std::move(ri));
      }
    }
    // A missing list leaves the set empty, and pruning is then not held back by folders known from
    // before the run.
    if (const json::Value* pre = f.Get("preexistingParents"); pre && pre->is_array())
      for (const json::Value& d : pre->as_array()) p->preexisting_parents.insert(d.as_string());
    if (const json::Value* l = f.Get("linkedConfig"); l && l->is_object()) {
      p->is_linked_config = true;
      p->canonical_target = l->GetString("canonicalTarget");
      if (!IdentityFromJSON(l->Get("linkIdentity"), &p->link_identity))
        return Error::New(fmt::format("installtxn: malformed journal entry for {}", path));
    }
    if (const json::Value* in = f.Get("intent"); in && !in->is_null()) {
      FileImage img;
      if (!ImageDigestFromJSON(*in, path, &img))
        return Error::New(fmt::format("installtxn: malformed journal entry for {}", path));
      p->intent = std::move(img);
    }
    if (const json::Value* post = f.Get("postimage"); post && !post->is_null()) {
      FileImage img;
      if (!ImageDigestFromJSON(*post, path, &img))
        return Error::New(fmt::format("installtxn: malformed journal entry for {}", path));
      j->postimages_[path] = std::move(img);
    }
    // A directory that can no longer be opened counts as a changed boundary.
    (void)p->anchor.Reopen();
    // The raw pointer is taken before the entry moves into the vector. Moving the unique_ptr
    // leaves the entry itself in place, so the pointer in the map stays good.
    j->by_path_[p->ImagePath()] = p.get();
    j->preimages_.push_back(std::move(p));
  }
  return j;
}

}  // namespace zv::installtxn

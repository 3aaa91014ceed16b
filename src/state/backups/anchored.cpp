/*
 * Restores and removes files beneath directories that are held open and identified, so that a path
 * swapped meanwhile is noticed instead of followed. A destination is split into an existing anchor
 * directory and a relative rest. StageAnchoredRestore copies the snapshot data into a temporary
 * file beside the target, the data is flushed, InstallAnchoredRestore renames it into place, and
 * SyncStagedParents makes the rename durable. That order matters: a rename before the flush could
 * leave the final name on incomplete data after a crash. The anchor is checked again at each
 * stage, install and removal.
 */
#include "state/backups/anchored.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"

namespace zv::backups {

namespace {

// "." is refused because it names the anchor directory itself, not a file in it; "/etc/x" and
// "a/../b" fail as well, while "a/b" passes.
bool Unsafe(const std::string& rel) {
  return rel == "." || pathx::IsAbs(rel) || HasDotDotSegment(rel);
}

// fsync of the directory parent (relative to root).
Error SyncDirIn(const fsutil::Root& root, std::string_view parent) {
  auto dir = root.OpenRoot(parent);
  if (!dir.ok()) return dir.error();
  if (::fsync(dir->fd()) != 0)
    return fsutil::NewPathError("fsync", dir->Name(), fsutil::Errno(errno));
  return {};
}

// Two comparisons against the recorded identity: the path must still name that directory, which
// catches a rename or replacement, and the open root must still be it. The three messages let each
// caller name its own kind of anchor.
Error ValidateAnchorAt(const std::shared_ptr<fsutil::Root>& root, const std::string& path,
                       const Identity& identity, std::string_view unanchored,
                       std::string_view changed, std::string_view identity_changed) {
  // A default Identity means that none was recorded, so it must not be compared as if it were
  // real.
  if (!root || !root->Valid() || identity == Identity{}) return Error::New(std::string(unanchored));
  auto fi = fsutil::Lstat(path);
  if (!fi.ok() || fi->IsSymlink() || !fi->IsDir() || IdentityOf(*fi) != identity) {
    Error e = Errorf("{}: {}", std::string(changed), path);
    // The lookup error is attached only if there was one; with a mere mismatch fi holds no error
    // to read.
    return fi.ok() ? e : JoinErrors({e, fi.error()});
  }
  auto self = root->Lstat(".");
  if (!self.ok() || IdentityOf(*self) != identity) {
    Error e = Errorf("{}: {}", std::string(identity_changed), path);
    return self.ok() ? e : JoinErrors({e, self.error()});
  }
  return {};
}

}  // namespace

// Opens an absolute directory one component at a time, refusing symbolic links on the way: for
// /srv/data it opens "/", then "srv" inside it, then "data" inside that. One open of the full path
// would follow links in the middle components.
Result<OpenedRoot> OpenRestoreRootNoFollow(std::string_view path) {
  std::string clean = pathx::Clean(path);
  if (!pathx::IsAbs(clean)) return Errorf("restore root is not absolute: {}", std::string(path));
  const std::string anchor = "/";
  ZV_ASSIGN_OR_RETURN(fsutil::Root top, fsutil::Root::Open(anchor));
  auto cur = std::make_shared<fsutil::Root>(std::move(top));
  auto rel = pathx::Rel(anchor, clean);
  if (!rel.ok() || *rel == ".." || pathx::IsAbs(*rel) || rel->rfind("../", 0) == 0)
    return Errorf("restore root {} escapes filesystem anchor {}", clean, anchor);
  if (clean != anchor) {
    std::string so_far = anchor;
    for (const std::string& comp : pathx::Elements(*rel)) {
      so_far = pathx::Join({so_far, comp});
      auto st = cur->Lstat(comp);
      if (!st.ok()) return st.error();
      if (st->IsSymlink() || !st->IsDir())
        return Errorf("restore root component is not a real directory: {}", so_far);
      auto child = cur->OpenRoot(comp);
      if (!child.ok()) return child.error();
      auto self = child->Lstat(".");
      // The component may be swapped between the Lstat and the open. Comparing the identity of
      // what was opened with what was inspected catches that.
      if (!self.ok() || IdentityOf(*self) != IdentityOf(*st)) {
        Error e = Errorf("restore root component changed while anchoring: {}", comp);
        return self.ok() ? e : JoinErrors({e, self.error()});
      }
      // The next component is looked up in the directory just verified, not through the path
      // again.
      cur = std::make_shared<fsutil::Root>(std::move(child).value());
    }
  }
  auto self = cur->Lstat(".");
  if (!self.ok()) return self.error();
  return OpenedRoot{cur, IdentityOf(*self)};
}

Error AnchoredDestination::ValidateAnchor() const {
  return ValidateAnchorAt(root, anchorPath, identity, "backups: destination is not anchored",
                          "backups: destination anchor changed",
                          "backups: destination root identity changed");
}

std::string AnchoredDestination::JoinedPath() const { return pathx::Join({anchorPath, rel}); }

// Splits dest into the nearest existing directory at or above authority and the rest. With
// authority /srv/app, dest /srv/app/cfg/a and only /srv present, the anchor is /srv and rel is
// "app/cfg/a". The cache hands one open root to destinations that share an anchor.
Result<AnchoredDestination> OpenAnchoredDestinationWithin(std::string_view dest_in,
                                                          std::string_view authority_in,
                                                          AnchorCache& cache) {
  std::string dest = pathx::Clean(dest_in);
  if (!pathx::IsAbs(dest))
    return Errorf("backups: destination is not absolute: {}", std::string(dest_in));
  std::string authority = pathx::Clean(authority_in);
  if (!pathx::IsAbs(authority))
    return Errorf("backups: authority root is not absolute: {}", std::string(authority_in));
  auto within = pathx::Rel(authority, dest);
  // A dest equal to authority gives "." and passes here; if authority is also the anchor, Unsafe
  // rejects it below.
  if (!within.ok() || *within == ".." || HasDotDotSegment(*within))
    return Errorf("backups: destination {} exceeds authority root {}", dest, authority);

  std::string anchor = authority;
  fsutil::FileInfo info;
  // Climbs from authority, not from dest, so directories that already exist below authority stay
  // part of rel.
  for (;;) {
    auto fi = fsutil::Lstat(anchor);
    if (fi.ok()) {
      info = *fi;
      break;
    }
    // Just a missing directory justifies climbing; a permission error, for example, must not
    // silently move the anchor upward.
    if (!fsutil::IsNotExist(fi.error())) return fi.error();
    std::string parent = pathx::Dir(anchor);
    // The parent of "/" is "/" itself, which ends the climb.
    if (parent == anchor)
      return Errorf("backups: no existing destination anchor for {}", std::string(dest_in));
    anchor = parent;
  }
  if (info.IsSymlink() || !info.IsDir())
    return Errorf("backups: destination ancestor is not a real directory: {}", anchor);

  bool opened_here = false;
  auto it = cache.find(anchor);
  if (it == cache.end()) {
    ZV_ASSIGN_OR_RETURN(OpenedRoot opened, OpenRestoreRootNoFollow(anchor));
    it = cache.emplace(anchor, std::move(opened)).first;
    opened_here = true;
  }
  auto rel = pathx::Rel(anchor, dest);
  if (!rel.ok() || Unsafe(*rel)) {
    // Only an entry added by this call is taken out again; an older one may belong to other
    // destinations.
    if (opened_here) cache.erase(it);
    return Errorf("backups: unsafe anchored destination {}", std::string(dest_in));
  }
  return AnchoredDestination{it->second.root, anchor, it->second.identity, *rel};
}

// Must match the names CreateAnchoredTemp makes, since SweepAnchoredTemps deletes by this test.
// The length is 9 + 16 + 4 = 29, as in ".restore.00000000000000ff.tmp"; uppercase hex digits do
// not match.
bool IsAnchoredTempName(std::string_view name) {
  constexpr std::string_view kPrefix = ".restore.";
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() != kPrefix.size() + 16 + kSuffix.size()) return false;
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  if (name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  for (char c : name.substr(kPrefix.size(), 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<AnchoredTemp> CreateAnchoredTemp(const fsutil::Root& root, std::string_view parent) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    ZV_ASSIGN_OR_RETURN(uint64_t r, RandomU64());
    std::string name = fmt::format(".restore.{:016x}.tmp", r);
    std::string rel = parent == "." ? name : pathx::Join({std::string(parent), name});
    // O_EXCL guarantees a new file and never reuses one that is there; a name collision draws
    // another number, up to 16 times. Mode 0600 keeps the content private until
    // StageAnchoredRestore sets the final mode.
    auto f = root.OpenFile(rel, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!f.ok()) {
      if (fsutil::ErrnoOf(f.error()) == EEXIST) continue;
      return f.error();
    }
    // Held until the file is renamed or removed, so a later sweep can tell
    // a live temporary from the leftover of a process that ended.
    LockFd(f->fd());
    return AnchoredTemp{rel, std::move(f).value()};
  }
  return Error::New("backups: could not allocate anchored restore temp file");
}

// Best effort: whatever cannot be listed, opened or locked is left alone, and no error is
// reported.
void SweepAnchoredTemps(const fsutil::Root& root, std::string_view parent) {
  auto names = root.ReadDir(parent);
  if (!names.ok()) return;
  for (const fsutil::DirEntry& ent : *names) {
    if (!IsAnchoredTempName(ent.name)) continue;
    std::string rel = parent == "." ? ent.name : pathx::Join({std::string(parent), ent.name});
    auto f = root.OpenFile(rel, O_RDONLY, 0);
    if (!f.ok()) continue;
    auto st = f->Stat();
    // A failed lock means a running restore still holds the file, so it must stay.
    if (!st.ok() || !st->IsRegular() || !TryLockFd(f->fd())) continue;
    // The name may have been given to another file since the open; it is removed only if it still
    // names the file locked here.
    auto again = root.Lstat(rel);
    if (again.ok() && IdentityOf(*again) == IdentityOf(*st)) (void)root.Remove(rel);
  }
}

StagedRestore::~StagedRestore() {
  // After the rename tmp_rel no longer belongs to this object, so an installed file is left alone.
  // dest is a plain pointer, so the destination must outlive this object.
  if (installed || dest == nullptr || tmp_rel.empty()) return;
  if (tmp.is_open()) (void)tmp.Close();
  (void)dest->root->Remove(tmp_rel);
}

// Leaves a checked copy beside the target but does not flush it: the caller must sync the file, or
// call FlushStagedRestores, before installing. The result points to dest, which must stay alive
// and in place.
Result<std::unique_ptr<StagedRestore>> StageAnchoredRestore(const fsutil::Root& data_root,
                                                            const FileEntry& entry,
                                                            const AnchoredDestination& dest) {
  ZV_TRY_STATUS(dest.ValidateAnchor());
  const std::string& shown = entry.RelPath;
  std::string name = pathx::Clean(entry.RelPath);
  if (Unsafe(name)) return Corrupt(shown);
  auto st = data_root.Lstat(name);
  if (!st.ok() || !st->IsRegular()) {
    Error e = Corrupt("invalid snapshot data " + shown);
    return st.ok() ? e : JoinErrors({e, st.error()});
  }
  ZV_ASSIGN_OR_RETURN(fsutil::File data, data_root.OpenFile(name, O_RDONLY, 0));
  auto opened = data.Stat();
  // Compares the open file with the one inspected, so data swapped in between is refused.
  if (!opened.ok() || !opened->IsRegular() || IdentityOf(*opened) != IdentityOf(*st))
    return Corrupt("snapshot data changed while opening " + shown);

  std::string parent = pathx::Dir(dest.rel);
  if (parent != ".") ZV_TRY_STATUS(dest.root->MkdirAll(parent, 0750));
  ZV_ASSIGN_OR_RETURN(AnchoredTemp tmp, CreateAnchoredTemp(*dest.root, parent));
  // From here on the object owns the temporary, and each early return below removes it through the
  // destructor.
  auto staged = std::make_unique<StagedRestore>();
  staged->dest = &dest;
  staged->tmp_rel = tmp.rel;
  staged->tmp = std::move(tmp.file);

  Sha256 md;
  std::vector<char> buf(32768);
  for (;;) {
    ssize_t n = ::read(data.fd(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsutil::NewPathError("read", data.name(), fsutil::Errno(errno));
    }
    if (n == 0) break;
    md.Update(buf.data(), static_cast<size_t>(n));
    ZV_TRY_STATUS(staged->tmp.Write(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
  // The digest covers the very bytes written to the temporary, so a snapshot altered after an
  // earlier check is caught before anything is installed.
  if (md.HexDigest() != entry.SHA256)
    return Corrupt("snapshot data hash changed before restore for " + shown);
  auto again = data_root.Lstat(name);
  if (!again.ok() || IdentityOf(*again) != IdentityOf(*opened))
    return Corrupt("snapshot data pathname changed during restore for " + shown);
  // Only the permission bits are kept: 04755 becomes 0755. Setting them explicitly also avoids the
  // umask, which would limit a mode given at creation.
  ZV_TRY_STATUS(staged->tmp.Chmod(entry.Mode & 0777));
  ZV_TRY_STATUS(fault::Hit(kRestoreTempWrittenPoint));
  return staged;
}

Error FlushStagedRestores(const std::vector<std::unique_ptr<StagedRestore>>& staged) {
  std::set<uint64_t> devices;
  for (const auto& s : staged) {
    // One syncfs for each distinct device among the anchors replaces a flush per file: five files
    // whose anchors lie on two devices take two calls.
    if (!devices.insert(s->dest->identity.dev).second) continue;
    if (::syncfs(s->tmp.fd()) != 0)
      return fsutil::NewPathError("syncfs", s->dest->anchorPath, fsutil::Errno(errno));
  }
  return {};
}

// Expects flushed data. The precondition runs as late as possible, and if it fails the destination
// is untouched and the temporary is left to the destructor.
Error InstallAnchoredRestore(StagedRestore& staged, const Precondition& precondition) {
  const AnchoredDestination& dest = *staged.dest;
  ZV_TRY_STATUS(dest.ValidateAnchor());
  if (precondition) ZV_TRY_STATUS(precondition());
  ZV_TRY_STATUS(fault::Hit(kRestoreBeforeRenamePoint));
  ZV_TRY_STATUS(fsutil::RenameReplacingInRoot(*dest.root, staged.tmp_rel, dest.rel));
  // Set before Close, which can fail: the file is already in place, and SyncStagedParents must
  // still count it.
  staged.installed = true;
  ZV_TRY_STATUS(staged.tmp.Close());
  return fault::Hit(kRestoreAfterRenamePoint);
}

Error SyncStagedParents(const std::vector<std::unique_ptr<StagedRestore>>& staged) {
  std::set<std::pair<const fsutil::Root*, std::string>> seen;
  for (const auto& s : staged) {
    // Entries that were never renamed changed no final name, so a partly installed batch can be
    // passed too.
    if (!s->installed) continue;
    std::string parent = pathx::Dir(s->dest->rel);
    // a/x and a/y under one root share a single fsync; the same directory reached through two
    // separate roots is synced twice.
    if (seen.insert({s->dest->root.get(), parent}).second)
      ZV_TRY_STATUS(SyncDirIn(*s->dest->root, parent));
  }
  return {};
}

// The single-file form of the sequence, with an fsync of that one file in place of syncfs. The
// vector owns the staged file, so a failure on the way also cleans up the temporary.
Error RestoreOneAnchoredFromRootWithPrecondition(const fsutil::Root& data_root,
                                                 const FileEntry& entry,
                                                 const AnchoredDestination& dest,
                                                 const Precondition& precondition) {
  std::vector<std::unique_ptr<StagedRestore>> staged;
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<StagedRestore> one,
                      StageAnchoredRestore(data_root, entry, dest));
  staged.push_back(std::move(one));
  ZV_TRY_STATUS(staged.front()->tmp.Sync());
  ZV_TRY_STATUS(InstallAnchoredRestore(*staged.front(), precondition));
  return SyncStagedParents(staged);
}

// Brings back the absence of a file that the backup recorded as not existing.
Error RemoveAbsentAnchoredWithPrecondition(std::string_view absent_path,
                                           const AnchoredDestination& dest,
                                           const Precondition& precondition) {
  ZV_TRY_STATUS(dest.ValidateAnchor());
  if (precondition) ZV_TRY_STATUS(precondition());
  ZV_TRY_STATUS(fault::Hit(kRestoreBeforeRemovePoint));
  auto st = dest.root->Lstat(dest.rel);
  if (!st.ok()) {
    // Already gone counts as success, so a repeated run passes; nothing changed, so no directory
    // is synced.
    if (fsutil::IsNotExist(st.error())) return {};
    return st.error();
  }
  // Lstat does not follow links, so a symbolic link to a directory is not refused here: the link
  // itself is removed.
  if (st->IsDir())
    return Errorf("backups: refuse to remove directory recorded as absent file: {}",
                  std::string(absent_path));
  ZV_TRY_STATUS(dest.root->Remove(dest.rel));
  // Without this sync a crash could bring the removed name back.
  return SyncDirIn(*dest.root, pathx::Dir(dest.rel));
}

Error ExactRestoreTarget::ValidateAnchor() const {
  return ValidateAnchorAt(
      root, parentPath, identity, "backups: exact restore target is not anchored",
      "backups: exact restore parent changed", "backups: exact restore anchor identity changed");
}

// Closes the shared root itself, so other holders of the pointer lose it too. A second call does
// nothing, and ValidateAnchor then reports the target as not anchored.
void ExactRestoreTarget::Close() {
  if (root) (void)root->Close();
  root.reset();
}

// Unlike OpenAnchoredDestinationWithin it needs the parent directory to exist: /etc/app/x.conf is
// held as an open /etc/app and the name "x.conf". The file itself is not looked at, so it may be
// missing.
Result<ExactRestoreTarget> OpenExactTarget(std::string_view path) {
  std::string clean = pathx::Clean(path);
  if (!pathx::IsAbs(clean) || clean == "/")
    return Errorf("backups: invalid exact restore path {}", std::string(path));
  std::string parent = pathx::Dir(clean);
  auto opened = OpenRestoreRootNoFollow(parent);
  if (!opened.ok())
    return Errorf("backups: anchor exact restore parent {}: {}", parent, opened.error());
  return ExactRestoreTarget{opened->root, parent, opened->identity, pathx::Base(clean)};
}

}  // namespace zv::backups

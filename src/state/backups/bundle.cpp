// Bundle snapshots: whole roots and exact files in one snapshot, read
// through anchored handles and re-checked around every copy.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "state/backups/anchored.h"
#include "state/backups/capture.h"
#include "state/backups/commit.h"
#include "state/backups/scope.h"
#include "state/backups/util.h"
#include "state/backups/verify.h"
#include "platform/fsutil/errors.h"

namespace zv::backups {

namespace {

struct NormalizedBundle {
  std::vector<std::string> capture_roots;
  std::vector<std::string> bundle_roots;
  std::vector<std::string> exact_files;
  std::map<std::string, std::string> digest_by_key;  // of exact files, by canonical key
};

void SortByKey(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return CanonicalManifestPathKey(a) < CanonicalManifestPathKey(b);
  });
}

Result<NormalizedBundle> NormalizeBundlePaths(const std::vector<std::string>& roots,
                                              const std::vector<std::string>& file_roots,
                                              const std::vector<std::string>& exact,
                                              const std::map<std::string, std::string>& digests) {
  ZV_ASSIGN_OR_RETURN(RestoreScope scope, ResolveRestoreScope());
  NormalizedBundle out;
  ZV_ASSIGN_OR_RETURN(out.capture_roots, NormalizeExplicitBundleRoots(roots));
  std::vector<std::string> all = roots;
  all.insert(all.end(), file_roots.begin(), file_roots.end());
  ZV_ASSIGN_OR_RETURN(out.bundle_roots, NormalizeExplicitBundleRoots(all));
  std::set<std::string> keys;
  // Exact files share few folders: each is resolved once for the batch.
  DestinationResolver resolver;
  for (const std::string& f : exact) {
    ZV_ASSIGN_OR_RETURN(std::string c, resolver.Canonical(f));
    std::string key = CanonicalManifestPathKey(c);
    if (!keys.insert(key).second) continue;
    out.exact_files.push_back(c);
    if (auto d = digests.find(f); d != digests.end()) out.digest_by_key.emplace(key, d->second);
  }
  SortByKey(out.exact_files);
  std::vector<ScopeDir> scope_roots = scope.roots;
  for (size_t i = 0; i < out.bundle_roots.size(); ++i)
    scope_roots.push_back({out.bundle_roots[i], fmt::format("bundle-root-{:06d}", i)});
  for (const std::string& f : out.exact_files)
    ZV_TRY_STATUS(AssertCanonicalSrcInScope(f, scope_roots, scope.files));
  return out;
}

// Copies an open source into a new file of the staging folder (created
// exclusively, its folder made already), 32 KiB at a time, and returns the
// digest and size of what was written. Safe to run on several threads.
Result<FileHash> CopyNew(Staging& st, int src_fd, const std::string& rel_path) {
  std::string dst = pathx::Join({st.data, rel_path});
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return fsutil::NewPathError("open", dst, fsutil::Errno(errno));
  fsutil::File copy(out, dst);
  Sha256 md;
  int64_t size = 0;
  static constexpr size_t kChunk = 32768;
  thread_local std::unique_ptr<char[]> buf(new char[kChunk]);  // not zeroed per file
  for (;;) {
    ssize_t n = ::read(src_fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsutil::NewPathError("read", rel_path, fsutil::Errno(errno));
    }
    if (n == 0) break;
    md.Update(buf.get(), static_cast<size_t>(n));
    ZV_TRY_STATUS(copy.Write(std::string_view(buf.get(), static_cast<size_t>(n))));
    size += n;
  }
  ZV_TRY_STATUS(st.sync.Add(std::move(copy)));
  return FileHash{md.HexDigest(), size};
}

// CopyNew into a folder made first.
Result<FileHash> CopyInto(Staging& st, int src_fd, const std::string& rel_path) {
  ZV_TRY_STATUS(st.MakeParents(rel_path));
  return CopyNew(st, src_fd, rel_path);
}

// The source hashed again from its start.
Result<FileHash> Rehash(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0)
    return fsutil::NewPathError("seek", "source", fsutil::Errno(errno));
  return HashFd(fd);
}

bool SameStable(const fsutil::FileInfo& a, const fsutil::FileInfo& b) {
  return IdentityOf(a) == IdentityOf(b) && a.size == b.size && a.mtime == b.mtime;
}

// A file's folder, opened once from the root's handle without following a
// link: its files are looked at and opened through it. A look that fails
// there is made again from the root, which words the error as it is.
struct RootedFolder {
  const fsutil::Root& root;
  const fsutil::Root* dir;  // nullptr: every look goes from the root

  Result<fsutil::FileInfo> Lstat(const std::string& rel, const std::string& name) const {
    if (dir != nullptr)
      if (auto fi = dir->Lstat(name); fi.ok()) return fi;
    return root.Lstat(rel);
  }
  // Without waiting: a pipe put in the file's place after the look is
  // refused by the identity check instead of blocking the capture.
  Result<fsutil::File> Open(const std::string& rel, const std::string& name) const {
    if (dir != nullptr)
      if (auto f = dir->OpenFile(name, O_RDONLY | O_NONBLOCK, 0); f.ok()) return f;
    return root.OpenFile(rel, O_RDONLY | O_NONBLOCK, 0);
  }
};

// One file of a root, through the handle of its folder; first is the look
// the walk took of it there, which found a regular file. What is opened
// must be that file, the name must still lead to it once it is copied, and
// read again from its start it must give the same bytes with its size and
// mtime unchanged.
Result<FileEntry> CopyRootedBundleFile(Staging& st, const RootedFolder& dir,
                                       const std::string& name, const fsutil::FileInfo& first,
                                       const std::string& root_path, const std::string& rel,
                                       const std::string& rel_path) {
  ZV_ASSIGN_OR_RETURN(fsutil::File src, dir.Open(rel, name));
  auto opened = src.Stat();
  if (!opened.ok() || !opened->IsRegular() || IdentityOf(*opened) != IdentityOf(first))
    return Errorf("backups: rooted bundle file changed while opening: {}", rel);
  ZV_ASSIGN_OR_RETURN(FileHash copied, CopyInto(st, src.fd(), rel_path));
  const std::string& copy_hash = copied.hex;
  ZV_TRY_STATUS(fault::Hit(kCaptureRootFileCopiedPoint));
  auto after = dir.Lstat(rel, name);
  if (!after.ok() || IdentityOf(*after) != IdentityOf(*opened))
    return Errorf("backups: rooted bundle file changed during capture: {}", rel);
  ZV_ASSIGN_OR_RETURN(FileHash again, Rehash(src.fd()));
  auto last = src.Stat();
  if (!last.ok() || !SameStable(*last, *opened) || again.hex != copy_hash)
    return Errorf("backups: rooted bundle file mutated during capture: {}", rel);
  return FileEntry{rel_path, pathx::Join({root_path, rel}), copy_hash, opened->mode & 0777,
                   again.size};
}

// The walk of one root through its handle.
struct RootedWalker {
  const ctx::Context& ctx;
  Staging& st;
  const ExactRestoreTarget& anchor;  // NOLINT(readability-identifier-naming)
  const std::string& root_path;
  const std::string& prefix;
  const std::vector<std::string>& excludes;
  std::vector<FileEntry>& out;

  Error Dir(const std::string& rel) {
    ZV_ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> ents, anchor.root->ReadDir(rel));
    std::optional<fsutil::Root> sub;
    if (rel != ".")
      if (auto opened = anchor.root->OpenRoot(rel); opened.ok()) sub = std::move(opened).value();
    const RootedFolder dir{*anchor.root, rel == "." ? anchor.root.get() : sub ? &*sub : nullptr};
    std::sort(ents.begin(), ents.end(),
              [](const fsutil::DirEntry& a, const fsutil::DirEntry& b) { return a.name < b.name; });
    bool copied = false;
    for (const fsutil::DirEntry& ent : ents) {
      ZV_TRY_STATUS(ctx.Err());
      std::string child = rel == "." ? ent.name : rel + "/" + ent.name;
      ZV_ASSIGN_OR_RETURN(fsutil::FileInfo fi, dir.Lstat(child, ent.name));
      std::string abs = pathx::Join({root_path, child});
      if (fi.IsDir()) {
        if (ExcludedPath(abs, excludes) || IsSnapshotSkipDirName(ent.name)) continue;
        ZV_TRY_STATUS(Dir(child));
        continue;
      }
      if (fi.IsSymlink() || !fi.IsRegular() || ExcludedPath(abs, excludes) ||
          SnapshotControlFile(root_path, child))
        continue;
      ZV_ASSIGN_OR_RETURN(FileEntry e, CopyRootedBundleFile(st, dir, ent.name, fi, root_path,
                                                            child, prefix + "/" + child));
      out.push_back(std::move(e));
      copied = true;
    }
    // The files are read through handles, so a root moved meanwhile cannot
    // lead the reads elsewhere; that the root still stands where it was
    // found is checked once its files were copied, folder by folder (and
    // once more when the walk ends), rather than after every file.
    if (copied) ZV_TRY_STATUS(anchor.ValidateAnchor());
    return {};
  }
};

Result<std::vector<FileEntry>> CaptureDirRootedWithExcludes(
    const ctx::Context& ctx, Staging& st, const std::string& root, const std::string& prefix,
    const std::vector<std::string>& excludes) {
  std::vector<FileEntry> out;
  auto opened = OpenRestoreRootNoFollow(root);
  if (!opened.ok()) {
    if (fsutil::IsNotExist(opened.error())) return out;
    return opened.error();
  }
  ExactRestoreTarget anchor{opened->root, pathx::Clean(root), opened->identity, "."};
  std::vector<std::string> clean = CleanAbsExcludes(excludes);
  ZV_TRY_STATUS(anchor.ValidateAnchor());
  RootedWalker w{ctx, st, anchor, anchor.parentPath, prefix, clean, out};
  Error err = w.Dir(".");
  if (!err) err = anchor.ValidateAnchor();
  anchor.Close();
  if (err) return err;
  return out;
}

struct ExactCapture {
  bool absent = false;
  FileEntry entry;
};

// The folder of the exact files being captured, opened once for all of
// them (they sort next to each other): each file is looked at and opened
// through its handle, never through a link. That the folder still stands
// where it was found is proven right after it is opened and again once its
// files were copied, before the next folder is opened, rather than around
// every file: the reads go through the handle, so a folder moved meanwhile
// cannot lead them elsewhere, and the move still fails the capture.
class ExactFolder {
 public:
  ExactFolder() = default;
  ExactFolder(const ExactFolder&) = delete;
  ExactFolder& operator=(const ExactFolder&) = delete;
  ~ExactFolder() { Close(); }

  // The open folder of path; nullptr when the folder does not exist.
  Result<const ExactRestoreTarget*> For(const std::string& path) {
    const std::string parent = pathx::Dir(pathx::Clean(path));
    if (open_ && parent == parent_) return target_.get();
    ZV_TRY_STATUS(Leave());
    auto target = OpenExactTarget(path);
    if (!target.ok() && !fsutil::IsNotExist(target.error())) return target.error();
    open_ = true;
    parent_ = parent;
    if (!target.ok()) return nullptr;
    target_ = std::make_unique<ExactRestoreTarget>(std::move(target).value());
    ZV_TRY_STATUS(target_->ValidateAnchor());
    return target_.get();
  }
  // Proves the open folder once more and closes it.
  Error Leave() {
    Error e = target_ ? target_->ValidateAnchor() : Error();
    Close();
    return e;
  }

 private:
  void Close() {
    if (target_) target_->Close();
    target_.reset();
    open_ = false;
  }

  bool open_ = false;
  std::string parent_;
  std::unique_ptr<ExactRestoreTarget> target_;
};

// One exact file, through its folder's handle. What is opened must be the
// regular file the look found there, and once copied its size, mtime and
// mode must be unchanged and its name must still lead to it. The copy's
// digest must then equal the one the caller knows the file by (expected);
// without one the file is read again from its start and must give the same
// bytes.
Result<ExactCapture> CaptureExactFileIn(Staging& st, ExactFolder& folder,
                                        const std::string& path, const std::string& rel_path,
                                        const std::string& expected) {
  ZV_ASSIGN_OR_RETURN(const ExactRestoreTarget* target, folder.For(path));
  if (target == nullptr) {
    auto now = fsutil::Lstat(path);
    if (now.ok()) return Errorf("backups: exact snapshot parent changed while anchoring: {}", path);
    if (!fsutil::IsNotExist(now.error())) return now.error();
    if (!expected.empty())
      return Errorf("backups: exact snapshot file changed since it was read: {}", path);
    return ExactCapture{true, {}};
  }
  const fsutil::Root& root = *target->root;
  const std::string leaf = pathx::Base(pathx::Clean(path));
  auto first = root.Lstat(leaf);
  if (!first.ok()) {
    if (!fsutil::IsNotExist(first.error())) return first.error();
    if (!expected.empty())
      return Errorf("backups: exact snapshot file changed since it was read: {}", path);
    return ExactCapture{true, {}};
  }
  if (!first->IsRegular())
    return Errorf("backups: exact snapshot path is not a regular file: {}", path);
  ZV_ASSIGN_OR_RETURN(fsutil::File src, root.OpenFile(leaf, O_RDONLY, 0));
  auto opened = src.Stat();
  if (!opened.ok() || !opened->IsRegular() || IdentityOf(*opened) != IdentityOf(*first))
    return Errorf("backups: exact snapshot file changed while opening: {}", path);
  ZV_ASSIGN_OR_RETURN(FileHash copied, CopyNew(st, src.fd(), rel_path));
  ZV_TRY_STATUS(fault::Hit(kCaptureExactFileCopiedPoint));
  auto mutated = [&](const fsutil::FileInfo& fi) {
    return !SameStable(fi, *opened) || fi.mode != opened->mode;
  };
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo second, src.Stat());
  auto leaf_now = root.Lstat(leaf);
  bool changed = !leaf_now.ok() || mutated(second) || IdentityOf(*leaf_now) != IdentityOf(*opened);
  if (!expected.empty()) {
    if (copied.hex != expected)
      return Errorf("backups: exact snapshot file changed since it was read: {}", path);
  } else if (!changed) {
    ZV_ASSIGN_OR_RETURN(FileHash again, Rehash(src.fd()));
    ZV_ASSIGN_OR_RETURN(fsutil::FileInfo third, src.Stat());
    changed = mutated(third) || again.hex != copied.hex;
  }
  if (changed) return Errorf("backups: exact snapshot file mutated during capture: {}", path);
  return ExactCapture{false,
                      FileEntry{rel_path, path, copied.hex, opened->mode & 0777, copied.size}};
}

// At most this many threads copy a bundle's exact files, a stretch of at
// least this many each: the sorted list is cut in stretches, so a folder's
// files mostly fall to one thread.
constexpr size_t kExactThreads = 4;
constexpr size_t kExactPerThread = 64;

// The exact files, copied a stretch per thread, each with its own folder
// handle, into files/<index>. The captures come back in list order, or the
// first failure in that order (each stretch stops at its first), as copying
// them one after the other gives.
Result<std::vector<ExactCapture>> CaptureExactFiles(const ctx::Context& ctx, Staging& st,
                                                    const NormalizedBundle& norm) {
  const size_t n = norm.exact_files.size();
  std::vector<ExactCapture> got(n);
  if (n == 0) return got;
  ZV_TRY_STATUS(st.MakeParents("files/000000"));
  std::vector<Error> errs(n);
  const size_t stretches = std::max<size_t>(1, std::min(kExactThreads, n / kExactPerThread));
  parallel::ForEach(stretches, stretches, [&](size_t s) {
    ExactFolder folder;
    const size_t end = (s + 1) * n / stretches;
    for (size_t j = s * n / stretches; j < end; ++j) {
      if ((errs[j] = ctx.Err())) return;
      const std::string& path = norm.exact_files[j];
      auto digest = norm.digest_by_key.find(CanonicalManifestPathKey(path));
      auto one = CaptureExactFileIn(
          st, folder, path, fmt::format("files/{:06d}", j),
          digest == norm.digest_by_key.end() ? std::string() : digest->second);
      if (!one.ok()) {
        errs[j] = one.error();
        return;
      }
      got[j] = std::move(one).value();
    }
    errs[end - 1] = folder.Leave();
  });
  for (const Error& e : errs)
    if (e) return e;
  return got;
}

bool SameCanonicalPaths(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::set<std::string> ka, kb;
  for (const std::string& p : a) ka.insert(CanonicalManifestPathKey(p));
  for (const std::string& p : b) kb.insert(CanonicalManifestPathKey(p));
  for (const std::string& k : ka)
    if (!kb.count(k)) return false;
  for (const std::string& k : kb)
    if (!ka.count(k)) return false;
  return true;
}

// Walks one live root against the recorded files; false at the first file
// that is not recorded exactly so.
bool TreeMatchesRecorded(const ctx::Context& ctx, const std::string& root, const std::string& dir,
                         const std::string& rel, const std::map<std::string, FileEntry>& index,
                         size_t* count) {
  auto listed = SortedDirNames(dir);
  if (!listed.ok()) return false;
  const std::vector<std::string>& names = *listed;
  for (const std::string& name : names) {
    if (ctx.Done()) return false;
    std::string abs = pathx::Join({dir, name});
    std::string child_rel = rel.empty() ? name : rel + "/" + name;
    auto fi = fsutil::Lstat(abs);
    if (!fi.ok()) return false;
    if (fi->IsDir()) {
      if (IsSnapshotSkipDirName(name)) continue;
      if (!TreeMatchesRecorded(ctx, root, abs, child_rel, index, count)) return false;
      continue;
    }
    if (!fi->IsRegular() || SnapshotControlFile(root, child_rel)) continue;
    auto it = index.find(CanonicalManifestPathKey(abs));
    if (it == index.end()) return false;
    if (it->second.Size != fi->size || it->second.Mode != (fi->mode & 0777)) return false;
    auto h = HashFile(abs);
    if (!h.ok() || h->hex != it->second.SHA256) return false;
    ++*count;
  }
  return true;
}

Error RefreshBundleRecency(const ctx::Context& ctx, const BackupID& id) {
  ZV_ASSIGN_OR_RETURN(std::string dir, FindSnapshotDir(id));
  ZV_ASSIGN_OR_RETURN(FileLock lock, AcquireRegistryLockWithRetry(ctx, std::chrono::seconds(2)));
  ZV_ASSIGN_OR_RETURN(BackupRecord rec, ReadManifest(dir));
  rec.CreatedAt = std::chrono::system_clock::now();
  ZV_TRY_STATUS(PrepareManifestForCommitWithHook(rec));
  ZV_TRY_STATUS(WriteManifest(dir, rec));
  return lock.Unlock();
}

}  // namespace

Result<std::vector<std::string>> NormalizeExplicitBundleRoots(
    const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  std::set<std::string> keys;
  for (const std::string& r : roots) {
    ZV_ASSIGN_OR_RETURN(std::string c, CanonicalRestorePath(r));
    if (!pathx::IsAbs(c) || pathx::Dir(c) == c)
      return Errorf("backups: unsafe explicit bundle root: {}", r);
    if (keys.insert(CanonicalManifestPathKey(c)).second) out.push_back(c);
  }
  SortByKey(out);
  return out;
}

Result<BackupID> SnapshotBundle(const ctx::Context& ctx, const SnapshotBundleOptions& opts) {
  std::vector<std::string> excludes;
  for (const std::string& ex : opts.Excludes) {
    auto c = CanonicalRestorePath(ex);
    if (!c.ok()) return Errorf("backups: canonicalize exclude {}: {}", ex, c.error());
    excludes.push_back(*c);
  }
  ZV_ASSIGN_OR_RETURN(NormalizedBundle norm, NormalizeBundlePaths(opts.Roots, opts.FileRoots,
                                                                  opts.ExactFiles,
                                                                  opts.ExactDigests));
  if (norm.capture_roots.empty() && norm.exact_files.empty() && !opts.AllowEmpty) return BackupID{};
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Staging> st, BeginStaging(/*plain_errors=*/true));
  std::set<std::string> exact_keys;
  for (const std::string& f : norm.exact_files) exact_keys.insert(CanonicalManifestPathKey(f));
  BackupRecord rec;
  for (size_t i = 0; i < norm.capture_roots.size(); ++i) {
    ZV_ASSIGN_OR_RETURN(std::vector<FileEntry> got,
                        CaptureDirRootedWithExcludes(ctx, *st, norm.capture_roots[i],
                                                     fmt::format("roots/{:06d}", i), excludes));
    for (FileEntry& e : got)
      if (!exact_keys.count(CanonicalManifestPathKey(e.SrcAbs))) rec.Files.push_back(std::move(e));
  }
  ZV_ASSIGN_OR_RETURN(std::vector<ExactCapture> exact, CaptureExactFiles(ctx, *st, norm));
  for (size_t j = 0; j < exact.size(); ++j) {
    if (exact[j].absent)
      rec.AbsentFiles.push_back(norm.exact_files[j]);
    else
      rec.Files.push_back(std::move(exact[j].entry));
  }
  rec.Label = opts.Label;
  rec.BundleRoots = norm.bundle_roots;
  rec.Protected = opts.Protected;
  if (!opts.ScopeRoot.empty()) {
    auto scope = NormalizeExplicitBundleRoots({opts.ScopeRoot});
    if (scope.ok() && scope->size() == 1) {
      rec.ScopeRoot = scope->front();
      if (!RestoresWithinScopeRoot(rec)) rec.ScopeRoot.clear();
    }
  }
  return CommitStaging(ctx, *st, std::move(rec), opts.RetainIDs, /*plain_errors=*/true);
}

bool RestoresWithinScopeRoot(const BackupRecord& rec) {
  if (rec.ScopeRoot.empty() || rec.BundleRoots.empty()) return false;
  const std::string scope = pathx::Clean(rec.ScopeRoot);
  if (!pathx::IsAbs(scope) || scope == "/") return false;
  for (const std::string& r : rec.BundleRoots) {
    const std::string c = pathx::Clean(r);
    if (c != scope && !StrictlyInside(scope, c)) return false;
  }
  return true;
}

Result<ReuseResult> ReuseIdenticalBundle(const ctx::Context& ctx, std::string_view label,
                                         const std::vector<std::string>& roots) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> norm, NormalizeExplicitBundleRoots(roots));
  if (norm.empty()) return ReuseResult{};
  ZV_ASSIGN_OR_RETURN(std::vector<BackupRecord> listed, List(ctx));
  const BackupRecord* match = nullptr;
  for (const BackupRecord& rec : listed) {
    if (rec.Label == label && SameCanonicalPaths(rec.BundleRoots, norm)) {
      match = &rec;
      break;
    }
  }
  if (match == nullptr || !match->AbsentFiles.empty() || !match->ExcludeRel.empty())
    return ReuseResult{};
  VerifyResult v = Verify(ctx, match->ID);
  if (v.err || v.status != Status::OK) return ReuseResult{};
  std::map<std::string, FileEntry> index;
  for (const FileEntry& f : match->Files) index.emplace(CanonicalManifestPathKey(f.SrcAbs), f);
  size_t count = 0;
  for (const std::string& root : norm) {
    auto fi = fsutil::Lstat(root);
    if (!fi.ok() || !fi->IsDir()) return ReuseResult{};
    if (!TreeMatchesRecorded(ctx, root, root, "", index, &count)) return ReuseResult{};
  }
  if (count != index.size()) return ReuseResult{};
  if (RefreshBundleRecency(ctx, match->ID)) return ReuseResult{};
  return ReuseResult{match->ID, true};
}

}  // namespace zv::backups

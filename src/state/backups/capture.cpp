/*
 * Captures live files into a staging folder and hands the resulting record to CommitStaging. A
 * directory is captured in two passes: a single-threaded walk picks the files, makes their staging
 * folders and queues the copies, then a few workers copy and hash the queue, and the results are
 * put back in walk order. The exclude helpers compare path text only, so SnapshotDir canonicalizes
 * its root and excludes before using them. Sealing a manifest comes after its destinations have
 * been resolved again and compared. The operational database takes a separate route through its
 * store's own snapshot call, since plain copies of live SQLite files are refused here.
 */
#include "state/backups/capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/commit.h"
#include "state/backups/scope.h"
#include "state/backups/util.h"
#include "state/backups/verify.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "state/operationalstore/snapshot.h"

namespace zv::backups {

const std::vector<std::string>& SnapshotSkipDirNames() {
  static const std::vector<std::string> kNames = {".git",          ".venv",       "venv",
                                                  "node_modules",  "__pycache__", ".mypy_cache",
                                                  ".pytest_cache", ".ruff_cache"};
  return kNames;
}

// The whole name must match, case included: "venv" is skipped, "venv2" and "Venv" are not.
bool IsSnapshotSkipDirName(std::string_view name) {
  for (const std::string& n : SnapshotSkipDirNames())
    if (n == name) return true;
  return false;
}

// ---- Excludes -----------------------------------------------------------------------

namespace {

// Works on the text of the path and the working directory; links are not resolved, so two
// spellings that meet through a link stay different.
Result<std::string> AbsClean(std::string_view path) {
  if (path.empty()) return Error::New("empty path");
  if (pathx::IsAbs(path)) return pathx::Clean(path);
  // getcwd fails when the directory does not fit the buffer, and that error is returned rather
  // than a cut-off path.
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr)
    return fsutil::NewPathError("getwd", ".", fsutil::Errno(errno));
  return pathx::Join({buf, path});
}

// path equals ex or lies below it.
bool AtOrBelow(const std::string& ex, const std::string& path) {
  if (ex == path) return true;
  auto rel = pathx::Rel(ex, path);
  if (!rel.ok()) return false;
  // With ex "/a/b", the path "/a/bc" gives "../bc" and is outside, which a plain prefix test would
  // get wrong. The slash in "../" matters too: a child named "..x" is below ex and must still
  // count.
  return *rel != "." && *rel != ".." && !strutil::HasPrefix(*rel, "../");
}

}  // namespace

// Empty entries and entries that cannot be made absolute are dropped without an error, so the
// result may be shorter than the input and indexes do not correspond.
std::vector<std::string> CleanAbsExcludes(const std::vector<std::string>& excludes) {
  std::vector<std::string> out;
  for (const std::string& ex : excludes) {
    if (ex.empty()) continue;
    auto abs = AbsClean(ex);
    if (abs.ok()) out.push_back(*abs);
  }
  return out;
}

bool ExcludedPath(std::string_view path, const std::vector<std::string>& excludes) {
  if (excludes.empty()) return false;
  auto abs = AbsClean(path);
  // A path that cannot be made absolute counts as not excluded, so doubt leads to capturing it.
  if (!abs.ok()) return false;
  for (const std::string& ex : excludes)
    if (AtOrBelow(pathx::Clean(ex), *abs)) return true;
  return false;
}

// Returns the first matching entry exactly as it stands in the list, not its cleaned form, so the
// caller can find it there again. An empty string means that no entry covers the path.
std::string ExcludingRoot(std::string_view path, const std::vector<std::string>& excludes) {
  auto abs = AbsClean(path);
  if (!abs.ok()) return {};
  for (const std::string& ex : excludes)
    if (AtOrBelow(pathx::Clean(ex), *abs)) return ex;
  return {};
}

std::vector<std::string> RootRelativeExcludes(std::string_view root,
                                              const std::vector<std::string>& excludes) {
  std::vector<std::string> out;
  if (excludes.empty()) return out;
  std::string clean_root = pathx::Clean(root);
  for (const std::string& ex : CleanAbsExcludes(excludes)) {
    auto rel = pathx::Rel(clean_root, ex);
    // For root "/h/p", the exclude "/h/p/cache" becomes "cache", while "/h/q" becomes "../q" and
    // is dropped because it lies outside. The root itself (".") is dropped as well.
    if (!rel.ok() || *rel == "." || HasDotDotSegment(*rel)) continue;
    out.push_back(*rel);
  }
  return out;
}

// The way back from RootRelativeExcludes: relative entries are placed under whichever root is
// given now.
std::vector<std::string> AbsoluteExcludes(std::string_view root,
                                          const std::vector<std::string>& rel) {
  std::vector<std::string> out;
  for (const std::string& r : rel) out.push_back(pathx::Join({std::string(root), r}));
  return out;
}

std::vector<std::string> HomeSnapshotExcludes(std::string_view home) {
  std::vector<std::string> out;
  // Without this check an empty home would be joined with the names and the excludes would no
  // longer point below a home directory.
  if (home.empty()) return out;
  for (const char* name : {"projects", "telemetry", "todos", "shell-snapshots", "file-history",
                           "chrome-devtools", "backups", "plugins/cache"})
    out.push_back(pathx::Join({std::string(home), name}));
  return out;
}

// Answers which excludes stand in the way of backing up the paths about to be changed. The result
// lists each such exclude once, in the order met, and has the form DropExcludeRoots takes as its
// drop list. An empty result means that no exclude covers an existing path.
Result<std::vector<std::string>> AssertMutationsCovered(const std::vector<std::string>& paths,
                                                        const std::vector<std::string>& excludes) {
  std::vector<std::string> clean = CleanAbsExcludes(excludes);
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    auto abs = AbsClean(p);
    if (!abs.ok()) return Errorf("backups: resolve mutation path {}: {}", p, abs.error());
    auto fi = fsutil::Lstat(*abs);
    if (!fi.ok()) {
      // A path that does not exist yet has no content to save, so no exclude needs lifting for it.
      if (fsutil::IsNotExist(fi.error())) continue;
      return Errorf("backups: lstat mutation path {}: {}", *abs, fi.error());
    }
    // Lstat does not follow links, so a symlink is refused here along with pipes, sockets and
    // devices; the directory walk would pass over them silently.
    if (!fi->IsDir() && !fi->IsRegular())
      return Errorf(
          "backups: mutation path {} is not a capturable regular file (mode {}); snapshot "
          "capture would not cover it",
          *abs, ModeText(fi->mode));
    std::string ex = ExcludingRoot(*abs, clean);
    if (!ex.empty() && std::find(out.begin(), out.end(), ex) == out.end()) out.push_back(ex);
  }
  return out;
}

// Both sides are cleaned before comparing, so "/a/b/" in one list matches "/a/b" in the other.
// Only equal paths are dropped, not entries below them; the kept ones retain their order and
// spelling.
std::vector<std::string> DropExcludeRoots(const std::vector<std::string>& excludes,
                                          const std::vector<std::string>& drop) {
  if (drop.empty()) return excludes;
  std::vector<std::string> out;
  for (const std::string& ex : excludes) {
    bool dropped = false;
    for (const std::string& d : drop)
      if (pathx::Clean(d) == pathx::Clean(ex)) dropped = true;
    if (!dropped) out.push_back(ex);
  }
  return out;
}

// ---- Commit checks ----------------------------------------------------------------

Error ValidateCapturedManifestDestinations(const BackupRecord& rec) {
  // The topology's files and absent lists run parallel to those of the record, so index i speaks
  // of the same destination in both loops.
  ZV_ASSIGN_OR_RETURN(Topology topo, ValidateManifestTopology(rec));
  for (size_t i = 0; i < rec.Files.size(); ++i) {
    // A difference means that the recorded path now resolves somewhere else, for example because a
    // folder on the way became a link. Committing it would send a later restore to another place.
    if (CanonicalManifestPathKey(rec.Files[i].SrcAbs) != CanonicalManifestPathKey(topo.files[i]))
      return Corrupt("captured destination changed before manifest commit: " + rec.Files[i].SrcAbs);
  }
  for (size_t i = 0; i < rec.AbsentFiles.size(); ++i) {
    if (CanonicalManifestPathKey(rec.AbsentFiles[i]) != CanonicalManifestPathKey(topo.absent[i]))
      return Corrupt("absent destination changed before manifest commit: " + rec.AbsentFiles[i]);
  }
  return {};
}

Error PrepareManifestForCommitWithHook(BackupRecord& rec) {
  // The check must come before sealing: on failure the record is returned unsealed. Anyone who
  // changes the record afterwards has to call this again, as the sealed metadata would describe
  // the earlier content.
  ZV_TRY_STATUS(ValidateCapturedManifestDestinations(rec));
  SealManifestMetadata(rec);
  return {};
}

// ---- Copies -----------------------------------------------------------------------

namespace {

constexpr size_t kCopyBuffer = 1 << 20;
// At most this many copies at once, and at least this many files for each.
constexpr size_t kCopyWorkers = 4;
// The division rounds up: 16 files give one worker, 17 give two, and from 49 files on the limit of
// four applies.
constexpr size_t kFilesPerWorker = 16;

// Copies one file into the staging data folder, whose parents exist. The
// digest is taken of the bytes as they are written, which is exactly what
// the copy holds; the entry therefore describes the copy even when the
// source changes meanwhile.
Result<FileEntry> CopyAndHash(Staging& st, const std::string& src, const std::string& rel_path) {
  // Tested again although the walk has done so, because CaptureFile comes here without a walk and
  // a database may have become live since it was listed.
  if (IsLiveSQLitePath(src)) return ErrLiveSQLiteCopy();
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fsutil::NewPathError("open", src, fsutil::Errno(errno));
  fsutil::File source(in, src);
  // The mode recorded is that of the file actually read.
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo info, source.Stat());
  std::string dst = pathx::Join({st.data, rel_path});
  // The copy is created with mode 0600 whatever the source has; the source's own permission bits
  // travel only in the returned entry.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return fsutil::NewPathError("open", dst, fsutil::Errno(errno));
  fsutil::File copy(out, dst);

  // One buffer per thread, reused from file to file: workers never share it, and a small file does
  // not pay for a fresh allocation.
  static thread_local std::vector<char> buf(kCopyBuffer);
  Sha256 md;
  int64_t size = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing, so it is simply repeated; the digest
      // and the size stay right.
      if (errno == EINTR) continue;
      return fsutil::NewPathError("read", src, fsutil::Errno(errno));
    }
    if (n == 0) break;
    md.Update(buf.data(), static_cast<size_t>(n));
    ZV_TRY_STATUS(copy.Write(std::string_view(buf.data(), static_cast<size_t>(n))));
    size += n;
  }
  // The open copy is handed over here and must not be touched afterwards. Several workers may
  // reach this call at the same time.
  ZV_TRY_STATUS(st.sync.Add(std::move(copy)));
  // The size is the count of bytes copied, not info.size, so it agrees with the digest even if the
  // file grew after the Stat.
  return FileEntry{rel_path, src, md.HexDigest(), info.mode & 0777, size};
}

// One file to copy: where it is and its rel_path.
struct CopyTask {
  std::string src;
  std::string rel_path;
};

// The order in which workers take the tasks: the list cut into one stretch
// per worker, taken a file from each stretch in turn. Files next to each
// other in walk order mostly share a folder, and creating files in one
// folder at the same time makes the creations wait on each other.
std::vector<size_t> SpreadOrder(size_t n, size_t workers) {
  std::vector<size_t> order;
  order.reserve(n);
  // Rounded up so that the stretches cover all n tasks; workers must not be zero. For n = 5 and
  // workers = 2 the stretch is 3 and the order is 0, 3, 1, 4, 2; the bound check below drops the
  // index 5 that the short last stretch lacks.
  size_t stretch = (n + workers - 1) / workers;
  for (size_t k = 0; k < stretch; ++k)
    for (size_t w = 0; w < workers; ++w)
      if (w * stretch + k < n) order.push_back(w * stretch + k);
  return order;
}

// Copies the files in walk order. Several files are copied at once (the
// digests keep the processor busy while the disk works), but the result is
// that of copying them one after the other: the entries in task order, a
// file that vanished left out, and the first failure in task order ends it.
// A failure stops the tasks after it; those before it still run, since one
// of them may fail first.
Result<std::vector<FileEntry>> CopyAll(const ctx::Context& ctx, Staging& st,
                                       const std::vector<CopyTask>& tasks) {
  const size_t n = tasks.size();
  // One slot per task, written only by the worker that holds that task, so the two vectors need no
  // lock.
  std::vector<std::optional<FileEntry>> entries(n);
  std::vector<Error> errs(n);
  // The smallest of three limits wins: 40 files on an eight-core machine give min(4, 8, 3) = 3
  // workers. hardware_concurrency may report 0 when it does not know, hence the max with 1.
  size_t workers =
      std::min<size_t>({kCopyWorkers, std::max(1u, std::thread::hardware_concurrency()),
                        (n + kFilesPerWorker - 1) / kFilesPerWorker});
  // An empty task list yields 0 workers above, which SpreadOrder would divide by.
  workers = std::max<size_t>(workers, 1);
  const std::vector<size_t> order = SpreadOrder(n, workers);
  // Holds the lowest failed index so far; n stands for no failure, and no task index is greater
  // than that.
  std::atomic<size_t> first_failed{n};
  auto fail = [&](size_t i, Error e) {
    errs[i] = std::move(e);
    size_t cur = first_failed.load();
    // Lowers the mark to i unless a smaller index is already there. A failed exchange reloads cur,
    // so the loop ends as soon as another worker has recorded an earlier failure.
    while (i < cur && !first_failed.compare_exchange_weak(cur, i)) {
    }
  };
  // Workers that cannot be started leave their share to the others: a
  // thread limit slows the copy down instead of ending the process.
  parallel::ForEach(n, workers, [&](size_t pick) {
    const size_t i = order[pick];
    // The mark only ever falls, so a task skipped here lies after the final first failure as well.
    // Each task before that one is still tried, which keeps the reported error independent of
    // thread timing.
    if (i > first_failed.load()) return;
    if (Error e = ctx.Err()) {
      fail(i, std::move(e));
      return;
    }
    auto entry = CopyAndHash(st, tasks[i].src, tasks[i].rel_path);
    // A not-exist error alone does not prove that the source is gone, since opening the copy can
    // fail the same way; the source is therefore asked about separately. A vanished file leaves
    // both of its slots empty and drops out of the result.
    if (entry.ok()) {
      entries[i] = std::move(entry).value();
    } else if (!(fsutil::IsNotExist(entry.error()) && SourceVanished(tasks[i].src))) {
      fail(i, entry.error());
    }
  });
  std::vector<FileEntry> out;
  for (size_t i = 0; i < n; ++i) {
    if (errs[i]) return errs[i];
    if (entries[i]) out.push_back(std::move(*entries[i]));
  }
  return out;
}

// The walk of one tree, depth first, entries in name order, no link
// followed; it lists the files to copy and makes their folders in data/.
struct Walker {
  // These are references, so the walker must not outlive the objects it was built from.
  const ctx::Context& ctx;
  Staging& st;
  const std::string& root;
  const std::string& prefix;
  const std::vector<std::string>& excludes;
  std::vector<CopyTask>& out;

  // abs is where the directory is read; rel is its path below the root, empty for the root itself,
  // and names the copy under prefix. Each level keeps its descriptor open while it recurses, so
  // the depth of the tree counts against the descriptor limit.
  Error Dir(const std::string& abs, const std::string& rel) {
    const int dfd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      int e = errno;
      // A directory removed since its parent was listed counts as empty rather than failing the
      // capture.
      if (e == ENOENT) return {};
      return fsutil::NewPathError("open", abs, fsutil::Errno(e));
    }
    std::vector<fsutil::ListedEntry> listed;
    if (int e = fsutil::ListDirFd(dfd, &listed); e != 0) {
      ::close(dfd);
      return fsutil::NewPathError("readdirent", abs, fsutil::Errno(e));
    }
    std::vector<std::string> names;
    names.reserve(listed.size());
    for (fsutil::ListedEntry& e : listed) names.push_back(std::move(e.name));
    // The listing order depends on the file system. Sorting fixes the task order, and with it the
    // order of the entries and which failure is reported first.
    std::sort(names.begin(), names.end());
    Error result;
    for (const std::string& name : names) {
      // Errors inside the loop break instead of returning, so that dfd is closed below.
      if ((result = ctx.Err())) break;
      std::string child = pathx::Join({abs, name});
      std::string child_rel = rel.empty() ? name : rel + "/" + name;
      struct stat sb;
      // Looked up through the open directory and without following links, so a symlink shows up as
      // a link and is dropped by the regular-file test below. A name that has vanished since the
      // listing is skipped.
      if (::fstatat(dfd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
        int e = errno;
        if (e == ENOENT) continue;
        result = fsutil::NewPathError("lstat", child, fsutil::Errno(e));
        break;
      }
      if (S_ISDIR(sb.st_mode)) {
        if (ExcludedPath(child, excludes) || IsSnapshotSkipDirName(name)) continue;
        if ((result = Dir(child, child_rel))) break;
        continue;
      }
      if (!S_ISREG(sb.st_mode)) continue;
      if (SnapshotControlFile(root, child_rel)) continue;
      // A live database fails the capture before anything is copied.
      if (IsLiveSQLitePath(child)) {
        result = ErrLiveSQLiteCopy();
        break;
      }
      std::string rel_path = prefix + "/" + child_rel;
      // Folders are made during the walk, on one thread; the workers can then create files without
      // making parents themselves.
      if ((result = st.MakeParents(rel_path))) break;
      out.push_back(CopyTask{child, std::move(rel_path)});
    }
    ::close(dfd);
    return result;
  }
};

Result<std::vector<FileEntry>> CaptureDirWithExcludes(const ctx::Context& ctx, Staging& st,
                                                      const std::string& root,
                                                      const std::string& prefix,
                                                      const std::vector<std::string>& excludes) {
  std::vector<FileEntry> out;
  auto fi = fsutil::Stat(root);
  if (!fi.ok()) {
    // A missing root, and below a root that is no directory, give an empty list and no error;
    // callers that care must look for themselves, as SnapshotDir does.
    if (fsutil::IsNotExist(fi.error())) return out;
    return Errorf("backups: stat {}: {}", root, fi.error());
  }
  if (!fi->IsDir()) return out;
  std::vector<std::string> clean = CleanAbsExcludes(excludes);
  ZV_TRY_STATUS(ctx.Err());
  // The walk tests only the children it meets, so the root needs its own test: a root named
  // "node_modules" yields nothing.
  if (ExcludedPath(root, clean) || IsSnapshotSkipDirName(pathx::Base(root))) return out;
  std::vector<CopyTask> tasks;
  Walker w{ctx, st, root, prefix, clean, tasks};
  ZV_TRY_STATUS(w.Dir(root, ""));
  return CopyAll(ctx, st, tasks);
}

// One file of the default scope: none when it is missing or not regular.
Result<std::vector<FileEntry>> CaptureFile(Staging& st, const std::string& src,
                                           const std::string& prefix) {
  auto fi = fsutil::Stat(src);
  if (!fi.ok()) {
    if (fsutil::IsNotExist(fi.error())) return std::vector<FileEntry>{};
    return Errorf("backups: stat {}: {}", src, fi.error());
  }
  if (!fi->IsRegular()) return std::vector<FileEntry>{};
  // For a single file the prefix is the complete path in the staging data, such as "config.json",
  // not a folder to put it in.
  ZV_TRY_STATUS(st.MakeParents(prefix));
  ZV_ASSIGN_OR_RETURN(FileEntry e, CopyAndHash(st, src, prefix));
  return std::vector<FileEntry>{std::move(e)};
}

}  // namespace

// ---- Entry points ---------------------------------------------------------------------

Result<BackupID> Snapshot(const ctx::Context& ctx, std::string_view label) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Staging> st, BeginStaging(/*plain_errors=*/false));
  RestoreScope raw;
  ZV_ASSIGN_OR_RETURN(std::string plugins, ClaudePluginsRoot());
  ZV_ASSIGN_OR_RETURN(std::string skills, SkillEnvsRoot());
  ZV_ASSIGN_OR_RETURN(std::string registry, ProjectRegistryPath());
  ZV_ASSIGN_OR_RETURN(std::string config, UserConfigPath());
  // The second value of each pair is the place in the staging data; the names must differ, or the
  // copies of two sources would land on each other.
  raw.roots = {{plugins, "claude-plugins"}, {skills, "zolvane-skills"}};
  raw.files = {{registry, "projects.json"}, {config, "config.json"}};
  ZV_ASSIGN_OR_RETURN(RestoreScope scope, CanonicalRestoreScope(std::move(raw)));
  BackupRecord rec;
  rec.Label = std::string(label);
  for (const ScopeDir& r : scope.roots) {
    ZV_ASSIGN_OR_RETURN(std::vector<FileEntry> got,
                        CaptureDirWithExcludes(ctx, *st, r.abs, r.prefix, {}));
    rec.Files.insert(rec.Files.end(), got.begin(), got.end());
  }
  for (const ScopeFile& f : scope.files) {
    ZV_ASSIGN_OR_RETURN(std::vector<FileEntry> got, CaptureFile(*st, f.abs, f.prefix));
    rec.Files.insert(rec.Files.end(), got.begin(), got.end());
  }
  return CommitStaging(ctx, *st, std::move(rec), {}, /*plain_errors=*/false);
}

// An empty BackupID with no error means that there was nothing to snapshot. With AllowEmpty a
// missing or empty directory still produces a record, one without files.
Result<BackupID> SnapshotDir(const ctx::Context& ctx, std::string_view dir_in,
                             const SnapshotDirOptions& opts) {
  auto root = CanonicalRestorePath(dir_in);
  if (!root.ok())
    return Errorf("backups: canonicalize root {}: {}", std::string(dir_in), root.error());
  std::vector<std::string> excludes;
  for (const std::string& ex : opts.Excludes) {
    // Excludes are resolved the same way as the root. If only the root had its links resolved, an
    // exclude spelled through a link would no longer match by text.
    auto c = CanonicalRestorePath(ex);
    if (!c.ok()) return Errorf("backups: canonicalize exclude {}: {}", ex, c.error());
    excludes.push_back(*c);
  }
  bool exists = true;
  auto fi = fsutil::Stat(*root);
  if (!fi.ok()) {
    if (!fsutil::IsNotExist(fi.error())) return Errorf("backups: stat {}: {}", *root, fi.error());
    if (!opts.AllowEmpty) return BackupID{};
    exists = false;
  } else {
    if (!fi->IsDir()) return Errorf("backups: {} is not a directory", *root);
    // An empty directory is noticed before any staging folder is begun.
    if (!opts.AllowEmpty) {
      auto names = fsutil::ListDirNames(*root, {.keep_partial = true});
      if (!names.ok()) return Errorf("backups: readdir {}: {}", *root, names.error());
      if (names->empty()) return BackupID{};
    }
  }
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Staging> st, BeginStaging(/*plain_errors=*/false));
  BackupRecord rec;
  if (exists) {
    ZV_ASSIGN_OR_RETURN(rec.Files, CaptureDirWithExcludes(ctx, *st, *root, "root", excludes));
  }
  // The directory can have entries and still yield no files, for instance when it holds only
  // links, excluded folders or a ".git".
  if (rec.Files.empty() && !opts.AllowEmpty) return BackupID{};
  rec.Label = opts.Label;
  // Stored relative to the root, so AbsoluteExcludes can rebuild them; excludes outside the root
  // leave no trace in the record.
  rec.ExcludeRel = RootRelativeExcludes(*root, excludes);
  rec.Protected = opts.Protected;
  return CommitStaging(ctx, *st, std::move(rec), opts.RetainIDs, /*plain_errors=*/false);
}

// ---- The operational database -----------------------------------------------------------

Result<OperationalArtifact> OperationalProvider::Prepare(const ctx::Context& ctx,
                                                         const std::string& staging_dir,
                                                         const OperationalRequest& req) const {
  if (staging_dir.empty()) return Error::New("backups: staging dir required");
  // An existing folder is accepted, but only the last component is created, so the parent must be
  // there already.
  if (::mkdir(staging_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fsutil::NewPathError("mkdir", staging_dir, fsutil::Errno(errno));
  std::string dest = pathx::Join({staging_dir, "operational.db"});
  ZV_ASSIGN_OR_RETURN(operationalstore::OperationalSnapshotInfo info,
                      operationalstore::Snapshot(ctx, req.Home, std::chrono::nanoseconds(0), dest));
  // Made absolute because Verify opens the file by this path, possibly after the working directory
  // has changed.
  ZV_ASSIGN_OR_RETURN(std::string abs, AbsClean(dest));
  OperationalArtifact a;
  a.Provider = "operationalstore";
  a.Class = "operational-core";
  // Checksum and size come from the snapshot call itself; the file is not read again here.
  a.Files.push_back(FileEntry{"operational.db", abs, info.Checksum, 0600, info.Size});
  a.ApplicationID = info.ApplicationID;
  a.SchemaVersion = info.SchemaVersion;
  a.Checksum = info.Checksum;
  a.CreatedAt = info.CreatedAt;
  a.IncludeContent = req.IncludeContent;
  return a;
}

Result<OperationalVerification> OperationalProvider::Verify(
    const ctx::Context& ctx, const OperationalArtifact& artifact) const {
  if (artifact.Files.empty()) return Error::New("backups: no operational artifacts");
  ZV_ASSIGN_OR_RETURN(operationalstore::OperationalSnapshotInfo info,
                      operationalstore::InspectSnapshotFile(ctx, artifact.Files.front().SrcAbs));
  // A mismatch is not an error: the result carries the values found in the file and OK turns
  // false. Callers must check OK as well as the error. Only the first file of the artifact is
  // inspected, the one Prepare records.
  OperationalVerification v;
  v.ApplicationID = info.ApplicationID;
  v.SchemaVersion = info.SchemaVersion;
  v.Checksum = info.Checksum;
  v.OK = info.Checksum == artifact.Checksum && info.ApplicationID == artifact.ApplicationID &&
         info.SchemaVersion == artifact.SchemaVersion;
  return v;
}

}  // namespace zv::backups

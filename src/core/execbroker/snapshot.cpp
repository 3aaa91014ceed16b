// Building, checking and removing run snapshots through anchored,
// no-follow directory handles.
#include "core/execbroker/snapshot.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <re2/re2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/execbroker/execbroker.h"
#include "core/execbroker/private.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/store.h"
#include "install/skilltree/path.h"
#include "install/skilltree/walk.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"

namespace zv::execbroker {
namespace {

// Relative to home. Run directories and their lock files lie side by side here, so SweepStaleRuns
// has to pick names by their shape.
constexpr std::string_view kRuns = "tmp/exec-runs";

std::string Q(std::string_view s) { return strutil::Quote(s); }

zv::Error Refused(std::string detail, zv::Error cause = {}) {
  return MakeError(kCodeSnapshotRefused, std::move(detail), std::move(cause));
}

// Either side may be empty, so results can be gathered in a loop that starts from an empty error.
// With both set, the new error wraps both.
zv::Error Joined(const zv::Error& a, const zv::Error& b) {
  if (!a) return b;
  if (!b) return a;
  return zv::Error::Wrapping(a.Message() + "\n" + b.Message(), {a, b});
}

// A missing entry gets its own code and exit code 5, a store error keeps the store's code, and
// anything else counts as corrupt. The missing case is tested first, since a store error with
// store.not_found would also match the second test.
zv::Error StoreError(const std::string& digest, const zv::Error& err) {
  if (fsutil::IsNotExist(err) || skillstore::CodeOf(err) == "store.not_found")
    return MakeError("source.not_found", fmt::format("the store has no entry {}; nothing is fetched implicitly", digest), err)
        .WithExitCode(5);
  if (const auto* rec = errors::As<skillstore::Error>(err))
    return MakeError(rec->Code, fmt::format("store entry {}: {}", digest, rec->Detail), err);
  return MakeError("store.corrupt", fmt::format("store entry {} cannot be verified", digest), err);
}

// Gives 16 random bytes as 32 lower-case hex digits, the shape RunIdShaped accepts. Another length
// or alphabet here would hide runs from the sweep.
Result<std::string> NewRunId() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked for, so the loop fills the rest.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zv::Error::New(fmt::format("execbroker: random run id: {}", std::strerror(errno)));
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Removal and sweeping pass create = false: for them a missing directory means there is nothing to
// do, and it must not be made.
Result<fsutil::Root> OpenRuns(const std::string& home, bool create) {
  ZV_ASSIGN_OR_RETURN(fsutil::Root runs, fsutil::OpenRootNoFollow(home, kRuns, create, 0700));
  if (create) ZV_TRY_STATUS(ProtectPrivateFd(runs.fd(), 0700, kRuns));
  return runs;
}

// Copies at most limit + 1 bytes from in to out (when given), hashing them.
struct Copied {
  int64_t bytes = 0;
  std::string sha256;
  zv::Error err;
};
// An out below 0 means hash only. The byte beyond limit is how a caller notices a longer source:
// with limit 10 and a 12-byte file, bytes ends at 11. When err is set, sha256 is of no use: it is
// empty after a write failure and covers only a part after a read failure.
Copied CopyHashing(int in, int out, int64_t limit) {
  Copied c;
  digest::Sha256 h;
  std::vector<char> buf(1 << 16);
  while (c.bytes <= limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit + 1 - c.bytes));
    ssize_t n = ::read(in, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      c.err = zv::Error::New(fmt::format("read: {}", std::strerror(errno)));
      break;
    }
    if (n == 0) break;
    if (out >= 0) {
      // write may take only part of the buffer, so the loop goes on from done.
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          c.err = zv::Error::New(fmt::format("write: {}", std::strerror(errno)));
          return c;
        }
        done += w;
      }
    }
    h.Update(buf.data(), static_cast<size_t>(n));
    c.bytes += n;
  }
  c.sha256 = h.HexDigest();
  return c;
}

// The package's directories opened so far, by tree-relative path: a tree of
// many files in few folders opens each folder once.
using DirCache = std::map<std::string, fsutil::Root>;

// Copies one store file and checks the copy against its entry. The hash is taken over the same
// bytes that are written, so a source changed after the store's verification is refused even if
// its size stayed the same.
Status CopyVerified(const fsutil::Root& store, const fsutil::Root& pkg, const skilltree::Entry& e, DirCache& dirs) {
  // Checked before anything is opened, because the path also decides where in the snapshot the
  // file lands.
  if (skilltree::ValidatePath(e.Path)) return Refused(fmt::format("{} is not a safe tree path", Q(e.Path)));
  auto src = fsutil::OpenFileNoFollow(store, e.Path);
  if (!src.ok()) return Refused(fmt::format("{} is not a regular file reachable without links", Q(e.Path)), src.error());
  if (src->info.size != e.Size) return Refused(fmt::format("{} changed size since verification", Q(e.Path)));
  const std::string dir = pathx::Dir(e.Path);
  auto cached = dirs.find(dir);
  if (cached == dirs.end()) {
    // A file at the top of the tree has the directory ".", for which pkg's handle is duplicated so
    // that the cache can own one. Other folders are created on first use.
    auto made = dir == "." ? pkg.Dup() : fsutil::OpenDescendantRootNoFollow(pkg, dir, true, 0700);
    if (!made.ok())
      return Refused(fmt::format("the snapshot directory of {} cannot be created", Q(e.Path)), made.error());
    cached = dirs.emplace(dir, std::move(*made)).first;
  }
  const fsutil::Root& parent = cached->second;
  // O_EXCL fails on a name that exists, so two entries with the same path cannot overwrite each
  // other. The file stays writable by its owner until Build seals it.
  auto dst = parent.OpenFile(pathx::Base(e.Path), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!dst.ok()) return Refused(fmt::format("{} cannot be created in the snapshot", Q(e.Path)), dst.error());
  Copied c = CopyHashing(src->file.fd(), dst->fd(), e.Size);
  // Closed by hand because close can report a late write error, which must count as a failed copy.
  zv::Error closeErr = dst->Close();
  if (zv::Error err = Joined(c.err, closeErr)) return Refused(fmt::format("{} cannot be copied", Q(e.Path)), err);
  // Both tests are needed for a clear case: a file that grew gives e.Size + 1 bytes, one that
  // shrank gives fewer, and one rewritten at the same length differs only in its hash.
  if (c.bytes != e.Size || c.sha256 != e.SHA256)
    return Refused(fmt::format("{} does not match its verified sha256", Q(e.Path)));
  return {};
}

Status WriteNew(const fsutil::Root& dir, std::string_view name, std::string_view data, uint32_t mode) {
  ZV_ASSIGN_OR_RETURN(fsutil::File f, dir.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  zv::Error w = f.Write(data);
  // Close runs even after a failed write, and both errors are reported.
  return Joined(w, f.Close());
}

Status ChmodAt(const fsutil::Root& root, const std::string& rel, mode_t mode) {
  if (::fchmodat(root.fd(), rel.c_str(), mode, 0) != 0)
    return zv::Error::New(fmt::format("chmod {}: {}", rel, std::strerror(errno)));
  return {};
}

// Makes everything below rel writable again; errors are ignored.
void Unseal(const fsutil::Root& root, const std::string& rel) {
  auto info = root.Lstat(rel);
  // A link is left alone, since changing its mode would act on its target.
  if (!info.ok() || info->IsSymlink()) return;
  (void)ChmodAt(root, rel, info->IsDir() ? 0700 : 0600);
  // The mode was changed before the listing, because a directory without owner permissions could
  // be neither read nor emptied.
  if (!info->IsDir()) return;
  auto entries = root.ReadDir(rel);
  if (!entries.ok()) return;
  for (const fsutil::DirEntry& d : *entries) Unseal(root, rel + "/" + d.name);
}

// Removes rel and everything below it without following links.
Status RemoveTree(const fsutil::Root& root, const std::string& rel) {
  auto info = root.Lstat(rel);
  // Something already gone counts as removed, so a removal can be repeated.
  if (!info.ok()) return fsutil::IsNotExist(info.error()) ? zv::Error() : info.error();
  zv::Error errs;
  // Only a real directory is entered. A link is removed itself, and what it points to stays.
  if (info->IsDir() && !info->IsSymlink()) {
    auto entries = root.ReadDir(rel);
    if (!entries.ok()) return entries.error();
    // Goes on after a failure and gathers the errors, so one stubborn file does not keep its
    // neighbours in place.
    for (const fsutil::DirEntry& d : *entries) errs = Joined(errs, RemoveTree(root, rel + "/" + d.name));
  }
  return Joined(errs, root.Remove(rel));
}

// Both callers, Close and SweepStaleRuns, hold the run's lock here, which keeps two removals of
// one run apart. A missing runs directory or run is success.
Status RemoveRun(const std::string& home, const std::string& id) {
  auto runs = OpenRuns(home, false);
  if (!runs.ok()) return fsutil::IsNotExist(runs.error()) ? zv::Error() : runs.error();
  auto info = runs->Lstat(id);
  if (!info.ok()) return fsutil::IsNotExist(info.error()) ? zv::Error() : info.error();
  // Must come before the removal: entries cannot be deleted from a directory that is not writable.
  Unseal(*runs, id);
  return RemoveTree(*runs, id);
}

// The lock lies beside the run directory, not in it, so it can be held while the whole directory
// is removed.
std::string LockPath(const std::string& home, const std::string& id) {
  return home + "/" + std::string(kRuns) + "/" + id + ".lock";
}

// Clears the run directory inside base, then removes base with rmdir, which takes only an empty
// directory. Anything else found in base makes this fail instead of being deleted.
Status RemovePreview(const std::string& base, const std::string& id) {
  {
    auto root = fsutil::Root::Open(base);
    if (!root.ok()) return fsutil::IsNotExist(root.error()) ? zv::Error() : root.error();
    // The run directory may be absent, as when Build failed before creating it; base still has to
    // go.
    if (root->Lstat(id).ok()) {
      Unseal(*root, id);
      ZV_TRY_STATUS(RemoveTree(*root, id));
    }
  }
  if (::rmdir(base.c_str()) != 0) return zv::Error::New(fmt::format("remove {}: {}", base, std::strerror(errno)));
  return {};
}

// Unlike RemovePreview it has no run id to go by, so it clears whatever the directory holds.
Status RemoveStalePreview(const std::string& path) {
  zv::Error errs;
  {
    ZV_ASSIGN_OR_RETURN(fsutil::Root root, fsutil::Root::Open(path));
    Unseal(root, ".");
    ZV_ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, root.ReadDir("."));
    for (const fsutil::DirEntry& d : entries) errs = Joined(errs, RemoveTree(root, d.name));
  }
  // With something left inside, rmdir would fail as well, and its error would say less than those
  // gathered here.
  if (errs) return errs;
  if (::rmdir(path.c_str()) != 0) return zv::Error::New(fmt::format("remove {}: {}", path, std::strerror(errno)));
  return {};
}

// Fills the run directory for both kinds of snapshot; runs is the shared runs directory or a
// preview's own base. The order is copy, verify the whole tree, seal. It leaves a partial tree
// behind on failure, and the caller's Close removes it.
Status Build(const ctx::Context& ctx, const fsutil::Root& runs, const std::string& home, const Snapshot& s) {
  // Creating the directory, not just opening it, makes an id that is already present an error
  // instead of mixing two runs.
  ZV_TRY_STATUS(runs.Mkdir(s.ID, 0700));
  auto dir = fsutil::OpenDescendantRootNoFollow(runs, s.ID, false, 0700);
  if (!dir.ok()) return Refused("the run directory cannot be opened", dir.error());
  ZV_TRY_STATUS(ProtectPrivateFd(dir->fd(), 0700, s.Dir));
  ZV_TRY_STATUS(WriteNew(*dir, "run.json", json::Compact(json::Object{{"digest", s.Digest}}), 0600));
  for (const char* sub : {"pkg", "in", "out", "tmp"}) ZV_TRY_STATUS(dir->Mkdir(sub, 0700));
  std::string hex = s.Digest;
  // The digest sha256:ab12 is found under store/sha256/ab12; one without the prefix is used as it
  // stands.
  if (hex.starts_with("sha256:")) hex = hex.substr(7);
  auto store = fsutil::OpenRootNoFollow(home, "store/sha256/" + hex, false, 0700);
  if (!store.ok()) return Refused("the store tree cannot be opened without following links", store.error());
  auto pkg = fsutil::OpenDescendantRootNoFollow(*dir, "pkg", false, 0700);
  if (!pkg.ok()) return Refused("the package directory cannot be opened", pkg.error());
  DirCache dirs;
  for (const skilltree::Entry& e : s.Files) {
    // Tested before each file, so a cancelled run stops at the next file and not at the end of the
    // tree.
    ZV_TRY_STATUS(ctx.Err());
    ZV_TRY_STATUS(CopyVerified(*store, *pkg, e, dirs));
  }
  // Lets go of the cached folder handles, which are not needed for the checks below.
  dirs.clear();
  // Each file was checked while it was copied. This walk reads back what lies on disk and also
  // notices files that belong to no entry, which the per-file checks cannot see.
  auto walked = skilltree::FromDir(ctx, s.Package);
  if (!walked.ok()) return Refused("the snapshot tree cannot be verified", walked.error());
  const auto& got = walked->Files;
  // The sizes are compared first because std::equal reads as many elements from the second list as
  // the first one has. Entries are compared by position, so both lists must be in the same order.
  const bool same = got.size() == s.Files.size() &&
                    std::equal(got.begin(), got.end(), s.Files.begin(), [](const auto& a, const auto& b) {
                      return a.Path == b.Path && a.Size == b.Size && a.SHA256 == b.SHA256;
                    });
  if (!same) return Refused(fmt::format("the snapshot does not match store entry {}", s.Digest));
  // Sealed only after the tree has matched. Mode 0444 has no execute bit, so a package file cannot
  // be started directly, only read, for example by an interpreter.
  for (const skilltree::Entry& e : s.Files)
    if (ChmodAt(*pkg, e.Path, 0444)) return Refused(fmt::format("{} cannot be sealed", Q(e.Path)));
  return {};
}

bool RunIdShaped(std::string_view name) {
  // A lock file's name is the id plus ".lock", 37 characters, and so fails the length test.
  return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

zv::Result<std::unique_ptr<Snapshot>> NewSnapshot(const ctx::Context& ctx, const std::string& home,
                                                  const std::string& digest) {
  ZV_ASSIGN_OR_RETURN(skillstore::Store store, skillstore::Store::New(home));
  // Verified before anything is created, so a missing or damaged entry leaves nothing behind.
  auto entry = store.VerifyEntry(ctx, digest);
  if (!entry.ok()) return StoreError(digest, entry.error());
  (void)SweepStaleRuns(home);
  ZV_ASSIGN_OR_RETURN(fsutil::Root runs, OpenRuns(home, true));
  ZV_ASSIGN_OR_RETURN(std::string id, NewRunId());
  // Taken before the run directory exists. Another process's sweep removes every id-shaped
  // directory whose lock it can get, so a directory without a held lock could vanish while it is
  // being filled. The id is fresh, so there is no holder to wait for and the wait is zero.
  auto lock = lockhome::AcquirePath(ctx, LockPath(home, id), std::chrono::nanoseconds(0));
  if (!lock.ok()) return zv::Error::Wrapping("execbroker: lock run: " + lock.error().Message(), {lock.error()});
  auto s = std::make_unique<Snapshot>();
  s->ID = id;
  s->Dir = home + "/" + std::string(kRuns) + "/" + id;
  s->Package = s->Dir + "/pkg";
  s->Inputs = s->Dir + "/in";
  s->Output = s->Dir + "/out";
  s->Tmp = s->Dir + "/tmp";
  s->Digest = digest;
  s->Files = entry->Files;
  s->home_ = home;
  // From here the snapshot owns the lock and keeps it until Close, which marks the run as alive to
  // every sweep.
  s->lock_ = std::move(*lock);
  // Set before Build, so that Close removes the partial directory if Build fails; while closed_ is
  // true, Close does nothing.
  s->closed_ = false;
  if (Status st = Build(ctx, runs, home, *s)) {
    (void)s->Close();
    return st;
  }
  return s;
}

// Gives the same layout in a new directory under the system's temporary directory, without a lock
// and without touching the runs in home. A set previewBase_ is what sends Close down the preview
// path.
zv::Result<std::unique_ptr<Snapshot>> NewPreviewSnapshot(const ctx::Context& ctx, const std::string& home,
                                                         const std::string& digest) {
  ZV_ASSIGN_OR_RETURN(skillstore::Store store, skillstore::Store::New(home));
  auto entry = store.VerifyEntry(ctx, digest);
  if (!entry.ok()) return StoreError(digest, entry.error());
  std::error_code ec;
  const std::string tmp = std::filesystem::temp_directory_path(ec).string();
  SweepStalePreviews(tmp, std::chrono::system_clock::now());
  std::string templ = tmp + "/zv-exec-preview-XXXXXX";
  // mkdtemp writes the final name over the X's in templ and creates the directory with mode 0700,
  // so templ is the real path afterwards.
  if (::mkdtemp(templ.data()) == nullptr) {
    zv::Error cause = zv::Error::New(fmt::format("mkdtemp {}: {}", templ, std::strerror(errno)));
    return zv::Error::Wrapping("execbroker: preview directory: " + cause.Message(), {cause});
  }
  auto id = NewRunId();
  // No snapshot owns the new directory yet, so it is removed by hand; it is still empty, and rmdir
  // is enough.
  if (!id.ok()) {
    ::rmdir(templ.c_str());
    return id.error();
  }
  auto s = std::make_unique<Snapshot>();
  s->ID = *id;
  s->Dir = templ + "/" + *id;
  s->Package = s->Dir + "/pkg";
  s->Inputs = s->Dir + "/in";
  s->Output = s->Dir + "/out";
  s->Tmp = s->Dir + "/tmp";
  s->Digest = digest;
  s->Files = entry->Files;
  s->home_ = home;
  // Together with closed_ this hands the directory to Close, which each failure below relies on.
  s->previewBase_ = templ;
  s->closed_ = false;
  auto base = fsutil::Root::Open(templ);
  if (!base.ok()) {
    (void)s->Close();
    return base.error();
  }
  if (Status st = Build(ctx, *base, home, *s)) {
    (void)s->Close();
    return st;
  }
  return s;
}

// Goes by age, since a preview has no lock to show that it is in use. Failures are passed over, so
// a sweep cannot stop a new preview. Taking now as a parameter lets a caller fix the time.
void SweepStalePreviews(const std::string& tmp, std::chrono::system_clock::time_point now) {
  auto root = fsutil::Root::Open(tmp);
  if (!root.ok()) return;
  auto entries = root->ReadDir(".");
  if (!entries.ok()) return;
  for (const fsutil::DirEntry& d : *entries) {
    if (!d.name.starts_with("zv-exec-preview-")) continue;
    struct stat st {};
    const std::string path = tmp + "/" + d.name;
    // lstat does not follow a link that bears the prefix. The temporary directory may be shared,
    // so other users' directories are left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !OwnedByCurrentUser(st.st_uid)) continue;
    const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtime);
    // A younger one may still be in use: at 23 hours it stays, at exactly 24 it goes.
    if (now - mtime < std::chrono::hours(24)) continue;
    (void)RemoveStalePreview(path);
  }
}

Snapshot::~Snapshot() { (void)Close(); }

Status Snapshot::Close() {
  if (closed_) return {};
  // Set before the removal, so a second call, such as the destructor's after an explicit Close,
  // returns at once and does not try again. A run directory left by a failed removal can be taken
  // by a later SweepStaleRuns.
  closed_ = true;
  if (!previewBase_.empty()) return RemovePreview(previewBase_, ID);
  // The tree goes while the lock is still held, so no sweep works on it at the same time.
  zv::Error removal = RemoveRun(home_, ID);
  (void)lock_.Unlock();
  zv::Error lockFile;
  // A lock file that is already gone is no error.
  if (::unlink(LockPath(home_, ID).c_str()) != 0 && errno != ENOENT)
    lockFile = zv::Error::New(fmt::format("remove {}: {}", LockPath(home_, ID), std::strerror(errno)));
  return Joined(removal, lockFile);
}

// Compares one packaged file with its recorded entry again. A path that is not in Files is refused
// as undeclared before the disk is touched.
Status Snapshot::Recheck(const std::string& path) const {
  auto e = std::find_if(Files.begin(), Files.end(), [&](const skilltree::Entry& f) { return f.Path == path; });
  if (e == Files.end()) return MakeError(kCodeEntrypointUndeclared, fmt::format("{} is not a file of the snapshot", Q(path)));
  auto pkg = fsutil::Root::Open(Package);
  if (!pkg.ok()) return Refused("the package directory cannot be opened", pkg.error());
  auto f = fsutil::OpenFileNoFollow(*pkg, path);
  if (!f.ok()) return Refused(fmt::format("{} is no longer a regular file", Q(path)), f.error());
  // Hashes without writing and stops one byte past the recorded size, so a file that has grown is
  // noticed without reading all of it.
  Copied c = CopyHashing(f->file.fd(), -1, e->Size);
  if (c.err || f->info.size != e->Size || c.bytes != e->Size || c.sha256 != e->SHA256)
    return Refused(fmt::format("{} changed since the snapshot", Q(path)), c.err);
  return {};
}

// Copies the caller's file into the snapshot and returns the path of the copy, so later changes to
// the original do not reach the run. A name counts as bound only after every step has succeeded.
zv::Result<std::string> Snapshot::AddInput(const std::string& name, const std::string& path, int64_t maxBytes) {
  static const auto validName = [](std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    auto ld = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // Neither a slash nor a leading dot gets through, so a name is one plain component below the
    // input directory: data.json passes, .. and a/b do not.
    return ld(s[0]) && std::all_of(s.begin() + 1, s.end(), [&](char c) { return ld(c) || c == '.' || c == '_' || c == '-'; });
  };
  if (!validName(name)) return MakeError(kCodeRequestDenied, fmt::format("input name {} is invalid", Q(name)));
  if (bound_.count(name)) return MakeError(kCodeRequestDenied, fmt::format("input {} is bound twice", Q(name)));
  // A relative path is taken from the process's working directory at the time of the call.
  std::string abs = path;
  if (!pathx::IsAbs(abs)) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
      return MakeError(kCodeRequestDenied, fmt::format("input {} path cannot be resolved", Q(name)));
    abs = pathx::Join({cwd, path});
  }
  auto dir = fsutil::Root::Open(pathx::Dir(abs));
  if (!dir.ok()) return MakeError(kCodeRequestDenied, fmt::format("input {} directory cannot be opened", Q(name)), dir.error());
  auto src = fsutil::OpenFileNoFollow(*dir, pathx::Base(abs));
  if (!src.ok()) return Refused(fmt::format("input {} is not a regular file (links are refused)", Q(name)), src.error());
  // Refuses by the size seen at opening, before a byte is copied. The test of c.bytes below covers
  // a file that grows during the copy.
  if (src->info.size > maxBytes)
    return MakeError(kCodeRequestDenied,
                     fmt::format("input {} is {} bytes; the limit is {}", Q(name), src->info.size, maxBytes));
  auto in = fsutil::Root::Open(Inputs);
  if (!in.ok()) return Refused("the input directory cannot be opened", in.error());
  auto dst = in->OpenFile(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!dst.ok()) return Refused(fmt::format("input {} cannot be created", Q(name)), dst.error());
  Copied c = CopyHashing(src->file.fd(), dst->fd(), maxBytes);
  zv::Error err = Joined(c.err, dst->Close());
  // err can be empty here: a source that grew past the limit gives maxBytes + 1 bytes and no read
  // error.
  if (err || c.bytes > maxBytes) return Refused(fmt::format("input {} cannot be copied within its limit", Q(name)), err);
  if (ChmodAt(*in, name, 0444)) return Refused(fmt::format("input {} cannot be sealed", Q(name)));
  bound_[name] = Inputs + "/" + name;
  return bound_[name];
}

// The first secret creates the directory and later ones reuse it; a second secret of the same name
// fails on O_EXCL. A failure can leave a file behind, which ReleaseSecrets clears with
// RemoveSecrets.
Status Snapshot::AddSecret(const std::string& name, std::string_view value) {
  static const RE2 kName("^[a-z0-9][a-z0-9._-]{0,63}$");
  if (!RE2::FullMatch(name, kName))
    return MakeError(kCodeRequestDenied, fmt::format("secret name {} is invalid", Q(name)));
  ZV_ASSIGN_OR_RETURN(fsutil::Root dir, fsutil::Root::Open(Dir));
  auto secrets = fsutil::OpenDescendantRootNoFollow(dir, "secrets", true, 0700);
  if (!secrets.ok()) return Refused("the secrets directory cannot be created", secrets.error());
  // The directory is made private before a file is created in it.
  if (Status st = ProtectPrivateFd(secrets->fd(), 0700, "secrets"))
    return Refused("the secrets directory cannot be made private", st);
  auto f = secrets->OpenFile(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!f.ok()) return Refused(fmt::format("secret {} cannot be created", Q(name)), f.error());
  const zv::Error written = f->Write(value);
  // Privacy is tried only after a good write, but the file is closed in either case. Write and
  // close failures are reported ahead of a privacy failure.
  const zv::Error privacy = written ? zv::Error() : ProtectPrivateFd(f->fd(), 0600, name);
  const zv::Error closed = f->Close();
  if (written || closed) return Refused(fmt::format("secret {} cannot be written", Q(name)), Joined(written, closed));
  if (privacy) return Refused(fmt::format("secret {} cannot be made private", Q(name)), privacy);
  return {};
}

// Can be called when no secret was written, and more than once: a missing run or secrets directory
// is success.
Status Snapshot::RemoveSecrets() {
  auto dir = fsutil::Root::Open(Dir);
  if (!dir.ok()) return fsutil::IsNotExist(dir.error()) ? zv::Error() : dir.error();
  auto info = dir->Lstat("secrets");
  if (!info.ok()) return fsutil::IsNotExist(info.error()) ? zv::Error() : info.error();
  Unseal(*dir, "secrets");
  return RemoveTree(*dir, "secrets");
}

Status SweepStaleRuns(const std::string& home) {
  // Names are gathered first and the runs removed afterwards, so the directory is not changed
  // while it is being listed.
  std::vector<std::string> names;
  {
    auto runs = OpenRuns(home, false);
    if (!runs.ok()) return fsutil::IsNotExist(runs.error()) ? zv::Error() : runs.error();
    ZV_ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, runs->ReadDir("."));
    for (const fsutil::DirEntry& d : entries) {
      if (!RunIdShaped(d.name)) continue;
      auto info = runs->Lstat(d.name);
      // A file or link with an id-shaped name is left alone.
      if (info.ok() && info->IsDir() && !info->IsSymlink()) names.push_back(d.name);
    }
  }
  zv::Error errs;
  for (const std::string& name : names) {
    // A live run holds its lock, so the zero wait moves on at once instead of blocking a new run
    // behind an old one. The background context keeps the sweep apart from the caller's
    // cancellation.
    auto lock = lockhome::AcquirePath(ctx::Context::Background(), LockPath(home, name), std::chrono::nanoseconds(0));
    if (!lock.ok()) continue;  // its run is alive
    // Getting the lock shows that no run holds it any more. Errors are gathered, so one run that
    // cannot be removed does not keep the others.
    errs = Joined(errs, RemoveRun(home, name));
    (void)lock->Unlock();
    (void)::unlink(LockPath(home, name).c_str());
  }
  return errs;
}

}  // namespace zv::execbroker

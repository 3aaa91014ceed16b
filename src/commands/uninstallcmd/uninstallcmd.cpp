/*
 * Removes a project's files by its ownership manifest, in up to two passes over one function. The
 * command finds the project and calls RunUninstall unconfirmed to get a plan, shows or confirms
 * it, then calls it again to delete, now under locks and with everything classified anew. That
 * pass takes both snapshots before the first removal, deletes a file only if its content still
 * matches the plan's digest, and removes the manifest after the other state files, so a stopped
 * run can be repeated. If no manifest is found, FindUninstalled and FinishUninstalled clear what
 * an earlier run left. Results travel in runResult, which UninstallVM renders.
 */
#include "commands/uninstallcmd/uninstallcmd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <istream>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "core/projects/discover.h"
#include "core/projects/lock.h"
#include "state/backups/capture.h"
#include "state/backups/guidance.h"
#include "state/backups/store.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/root.h"
#include "install/installtxn/lifecycle.h"
#include "platform/projectregistry/projectregistry.h"
#include "platform/userenv/userenv.h"
#include "state/scriptaudit/tempfiles.h"

namespace zv::uninstallcmd {

std::string String(FileClass c) {
  switch (c) {
    case FileClass::Clean:
      return "clean";
    case FileClass::Modified:
      return "modified";
    case FileClass::Orphan:
      return "orphan";
    case FileClass::Missing:
      return "missing";
  }
  return "unknown";
}

// Comes with a filled-in result, so callers test for it with errors::Is and show the preview
// instead of treating it as a failure. The command attaches exit code 3.
const Error& ErrNotConfirmed() {
  static const Error e =
      Error::Sentinel("uninstall: operation not confirmed; re-run with --yes or confirm interactively");
  return e;
}
const Error& ErrUserModified() {
  static const Error e =
      Error::Sentinel("uninstall: user-modified files detected; re-run with --force to proceed");
  return e;
}
// Not returned by RunUninstall: the command raises it after looking at the plan, before the
// deleting pass, with exit code 6.
const Error& ErrHomeProject() {
  static const Error e = Error::Sentinel(
      "uninstall: the project root is your home directory, so the files listed are user-level "
      "configuration (for example ~/.claude/skills); review them and re-run with --force to "
      "remove them, or use `zv kit uninstall <kit> --global` to remove a user-level kit");
  return e;
}

// Empty ids, an empty restore command and an empty warning list are left out, while files and the
// counters are present even when empty or zero. The leftovers list appears, possibly empty,
// whenever already_uninstalled does.
json::Value runResult::ToJSON() const {
  json::Object o;
  o.Set("project_dir", ProjectDir);
  o.Set("dry_run", DryRun);
  if (!SnapshotID.empty()) o.Set("snapshot_id", SnapshotID);
  if (!FilesSnapshotID.empty()) o.Set("files_snapshot_id", FilesSnapshotID);
  if (!FilesRestoreCommand.empty()) o.Set("files_restore_command", FilesRestoreCommand);
  json::Array files;
  for (const FileAction& a : Files) {
    json::Object f;
    f.Set("RelPath", a.RelPath);
    // Goes out as the enum's number, so reordering FileClass would change the output for readers
    // of the JSON.
    f.Set("Class", static_cast<int64_t>(a.Class));
    f.Set("WillDelete", a.WillDelete);
    f.Set("Deleted", a.Deleted);
    f.Set("Skipped", a.Skipped);
    files.push_back(json::Value(std::move(f)));
  }
  o.Set("files", json::Value(std::move(files)));
  o.Set("deleted", Deleted);
  o.Set("skipped", Skipped);
  o.Set("orphans", Orphans);
  if (AlreadyUninstalled) {
    o.Set("already_uninstalled", true);
    json::Array left;
    for (const std::string& l : Leftovers) left.emplace_back(l);
    o.Set("leftovers", json::Value(std::move(left)));
  }
  if (!Warnings.empty()) {
    json::Array w;
    for (const std::string& s : Warnings) w.emplace_back(s);
    o.Set("warnings", json::Value(std::move(w)));
  }
  return json::Value(std::move(o));
}

namespace {

Error ErrnoPath(const char* op, const std::string& path, int e) {
  return fsutil::NewPathError(op, path, fsutil::Errno(e));
}

// Hashes from the descriptor's current offset to the end in 64 KiB blocks, so it must be given one
// that has not been read yet. Taking a descriptor instead of a path lets RemoveProven hash the
// very file it has checked. The descriptor stays open.
Result<std::string> HashFD(int fd, const std::string& name) {
  digest::Sha256 h;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoPath("read", name, errno);
    }
    if (n == 0) break;
    h.Update(buf, static_cast<size_t>(n));
  }
  return h.HexDigest();
}

}  // namespace

Error ValidateRunParams(const std::string& root) {
  if (root.empty()) return Error::New("uninstall: project directory is required");
  auto st = fsutil::Stat(root);
  if (!st.ok()) {
    if (fsutil::IsNotExist(st.error()))
      return Error::New(fmt::format("uninstall: project directory {} does not exist", root));
    return Errorf("uninstall: stat project dir: {}", st.error());
  }
  if (!st->IsDir()) return Error::New(fmt::format("uninstall: {} is not a directory", root));
  return Error();
}

// Joins the verify results to the manifest by path, keeping the verify order. Missing is tested
// first, then ownership, then content, so a present file that zv did not write becomes an orphan
// whether or not its hash matches, and a missing one stays missing whoever wrote it.
Result<std::vector<FileResult>> ClassifyEntries(const ctx::Context& ctx, const std::string& root,
                                                const std::vector<projects::ManifestEntry>& entries,
                                                const std::vector<projects::VerifyResult>& verified) {
  (void)root;
  if (Error err = ctx.Err()) return err;
  std::map<std::string, const projects::ManifestEntry*> by_path;
  for (const projects::ManifestEntry& e : entries) by_path[e.RelPath] = &e;
  std::vector<FileResult> out;
  for (const projects::VerifyResult& v : verified) {
    auto it = by_path.find(v.RelPath);
    // A verified path with no manifest entry counts as not written by zv, so if present it is an
    // orphan and is kept.
    const bool zv_wrote = it != by_path.end() && it->second->CreatedBy == projects::kCreatedByZV;
    FileResult f{v.RelPath, FileClass::Clean, ""};
    if (v.Status == "missing") {
      f.Class = FileClass::Missing;
    } else if (!zv_wrote) {
      // zv recorded this file without having written it: it is the user's.
      f.Class = FileClass::Orphan;
    } else if (v.Status == "ok") {
      f.Class = FileClass::Clean;
      f.SHA256 = v.Expected;
    } else {
      f.Class = FileClass::Modified;
      // The digest of what is on disk now, not the recorded one: with --force RemoveProven
      // compares against it, so an edit made after this point keeps the file.
      f.SHA256 = v.Actual;
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Lists regular files under root that the manifest does not record. Symlinks are neither followed
// nor listed, so a link cannot lead the walk out of the project or into a loop. Folders that may
// not be read are passed over; other listing errors end the scan.
Result<std::vector<FileResult>> FindOrphans(const ctx::Context& ctx, const std::string& root,
                                            const std::set<std::string>& recorded) {
  std::vector<FileResult> out;
  // A std::function because the lambda calls itself. abs serves the system calls, while rel, empty
  // at the root, builds the manifest-style path: src and main.go give src/main.go.
  std::function<Error(const std::string&, const std::string&)> walk =
      [&](const std::string& abs, const std::string& rel) -> Error {
    if (Error err = ctx.Err()) return err;
    auto listed = fsutil::ListDir(abs, {.by_name = true, .keep_partial = true});
    if (!listed.ok()) {
      const int e = fsutil::ErrnoOf(listed.error());
      if (e == EACCES || e == EPERM) return Error();
      return listed.error();
    }
    for (auto& [name, type] : *listed) {
      const std::string child = abs + "/" + name;
      const std::string crel = rel.empty() ? name : rel + "/" + name;
      unsigned char t = type;
      // Some file systems give no entry type in a listing, so lstat supplies it. An entry that
      // vanished since the listing, or may not be looked at, is skipped.
      if (t == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0) {
          if (errno == ENOENT || errno == EACCES) continue;
          return ErrnoPath("lstat", child, errno);
        }
        // Whatever is neither a folder nor a regular file, a socket for example, is filed as
        // DT_LNK, which matches neither branch below and so is ignored.
        t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (t == DT_DIR) {
        // Skipped at any depth, so the state folder of a nested project is not reported either.
        if (name == ".zolvane") continue;
        ZV_TRY_STATUS(walk(child, crel));
      } else if (t == DT_REG && !recorded.count(crel)) {
        out.push_back({crel, FileClass::Orphan, ""});
      }
    }
    return Error();
  };
  ZV_TRY_STATUS(walk(root, ""));
  return out;
}

// Turns classes into decisions: clean files go, modified ones go only with force and a digest,
// orphans and missing files stay whatever force says. With one clean, one modified and one orphan
// file, force raises the number to delete from 1 to 2. Manifest files come first, then the orphans
// of the scan.
std::vector<FileAction> BuildActionPlan(const std::vector<FileResult>& files,
                                        const std::vector<FileResult>& orphans, bool force) {
  std::vector<FileAction> out;
  auto add = [&](const FileResult& f) {
    FileAction a;
    a.RelPath = f.RelPath;
    a.Class = f.Class;
    a.SHA256 = f.SHA256;
    // A modified entry with no digest is not a plain file any more (a pipe,
    // a device): it is never opened, so it is never removed either.
    a.WillDelete = f.Class == FileClass::Clean ||
                   (f.Class == FileClass::Modified && force && !f.SHA256.empty());
    a.Skipped = !a.WillDelete;
    out.push_back(std::move(a));
  };
  for (const FileResult& f : files) add(f);
  for (const FileResult& f : orphans) add(f);
  return out;
}

// True means removed, false means that the file or its folder was already gone, and an error means
// it was kept. The file is looked at, opened, hashed and looked at again before the unlink, and
// the same file has to be found each time. The last part goes through a handle on the parent
// folder, so renaming a folder midway does not redirect the removal.
Result<bool> RemoveProven(const std::string& root, const std::string& rel, const std::string& sha256) {
  ZV_ASSIGN_OR_RETURN(fsutil::Root top, fsutil::Root::Open(root));
  // For src/a/b.txt the parent is src/a and the base b.txt. For README.md the parent is `.`, and
  // the root handle is duplicated instead.
  const std::string parent = pathx::Dir(rel);
  const std::string base = pathx::Base(rel);
  fsutil::Root dir;
  if (parent == "." || parent.empty()) {
    ZV_ASSIGN_OR_RETURN(dir, top.Dup());
  } else {
    auto opened = top.OpenRoot(parent);
    if (!opened.ok()) {
      if (fsutil::IsNotExist(opened.error())) return false;
      return opened.error();
    }
    dir = std::move(*opened);
  }
  // Lstat does not follow links, so a symlink put where the file was fails the regular-file test
  // and is kept.
  auto before = dir.Lstat(base);
  if (!before.ok()) {
    if (fsutil::IsNotExist(before.error())) return false;
    return before.error();
  }
  if (!before->IsRegular())
    return Error::New(fmt::format("{} is not a regular file; kept", rel));
  // O_NONBLOCK matters if the entry was replaced by a named pipe after the look above: a plain
  // read-only open would hang until a writer appeared.
  ZV_ASSIGN_OR_RETURN(fsutil::File f, dir.OpenFile(base, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo opened, f.Stat());
  if (!opened.IsRegular() || !fsutil::SameFile(opened, *before))
    return Error::New(fmt::format("{} changed while it was checked; kept", rel));
  ZV_ASSIGN_OR_RETURN(std::string sum, HashFD(f.fd(), rel));
  // An empty digest is a refusal, not a wildcard.
  if (sha256.empty() || sum != sha256)
    return Error::New(fmt::format("{} changed since it was classified; kept", rel));
  // Hashing a large file takes time. This second look notices a replacement by identity, and a
  // write in place by size or modification time.
  auto again = dir.Lstat(base);
  if (!again.ok() || !fsutil::SameFile(*again, opened) || again->size != opened.size ||
      again->mtime != opened.mtime)
    return Error::New(fmt::format("{} changed while it was checked; kept", rel));
  ZV_TRY_STATUS(dir.Remove(base));
  return true;
}

// Decides what may be deleted from .zolvane. A name not recognised here is treated as the user's:
// it is left in place, and its presence keeps the folder. config.yaml is such a name, though its
// lock file is zv's.
bool IsZvStateFile(std::string_view name) {
  if (name == "ownership.json" || name == ".lock" || name == "script-audit.json" ||
      name == "config.yaml.lock")
    return true;
  if (scriptaudit::IsSnapshotTempPath(".zolvane/" + std::string(name))) return true;
  return fsutil::IsUniqueAtomicTempName(name);
}

// Empty here means nothing but zv's own files, not zero entries; a missing folder counts as empty
// as well. CleanDotZolvane asks after deleting those files, when what is left decides whether the
// folder may go.
Result<bool> DotZolvaneIsEmpty(const std::string& root) {
  const std::string state = pathx::Join({root, ".zolvane"});
  auto names = fsutil::ListDirNames(state, {.keep_partial = true});
  if (!names.ok()) {
    if (fsutil::ErrnoOf(names.error()) == ENOENT) return true;
    return names.error();
  }
  return std::all_of(names->begin(), names->end(),
                     [](const std::string& n) { return IsZvStateFile(n); });
}

// Can be repeated: a missing folder, or an entry that vanishes midway, is not an error. With
// manifest_too false ownership.json is kept, which lets the caller put it off until last. A folder
// that bears one of zv's names is left alone.
Error RemoveZvStateFiles(const std::string& root, bool manifest_too) {
  const std::string state = pathx::Join({root, ".zolvane"});
  auto dir = fsutil::Root::Open(state);
  if (!dir.ok()) return fsutil::IsNotExist(dir.error()) ? Error() : dir.error();
  ZV_ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, dir->ReadDir("."));
  for (const fsutil::DirEntry& e : entries) {
    if (!IsZvStateFile(e.name) || (e.name == "ownership.json" && !manifest_too)) continue;
    auto look = dir->Lstat(e.name);
    if (!look.ok() || look->IsDir()) continue;
    if (Error err = dir->Remove(e.name); err && !fsutil::IsNotExist(err))
      return ErrnoPath("remove", pathx::Join({state, e.name}), fsutil::ErrnoOf(err));
  }
  return Error();
}

Error CleanDotZolvane(const std::string& root) {
  const std::string state = pathx::Join({root, ".zolvane"});
  // The manifest goes last: until it is gone a rerun finds the project and
  // finishes the removal the usual way.
  ZV_TRY_STATUS(RemoveZvStateFiles(root, /*manifest_too=*/false));
  ZV_TRY_STATUS(RemoveZvStateFiles(root, /*manifest_too=*/true));
  ZV_ASSIGN_OR_RETURN(bool empty, DotZolvaneIsEmpty(root));
  // rmdir refuses a folder with content, so a file that appears after the check is not lost; it
  // shows up as an error. A folder already gone is fine.
  if (empty && ::rmdir(state.c_str()) != 0 && errno != ENOENT) return ErrnoPath("remove", state, errno);
  return Error();
}

// Best effort, with no result: a folder that stays behind does not fail the uninstall.
// RunUninstall calls it after its deletion loop, since a folder can go only once its files have.
void RemoveEmptiedFolders(const std::string& root, const std::vector<FileAction>& files) {
  auto top = fsutil::Root::Open(root);
  if (!top.ok()) return;
  for (const FileAction& a : files) {
    // Missing files count too, as their folders may have been empty already. A kept file still
    // occupies its folder, so no climb starts from it.
    if (!a.Deleted && a.Class != FileClass::Missing) continue;
    // Deepest first: each parent goes only once nothing is left in it, and
    // the first that still holds something (or is not a folder) ends the
    // climb. A folder another file shares is tried again after that file.
    for (std::string dir = pathx::Dir(a.RelPath); dir != "." && !dir.empty() && dir != ".zolvane";
         dir = pathx::Dir(dir)) {
      // Each folder is removed through a handle on its parent. For a/b/c.txt the climb tries b
      // inside a, then a inside the root, and stops at `.`, so the project root itself stays.
      auto parent = top->OpenRoot(pathx::Dir(dir) == "." ? "." : pathx::Dir(dir));
      if (!parent.ok()) break;
      const std::string base = pathx::Base(dir);
      // AT_REMOVEDIR makes unlinkat act like rmdir. A folder already gone does not end the climb,
      // because its parent may now be empty.
      if (::unlinkat(parent->fd(), base.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) break;
    }
  }
}

// Compares file identity instead of text, so a home reached through a symlink or another spelling
// is recognised. If the home is unknown or either stat fails, the answer is false.
bool IsUserHomeDir(const std::string& dir) {
  auto home = backups::UserHomeDir();
  if (!home.ok() || home->empty()) return false;
  auto a = fsutil::Stat(*home);
  auto b = fsutil::Stat(dir);
  return a.ok() && b.ok() && fsutil::SameFile(*a, *b);
}

namespace {

struct Status {
  std::string marker;
  const term::Style* style;
};

// A modified file shows as a warning when it will be deleted and as a failure when it will be
// kept. Clean files take the default.
Status ActionStatus(const FileAction& a, const term::Theme& t) {
  switch (a.Class) {
    case FileClass::Modified:
      return a.WillDelete ? Status{t.Marker("warn"), &t.Warn} : Status{t.Marker("fail"), &t.Error};
    case FileClass::Orphan:
      return {t.Marker("warn"), &t.Warn};
    case FileClass::Missing:
      return {t.Marker("info"), &t.Info};
    default:
      return {t.Marker("ok"), &t.OK};
  }
}

// Bundles the files planned for deletion with the manifest, so that a restore can bring back both
// the files and the record that makes the folder a project. id is written only on success.
Error SnapshotDeletedFiles(const ctx::Context& ctx, const std::string& root, const runResult& r,
                           const std::string& state_id, std::string* id) {
  backups::SnapshotBundleOptions o;
  o.FileRoots = {root};
  for (const FileAction& a : r.Files)
    if (a.WillDelete) o.ExactFiles.push_back(pathx::Join({root, a.RelPath}));
  o.ExactFiles.push_back(pathx::Join({root, ".zolvane", "ownership.json"}));
  o.Label = "pre-uninstall-files";
  if (!state_id.empty()) o.RetainIDs = {state_id};
  ZV_ASSIGN_OR_RETURN(backups::BackupID got, backups::SnapshotBundle(ctx, o));
  *id = got;
  return Error();
}

// Adds the restore command to errors raised once deleting may have begun. Without a command the
// error passes through unchanged.
Error WithRestore(Error err, const std::string& restore) {
  if (restore.empty()) return err;
  return Errorf("{}; restore the deleted files with: {}", err, restore);
}

}  // namespace

// Each file adds to one of two counters, so orphans are part of the skip number as well: three
// clean files, one orphan and one missing file give delete 3, skip 2, orphans 1.
Error PrintDryRunSummary(io::Writer& w, const term::Theme& t, const runResult& r) {
  std::string s = fmt::format("{} dry-run: {}\n", t.Marker("info"), t.Path.Render(r.ProjectDir));
  int64_t will = 0, wont = 0;
  for (const FileAction& a : r.Files) {
    Status st = ActionStatus(a, t);
    std::string cls = String(a.Class);
    // Padded to ten columns before styling, as colour codes would count towards the length;
    // `orphan` gets four spaces.
    if (cls.size() < 10) cls.append(10 - cls.size(), ' ');
    s += fmt::format("  {} {} {}\n", st.marker, st.style->Render(cls), t.Path.Render(a.RelPath));
    (a.WillDelete ? will : wont)++;
  }
  s += fmt::format("{} will delete {} file(s), skip {}, orphans {}\n", t.Marker("info"), will, wont,
                   r.Orphans);
  return w.Write(s);
}

// Shows the plan, then asks. Anything but y or yes, in upper or lower case and with blanks around
// it, is a no, and so is input that ends without an answer. A broken input stream is an error
// instead.
Result<bool> ConfirmInteractive(std::istream& in, io::Writer& w, const term::Theme& t,
                                const runResult& r) {
  ZV_TRY_STATUS(PrintDryRunSummary(w, t, r));
  ZV_TRY_STATUS(w.Write("Proceed with uninstall? [y/N]: "));
  std::string line;
  if (!std::getline(in, line)) {
    if (in.bad()) return Error::New("read answer: input error");
    if (line.empty() && in.eof()) return false;
  }
  const std::string a = strutil::ToLower(strutil::TrimSpace(line));
  return a == "y" || a == "yes";
}

// Serves both passes. Unconfirmed or with dry_run, it takes neither lock, fills out with the plan
// and returns ErrNotConfirmed; otherwise it goes on to snapshots and deletion. Failures before the
// plan is built leave out as the caller passed it, while ErrUserModified comes with the plan
// filled in.
Error RunUninstall(const ctx::Context& ctx, const std::string& root, const runOptions& o,
                   runResult* out) {
  ZV_TRY_STATUS(ValidateRunParams(root));
  const bool deleting = !o.dry_run && o.confirmed;
  installtxn::ReleaseFunc release_lifecycle;
  std::unique_ptr<projects::LockedProject> locked;
  std::unique_ptr<projects::Tracker> tracker;
  if (deleting) {
    // The lifecycle lock comes first, the project lock second. Both are taken before the manifest
    // is read, so the plan carried out below is made while other holders are kept out.
    auto home = backups::ZolvaneHome();
    if (!home.ok())
      return Errorf("uninstall: resolve Zolvane home for the lifecycle lock: {}", home.error());
    auto rel = installtxn::AcquireKitLifecycleLockWith(ctx, *home, nullptr, root, false);
    if (!rel.ok()) return Errorf("uninstall: {}", rel.error());
    release_lifecycle = *rel;
    // The project lock too: its lock file is removed at the end, and no
    // other writer of the manifest may hold it then.
    auto lp = projects::LockProject(ctx, root);
    if (!lp.ok()) return Errorf("uninstall: lock ownership: {}", lp.error());
    locked = std::move(*lp);
    auto opened = locked->OpenPruned(ctx, nullptr);
    if (!opened.ok()) {
      if (errors::Is(opened.error(), projects::ErrManifestNotFound()))
        return Error::New(
            fmt::format("uninstall: {} is not a ZV project (no ownership manifest found)", root));
      return Errorf("uninstall: open manifest: {}", opened.error());
    }
    tracker = std::move(opened->tracker);
  } else {
    // The planning pass reads the manifest without those locks, so its plan may be out of date by
    // the time the user answers. The deleting pass therefore verifies and classifies again rather
    // than taking over the first plan.
    auto opened = projects::Open(ctx, root);
    if (!opened.ok()) {
      if (errors::Is(opened.error(), projects::ErrManifestNotFound()))
        return Error::New(
            fmt::format("uninstall: {} is not a ZV project (no ownership manifest found)", root));
      return Errorf("uninstall: open manifest: {}", opened.error());
    }
    tracker = std::move(*opened);
  }
  auto verified = tracker->VerifyExcludingPrefixes(ctx, {});
  if (!verified.ok()) return Errorf("uninstall: classify manifest: {}", verified.error());
  auto classified = ClassifyEntries(ctx, root, tracker->GetManifest().Files, *verified);
  if (!classified.ok()) return Errorf("uninstall: classify manifest: {}", classified.error());
  // Holds the recorded paths of all classes, so the orphan scan does not report a manifest file a
  // second time.
  std::set<std::string> recorded;
  for (const FileResult& f : *classified) recorded.insert(f.RelPath);
  std::vector<FileResult> orphans;
  // With the home directory as root, the scan would walk the user's whole home and list unrelated
  // files there as orphans.
  if (!o.home_project) {
    auto found = FindOrphans(ctx, root, recorded);
    if (!found.ok()) return Errorf("uninstall: scan for orphans: {}", found.error());
    orphans = std::move(*found);
  }
  runResult& r = *out;
  r = runResult{};
  r.ProjectDir = root;
  r.Files = BuildActionPlan(*classified, orphans, o.force);
  r.DryRun = !deleting;
  // Counts both kinds: files found by the scan and recorded files that zv did not write.
  for (const FileAction& a : r.Files)
    if (a.Class == FileClass::Orphan) ++r.Orphans;
  // Checked before confirmation, so even a preview ends with ErrUserModified when a modified file
  // is present and force is off. One such file stops the whole run, clean files included, before
  // any snapshot is taken.
  if (!o.force)
    for (const FileAction& a : r.Files)
      if (a.Class == FileClass::Modified) return ErrUserModified();
  if (!deleting) return ErrNotConfirmed();

  // The state snapshot comes first and the project files second, and a failure of either ends the
  // run with nothing deleted.
  auto state = backups::Snapshot(ctx, "pre-uninstall");
  if (!state.ok()) return Errorf("uninstall: pre-uninstall snapshot: {}", state.error());
  r.SnapshotID = *state;
  if (Error err = SnapshotDeletedFiles(ctx, root, r, r.SnapshotID, &r.FilesSnapshotID))
    return Errorf("uninstall: pre-uninstall project files snapshot (nothing deleted; Zolvane state "
                  "snapshot {}): {}",
                  r.SnapshotID, err);
  if (!r.FilesSnapshotID.empty())
    r.FilesRestoreCommand = backups::BundleRestoreGuidance(r.FilesSnapshotID, {root}).Command;
  r.DryRun = false;
  for (FileAction& a : r.Files) {
    if (!a.WillDelete) {
      a.Skipped = true;
      ++r.Skipped;
      continue;
    }
    // Cancellation is honoured between files. The manifest is still there at this point, so a
    // rerun sees the files already gone as missing and carries on.
    if (Error err = ctx.Err()) return WithRestore(err, r.FilesRestoreCommand);
    auto removed = RemoveProven(root, a.RelPath, a.SHA256);
    if (!removed.ok()) {
      // The file is no longer what was classified (or not a plain file):
      // it stays, and the run goes on with the others.
      a.Skipped = true;
      ++r.Skipped;
      r.Warnings.push_back(fmt::format("uninstall: kept {}: {}", a.RelPath, removed.error()));
      continue;
    }
    // Also reached when RemoveProven returned false: a file that was already gone counts as
    // deleted, and its emptied folders are cleaned up.
    a.Deleted = true;
    ++r.Deleted;
  }
  RemoveEmptiedFolders(root, r.Files);
  // zv's own files of the state folder, then the registry entry, then the
  // manifest: a run killed anywhere here leaves either the manifest, which a
  // rerun finds as usual, or nothing but what finishUninstalled sweeps.
  if (Error err = RemoveZvStateFiles(root, /*manifest_too=*/false))
    return WithRestore(Errorf("uninstall: clean .zolvane: {}", err), r.FilesRestoreCommand);
  // A failure here is ignored, so a registry that cannot be updated does not fail an uninstall
  // whose files are gone.
  if (!o.keep_registry)
    if (auto home = userenv::Home(); home.ok()) (void)projectregistry::RemoveFrom(ctx, *home, root);
  if (Error err = CleanDotZolvane(root))
    return WithRestore(Errorf("uninstall: clean .zolvane: {}", err), r.FilesRestoreCommand);
  // The locks are let go once the state folder has been cleaned, in the reverse of the order in
  // which they were taken.
  if (locked) (void)locked->Close();
  if (release_lifecycle) release_lifecycle();
  return Error();
}

namespace {

// A failed lookup reads as not registered, so a registry that cannot be read does not make a
// folder look like remains.
bool Registered(const ctx::Context& ctx, const std::string& dir) {
  auto home = userenv::Home();
  if (!home.ok()) return false;
  auto e = projectregistry::GetFrom(ctx, *home, dir);
  return e.ok();
}

// What an uninstall that was stopped after its manifest went can have left
// in dir: zv's own files in .zolvane (relative paths) and whether the
// registry still lists it. nullopt when dir shows no such remains.
std::optional<std::vector<std::string>> UninstalledRemains(const ctx::Context& ctx,
                                                           const std::string& dir,
                                                           bool* listed) {
  *listed = Registered(ctx, dir);
  std::vector<std::string> left;
  const std::string state = pathx::Join({dir, ".zolvane"});
  auto fi = fsutil::Lstat(state);
  bool state_is_zvs = false;
  if (fi.ok() && fi->IsDir() && !fi->IsSymlink()) {
    // The product home is never a project's state folder.
    auto product = backups::ZolvaneHome();
    auto same = fsutil::Stat(product.ok() ? *product : std::string());
    if (!product.ok() || !same.ok() || !fsutil::SameFile(*same, *fi)) {
      auto names = fsutil::ListDirNames(state, {.keep_partial = true});
      // A single foreign name means the folder is not just zv's, and then none of it is reported.
      // With only .lock inside, the list becomes .zolvane/.lock and .zolvane/; an empty folder
      // gives .zolvane/ alone.
      if (names.ok() && std::all_of(names->begin(), names->end(),
                                    [](const std::string& n) { return IsZvStateFile(n); })) {
        state_is_zvs = true;
        for (const std::string& n : *names) left.push_back(".zolvane/" + n);
        left.push_back(".zolvane/");
      }
    }
  }
  // A folder known only from the registry gives an empty list rather than nullopt, and the caller
  // learns of the entry through listed.
  if (!state_is_zvs && !*listed) return std::nullopt;
  return left;
}

// Both paths name one folder, links resolved where they exist.
bool SameFolder(const std::string& a, const std::string& b) {
  auto real = [](const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : pathx::Clean(p);
  };
  return real(a) == real(b);
}

}  // namespace

// Returns the folder an earlier uninstall has worked on, or an empty string. It looks for remains
// from path upwards, or in path alone if walk_up is false. Failing that it searches the snapshot
// records, but for the starting folder only.
Result<std::string> FindUninstalled(const ctx::Context& ctx, const std::string& path, bool walk_up) {
  auto home = backups::UserHomeDir();
  for (std::string dir = pathx::Clean(path);; dir = pathx::Dir(dir)) {
    if (!walk_up && dir != pathx::Clean(path)) break;
    // Above the user's home no folder is a project a user uninstalls here.
    if (dir != pathx::Clean(path) && home.ok() && !home->empty() &&
        pathx::Clean(*home) == dir)
      break;
    bool listed = false;
    if (UninstalledRemains(ctx, dir, &listed)) return dir;
    if (pathx::Dir(dir) == dir) break;
  }
  // Nothing left at all: the folder is one an uninstall emptied when its
  // deleted files were snapshotted from it.
  std::string here = pathx::Clean(path);
  // Links are resolved because the snapshot's roots are compared as plain text; a path that cannot
  // be resolved keeps its cleaned form.
  if (char buf[PATH_MAX]; ::realpath(here.c_str(), buf) != nullptr) here = buf;
  auto records = backups::List(ctx);
  if (records.ok())
    for (const backups::BackupRecord& rec : *records)
      if (rec.Label == "pre-uninstall-files" &&
          std::find(rec.BundleRoots.begin(), rec.BundleRoots.end(), here) != rec.BundleRoots.end())
        return here;
  return std::string();
}

// The counterpart of RunUninstall for a folder whose manifest is gone. It gathers the remains anew
// on each call, so the call made after the prompt acts on what is there then. With nothing left it
// succeeds without lock or confirmation.
Error FinishUninstalled(const ctx::Context& ctx, const std::string& root, const runOptions& o,
                        runResult* out) {
  runResult& r = *out;
  r = runResult{};
  r.ProjectDir = root;
  r.AlreadyUninstalled = true;
  bool listed = false;
  auto left = UninstalledRemains(ctx, root, &listed);
  if (left) r.Leftovers = *left;
  // With keep_registry the entry is not listed, so a folder whose only trace is that entry counts
  // as having nothing left.
  if (listed && !o.keep_registry) r.Leftovers.push_back("registry entry");
  // Nothing to remove needs no confirmation.
  r.DryRun = !r.Leftovers.empty() && (o.dry_run || !o.confirmed);
  if (r.Leftovers.empty()) return Error();
  if (r.DryRun) return ErrNotConfirmed();
  auto home = backups::ZolvaneHome();
  if (!home.ok())
    return Errorf("uninstall: resolve Zolvane home for the lifecycle lock: {}", home.error());
  auto rel = installtxn::AcquireKitLifecycleLockWith(ctx, *home, nullptr, root, false);
  if (!rel.ok()) return Errorf("uninstall: {}", rel.error());
  // A manifest that came back meanwhile (a restore) makes it a project
  // again: nothing of it is touched here.
  if (fsutil::Lstat(pathx::Join({root, ".zolvane", "ownership.json"})).ok())
    return Error::New(fmt::format("uninstall: {} holds an ownership manifest again; re-run", root));
  if (Error err = CleanDotZolvane(root)) return Errorf("uninstall: clean .zolvane: {}", err);
  if (listed && !o.keep_registry)
    if (auto uh = userenv::Home(); uh.ok()) (void)projectregistry::RemoveFrom(ctx, *uh, root);
  (*rel)();
  return Error();
}

// ---- The command ---------------------------------------------------------------

namespace {

using cmdtree::Command;

// Holds its own copy of the result and picks the text by its flags. AlreadyUninstalled is tested
// before DryRun because a preview of leftovers sets both, and the listing of files would be empty
// for it.
class UninstallVM : public render::ViewModel {
 public:
  explicit UninstallVM(runResult r) : r_(std::move(r)) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("uninstall", r_.ToJSON()).ToValue();
  }
  Error ToPlain(io::Writer& out) const override {
    if (r_.AlreadyUninstalled) return WriteRemains(out, "[i]", "[OK]");
    if (r_.DryRun) return PrintDryRunSummary(out, term::NoColorTheme(), r_);
    std::string s;
    for (const std::string& w : r_.Warnings) s += "[!] " + w + "\n";
    if (!r_.SnapshotID.empty()) s += fmt::format("[i] pre-uninstall snapshot: {}\n", r_.SnapshotID);
    if (!r_.FilesSnapshotID.empty())
      s += fmt::format("[i] deleted files snapshot: {} (restore: {})\n", r_.FilesSnapshotID,
                       r_.FilesRestoreCommand);
    s += fmt::format("[OK] uninstalled {} ({} deleted, {} skipped, {} orphans)\n", r_.ProjectDir,
                     r_.Deleted, r_.Skipped, r_.Orphans);
    return out.Write(s);
  }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override {
    if (r_.AlreadyUninstalled) return WriteRemains(out, t.Marker("info"), t.Marker("ok"));
    if (r_.DryRun) return PrintDryRunSummary(out, t, r_);
    std::string s;
    for (const std::string& w : r_.Warnings) s += fmt::format("{} {}\n", t.Marker("warn"), w);
    if (!r_.SnapshotID.empty())
      s += fmt::format("{} pre-uninstall snapshot: {}\n", t.Marker("info"),
                       t.Faint.Render(r_.SnapshotID));
    if (!r_.FilesSnapshotID.empty())
      s += fmt::format("{} deleted files snapshot: {} {}\n", t.Marker("info"),
                       t.Faint.Render(r_.FilesSnapshotID),
                       t.Faint.Render("(restore: " + r_.FilesRestoreCommand + ")"));
    s += fmt::format("{} uninstalled {} {}\n", t.Marker("ok"), t.Path.Render(r_.ProjectDir),
                     t.Faint.Render("(" +
                                    t.Bold.Render(fmt::format("{} deleted, {} skipped, {} orphans",
                                                              r_.Deleted, r_.Skipped, r_.Orphans)) +
                                    ")"));
    return out.Write(s);
  }

 private:
  // Tells three outcomes apart: nothing left, remains that await confirmation, and remains just
  // removed. The markers are passed in so that plain and themed output share the wording.
  Error WriteRemains(io::Writer& out, const std::string& info, const std::string& ok) const {
    if (r_.Leftovers.empty())
      return out.Write(fmt::format("{} {} is already uninstalled; nothing of zv is left there\n", ok,
                                   r_.ProjectDir));
    const std::string left = strutil::Join(r_.Leftovers, ", ");
    if (r_.DryRun)
      return out.Write(fmt::format("{} {} is already uninstalled; zv left there: {}\n", info,
                                   r_.ProjectDir, left));
    return out.Write(fmt::format("{} {} was already uninstalled; removed what zv left there: {}\n",
                                 ok, r_.ProjectDir, left));
  }
  runResult r_;
};

help::HelpSpec UninstallHelp() {
  help::HelpSpec s;
  s.Details =
      "Ownership-aware project removal. For each file in the manifest:\n"
      "  clean (ZV-owned, hash matches)  -> deleted\n"
      "  modified (user has edited)       -> refused unless --force\n"
      "  orphan (in dir, not in manifest) -> reported only, never deleted\n"
      "  missing (in manifest, gone)      -> skipped\n\n"
      "A project rooted at your home directory holds user-level configuration\n"
      "(for example ~/.claude/skills): uninstall lists it and requires --force.\n\n"
      "A snapshot is taken via `zv backups` BEFORE any deletion, even with --force.\n"
      "Default behaviour is dry-run: pass --yes or confirm the prompt to execute.";
  s.Examples = {"zv uninstall", "zv uninstall ./myproj", "zv uninstall --yes",
                "zv uninstall --force --yes"};
  s.Effects =
      "Deletes ZV-owned files from the project directory and removes .zolvane/ownership.json (and "
      ".zolvane/ if empty). Snapshots prior state, including every file it deletes, via `zv "
      "backups` before any deletion.";
  s.ExitCodes = std::vector<help::ExitCode>{
      {0, "success"},
      {1, "project directory not found or not a ZV project"},
      {2, "invalid flags or arguments"},
      {3, "user declined confirmation prompt or --dry-run"},
      {4, "another Zolvane operation holds the kit lifecycle lock; retry"},
      {6, "user-modified files, or a home-directory project, without --force"}};
  help::AgentContract c;
  c.Mutates = true;
  c.RiskTier = "destructive";
  c.Preview = "default";
  c.Confirmation = "yes";
  c.Snapshot = "always";
  c.LongRunning = false;
  c.InputFraming = "args";
  c.OutputFraming = "json-envelope";
  c.OutputKinds = {"uninstall"};
  s.Agent = c;
  return s;
}

// Supplies a default exit code. An error that already carries one keeps it, so fail(1, ...) does
// not turn a more specific code into 1.
Error Coded(int code, Error err) {
  if (errors::ExitCode(err)) return err;
  return err.WithExitCode(code);
}

}  // namespace

std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("uninstall [path]", "Remove a ZV-managed project");
  cmd->Args = cmdtree::MaximumNArgs(1);
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  cmd->SetPrepare([](Command& self) {
    flags::RegisterUniversal(self);
    auto& fs = self.Flags();
    fs.Bool("force", "", false,
            "Delete user-modified files, and allow removing a home-directory project (requires "
            "confirmation; snapshot always taken)");
    fs.Bool("dry-run", "", false, "Show classification plan without deleting anything (exit 3)");
    fs.String("project-dir", "", "",
              "Explicit project root (default: cwd or first ZV project found walking up)");
    fs.Bool("keep-registry", "", false,
            "Skip deregistration from ~/.zolvane/projects.json after uninstall");
    help::ConfigureHelp(&self, UninstallHelp());
  });
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    auto& fs = c.Flags();
    // A positional path wins over --project-dir and is merely where the search starts; only the
    // flag fixes the root.
    std::string path = !args.empty() ? args[0] : fs.GetString("project-dir").value_or("");
    // --project-dir names the root itself: a project above it is another
    // one, never the one meant.
    const bool explicit_root = args.empty() && !path.empty();
    char buf[PATH_MAX];
    // With /srv/w as the current directory, `app` becomes /srv/w/app, and no path at all means
    // /srv/w itself.
    if (path.empty() || !pathx::IsAbs(path)) {
      if (::getcwd(buf, sizeof buf) == nullptr)
        return Errorf("uninstall: getwd: {}", ErrnoPath("getwd", "", errno)).WithExitCode(1);
      path = path.empty() ? std::string(buf) : pathx::Join({buf, path});
    }
    path = pathx::Clean(path);
    const flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    auto rnd = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    auto fail = [&](int code, Error err) {
      return render::EmitError(rnd.get(), uf.JSON, Coded(code, std::move(err)));
    };
    const bool force = fs.GetBool("force").value_or(false);
    const bool dry = fs.GetBool("dry-run").value_or(false);
    const bool keep = fs.GetBool("keep-registry").value_or(false);
    const ctx::Context ctx = c.Context();
    auto found = projects::Discover(ctx, path);
    // Discovery may end at a project above. With an explicit root such a hit is turned into no
    // project, and links are resolved so that another spelling of the same folder still matches.
    if (found.ok() && explicit_root && !SameFolder(found->Dir, path))
      found = Result<projects::Project>(projects::ErrNoProject());
    if (!found.ok()) {
      if (!errors::Is(found.error(), projects::ErrNoProject())) return fail(1, found.error());
      // No manifest: an uninstall stopped after removing it may have left
      // zv's own files or the registry entry, which this run finishes.
      auto remains = FindUninstalled(ctx, path, !explicit_root);
      if (!remains.ok() || remains->empty())
        return fail(1, Error::New(fmt::format("no ZV project found at {}{}", explicit_root ? "" : "or above ", path)));
      runOptions o;
      o.keep_registry = keep;
      o.dry_run = dry;
      o.confirmed = uf.Yes;
      runResult left;
      // The first call either finishes the job, when --yes is given or nothing is left, or returns
      // the remains for a preview.
      Error lerr = FinishUninstalled(ctx, *remains, o, &left);
      if (left.DryRun && !dry && !uf.Yes && !uf.JSON && !uf.NoInteractive) {
        if (Error e = rnd->Render(UninstallVM(left))) return e;
        (void)c.ErrOrStderr().Write("Remove what is left? [y/N]: ");
        std::string line;
        // At end of input the line stays empty, which counts as a no.
        std::getline(io::Stdin(), line);
        const std::string a = strutil::ToLower(strutil::TrimSpace(line));
        if (a != "y" && a != "yes") {
          (void)c.ErrOrStderr().Write("[i] cancelled\n");
          return Error::New("user cancelled").WithExitCode(3);
        }
        o.confirmed = true;
        lerr = FinishUninstalled(ctx, *remains, o, &left);
      }
      if (errors::Is(lerr, ErrNotConfirmed())) {
        if (Error e = rnd->Render(UninstallVM(left))) return e;
        if (!dry)
          (void)c.ErrOrStderr().Write("[i] dry-run complete; re-run with --yes to execute\n");
        return ErrNotConfirmed().WithExitCode(3);
      }
      if (lerr) return fail(1, lerr);
      return rnd->Render(UninstallVM(left));
    }
    const std::string root = found->Dir;
    const bool home = IsUserHomeDir(root);
    const term::Theme theme = render::RendererTheme(rnd.get());

    // confirmed is not set for this first pass, which is meant to end once the plan is built.
    // ErrNotConfirmed is thus the expected outcome of the call, not a failure.
    runOptions plan_opts;
    plan_opts.force = force;
    plan_opts.keep_registry = keep;
    plan_opts.home_project = home;
    runResult plan;
    Error perr = RunUninstall(ctx, root, plan_opts, &plan);
    auto summaryToErr = [&]() {
      if (!uf.Quiet) (void)PrintDryRunSummary(c.ErrOrStderr(), term::NoColorTheme(), plan);
    };
    // Looked at before perr, so a home project with modified files gets the home message and not
    // the general one. If planning failed early, the file list is empty, touches stays false and
    // the real error is reported further down.
    if (home && !force) {
      // A plan of orphans and missing files alone would delete no files, so it does not call for
      // --force.
      bool touches = false;
      for (const FileAction& a : plan.Files)
        if (a.WillDelete || a.Class == FileClass::Modified) touches = true;
      if (touches) {
        summaryToErr();
        return fail(6, ErrHomeProject());
      }
    }
    if (errors::Is(perr, ErrUserModified())) {
      summaryToErr();
      return fail(6, perr);
    }
    if (perr && !errors::Is(perr, ErrNotConfirmed())) return fail(1, perr);
    // Comes before --yes is read, so --dry-run together with --yes deletes nothing.
    if (dry) {
      if (Error e = rnd->Render(UninstallVM(plan))) return e;
      return ErrNotConfirmed().WithExitCode(3);
    }
    // Without --yes, JSON and non-interactive modes ask no question and confirmed stays false; the
    // second call then stops at ErrNotConfirmed and the command exits with 3.
    bool confirmed = uf.Yes;
    if (!uf.Yes && !uf.JSON && !uf.NoInteractive) {
      auto ok = ConfirmInteractive(io::Stdin(), c.ErrOrStderr(), theme, plan);
      if (!ok.ok()) return Errorf("uninstall: prompt: {}", ok.error()).WithExitCode(1);
      if (!*ok) {
        (void)c.ErrOrStderr().Write("[i] cancelled\n");
        return Error::New("user cancelled").WithExitCode(3);
      }
      confirmed = true;
    }
    runOptions del = plan_opts;
    del.dry_run = false;
    del.confirmed = confirmed;
    runResult done;
    // Plans again from scratch under the locks, so a file edited while the prompt was open is
    // noticed: without --force it comes back as ErrUserModified and exit code 6.
    Error derr = RunUninstall(ctx, root, del, &done);
    if (!derr) return rnd->Render(UninstallVM(done));
    if (errors::Is(derr, ErrNotConfirmed())) {
      (void)c.ErrOrStderr().Write("[i] dry-run complete; re-run with --yes to execute\n");
      return ErrNotConfirmed().WithExitCode(3);
    }
    if (errors::Is(derr, ErrUserModified())) return fail(6, derr);
    return fail(1, derr);
  };
  return cmd;
}

}  // namespace zv::uninstallcmd

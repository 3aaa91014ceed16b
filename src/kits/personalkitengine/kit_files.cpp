/*
 * Reads a personal kit folder into maps of contents, folders and executable flags, and turns the
 * difference between two such sets into store changes. Data goes from ReadKitFiles through
 * in-memory edits and CheckSize to FileChanges, whose list CommitKitFiles takes; Materialize
 * branches off to give a scratch copy. The edits touch memory alone, so the kit folder changes
 * only in CommitKitFiles and in the recovery step it shares with RecoverPersonalKit. Both take the
 * kit lifecycle lock before that step and hold it until they return.
 */
#include "kits/personalkitengine/kit_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include <algorithm>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/skillstate/document.h"
#include "kits/skilltransition/registry_errors.h"
#include "kits/skilltransition/scope.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/root.h"
#include "platform/fsutil/tempdir.h"
#include "platform/fsutil/walk.h"
#include "state/backups/capture.h"

namespace zv::personalkitengine {
namespace {

Error OverCaps() {
  return skilltransition::ValidationErrorf("the personal kit exceeds {} files or {} bytes",
                                           kMaxKitFiles, kMaxKitBytes);
}

// Formerly `isExec`.
bool IsExecutable(const kitFiles& set, const std::string& path) {
  // A path with no entry counts as not executable, so exec may be sparse and needs no entry for
  // plain files.
  auto it = set.exec.find(path);
  return it != set.exec.end() && it->second;
}

// Formerly `permOf`.
uint32_t FileModeFor(bool exec) { return exec ? 0755 : 0644; }

}  // namespace

// Both maps must lose the path: a flag left in exec would make a file added later at the same path
// executable.
void kitFiles::Remove(const std::string& path) {
  files.erase(path);
  exec.erase(path);
}

// Counts the bytes held in memory, so it covers edits made since ReadKitFiles applied the same
// caps. Both comparisons are strict: exactly 10000 files or 67108864 bytes still pass.
Error kitFiles::CheckSize() const {
  int64_t total = 0;
  for (const auto& [_, data] : files) total += static_cast<int64_t>(data.size());
  if (files.size() > kMaxKitFiles || total > kMaxKitBytes)
    return skilltransition::ValidationErrorf(
        "the resolution would leave the personal kit at {} files and {} bytes, over the {}-file "
        "or {}-byte limit; nothing was written. The skill is too large to keep on its old base; "
        "choose another resolution",
        files.size(), total, kMaxKitFiles, kMaxKitBytes);
  return {};
}

Result<std::string> kitFiles::Materialize() const {
  ZV_ASSIGN_OR_RETURN(std::string dir, fsutil::MakeTempDir("zolvane-kit-resolve-"));
  // Until the final return the scratch folder belongs to this method, so each failure after its
  // creation goes through here. The removal's own error is dropped so that the caller gets the
  // first one.
  auto fail = [&](const Error& e) -> Error {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return e;
  };
  auto root = fsutil::Root::Open(dir);
  if (!root.ok()) return fail(root.error());
  // Folders are made from dirs first, because a folder without files would not appear through the
  // file loop.
  for (const auto& [d, _] : dirs)
    if (Error e = root->MkdirAll(d, 0750)) return fail(e);
  for (const auto& [path, data] : files) {
    // An edit can add a file whose folder is not in dirs, so the parent is made here as well. A
    // top-level path has no parent to make.
    const std::string parent = pathx::Dir(path);
    if (parent != "." && !parent.empty())
      if (Error e = root->MkdirAll(parent, 0750)) return fail(e);
    // The scratch copy is for its owner only, so it takes 0700 or 0600 instead of the modes
    // FileModeFor gives; only the executable distinction carries over.
    if (Error e = fsutil::WriteFileAtomic(pathx::Join({dir, path}), data,
                                          IsExecutable(*this, path) ? 0700 : 0600))
      return fail(e);
  }
  return dir;
}

void kitFiles::RemoveTree(const std::string& dir) {
  // The trailing slash stops at whole path segments: removing "skills/a" takes "skills/a/x" but
  // leaves "skills/ab/x".
  const std::string prefix = dir + "/";
  for (auto it = files.begin(); it != files.end();) {
    if (it->first == dir || it->first.starts_with(prefix)) {
      // The flag goes first, since it->first is no longer valid once the file entry is erased.
      exec.erase(it->first);
      it = files.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = dirs.begin(); it != dirs.end();)
    it = it->first.starts_with(prefix) ? dirs.erase(it) : std::next(it);
}

void kitFiles::DropListLines(const std::string& listPath, const std::string& value,
                             const std::function<std::string(const std::string&)>& normalize) {
  // An absent list file is left absent; nothing is created for it.
  auto it = files.find(listPath);
  if (it == files.end()) return;
  std::string kept;
  const std::string& text = it->second;
  size_t start = 0;
  while (start < text.size()) {
    // Each line keeps its own ending, so the lines that stay are copied byte for byte, with "\r\n"
    // or a missing last newline intact. Only the bare copy is compared.
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(start, end - start);
    std::string bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
    // Blank lines and lines starting with "#" stay and never reach normalize. With a lowercasing
    // normalize and value "a", the text "# x\nA\r\nb" becomes "# x\nb".
    bool drop = !bare.empty() && !bare.starts_with("#") && normalize(bare) == value;
    if (!drop) kept += line;
    start = end;
  }
  // The assignment waits until the loop is over because text refers to this same string. If no
  // line is kept, the file stays in the set with empty contents.
  it->second = kept;
}

// Carries the old flag over, set or cleared, for files under dir whose bytes equal those in old.
// New or changed files keep the flag they already have in this set.
void kitFiles::KeepExecOfUnchanged(const kitFiles& old, const std::string& dir) {
  const std::string prefix = dir + "/";
  for (const auto& [path, data] : files) {
    if (!path.starts_with(prefix)) continue;
    auto o = old.files.find(path);
    if (o == old.files.end() || o->second != data) continue;
    if (IsExecutable(old, path))
      exec[path] = true;
    else
      exec.erase(path);
  }
}

Result<kitFiles> ReadKitFiles(const std::string& dir) {
  ZV_ASSIGN_OR_RETURN(fsutil::Root root, fsutil::Root::Open(dir));
  fsutil::WalkOptions opts;
  opts.by_name = true;
  ZV_ASSIGN_OR_RETURN(std::vector<fsutil::WalkEntry> entries, fsutil::Walk(dir, opts));
  kitFiles set;
  int64_t total = 0;
  for (const fsutil::WalkEntry& e : entries) {
    if (e.IsDir()) {
      set.dirs[e.rel] = true;
      continue;
    }
    // A link or special file fails the whole read; skipping it would give a set that does not
    // match the folder.
    if (!e.IsRegular())
      return skilltransition::ValidationErrorf(
          "{} is a link or special file; personal kit files must be regular files", e.path);
    // The walk's entry may be out of date by now, so the type is checked again through root, and
    // this result also supplies the size and mode.
    ZV_ASSIGN_OR_RETURN(fsutil::FileInfo info, root.Lstat(e.rel));
    if (!info.IsRegular() || info.IsSymlink())
      return skilltransition::ValidationErrorf(
          "{} is a link or special file; personal kit files must be regular files", e.path);
    // Size and count are tested before the file is opened. With 10000 files already in the set,
    // the next one is refused even if it is empty.
    total += info.size;
    if (total > kMaxKitBytes || set.files.size() >= kMaxKitFiles) return OverCaps();
    ZV_ASSIGN_OR_RETURN(fsutil::File f, root.OpenFile(e.rel, O_RDONLY, 0));
    ZV_ASSIGN_OR_RETURN(std::string data, f.ReadAll(static_cast<size_t>(kMaxKitBytes) + 1));
    set.files[e.rel] = std::move(data);
    // One execute bit for owner, group or others is enough, so modes 0744 and 0755 read the same.
    if ((info.mode & 0111) != 0) set.exec[e.rel] = true;
  }
  return set;
}

std::vector<skillstore::Change> FileChanges(const kitFiles& old, const kitFiles& edited) {
  std::vector<skillstore::Change> out;
  for (const auto& [path, data] : edited.files) {
    const bool x = IsExecutable(edited, path);
    auto o = old.files.find(path);
    skillstore::Change c;
    c.Path = path;
    c.Content = data;
    c.Perm = FileModeFor(x);
    if (o != old.files.end()) {
      // A file is skipped only if both bytes and flag match, so a change of flag alone still
      // yields a change, with the same contents and a new mode.
      if (o->second == data && IsExecutable(old, path) == x) continue;
      // The hash is of the old bytes, not the new ones, which ties the change to what was read.
      c.ExpectSha256 = skillstate::SHA256Hex(o->second);
    } else {
      c.ExpectAbsent = true;
    }
    out.push_back(std::move(c));
  }
  // Paths missing from edited become removals, marked by empty Content. Paths in both sets were
  // handled above, so no path appears twice.
  for (const auto& [path, data] : old.files) {
    if (edited.files.count(path)) continue;
    skillstore::Change c;
    c.Path = path;
    c.Content = std::nullopt;
    c.Perm = 0;
    c.ExpectSha256 = skillstate::SHA256Hex(data);
    out.push_back(std::move(c));
  }
  // The removals were appended after the writes, so the two runs have to be merged: writes a and c
  // followed by removal b come out as a, b, c.
  std::sort(out.begin(), out.end(), [](const skillstore::Change& a, const skillstore::Change& b) {
    return a.Path < b.Path;
  });
  return out;
}

namespace {

// Removes the temporaries a killed writer left anywhere in the kit folder.
// Only under the kit lifecycle lock, which every writer of a personal kit
// holds: none of them can belong to a live write.
void SweepKitTemps(const std::string& kitDir) {
  // Best effort: a folder that cannot be opened or walked, or a file that cannot be removed, does
  // not stop the recovery.
  auto root = fsutil::Root::Open(kitDir);
  if (!root.ok()) return;
  fsutil::WalkOptions opts;
  opts.by_name = true;
  auto entries = fsutil::Walk(kitDir, opts);
  if (!entries.ok()) return;
  for (const fsutil::WalkEntry& e : *entries) {
    if (!e.IsRegular() || !fsutil::IsAtomicTempName(pathx::Base(e.rel))) continue;
    // The type is looked up again just before removal, so an entry that has since become something
    // else is left alone.
    auto info = root->Lstat(e.rel);
    if (info.ok() && info->IsRegular()) (void)root->Remove(e.rel);
  }
}

// The store recovered and the kit folder swept, under the held lock.
Result<skillstore::Store> RecoverUnderLock(const skilltransition::HeldVendraLock& held,
                                           const skilltransition::VendraEnv& env,
                                           const std::string& kitDir) {
  ZV_ASSIGN_OR_RETURN(
      skilltransition::VendraScope sc,
      skilltransition::LoadVendraScope(env.home, env.projectDir, skilltransition::kScopeGlobal));
  ZV_ASSIGN_OR_RETURN(skillstore::Store store, sc.RecoverStore(held.ctx));
  if (!kitDir.empty()) SweepKitTemps(kitDir);
  return store;
}

}  // namespace

Error RecoverPersonalKit(const ctx::Context& ctx, const std::string& kitDir) {
  ZV_ASSIGN_OR_RETURN(skilltransition::VendraEnv env, skilltransition::NewVendraEnv());
  ZV_ASSIGN_OR_RETURN(skilltransition::HeldVendraLock held,
                      skilltransition::AcquireVendraLock(ctx, env.home));
  // Gives the lock back on every return path below. It is declared after held, so it runs while
  // held still exists.
  struct Releaser {
    std::function<void()> Fn;
    ~Releaser() {
      if (Fn) Fn();
    }
  } release{held.release};
  auto store = RecoverUnderLock(held, env, kitDir);
  // The opened store is not needed here; only the effects of the recovery and its error count.
  return store.ok() ? Error() : store.error();
}

Result<std::string> CommitKitFiles(const ctx::Context& ctx, const std::string& name,
                                   const std::string& kitDir,
                                   std::vector<skillstore::Change> changes,
                                   const std::function<void(const std::string&)>& /*warn*/,
                                   const std::function<Error()>& before) {
  ZV_ASSIGN_OR_RETURN(skilltransition::VendraEnv env, skilltransition::NewVendraEnv());
  ZV_ASSIGN_OR_RETURN(skilltransition::HeldVendraLock held,
                      skilltransition::AcquireVendraLock(ctx, env.home));
  struct releaser {
    std::function<void()> fn;
    ~releaser() {
      if (fn) fn();
    }
  } release{held.release};
  // Recovery comes before the callback and the snapshot, so both see the folder after an
  // interrupted write has been settled.
  ZV_ASSIGN_OR_RETURN(skillstore::Store store, RecoverUnderLock(held, env, kitDir));
  // An error from the callback ends the commit before a snapshot is taken or a change is written.
  if (before) ZV_TRY_STATUS(before());
  std::string snapshot;
  // FileChanges sets ExpectAbsent for new files only, so a list of pure additions takes no
  // snapshot and returns an empty id.
  const bool rewrites = std::any_of(changes.begin(), changes.end(),
                                    [](const skillstore::Change& c) { return !c.ExpectAbsent; });
  if (rewrites) {
    backups::SnapshotDirOptions opts;
    opts.Label = "personal kit " + name + " before resolve";
    ZV_ASSIGN_OR_RETURN(snapshot, backups::SnapshotDir(held.ctx, kitDir, opts));
  }
  // Paths turn from kit-relative to home-relative here: for a kit named demo, "SKILL.md" becomes
  // "kits/personal/demo/SKILL.md". Callers must not add that prefix themselves.
  for (skillstore::Change& c : changes) {
    c.Root = env.home;
    c.Path = "kits/personal/" + name + "/" + c.Path;
  }
  auto done = store.Activate(held.ctx, {}, std::move(changes), {});
  if (!done.ok()) return done.error();
  return snapshot;
}

std::string SkillName(std::string_view data) {
  // Without this, a file with Windows line endings would have "---\r" as its first line and fail
  // the marker test.
  const std::string text = strutil::ReplaceAll(data, "\r\n", "\n");
  std::vector<std::string> lines = strutil::Split(text, "\n");
  if (lines.empty() || lines[0] != "---") return {};
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    // The search ends at the closing marker, so a "name:" line in the body is not taken.
    if (l == "---") break;
    // The key must start the line, which passes over indented keys; the first match wins.
    if (!l.starts_with("name:")) continue;
    std::string v(strutil::TrimSpace(l.substr(5)));
    // The length test keeps a lone quote from counting as a pair. The value "demo" in double
    // quotes has 6 characters and yields the 4 between them; escapes are not processed.
    if (v.size() >= 2 &&
        ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

}  // namespace zv::personalkitengine

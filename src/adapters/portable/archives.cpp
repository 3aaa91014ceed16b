/*
 * Writes exported skills below an output folder, each as a folder of loose files with a zip
 * archive beside it. WriteSkillSnapshots drives this: it opens the skills folder, writes a skill's
 * files, then builds the archive in memory and writes that too. File content reaches its
 * destination through ReplaceLeaf, which fills a temporary file in the same folder and renames it
 * into place, so a reader sees the old file or the new one. Folders are held as open roots and
 * names are resolved relative to them. PreflightExistingSkillOutput applies the same destination
 * rules without writing, so a caller can learn of a conflict before anything changes.
 */
#include "adapters/portable/archives.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "adapters/framework/abspath.h"
#include "adapters/portable/zip.h"
#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::portable {

using strutil::Quote;

namespace {

constexpr uint32_t kDirMode = 0750;
constexpr std::string_view kSkillsRel = "zolvane-portable/skills";

// The parent part and the leaf of a "/"-separated name; "." for no parent.
std::pair<std::string, std::string> SplitLeaf(std::string_view rel) {
  // "a/b/c.md" gives {"a/b", "c.md"} and "c.md" gives {".", "c.md"}, so the first part can be
  // passed straight to a call that opens a descendant folder.
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(rel)};
  std::string dir = pathx::Clean(rel.substr(0, slash));
  return {dir.empty() ? "." : dir, std::string(rel.substr(slash + 1))};
}

// Each byte becomes two hex digits, high half first: 0x3f gives "3f". Eight bytes therefore give
// the temporary prefix plus 16 digits.
std::string HexName(const uint8_t* b, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(fsutil::kAtomicTempPrefix);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xf]);
  }
  return out;
}

// Writes data to a fresh temporary file beside leaf and renames it over
// leaf after testing leaf again. The temporary file never outlives a
// failure.
Status ReplaceLeaf(const fsutil::Root& dir, const std::string& leaf, uint32_t perm,
                   const std::function<Status(fsutil::File&)>& fill) {
  // Tested before the temporary file exists, so a refused destination costs no cleanup.
  ZV_TRY_STATUS(ValidateReplaceableLeaf(dir, leaf));
  ZV_ASSIGN_OR_RETURN(ExclusiveTemp temp,
                      CreateExclusiveSkillTempWithReader(dir, leaf, perm, SystemRandom()));
  // Cleanup results are dropped so that the caller gets the error that stopped the write. The file
  // may already be closed, hence the is_open test.
  auto fail = [&](Error err) {
    if (temp.file.is_open()) (void)temp.file.Close();
    (void)dir.Remove(temp.name);
    return err;
  };
  if (Error err = fill(temp.file)) return fail(err);
  // Closed before the rename, so an error reported only on close still leaves the old leaf in
  // place.
  if (Error err = temp.file.Close()) return fail(err);
  if (Error err = fault::Hit("portable.before-rename")) return fail(err);
  // The leaf may have changed while fill ran, and the rename would replace whatever has the name
  // by then.
  if (Error err = ValidateReplaceableLeaf(dir, leaf)) return fail(err);
  if (Error err = fsutil::RenameReplacingInRoot(dir, temp.name, leaf)) return fail(err);
  return {};
}

}  // namespace

const RandomSource& SystemRandom() {
  static const RandomSource source = [](uint8_t* buf, size_t n) -> Status {
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from the bytes already filled until all n are there.
    while (got < n) {
      ssize_t r = ::getrandom(buf + got, n - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fsutil::Errno(errno);
      }
      got += static_cast<size_t>(r);
    }
    return {};
  };
  return source;
}

// Both paths are made absolute first so that they can be compared. With out_dir "/o", the dir
// "/o/a/b" gives "a/b" and is created as needed, "/o" gives ".", and "/x" gives "../x", which is
// refused.
Result<fsutil::Root> OpenExportDir(const std::string& out_dir, const std::string& dir) {
  ZV_TRY_STATUS(fsutil::MkdirAll(out_dir, kDirMode));
  ZV_ASSIGN_OR_RETURN(std::string abs_out, framework::AbsPath(out_dir));
  ZV_ASSIGN_OR_RETURN(std::string abs_dir, framework::AbsPath(dir));
  ZV_ASSIGN_OR_RETURN(std::string rel, pathx::Rel(abs_out, abs_dir));
  if (rel != "." && !pathx::IsLocal(rel))
    return Errorf("{}: {} escapes {}", fsutil::ErrPathTraversal(), dir, out_dir);
  return fsutil::OpenRootNoFollow(out_dir, rel, /*create=*/true, kDirMode);
}

// The two callbacks let the caller word folder errors and write errors differently. A Status tests
// true when it holds an error.
Status WriteExportFile(const std::string& out_dir, const std::string& path, std::string_view data,
                       const WrapError& on_mkdir, const WrapError& on_write) {
  Result<fsutil::Root> dir = OpenExportDir(out_dir, pathx::Dir(path));
  if (!dir.ok()) return on_mkdir(dir.error());
  Status st = WriteRootFileAtomic(*dir, pathx::Base(path), data, 0600);
  (void)dir->Close();
  if (st) return on_write(st);
  return {};
}

// A missing leaf passes, since there is nothing to replace. Lstat looks at the name itself, so a
// symlink is refused even when it points to a regular file, as is a folder.
Status ValidateReplaceableLeaf(const fsutil::Root& dir, std::string_view leaf) {
  Result<fsutil::FileInfo> look = dir.Lstat(leaf);
  if (!look.ok()) {
    if (fsutil::IsNotExist(look.error())) return {};
    return look.error();
  }
  if (!look->IsRegular())
    return Error::New(fmt::format("destination {} is linked or non-regular", Quote(leaf)));
  return {};
}

// On success the caller owns both the open file and its name, and must rename or remove it.
Result<ExclusiveTemp> CreateExclusiveSkillTempWithReader(const fsutil::Root& dir,
                                                         std::string_view avoid, uint32_t perm,
                                                         const RandomSource& random) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    uint8_t bytes[8];
    if (Error err = random(bytes, sizeof bytes))
      return Errorf("portable emitter: generate temporary file name: {}", err);
    std::string name = HexName(bytes, sizeof bytes);
    // A draw equal to the destination's own name is discarded; it still uses up one attempt.
    if (name == avoid) continue;
    // O_EXCL makes creation fail if the name is taken, so an existing file is never opened here.
    // Only that failure leads to another draw; other errors end the search.
    Result<fsutil::File> f = dir.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, perm);
    if (!f.ok()) {
      if (fsutil::IsExist(f.error())) continue;
      return f.error();
    }
    fsutil::File file = std::move(f).value();
    // The mode given at creation is reduced by the process umask; setting it again gives exactly
    // perm.
    if (Error err = file.Chmod(perm)) {
      (void)file.Close();
      (void)dir.Remove(name);
      return err;
    }
    return ExclusiveTemp{std::move(file), std::move(name)};
  }
  return Error::New(fmt::format(
      "portable emitter: no exclusive temporary file available after {} attempts", kTempAttempts));
}

// Folders named in rel are created with kDirMode; perm applies to the file alone.
Status WriteRootFileAtomic(const fsutil::Root& root, std::string_view rel, std::string_view data,
                           uint32_t perm) {
  auto [dir, leaf] = SplitLeaf(rel);
  ZV_ASSIGN_OR_RETURN(fsutil::Root sub,
                      fsutil::OpenDescendantRootNoFollow(root, dir, /*create=*/true, kDirMode));
  Status st = ReplaceLeaf(sub, leaf, perm, [&](fsutil::File& f) { return f.Write(data); });
  (void)sub.Close();
  return st;
}

Status PreflightExistingSkillOutput(const std::string& out_dir,
                                    const std::vector<SkillSnapshot>& snapshots) {
  Result<fsutil::FileInfo> out = fsutil::Stat(out_dir);
  if (!out.ok()) {
    // Nothing exported yet means nothing can conflict. The same holds below for a missing skills
    // folder, skill folder or parent folder, which the write creates itself.
    if (fsutil::IsNotExist(out.error())) return {};
    return out.error();
  }
  Result<fsutil::Root> skills = fsutil::OpenRootNoFollow(out_dir, kSkillsRel, false, 0);
  if (!skills.ok()) {
    if (fsutil::IsNotExist(skills.error())) return {};
    return Errorf("portable emitter: open skills root: {}", skills.error());
  }
  for (const SkillSnapshot& snap : snapshots) {
    // The archive lies beside the skill's folder, not in it, so it is checked against the skills
    // root.
    ZV_TRY_STATUS(ValidateReplaceableLeaf(*skills, snap.name + ".zip"));
    Result<fsutil::FileInfo> look = skills->Lstat(snap.name);
    if (!look.ok()) {
      if (fsutil::IsNotExist(look.error())) continue;
      return look.error();
    }
    if (look->IsSymlink() || !look->IsDir())
      return Error::New(
          fmt::format("skill destination {} is linked or non-directory", Quote(snap.name)));
    ZV_ASSIGN_OR_RETURN(fsutil::Root skill,
                        fsutil::OpenDescendantRootNoFollow(*skills, snap.name, false, 0));
    for (const SkillSnapshotFile& file : snap.files) {
      auto [dir, leaf] = SplitLeaf(file.name);
      Result<fsutil::Root> parent = fsutil::OpenDescendantRootNoFollow(skill, dir, false, 0);
      if (!parent.ok()) {
        if (fsutil::IsNotExist(parent.error())) continue;
        return parent.error();
      }
      ZV_TRY_STATUS(ValidateReplaceableLeaf(*parent, leaf));
    }
  }
  return {};
}

Result<std::string> BuildSkillZIP(const ctx::Context& ctx,
                                  const std::vector<SkillSnapshotFile>& files) {
  std::vector<const SkillSnapshotFile*> chosen;
  for (const SkillSnapshotFile& f : files)
    if (f.includeZIP) chosen.push_back(&f);
  // Sorting by name makes the entry order independent of the order in the snapshot.
  std::sort(chosen.begin(), chosen.end(),
            [](const auto* a, const auto* b) { return a->name < b->name; });
  ZipWriter zip;
  for (const SkillSnapshotFile* f : chosen) {
    if (Error err = ctx.Err()) return err;
    // zipData, when set, replaces data in the archive only; the loose file is written from data,
    // so the two copies can differ.
    ZV_TRY_STATUS(zip.Add(f->name, f->zipData ? *f->zipData : f->data));
  }
  return zip.Finish();
}

// Stops at the first error, and files already written stay on disk without being reported. The
// count includes archives: a skill with two files adds three.
Result<WriteResult> WriteSkillSnapshots(const ctx::Context& ctx, const std::string& out_dir,
                                        const std::vector<SkillSnapshot>& snapshots) {
  Result<fsutil::Root> skills = fsutil::OpenRootNoFollow(out_dir, kSkillsRel, true, kDirMode);
  if (!skills.ok()) return Errorf("portable emitter: open skills root: {}", skills.error());
  const std::string skills_path = pathx::Join({out_dir, kSkillsRel});
  WriteResult res;
  for (const SkillSnapshot& snap : snapshots) {
    if (Error err = ctx.Err()) return err;
    Result<fsutil::Root> skill =
        fsutil::OpenDescendantRootNoFollow(*skills, snap.name, true, kDirMode);
    if (!skill.ok())
      return Errorf("portable emitter: open skill {}: {}", Quote(snap.name), skill.error());
    for (const SkillSnapshotFile& file : snap.files) {
      if (Error err = ctx.Err()) return err;
      if (Error err = WriteRootFileAtomic(*skill, file.name, file.data, 0600))
        return Errorf("portable emitter: write skill {} file {}: {}", Quote(snap.name),
                      Quote(file.name), err);
      res.paths.push_back(pathx::Join({skills_path, snap.name, file.name}));
      ++res.count;
    }
    ZV_TRY_STATUS(skill->Close());

    const std::string archive = snap.name + ".zip";
    Status st = [&]() -> Status {
      ZV_ASSIGN_OR_RETURN(std::string bytes, BuildSkillZIP(ctx, snap.files));
      return ReplaceLeaf(*skills, archive, 0600, [&](fsutil::File& f) -> Status {
        ZV_TRY_STATUS(f.Write(bytes));
        // Flushed before the rename, so that after a crash the final name does not point to an
        // archive whose data was never stored.
        ZV_TRY_STATUS(f.Sync());
        // The archive is complete on disk; a cancellation now still stops
        // the rename.
        return ctx.Err();
      });
    }();
    if (st) {
      // A cancellation is returned as it is, without the archive's name; other failures are
      // wrapped with it.
      if (ctx.Err() && errors::Is(st, ctx.Err())) return st;
      return Errorf("portable emitter: write skill archive {}: {}", Quote(archive), st);
    }
    res.paths.push_back(pathx::Join({skills_path, archive}));
    ++res.count;
  }
  return res;
}

}  // namespace zv::portable

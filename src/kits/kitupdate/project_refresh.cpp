// The refresh of a project's tracked kits/ tree: each incoming file is
// classified against the ownership manifest, written only where the
// system's own unchanged copy (or nothing) stands, behind a snapshot, and
// recorded in one manifest write with the removal of the stale files. A
// write or removal that fails puts every touched file back.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "kits/kitupdate/projectfiles.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/staged.h"
#include "state/backups/restore.h"
#include "state/config/config.h"
#include "state/scriptaudit/project.h"

namespace zv::kitupdate {

namespace {

// Used both for the staged write and for the manifest's track request, so the recorded mode and
// the written mode agree.
constexpr uint32_t kFileMode = 0640;
constexpr uint32_t kDirMode = 0750;

std::string Join(const std::string& dir, const std::string& rel) { return dir + "/" + rel; }

// "kits/a/b.md" gives "kits/a". A name without a slash gives ".", which callers test for and turn
// into the project folder itself.
std::string DirOf(const std::string& rel) {
  size_t i = rel.rfind('/');
  return i == std::string::npos ? "." : rel.substr(0, i);
}

Error Fail(const Error& e) { return kitupdate::CommandError(1, e); }

// Reads errno, so it has to be called straight after the failed system call, before another call
// can change the value.
Error Posix(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty string gives one empty piece.
// Callers therefore have to deal with empty elements themselves.
std::vector<std::string> SplitSlash(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find('/', start);
    out.push_back(s.substr(start, i == std::string::npos ? std::string::npos : i - start));
    if (i == std::string::npos) break;
    start = i + 1;
  }
  return out;
}

}  // namespace

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Works on the text alone and never looks at the disk. "kits/./a/../b.md" becomes "kits/b.md": the
// dot is dropped, and ".." takes "a" away again. A path that is rooted, ends up empty or climbs
// out of the project is an error.
Result<std::string> NormalizeUpdateRelPath(const std::string& rel) {
  // A NUL would end the path early in C calls such as mkdir, so the name checked and the name used
  // would differ.
  if (rel.find('\\') != std::string::npos || HasNul(rel)) return Error::New("invalid path");
  std::vector<std::string> parts;
  const bool rooted = !rel.empty() && rel[0] == '/';
  for (const std::string& p : SplitSlash(rel)) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // Only a real name can be cancelled by "..". One with nothing left to cancel is kept, so
      // that the final test sees the climb: "a/../../b" drops "a", keeps the second ".." and ends
      // as "../b", which is refused.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(p);
  }
  std::string clean = strutil::Join(parts, "/");
  // rfind with position 0 is a prefix test. It asks for "../" with the slash, so an ordinary name
  // such as "..notes" still passes.
  if (rooted || clean.empty() || clean == "." || clean == ".." || clean.rfind("../", 0) == 0)
    return Error::New("invalid path");
  return clean;
}

// Reads the manifest and the disk once; the write plan, the prune plan and the snapshot then all
// work from this one result.
Result<UpdateClassification> BuildUpdateClassification(const ctx::Context& ctx,
                                                       const projects::Tracker& tracker) {
  UpdateClassification c;
  // Entries with another creator stay out of the tracked set, so an incoming file at such a path
  // is later classed "new" and not as the system's own copy.
  for (const projects::ManifestEntry& e : tracker.GetManifest().Files)
    if (e.CreatedBy == projects::kCreatedByZV) c.tracked.insert(e.RelPath);
  ZV_ASSIGN_OR_RETURN(std::vector<projects::VerifyResult> v,
                      tracker.VerifyExcludingPrefixes(ctx, {}));
  for (const projects::VerifyResult& r : v) {
    c.status[r.RelPath] = r.Status;
    // Without a hash no entry is made, so a failed lookup means "content not known", which must
    // not be taken for a match.
    if (!r.Actual.empty()) c.digest[r.RelPath] = r.Actual;
  }
  return c;
}

// Membership in the tracked set is tested before the status, because the status map can also hold
// paths of other creators.
Result<FileClass> ClassifyIncomingSnapshot(const std::string& rel, const UpdateClassification& c) {
  ZV_ASSIGN_OR_RETURN(std::string clean, NormalizeUpdateRelPath(rel));
  if (!c.tracked.count(clean)) return FileClass("new");
  auto it = c.status.find(clean);
  // A tracked path that verification did not report is classed "modified", the careful choice: it
  // is then not overwritten without Force. Unfamiliar status values end the same way below.
  if (it == c.status.end()) return FileClass("modified");
  if (it->second == "ok") return FileClass("clean");
  if (it->second == "missing") return FileClass("missing");
  return FileClass("modified");
}

Result<std::string> UpdateTargetState(const std::string& project_dir, const std::string& rel) {
  auto clean = NormalizeUpdateRelPath(rel);
  if (!clean.ok()) return Error::New("invalid path " + rel);
  ZV_ASSIGN_OR_RETURN(std::optional<fsutil::FileInfo> info,
                      fsutil::LstatIfPresent(Join(project_dir, *clean)));
  // The answer concerns the last name only; the folders above it are checked by
  // ValidateUpdateParentPath.
  if (!info) return std::string("missing");
  return std::string(info->IsRegular() ? "regular" : "non_regular");
}

// False covers a bad path, a missing or non-regular file and a failed read as well as different
// bytes, so it means "not shown to be equal". The size is compared first, which saves reading a
// file that cannot match.
bool UpdateTargetRegularBodyMatches(const std::string& project_dir, const std::string& rel,
                                    std::string_view body) {
  auto clean = NormalizeUpdateRelPath(rel);
  if (!clean.ok()) return false;
  const std::string abs = Join(project_dir, *clean);
  auto info = fsutil::Lstat(abs);
  if (!info.ok() || !info->IsRegular() || info->size != static_cast<int64_t>(body.size()))
    return false;
  auto data = fsutil::ReadRegularIfPresent(abs);
  return data.ok() && data->has_value() && **data == body;
}

// An lstat of the full path still follows links in the folders above the last name, so each folder
// is looked at by itself. For "kits/a/b.md" that is "kits", then "kits/a". Nothing is created
// here, which lets a dry run use it; PrepareUpdateParent is the counterpart that makes the
// folders.
Error ValidateUpdateParentPath(const std::string& project_dir, const std::string& rel) {
  auto clean = NormalizeUpdateRelPath(rel);
  if (!clean.ok()) return Error::New("invalid path " + rel);
  const std::string dir = DirOf(*clean);
  if (dir == ".") return {};
  std::string cur = project_dir;
  for (const std::string& el : SplitSlash(dir)) {
    if (el.empty() || el == "." || el == "..")
      return Error::New("invalid path component " + strutil::Quote(el));
    cur += "/" + el;
    ZV_ASSIGN_OR_RETURN(std::optional<fsutil::FileInfo> info, fsutil::LstatIfPresent(cur));
    // Nothing can exist below an absent folder, so the rest of the path needs no look.
    if (!info) return {};
    if (info->IsSymlink()) return Error::New(cur + " is a symlink");
    if (!info->IsDir()) return Error::New(cur + " is not a directory");
  }
  return {};
}

// Goes through the whole plan before the first file is written, so one bad destination stops the
// run while the kit files are still untouched.
Error ValidateUpdateTargets(const std::string& project_dir, const std::vector<PlannedUpdate>& w) {
  std::set<std::string> checked;  // folders whose path was found sound
  for (const PlannedUpdate& u : w) {
    auto state = UpdateTargetState(project_dir, u.relPath);
    if (!state.ok()) return Errorf("update: inspect {}: {}", u.relPath, state.error());
    if (*state == "non_regular")
      return Error::New("update: refusing to overwrite non-regular file " + u.relPath);
    auto clean = NormalizeUpdateRelPath(u.relPath);
    // Many files share a folder, and its path is walked once per call. Only folders that passed
    // get into the set, since a failure returns at once.
    if (clean.ok() && checked.count(DirOf(*clean))) continue;
    if (Error e = ValidateUpdateParentPath(project_dir, u.relPath))
      return Errorf("update: prepare parent for {}: {}", u.relPath, e);
    if (clean.ok()) checked.insert(DirOf(*clean));
  }
  return {};
}

// Goes down one level at a time and checks each level before entering the next, so a folder is not
// created beyond a link. It changes the disk and is therefore not for dry runs.
Error PrepareUpdateParent(const std::string& project_dir, const std::string& abs_dir) {
  if (abs_dir == project_dir) return {};
  // The added slash matters: without it "/work/app2" would pass as lying inside "/work/app".
  if (abs_dir.rfind(project_dir + "/", 0) != 0)
    return Error::New("invalid path component " + strutil::Quote(abs_dir));
  std::string cur = project_dir;
  for (const std::string& el : SplitSlash(abs_dir.substr(project_dir.size() + 1))) {
    if (el.empty() || el == "." || el == "..")
      return Error::New("invalid path component " + strutil::Quote(el));
    cur += "/" + el;
    ZV_ASSIGN_OR_RETURN(std::optional<fsutil::FileInfo> info, fsutil::LstatIfPresent(cur));
    if (!info) {
      // EEXIST is accepted because something else may have created the name since the lstat. What
      // it is gets decided by the second lstat and the checks below.
      if (::mkdir(cur.c_str(), kDirMode) != 0 && errno != EEXIST) return Posix("mkdir " + cur);
      ZV_ASSIGN_OR_RETURN(info, fsutil::LstatIfPresent(cur));
      if (!info) return Error::New(cur + " vanished after mkdir");
    }
    if (info->IsSymlink()) return Error::New(cur + " is a symlink");
    if (!info->IsDir()) return Error::New(cur + " is not a directory");
  }
  return {};
}

// Creates missing parent folders, then returns the normalized relative path, which the caller uses
// for both the write and the manifest entry.
Result<std::string> PrepareUpdateTarget(const std::string& project_dir, const std::string& rel) {
  auto clean = NormalizeUpdateRelPath(rel);
  if (!clean.ok()) return Error::New("update: invalid path " + rel);
  const std::string abs = Join(project_dir, *clean);
  const std::string dir = DirOf(*clean);
  if (Error e = PrepareUpdateParent(project_dir, dir == "." ? project_dir : Join(project_dir, dir)))
    return Errorf("update: prepare parent for {}: {}", rel, e);
  auto info = fsutil::LstatIfPresent(abs);
  if (!info.ok()) return Errorf("update: lstat {}: {}", rel, info.error());
  // Tested before the regular-file check, which would also refuse a link but with a less exact
  // message.
  if (*info && (*info)->IsSymlink())
    return Error::New("update: refusing to write through symlink " + rel);
  if (*info && !(*info)->IsRegular())
    return Error::New("update: refusing to overwrite non-regular file " + rel);
  return *clean;
}

Error RejectExistingNonRegularPath(const std::string& abs) {
  ZV_ASSIGN_OR_RETURN(std::optional<fsutil::FileInfo> info, fsutil::LstatIfPresent(abs));
  if (!info) return {};
  if (info->IsSymlink()) return Error::New("refusing to overwrite symlink " + abs);
  if (!info->IsRegular()) return Error::New("refusing to overwrite non-regular file " + abs);
  return {};
}

// rel is joined as it stands, so callers have to pass a normalized path. The mask keeps the
// permission bits and drops setuid, setgid and sticky.
Error WriteUpdateFile(const std::string& project_dir, const std::string& rel,
                      std::string_view data, uint32_t mode) {
  const std::string abs = Join(project_dir, rel);
  // The last look before the rename: a link or folder planted since the
  // checks is refused, never followed; fsutil's write then replaces the
  // name itself with one rename of an exclusive sibling temporary.
  ZV_TRY_STATUS(RejectExistingNonRegularPath(abs));
  return fsutil::WriteFileAtomicNoFollow(abs, data, mode & 0777);
}

Error RejectDestructiveNoBackup(bool no_backup, const std::vector<PlannedUpdate>& writes,
                                const std::vector<PlannedPrune>& prunes) {
  if (!no_backup) return {};
  for (const PlannedUpdate& w : writes)
    if (w.cls == "modified")
      return Error::New("update: --no-backup cannot overwrite modified file " + w.relPath +
                        "; omit --no-backup or drop --force");
  // A prune classed "new" is a file the manifest does not list as the system's own, so without a
  // snapshot its bytes could not be brought back.
  for (const PlannedPrune& p : prunes)
    if (p.cls == "modified" || p.cls == "new")
      return Error::New("update: --no-backup cannot remove modified or unknown file " +
                        p.relPath + "; omit --no-backup or drop --force");
  return {};
}

// Escapes turn into plain printable text: the ESC byte becomes the four characters \x1b, and a
// carriage return becomes \x0d.
std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // In UTF-8 the C1 controls U+0080 to U+009F are the byte c2 followed by 80 to 9f. The pair
      // c2 9b is shown as \x9b, while c2 a0, a no-break space, is copied unchanged.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + 1]));
      // Steps over the second byte of the pair, which has been written already.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Lines common to both texts are not matched up: the old text is listed whole as removed, then the
// new one whole as added.
std::string BuildUnifiedDiff(const std::string& rel, std::string_view old_text,
                             std::string_view new_text) {
  // A final line feed yields one more, empty piece, and it is counted. Old text "x\n" and new text
  // "x\ny\n" have 2 and 3 pieces, so the header reads "@@ -1,2 +1,3 @@".
  auto pieces = [](std::string_view t) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
      size_t i = t.find('\n', start);
      if (i == std::string_view::npos) {
        out.push_back(t.substr(start));
        break;
      }
      out.push_back(t.substr(start, i - start));
      start = i + 1;
    }
    return out;
  };
  const auto a = pieces(old_text);
  const auto b = pieces(new_text);
  std::string out = fmt::format("--- a/{}\n+++ b/{}\n@@ -1,{} +1,{} @@\n", rel, rel, a.size(), b.size());
  for (std::string_view l : a) out += "-" + std::string(l) + "\n";
  for (std::string_view l : b) out += "+" + std::string(l) + "\n";
  // Escaping comes last, over the finished text, so that the file name in the header lines is
  // covered too.
  return TerminalSafe(out);
}

// Gives one image per path, in the order of rels. The paths are joined unchanged and have to be
// normalized. It must run before the first change to the files, or a rollback would bring back the
// new bytes.
Result<std::vector<preImage>> CapturePreImages(const std::string& project_dir,
                                               const std::vector<std::string>& rels, bool bodies) {
  std::vector<preImage> out;
  out.reserve(rels.size());
  for (const std::string& rel : rels) {
    preImage p;
    p.relPath = rel;
    const std::string abs = Join(project_dir, rel);
    ZV_ASSIGN_OR_RETURN(std::optional<fsutil::FileInfo> info, fsutil::LstatIfPresent(abs));
    if (info && info->IsRegular() && !bodies) {
      p.present = true;
      p.mode = info->mode & 0777;
    } else if (info && info->IsRegular()) {
      ZV_ASSIGN_OR_RETURN(std::optional<std::string> body, fsutil::ReadRegularIfPresent(abs));
      // A file that disappears between the lstat and the read is recorded as absent.
      if (body) {
        p.present = true;
        p.body = std::move(*body);
        p.mode = info->mode & 0777;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

// An error on one path does not stop the others: as much as possible is put back, and the first
// error is the one returned.
Error RestorePreImages(const std::string& project_dir, const std::vector<preImage>& images) {
  Error first;
  auto note = [&](Error e) {
    if (e && !first) first = std::move(e);
  };
  for (auto it = images.rbegin(); it != images.rend(); ++it) {
    const std::string abs = Join(project_dir, it->relPath);
    auto info = fsutil::LstatIfPresent(abs);
    if (!info.ok()) {
      note(info.error());
      continue;
    }
    if (*info && !(*info)->IsRegular()) continue;  // never follow or remove a link
    if (!it->present) {
      // A file that is already gone counts as removed.
      if (*info && ::unlink(abs.c_str()) != 0 && errno != ENOENT) note(Posix("remove " + abs));
      // Runs even when there was no file to unlink, because PrepareUpdateTarget makes folders
      // before the file appears, and a run can fail in between.
      RemoveEmptyKitParents(project_dir, it->relPath);
      continue;
    }
    // The folder may have gone along with the file, so it is made again if needed, with the same
    // checks for links on the way.
    const std::string dir = DirOf(it->relPath);
    if (Error e = PrepareUpdateParent(project_dir, dir == "." ? project_dir : Join(project_dir, dir))) {
      note(e);
      continue;
    }
    note(WriteUpdateFile(project_dir, it->relPath, it->body, it->mode));
  }
  return first;
}

namespace {

// Both lists carry the paths as the incoming tree spells them. A file that is already up to date
// is in neither.
struct RefreshPlan {
  std::vector<PlannedUpdate> writes;  // NOLINT(readability-identifier-naming)
  std::vector<std::string> skipped;  // NOLINT(readability-identifier-naming)
};

// Whether the tracked file at rel holds body already, as the classification
// read it.
bool ClassifiedBodyMatches(const UpdateClassification& c, const std::string& rel,
                           const std::string& body_sha256) {
  auto clean = NormalizeUpdateRelPath(rel);
  if (!clean.ok()) return false;
  auto it = c.digest.find(*clean);
  // No recorded digest means no match, so such a file is written again and not assumed to be
  // current.
  return it != c.digest.end() && it->second == body_sha256;
}

// Without Force, an untracked file that exists and a tracked file that was modified are skipped. A
// tracked file that is missing is written again even without Force. One path that cannot be
// classified ends the whole plan.
Result<RefreshPlan> PlanWrites(const ProjectFileRefreshOptions& o, const UpdateClassification& c) {
  RefreshPlan plan;
  for (const auto& [rel, body] : o.Incoming) {
    auto cls = ClassifyIncomingSnapshot(rel, c);
    if (!cls.ok()) return Fail(Errorf("update: classify {}: {}", rel, cls.error()));
    // The manifest knows nothing of an untracked path, so the disk has to say whether something
    // stands there.
    if (*cls == "new" && !o.Force) {
      auto state = UpdateTargetState(o.ProjectDir, rel);
      if (!state.ok()) return Fail(Errorf("update: inspect {}: {}", rel, state.error()));
      if (*state != "missing") {
        plan.skipped.push_back(rel);
        continue;
      }
    }
    if (*cls == "modified" && !o.Force) {
      plan.skipped.push_back(rel);
      continue;
    }
    std::string sha256 = digest::Sha256Hex(body);
    // Only a clean file is left out for having equal bytes. A modified file that Force lets
    // through is written even if it already matches, and so gets its new hash into the manifest.
    // The hash is kept in the plan and used again for tracking.
    if (*cls == "clean" && ClassifiedBodyMatches(c, rel, sha256)) continue;
    plan.writes.push_back({rel, body, *cls, std::move(sha256)});
  }
  return plan;
}

// Reads the current files from disk, so it has to run before the renames. A diff is only
// informative: a file that cannot be read is left out and does not fail the run.
std::vector<kitupdate::FileDiff> BuildDiffs(const std::string& project_dir,
                                            const std::vector<PlannedUpdate>& writes) {
  std::vector<kitupdate::FileDiff> out;
  for (const PlannedUpdate& w : writes) {
    if (w.cls == "new" || w.cls == "missing") continue;
    auto clean = NormalizeUpdateRelPath(w.relPath);
    if (!clean.ok()) continue;
    auto cur = fsutil::ReadRegularIfPresent(Join(project_dir, *clean));
    if (!cur.ok() || !cur->has_value()) continue;
    // A NUL byte on either side marks the file as binary.
    if (HasNul(**cur) || HasNul(w.body)) {
      out.push_back({w.relPath, "(binary)\n"});
      continue;
    }
    out.push_back({w.relPath, BuildUnifiedDiff(w.relPath, **cur, w.body)});
  }
  return out;
}

void SetSnapshot(kitupdate::UpdateResult& r, const SnapshotOutcome& s) {
  r.SnapshotID = s.SnapshotID;
  r.SnapshotRoot = s.SnapshotRoot;
  r.SnapshotRestoreInScope = s.SnapshotRestoreInScope;
  r.SnapshotDataDir = s.SnapshotDataDir;
  r.SnapshotRestoreCommand = s.SnapshotRestoreCommand;
}

// Puts the touched files back after a failed write, removal or manifest
// write, and says so in the error.
Error RollBack(const std::string& project_dir, const Error& cause, const SnapshotOutcome& snap,
               SnapshotMode mode, const std::vector<preImage>& images) {
  // Not tied to the run's own context, so a run that failed by being cancelled can still put its
  // files back.
  const ctx::Context bg = ctx::Context::Background();
  Error restored;
  if (mode == SnapshotMode::changedFiles) {
    // The bundle holds the files that existed (the images only say which);
    // what the run added goes again.
    if (!snap.SnapshotID.empty())
      restored = backups::RestoreBundle(bg, snap.SnapshotID, {snap.SnapshotRoot});
    std::vector<preImage> added;
    // In this mode the images were captured without bodies. Handing on one that was present would
    // replace the file with an empty one.
    for (const preImage& p : images)
      if (!p.present) added.push_back(p);
    Error removed = RestorePreImages(project_dir, added);
    // The added files are removed even if the bundle could not be restored; the bundle's error is
    // then the one reported.
    if (!restored) restored = removed;
  } else {
    // The other two modes captured the bytes in memory. This holds for a whole-root snapshot too,
    // so only the touched files are put back and not the entire root.
    restored = RestorePreImages(project_dir, images);
  }
  const std::string where =
      snap.SnapshotID.empty() ? std::string() : fmt::format(" (snapshot {})", snap.SnapshotID);
  if (restored) {
    // Offers the most direct help there is: the restore command, else the snapshot's ID, else
    // nothing.
    std::string how = snap.SnapshotRestoreCommand.empty()
                          ? (snap.SnapshotID.empty() ? std::string()
                                                     : "; restore snapshot " + snap.SnapshotID)
                          : "; restore with: " + snap.SnapshotRestoreCommand;
    return Fail(Errorf("{}; putting the files back failed: {}{}", cause, restored, how));
  }
  return Fail(Errorf("{}; every file this run wrote or removed was put back{}", cause, where));
}

}  // namespace

// Errors up to the snapshot return directly, since no kit file has been touched by then. From the
// preparation of the targets on, each failure goes through roll_back.
Result<kitupdate::UpdateResult> RunUpdate(const ctx::Context& ctx,
                                          const ProjectFileRefreshOptions& o) {
  if (o.ProjectDir.empty()) return Error::New("update: project dir is required");
  if (o.CreatedBy.empty()) return Error::New("update: created_by is required");
  if (auto st = fsutil::Stat(o.ProjectDir); !st.ok()) {
    if (fsutil::IsNotExist(st.error()))
      return Fail(Error::New(fmt::format("update: project dir {} not found", o.ProjectDir)));
    return Fail(Errorf("update: stat project dir: {}", st.error()));
  }
  auto tracker = projects::Open(ctx, o.ProjectDir);
  if (!tracker.ok()) return Fail(Errorf("update: open manifest: {}", tracker.error()));

  kitupdate::UpdateResult r;
  r.ProjectDir = o.ProjectDir;
  r.DryRun = o.DryRun;
  if (!o.DryRun) {
    // A failure to create the config does not stop the refresh, and the path is reported only when
    // this run created the file.
    if (auto sc = config::ScaffoldProjectConfig(o.ProjectDir); sc.ok() && sc->created) {
      r.ProjectConfig = sc->path;
      r.ProjectConfigCreated = true;
    }
  }
  // Leaves before prunes are planned, so an empty incoming tree cannot make the tracked files look
  // stale.
  if (o.Incoming.empty()) return r;

  auto cls = BuildUpdateClassification(ctx, **tracker);
  if (!cls.ok()) return Fail(Errorf("update: verify manifest: {}", cls.error()));
  ZV_ASSIGN_OR_RETURN(RefreshPlan plan, PlanWrites(o, *cls));
  ZV_ASSIGN_OR_RETURN(PrunePlan prunes, PlanUpdatePrunes(**tracker, o.Incoming, *cls, o.Force));

  r.FilesSkipped = static_cast<int>(plan.skipped.size());
  r.Skipped = plan.skipped;
  r.StalePreserved = prunes.stale;
  if (plan.writes.empty() && prunes.prunes.empty()) return r;

  // Comes before the dry-run exit, so a dry run reports an unusable destination just as a real run
  // would.
  if (Error e = ValidateUpdateTargets(o.ProjectDir, plan.writes)) return Fail(e);
  if (o.ShowDiff) r.Diffs = BuildDiffs(o.ProjectDir, plan.writes);

  if (o.DryRun) {
    // The conditional yields the counter itself, which is then incremented. Writes classed "new",
    // "missing" and "clean" give one new file and two updated ones.
    for (const PlannedUpdate& w : plan.writes) ++(w.cls == "new" ? r.FilesNew : r.FilesUpdated);
    r.FilesPruned = static_cast<int>(prunes.prunes.size());
    for (const PlannedPrune& p : prunes.prunes) r.Pruned.push_back(p.relPath);
    return r;
  }

  if (Error e = RejectDestructiveNoBackup(o.NoBackup, plan.writes, prunes.prunes)) return Fail(e);
  // NoBackup wins over Force and Backup. With none of the three set, only the files about to
  // change are saved.
  const SnapshotMode mode = o.NoBackup              ? SnapshotMode::none
                            : (o.Force || o.Backup) ? SnapshotMode::wholeRoot
                                                    : SnapshotMode::changedFiles;
  std::vector<std::string> touched;
  touched.reserve(plan.writes.size() + prunes.prunes.size());
  for (const PlannedUpdate& w : plan.writes) touched.push_back(w.relPath);
  for (const PlannedPrune& p : prunes.prunes) touched.push_back(p.relPath);

  std::vector<std::string> clean_touched;
  for (const std::string& t : touched) {
    // The images are captured and restored by joining these paths unchanged, so they are
    // normalized first.
    auto c = NormalizeUpdateRelPath(t);
    if (!c.ok()) return Fail(Errorf("update: invalid path {}", t));
    clean_touched.push_back(*c);
  }
  // Bodies are left out only for changedFiles, where the snapshot holds the bytes that RollBack
  // needs.
  auto images = CapturePreImages(o.ProjectDir, clean_touched, mode != SnapshotMode::changedFiles);
  if (!images.ok()) return Fail(Errorf("update: read current files: {}", images.error()));
  // The digests tie the snapshot to the bytes the plan was decided on: a file changed since the
  // classification makes it fail here, before anything is overwritten.
  auto snap = SnapshotBeforeProjectUpdate(ctx, o.ProjectDir, touched, mode, cls->digest);
  if (!snap.ok()) return Fail(Errorf("update: pre-update snapshot: {}", snap.error()));

  // Every file is written beside its destination first and the lot flushed
  // once; only the renames after that change the project, and each file's
  // bytes are on disk before its name shows it.
  fsutil::StagedReplaces staged;
  auto roll_back = [&](const Error& cause) {
    // Staged files go first, since a temporary left in a folder would keep that folder from being
    // empty when the added files are cleaned up.
    staged.Discard();
    return RollBack(o.ProjectDir, cause, *snap, mode, *images);
  };

  std::vector<projects::TrackRequest> track;
  track.reserve(plan.writes.size());
  std::vector<fsutil::StagedReplaces::Write> batch;
  batch.reserve(plan.writes.size());
  // Checks each target again and makes its folders. The batch keeps the order of plan.writes,
  // which the later Replace(i) depends on.
  for (const PlannedUpdate& w : plan.writes) {
    auto clean = PrepareUpdateTarget(o.ProjectDir, w.relPath);
    if (!clean.ok()) return roll_back(clean.error());
    batch.push_back({Join(o.ProjectDir, *clean), w.body, kFileMode});
    track.push_back({*clean, kFileMode, "", w.sha256});
  }
  if (Error e = staged.StageAll(batch)) return roll_back(Errorf("update: write: {}", e));
  if (Error e = staged.Sync()) return roll_back(Errorf("update: flush the written files: {}", e));
  // The old copies the renames replace are let go together once all are in
  // place, while the run goes on, not one by one in each rename.
  fsutil::ReplacedFilesHold replaced(plan.writes.size());
  for (size_t i = 0; i < plan.writes.size(); ++i) {
    const PlannedUpdate& w = plan.writes[i];
    // Called before each rename with its index. Failing index 2, for example, leaves files 0 and 1
    // already replaced, so the rollback has real work to do.
    if (FileRefreshHooksSlot().beforeWrite) {
      if (Error e = FileRefreshHooksSlot().beforeWrite(w.relPath, i))
        return roll_back(Errorf("update: write {}: {}", w.relPath, e));
    }
    if (Error e = staged.Replace(i)) return roll_back(Errorf("update: write {}: {}", w.relPath, e));
    ++(w.cls == "new" ? r.FilesNew : r.FilesUpdated);
  }
  replaced.Release();

  auto removed = RemoveUpdatePrunes(ctx, o.ProjectDir, prunes.prunes);
  if (!removed.ok()) return roll_back(removed.error());
  // The manifest changes last and in one write. Until then it still describes the old files, so
  // after a rollback it matches what is on disk again.
  if (Error e = (*tracker)->TrackAll(ctx, track, removed->pruned))
    return roll_back(Errorf("update: track files: {}", e));

  (void)scriptaudit::AuditProjectAndWriteSnapshot(ctx, o.ProjectDir);

  // Counted from what was really removed and not from the plan, because the removal can decide to
  // keep a file. Those it kept join the preserved stale files below.
  r.FilesPruned = static_cast<int>(removed->pruned.size());
  r.Pruned = removed->pruned;
  r.StalePreserved.insert(r.StalePreserved.end(), removed->kept.begin(), removed->kept.end());
  r.BackupSkipped = o.NoBackup;
  r.DryRun = false;
  SetSnapshot(r, *snap);
  return r;
}

// One object for the whole process, made on the first call. A hook that is set stays set for later
// runs until it is cleared.
FileRefreshHooks& FileRefreshHooksSlot() {
  static FileRefreshHooks h;
  return h;
}

}  // namespace zv::kitupdate

/*
 * Records the state of the project paths an activation may touch and turns the difference between
 * two such captures into an ownership record. A caller captures a snapshot before the activation,
 * lets it run, then prepares the write, which takes the second snapshot itself and merges both
 * with any stored record. Committing is a separate step that compares the record file with the
 * image read during preparation and writes only if they are equal. Captures share one map keyed by
 * relative path, in which the first state found for a path stays.
 */
#include "adapters/claude_code/projectruntime_snapshot.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "adapters/claude_code/homes.h"
#include "adapters/claude_code/runtime_boundary.h"
#include "base/pathx/pathx.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"
#include "platform/fsutil/listing.h"

namespace zv::claude_code {

namespace {

// This key joins the merge even if no snapshot saw the file, so a lock absent both before and
// after still gets an entry marked as not installed.
constexpr const char* kLockRel = ".claude/.claude.json.lock";

std::string Slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Adds a path before its children and recurses only into real directories. Lstat reports a symlink
// as a link, so a linked folder is stored as a leaf and its target is not walked.
Status WalkTree(const std::string& project, const std::string& path,
                std::map<std::string, ProjectRuntimePathState>& paths) {
  ZV_TRY_STATUS(CaptureRuntimePath(project, path, paths));
  auto info = fsutil::Lstat(path);
  if (!info.ok()) return info.error();
  if (!info->IsDir()) return {};
  ZV_ASSIGN_OR_RETURN(auto names,
                      fsutil::ListDirNames(path, {.by_name = true, .read_op = "readdirent"}));
  for (const auto& n : names) ZV_TRY_STATUS(WalkTree(project, pathx::Join({path, n}), paths));
  return {};
}

// A missing file yields the default image and no error, which lets preparation treat a first
// activation normally and lets the commit notice a record that has appeared or vanished since.
Result<ActivationFileImage> ReadImage(const std::string& path) {
  ActivationFileImage img;
  auto info = fsutil::Lstat(path);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return img;
    return info.error();
  }
  if (!info->IsRegular()) {
    return Error::New(fmt::format("activation file is not regular: {}", path));
  }
  ZV_ASSIGN_OR_RETURN(img.data, fsutil::ReadFile(path));
  img.mode = info->mode & 0777;
  img.exists = true;
  return img;
}

}  // namespace

std::vector<std::string> ProjectRuntimeTargets(const std::string& project_dir,
                                               const std::string& marketplace_name,
                                               const std::string& plugin_name) {
  std::string p = pathx::Clean(project_dir);
  return {
      pathx::Join({p, ".claude", "settings.json"}),
      pathx::Join({p, ".claude", ".claude.json"}),
      pathx::Join({p, ".claude", ".claude.json.lock"}),
      pathx::Join({p, ".claude", "backups"}),
      pathx::Join({p, ".claude", "plugins", "installed_plugins.json"}),
      pathx::Join({p, ".claude", "plugins", "known_marketplaces.json"}),
      pathx::Join({p, ".claude", "plugins", "cache", marketplace_name, plugin_name}),
      pathx::Join({p, ".claude", "plugins", "marketplaces", marketplace_name}),
      pathx::Join({p, ".claude-plugin", "marketplace.json"}),
  };
}

Result<ProjectRuntimeSnapshot> CaptureProjectRuntimeSnapshot(const std::string& project_dir,
                                                             const std::string& marketplace_name,
                                                             const std::string& plugin_name) {
  auto canon = CanonicalProjectRuntimeDir(project_dir);
  if (!canon.ok()) return Errorf("project runtime ownership: resolve project: {}", canon.error());
  ProjectRuntimeSnapshot s;
  s.projectDir = pathx::Clean(*canon);
  // The fallback is stored in the snapshot, so the later capture, which reuses these fields, looks
  // at the same marketplace paths.
  s.marketplaceName = marketplace_name.empty() ? kLocalMarketplace : marketplace_name;
  s.kitName = plugin_name;
  ZV_TRY_STATUS(s.Capture());
  return s;
}

// Adds to the map without clearing it, so calling this again on a filled snapshot keeps the old
// state of known paths; a new state needs a new snapshot.
Status ProjectRuntimeSnapshot::Capture() {
  for (const auto& t : ProjectRuntimeTargets(projectDir, marketplaceName, kitName)) {
    ZV_TRY_STATUS(CaptureRuntimeTarget(projectDir, t, paths));
  }
  return {};
}

Status CaptureRuntimeTarget(const std::string& project_dir, const std::string& target,
                            std::map<std::string, ProjectRuntimePathState>& paths) {
  ZV_TRY_STATUS(EnsureProjectRuntimePathSafe(project_dir, target));
  std::string project = pathx::Clean(project_dir);
  // Climbs from the target's parent up to the project. For .claude/plugins/known_marketplaces.json
  // it captures .claude/plugins, then .claude. Without these parents, the merge could not tell
  // which folders the activation created.
  for (std::string dir = pathx::Dir(pathx::Clean(target)); PathWithinProject(project, dir);) {
    ZV_TRY_STATUS(CaptureRuntimePath(project, dir, paths));
    if (dir == project) break;
    std::string parent = pathx::Dir(dir);
    // At the filesystem root the parent equals the directory itself; without this break the climb
    // could repeat forever.
    if (parent == dir) break;
    dir = parent;
  }
  auto info = fsutil::Lstat(target);
  if (!info.ok()) {
    // An absent target is a normal result, and the parents captured above stay in the map.
    if (fsutil::IsNotExist(info.error())) return {};
    return Errorf("project runtime ownership: inspect {}: {}", target, info.error());
  }
  if (!info->IsDir()) return CaptureRuntimePath(project, target, paths);
  return WalkTree(project, pathx::Clean(target), paths);
}

Status CaptureRuntimePath(const std::string& project_dir, const std::string& path,
                          std::map<std::string, ProjectRuntimePathState>& paths) {
  ZV_ASSIGN_OR_RETURN(std::string rel, pathx::Rel(pathx::Clean(project_dir), pathx::Clean(path)));
  // The project root itself gets no key, and a path that fails the relative-path check is skipped
  // without an error.
  if (rel == "." || !SafeRuntimeRelPath(rel)) return {};
  std::string key = Slashed(rel);
  // Targets share parents such as .claude, so later visits end here and do not read the path
  // again.
  if (paths.count(key)) return {};
  auto info = fsutil::Lstat(path);
  if (!info.ok()) {
    // Covers a path that is absent or disappears between listing and inspection: it simply gets no
    // key, which the merge reads as not there.
    if (fsutil::IsNotExist(info.error())) return {};
    return Errorf("project runtime ownership: inspect {}: {}", path, info.error());
  }
  ProjectRuntimePathState s;
  s.mode = RuntimeModeWord(info->mode);
  // Links are handled before directories and files so that the link text is stored and not the
  // content behind it.
  if (fsutil::IsLink(path, info->mode)) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) {
      return Errorf("project runtime ownership: read {}: {}", path,
                    fsutil::NewPathError("readlink", path, fsutil::Errno(errno)));
    }
    s.kind = "symlink";
    // The length is passed explicitly because readlink does not terminate the buffer with a null
    // byte.
    s.link.assign(buf, size_t(n));
    auto followed = fsutil::Stat(path);
    // A dangling link makes the following stat fail and is recorded as not pointing to a
    // directory.
    s.linkDir = followed.ok() && followed->IsDir();
  } else if (info->IsDir()) {
    s.kind = "dir";
  } else if (!info->IsRegular()) {
    // Sockets, pipes and devices have no content to restore, so they are left out and do not fail
    // the capture.
    return {};
  } else {
    auto data = fsutil::ReadFile(path);
    if (!data.ok()) return Errorf("project runtime ownership: read {}: {}", path, data.error());
    s.kind = "file";
    s.data = std::move(*data);
  }
  paths.emplace(std::move(key), std::move(s));
  return {};
}

Result<ProjectRuntimeOwnershipWrite> PrepareOwnershipWrite(const ProjectRuntimeSnapshot& before) {
  // The second capture reuses the names held in the first, so both cover the same targets and a
  // missing key means the path was absent.
  ZV_ASSIGN_OR_RETURN(auto after, CaptureProjectRuntimeSnapshot(
                                      before.projectDir, before.marketplaceName, before.kitName));
  ZV_ASSIGN_OR_RETURN(std::string record_path,
                      ProjectRuntimeOwnershipPath(before.projectDir, before.kitName));
  auto image = ReadImage(record_path);
  if (!image.ok()) {
    return Errorf("project runtime ownership: read {}: {}", record_path, image.error());
  }

  ProjectRuntimeOwnership record;
  record.version = 1;
  record.projectDir = before.projectDir;
  record.kitName = before.kitName;
  std::map<std::string, ProjectRuntimeOwnershipEntry> stored;
  if (image->exists) {
    // Decoding replaces the whole record, including the defaults set above; its entries move into
    // a map by path and are rebuilt below, while its created folders are kept.
    ZV_ASSIGN_OR_RETURN(record, DecodeProjectRuntimeOwnership(record_path, image->data));
    for (auto& e : record.entries) stored[e.path] = std::move(e);
    record.entries.clear();
  }

  // The union is needed because a path may exist on one side only: a deleted file is only in the
  // first snapshot, a new one only in the second.
  std::set<std::string> keys;
  for (const auto& [k, _] : stored) keys.insert(k);
  for (const auto& [k, _] : before.paths) keys.insert(k);
  for (const auto& [k, _] : after.paths) keys.insert(k);
  keys.insert(kLockRel);

  std::set<std::string> created(record.createdDirs.begin(), record.createdDirs.end());
  for (const auto& key : keys) {
    auto bi = before.paths.find(key);
    auto ai = after.paths.find(key);
    const ProjectRuntimePathState* b = bi == before.paths.end() ? nullptr : &bi->second;
    const ProjectRuntimePathState* a = ai == after.paths.end() ? nullptr : &ai->second;
    if (auto si = stored.find(key); si != stored.end()) {
      ProjectRuntimeOwnershipEntry e = si->second;
      // A stored entry keeps its original before-image; only the installed side may advance. If
      // the record says F1 and the file had F1 before this activation and F2 after, the entry
      // moves to F2. If someone had edited it to F3 in between, the entry stays at F1, so that
      // edit is not claimed as installed content.
      bool unchanged = (!b && !e.installedExists) ||
                       (b && e.installedExists && RuntimeFingerprint(*b) == e.installedFingerprint);
      if (unchanged) {
        e.installedExists = a != nullptr;
        e.installedFingerprint = a ? RuntimeFingerprint(*a) : "";
      }
      record.entries.push_back(std::move(e));
      continue;
    }
    // Paths without a stored entry that this activation left alone do not enter the record.
    if (b && a && *b == *a) continue;
    // Leaves and vanished paths become entries with fingerprints; a folder that is new goes into
    // the list of created directories instead.
    if (!a || a->kind != "dir") {
      ProjectRuntimeOwnershipEntry e;
      e.path = key;
      e.installedExists = a != nullptr;
      if (a) e.installedFingerprint = RuntimeFingerprint(*a);
      // A folder that the activation removed or replaced has no before-image
      // a restore could put back as one leaf: its contents are entries of
      // their own, so the folder is recorded as not there before. A restore
      // then takes away what the activation left in its place, and putting
      // back a child's before-image makes the folder again.
      if (b && b->kind != "dir") {
        e.beforeExists = true;
        e.beforeKind = b->kind;
        e.beforeMode = b->mode;
        e.beforeData = b->data;
        e.beforeLink = b->link;
        e.beforeLinkDir = b->linkDir;
      }
      record.entries.push_back(std::move(e));
    } else if (!b) {
      created.insert(key);
    }
  }
  record.createdDirs.assign(created.begin(), created.end());
  // Deeper folders come first, so .claude/plugins precedes .claude and a removal in list order
  // meets children before their parents. Folders of equal depth keep the sorted order of the set.
  std::stable_sort(
      record.createdDirs.begin(), record.createdDirs.end(),
      [](const std::string& x, const std::string& y) { return PathDepth(x) > PathDepth(y); });

  ProjectRuntimeOwnershipWrite w;
  w.recordPath = record_path;
  w.bytes = EncodeProjectRuntimeOwnership(record);
  w.perm = 0600;
  // This is the image the merge was based on, not a fresh read; the commit compares against it so
  // that a record changed meanwhile is not overwritten with a stale merge.
  w.expected = *image;
  return w;
}

Status CommitOwnershipWrite(const ProjectRuntimeOwnershipWrite& write) {
  std::string dir = pathx::Dir(write.recordPath);
  if (Status err = fsutil::MkdirAll(dir, 0700)) {
    return Errorf("project runtime ownership: mkdir: {}", err);
  }
  // Sets the mode explicitly, so a directory that already existed with wider permissions also ends
  // up at 0700.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Errorf("project runtime ownership: chmod directory: {}",
                  fsutil::NewPathError("chmod", dir, fsutil::Errno(errno)));
  }
  auto current = ReadImage(write.recordPath);
  Error conflict;
  // Failing to read the current record counts as a conflict too, since equality with the prepared
  // input cannot then be shown.
  if (!current.ok()) {
    conflict = current.error();
  } else if (!(*current == write.expected)) {
    conflict = Error::New(fmt::format(
        "rollback conflict for {}: adapter mutation input changed; concurrent Claude state was "
        "preserved",
        write.recordPath));
  }
  if (conflict) return Errorf("project runtime ownership: validate prepared input: {}", conflict);
  if (Status err = fsutil::WriteFileAtomicDurable(write.recordPath, write.bytes, write.perm)) {
    return Errorf("project runtime ownership: write: {}", err);
  }
  return {};
}

}  // namespace zv::claude_code

/*
 * Path rules for setting up a project: which files under the managed roots are listed, what is
 * left out, and which state paths and directory flags are accepted. ZolvaneControlPlanePrefix
 * works out whether zv's home lies inside the project's .zolvane folder, first by file identity
 * and then by resolved path. Its result is a project-relative prefix, the form that
 * DiscoverZVFiles and InitExclusion compare against, and an empty prefix excludes nothing. Flag
 * values are checked as text alone, without touching the disk.
 */
#include "core/projects/initrules.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/store.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "state/scriptaudit/tempfiles.h"

namespace zv::projects {

namespace {

// Formerly regenerableDependencyDirs.
const std::set<std::string, std::less<>>& RegenerableDependencyDirs() {
  static const std::set<std::string, std::less<>> kDirs = {
      ".mypy_cache", ".pytest_cache", ".ruff_cache", ".venv", "__pycache__", "node_modules", "venv"};
  return kDirs;
}

// zv's own control files in the state folder: the manifest, the project
// lock, the script-audit snapshot and the configuration writer's lock.
bool IsFixedControlFile(std::string_view rel) {
  return rel == ".zolvane/ownership.json" || rel == ".zolvane/.lock" ||
         rel == ".zolvane/script-audit.json" || rel == ".zolvane/config.yaml.lock";
}

bool UnderPrefix(std::string_view rel, std::string_view prefix) {
  if (prefix.empty()) return false;
  // The slash check keeps matches on whole components: prefix .zolvane/home covers .zolvane/home/x
  // but not .zolvane/homes.
  return rel == prefix || (rel.size() > prefix.size() && strutil::HasPrefix(rel, prefix) &&
                           rel[prefix.size()] == '/');
}

Error ErrnoPath(const char* op, const std::string& path, int e) {
  return fsutil::NewPathError(op, path, fsutil::Errno(e));
}

// Works on the text only: links stay unresolved, and a relative path is taken from the current
// folder.
Result<std::string> AbsClean(const std::string& path) {
  if (pathx::IsAbs(path)) return pathx::Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return ErrnoPath("getwd", "", errno);
  return pathx::Join({buf, path});
}

// Collects project-relative file paths by recursion. It holds references, so both the prefix and
// the output list must outlive it.
struct Walker {
  const std::string& prefix;
  std::vector<std::string>& out;

  // Visits one folder's entries in byte order of their names.
  Error Walk(const std::string& abs, const std::string& rel) {
    ZV_ASSIGN_OR_RETURN(std::vector<fsutil::ListedEntry> ents,
                        fsutil::ListDir(abs, {.by_name = true}));
    for (fsutil::ListedEntry& e : ents) {
      const std::string child_abs = abs + "/" + e.name;
      const std::string child_rel = rel + "/" + e.name;
      unsigned char type = e.type;
      // Some file systems give no type in the listing. lstat is used so that a link is seen as a
      // link and not as its target.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(child_abs.c_str(), &st) != 0) {
          if (errno == ENOENT) continue;  // gone since the listing
          return ErrnoPath("lstat", child_abs, errno);
        }
        // DT_LNK here stands for everything that is neither folder nor regular file; the check
        // below skips them all alike.
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        // Checked before descending, so an excluded home or a dependency folder is never listed at
        // all.
        if (UnderPrefix(child_rel, prefix) || IsRegenerableDependencyPath(child_rel)) continue;
        ZV_TRY_STATUS(Walk(child_abs, child_rel));
        continue;
      }
      if (type != DT_REG) continue;  // links, devices, pipes, sockets
      if (IsFixedControlFile(child_rel) || IsProjectScriptAuditTemp(child_rel)) continue;
      out.push_back(child_rel);
    }
    return Error();
  }
};

}  // namespace

// IsRegenerableDependencyPath spells out the same roots by segment, so a change here needs a
// matching one there.
const std::vector<std::string>& ManagedRoots() {
  static const std::vector<std::string> kRoots = {".zolvane", "kits", ".claude/plugins",
                                                  ".claude/commands", ".claude/skills"};
  return kRoots;
}

// Results follow the order of the roots and, within each, the walk. The whole list is not in byte
// order: a/x comes before a.txt, because folder a is visited first.
Result<std::vector<std::string>> DiscoverZVFiles(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& root : ManagedRoots()) {
    const std::string abs = pathx::Join({dir, root});
    auto st = fsutil::Stat(abs);
    if (!st.ok()) {
      // A project need not have every root. Other stat failures end the search, so a partial list
      // is not returned as complete.
      if (fsutil::IsNotExist(st.error())) continue;
      return Errorf("init: stat {}: {}", abs, st.error());
    }
    if (!st->IsDir()) continue;
    auto lst = fsutil::Lstat(abs);
    if (!lst.ok()) return Errorf("init: stat {}: {}", abs, lst.error());
    if (lst->IsSymlink()) continue;  // a linked root is not followed
    // Applies when the prefix is the root itself, as with a home that is the project's .zolvane
    // folder. The walk tests only the entries below the root.
    if (UnderPrefix(root, prefix)) continue;
    Walker w{prefix, out};
    if (Error err = w.Walk(abs, root)) return Errorf("init: walk {}: {}", abs, err);
  }
  return out;
}

bool IsRegenerableDependencyPath(std::string_view rel) {
  std::vector<std::string> segs = strutil::Split(strutil::ReplaceAll(rel, "\\", "/"), "/");
  // The number of leading segments that form the root. For .claude/skills/x/node_modules/y it is 2
  // and the segment node_modules matches; src/node_modules/y lies under no root and gives false.
  size_t drop = 0;
  if (!segs.empty() && (segs[0] == ".zolvane" || segs[0] == "kits")) {
    drop = 1;
  } else if (segs.size() >= 2 && segs[0] == ".claude" &&
             (segs[1] == "plugins" || segs[1] == "commands" || segs[1] == "skills")) {
    drop = 2;
  } else {
    return false;
  }
  const auto& dirs = RegenerableDependencyDirs();
  for (size_t i = drop; i < segs.size(); ++i)
    if (dirs.count(segs[i])) return true;
  return false;
}

bool IsProjectScriptAuditTemp(std::string_view rel) {
  std::vector<std::string> segs = strutil::Split(rel, "/");
  // Only a name directly inside a top-level folder qualifies; deeper paths are refused whatever
  // they are called.
  if (segs.size() != 2) return false;
  return scriptaudit::IsSnapshotTempPath(rel);
}

// The returned predicate owns its prefix, so it may outlive the caller's string. It expects paths
// relative to the project.
std::function<bool(const std::string&)> InitExclusion(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& rel) {
    return IsProjectScriptAuditTemp(rel) || IsRegenerableDependencyPath(rel) ||
           UnderPrefix(rel, prefix);
  };
}

// ---- The control plane -------------------------------------------------------

Result<std::vector<std::string>> ActualInitPathSuffix(const std::string& base,
                                                      const std::vector<std::string>& components) {
  // Rewrites each component as its folder really lists it. On a file system that ignores case,
  // asking for home where the disk has Home gives Home, so later text comparisons with listed
  // paths match.
  std::vector<std::string> out;
  std::string cur = base;
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string& comp = components[i];
    auto target = fsutil::Stat(pathx::Join({cur, comp}));
    if (!target.ok()) {
      if (!fsutil::IsNotExist(target.error())) return target.error();
      // Nothing below a missing component can be looked up, so it and the rest are returned as
      // given.
      out.insert(out.end(), components.begin() + static_cast<long>(i), components.end());
      return out;
    }
    ZV_ASSIGN_OR_RETURN(std::vector<std::string> names,
                        fsutil::ListDirNames(cur, {.by_name = true, .keep_partial = true}));
    std::string plain, link;
    for (const std::string& n : names) {
      const std::string p = pathx::Join({cur, n});
      auto st = fsutil::Stat(p);
      if (!st.ok()) {
        if (fsutil::IsNotExist(st.error())) continue;  // a dangling link names nothing
        return st.error();
      }
      // Compares file identity, not names, which is what finds an entry spelled differently.
      if (!fsutil::SameFile(*st, *target)) continue;
      auto lst = fsutil::Lstat(p);
      if (!lst.ok()) return lst.error();
      // A link and its target share an identity under stat, so lstat tells them apart. The real
      // entry wins over a link, and the first in byte order wins among equals.
      if (!lst->IsSymlink()) {
        if (plain.empty()) plain = n;
      } else if (link.empty()) {
        link = n;
      }
    }
    std::string win = !plain.empty() ? plain : link;
    // The component exists but no listed name leads to it, so the call fails rather than return a
    // spelling that was not confirmed.
    if (win.empty())
      return Error::New(fmt::format("init: resolve filesystem path component {}", strutil::Quote(comp)));
    out.push_back(win);
    cur = pathx::Join({cur, win});
  }
  return out;
}

// Climbs from the home towards the file system root until a level is the same folder as the state
// folder. Comparing identity finds containment that differing spellings or links would hide from a
// text comparison.
Result<ContainedRel> IdentityContainedInitRel(const std::string& state_dir, const std::string& home) {
  ZV_ASSIGN_OR_RETURN(std::string state, AbsClean(state_dir));
  auto sst = fsutil::Stat(state);
  if (!sst.ok()) {
    // A folder that does not exist has no identity to compare, so this reports not contained and
    // leaves the caller to compare paths.
    if (fsutil::IsNotExist(sst.error())) return ContainedRel{};
    return sst.error();
  }
  ZV_ASSIGN_OR_RETURN(std::string h, AbsClean(home));
  std::vector<std::string> between;  // components from the matching level down to the home
  std::string level = h;
  for (;;) {
    auto st = fsutil::Stat(level);
    if (!st.ok()) {
      // A missing level is climbed past, so a home that has not been created yet can still be
      // found inside the state folder.
      if (!fsutil::IsNotExist(st.error())) return st.error();
    } else if (fsutil::SameFile(*st, *sst)) {
      if (between.empty()) return ContainedRel{".", true};
      // Names were gathered from the bottom up. For home /p/.zolvane/a/b they are b, a, and must
      // be turned round to give a/b.
      std::reverse(between.begin(), between.end());
      ZV_ASSIGN_OR_RETURN(std::vector<std::string> spelled, ActualInitPathSuffix(level, between));
      return ContainedRel{strutil::Join(spelled, "/"), true};
    }
    const std::string parent = pathx::Dir(level);
    // Only the file system root is its own parent, so the climb ends here without a match.
    if (parent == level) return ContainedRel{};
    between.push_back(pathx::Base(level));
    level = parent;
  }
}

// realpath fails on a missing path, so this resolves the deepest existing ancestor and puts the
// missing names back. If /link leads to /real and a does not exist there, /link/a/b becomes
// /real/a/b.
Result<std::string> CanonicalInitPath(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::string p, AbsClean(path));
  std::vector<std::string> missing;
  std::string cur = p;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(cur.c_str(), buf) != nullptr) {
      std::string out = buf;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = pathx::Join({out, *it});
      return out;
    }
    // Only a missing component justifies climbing. Other failures, such as denied access or a link
    // loop, are returned.
    if (errno != ENOENT) return ErrnoPath("realpath", cur, errno);
    const std::string parent = pathx::Dir(cur);
    if (parent == cur) return p;
    missing.push_back(pathx::Base(cur));
    cur = parent;
  }
}

bool IsContainedInitRel(std::string_view rel) {
  if (pathx::IsAbs(rel) || rel == "..") return false;
  // Tests for the slash too, so a folder named ..data counts as contained. The path should already
  // be cleaned, since an inner .. is not noticed.
  return !strutil::HasPrefix(rel, "../");
}

std::string ProjectZolvanePrefix(std::string_view rel) {
  // Handles a home that is the state folder itself. Otherwise a/b becomes .zolvane/a/b.
  if (rel == ".") return ".zolvane";
  return strutil::ReplaceAll(pathx::Join({".zolvane", rel}), "\\", "/");
}

// Compares text only, so both paths need to be canonical already. State /p/.zolvane and home
// /p/.zolvane/h give .zolvane/h; a home outside gives an empty prefix.
std::string InitRelContainmentPrefix(const std::string& state_dir, const std::string& home) {
  auto rel = pathx::Rel(state_dir, home);
  if (!rel.ok() || !IsContainedInitRel(*rel)) return "";
  return ProjectZolvanePrefix(*rel);
}

Result<std::string> ZolvaneControlPlanePrefix(const std::string& dir) {
  ZV_ASSIGN_OR_RETURN(std::string home, backups::ZolvaneHome());
  const std::string state = pathx::Join({dir, ".zolvane"});
  ZV_ASSIGN_OR_RETURN(ContainedRel c, IdentityContainedInitRel(state, home));
  // Identity has the first say because it yields the names as listed on disk. The path comparison
  // below covers cases it cannot match, such as a state folder that does not exist yet.
  if (c.contained) return ProjectZolvanePrefix(c.rel);
  ZV_ASSIGN_OR_RETURN(std::string cstate, CanonicalInitPath(state));
  ZV_ASSIGN_OR_RETURN(std::string chome, CanonicalInitPath(home));
  return InitRelContainmentPrefix(cstate, chome);
}

// ---- State paths -------------------------------------------------------------

Error ValidateOwnershipStatePath(const std::string& dir) {
  const std::string state = pathx::Join({dir, ".zolvane"});
  auto st = fsutil::Lstat(state);
  // Absence is accepted here and for the manifest, so a project that has not been set up passes.
  // lstat keeps a link from passing as its target.
  if (!st.ok()) return fsutil::IsNotExist(st.error()) ? Error() : st.error();
  if (st->IsSymlink() || !st->IsDir())
    return Error::New(fmt::format("{} must be a real directory, not a symlink or special file", state));
  const std::string manifest = pathx::Join({state, "ownership.json"});
  auto mst = fsutil::Lstat(manifest);
  if (!mst.ok()) return fsutil::IsNotExist(mst.error()) ? Error() : mst.error();
  if (!mst->IsRegular())
    return Error::New(fmt::format("{} must be a regular file, not a symlink or special file", manifest));
  return Error();
}

// Tests presence only: a folder or a dangling link of that name also gives true. Failures other
// than absence are returned, not taken as no manifest.
Result<bool> DirHasManifest(const std::string& dir) {
  auto st = fsutil::Lstat(pathx::Join({dir, ".zolvane", "ownership.json"}));
  if (st.ok()) return true;
  if (fsutil::IsNotExist(st.error())) return false;
  return st.error();
}

// ---- Directory flags ---------------------------------------------------------

Result<CleanedFlag> CleanFlagIfSet(std::string_view raw, std::string_view flag) {
  // Only an empty value counts as unset. Blanks go on to validation, which refuses them.
  if (raw.empty()) return CleanedFlag{};
  ZV_ASSIGN_OR_RETURN(std::string v, CleanAndValidateDirFlag(flag, raw));
  return CleanedFlag{std::move(v), true};
}

Result<std::string> CleanAndValidateDirFlag(std::string_view flag, std::string_view raw) {
  // Each refusal carries exit code 2.
  auto refuse = [](std::string msg) { return Error::New(std::move(msg)).WithExitCode(2); };
  std::string v(strutil::TrimSpace(raw));
  if (v.empty()) return refuse(fmt::format("init: --{} must not be empty", flag));
  if (v.find('\0') != std::string::npos)
    return refuse(fmt::format("init: --{} must not contain a NUL byte", flag));
  // Rooted values are returned trimmed but otherwise as typed; the checks below concern relative
  // ones.
  if (IsRootedDirValue(v)) return v;
  // Cleaning comes before the checks so that inner steps are resolved: docs/../../x becomes ../x
  // and is refused.
  std::string cleaned = pathx::Clean(strutil::ReplaceAll(v, "\\", "/"));
  if (cleaned == ".." || strutil::HasPrefix(cleaned, "../"))
    return refuse(fmt::format("init: --{} {} escapes the project directory", flag, strutil::Quote(raw)));
  const std::string first = cleaned.substr(0, cleaned.find('/'));
  // Compared in lower case because .Zolvane names the same folder on a file system that ignores
  // case.
  if (strutil::ToLower(first) == ".zolvane")
    return refuse(
        fmt::format("init: --{} must not point inside the Zolvane-owned .zolvane directory", flag));
  return cleaned;
}

// Recognises Windows forms on any platform, so C:docs and \docs count as rooted even where
// pathx::IsAbs says otherwise.
bool IsRootedDirValue(std::string_view v) {
  if (pathx::IsAbs(v)) return true;
  if (!v.empty() && (v[0] == '/' || v[0] == '\\')) return true;
  if (v.size() >= 2 && v[1] == ':' &&
      ((v[0] >= 'a' && v[0] <= 'z') || (v[0] >= 'A' && v[0] <= 'Z')))
    return true;
  return false;
}

// Gives at most one warning, even when both values are rooted; empty values are ignored.
std::vector<std::string> DirFlagWarnings(std::string_view docs, std::string_view plans) {
  if ((!docs.empty() && IsRootedDirValue(docs)) || (!plans.empty() && IsRootedDirValue(plans)))
    return {"absolute docs/plans path: the config and skills honor it, but `zv plan`, journals, "
            "and the dashboard fall back to the default `plans/` for a plans directory outside "
            "the project (tracked as a follow-up)"};
  return {};
}

}  // namespace zv::projects

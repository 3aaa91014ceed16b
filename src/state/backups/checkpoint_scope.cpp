/*
 * Plans what a checkpoint captures. ResolveCheckpointRoots starts from the product home, adds the
 * runtime homes from LocalRuntimeHomes and the project folders, makes the paths absolute, drops
 * duplicates and sorts by kind. Every spec holds its own copy of the exclusion lists, so
 * ApplyWriteSet can edit a caller's specs in place without touching the static lists here. The
 * path tests work on root-relative names with "/" between the segments.
 */
#include "state/backups/checkpoint_scope.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <span>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/store.h"
#include "state/backups/util.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/projectregistry/projectregistry.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::backups {

namespace {

// The fixed lists are built on first use, like the name sets below: vectors at
// namespace scope would run an initialiser at every start-up.
const std::vector<std::string>& HomeAlwaysExclude() {
  // These entries go to alwaysExclude, which ApplyWriteSet does not edit. A write to
  // cache/registry/x can thus take "cache" off the lean list while "cache/registry" stays
  // excluded.
  static const std::vector<std::string> v = {"backups", "locks", "cache/registry",
                                             "state/ssot-upgrade.pending.json"};
  return v;
}
const std::vector<std::string>& HomeLeanExclude() {
  // Entries carry no trailing slash, because RelMatches looks for the slash itself: an entry
  // "cache/" would not match "cache/x".
  static const std::vector<std::string> v = {"cache",
                                             "logs",
                                             "analytics",
                                             "session-states",
                                             "support",
                                             "diagnostics",
                                             "state/session-heartbeats"};
  return v;
}
const std::vector<std::string>& HomePreserved() {
  static const std::vector<std::string> v = {"auth"};
  return v;
}
const std::vector<std::string>& ProjectLeanExclude() {
  static const std::vector<std::string> v = {".zolvane/cache", ".zolvane/logs", ".claude/projects"};
  return v;
}

const std::set<std::string>& SecretDirNames() {
  static const std::set<std::string> s = {"secrets", ".sandbox-secrets", "auth"};
  return s;
}
const std::set<std::string>& SecretFileNames() {
  static const std::set<std::string> s = {
      ".credentials.json",   "credentials.json", "auth.json",    ".env",
      "device-id",           "session.json",     "manifest.key", "id_rsa",
      "id_ed25519",          "id_ecdsa",         ".claude.json", "settings.json",
      "settings.local.json", ".mcp.json",        "mcp.json",     "config.toml"};
  return s;
}
// Package manager lock files, which IsRuntimeLockFile must not count as runtime locks. Entries are
// lower-case because it lowers the name before the lookup, so "Cargo.lock" is found as
// "cargo.lock".
const std::set<std::string>& PackageLockFileNames() {
  static const std::set<std::string> s = {
      "uv.lock",   "poetry.lock", "pdm.lock",     "pixi.lock",     "pipfile.lock", "cargo.lock",
      "yarn.lock", "bun.lock",    "gemfile.lock", "composer.lock", "flake.lock",   "mix.lock"};
  return s;
}

// A relative path is placed under the current working directory, so the result depends on where
// the process runs; a failing getcwd is returned as an error.
Result<std::string> AbsClean(const std::string& p) {
  if (pathx::IsAbs(p)) return pathx::Clean(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr)
    return fsutil::NewPathError("getwd", p, fsutil::Errno(errno));
  return pathx::Join({buf, p});
}

// True unless rel names something strictly inside the root. The root itself (".") counts too, so
// callers skip it together with paths outside.
bool Escapes(const std::string& rel) {
  return rel == "." || pathx::IsAbs(rel) || HasDotDotSegment(rel);
}

}  // namespace

// The length test comes first so that p[e.size()] is in range, and the slash test keeps siblings
// apart: "logs/a" matches "logs", but "logs2/a" has '2' at index 4 and does not. An empty entry
// matches nothing.
bool RelMatches(std::string_view p, std::string_view e) {
  if (e.empty()) return false;
  return p == e || (p.size() > e.size() && p.substr(0, e.size()) == e && p[e.size()] == '/');
}

// A cache folder that cannot be listed gives an empty list, not an error. The prefix is tested on
// the lowered name, but the entry keeps its spelling because RelMatches is case-sensitive.
std::vector<std::string> ClaudeThirdPartyPluginCaches(const std::string& claude_home) {
  std::vector<std::string> out;
  auto names = SortedDirNames(pathx::Join({claude_home, "plugins", "cache"}));
  if (!names.ok()) return out;
  for (const std::string& n : *names)
    if (!strutil::HasPrefix(strutil::ToLower(n), "zolvane")) out.push_back("plugins/cache/" + n);
  return out;
}

namespace {

// The home of a row whose checkpoint takes it from its transcript variable,
// and the folder its config_beside file lies in.
struct TranscriptHomeDirs {
  std::string Home;
  std::string Beside;
};

TranscriptHomeDirs TranscriptHomeOf(const runtimeinfo::Descriptor& d, const std::string& user_home) {
  std::string over = env::TranscriptHomeOverride(d);
  if (!over.empty()) return {over, pathx::Dir(over)};
  return {pathx::Join({user_home, std::string(d.checkpoint.folder)}), user_home};
}

}  // namespace

Result<std::vector<CheckpointRootSpec>> LocalRuntimeHomes() {
  // Without the user's home no runtime home can be placed.
  ZV_ASSIGN_OR_RETURN(std::string user_home, UserHomeDir());
  std::vector<CheckpointRootSpec> out;
  std::vector<CheckpointRootSpec> beside;
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
    const runtimeinfo::CheckpointHome& home_of = d.checkpoint;
    if (home_of.folder.empty()) continue;
    std::string id(d.id);
    const TranscriptHomeDirs transcript = TranscriptHomeOf(d, user_home);
    // The transcript folders are worked out even when the home comes from env::RuntimeHome, since
    // Beside is still needed for a config_beside file.
    std::string dir = home_of.transcript_home ? transcript.Home : env::RuntimeHome(id);
    CheckpointRootSpec spec;
    spec.Root.Key = "rt-" + id;
    spec.Root.Kind = "runtime-home";
    spec.Root.Runtime = id;
    spec.Root.Abs = dir;
    spec.Root.RestoreMode = "overlay";
    spec.leanExclude.assign(home_of.lean.begin(), home_of.lean.end());
    if (home_of.plugin_caches)
      for (std::string& p : ClaudeThirdPartyPluginCaches(dir)) spec.leanExclude.push_back(p);
    spec.leanExcludeSQLite = true;
    out.push_back(std::move(spec));
    if (home_of.config_beside.empty()) continue;
    CheckpointRootSpec file;
    file.Root.Key = "rt-" + id + "-config";
    file.Root.Kind = "file";
    file.Root.Runtime = id;
    file.Root.Abs = transcript.Beside;
    file.Root.RestoreMode = "overlay";
    // The root is the whole folder around the file, so this include is what limits the capture to
    // one file; an empty list would mean the entire folder.
    file.include = {std::string(home_of.config_beside)};
    beside.push_back(std::move(file));
  }
  for (CheckpointRootSpec& file : beside) out.push_back(std::move(file));
  return out;
}

// When roots repeat, the first one appended is kept, so the order of the sources matters: product
// home, runtime homes, projects from the options, then registered projects.
Result<std::vector<CheckpointRootSpec>> ResolveCheckpointRoots(const ctx::Context& ctx,
                                                               const CheckpointOptions& opts) {
  ZV_ASSIGN_OR_RETURN(std::string home, ZolvaneHome());
  std::vector<CheckpointRootSpec> roots;
  {
    CheckpointRootSpec spec;
    spec.Root.Key = "zolvane-home";
    spec.Root.Kind = "zolvane-home";
    spec.Root.Abs = home;
    spec.Root.RestoreMode = "exact";
    spec.Root.Preserved = HomePreserved();
    spec.leanExclude = HomeLeanExclude();
    spec.alwaysExclude = HomeAlwaysExclude();
    spec.fatalDB = true;
    roots.push_back(std::move(spec));
  }
  ZV_ASSIGN_OR_RETURN(std::vector<CheckpointRootSpec> runtimes, LocalRuntimeHomes());
  for (CheckpointRootSpec& r : runtimes) roots.push_back(std::move(r));

  std::vector<std::string> projects = opts.Projects;
  if (!opts.SkipRegisteredProjects) {
    auto registered = projectregistry::ListFrom(ctx, home);
    if (registered.ok())
      for (const projectregistry::Entry& e : *registered) projects.push_back(e.Dir);
  }
  for (const std::string& dir : projects) {
    // A relative project path is skipped here; otherwise AbsClean below would tie it to the
    // working directory.
    if (!pathx::IsAbs(dir)) continue;
    CheckpointRootSpec spec;
    // Hashing the canonical path gives the same project path the same key each time, and 12 hex
    // digits (48 bits) keep that key short.
    std::string key = CanonicalManifestPathKey(dir);
    spec.Root.Key = "project-" + Sha256Hex(key).substr(0, 12);
    spec.Root.Kind = "project";
    spec.Root.Abs = dir;
    spec.Root.RestoreMode = "overlay";
    spec.include = ProjectIncludes();
    spec.leanExclude = ProjectLeanExclude();
    roots.push_back(std::move(spec));
  }
  for (CheckpointRootSpec& r : roots) {
    ZV_ASSIGN_OR_RETURN(r.Root.Abs, AbsClean(r.Root.Abs));
  }
  std::set<std::string> seen;
  std::vector<CheckpointRootSpec> unique;
  for (CheckpointRootSpec& r : roots) {
    std::string path_key = CanonicalManifestPathKey(r.Root.Abs);
    // A root is a duplicate if key and path repeat, or if path and include list repeat under
    // another key. A project both given and registered meets the first test, two runtimes sharing
    // one home the second. A config file's root survives beside a whole-folder root on the same
    // path, since their includes differ.
    std::string a = r.Root.Key + '\0' + path_key;
    std::string b = path_key + '\0' + strutil::Join(r.include, ",");
    if (seen.count(a) || seen.count(b)) continue;
    seen.insert(a);
    seen.insert(b);
    unique.push_back(std::move(r));
  }
  auto rank = [](const CheckpointRootSpec& r) {
    if (r.Root.Kind == "zolvane-home") return 0;
    if (r.Root.Kind == "runtime-home" || r.Root.Kind == "file") return 1;
    return 2;
  };
  std::stable_sort(
      unique.begin(), unique.end(),
      [&](const CheckpointRootSpec& x, const CheckpointRootSpec& y) { return rank(x) < rank(y); });
  return unique;
}

std::vector<std::string> NestedRootRels(const std::vector<CheckpointRootSpec>& roots,
                                        const CheckpointRootSpec& root) {
  std::vector<std::string> out;
  for (const CheckpointRootSpec& other : roots) {
    // Roots with an include list are left out because they cover only parts of their folder. A
    // whole-folder root at /h/x inside /h gives "x".
    if (other.Root.Key == root.Root.Key || !other.include.empty()) continue;
    auto rel = pathx::Rel(root.Root.Abs, other.Root.Abs);
    if (!rel.ok() || Escapes(*rel)) continue;
    out.push_back(*rel);
  }
  return out;
}

// Each absolute path is tried against every root, since roots can lie inside one another, and the
// lean entry covering it is removed from that root. A later path no longer finds that entry, so
// writes to cache/a and cache/b report "cache" once. A strict call returns at the first hit,
// before anything is removed.
Result<std::map<std::string, std::vector<std::string>>> ApplyWriteSet(
    std::vector<CheckpointRootSpec>& roots, const std::vector<std::string>& write_set,
    bool strict) {
  std::map<std::string, std::vector<std::string>> widened;
  for (const std::string& given : write_set) {
    if (!pathx::IsAbs(given)) continue;
    std::string path = pathx::Clean(given);
    for (CheckpointRootSpec& r : roots) {
      auto rel = pathx::Rel(r.Root.Abs, path);
      if (!rel.ok() || Escapes(*rel)) continue;
      std::string p = pathx::Clean(*rel);
      auto hit = std::find_if(r.leanExclude.begin(), r.leanExclude.end(),
                              [&](const std::string& e) { return RelMatches(p, e); });
      if (hit == r.leanExclude.end()) continue;
      if (strict)
        return NewCheckpointError(
            "checkpoint.excluded_write",
            Errorf("backups: upcoming mutation writes {}, which a lean checkpoint excludes", given),
            {"Re-run with --backup-sessions so the checkpoint includes session history."});
      // Copied first, because hit points into the vector that the erase below changes.
      std::string e = *hit;
      r.leanExclude.erase(std::remove(r.leanExclude.begin(), r.leanExclude.end(), e),
                          r.leanExclude.end());
      widened[r.Root.Key].push_back(e);
    }
  }
  return widened;
}

const std::vector<std::string>& ProjectIncludes() {
  static const std::vector<std::string> v = {".zolvane", ".agents",   ".claude",   ".codex",
                                             ".cursor",  ".dsh",      ".grok",     ".omp",
                                             ".pi",      ".mcp.json", "AGENTS.md", "CLAUDE.md"};
  return v;
}

// Directory names count only above the last segment: "auth/x.txt" is secret, while a plain "auth"
// is not. Comparisons use lowered names, so "Secrets/a" matches too.
bool IsSecretRel(std::string_view rel) {
  std::vector<std::string> parts = strutil::Split(rel, "/");
  if (parts.empty()) return false;
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (SecretDirNames().count(strutil::ToLower(parts[i]))) return true;
  std::string last = strutil::ToLower(parts.back());
  if (SecretFileNames().count(last)) return true;
  if (strutil::HasPrefix(last, ".env.") || strutil::HasPrefix(last, ".claude.json.")) return true;
  for (const char* suffix : {".pem", ".key", ".p12", ".pfx", ".age", ".keystore"})
    if (strutil::HasSuffix(last, suffix)) return true;
  return false;
}

bool IsRuntimeLockFile(std::string_view name) {
  return strutil::HasSuffix(name, ".lock") && !PackageLockFileNames().count(strutil::ToLower(name));
}

}  // namespace zv::backups

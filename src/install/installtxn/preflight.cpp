/*
 * Creates private working folders, checks and writes the files of a kit snapshot, and works out
 * where a build's output would land in a runtime. For a snapshot file, CheckSnapshotSourcePath
 * judges the spelling, SnapshotDestination judges the joined result, and WriteSnapshotFile then
 * writes wherever it is told, so the checks must come first. The root-mapping functions compute
 * paths without touching the disk: they take a path relative to the build, rejoin it below the
 * runtime folder and finish with UniqueEmitPaths.
 */
#include "install/installtxn/preflight.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/walk.h"
#include "install/installtxn/emittxn.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::installtxn {

namespace fs = std::filesystem;

namespace {

// A relative path that stays strictly below its base.
bool StrictlyBelow(const Result<std::string>& rel) {
  // A failed Rel counts as not below. The base itself (".") is refused too, while a name such as
  // "..x" passes because only ".." and the prefix "../" mean climbing out.
  if (!rel.ok()) return false;
  const std::string& r = rel.value();
  return r != "." && r != ".." && !strutil::HasPrefix(r, "../") && !pathx::IsAbs(r);
}

}  // namespace

Result<std::string> MakePrivateTempDir(std::string_view prefix) {
  std::string base = env::TempDir();
  std::string pattern = pathx::Join({base, std::string(prefix) + "XXXXXX"});
  // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy;
  // pattern stays intact for the error message.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return Error::New(fmt::format("create temporary folder {}: {}", strutil::Quote(pattern),
                                  std::strerror(errno)));
  }
  return std::string(buf.data());
}

Error CheckSnapshotSourcePath(const std::string& path) {
  std::string trimmed(strutil::TrimSpace(path));
  // Comparing the untrimmed path with the cleaned, trimmed one refuses "a/", "a//b", "a/../b" and
  // " a" alike. A clean relative path can hold ".." only at its front, so the prefix tests cover
  // the rest.
  bool safe = path == pathx::Clean(trimmed) && path != "." && !strutil::HasPrefix(path, "/") &&
              path != ".." && !strutil::HasPrefix(path, "../");
  if (!safe) return Error::New(fmt::format("kit source returned unsafe path {}", strutil::Quote(path)));
  return {};
}

Result<std::string> SnapshotDestination(const std::string& kit_dir, const std::string& path) {
  std::string dest = pathx::Join({kit_dir, path});
  // A path that lands on kit_dir itself is refused as well, since a file cannot replace the
  // snapshot's root.
  if (!StrictlyBelow(pathx::Rel(kit_dir, dest))) {
    return Error::New(fmt::format("kit source path {} escapes snapshot", strutil::Quote(path)));
  }
  return dest;
}

// The destination is not checked here; it should come from SnapshotDestination.
Error WriteSnapshotFile(const std::string& destination, std::string_view data) {
  if (Error e = fsutil::MkdirAll(pathx::Dir(destination), 0700)) return e;
  return fsutil::WriteFileAtomic(destination, data, 0600);
}

Result<std::vector<std::string>> ListRegularFiles(const std::string& dir) {
  std::vector<std::string> out;
  auto walked = fsutil::Walk(dir);
  if (!walked.ok())
    return Error::New(
        fmt::format("list {}: {}", strutil::Quote(dir), fsutil::ErrnoText(walked.error())));
  for (const fsutil::WalkEntry& e : *walked)
    if (e.IsRegular()) out.push_back(e.rel);
  // Sorting makes the list independent of the order of the walk.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> HomeOutputRoots(const std::string& build_root,
                                                 const std::string& runtime_home,
                                                 const std::vector<std::string>& prepared) {
  std::vector<std::string> roots;
  for (const std::string& p : prepared) {
    std::string clean = pathx::Clean(p);
    Result<std::string> rel = pathx::Rel(build_root, clean);
    // A prepared root equal to build_root is refused, since it would map to the whole runtime
    // home.
    if (!StrictlyBelow(rel)) {
      return Error::New(fmt::format(
          "prepare target projection: output root {} escapes Claude build root",
          strutil::Quote(clean)));
    }
    // With build root /t/b and home /h/r, the prepared root /t/b/skills/x becomes /h/r/skills/x.
    roots.push_back(pathx::Join({runtime_home, rel.value()}));
  }
  return UniqueEmitPaths(roots);
}

std::vector<std::string> CodexGlobalOutputRoots(const std::string& codex_home,
                                                const std::string& skills_root,
                                                const std::vector<std::string>& build_files,
                                                const std::vector<std::string>& build_skill_files) {
  // The config file is listed even when the build holds none.
  std::vector<std::string> roots = {pathx::Join({codex_home, "config.toml"})};
  for (const std::string& f : build_files) {
    // The offsets 7 and 15 are the lengths of the two prefixes and must change with them:
    // ".agents/skills/a/SKILL.md" becomes a/SKILL.md below skills_root. Files under neither prefix
    // are left out.
    if (strutil::HasPrefix(f, ".codex/")) {
      roots.push_back(pathx::Join({codex_home, f.substr(7)}));
    } else if (strutil::HasPrefix(f, ".agents/skills/")) {
      roots.push_back(pathx::Join({skills_root, f.substr(15)}));
    }
  }
  // A file may already be listed through its ".agents/skills/" path; UniqueEmitPaths removes the
  // repeat.
  for (const std::string& f : build_skill_files) roots.push_back(pathx::Join({skills_root, f}));
  return UniqueEmitPaths(roots);
}

Result<std::vector<std::string>> CodexProjectOutputRoots(
    const std::string& build_skills_root, const std::string& skills_root,
    const std::vector<std::string>& prepared, const std::string& codex_dir,
    const std::vector<std::string>& build_files) {
  std::vector<std::string> roots;
  for (const std::string& p : prepared) {
    std::string clean = pathx::Clean(p);
    Result<std::string> rel = pathx::Rel(build_skills_root, clean);
    if (!StrictlyBelow(rel)) {
      return Error::New(fmt::format(
          "prepare target projection: output root {} escapes Codex build root",
          strutil::Quote(clean)));
    }
    // A relative root "a" has one element and passes; "a/b" has two and is refused.
    if (pathx::Elements(rel.value()).size() > 1) {
      return Error::New(fmt::format(
          "prepare target projection: output root {} is not a direct Codex skill",
          strutil::Quote(clean)));
    }
    roots.push_back(pathx::Join({skills_root, rel.value()}));
  }
  roots.push_back(pathx::Join({codex_dir, "config.toml"}));
  // Skill files are not mapped from this list, because the prepared roots above already name their
  // whole folders.
  for (const std::string& f : build_files) {
    if (strutil::HasPrefix(f, ".codex/")) roots.push_back(pathx::Join({codex_dir, f.substr(7)}));
  }
  return UniqueEmitPaths(roots);
}

std::vector<std::string> AppendAtomicCodexHooksOriginRoots(
    std::vector<std::string> roots, const std::vector<InstallTargetRoute>& routes) {
  // Routes with an unknown target, another journal kind, a project folder or a blank lifecycle
  // folder add nothing, and none of these is an error.
  for (const InstallTargetRoute& r : routes) {
    const runtimeinfo::Descriptor* d = runtimeinfo::Find(r.Target);
    if (d == nullptr || d->journal != runtimeinfo::InstallJournal::kNativeRoots ||
        !r.ProjectDir.empty())
      continue;
    if (strutil::TrimSpace(r.LifecycleDir).empty()) continue;
    // Cleaning first removes a trailing slash, so /h/r/zv/ gives /h/r/codex-hooks-origin.json and
    // not a file inside zv.
    roots.push_back(pathx::Join({pathx::Dir(pathx::Clean(r.LifecycleDir)), "codex-hooks-origin.json"}));
  }
  return UniqueEmitPaths(roots);
}

}  // namespace zv::installtxn

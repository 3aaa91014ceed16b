#include "install/kitinstall/uninstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"

namespace zv::kitinstall {
namespace {

struct KitManifest {
  std::vector<std::string> Paths;
  std::vector<std::string> AppendPaths;
};

bool StringList(const json::Value* v, std::vector<std::string>* out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const json::Value& e : v->as_array()) {
    if (!e.is_string()) return false;
    out->push_back(e.as_string());
  }
  return true;
}

// Reads the manifest from the manifest directory itself: a link in its
// place, or anything but a regular file, is not a manifest (formerly
// `readKitManifest`).
std::optional<KitManifest> ReadKitManifest(const std::string& dir, const std::string& name) {
  auto root = fsutil::Root::Open(dir);
  if (!root.ok()) return std::nullopt;
  auto opened = fsutil::OpenFileNoFollow(*root, name);
  if (!opened.ok()) return std::nullopt;
  auto text = opened->file.ReadAll(16u << 20);
  if (!text.ok()) return std::nullopt;
  auto doc = json::Decode(*text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  KitManifest m;
  if (const json::Value* v = doc->Get("version"); v != nullptr && !v->is_null()) {
    int64_t n = 0;
    if (!v->is_number() || !v->GetInt64(&n)) return std::nullopt;
  }
  for (const char* key : {"kit_name", "kit_hash", "install_id"})
    if (const json::Value* v = doc->Get(key); v != nullptr && !v->is_null() && !v->is_string())
      return std::nullopt;
  if (const json::Value* v = doc->Get("installed_at"); v != nullptr && !v->is_null()) {
    if (!v->is_string() || !timefmt::ParseRFC3339Fields(v->as_string(), {.upper_case_only = true}).ok())
      return std::nullopt;
  }
  if (!StringList(doc->Get("paths"), &m.Paths) ||
      !StringList(doc->Get("append_paths"), &m.AppendPaths))
    return std::nullopt;
  return m;
}

bool IsAbs(const std::string& p) { return !p.empty() && p[0] == '/'; }

Error RemovePath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Errorf("remove {}: {}", path, fsutil::Errno(errno));
  }
  int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (rc != 0 && errno != ENOENT) return Errorf("remove {}: {}", path, fsutil::Errno(errno));
  return {};
}

// Removes emptied directories from dir upwards, never at or above stop
// (formerly `cleanupEmptyParentsGuarded`).
Error CleanupEmptyParentsGuarded(std::string dir, const std::string& stop, const Guard& guard) {
  while (!dir.empty() && dir != stop && fsutil::IsUnderBase(stop, dir)) {
    std::string parent = pathx::Dir(dir);
    if (parent == dir) return {};
    if (guard)
      if (Error e = guard(dir)) return e;
    if (::rmdir(dir.c_str()) != 0) return {};
    dir = parent;
  }
  return {};
}

// Removes the manifest's paths, each inside its root and past the guard; a
// file the kit appended to loses only its section (formerly
// `removeManifestPaths`).
Error RemoveManifestPaths(const std::vector<std::string>& paths,
                          const std::set<std::string>& appends,
                          const std::vector<std::string>& roots, const std::string& manifestDir,
                          const Guard& guard) {
  for (const std::string& raw : paths) {
    std::string path = pathx::Clean(raw);
    std::string root = OwningRoot(roots, path);
    if (guard)
      if (Error e = guard(raw)) return e;
    // A link planted on the way must not redirect the removal out of the root.
    if (Error e = fsutil::ValidateNoLinkPath(root, path, true); e && !fsutil::IsNotExist(e))
      return Errorf("remove {}: {}", raw, e);
    if (appends.count(raw) != 0) {
      if (Error e = StripAgentsMDSection(path)) return e;
      continue;
    }
    if (Error e = RemovePath(path)) return e;
    // Stop at the manifest directory when the root lies inside it, else at
    // the root itself.
    std::string stop = fsutil::IsUnderBase(manifestDir, root) ? manifestDir : root;
    if (path != root)
      if (Error e = CleanupEmptyParentsGuarded(pathx::Dir(path), stop, guard)) return e;
  }
  return {};
}

}  // namespace

std::string ManifestFileName(const std::string& kit) { return ".zolvane-kit-" + kit + ".json"; }

std::string ResolveManifestDir(const std::vector<ContentPath>& targets) {
  if (targets.empty() || !IsAbs(targets[0].Path)) return {};
  return pathx::Dir(pathx::Clean(targets[0].Path));
}

std::vector<std::string> OwnedRoots(const std::vector<ContentPath>& targets) {
  std::vector<std::string> roots;
  for (const ContentPath& t : targets)
    if (IsAbs(t.Path)) roots.push_back(pathx::Clean(t.Path));
  return roots;
}

std::string OwningRoot(const std::vector<std::string>& roots, const std::string& path) {
  if (!IsAbs(path)) return {};
  std::string clean = pathx::Clean(path);
  for (const std::string& r : roots)
    if (fsutil::IsUnderBase(r, clean)) return r;
  return {};
}

Error StripAgentsMDSection(const std::string& path) {
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return {};
    return Errorf("read {}: {}", path, data.error());
  }
  const std::string& s = *data;
  std::string begin = std::string("\n") + kBeginMarker + "\n";
  std::string end = std::string("\n") + kEndMarker + "\n";
  size_t b = s.find(begin);
  if (b == std::string::npos) return {};
  size_t e = s.find(end, b);
  if (e == std::string::npos) return {};
  std::string out = s.substr(0, b) + s.substr(e + end.size());
  if (Error err = fsutil::WriteFileAtomic(path, out, 0644)) return Errorf("write stripped: {}", err);
  return {};
}

Error UninstallKitDetailed(const std::vector<const Installable*>& adapters, bool dryRun,
                           const Guard& guard, const KitContent& kit, UninstallResult* out) {
  UninstallResult& result = *out;
  result = UninstallResult{};
  result.DryRun = dryRun;
  for (const Installable* adapter : adapters) {
    const std::string id = adapter->ID();
    UninstallAdapterResult& entry = result.PerAdapter[id];
    std::vector<ContentPath> targets = adapter->KitContentTargets();
    std::string dir = ResolveManifestDir(targets);
    if (targets.empty() || dir.empty()) {
      entry.Skipped = true;
      continue;
    }
    std::string name = ManifestFileName(kit.KitName);
    entry.ManifestPath = pathx::Join({dir, name});
    // A kit name that is not a plain file name would address a file
    // outside the manifest directory.
    std::optional<KitManifest> manifest;
    if (fsutil::DirectRootChildName(name)) manifest = ReadKitManifest(dir, name);
    if (!manifest) {
      entry.Skipped = true;
      continue;
    }
    std::vector<std::string> roots = OwnedRoots(targets);
    for (const std::string& p : manifest->Paths)
      (OwningRoot(roots, p).empty() ? entry.SkippedPaths : entry.RemovedPaths).push_back(p);
    std::vector<std::string> appendsOutside;
    for (const std::string& p : manifest->AppendPaths)
      (OwningRoot(roots, p).empty() ? appendsOutside : entry.AppendPaths).push_back(p);
    entry.SkippedPaths.insert(entry.SkippedPaths.end(), appendsOutside.begin(), appendsOutside.end());
    if (dryRun) continue;
    std::set<std::string> appends(entry.AppendPaths.begin(), entry.AppendPaths.end());
    if (Error e = RemoveManifestPaths(entry.RemovedPaths, appends, roots, dir, guard))
      return Errorf("kitinstall: uninstall adapter={}: {}", id, e);
    if (guard)
      if (Error e = guard(entry.ManifestPath)) return e;
    if (::unlink(entry.ManifestPath.c_str()) != 0 && errno != ENOENT)
      return Errorf("kitinstall: remove manifest {}: {}", entry.ManifestPath,
                    fsutil::NewPathError("remove", entry.ManifestPath, fsutil::Errno(errno)));
  }
  return {};
}

}  // namespace zv::kitinstall

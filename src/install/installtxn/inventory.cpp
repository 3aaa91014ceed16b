/*
 * Builds the list of installed kits by listing the folders where runtimes keep them and judging
 * each candidate by its receipt, markers or plugin manifest. The project and global scans resolve
 * roots through InventoryServices and list them with ScanDir, ScanPrefixedDir or the Codex scan,
 * which all end in ObserveDestination, the one place that adds records. They share one
 * InstallInventory: each scan sets its boundary before listing, route_keys drops repeats, and
 * problems with a root or destination become warnings instead of ending the scan.
 * CollectInstallInventoryWithRoutes runs both scans and sorts the result; the other collectors
 * reshape what it returns.
 */
#include "install/installtxn/inventory.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/config/config.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "install/installtxn/rowhomes.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::installtxn {
namespace {

constexpr const char* kProbeKit = "__probe__";
constexpr const char* kPiPrefix = "zolvane-hooks-";

std::string Trimmed(const std::string& s) { return std::string(strutil::TrimSpace(s)); }

// Identity of a record for duplicate checks. The path is cleaned so that two spellings of one
// folder give one key, and the parts are split by NUL, which a path cannot contain, so
// neighbouring parts cannot run together into the key of another route.
std::string RouteKey(const std::string& dest, const std::string& runtime, const std::string& scope,
                     const std::string& mode) {
  std::string key = pathx::Clean(dest);
  for (const std::string* part : {&runtime, &scope, &mode}) {
    key.push_back('\0');
    key += *part;
  }
  return key;
}

// Sub-folder names of a root as the listing reports them; links to folders
// are not folders here.
Result<std::vector<std::string>> ListDirNames(const std::string& root) {
  ZV_ASSIGN_OR_RETURN(std::vector<fsutil::ListedEntry> listed,
                      fsutil::ListDir(root, {.by_name = true, .keep_partial = true}));
  std::vector<std::string> names;
  for (fsutil::ListedEntry& e : listed) {
    bool is_dir = false;
    if (e.type == DT_DIR) {
      // DT_LNK matches neither branch, which is how links drop out.
      is_dir = true;
    } else if (e.type == DT_UNKNOWN) {
      // Some filesystems do not report an entry type, so the entry is examined itself. Lstat keeps
      // a link from counting as the folder it points to.
      auto info = fsutil::Lstat(pathx::Join({root, e.name}));
      is_dir = info.ok() && info->IsDir();
    }
    if (is_dir) names.push_back(std::move(e.name));
  }
  return names;
}

// Decides whether a root may be listed. A blank root is passed over silently, while one reached
// through a link is refused with a warning. It relies on inv.boundary, so the scan must have set
// that first.
bool PrepareInventoryRoot(InstallInventory& inv, const std::string& root) {
  if (Trimmed(root).empty()) return false;
  if (Status err = RefuseSymlinkOrReparseAncestors(root, inv.boundary)) {
    inv.warnings.push_back(fmt::format("skip install root {}: {}", root, err));
    return false;
  }
  return true;
}

// The kept sub-folder names of a root, or none after a warning or absence.
std::vector<std::string> ListRoot(InstallInventory& inv, const std::string& root) {
  if (!PrepareInventoryRoot(inv, root)) return {};
  auto names = ListDirNames(root);
  if (!names.ok()) {
    // A root that does not exist only means nothing was installed there, so it gives no warning.
    if (!fsutil::IsNotExist(names.error())) {
      inv.warnings.push_back(fmt::format("read install root {}: {}", root, names.error()));
    }
    return {};
  }
  return std::move(names).value();
}

// Content of a marker file, or none if it is missing, not a regular file, unreadable or blank.
// Lstat comes before the read so that a link is not followed to a file elsewhere.
std::optional<std::string> ReadRegularMarkerBytes(const std::string& path) {
  auto info = fsutil::Lstat(path);
  if (!info.ok() || !info->IsRegular()) return std::nullopt;
  auto data = fsutil::ReadFile(path);
  if (!data.ok() || strutil::TrimSpace(*data).empty()) return std::nullopt;
  return std::move(data).value();
}

// NUL stands for blank text; it equals neither '[' nor '{', so the callers' tests fail as they
// should.
char FirstNonSpace(const std::string& data) {
  std::string_view t = strutil::TrimSpace(data);
  return t.empty() ? '\0' : t.front();
}

// True for a JSON array holding nothing but strings. An empty array passes, since no item
// contradicts the rule; one number among the strings fails the whole marker.
bool ValidNativeSkillPathsMarker(const std::string& path) {
  auto data = ReadRegularMarkerBytes(path);
  if (!data || FirstNonSpace(*data) != '[') return false;
  auto v = json::Decode(*data);
  if (!v.ok() || !v->is_array()) return false;
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return false;
  }
  return true;
}

// Only the outer shape is tested: {} passes, and the members are not looked at.
bool ValidOwnershipObjectMarker(const std::string& path) {
  auto data = ReadRegularMarkerBytes(path);
  if (!data || FirstNonSpace(*data) != '{') return false;
  auto v = json::Decode(*data);
  return v.ok() && v->is_object();
}

// Judges one folder as an install of kit on the given route and adds at most one record. The
// checks run from cheap to costly: the folder itself, the path above it, the plugin manifest, then
// the receipt. Returning without a warning means the folder is simply not an install of this kit.
void ObserveDestination(InstallInventory& inv, const InventoryServices& svc,
                        const std::string& dir, const std::string& kit,
                        const std::string& runtime, const std::string& scope,
                        const std::string& mode, bool plugin) {
  auto info = fsutil::Lstat(dir);
  if (!info.ok()) {
    if (!fsutil::IsNotExist(info.error())) {
      inv.warnings.push_back(fmt::format("inspect destination {}: {}", dir, info.error()));
    }
    return;
  }
  if (!info->IsDir()) return;
  // Lstat has just shown that dir itself is a real folder, so the walk starts at its parent.
  if (Status err = RefuseSymlinkOrReparseAncestors(pathx::Dir(dir), inv.boundary)) {
    inv.warnings.push_back(fmt::format("skip destination {}: {}", dir, err));
    return;
  }
  if (plugin && !PluginJSONMatches(dir, kit, runtime)) return;
  if (!svc.inspect_manifest) return;

  InventoryInspection ins = svc.inspect_manifest(dir, kit);
  std::string health;
  // Set when the receipt itself could be relied on, even if the files it covers are changed or
  // unavailable. It is needed for trust but does not settle it, as the route check below can still
  // withdraw it.
  bool candidate = false;
  if (ins.Status == "valid") {
    health = "ok";
    candidate = true;
  } else if (ins.Status == "invalid") {
    if (ins.Reason == "payload_modified") {
      // An edited payload leaves the receipt's identity usable: status "invalid" with
      // "payload_modified" gives health "modified" and can still be trusted, while "malformed"
      // gives "unknown" and cannot.
      health = "modified";
      candidate = true;
    } else if (ins.Reason == "payload_unavailable") {
      health = "incomplete";
      candidate = true;
    } else {
      health = "unknown";
    }
  } else if (ins.Status == "absent") {
    // Without a receipt a folder counts only if an ownership marker shows that an install put it
    // there; otherwise a user's own folder with a matching name would be listed as a kit.
    if (!HasTrustedInstallMarker(dir, runtime)) return;
    health = "incomplete";
  } else {
    return;
  }
  const bool recorded = ins.Status != "absent";

  std::optional<InventoryManifest> manifest = ins.Manifest;
  // An inspection without a manifest falls back to the lenient read, so that the version and route
  // of a damaged install can still be reported. This does not raise trust, which rests on the
  // inspection's status.
  if (!manifest && svc.read_manifest) manifest = svc.read_manifest(dir);
  if (manifest) {
    std::string owner = Trimmed(manifest->Kit);
    // A receipt that names another kit means this folder is not an install of kit, so it is left
    // out altogether. A blank owner is let through.
    if (!owner.empty() && owner != kit) return;
  }
  bool trusted = candidate && recorded;
  // A named empty value, so that prov can be a reference in both cases without binding to a
  // temporary.
  const std::optional<InventoryProvenance> no_prov;
  const auto& prov = manifest ? manifest->Provenance : no_prov;
  const bool mismatch = MismatchReceiptRoute(prov, runtime, scope, mode);
  if (mismatch) {
    // A receipt that contradicts where it was found, such as one copied from another runtime's
    // folder, loses its trust even if its status was "valid".
    health = "unknown";
    trusted = false;
  }

  std::string key = RouteKey(dir, runtime, scope, mode);
  // The first sighting of a route wins; a folder reached by two scans under the same runtime,
  // scope and mode is recorded once.
  if (inv.route_keys.count(key) != 0) return;

  InstallRecord rec;
  rec.Kit = kit;
  rec.Runtime = runtime;
  rec.Scope = scope;
  rec.DeliveryMode = mode;
  rec.Destination = pathx::Clean(dir);
  rec.ReceiptRecorded = recorded;
  rec.Health = health;
  rec.IdentityTrusted = trusted;
  // The version is filled in even for untrusted records, while the provenance, channel and last
  // emit below are copied only when the receipt is trusted.
  if (manifest) rec.SourceVersion = manifest->KitVersion;
  if (trusted) {
    if (prov) {
      rec.Origin = prov->Origin;
      rec.RegistryVersion = prov->RegistryVersion;
      rec.RequiredCLIVersion = prov->RequiredCLIVersion;
      rec.EmittedByCLI = prov->EmittedByCLI;
    }
    std::string channel = CanonicalKitChannel(prov ? prov->Channel : std::string());
    // A missing provenance goes in as an empty channel, so it ends in the same warning as an
    // unusable one. The record stays trusted either way.
    if (!channel.empty()) {
      rec.Channel = channel;
      rec.ChannelSource = "receipt";
    } else {
      rec.Warning = "receipt channel missing or invalid; not rewriting legacy data";
    }
    if (manifest && manifest->LastEmit) {
      rec.LastEmit = manifest->LastEmit->Result;
      // The provenance's value takes precedence; the last emit only fills a gap.
      if (rec.EmittedByCLI.empty()) rec.EmittedByCLI = manifest->LastEmit->EmittedByCLI;
    }
  }
  if (!trusted && rec.Warning.empty() && mismatch) {
    rec.Warning = "receipt identity does not match destination route";
  }
  inv.records.push_back(std::move(rec));
  inv.route_keys.insert(std::move(key));
}

// One folder per kit, named by the kit (hidden folders are not kits).
void ScanDir(InstallInventory& inv, const InventoryServices& svc, const std::string& root,
             const std::string& runtime, const std::string& scope) {
  for (const std::string& name : ListRoot(inv, root)) {
    if (name.empty() || name.front() == '.') continue;
    ObserveDestination(inv, svc, pathx::Join({root, name}), name, runtime, scope, "native",
                       false);
  }
}

// Like ScanDir, for roots where the kit name follows a fixed prefix: with "zolvane-hooks-", the
// folder zolvane-hooks-lint is kit "lint". A folder named exactly like the prefix has no kit name
// and is skipped.
void ScanPrefixedDir(InstallInventory& inv, const InventoryServices& svc,
                     const std::string& root, const std::string& prefix,
                     const std::string& runtime, const std::string& scope,
                     const std::string& mode, bool plugin) {
  for (const std::string& name : ListRoot(inv, root)) {
    if (!strutil::HasPrefix(name, prefix)) continue;
    std::string kit = name.substr(prefix.size());
    if (kit.empty()) continue;
    ObserveDestination(inv, svc, pathx::Join({root, name}), kit, runtime, scope, mode, plugin);
  }
}

// Codex project plugins sit in the project folder itself, known only by
// their plugin manifest.
void ScanProjectCodexRuntimeDir(InstallInventory& inv, const InventoryServices& svc,
                                const std::string& root) {
  for (const std::string& name : ListRoot(inv, root)) {
    if (name.empty() || name.front() == '.') continue;
    std::string dir = pathx::Join({root, name});
    // The project folder also holds ordinary source folders, so a matching manifest is required
    // before anything else is looked at. Matches are recorded with mode "native" although they are
    // plugin folders.
    if (!PluginJSONMatches(dir, name, std::string(runtimeinfo::kCodex))) continue;
    ObserveDestination(inv, svc, dir, name, std::string(runtimeinfo::kCodex), "project", "native",
                       true);
  }
}

// May be empty when neither variable is set; the ancestor walk then has no boundary and goes up to
// the filesystem root.
std::string HomeBoundary() {
  std::string h = env::Trimmed("HOME");
  if (h.empty()) h = env::Trimmed("USERPROFILE");
  return h;
}

// The folder a runtime that keeps its user-level installs in its own
// profile holds them in, one folder per kit.
Result<std::string> GlobalOwnInstallRoot(const InventoryServices& svc, const std::string& runtime) {
  if (!svc.global_own_install_path) return Errorf("no {} install folder resolver", runtime);
  auto p = svc.global_own_install_path(kProbeKit, runtime);
  if (!p.ok()) return p.error();
  return pathx::Dir(*p);
}

}  // namespace

// Compares the paths as text, without touching the disk. For base /a/b, /a/b/c gives "c" and is
// inside, /a/b itself gives "." and is inside, and /a/bc gives "../bc" and is outside. Testing for
// "../" with its slash keeps a child named "..x" inside.
bool IsPathInside(const std::string& base, const std::string& target) {
  auto rel = pathx::Rel(pathx::Clean(base), pathx::Clean(target));
  if (!rel.ok()) return false;
  if (*rel == "..") return false;
  return !strutil::HasPrefix(*rel, "../");
}

// Starts with path itself and climbs one parent at a time. With no boundary, or with a path
// outside it, the climb goes on to the filesystem root, so every existing ancestor is checked.
Status RefuseSymlinkOrReparseAncestors(const std::string& path, const std::string& boundary) {
  std::string cur = pathx::Clean(path);
  std::string bound = Trimmed(boundary);
  if (!bound.empty()) bound = pathx::Clean(bound);
  const bool started_inside = !bound.empty() && IsPathInside(bound, cur);
  for (;;) {
    auto info = fsutil::Lstat(cur);
    if (!info.ok()) {
      // A missing level cannot be a link, so the climb goes on; this lets a folder that is not
      // there yet be checked through its parents. Other errors are returned, because the level
      // could not be judged.
      if (!fsutil::IsNotExist(info.error())) return info.error();
    } else {
      if (info->IsSymlink() || info->IsIrregular()) {
        return Errorf("symlink or reparse point at {}", cur);
      }
      // Comes after the link test, so the boundary itself must not be a link either.
      if (!bound.empty() && cur == bound) return {};
      // Reached when the boundary does not exist: the equality test above was never made for it,
      // so the climb ends at the first existing folder outside.
      if (started_inside && !IsPathInside(bound, cur)) return {};
    }
    std::string parent = pathx::Dir(cur);
    if (parent == cur) return {};
    cur = parent;
  }
}

// Only a contradiction counts. A missing provenance or a blank field says nothing about the route,
// so a receipt that records runtime "codex" and no scope still matches a codex folder in either
// scope.
bool MismatchReceiptRoute(const std::optional<InventoryProvenance>& prov,
                          const std::string& runtime, const std::string& scope,
                          const std::string& mode) {
  if (!prov) return false;
  auto differs = [](const std::string& recorded, const std::string& actual) {
    std::string t = Trimmed(recorded);
    return !t.empty() && t != actual;
  };
  return differs(prov->Runtime, runtime) || differs(prov->Scope, scope) ||
         differs(prov->DeliveryMode, mode);
}

// Any one marker is enough. The ownership file is named after the runtime, such as
// codex-ownership.json for "codex", and is also looked for in .zolvane for runtimes whose table
// row says so.
bool HasTrustedInstallMarker(const std::string& kit_dir, const std::string& runtime) {
  if (ValidNativeSkillPathsMarker(pathx::Join({kit_dir, ".zolvane", "native-skill-paths.json"}))) {
    return true;
  }
  const std::string own = runtime + "-ownership.json";
  if (ValidOwnershipObjectMarker(pathx::Join({kit_dir, own}))) return true;
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(runtime);
  if (d != nullptr && d->ownership_in_meta_folder) {
    return ValidOwnershipObjectMarker(pathx::Join({kit_dir, ".zolvane", own}));
  }
  return false;
}

// True when the folder's plugin.json is a regular file whose name is the plugin folder name of
// kit. A missing, unreadable or malformed manifest is a plain false, with no warning.
bool PluginJSONMatches(const std::string& kit_dir, const std::string& kit,
                       const std::string& runtime) {
  // A runtime the table gives no manifest folder is read as a plugin of
  // the first row that delivers plugins, whose layout the other plugin
  // formats follow.
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(runtime);
  if (d == nullptr || d->plugin_manifest_folder.empty()) {
    d = nullptr;
    // The d == nullptr test keeps the first plugin row, as the loop runs on over the later ones.
    for (const runtimeinfo::Descriptor& row : runtimeinfo::Table())
      if (d == nullptr && row.plugin_delivery) d = &row;
  }
  if (d == nullptr || d->plugin_manifest_folder.empty()) return false;
  const std::string folder(d->plugin_manifest_folder);
  std::string path = pathx::Join({kit_dir, folder, "plugin.json"});
  auto info = fsutil::Lstat(path);
  if (!info.ok() || !info->IsRegular()) return false;
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return false;
  auto v = json::Decode(*data);
  if (!v.ok() || !v->is_object()) return false;
  const json::Value* name = v->Get("name");
  if (name == nullptr || !name->is_string()) return false;
  // Uses the id of the row chosen above, so after the fallback the expected name is built from
  // that row and not from the runtime passed in.
  return Trimmed(name->as_string()) == runtimeinfo::PluginFolderName(d->id, kit);
}

std::string CanonicalKitChannel(const std::string& channel) {
  return config::NormalizeReleaseChannel(channel);
}

// Expects a project that is not blank; CollectInstallInventoryWithRoutes tests this before
// calling. The project becomes the boundary, so links above it do not matter.
void ScanProjectInventory(InstallInventory& inv, const InventoryServices& svc,
                          const std::string& project) {
  const std::string proj = pathx::Clean(Trimmed(project));
  inv.boundary = proj;
  for (const std::string& runtime : svc.installable_targets) {
    if (!svc.project_lifecycle_path) break;
    auto p = svc.project_lifecycle_path(proj, runtime, kProbeKit);
    // A runtime with no project folder is passed over without a warning, unlike in the global
    // scan.
    if (!p.ok()) continue;
    ScanDir(inv, svc, pathx::Dir(*p), runtime, "project");
  }
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
    if (d.project != runtimeinfo::ProjectLayout::kPiExtension) continue;
    ScanPrefixedDir(inv, svc, pathx::Join({proj, ".pi", "extensions"}), kPiPrefix,
                    std::string(d.id), "project", "native", false);
  }
  // The project plugins of each row that takes plugins, by its folder names.
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
    if (!d.plugin_delivery || d.plugin_folder_prefix.empty()) continue;
    // An empty kit yields the bare prefix, which ScanPrefixedDir cuts off to get the kit name.
    ScanPrefixedDir(inv, svc, proj, runtimeinfo::PluginFolderName(d.id, ""), std::string(d.id),
                    "project", "plugin", true);
  }
  ScanProjectCodexRuntimeDir(inv, svc, proj);
}

// Resolves the roots without listing them. One that cannot be resolved costs only that root, and
// the plugin folder is added last.
std::vector<GlobalInventoryRoot> GlobalInventoryRoots(const InventoryServices& svc,
                                                     std::vector<std::string>* warnings) {
  auto warn = [&](std::string w) {
    if (warnings != nullptr) warnings->push_back(std::move(w));
  };
  std::vector<GlobalInventoryRoot> out;
  for (const std::string& runtime : svc.global_lifecycle_targets) {
    const runtimeinfo::Descriptor* d = runtimeinfo::Find(runtime);
    if (d != nullptr && d->global == runtimeinfo::GlobalLayout::kPiAgent) {
      auto root = GlobalOwnInstallRoot(svc, runtime);
      if (!root.ok()) {
        warn(fmt::format("global {} inventory: {}", runtime, root.error()));
        continue;
      }
      out.push_back({*root, runtime, kPiPrefix, ""});
      continue;
    }
    // An unset resolver is turned into an error value, so both failures share the warning below.
    Result<std::string> p = svc.global_adapter_path
                                ? svc.global_adapter_path(kProbeKit, runtime)
                                : Result<std::string>(Error::New("no install path resolver"));
    if (!p.ok()) {
      warn(fmt::format("global {} inventory: {}", runtime, p.error()));
      continue;
    }
    out.push_back({pathx::Dir(*p), runtime, "", ""});
  }
  Result<std::string> plugin = svc.global_plugin_path
                                   ? svc.global_plugin_path(kProbeKit)
                                   : Result<std::string>(Error::New("no plugin path resolver"));
  if (!plugin.ok()) {
    warn(fmt::format("global plugin inventory: {}", plugin.error()));
    return out;
  }
  // The user-level plugins folder is that of the row plugins go to.
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(PluginRowOf({}));
  if (row == nullptr) return out;
  // The non-empty manifest path is also what makes ScanGlobalInventory treat this root as a plugin
  // folder.
  out.push_back({pathx::Dir(*plugin), std::string(row->id), runtimeinfo::PluginFolderName(row->id, ""),
                 pathx::Join({std::string(row->plugin_manifest_folder), "plugin.json"})});
  return out;
}

void ScanGlobalInventory(InstallInventory& inv, const InventoryServices& svc) {
  // Replaces the project boundary, so a project scan on the same inventory must be finished by
  // now.
  inv.boundary = HomeBoundary();
  for (const GlobalInventoryRoot& root : GlobalInventoryRoots(svc, &inv.warnings)) {
    // Tested before the prefix, because a plugin root has a prefix too and would otherwise be
    // scanned as native.
    if (!root.PluginManifest.empty()) {
      ScanPrefixedDir(inv, svc, root.Dir, root.Prefix, root.Runtime, "global", "plugin", true);
    } else if (!root.Prefix.empty()) {
      ScanPrefixedDir(inv, svc, root.Dir, root.Prefix, root.Runtime, "global", "native", false);
    } else {
      ScanDir(inv, svc, root.Dir, root.Runtime, "global");
    }
  }
}

InstallInventory CollectInstallInventoryWithRoutes(const InventoryServices& svc,
                                         const std::string& project) {
  InstallInventory inv;
  if (!Trimmed(project).empty()) ScanProjectInventory(inv, svc, project);
  ScanGlobalInventory(inv, svc);
  // The route keys leave no two records equal in the last four fields, so this order is complete
  // and does not depend on the order of the scans.
  std::sort(inv.records.begin(), inv.records.end(),
            [](const InstallRecord& a, const InstallRecord& b) {
              return std::tie(a.Kit, a.Runtime, a.Scope, a.DeliveryMode, a.Destination) <
                     std::tie(b.Kit, b.Runtime, b.Scope, b.DeliveryMode, b.Destination);
            });
  return inv;
}

std::vector<InstallRecord> CollectInstallInventory(const InventoryServices& svc,
                                                   const std::string& project) {
  return CollectInstallInventoryWithRoutes(svc, project).records;
}

InventoryResult CollectInstallInventoryResult(const InventoryServices& svc,
                                              const std::string& project) {
  InstallInventory inv = CollectInstallInventoryWithRoutes(svc, project);
  return {std::move(inv.records), inv.warnings};
}

// The empty project skips the project scan. Records whose identity is not trusted are dropped, so
// a damaged receipt or a mismatched route never shows up here.
std::vector<GlobalKitInstall> DiscoverGlobalKitInstalls(const InventoryServices& svc) {
  std::vector<GlobalKitInstall> out;
  for (const InstallRecord& r : CollectInstallInventoryWithRoutes(svc, "").records) {
    if (r.Scope != "global" || !r.IdentityTrusted) continue;
    out.push_back({r.Kit, r.SourceVersion,
                   r.DeliveryMode == "plugin" ? kGlobalInstallPlugin : kGlobalInstallNative,
                   r.Runtime, r.Destination});
  }
  return out;
}

}  // namespace zv::installtxn

/*
 * Decides whether a folder's native ownership index can be relied on and, where it cannot, plans
 * how that index may be rebuilt. Loading combines the path list with the hash table and turns a
 * problem in either into one error, whose message becomes the reason shown for a rebuild. Both
 * planners walk the install routes, demand proof from the install manifest that a folder belongs
 * to the kit, and collect folders, records and notices in a plan. The requested rebuild stops with
 * an error at the first folder it cannot prove, while the lost-index planner silently leaves such
 * a folder out. The code here only reads from disk; carrying out the plan is left to the caller.
 */
#include "install/installtxn/rebuildplan.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::installtxn {

namespace {

bool IsDir(const std::string& path) {
  auto fi = fsutil::Lstat(path);
  return fi.ok() && fi->IsDir();
}

// The hash index as a table from cleaned path to hash; none when missing.
Result<std::map<std::string, std::string>> ReadHashesStrict(const std::string& dir) {
  auto text = fsutil::ReadFile(pathx::Join({dir, kNativeSkillHashes}));
  if (!text.ok()) {
    if (fsutil::IsNotExist(text.error())) return std::map<std::string, std::string>{};
    return Errorf("read native skill hash index: {}", text.error());
  }
  auto v = json::Decode(*text);
  if (!v.ok()) return Errorf("parse native skill hash index: {}", v.error());
  std::map<std::string, std::string> out;
  // A null index counts as no hashes here, while the strict path list reader below rejects null.
  if (v->is_null()) return out;
  if (!v->is_object())
    return Error::New("parse native skill hash index: the index is not an object of texts");
  for (const auto& [path, hash] : v->as_object()) {
    if (!hash.is_string())
      return Error::New(fmt::format(
          "parse native skill hash index: the hash of {} is not a text", strutil::Quote(path)));
    // Keys are cleaned so lookups need not match the recorded spelling. Two keys that clean to the
    // same path, such as a/b and a//b, collapse into one entry, and the later one read wins.
    out[pathx::Clean(path)] = hash.as_string();
  }
  return out;
}

std::string RebuildNotice(const std::string& target, const std::string& dir,
                          const std::string& reason, bool with_old_list) {
  return fmt::format(
      "rebuilding the {} ownership record in {} ({}): files whose bytes match the kit are "
      "recorded again ({}); files that differ are kept and listed as preserved; files the old "
      "record named that the kit no longer ships are kept but no longer recorded; the recovery "
      "snapshot holds the old record",
      target, dir, reason,
      with_old_list ? "only paths the old record or the install manifest named can be recorded "
                      "again"
                    : "the old path list is unreadable too, so any file at a kit path whose "
                      "bytes match can be recorded again");
}

}  // namespace

Result<std::map<std::string, std::string>> ReadRecordedNativeSkillHashesStrict(
    const std::string& lifecycle_dir) {
  return ReadHashesStrict(lifecycle_dir);
}

// Cleans its argument because the plan stores cleaned folders, so "/p/x/" finds "/p/x". The
// planners also use it to skip a folder that an earlier route already added.
bool OwnershipRebuildPlan::Rebuilds(const std::string& dir) const {
  return std::find(rebuild.begin(), rebuild.end(), pathx::Clean(dir)) != rebuild.end();
}

// The mode matters only once the file has been read: a missing file gives none and a failed read
// gives an error either way. An empty JSON array gives an empty list, which callers must keep
// apart from none.
Result<std::optional<std::vector<std::string>>> ReadRecordedNativeSkillIndexWithMode(
    const std::string& lifecycle_dir, bool strict) {
  using List = std::optional<std::vector<std::string>>;
  auto text = fsutil::ReadFile(pathx::Join({lifecycle_dir, kNativeSkillPaths}));
  if (!text.ok()) {
    if (fsutil::IsNotExist(text.error())) return List();
    return Errorf("read native skill index: {}", text.error());
  }
  auto v = json::Decode(*text);
  if (!v.ok()) {
    if (!strict) return List();
    return Errorf("parse native skill index: {}", v.error());
  }
  if (v->is_null()) {
    if (!strict) return List();
    return Error::New("parse native skill index: null is not a valid path list");
  }
  std::vector<std::string> out;
  // One element that is not a text rejects the whole list; the texts gathered before it are never
  // returned as a partial index.
  bool ok = v->is_array();
  if (ok) {
    for (const json::Value& p : v->as_array()) {
      if (!p.is_string()) {
        ok = false;
        break;
      }
      out.push_back(p.as_string());
    }
  }
  if (!ok) {
    if (!strict) return List();
    return Error::New("parse native skill index: the index is not a list of texts");
  }
  return List(std::move(out));
}

Result<NativeOwnershipIndex> LoadNativeOwnershipIndex(const std::string& lifecycle_dir) {
  // Checked before the index files, since after an interrupted rebuild they may parse well and
  // still be incomplete.
  if (ReadOwnershipRebuildRecord(lifecycle_dir).present)
    return NewNativeOwnershipIndexError(Error::New(fmt::format(
        "an interrupted ownership rebuild left the native ownership record in {} incomplete ({} "
        "is present)",
        lifecycle_dir, kOwnershipRebuildRecord)));
  auto paths = ReadRecordedNativeSkillIndexWithMode(lifecycle_dir, true);
  if (!paths.ok()) return NewNativeOwnershipIndexError(paths.error());
  NativeOwnershipIndex out;
  // Without a path list both path vectors stay empty, yet the hash file is still read below, so a
  // malformed one fails the load even then.
  if (*paths) {
    for (const std::string& p : **paths) {
      // Stat follows links, so a recorded link whose target is gone counts as missing.
      auto fi = fsutil::Stat(p);
      if (fi.ok())
        out.nativePaths.push_back(p);
      else if (fsutil::IsNotExist(fi.error()))
        out.missingNativePaths.push_back(p);
    }
  }
  auto hashes = ReadHashesStrict(lifecycle_dir);
  if (!hashes.ok()) return NewNativeOwnershipIndexError(hashes.error());
  out.nativeHashes = std::move(hashes).value();
  // Only paths still present need a hash. With a and b recorded, b deleted and only a hashed, the
  // load succeeds; were b present, it would fail.
  for (const std::string& p : out.nativePaths) {
    if (out.nativeHashes.count(pathx::Clean(p)) == 0)
      return NewNativeOwnershipIndexError(Error::New(fmt::format(
          "native ownership for {} has no recorded hash; refusing refresh", strutil::Quote(p))));
  }
  return out;
}

Result<OwnershipRebuildPlan> BuildOwnershipRebuildPlan(const std::string& kit,
                                                  const std::vector<InstallTargetRoute>& routes,
                                                  bool global,
                                                  const OwnershipRebuildServices& svc) {
  OwnershipRebuildPlan plan;
  for (const InstallTargetRoute& route : routes) {
    if (route.Destination == runtimeinfo::Destination::kBuild) continue;
    const std::string dir = pathx::Clean(route.EffectiveDir);
    // Routes can share a folder; the first one to plan it supplies the target named in its notice.
    if (plan.Rebuilds(dir) || !IsDir(dir)) continue;

    RebuildRecordRead record = ReadOwnershipRebuildRecord(dir);
    std::string reason;
    // A leftover rebuild record forces a rebuild without loading the index, which would fail on
    // that record anyway.
    if (record.present) {
      reason = "an earlier rebuild was interrupted";
    } else {
      auto index = LoadNativeOwnershipIndex(dir);
      if (index.ok()) continue;
      reason = index.error().Message();
    }

    // Built ahead of the manifest checks because each refusal offers it. For kit k, target t and a
    // global install it reads "zv kit init k --global --target t --fresh".
    std::string fresh_cmd = "zv kit init " + kit + (global ? " --global" : "") + " --target " +
                            route.Target + " --fresh";
    // With no manifest reader supplied, the folder is treated as having no manifest and is refused
    // below.
    auto manifest = svc.read_manifest ? svc.read_manifest(dir)
                                      : Result<std::optional<OwnershipRebuildServices::Manifest>>(
                                            std::optional<OwnershipRebuildServices::Manifest>());
    // A refusal here or below discards the whole plan, including folders already accepted from
    // earlier routes.
    if (!manifest.ok())
      return NewRebuildRootUnprovenError(
          dir, kit, "its install manifest is unreadable: " + manifest.error().Message(), fresh_cmd);
    if (!*manifest)
      return NewRebuildRootUnprovenError(dir, kit, "it has no install manifest", fresh_cmd);
    if ((*manifest)->kit != kit)
      return NewRebuildRootUnprovenError(
          dir, kit, fmt::format("its install manifest names kit {}", strutil::Quote((*manifest)->kit)),
          fresh_cmd);

    plan.rebuild.push_back(dir);
    std::optional<std::vector<std::string>> old_paths;
    // The load may have failed only on the hashes, in which case the path list still reads and can
    // limit the rebuild. After an interruption the paths come from the rebuild record instead, and
    // only if it names this kit.
    if (!record.present) {
      auto recorded = ReadRecordedNativeSkillIndexWithMode(dir, true);
      if (recorded.ok()) old_paths = std::move(recorded).value();
    } else if (record.record && record.record->Kit == kit) {
      old_paths = record.record->Paths;
    }
    plan.records[dir] = OwnershipRebuildRecord{kit, old_paths};
    // An empty old list still creates an entry, limiting the rebuild to the manifest's paths; no
    // list creates none, which leaves every kit path open. For folder /p and manifest path
    // hooks/a.sh, /p/hooks/a.sh is allowed.
    if (old_paths) {
      std::set<std::string>& allowed = plan.allowed[dir];
      for (const std::string& p : *old_paths) allowed.insert(pathx::Clean(p));
      for (const std::string& rel : (*manifest)->relPaths)
        allowed.insert(pathx::Clean(pathx::Join({dir, rel})));
    }
    plan.notices.push_back(RebuildNotice(route.Target, dir, reason, old_paths.has_value()));
  }
  if (plan.rebuild.empty())
    plan.notices.push_back(
        "--rebuild-ownership: every ownership record is readable, so nothing is rebuilt; running "
        "an ordinary refresh");
  return plan;
}

// Has no error result: a folder that fails a check, or a service that was not supplied, just means
// no rebuild there.
OwnershipRebuildPlan PlanLostOwnershipRebuild(const std::string& kit,
                                              const std::vector<InstallTargetRoute>& routes,
                                              const OwnershipRebuildServices& svc) {
  OwnershipRebuildPlan plan;
  for (const InstallTargetRoute& route : routes) {
    if (!(route.Destination.IsNative() && route.Destination.IsProject()) ||
        !runtimeinfo::ChosenByDestination(route.Target))
      continue;
    const std::string dir = pathx::Clean(route.EffectiveDir);
    if (plan.Rebuilds(dir) || !LostNativeOwnershipIndex(dir)) continue;
    if (!svc.read_manifest) continue;
    auto manifest = svc.read_manifest(dir);
    if (!manifest.ok() || !*manifest || (*manifest)->kit != kit) continue;
    if (!svc.runtime_marker_data) continue;
    auto marker = svc.runtime_marker_data(route.Target);
    if (!marker.ok()) continue;
    // The manifest alone is not enough: the runtime marker must pass too. It is looked up under
    // the route's EmitOutDir, whereas the index and manifest are looked up through EffectiveDir.
    if (!ShippedRuntimeMarker(pathx::Join({route.EmitOutDir, "hooks/.zolvane-runtime.json"}),
                              *marker))
      continue;
    plan.rebuild.push_back(dir);
    // With the old index gone there are no old paths to limit by, so no allowed entry is made and
    // matching bytes decide what is recorded again.
    plan.records[dir] = OwnershipRebuildRecord{kit, std::nullopt};
    plan.notices.push_back(fmt::format(
        "rebuilding the {} ownership record in {}: the install manifest names this kit but its "
        "ownership record is missing (the project was copied or moved, or the record was lost); "
        "files whose bytes match the kit, including the runtime marker, are recorded again; files "
        "that differ are kept and listed as preserved; the recovery snapshot holds the prior state",
        route.Target, dir));
  }
  return plan;
}

}  // namespace zv::installtxn

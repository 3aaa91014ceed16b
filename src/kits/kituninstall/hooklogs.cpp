// The hook logs a shared hooks folder keeps beside the hook logger that an
// uninstall removes: once no kit writes them any more they are snapshotted
// and removed after the commit. They are never part of the rollback: a
// problem with them only warns.
#include <fmt/format.h>

#include <algorithm>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kituninstall/kituninstall.h"
#include "state/backups/capture.h"
#include "state/backups/restore.h"
#include "state/backups/scope.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "install/installtxn/cleanup.h"
#include "install/installtxn/paths.h"

namespace zv::kituninstall {

namespace {

const char* const kLogNames[] = {"hook-log.jsonl", "hook-log.lock"};

std::string HooksFolderOfLog(const std::string& log) { return pathx::Dir(pathx::Dir(pathx::Clean(log))); }

Error RemoveHookLogAnchored(const std::string& log) {
  auto hooks = fsutil::Root::Open(HooksFolderOfLog(log));
  if (!hooks.ok()) return hooks.error();
  auto fi = hooks->Lstat(".logs");
  if (!fi.ok()) return fi.error();
  if (fi->IsSymlink() || !fi->IsDir())
    return Error::New(fmt::format("{} is not a directory", pathx::Dir(pathx::Clean(log))));
  auto logs = fsutil::OpenDescendantRootNoFollow(*hooks, ".logs", false, 0);
  if (!logs.ok()) return logs.error();
  const std::string name = pathx::Base(pathx::Clean(log));
  auto look = logs->Lstat(name);
  if (!look.ok()) return fsutil::IsNotExist(look.error()) ? Error() : look.error();
  if (look->IsSymlink() || !look->IsRegular())
    return Error::New(fmt::format("{} is not a regular file", log));
  if (Error e = logs->Remove(name); e && !fsutil::IsNotExist(e)) return e;
  return {};
}

}  // namespace

bool IsPlainHookLogFile(const std::string& hooks, const std::string& log) {
  auto dir = fsutil::Lstat(pathx::Join({hooks, ".logs"}));
  if (!dir.ok() || dir->IsSymlink() || !dir->IsDir()) return false;
  auto fi = fsutil::Lstat(log);
  return fi.ok() && !fi->IsSymlink() && fi->IsRegular();
}

OwnerlessHookLogs PlanOwnerlessHookLogs(const std::vector<std::string>& removed,
                                        const std::vector<std::string>& roots) {
  OwnerlessHookLogs out;
  for (const std::string& raw : removed) {
    const std::string p = pathx::Clean(raw);
    if (pathx::Base(p) != "crash-recorder.cjs" || pathx::Base(pathx::Dir(p)) != "lib") continue;
    const std::string hooks = pathx::Dir(pathx::Dir(p));
    if (InsideAnyRoot(hooks, roots)) continue;
    auto canonical = installtxn::CanonicalEmitComparisonPath(hooks);
    if (InsideAnyRoot(canonical.ok() ? *canonical : hooks, roots)) continue;
    if (out.loggers.count(hooks) != 0) continue;
    out.loggers[hooks] = p;
    for (const char* name : kLogNames) {
      const std::string log = pathx::Join({hooks, ".logs", name});
      if (IsPlainHookLogFile(hooks, log)) out.logs.push_back(log);
    }
  }
  return out;
}

std::vector<std::string> RemoveOwnerlessHookLogs(const ctx::Context& ctx, UninstallReport& r,
                                                 const OwnerlessHookLogs& plan,
                                                 const std::string& kit,
                                                 const std::vector<std::string>& cleanup_roots) {
  std::vector<std::string> warnings;
  std::vector<std::string> qualifying, dirs;
  for (const std::string& log : plan.logs) {
    const std::string hooks = HooksFolderOfLog(log);
    auto logger = plan.loggers.find(hooks);
    if (logger == plan.loggers.end()) continue;
    auto gone = fsutil::Lstat(logger->second);
    if (gone.ok() || !fsutil::IsNotExist(gone.error())) continue;
    if (!IsPlainHookLogFile(hooks, log)) continue;
    qualifying.push_back(log);
    const std::string d = pathx::Dir(pathx::Clean(log));
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  }
  if (qualifying.empty()) return warnings;
  backups::SnapshotBundleOptions o;
  o.FileRoots = dirs;
  o.ExactFiles = qualifying;
  o.Label = "pre-kit-uninstall-hook-logs-" + kit;
  o.RetainIDs = r.SnapshotIDs;
  auto id = backups::SnapshotBundle(ctx, o);
  if (!id.ok()) {
    warnings.push_back(fmt::format(
        "kit uninstall: keeping hook logs {} because the snapshot failed ({}); no kit writes them "
        "any more, so delete them by hand",
        strutil::Join(qualifying, ", "), id.error().Message()));
    return warnings;
  }
  AppendBundleSnapshot(&r, *id, dirs);
  if (!id->empty() && !backups::PathInRestoreScope(dirs.front())) {
    auto data = backups::SnapshotDataDir(*id);
    if (data.ok())
      warnings.push_back(fmt::format("external backup ID {} for {} requires manual recovery from {}", *id,
                                     strutil::Join(dirs, ", "), *data));
  }
  std::vector<std::string> removed;
  for (const std::string& log : qualifying) {
    if (Error e = RemoveHookLogAnchored(log)) {
      warnings.push_back(fmt::format("kit uninstall: hook log remains at {}: {}", log, e.Message()));
      continue;
    }
    removed.push_back(log);
    // The plan listed it already (and counted it) unless it appeared since.
    if (std::find(r.RemovedPaths.begin(), r.RemovedPaths.end(), log) == r.RemovedPaths.end()) {
      r.RemovedPaths.push_back(log);
      ++r.Deleted;
    }
  }
  std::vector<std::string> roots = cleanup_roots;
  for (const std::string& d : dirs) roots.push_back(pathx::Dir(d));
  for (std::string& w : installtxn::CleanupEmptyNativeParents(removed, roots)) warnings.push_back(std::move(w));
  return warnings;
}

}  // namespace zv::kituninstall

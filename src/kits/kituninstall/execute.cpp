// Carrying out one root's uninstall plan.
//
// The planners decided what belongs to the kit; this only refuses whenever
// a file, a folder or a configuration changed between planning and now, and
// tells the caller about every mutation through the plan's hooks so that
// its rollback journals see each one. Every removal is proven again right
// before it happens: the file is opened through folder handles that never
// follow a link and its bytes must still hash as planned.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/uninstallrecords.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kituninstall/kituninstall.h"
#include "kits/kituninstall/runtimeplans.h"
#include "install/installtxn/cleanup.h"
#include "install/installtxn/exact.h"
#include "kits/uninstallplan/evidence.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::kituninstall {

namespace {

// A missing hook lets the step go on. An error from the hook stops the caller before it makes the
// change.
Error CallMutation(const Plan& plan, const char* point, const std::string& path) {
  if (!plan.mutationHook) return {};
  return plan.mutationHook(point, path);
}

// Reports a finished change. Null data with mode 0 says that the file is gone; otherwise data
// holds its new bytes.
Error CallPost(const Plan& plan, const char* point, const std::string& path,
               const std::string* data, uint32_t mode) {
  if (!plan.postMutationHook) return {};
  return plan.postMutationHook(point, path, data, mode);
}

// unlink(2): removed, or already absent (false).
Result<bool> Unlink(const std::string& path) {
  // unlink removes a final link itself, not its target, and it fails on a folder.
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return Error::New(std::string(std::strerror(errno)));
}

// A single error passes through unchanged. Two are joined on separate lines and both stay wrapped,
// so neither cause is lost.
Error JoinTwo(Error a, Error b) {
  if (!b) return a;
  if (!a) return b;
  return Error::Wrapping(a.Message() + "\n" + b.Message(), {a, b});
}

// "Removes" the file at path when it still is what the plan saw: reached
// from proof.anchor through real folders only, a regular file, hashing as
// planned. Absent (the file or a folder on the way): nothing to do.
Result<bool> RemoveProven(const std::string& path, const RemovalProof& proof) {
  const std::string clean = pathx::Clean(path);
  const std::string anchor = pathx::Clean(proof.anchor);
  // The anchor itself is refused too: it is a folder, and it would leave no relative path to cut
  // out below.
  if (!fsutil::IsUnderBase(anchor, clean) || clean == anchor)
    return Error::New(fmt::format("kit uninstall: {} lies outside {}; refusing removal", clean, anchor));
  auto top = fsutil::Lstat(anchor);
  if (!top.ok()) {
    if (fsutil::IsNotExist(top.error())) return false;
    return Errorf("kit uninstall: inspect {}: {}", anchor, top.error());
  }
  if (top->IsSymlink() || !top->IsDir())
    return Error::New(fmt::format("kit uninstall: {} is no longer a real folder; refusing removal of {}",
                                  anchor, clean));
  auto root = fsutil::Root::Open(anchor);
  if (!root.ok()) {
    if (fsutil::IsNotExist(root.error())) return false;
    return Errorf("kit uninstall: open {}: {}", anchor, root.error());
  }
  auto opened_top = root->Dup();
  if (!opened_top.ok()) return opened_top.error();
  // The anchor is inspected by name before and after the open, and once more through the handle.
  // All three must be the same file, otherwise the folder was swapped in between and the handle
  // may lead elsewhere.
  auto same = fsutil::Lstat(anchor);
  auto own = opened_top->Lstat(".");
  if (!same.ok() || !own.ok() || !fsutil::SameFile(*same, *top) || !fsutil::SameFile(*own, *top))
    return Error::New(fmt::format("kit uninstall: {} changed after planning; refusing removal of {}",
                                  anchor, clean));
  // Cuts the anchor and its slash: /p and /p/a/b give substr(3), which is a/b. The anchor /
  // already ends in the slash, so only one character is cut.
  const std::string rel = clean.substr(anchor.size() + (anchor == "/" ? 0 : 1));
  const std::string dir = pathx::Dir(rel);
  const std::string base = pathx::Base(rel);
  fsutil::Root parent;
  // A file directly in the anchor needs no further open; the duplicated handle already is its
  // parent.
  if (dir == "." || dir.empty()) {
    parent = std::move(opened_top).value();
  } else {
    auto p = fsutil::OpenDescendantRootNoFollow(*root, dir, false, 0);
    if (!p.ok()) {
      // A missing folder on the way means the file is gone too, so this is false and not an error.
      // Other failures refuse the removal.
      if (fsutil::IsNotExist(p.error())) return false;
      return Errorf("kit uninstall: open parent of {}: {}", clean, p.error());
    }
    parent = std::move(p).value();
  }
  // From here on the file is reached by its base name under the parent handle. Renaming or
  // swapping a folder higher up can no longer redirect the steps.
  auto look = parent.Lstat(base);
  if (!look.ok()) {
    if (fsutil::IsNotExist(look.error())) return false;
    return Errorf("kit uninstall: inspect {}: {}", clean, look.error());
  }
  if (look->IsSymlink() || !look->IsRegular())
    return Error::New(fmt::format("kit uninstall: {} is no longer a regular file; refusing removal", clean));
  auto f = fsutil::OpenFileNoFollow(parent, base);
  if (!f.ok()) return Errorf("kit uninstall: open {}: {}", clean, f.error());
  auto data = f->file.ReadAll();
  if (!data.ok()) return Errorf("kit uninstall: re-read {}: {}", clean, data.error());
  (void)f->file.Close();
  // The handle must be the file that Lstat saw, and the hash is taken from bytes read through that
  // handle. Identity and content are thus proven for one and the same file.
  if (!fsutil::SameFile(f->info, *look) || installtxn::Sha256Hex(*data) != proof.hash)
    return Error::New(fmt::format("kit uninstall: {} changed after planning; refusing removal", clean));
  // Remove works on the name, not on the open file, so the name is checked once more after the
  // read. A file put in its place meanwhile has another identity and is refused.
  auto again = parent.Lstat(base);
  if (!again.ok() || !fsutil::SameFile(*again, *look))
    return Error::New(fmt::format("kit uninstall: {} changed during removal; refusing removal", clean));
  if (Error e = parent.Remove(base)) {
    // The file vanished by itself: the result is false, so the caller reports no removal.
    if (fsutil::IsNotExist(e)) return false;
    return Errorf("kit uninstall: remove {}: {}", clean, e);
  }
  return true;
}

// Picks one of three ways, first match wins: anchored steps, an external hash, or a planned proof.
// A path with none of them is refused. The before-remove hook may run for a file that turns out to
// be absent, but after-remove runs only when something was really removed.
Error RemoveOne(const Plan& plan, const std::string& path) {
  const std::string clean = pathx::Clean(path);
  auto anchored = plan.anchoredRemovals.find(clean);
  if (anchored != plan.anchoredRemovals.end()) {
    // The planner that anchored the removal carries it out.
    const framework::AnchoredRemovalSteps* steps = plan.anchoredSteps;
    if (steps == nullptr || steps->Recheck == nullptr || steps->Remove == nullptr)
      return Error::New(fmt::format("kit uninstall: {} has no anchored removal; refusing removal: {}",
                                    UninstallRootRuntime(plan.pluginDir), clean));
    // The recheck comes before the hook, so a path that no longer fits the plan is refused before
    // the journals hear of it.
    if (Error e = steps->Recheck(plan, clean)) return e;
    if (Error e = CallMutation(plan, "before-remove", path)) return e;
    auto removed = steps->Remove(plan, clean, anchored->second);
    if (!removed.ok()) return removed.error();
    return *removed ? CallPost(plan, "after-remove", path, nullptr, 0) : Error();
  }
  if (Error e = CallMutation(plan, "before-remove", path)) return e;
  auto ext = plan.externalHashes.find(clean);
  if (ext != plan.externalHashes.end()) {
    // The hash proves only the content, so the path is also validated again against the external
    // roots and anchors of the plan.
    auto v = framework::ValidateExternalNativePath(plan.externalRoots, plan.externalAnchors, clean);
    if (!v.ok()) return v.error();
    auto now = uninstallplan::HashPath(clean);
    if (!now.ok()) {
      if (fsutil::IsNotExist(now.error())) return {};
      return Errorf("kit uninstall: re-hash external native path {}: {}", clean, now.error());
    }
    // The content is hashed again right before the unlink, because it may have been edited since
    // planning.
    if (*now != ext->second)
      return Error::New(fmt::format(
          "kit uninstall: external native path changed after planning; refusing removal: {}", clean));
    auto gone = Unlink(path);
    if (!gone.ok()) return Errorf("kit uninstall: remove {}: {}", path, gone.error());
    // The file disappeared between the hash and the unlink. The goal is met, yet nothing was
    // removed here, so after-remove is not called.
    if (!*gone) return {};
    return CallPost(plan, "after-remove", path, nullptr, 0);
  }
  auto proof = plan.proofs.find(clean);
  if (proof == plan.proofs.end())
    return Error::New(fmt::format(
        "kit uninstall: no planned content for {}; refusing an unproven removal", clean));
  auto removed = RemoveProven(clean, proof->second);
  if (!removed.ok()) return removed.error();
  if (!*removed) return {};
  return CallPost(plan, "after-remove", path, nullptr, 0);
}

}  // namespace

Error ValidateConfigStripOp(const ConfigStripOp& op) {
  // An op with a transform has no planned bytes to compare; its checks run in ExecuteConfigStripOp
  // while it is applied.
  if (op.transform) return {};
  // An empty next means that the file is to be removed. An op with no transform, hash, root or
  // link rule would therefore delete a config without a single check, so it is refused.
  if (op.next.empty() && op.expectedHash.empty() && op.validationRoot.empty() && !op.rejectLinks)
    return Error::New(fmt::format("kit uninstall: config strip transform is unavailable for {}", op.path));
  // The path is first checked for links below validationRoot, then the file itself must exist and
  // be regular. A missing file is an error here.
  if (op.rejectLinks) {
    if (Error e = fsutil::ValidateNoLinkPath(op.validationRoot, op.path, false))
      return Errorf("kit uninstall: unsafe config path {}: {}", op.path, e);
    auto fi = fsutil::Lstat(op.path);
    if (!fi.ok()) return Errorf("kit uninstall: inspect config path {}: {}", op.path, fi.error());
    if (fi->IsSymlink() || !fi->IsRegular())
      return Error::New(fmt::format("kit uninstall: config path is not a regular file: {}", op.path));
  }
  // Without an expected hash the content is not compared. This runs before the first change and
  // again right before the write, so an edit made in between is still noticed.
  if (!op.expectedHash.empty()) {
    auto data = fsutil::ReadFile(op.path);
    if (!data.ok()) return Errorf("kit uninstall: re-read config {}: {}", op.path, data.error());
    if (installtxn::Sha256Hex(*data) != op.expectedHash)
      return Error::New(fmt::format("kit uninstall: config changed after planning; refusing mutation: {}",
                                    op.path));
  }
  return {};
}

// An op takes one of three forms: a transform edits the current file, a non-empty next replaces
// it, and an empty next removes it. On success the caller sends the after-config-write report;
// changed tells it whether there is anything to report.
Result<ConfigStripResult> ExecuteConfigStripOp(const Plan& plan, const ConfigStripOp& op) {
  ConfigStripResult r;
  if (op.transform) {
    auto applied = ApplyExactConfigStrip(
        op.path, op.transform,
        [&]() -> Error {
          // The file type is checked before the hook, so the hook is not called for a link, a
          // folder or a missing file.
          auto fi = fsutil::Lstat(op.path);
          if (!fi.ok()) return Errorf("kit uninstall: inspect config mode {}: {}", op.path, fi.error());
          if (fi->IsSymlink() || !fi->IsRegular())
            return Error::New(
                fmt::format("kit uninstall: config path is not a real regular file: {}", op.path));
          return CallMutation(plan, "before-config-commit", op.path);
        },
        &r.bytes, &r.mode,
        [&](const std::string& bytes, uint32_t mode) -> Error {
          // Hands over the bytes and mode about to be written, so a journal can record them;
          // without a hook the edit goes ahead.
          return plan.intentHook ? plan.intentHook(op.path, &bytes, mode) : Error();
        });
    if (!applied.ok()) return applied.error();
    r.changed = *applied;
    // A transform only rewrites the file, so its result is not reported as a removal.
    r.removed = false;
    return r;
  }
  if (Error e = ValidateConfigStripOp(op)) return e;
  Error failed;
  if (!op.next.empty()) {
    // The new file is private unless the op keeps the old mode. Then the permission bits are taken
    // over and owner write is added: 0444 becomes 0644, while 0755 stays. For a missing file or a
    // link 0600 remains.
    uint32_t mode = 0600;
    if (op.preserveMode) {
      auto fi = fsutil::Lstat(op.path);
      if (fi.ok() && fi->IsRegular() && !fi->IsSymlink()) mode = (fi->Perm() & 0777) | 0200;
    }
    // The intent is journaled before the disk changes. If that fails, the step ends with the file
    // untouched, so no change goes unrecorded.
    if (plan.intentHook) {
      if (Error e = plan.intentHook(op.path, &op.next, mode))
        return Errorf("kit uninstall: journal {}: {}", op.path, e);
    }
    if (Error e = fsutil::WriteFileAtomic(op.path, op.next, mode)) {
      // The failure is kept instead of returned at once, so that the post hook below still hears
      // of it.
      failed = Errorf("kit uninstall: write {}: {}", op.path, e);
    } else {
      r.bytes = op.next;
      r.mode = mode;
      r.changed = true;
      return r;
    }
  } else {
    if (plan.intentHook) {
      // Null data announces a removal, in contrast to the call above that passes the new bytes.
      if (Error e = plan.intentHook(op.path, nullptr, 0))
        return Errorf("kit uninstall: journal {}: {}", op.path, e);
    }
    auto gone = Unlink(op.path);
    if (!gone.ok()) {
      failed = Errorf("kit uninstall: remove {}: {}", op.path, gone.error());
    } else if (!*gone) {
      // The file was already absent: changed stays false, and the caller sends no report for it.
      return r;
    } else {
      r.changed = true;
      r.removed = true;
      return r;
    }
  }
  // A failed write may have left part of its work: the journals are told
  // what was meant, so that a rollback checks the file.
  const std::string* meant = op.next.empty() ? nullptr : &op.next;
  // If the hook fails as well, both errors are returned together, so the write failure is not
  // hidden.
  if (Error e = CallPost(plan, "after-config-write", op.path, meant, op.next.empty() ? 0 : 0600))
    return JoinTwo(failed, e);
  return failed;
}

// The order is fixed: check every config op, deactivate plugins, edit configs, remove files, then
// clean up folders. The first error ends the run in out.err and later steps do not start, while
// warnings gathered so far stay in the result.
ExecuteResult ExecutePluginUninstall(const ctx::Context& ctx, const Services&, const Plan& plan) {
  ExecuteResult out;
  // All ops are checked before the first change. If the third config was edited since planning,
  // the run is refused while the first two are still untouched.
  for (const ConfigStripOp& op : plan.configOps) {
    if (Error e = ValidateConfigStripOp(op)) {
      out.err = e;
      return out;
    }
  }
  if (!plan.deactivationSteps.empty()) {
    const auto rows =
        framework::RowsOffering(&framework::Behaviour::plugin_delivery, plan.PluginRows);
    // Deactivation was planned, so finding no row to carry it out is an error and not a silent
    // skip.
    if (rows.empty()) {
      out.err = Error::New("kit uninstall: deactivate plugin: no runtime takes plugins");
      return out;
    }
    for (const auto& row : rows) {
      // Rows are handled in turn and the first failure stops the run, so earlier rows may already
      // be deactivated by then.
      if (Error e = row.Caps->DeactivatePlugin(ctx, row.Caps->PluginFolderName(plan.kitName),
                                               plan.activation, out.warnings)) {
        out.err = Errorf("kit uninstall: deactivate {} plugin: {}", row.Id, e);
        return out;
      }
    }
    // Called once after all rows succeeded, with the plugin folder as the path; an error here
    // still comes before any config or file is touched.
    if (Error h = CallMutation(plan, "after-deactivate", plan.pluginDir)) {
      out.err = h;
      return out;
    }
  }
  // The registrations go first (hooks.json, settings.json, config.toml, a
  // plugin catalog), then the files they point to: whatever moment the run
  // stops at, no runtime is left calling a script that is gone.
  for (const ConfigStripOp& op : plan.configOps) {
    if (Error e = CallMutation(plan, "before-config-write", op.path)) {
      out.err = e;
      return out;
    }
    auto r = ExecuteConfigStripOp(plan, op);
    if (!r.ok()) {
      out.err = r.error();
      return out;
    }
    // An unchanged config is not reported. For a removed one the data is null and the mode 0, as
    // with removed files.
    if (r->changed) {
      if (Error e = CallPost(plan, "after-config-write", op.path, r->removed ? nullptr : &r->bytes,
                             r->removed ? 0 : r->mode)) {
        out.err = e;
        return out;
      }
    }
  }
  // Files go in plan order. An error leaves this file and the later ones in place, and the folder
  // cleanup is not reached.
  for (const std::string& path : plan.removable) {
    if (Error e = RemoveOne(plan, path)) {
      out.err = e;
      return out;
    }
  }
  // Folder cleanup comes after the files, since a folder that still holds one is not empty. Its
  // problems become warnings and do not fail the uninstall. With deferTreeCleanup set, neither
  // this nor the plugin tree cleanup runs.
  if (plan.cleanupNativeDirs && !plan.deferTreeCleanup) {
    for (std::string& w : installtxn::CleanupEmptyNativeParents(plan.removable, plan.nativeCleanupRoots))
      out.warnings.push_back(std::move(w));
  }
  if (!plan.deferTreeCleanup) {
    for (std::string& w : CleanupPluginTree(plan)) out.warnings.push_back(std::move(w));
  }
  return out;
}

// Deletes only the two known log files below root and returns warnings instead of an error, so a
// leftover log cannot fail an uninstall. Files that are already absent give no warning.
std::vector<std::string> RemoveKitHookDiagnosticLogs(const std::string& root,
                                                     const std::vector<std::string>& logs) {
  std::vector<std::string> out;
  // With no logs listed, the root is not even inspected, so a linked root causes no warning.
  if (logs.empty()) return out;
  auto fi = fsutil::Lstat(root);
  if (!fi.ok()) {
    if (fsutil::IsNotExist(fi.error())) return out;
    return {fmt::format("kit uninstall: preserving hook logs under linked or non-directory {}", root)};
  }
  // A linked root could lead to logs of another folder, so every log is kept and one warning
  // covers them all.
  if (fi->IsSymlink() || !fi->IsDir())
    return {fmt::format("kit uninstall: preserving hook logs under linked or non-directory {}", root)};
  auto r = fsutil::Root::Open(root);
  if (!r.ok()) {
    if (fsutil::IsNotExist(r.error())) return out;
    return {fmt::format("kit uninstall: hook logs remain under {}: {}", root, r.error().Message())};
  }
  const std::string base = pathx::Clean(root);
  for (const std::string& log : logs) {
    const std::string clean = pathx::Clean(log);
    std::string rel;
    // For base /k and /k/hooks/.logs/hook-log.lock, substr(3) gives hooks/.logs/hook-log.lock. A
    // path outside the base, or the base itself, leaves rel empty and fails the comparison below.
    if (fsutil::IsUnderBase(base, clean) && clean.size() > base.size())
      rel = clean.substr(base.size() + 1);
    // The relative path must match exactly. Other files are kept with a warning, even those
    // elsewhere under root.
    if (rel != "hooks/.logs/hook-log.jsonl" && rel != "hooks/.logs/hook-log.lock") {
      out.push_back(fmt::format("kit uninstall: preserving hook log outside the kit directory {}", log));
      continue;
    }
    // The folder is opened from the root handle without following links. If it is missing, the log
    // is gone too and the loop moves on.
    auto logs_dir = fsutil::OpenDescendantRootNoFollow(*r, "hooks/.logs", false, 0);
    if (!logs_dir.ok()) {
      if (fsutil::IsNotExist(logs_dir.error())) continue;
      out.push_back(fmt::format("kit uninstall: preserving hook log that is not a regular file {}", log));
      continue;
    }
    const std::string name = pathx::Base(rel);
    auto look = logs_dir->Lstat(name);
    if (!look.ok()) {
      if (fsutil::IsNotExist(look.error())) continue;
      out.push_back(fmt::format("kit uninstall: preserving hook log that is not a regular file {}", log));
      continue;
    }
    // The check is made through the folder handle that Remove uses below, so a link or folder
    // under the log's name is kept and reported.
    if (look->IsSymlink() || !look->IsRegular()) {
      out.push_back(fmt::format("kit uninstall: preserving hook log that is not a regular file {}", log));
      continue;
    }
    // A log that vanished since the look counts as removed; other failures leave a warning and the
    // loop goes on.
    if (Error e = logs_dir->Remove(name); e && !fsutil::IsNotExist(e))
      out.push_back(fmt::format("kit uninstall: hook log remains at {}: {}", log, e.Message()));
  }
  return out;
}

// The logs go first, because a folder that still holds one is not empty and would stay. They are
// deleted only if the plan asks for it; the cleanup of empty folders runs either way, and the
// warnings of both are returned.
std::vector<std::string> CleanupPluginTree(const Plan& plan) {
  std::vector<std::string> out;
  if (plan.removeHookLogs && !plan.hookLogs.empty())
    out = RemoveKitHookDiagnosticLogs(plan.pluginDir, plan.hookLogs);
  for (std::string& w : installtxn::CleanupEmptyTree(plan.pluginDir)) out.push_back(std::move(w));
  return out;
}

}  // namespace zv::kituninstall

// Launching the hand-off helper: a copy of the executable beside it,
// started detached, and confirmed by the readiness marker it publishes once
// it holds the staging process. Before anything new is made, what earlier
// transactions left and no state references any more is pruned.
#include <fmt/format.h>

#include <set>
#include <thread>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "state/binaryupdate/handoff.h"
#include "state/binaryupdate/handoff_internal.h"

namespace zv::binaryupdate {

namespace {

constexpr std::chrono::milliseconds kReadyWait{5000};
constexpr std::chrono::milliseconds kReadyPoll{20};

std::string refKey(const std::string& p) { return strutil::ToLower(pathx::Clean(p)); }

void addRef(std::set<std::string>* refs, const std::string& p) {
  if (!p.empty()) refs->insert(refKey(p));
}

// Removes the listed files that pass owned and are not referenced.
template <typename Owned>
void removeOwned(const std::vector<std::string>& files, const std::set<std::string>& refs,
                 Owned owned) {
  for (const std::string& f : files)
    if (owned(f) && refs.count(refKey(f)) == 0) (void)removeFile(f);
}

}  // namespace

Result<std::vector<std::string>> listMatching(const std::string& dir, std::string_view prefix,
                                              std::string_view suffix) {
  fsutil::ListOptions o;
  o.by_name = true;
  auto names = fsutil::ListDirNames(dir, o);
  if (!names.ok()) {
    // A folder that is not there holds no matches.
    if (fsutil::IsNotExist(names.error())) return std::vector<std::string>{};
    return names.error();
  }
  std::vector<std::string> out;
  for (const std::string& n : *names)
    if (n.size() >= prefix.size() + suffix.size() && strutil::HasPrefix(n, prefix) &&
        strutil::HasSuffix(n, suffix))
      out.push_back(pathx::Join({dir, n}));
  return out;
}

Result<std::string> newWindowsReadyPath(const std::string& updater) {
  auto made = handoffOS().createExclusive(updater, kReadyPrefix, ".json", 0600);
  if (!made.ok()) return Errorf("create helper readiness path: {}", made.error());
  if (Error e = made->file->Close()) {
    (void)removeFile(made->path);
    return Errorf("close helper readiness path: {}", e);
  }
  if (Error e = removeFile(made->path)) return Errorf("prepare helper readiness path: {}", e);
  return made->path;
}

Error waitForWindowsHelperReady(const std::string& marker, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto st = fsutil::LstatIfPresent(marker);
    if (!st.ok()) return Errorf("binaryupdate: inspect helper readiness marker: {}", st.error());
    if (st->has_value()) return {};
    std::this_thread::sleep_for(kReadyPoll);
  }
  return Error::New("binaryupdate: Windows update helper did not become ready");
}

Result<std::string> launchWindowsHandoff(const std::string& home, const std::string& source,
                                         int64_t staging_pid, const std::string& transaction_id,
                                         const std::string& state_digest) {
  const std::string updater = updaterDir(home);
  if (Error e = fsutil::MkdirAll(updater, 0700))
    return Errorf("create helper readiness directory: {}", e);
  pruneUnreferencedWindowsBackups(home, source);
  auto bytes = fsutil::ReadFile(source);
  if (!bytes.ok()) return Errorf("open current executable: {}", bytes.error());
  ZV_ASSIGN_OR_RETURN(WrittenFile helper,
                      writeExclusive(pathx::Dir(source), kHelperPrefix, ".exe", *bytes, 0700,
                                     {"create helper executable", "copy helper executable",
                                      "sync helper executable", "close helper executable"}));
  bool keep_helper = false;
  std::string marker;
  struct Cleanup {
    const std::string& helper;
    const std::string& marker;
    const bool& keep;
    ~Cleanup() {
      if (!marker.empty()) (void)removeFileIfPresent(marker);
      if (!keep) (void)removeFile(helper);
    }
  } cleanup{helper.path, marker, keep_helper};
  ZV_ASSIGN_OR_RETURN(marker, newWindowsReadyPath(updater));
  const std::vector<std::string> argv = {helper.path,
                                         "self-update-handoff",
                                         "--zolvane-home",
                                         home,
                                         "--parent-pid",
                                         std::to_string(staging_pid),
                                         "--ready-path",
                                         marker,
                                         "--transaction-id",
                                         transaction_id,
                                         "--state-digest",
                                         state_digest};
  auto proc = handoffOS().startDetached(helper.path, argv);
  if (!proc.ok()) return Errorf("start helper executable: {}", proc.error());
  if (Error e = waitForWindowsHelperReady(marker, kReadyWait)) {
    proc->terminate();
    return e;
  }
  proc->release();
  keep_helper = true;
  return helper.path;
}

void removeOldWindowsHelpers(const std::string& dir, const std::string& target) {
  auto helpers = listMatching(dir, kHelperPrefix, ".exe");
  if (!helpers.ok()) return;
  removeOwned(*helpers, {}, [&](const std::string& f) { return windowsHelperIsOwned(f, target); });
}

void removeOldWindowsReadyMarkers(const std::string& home) {
  for (std::string_view suffix : {".json", ".tmp"}) {
    auto markers = listMatching(updaterDir(home), kReadyPrefix, suffix);
    if (!markers.ok()) continue;
    removeOwned(*markers, {},
                [&](const std::string& f) { return windowsReadyMarkerIsOwned(f, home); });
  }
}

void pruneUnreferencedWindowsBackups(const std::string& home, const std::string& target) {
  if (strutil::TrimSpace(target).empty()) return;
  auto tried = tryLockWindowsUpdateTarget(target);
  if (!tried.ok() || !tried->acquired) return;
  const std::string dir = pathx::Dir(target);
  auto backups = listMatching(dir, kBackupPrefix, ".tmp");
  if (!backups.ok()) return;
  if (auto old = listMatching(dir, strutil::ToLower(pathx::Base(target)) + ".old-", ""); old.ok())
    backups->insert(backups->end(), old->begin(), old->end());
  std::set<std::string> backup_refs, candidate_refs;
  bool any_state = false;
  if (!strutil::TrimSpace(home).empty()) {
    auto states = listMatching(updaterDir(home), kPendingWindowsPrefix, ".json");
    if (!states.ok()) return;
    for (const std::string& path : *states) {
      auto read = readWindowsPendingStatePath(path);
      if (!read.ok() || !read->found) return;
      any_state = true;
      addRef(&backup_refs, read->state.BackupPath);
      addRef(&backup_refs, read->state.BackupGUIPath);
      addRef(&candidate_refs, read->state.CandidatePath);
      addRef(&candidate_refs, read->state.CandidateGUIPath);
    }
  }
  removeOwned(*backups, backup_refs,
              [&](const std::string& f) { return windowsBackupIsOwned(f, target); });
  if (auto candidates = listMatching(dir, kCandidatePrefix, ".exe"); candidates.ok())
    removeOwned(*candidates, candidate_refs,
                [&](const std::string& f) { return windowsCandidateIsOwned(f, target); });
  if (!any_state) {
    removeOldWindowsHelpers(dir, target);
    if (!strutil::TrimSpace(home).empty()) removeOldWindowsReadyMarkers(home);
  }
}

}  // namespace zv::binaryupdate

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

// Formerly refKey.
std::string RefKey(const std::string& p) { return strutil::ToLower(pathx::Clean(p)); }

void AddRef(std::set<std::string>* refs, const std::string& p) {
  if (!p.empty()) refs->insert(RefKey(p));
}

// Removes the listed files that pass owned and are not referenced.
template <typename Owned>
void RemoveOwned(const std::vector<std::string>& files, const std::set<std::string>& refs,
                 Owned owned) {
  for (const std::string& f : files)
    if (owned(f) && refs.count(RefKey(f)) == 0) (void)RemoveFile(f);
}

}  // namespace

Result<std::vector<std::string>> ListMatching(const std::string& dir, std::string_view prefix,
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

Result<std::string> NewWindowsReadyPath(const std::string& updater) {
  auto made = ActiveHandoffOS().createExclusive(updater, kReadyPrefix, ".json", 0600);
  if (!made.ok()) return Errorf("create helper readiness path: {}", made.error());
  if (Error e = made->file->Close()) {
    (void)RemoveFile(made->path);
    return Errorf("close helper readiness path: {}", e);
  }
  if (Error e = RemoveFile(made->path)) return Errorf("prepare helper readiness path: {}", e);
  return made->path;
}

Error WaitForWindowsHelperReady(const std::string& marker, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto st = fsutil::LstatIfPresent(marker);
    if (!st.ok()) return Errorf("binaryupdate: inspect helper readiness marker: {}", st.error());
    if (st->has_value()) return {};
    std::this_thread::sleep_for(kReadyPoll);
  }
  return Error::New("binaryupdate: Windows update helper did not become ready");
}

Result<std::string> LaunchWindowsHandoff(const std::string& home, const std::string& source,
                                         int64_t staging_pid, const std::string& transaction_id,
                                         const std::string& state_digest) {
  const std::string updater = UpdaterDir(home);
  if (Error e = fsutil::MkdirAll(updater, 0700))
    return Errorf("create helper readiness directory: {}", e);
  PruneUnreferencedWindowsBackups(home, source);
  auto bytes = fsutil::ReadFile(source);
  if (!bytes.ok()) return Errorf("open current executable: {}", bytes.error());
  ZV_ASSIGN_OR_RETURN(WrittenFile helper,
                      WriteExclusive(pathx::Dir(source), kHelperPrefix, ".exe", *bytes, 0700,
                                     {"create helper executable", "copy helper executable",
                                      "sync helper executable", "close helper executable"}));
  bool keep_helper = false;
  std::string marker;
  struct Cleanup {
    const std::string& helper;
    const std::string& marker;
    const bool& keep;
    ~Cleanup() {
      if (!marker.empty()) (void)RemoveFileIfPresent(marker);
      if (!keep) (void)RemoveFile(helper);
    }
  } cleanup{helper.path, marker, keep_helper};
  ZV_ASSIGN_OR_RETURN(marker, NewWindowsReadyPath(updater));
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
  auto proc = ActiveHandoffOS().startDetached(helper.path, argv);
  if (!proc.ok()) return Errorf("start helper executable: {}", proc.error());
  if (Error e = WaitForWindowsHelperReady(marker, kReadyWait)) {
    proc->terminate();
    return e;
  }
  proc->release();
  keep_helper = true;
  return helper.path;
}

void RemoveOldWindowsHelpers(const std::string& dir, const std::string& target) {
  auto helpers = ListMatching(dir, kHelperPrefix, ".exe");
  if (!helpers.ok()) return;
  RemoveOwned(*helpers, {}, [&](const std::string& f) { return WindowsHelperIsOwned(f, target); });
}

void RemoveOldWindowsReadyMarkers(const std::string& home) {
  for (std::string_view suffix : {".json", ".tmp"}) {
    auto markers = ListMatching(UpdaterDir(home), kReadyPrefix, suffix);
    if (!markers.ok()) continue;
    RemoveOwned(*markers, {},
                [&](const std::string& f) { return WindowsReadyMarkerIsOwned(f, home); });
  }
}

void PruneUnreferencedWindowsBackups(const std::string& home, const std::string& target) {
  if (strutil::TrimSpace(target).empty()) return;
  auto tried = TryLockWindowsUpdateTarget(target);
  if (!tried.ok() || !tried->acquired) return;
  const std::string dir = pathx::Dir(target);
  auto backups = ListMatching(dir, kBackupPrefix, ".tmp");
  if (!backups.ok()) return;
  if (auto old = ListMatching(dir, strutil::ToLower(pathx::Base(target)) + ".old-", ""); old.ok())
    backups->insert(backups->end(), old->begin(), old->end());
  std::set<std::string> backup_refs, candidate_refs;
  bool any_state = false;
  if (!strutil::TrimSpace(home).empty()) {
    auto states = ListMatching(UpdaterDir(home), kPendingWindowsPrefix, ".json");
    if (!states.ok()) return;
    for (const std::string& path : *states) {
      auto read = ReadWindowsPendingStatePath(path);
      if (!read.ok() || !read->found) return;
      any_state = true;
      AddRef(&backup_refs, read->state.BackupPath);
      AddRef(&backup_refs, read->state.BackupGUIPath);
      AddRef(&candidate_refs, read->state.CandidatePath);
      AddRef(&candidate_refs, read->state.CandidateGUIPath);
    }
  }
  RemoveOwned(*backups, backup_refs,
              [&](const std::string& f) { return WindowsBackupIsOwned(f, target); });
  if (auto candidates = ListMatching(dir, kCandidatePrefix, ".exe"); candidates.ok())
    RemoveOwned(*candidates, candidate_refs,
                [&](const std::string& f) { return WindowsCandidateIsOwned(f, target); });
  if (!any_state) {
    RemoveOldWindowsHelpers(dir, target);
    if (!strutil::TrimSpace(home).empty()) RemoveOldWindowsReadyMarkers(home);
  }
}

}  // namespace zv::binaryupdate

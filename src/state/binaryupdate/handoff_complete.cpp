// What the hand-off helper runs: prove that the pending state is the one
// the staging process bound to it, publish readiness, wait for the staging
// process to end, lock the targets (desktop first), check every digest,
// swap candidates in with backups all or nothing, and retire the
// transaction. A transaction that can no longer complete is retired; one
// whose restore failed is left, with its backup, for the inspection.
#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/fsutil/winnames.h"
#include "state/binaryupdate/handoff.h"
#include "state/binaryupdate/handoff_internal.h"

namespace zv::binaryupdate {

namespace {

constexpr int kSwapAttempts = 50;
constexpr std::chrono::milliseconds kSwapPause{100};

struct TargetSwap {
  std::string target;
  std::string backup;
  std::string candidatePath;
  std::string candidateData;
};

// Constant-time comparison of two equal-length texts.
bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

Error ErrStale() { return Error::New("binaryupdate: pending Windows update is stale"); }

Error CheckCLIFields(const PendingState& s, std::string_view os) {
  if (!fsutil::EqualFoldWindowsName(pathx::Base(s.CurrentBinary), HandoffCLIName(os)))
    return Error::New(fmt::format("binaryupdate: Windows CLI handoff target must be {}",
                                  HandoffCLIName(os)));
  if (s.CurrentSHA256.size() != 64)
    return Error::New("binaryupdate: pending Windows CLI update lacks current executable identity");
  if (!WindowsCandidateIsOwned(s.CandidatePath, s.CurrentBinary) || s.CandidateSHA256.size() != 64)
    return Error::New("binaryupdate: invalid Windows update candidate");
  if (strutil::TrimSpace(s.BackupPath).empty() || !WindowsBackupIsOwned(s.BackupPath, s.CurrentBinary))
    return Error::New("binaryupdate: invalid Windows update backup path");
  return {};
}

Error CheckGUIFields(const PendingState& s, std::string_view os) {
  if (s.CurrentGUI.empty())
    return Error::New("binaryupdate: pending Windows desktop update lacks current GUI executable");
  if (!fsutil::EqualFoldWindowsName(pathx::Base(s.CurrentGUI), HandoffGUIName(os)))
    return Error::New(fmt::format("binaryupdate: Windows desktop update target must be {}",
                                  HandoffGUIName(os)));
  if (s.CurrentGUISHA256.size() != 64)
    return Error::New(
        "binaryupdate: pending Windows desktop update lacks current GUI executable identity");
  if (!WindowsCandidateIsOwned(s.CandidateGUIPath, s.CurrentGUI) ||
      s.CandidateGUISHA256.size() != 64)
    return Error::New("binaryupdate: invalid Windows GUI update candidate");
  if (strutil::TrimSpace(s.BackupGUIPath).empty() ||
      !WindowsBackupIsOwned(s.BackupGUIPath, s.CurrentGUI))
    return Error::New("binaryupdate: invalid Windows GUI update backup path");
  return {};
}

// One attempt over every swap; a failed swap rolls back the earlier ones of
// the attempt, in reverse order.
Result<std::vector<Replacement>> SwapAll(const std::vector<TargetSwap>& swaps) {
  std::vector<Replacement> done;
  for (const TargetSwap& sw : swaps) {
    auto r = ReplaceWindowsFileWithBackup(sw.target, sw.backup, sw.candidateData, 0755);
    if (!r.ok()) {
      for (auto it = done.rbegin(); it != done.rend(); ++it) (void)it->rollback();
      return r.error();
    }
    done.push_back(std::move(*r));
  }
  return done;
}

enum class SwapEnd { kDone, kTerminal, kKeep };

// The replacement loop: kTerminal failures retire the transaction; kKeep
// ones (a context that ended, a failed restore) leave it pending.
// Formerly `replaceAll`.
SwapEnd ReplaceAllTargets(const ctx::Context& ctx, const std::vector<TargetSwap>& swaps, Error* err) {
  for (int attempt = 1;; ++attempt) {
    auto done = SwapAll(swaps);
    if (done.ok()) {
      for (Replacement& r : *done) r.cleanup();
      for (const TargetSwap& sw : swaps) (void)RemoveFile(sw.candidatePath);
      return SwapEnd::kDone;
    }
    const Error& failure = done.error();
    if (IsRetryableWindowsReplacementError(failure)) {
      if (attempt >= kSwapAttempts) {
        *err = Errorf("binaryupdate: Windows replacement remained locked: {}", failure);
        return SwapEnd::kTerminal;
      }
      if (Error e = ActiveHandoffOS().pause(ctx, kSwapPause)) {
        *err = e;
        return SwapEnd::kKeep;
      }
      continue;
    }
    *err = failure;
    return errors::Is(failure, ErrRollbackFailed()) ? SwapEnd::kKeep : SwapEnd::kTerminal;
  }
}

// Formerly relaunchIfRequested.
void RelaunchIfRequested(const PendingState& s) {
  if (!s.RelaunchGUI || s.CurrentGUI.empty()) return;
  ActiveHandoffOS().startDesktop(s.CurrentGUI);
}

// Deletes the candidates and owned backups of a transaction whose targets
// already hold their candidates.
void RemoveSettledFiles(const PendingState& s) {
  if (!s.CandidatePath.empty()) (void)RemoveFile(s.CandidatePath);
  if (!s.CandidateGUIPath.empty()) (void)RemoveFile(s.CandidateGUIPath);
  if (!s.BackupPath.empty() && WindowsBackupIsOwned(s.BackupPath, s.CurrentBinary))
    (void)RemoveFile(s.BackupPath);
  if (!s.BackupGUIPath.empty() && WindowsBackupIsOwned(s.BackupGUIPath, s.CurrentGUI))
    (void)RemoveFile(s.BackupGUIPath);
}

}  // namespace

Error ValidateWindowsReadyPath(const std::string& home, const std::string& marker) {
  auto dir = AbsolutePath(UpdaterDir(home));
  if (!dir.ok()) return Errorf("binaryupdate: resolve updater directory: {}", dir.error());
  auto path = AbsolutePath(marker);
  if (!path.ok()) return Errorf("binaryupdate: resolve helper readiness path: {}", path.error());
  const Error invalid = Error::New("binaryupdate: invalid helper readiness path");
  auto rel = pathx::Rel(*dir, *path);
  if (!rel.ok() || *rel == "." || *rel == ".." || strutil::HasPrefix(*rel, "../"))
    return invalid;
  const std::string name = pathx::Base(*path);
  if (!strutil::HasPrefix(name, kReadyPrefix) || pathx::Ext(name) != ".json") return invalid;
  return {};
}

Result<std::string> ValidateWindowsTransaction(const std::string& home, const std::string& id) {
  if (!IsLowerHexOfBytes(id, 16))
    return Error::New("binaryupdate: invalid Windows update transaction");
  return WindowsStatePath(home, id);
}

Result<PendingState> ReadBoundWindowsPendingState(const std::string& state_path,
                                                  const std::string& digest) {
  if (!IsLowerHexOfBytes(digest, 32))
    return Error::New("binaryupdate: invalid Windows update state digest");
  auto bytes = fsutil::ReadFile(state_path);
  if (!bytes.ok()) return Errorf("binaryupdate: read pending Windows state: {}", bytes.error());
  if (!SameBytes(digest::Sha256Hex(*bytes), digest))
    return Error::New("binaryupdate: pending Windows state changed after launch");
  auto s = DecodePendingState(*bytes);
  if (!s.ok()) return Errorf("binaryupdate: parse pending Windows state: {}", s.error());
  return std::move(*s);
}

Error ValidateWindowsPendingState(const std::string& home, const TimePoint& now,
                                  const PendingState& s) {
  (void)home;
  if (!WindowsStateFresh(now, s.CreatedAt)) return ErrStale();
  auto helper = ActiveHandoffOS().executable();
  if (!helper.ok()) return Errorf("binaryupdate: resolve helper executable: {}", helper.error());
  const std::string& reference = s.CurrentBinary.empty() ? s.CurrentGUI : s.CurrentBinary;
  if (reference.empty()) return Error::New("binaryupdate: pending Windows update lacks target");
  if (!SameWindowsFolder(pathx::Dir(*helper), pathx::Dir(pathx::Clean(reference))))
    return Error::New("binaryupdate: Windows helper is not beside the update target");
  const std::string& os = ActiveHandoffOS().os;
  if (!s.CurrentBinary.empty()) ZV_TRY_STATUS(CheckCLIFields(s, os));
  if (!s.RequiresGUI) return {};
  return CheckGUIFields(s, os);
}

Error WriteWindowsHelperReady(const std::string& marker) {
  auto made = ActiveHandoffOS().createExclusive(pathx::Dir(marker), kReadyPrefix, ".tmp", 0600);
  if (!made.ok()) return Errorf("binaryupdate: create helper readiness marker: {}", made.error());
  struct Drop {
    const std::string& path;
    bool published = false;
    ~Drop() {
      if (!published) (void)RemoveFile(path);
    }
  } drop{made->path};
  if (Error e = made->file->Write(kReadyContent)) {
    (void)made->file->Close();
    return Errorf("binaryupdate: write helper readiness marker: {}", e);
  }
  if (Error e = made->file->Close()) return Errorf("binaryupdate: close helper readiness marker: {}", e);
  auto dir = fsutil::Root::Open(pathx::Dir(marker));
  if (!dir.ok()) return Errorf("binaryupdate: publish helper readiness marker: {}", dir.error());
  if (Error e = dir->Rename(pathx::Base(made->path), pathx::Base(marker)))
    return Errorf("binaryupdate: publish helper readiness marker: {}", e);
  drop.published = true;
  return {};
}

Result<CheckedTarget> ValidateWindowsTarget(const std::string& target,
                                            const std::string& expected_current,
                                            const std::string& candidate_path,
                                            const std::string& candidate_digest,
                                            const std::string& backup) {
  auto candidate = fsutil::ReadFile(candidate_path);
  if (!candidate.ok())
    return Errorf("binaryupdate: read Windows update candidate: {}", candidate.error());
  if (!EqualFoldHex(digest::Sha256Hex(*candidate), candidate_digest))
    return Error::New("binaryupdate: Windows update candidate changed after launch");
  CheckedTarget out;
  out.candidate = std::move(*candidate);
  // The same refusal as a replacement whose target moved on: callers tell
  // both by ErrConcurrentUpdate.
  const Error changed = Error::Wrapping("binaryupdate: Windows update target changed during handoff",
                                        {ErrConcurrentUpdate()});
  auto current = fsutil::ReadFile(target);
  if (!current.ok()) {
    if (!fsutil::IsNotExist(current.error())) return changed;
    if (backup.empty() || !WindowsBackupIsOwned(backup, target)) return changed;
    auto kept = fsutil::ReadFile(backup);
    if (!kept.ok() || !EqualFoldHex(digest::Sha256Hex(*kept), expected_current)) return changed;
    return out;
  }
  const std::string have = digest::Sha256Hex(*current);
  if (EqualFoldHex(have, expected_current)) return out;
  if (EqualFoldHex(have, candidate_digest)) {
    out.already_replaced = true;
    return out;
  }
  return changed;
}

Error RetireAfterTerminalHandoffFailure(const std::string& state_path, const Error& failure,
                                        const PendingState& s) {
  Error retired = RetireWindowsTransaction(state_path, failure.Message(), s);
  if (!retired) return failure;
  return Errorf("{} (transaction cleanup also failed: {})", failure, retired.Message());
}

Result<HandoffOutcome> CompleteWindowsHandoff(const ctx::Context& ctx, const std::string& home,
                                              int64_t parent_pid, const std::string& ready_path,
                                              const std::string& transaction_id,
                                              const std::string& state_digest) {
  if (parent_pid < 1) return Error::New("binaryupdate: parent PID must be positive");
  ZV_TRY_STATUS(ValidateWindowsReadyPath(home, ready_path));
  ZV_ASSIGN_OR_RETURN(std::string state_path, ValidateWindowsTransaction(home, transaction_id));
  ZV_ASSIGN_OR_RETURN(PendingState s, ReadBoundWindowsPendingState(state_path, state_digest));
  auto terminal = [&](const Error& e) { return RetireAfterTerminalHandoffFailure(state_path, e, s); };
  if (Error e = ValidateWindowsPendingState(home, ActiveHandoffOS().now(), s)) return terminal(e);
  ZV_TRY_STATUS(ActiveHandoffOS().waitForExit(parent_pid,
                                        [&] { return WriteWindowsHelperReady(ready_path); }));

  std::vector<UpdateLock> locks;
  std::vector<TargetSwap> swaps;
  struct Target {
    const std::string &path, &current, &candidate, &candidate_digest, &backup;
  };
  std::vector<Target> targets;
  if (s.RequiresGUI && !s.CurrentGUI.empty())
    targets.push_back({s.CurrentGUI, s.CurrentGUISHA256, s.CandidateGUIPath, s.CandidateGUISHA256,
                       s.BackupGUIPath});
  if (!s.CurrentBinary.empty())
    targets.push_back(
        {s.CurrentBinary, s.CurrentSHA256, s.CandidatePath, s.CandidateSHA256, s.BackupPath});
  for (const Target& t : targets) {
    ZV_ASSIGN_OR_RETURN(UpdateLock lock, LockWindowsUpdateTarget(ctx, t.path, LockWait::kBlocking));
    locks.push_back(std::move(lock));
    auto checked = ValidateWindowsTarget(t.path, t.current, t.candidate, t.candidate_digest, t.backup);
    if (!checked.ok()) return terminal(checked.error());
    if (!checked->already_replaced)
      swaps.push_back({t.path, t.backup, t.candidate, std::move(checked->candidate)});
  }
  HandoffOutcome out;
  if (swaps.empty()) {
    RemoveSettledFiles(s);
    if (!s.CurrentBinary.empty()) out.updated.push_back(s.CurrentBinary);
    if (!s.CurrentGUI.empty()) out.updated.push_back(s.CurrentGUI);
  } else {
    Error failure;
    switch (ReplaceAllTargets(ctx, swaps, &failure)) {
      case SwapEnd::kDone:
        break;
      case SwapEnd::kKeep:
        return failure;
      case SwapEnd::kTerminal:
        return terminal(failure);
    }
    for (const TargetSwap& sw : swaps) out.updated.push_back(sw.target);
  }
  ZV_TRY_STATUS(ClearPendingStatePath(state_path));
  RelaunchIfRequested(s);
  out.applied = true;
  out.version = s.Version;
  return out;
}

}  // namespace zv::binaryupdate

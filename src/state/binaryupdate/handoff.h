// The staged hand-off of an executable update: the transaction Windows
// needs because a running .exe cannot replace itself, written as portable
// logic over the slot of handoff_os.h (it runs whole on Linux too, where an
// internal Apply option selects it).
//
// A transaction is named by a 32-hex id. Staging writes candidates beside
// the targets (".zv-update-candidate-<n>.exe") and the pending state
// <home>/updater/pending-windows-<id>.json, and binds the helper to the
// state's exact bytes by their SHA-256. The helper, a copy of the
// executable (".zv-update-helper-<n>.exe") started detached as the hidden
// `self-update-handoff` command, publishes a readiness marker
// (<home>/updater/.zv-update-ready-<n>.json), waits for the staging process
// to end, takes the update lock "<target>.zv-update.lock" of each target
// (desktop first), checks every digest, moves each target to its backup
// and the new bytes into place (all or nothing, retried while Windows
// holds the files), and retires the transaction. A transaction that can no
// longer complete is retired too: a missing CLI target is restored from its
// backup and the transaction's files are removed. Other runs ask
// WindowsCLIReplacementPending before touching the CLI, and prune what no
// state references any more. Only names of exactly these shapes are ever
// deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/binaryupdate/apply.h"
#include "state/binaryupdate/document.h"
#include "state/binaryupdate/handoff_os.h"
#include "state/binaryupdate/pending.h"
#include "state/binaryupdate/replace.h"

namespace zv::binaryupdate {

// ---- names, ids and ownership -------------------------------------------------

inline constexpr std::string_view kCandidatePrefix = ".zv-update-candidate-";
inline constexpr std::string_view kHelperPrefix = ".zv-update-helper-";
inline constexpr std::string_view kReadyPrefix = ".zv-update-ready-";
inline constexpr std::string_view kBackupPrefix = ".zv-update-backup-";
inline constexpr std::string_view kReplacementPrefix = ".zv-update-";
inline constexpr std::string_view kPendingWindowsPrefix = "pending-windows-";

// 16 random bytes as 32 lower-case hex characters.
// Formerly newWindowsTransactionID.
Result<std::string> NewWindowsTransactionID();
// <home>/updater
std::string UpdaterDir(const std::string& home);
// <home>/updater/pending-windows-<id>.json
std::string WindowsStatePath(const std::string& home, const std::string& id);
// <dir of target>/.zv-update-backup-<id>.tmp
std::string WindowsCLIBackupPath(const std::string& target, const std::string& id);
// <dir of desktop>/<lower-cased name of desktop>.old-<id>
std::string WindowsGUIBackupPath(const std::string& desktop, const std::string& id);
// The executable names the hand-off accepts for this platform: "zv.exe" and
// "zv-gui.exe" on Windows, "zv" and "zv-gui" elsewhere.
std::string HandoffCLIName(std::string_view os);
std::string HandoffGUIName(std::string_view os);

// Absolute and lexically clean (the working folder in front of a relative
// path); an error only when the working folder is unknown.
// Formerly absolutePath.
Result<std::string> AbsolutePath(const std::string& p);
// Folders compared cleaned, under Windows name folding.
bool SameWindowsFolder(const std::string& a, const std::string& b);

// Formerly windowsCandidateIsOwned.
bool WindowsCandidateIsOwned(const std::string& path, const std::string& target);
// Formerly windowsHelperIsOwned.
bool WindowsHelperIsOwned(const std::string& path, const std::string& target);
// Formerly windowsBackupIsOwned.
bool WindowsBackupIsOwned(const std::string& path, const std::string& target);
// Formerly windowsReadyMarkerIsOwned.
bool WindowsReadyMarkerIsOwned(const std::string& path, const std::string& home);

// ---- the update lock and the replacement --------------------------------------

// Whether a lock attempt failed only because another holder has it.
bool UpdateLockHeldElsewhere(const Error& err);

enum class LockWait { kBlocking, kFailImmediately };
// Formerly lockWindowsUpdateTarget.
Result<UpdateLock> LockWindowsUpdateTarget(const ctx::Context& ctx, const std::string& target,
                                           LockWait mode);
struct TriedLock {
  UpdateLock lock;
  bool acquired = false;
};
// A lock held elsewhere is no error: acquired is false.
// Formerly tryLockWindowsUpdateTarget.
Result<TriedLock> TryLockWindowsUpdateTarget(const std::string& target);
// 50 tries, 100 ms apart, ending with the context.
// Formerly acquireWindowsUpdateLockContext.
Result<UpdateLock> AcquireWindowsUpdateLockContext(const ctx::Context& ctx,
                                                   const std::string& target);

struct Replacement {
  std::function<Error()> rollback;
  std::function<void()> cleanup;
};
// Moves target to backup (a default backup path when empty) and the new
// bytes into place; on a failed second move puts the backup back.
// Formerly replaceWindowsFileWithBackup.
Result<Replacement> ReplaceWindowsFileWithBackup(const std::string& target,
                                                 const std::string& backup, std::string_view data,
                                                 uint32_t mode);
// The replacement of the running executable without a hand-off, under the
// update lock, refusing a target whose digest is not expected_sha256.
// Formerly replaceWindowsExecutable.
Error ReplaceWindowsExecutable(const ctx::Context& ctx, const std::string& target,
                               std::string_view expected_sha256, std::string_view data,
                               uint32_t mode);
// Never for a failed rollback; otherwise access denied, sharing and lock
// violations.
// Formerly isRetryableWindowsReplacementError.
bool IsRetryableWindowsReplacementError(const Error& err);

// ---- staging -------------------------------------------------------------------

// Formerly stageWindowsCLIUpdate.
Result<ApplyResult> StageWindowsCLIUpdate(const std::string& home, const std::string& target,
                                          const std::vector<Artifact>& artifacts,
                                          const windowsHandoffLauncher& launcher,
                                          const Manifest& manifest, std::string_view cli_bytes,
                                          ApplyResult result);
// Formerly stageWindowsDesktopUpdate.
Result<ApplyResult> StageWindowsDesktopUpdate(
    const std::string& home, const std::string& cli_target, const std::string& desktop_executable,
    const std::vector<Artifact>& artifacts, const Manifest& manifest,
    const std::optional<std::string>& cli_bytes, const std::optional<std::string>& gui_bytes,
    ApplyResult result, const windowsHandoffLauncher& launcher);

// The desktop executable, absolute, when it qualifies for a paired update:
// a non-empty regular file named zv-gui(.exe); otherwise "".
std::string ResolveWindowsDesktopTarget(const std::string& desktop, std::string_view os);

// ---- the helper launch and the pruning ----------------------------------------

inline constexpr std::string_view kReadyContent = "{\"ready\":true}\n";

// Formerly launchWindowsHandoff.
Result<std::string> LaunchWindowsHandoff(const std::string& home, const std::string& source,
                                         int64_t staging_pid, const std::string& transaction_id,
                                         const std::string& state_digest);
// Formerly newWindowsReadyPath.
Result<std::string> NewWindowsReadyPath(const std::string& updater);
// Formerly waitForWindowsHelperReady.
Error WaitForWindowsHelperReady(const std::string& marker, std::chrono::milliseconds limit);
// Formerly pruneUnreferencedWindowsBackups.
void PruneUnreferencedWindowsBackups(const std::string& home, const std::string& target);
// Formerly removeOldWindowsHelpers.
void RemoveOldWindowsHelpers(const std::string& dir, const std::string& target);
// Formerly removeOldWindowsReadyMarkers.
void RemoveOldWindowsReadyMarkers(const std::string& home);

// ---- the completion ------------------------------------------------------------

struct HandoffOutcome {
  bool applied = false;
  std::string version;
  std::vector<std::string> updated;
};
Result<HandoffOutcome> CompleteWindowsHandoff(const ctx::Context& ctx, const std::string& home,
                                              int64_t parent_pid, const std::string& ready_path,
                                              const std::string& transaction_id,
                                              const std::string& state_digest);

// Formerly validateWindowsReadyPath.
Error ValidateWindowsReadyPath(const std::string& home, const std::string& marker);
// Formerly validateWindowsTransaction.
Result<std::string> ValidateWindowsTransaction(const std::string& home, const std::string& id);
// Formerly readBoundWindowsPendingState.
Result<PendingState> ReadBoundWindowsPendingState(const std::string& state_path,
                                                  const std::string& digest);
// Formerly validateWindowsPendingState.
Error ValidateWindowsPendingState(const std::string& home, const TimePoint& now,
                                  const PendingState& s);
// Formerly writeWindowsHelperReady.
Error WriteWindowsHelperReady(const std::string& marker);
struct CheckedTarget {
  std::string candidate;
  bool already_replaced = false;
};
// Formerly validateWindowsTarget.
Result<CheckedTarget> ValidateWindowsTarget(const std::string& target,
                                            const std::string& expected_current,
                                            const std::string& candidate_path,
                                            const std::string& candidate_digest,
                                            const std::string& backup);
// Formerly retireAfterTerminalHandoffFailure.
Error RetireAfterTerminalHandoffFailure(const std::string& state_path, const Error& failure,
                                        const PendingState& s);

// ---- inspection and recovery ---------------------------------------------------

// "binaryupdate: parse pending Windows update state: ..."; unwraps to the
// parse error.
struct MalformedWindowsPendingState {};
bool IsMalformedWindowsPendingState(const Error& err);

Result<bool> WindowsCLIReplacementPending(const std::string& home, const std::string& executable);
// Formerly readWindowsPendingStatePath.
Result<PendingRead> ReadWindowsPendingStatePath(const std::string& path);
// Formerly windowsTransactionTerminalReason.
Result<std::string> WindowsTransactionTerminalReason(const TimePoint& now,
                                                     const std::function<bool(int64_t)>& alive,
                                                     const PendingState& s);
// Formerly windowsFileMatchesDigest.
Result<bool> WindowsFileMatchesDigest(const std::string& path, const std::string& digest);
// Formerly retireWindowsTransaction.
Error RetireWindowsTransaction(const std::string& state_path, const std::string& reason,
                               const PendingState& s);
// Formerly restoreWindowsBackupNoReplace.
Error RestoreWindowsBackupNoReplace(const std::string& backup, const std::string& target);

// Where the retirement's information and warning lines go (standard error
// unless replaced); each line is "level=... msg=... key=value...".
std::function<void(const std::string&)>& HandoffLogger();

// Freshness: set, at most 5 minutes ahead and at most 24 hours old.
bool WindowsStateFresh(const TimePoint& now, const TimePoint& created);
// Lower-case hex text of exactly `bytes` bytes.
bool IsLowerHexOfBytes(std::string_view s, size_t bytes);
bool EqualFoldHex(std::string_view a, std::string_view b);

}  // namespace zv::binaryupdate

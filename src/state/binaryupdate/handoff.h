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
Result<std::string> newWindowsTransactionID();
// <home>/updater
std::string updaterDir(const std::string& home);
// <home>/updater/pending-windows-<id>.json
std::string windowsStatePath(const std::string& home, const std::string& id);
// <dir of target>/.zv-update-backup-<id>.tmp
std::string windowsCLIBackupPath(const std::string& target, const std::string& id);
// <dir of desktop>/<lower-cased name of desktop>.old-<id>
std::string windowsGUIBackupPath(const std::string& desktop, const std::string& id);
// The executable names the hand-off accepts for this platform: "zv.exe" and
// "zv-gui.exe" on Windows, "zv" and "zv-gui" elsewhere.
std::string handoffCLIName(std::string_view os);
std::string handoffGUIName(std::string_view os);

// Absolute and lexically clean (the working folder in front of a relative
// path); an error only when the working folder is unknown.
Result<std::string> absolutePath(const std::string& p);
// Folders compared cleaned, under Windows name folding.
bool sameWindowsFolder(const std::string& a, const std::string& b);

bool windowsCandidateIsOwned(const std::string& path, const std::string& target);
bool windowsHelperIsOwned(const std::string& path, const std::string& target);
bool windowsBackupIsOwned(const std::string& path, const std::string& target);
bool windowsReadyMarkerIsOwned(const std::string& path, const std::string& home);

// ---- the update lock and the replacement --------------------------------------

// Whether a lock attempt failed only because another holder has it.
bool updateLockHeldElsewhere(const Error& err);

enum class LockWait { kBlocking, kFailImmediately };
Result<UpdateLock> lockWindowsUpdateTarget(const ctx::Context& ctx, const std::string& target,
                                           LockWait mode);
struct TriedLock {
  UpdateLock lock;
  bool acquired = false;
};
// A lock held elsewhere is no error: acquired is false.
Result<TriedLock> tryLockWindowsUpdateTarget(const std::string& target);
// 50 tries, 100 ms apart, ending with the context.
Result<UpdateLock> acquireWindowsUpdateLockContext(const ctx::Context& ctx,
                                                   const std::string& target);

struct Replacement {
  std::function<Error()> rollback;
  std::function<void()> cleanup;
};
// Moves target to backup (a default backup path when empty) and the new
// bytes into place; on a failed second move puts the backup back.
Result<Replacement> replaceWindowsFileWithBackup(const std::string& target,
                                                 const std::string& backup, std::string_view data,
                                                 uint32_t mode);
// The replacement of the running executable without a hand-off, under the
// update lock, refusing a target whose digest is not expected_sha256.
Error replaceWindowsExecutable(const ctx::Context& ctx, const std::string& target,
                               std::string_view expected_sha256, std::string_view data,
                               uint32_t mode);
// Never for a failed rollback; otherwise access denied, sharing and lock
// violations.
bool isRetryableWindowsReplacementError(const Error& err);

// ---- staging -------------------------------------------------------------------

Result<ApplyResult> stageWindowsCLIUpdate(const std::string& home, const std::string& target,
                                          const std::vector<Artifact>& artifacts,
                                          const windowsHandoffLauncher& launcher,
                                          const Manifest& manifest, std::string_view cli_bytes,
                                          ApplyResult result);
Result<ApplyResult> stageWindowsDesktopUpdate(
    const std::string& home, const std::string& cli_target, const std::string& desktop_executable,
    const std::vector<Artifact>& artifacts, const Manifest& manifest,
    const std::optional<std::string>& cli_bytes, const std::optional<std::string>& gui_bytes,
    ApplyResult result, const windowsHandoffLauncher& launcher);

// The desktop executable, absolute, when it qualifies for a paired update:
// a non-empty regular file named zv-gui(.exe); otherwise "".
std::string ResolveWindowsDesktopTarget(const std::string& desktop, std::string_view os);

// ---- the helper launch and the pruning ----------------------------------------

inline constexpr std::string_view kReadyContent = "{\"ready\":true}\n";

Result<std::string> launchWindowsHandoff(const std::string& home, const std::string& source,
                                         int64_t staging_pid, const std::string& transaction_id,
                                         const std::string& state_digest);
Result<std::string> newWindowsReadyPath(const std::string& updater);
Error waitForWindowsHelperReady(const std::string& marker, std::chrono::milliseconds limit);
void pruneUnreferencedWindowsBackups(const std::string& home, const std::string& target);
void removeOldWindowsHelpers(const std::string& dir, const std::string& target);
void removeOldWindowsReadyMarkers(const std::string& home);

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

Error validateWindowsReadyPath(const std::string& home, const std::string& marker);
Result<std::string> validateWindowsTransaction(const std::string& home, const std::string& id);
Result<PendingState> readBoundWindowsPendingState(const std::string& state_path,
                                                  const std::string& digest);
Error validateWindowsPendingState(const std::string& home, const TimePoint& now,
                                  const PendingState& s);
Error writeWindowsHelperReady(const std::string& marker);
struct CheckedTarget {
  std::string candidate;
  bool already_replaced = false;
};
Result<CheckedTarget> validateWindowsTarget(const std::string& target,
                                            const std::string& expected_current,
                                            const std::string& candidate_path,
                                            const std::string& candidate_digest,
                                            const std::string& backup);
Error retireAfterTerminalHandoffFailure(const std::string& state_path, const Error& failure,
                                        const PendingState& s);

// ---- inspection and recovery ---------------------------------------------------

// "binaryupdate: parse pending Windows update state: ..."; unwraps to the
// parse error.
struct MalformedWindowsPendingState {};
bool isMalformedWindowsPendingState(const Error& err);

Result<bool> WindowsCLIReplacementPending(const std::string& home, const std::string& executable);
Result<PendingRead> readWindowsPendingStatePath(const std::string& path);
Result<std::string> windowsTransactionTerminalReason(const TimePoint& now,
                                                     const std::function<bool(int64_t)>& alive,
                                                     const PendingState& s);
Result<bool> windowsFileMatchesDigest(const std::string& path, const std::string& digest);
Error retireWindowsTransaction(const std::string& state_path, const std::string& reason,
                               const PendingState& s);
Error restoreWindowsBackupNoReplace(const std::string& backup, const std::string& target);

// Where the retirement's information and warning lines go (standard error
// unless replaced); each line is "level=... msg=... key=value...".
std::function<void(const std::string&)>& handoffLogger();

// Freshness: set, at most 5 minutes ahead and at most 24 hours old.
bool windowsStateFresh(const TimePoint& now, const TimePoint& created);
// Lower-case hex text of exactly `bytes` bytes.
bool isLowerHexOfBytes(std::string_view s, size_t bytes);
bool equalFoldHex(std::string_view a, std::string_view b);

}  // namespace zv::binaryupdate

// Whether a staged replacement of the CLI is still in flight, and the
// retirement of transactions that can no longer complete: a missing target
// is restored from its backup (never overwriting), the transaction's
// candidate and backup are removed, and its state is cleared.
#include <fmt/format.h>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/winnames.h"
#include "state/binaryupdate/handoff.h"
#include "state/binaryupdate/handoff_internal.h"

namespace zv::binaryupdate {

namespace {

void LogLine(std::string_view level, std::string_view msg,
             const std::vector<std::pair<std::string, std::string>>& attrs) {
  std::string line = fmt::format("level={} msg={}", level, strutil::Quote(msg));
  for (const auto& [k, v] : attrs) line += fmt::format(" {}={}", k, strutil::Quote(v));
  HandoffLogger()(line + "\n");
}

bool CliIdentityComplete(const PendingState& s) {
  return WindowsCandidateIsOwned(s.CandidatePath, s.CurrentBinary) &&
         s.CandidateSHA256.size() == 64 && s.CurrentSHA256.size() == 64;
}

}  // namespace

std::function<void(const std::string&)>& HandoffLogger() {
  static std::function<void(const std::string&)> log = [](const std::string& line) {
    (void)io::Stderr().Write(line);
  };
  return log;
}

bool IsMalformedWindowsPendingState(const Error& err) {
  return errors::As<MalformedWindowsPendingState>(err) != nullptr;
}

Result<PendingRead> ReadWindowsPendingStatePath(const std::string& path) {
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return PendingRead{};
    return Errorf("binaryupdate: read pending Windows update state: {}", data.error());
  }
  auto s = DecodePendingState(*data);
  if (!s.ok())
    return Error::Typed("binaryupdate: parse pending Windows update state: " + s.error().Message(),
                        MalformedWindowsPendingState{}, {s.error()});
  PendingRead r;
  r.found = true;
  r.state = std::move(*s);
  return r;
}

Result<bool> WindowsFileMatchesDigest(const std::string& path, const std::string& digest) {
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return false;
    return Errorf("binaryupdate: read {} for digest verification: {}", strutil::Quote(path),
                  data.error());
  }
  return EqualFoldHex(digest::Sha256Hex(*data), digest);
}

Result<std::string> WindowsTransactionTerminalReason(const TimePoint& now,
                                                     const std::function<bool(int64_t)>& alive,
                                                     const PendingState& s) {
  if (!WindowsStateFresh(now, s.CreatedAt)) return std::string("staged update is stale");
  if (!CliIdentityComplete(s)) return std::string("staged update is incomplete");
  if (!s.BackupPath.empty() && !WindowsBackupIsOwned(s.BackupPath, s.CurrentBinary))
    return std::string("staged update backup path is invalid");
  auto candidate_ok = WindowsFileMatchesDigest(s.CandidatePath, s.CandidateSHA256);
  if (!candidate_ok.ok())
    return Errorf("binaryupdate: inspect staged Windows update candidate: {}",
                  candidate_ok.error());
  auto applied = WindowsFileMatchesDigest(s.CurrentBinary, s.CandidateSHA256);
  if (!applied.ok())
    return Errorf("binaryupdate: inspect current Windows update target: {}", applied.error());
  if (*applied) return std::string("replacement already applied to this binary");
  auto unchanged = WindowsFileMatchesDigest(s.CurrentBinary, s.CurrentSHA256);
  if (!unchanged.ok())
    return Errorf("binaryupdate: inspect current Windows update target: {}", unchanged.error());
  if (!*unchanged) return std::string("target binary changed during handoff");
  if (!*candidate_ok) return std::string("staged replacement bytes are gone");
  if (s.StagingPID > 0 && !alive(s.StagingPID))
    return std::string("update process exited before the replacement completed");
  return std::string();
}

Error RestoreWindowsBackupNoReplace(const std::string& backup, const std::string& target) {
  if (Error e = ActiveHandoffOS().moveNoReplace(backup, target))
    return Errorf("binaryupdate: atomic no-replace restore Windows backup: {}", e);
  return {};
}

Error RetireWindowsTransaction(const std::string& state_path, const std::string& reason,
                               const PendingState& s) {
  const std::string& target = s.CurrentBinary;
  auto st = fsutil::LstatIfPresent(target);
  if (!st.ok())
    return Errorf("binaryupdate: stat target {} during retirement: {}", strutil::Quote(target),
                  st.error());
  if (st->has_value() && (*st)->IsDir())
    return Error::New(fmt::format("binaryupdate: target {} is a directory, not an executable",
                                  strutil::Quote(target)));
  if (!st->has_value()) {
    if (!WindowsBackupIsOwned(s.BackupPath, target))
      return Error::New(fmt::format(
          "binaryupdate: cannot retire transaction: target {} is missing and backup path {} is "
          "unowned or empty",
          strutil::Quote(target), strutil::Quote(s.BackupPath)));
    auto holds = WindowsFileMatchesDigest(s.BackupPath, s.CurrentSHA256);
    if (!holds.ok())
      return Errorf("binaryupdate: inspect backup before restoring target {}: {}",
                    strutil::Quote(target), holds.error());
    if (!*holds)
      return Error::New(fmt::format(
          "binaryupdate: cannot restore missing target {}: backup {} is missing or digest does not "
          "match expected current SHA256",
          strutil::Quote(target), strutil::Quote(s.BackupPath)));
    if (Error e = RestoreWindowsBackupNoReplace(s.BackupPath, target))
      return Errorf("binaryupdate: restore missing target {} from backup {}: {}",
                    strutil::Quote(target), strutil::Quote(s.BackupPath), e);
    auto restored = WindowsFileMatchesDigest(target, s.CurrentSHA256);
    if (!restored.ok() || !*restored)
      return Error::New(fmt::format(
          "binaryupdate: verify restored target {} after retirement recovery: matches={} err={}",
          strutil::Quote(target), restored.ok() && *restored,
          restored.ok() ? std::string("<nil>") : restored.error().Message()));
  }
  if (WindowsCandidateIsOwned(s.CandidatePath, target)) {
    if (Error e = RemoveFileIfPresent(s.CandidatePath))
      return Errorf("binaryupdate: remove staged Windows update candidate {}: {}",
                    strutil::Quote(s.CandidatePath), e);
  }
  if (WindowsBackupIsOwned(s.BackupPath, target)) {
    if (Error e = RemoveFileIfPresent(s.BackupPath))
      return Errorf("binaryupdate: remove Windows update backup {}: {}",
                    strutil::Quote(s.BackupPath), e);
  }
  if (Error e = ClearPendingStatePath(state_path)) {
    LogLine("WARN", "binaryupdate: could not clear stale Windows update state",
            {{"path", state_path}, {"reason", reason}, {"error", e.Message()}});
    return e;
  }
  LogLine("INFO", "binaryupdate: cleared stale Windows update state",
          {{"path", state_path}, {"reason", reason}});
  return {};
}

Result<bool> WindowsCLIReplacementPending(const std::string& home, const std::string& executable) {
  if (strutil::TrimSpace(home).empty())
    return Error::New("binaryupdate: zolvane home is required");
  std::string exe = executable;
  if (strutil::TrimSpace(exe).empty()) {
    auto running = ActiveHandoffOS().executable();
    if (!running.ok()) return Errorf("binaryupdate: resolve executable: {}", running.error());
    exe = *running;
  }
  auto states = ListMatching(UpdaterDir(home), kPendingWindowsPrefix, ".json");
  if (!states.ok()) return Errorf("binaryupdate: inspect pending Windows updates: {}", states.error());
  const TimePoint now = ActiveHandoffOS().now();
  bool pending = false;
  for (const std::string& path : *states) {
    auto read = ReadWindowsPendingStatePath(path);
    if (!read.ok()) {
      if (IsMalformedWindowsPendingState(read.error()))
        return Errorf(
            "binaryupdate: pending Windows update state {} is malformed; close all other zv "
            "processes and wait for any update helper to exit, then remove this state file "
            "manually and retry: {}",
            strutil::Quote(path), read.error());
      return Errorf(
          "binaryupdate: pending Windows update state {} is unreadable; check file access, close "
          "other zv processes, and retry: {}",
          strutil::Quote(path), read.error());
    }
    const PendingState& s = read->state;
    if (!read->found || s.RequiresGUI ||
        !fsutil::EqualFoldWindowsName(pathx::Clean(s.CurrentBinary), pathx::Clean(exe)))
      continue;
    auto tried = TryLockWindowsUpdateTarget(s.CurrentBinary);
    if (!tried.ok())
      return Errorf(
          "binaryupdate: pending Windows update target {} could not be locked for inspection; "
          "check file access, close other zv processes, and retry: {}",
          strutil::Quote(s.CurrentBinary), tried.error());
    if (!tried->acquired) {
      pending = true;
      continue;
    }
    auto reason = WindowsTransactionTerminalReason(now, ActiveHandoffOS().pidAlive, s);
    if (!reason.ok())
      return Errorf(
          "binaryupdate: pending Windows update files could not be inspected; check file access, "
          "close other zv processes, and retry: {}",
          reason.error());
    if (reason->empty()) {
      pending = true;
      continue;
    }
    if (Error e = RetireWindowsTransaction(path, *reason, s))
      return Errorf("binaryupdate: terminal Windows update state {} could not be retired; check "
                    "file access and retry: {}",
                    strutil::Quote(path), e);
  }
  PruneUnreferencedWindowsBackups(home, exe);
  return pending;
}

}  // namespace zv::binaryupdate

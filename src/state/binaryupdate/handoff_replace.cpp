// The update lock of a hand-off target and the replacement of one file with
// a backup: the target is moved aside, the new bytes are moved into place,
// and the caller gets a rollback and a clean-up. Every move refuses to
// overwrite, so a failed step leaves either the target or its backup, never
// a half-written file.
#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/lockhome/lockhome.h"
#include "state/binaryupdate/handoff.h"
#include "state/binaryupdate/handoff_internal.h"

namespace zv::binaryupdate {

namespace {

constexpr int kAttempts = 50;
constexpr std::chrono::milliseconds kAttemptPause{100};

bool TargetPresent(const std::string& path, Error* err) {
  auto st = fsutil::LstatIfPresent(path);
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  return st->has_value();
}

}  // namespace

Error RemoveFile(const std::string& path) {
  auto dir = fsutil::Root::Open(pathx::Dir(path));
  if (!dir.ok()) return dir.error();
  return dir->Remove(pathx::Base(path));
}

Error RemoveFileIfPresent(const std::string& path) {
  Error e = RemoveFile(path);
  return e && !fsutil::IsNotExist(e) ? e : Error();
}

const Error& ErrLockFileOpen() {
  static const Error e = Error::Sentinel("binaryupdate: update lock file could not be opened");
  return e;
}

Result<WrittenFile> WriteExclusive(const std::string& dir, std::string_view prefix,
                                   std::string_view suffix, std::string_view data, uint32_t mode,
                                   const FileStepTexts& texts) {
  auto made = ActiveHandoffOS().createExclusive(dir, prefix, suffix, mode);
  if (!made.ok()) return Errorf("{}: {}", texts.create, made.error());
  WrittenFile out{made->path};
  auto fail = [&](std::string_view what, const Error& e) -> Error {
    (void)made->file->Close();
    (void)RemoveFile(made->path);
    return Errorf("{}: {}", what, e);
  };
  if (Error e = made->file->Write(data)) return fail(texts.write, e);
  if (Error e = made->file->Sync()) return fail(texts.sync, e);
  if (Error e = made->file->Close()) {
    (void)RemoveFile(made->path);
    return Errorf("{}: {}", texts.close, e);
  }
  return out;
}

bool UpdateLockHeldElsewhere(const Error& err) {
  if (errors::Is(err, lockhome::ErrLocked())) return true;
  const uint32_t code = fsutil::WinCodeOf(err);
  return code == fsutil::kWinLockViolation || code == fsutil::kWinIoPending;
}

Result<UpdateLock> LockWindowsUpdateTarget(const ctx::Context& ctx, const std::string& target,
                                           LockWait mode) {
  auto lock = ActiveHandoffOS().lockByte(ctx, UpdateLockPath(target), mode == LockWait::kBlocking);
  if (lock.ok()) return std::move(*lock);
  if (errors::Is(lock.error(), ErrLockFileOpen()))
    return Errorf("binaryupdate: open Windows update lock: {}", lock.error());
  return Errorf("binaryupdate: acquire Windows update lock: {}", lock.error());
}

Result<TriedLock> TryLockWindowsUpdateTarget(const std::string& target) {
  auto lock = LockWindowsUpdateTarget(ctx::Context::Background(), target, LockWait::kFailImmediately);
  TriedLock out;
  if (lock.ok()) {
    out.lock = std::move(*lock);
    out.acquired = true;
    return out;
  }
  if (UpdateLockHeldElsewhere(lock.error())) return out;
  return lock.error();
}

Result<UpdateLock> AcquireWindowsUpdateLockContext(const ctx::Context& ctx,
                                                   const std::string& target) {
  auto ended = [&] { return Errorf("binaryupdate: acquire Windows update lock: {}", ctx.Err()); };
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (ctx.Done()) return ended();
    auto tried = TryLockWindowsUpdateTarget(target);
    if (!tried.ok()) return Errorf("binaryupdate: acquire Windows update lock: {}", tried.error());
    if (tried->acquired) {
      if (ctx.Done()) return ended();
      return std::move(tried->lock);
    }
    if (attempt < kAttempts && ActiveHandoffOS().pause(ctx, kAttemptPause)) return ended();
  }
  return Error::New(fmt::format(
      "binaryupdate: acquire Windows update lock remained locked after {} attempts", kAttempts));
}

Result<Replacement> ReplaceWindowsFileWithBackup(const std::string& target_in,
                                                 const std::string& backup_in,
                                                 std::string_view data, uint32_t mode) {
  ZV_ASSIGN_OR_RETURN(std::string target, AbsolutePath(target_in));
  const HandoffOS& os = ActiveHandoffOS();
  ZV_ASSIGN_OR_RETURN(WrittenFile temp,
                      WriteExclusive(pathx::Dir(target), kReplacementPrefix, ".tmp", data, mode,
                                     {"binaryupdate: create Windows replacement temp",
                                      "binaryupdate: write Windows replacement temp",
                                      "binaryupdate: sync Windows replacement temp",
                                      "binaryupdate: close Windows replacement temp"}));
  auto dropTemp = [&] { (void)RemoveFile(temp.path); };
  Error stat_err;
  const bool present = TargetPresent(target, &stat_err);
  if (stat_err) {
    dropTemp();
    return Errorf("binaryupdate: inspect Windows target: {}", stat_err);
  }
  Replacement r;
  if (!present) {
    if (Error e = os.moveNoReplace(temp.path, target)) {
      dropTemp();
      return Errorf("binaryupdate: move Windows replacement into place: {}", e);
    }
    r.rollback = [target]() -> Error {
      if (Error e = RemoveFileIfPresent(target))
        return Errorf("{}: remove Windows replacement: {}", ErrRollbackFailed(), e.Message());
      return {};
    };
    r.cleanup = [] {};
    return r;
  }
  std::string backup;
  if (!backup_in.empty()) {
    auto abs = AbsolutePath(backup_in);
    if (!abs.ok()) {
      dropTemp();
      return abs.error();
    }
    backup = *abs;
  } else {
    auto id = NewWindowsTransactionID();
    if (!id.ok()) {
      dropTemp();
      return id.error();
    }
    backup = WindowsCLIBackupPath(target, *id);
  }
  if (Error e = os.moveNoReplace(target, backup)) {
    dropTemp();
    return Errorf("binaryupdate: snapshot Windows target: {}", e);
  }
  if (Error e = os.moveNoReplace(temp.path, target)) {
    Error back = os.moveNoReplace(backup, target);
    dropTemp();
    Error placed = Errorf("binaryupdate: move Windows replacement into place: {}", e);
    if (!back) return placed;
    Error restore = Errorf("{}: restore Windows target after failed replacement: {}",
                           ErrRollbackFailed(), back.Message());
    return Error::Wrapping(placed.Message() + "\n" + restore.Message(), {placed, restore});
  }
  r.rollback = [target, backup]() -> Error {
    if (Error e = RemoveFileIfPresent(target))
      return Errorf("{}: remove Windows replacement: {}", ErrRollbackFailed(), e.Message());
    if (Error e = ActiveHandoffOS().moveNoReplace(backup, target))
      return Errorf("{}: restore Windows backup: {}", ErrRollbackFailed(), e.Message());
    return {};
  };
  r.cleanup = [backup] { (void)RemoveFile(backup); };
  return r;
}

bool IsRetryableWindowsReplacementError(const Error& err) {
  if (!err || errors::Is(err, ErrRollbackFailed())) return false;
  const uint32_t code = fsutil::WinCodeOf(err);
  return code == fsutil::kWinAccessDenied || code == fsutil::kWinSharingViolation ||
         code == fsutil::kWinLockViolation;
}

Error ReplaceWindowsExecutable(const ctx::Context& ctx, const std::string& target,
                               std::string_view expected_sha256, std::string_view data,
                               uint32_t mode) {
  if (expected_sha256.size() != 64)
    return Error::New("binaryupdate: invalid expected target preimage");
  if (mode == 0) mode = 0755;
  ZV_ASSIGN_OR_RETURN(UpdateLock lock, AcquireWindowsUpdateLockContext(ctx, target));
  auto current = fsutil::ReadFile(target);
  if (!current.ok()) return Errorf("binaryupdate: read live target under lock: {}", current.error());
  const std::string have = digest::Sha256Hex(*current);
  if (EqualFoldHex(have, digest::Sha256Hex(data))) return {};
  if (!EqualFoldHex(have, expected_sha256))
    return Errorf("{}: target executable changed concurrently from {} to {}",
                  ErrConcurrentUpdate(), std::string(expected_sha256), have);
  auto ended = [&] { return Errorf("binaryupdate: replace Windows executable: {}", ctx.Err()); };
  if (ctx.Done()) return ended();
  Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (ctx.Done()) return ended();
    auto r = ReplaceWindowsFileWithBackup(target, "", data, mode);
    if (r.ok()) {
      r->cleanup();
      return {};
    }
    last = r.error();
    if (!IsRetryableWindowsReplacementError(last))
      return Errorf("binaryupdate: replace Windows executable: {}", last);
    if (attempt < kAttempts && ActiveHandoffOS().pause(ctx, kAttemptPause)) return ended();
  }
  return Errorf("binaryupdate: replace Windows executable remained locked: {}", last);
}

}  // namespace zv::binaryupdate

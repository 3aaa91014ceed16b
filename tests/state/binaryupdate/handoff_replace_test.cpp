#include <gtest/gtest.h>

#include <string>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "state/binaryupdate/handoff.h"
#include "support/testenv.h"
#include "state/binaryupdate/handoff_support.h"

namespace zv::binaryupdate {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

const ctx::Context& Ctx() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

// Fails the moves that match, with a Windows error, as often as asked (-1
// for always); the others go to the real move.
void FailMoves(std::function<bool(const std::string& from, const std::string& to)> match,
               uint32_t code, int times = -1) {
  auto real = ActiveHandoffOS().moveNoReplace;
  auto left = std::make_shared<int>(times);
  ActiveHandoffOS().moveNoReplace = [=](const std::string& from, const std::string& to) -> Error {
    if (match(from, to) && *left != 0) {
      if (*left > 0) --*left;
      return fsutil::NewLinkError("MoveFileEx", from, to, fsutil::WinErr(code));
    }
    return real(from, to);
  };
}

bool IsTemp(const std::string& p) {
  return strutil::HasPrefix(pathx::Base(p), ".zv-update-") && strutil::HasSuffix(p, ".tmp") &&
         !strutil::HasPrefix(pathx::Base(p), ".zv-update-backup-");
}

TEST(HandoffLock, AHeldLockIsNotAcquiredAndTheBoundedWaitGivesUpAfterFifty) {
  SlotGuard slot;
  TempDir dir;
  const std::string target = dir.Join("zv");
  WriteFile(target, "old");
  auto held = LockWindowsUpdateTarget(Ctx(), target, LockWait::kFailImmediately);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  EXPECT_TRUE(Exists(target + ".zv-update.lock"));

  auto tried = TryLockWindowsUpdateTarget(target);
  ASSERT_TRUE(tried.ok()) << tried.error().Message();
  EXPECT_FALSE(tried->acquired);

  auto waited = AcquireWindowsUpdateLockContext(Ctx(), target);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().Message(),
            "binaryupdate: acquire Windows update lock remained locked after 50 attempts");
  EXPECT_EQ(slot.pauses, 49);

  Error in_place = ReplaceWindowsExecutable(Ctx(), target, Sha("old"), "new", 0);
  ASSERT_TRUE(in_place);
  EXPECT_EQ(in_place.Message(),
            "binaryupdate: acquire Windows update lock remained locked after 50 attempts");
  EXPECT_EQ(ReadFile(target), "old");

  held->Release();
  auto again = TryLockWindowsUpdateTarget(target);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->acquired);
}

TEST(HandoffLock, WindowsLockViolationsCountAsHeldOtherFailuresAreErrors) {
  EXPECT_TRUE(UpdateLockHeldElsewhere(fsutil::WinErr(fsutil::kWinLockViolation)));
  EXPECT_TRUE(UpdateLockHeldElsewhere(fsutil::WinErr(fsutil::kWinIoPending)));
  EXPECT_FALSE(UpdateLockHeldElsewhere(fsutil::WinErr(fsutil::kWinAccessDenied)));
  SlotGuard slot;
  ActiveHandoffOS().lockByte = [](const ctx::Context&, const std::string&, bool) -> Result<UpdateLock> {
    return fsutil::WinErr(fsutil::kWinAccessDenied);
  };
  auto tried = TryLockWindowsUpdateTarget("/x/zv.exe");
  ASSERT_FALSE(tried.ok());
  EXPECT_TRUE(strutil::HasPrefix(tried.error().Message(), "binaryupdate: acquire Windows update lock: "))
      << tried.error().Message();
}

TEST(HandoffLock, ACancelledContextEndsTheWait) {
  SlotGuard slot;
  TempDir dir;
  auto c = ctx::WithCancel(Ctx());
  c.cancel();
  auto lock = AcquireWindowsUpdateLockContext(c.ctx, dir.Join("zv"));
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(errors::Is(lock.error(), errors::ErrCanceled())) << lock.error().Message();
  Error r = ReplaceWindowsExecutable(c.ctx, dir.Join("zv"), std::string(64, 'a'), "new", 0);
  EXPECT_TRUE(errors::Is(r, errors::ErrCanceled())) << r.Message();
}

TEST(HandoffReplace, AMissingTargetIsPlacedWithoutBackupAndRolledBackByRemoval) {
  SlotGuard slot;
  TempDir dir;
  const std::string target = dir.Join("zv");
  auto r = ReplaceWindowsFileWithBackup(target, "", "new", 0755);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"zv"}));
  EXPECT_FALSE(r->rollback());
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(HandoffReplace, SwapKeepsABackupUntilCleanupAndRollbackRestoresIt) {
  SlotGuard slot;
  TempDir dir;
  const std::string target = dir.Join("zv");
  WriteFile(target, "old");
  const std::string backup = dir.Join(".zv-update-backup-0123456789abcdef0123456789abcdef.tmp");
  auto r = ReplaceWindowsFileWithBackup(target, backup, "new", 0755);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(ReadFile(backup), "old");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(r->rollback());
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"zv"}));

  // An occupied backup name: the snapshot fails and the target stays.
  WriteFile(backup, "someone else's");
  auto occupied = ReplaceWindowsFileWithBackup(target, backup, "new", 0755);
  ASSERT_FALSE(occupied.ok());
  EXPECT_TRUE(strutil::HasPrefix(occupied.error().Message(), "binaryupdate: snapshot Windows target: "));
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(ReadFile(backup), "someone else's");
  EXPECT_EQ(Names(dir.path()).size(), 2u);
}

TEST(HandoffReplace, AFailedSecondMovePutsTheBackupBackAndAFailedRestoreIsNeverRetried) {
  SlotGuard slot;
  TempDir dir;
  const std::string target = dir.Join("zv");
  WriteFile(target, "old");
  FailMoves([](const std::string& from, const std::string&) { return IsTemp(from); },
            fsutil::kWinSharingViolation);
  auto r = ReplaceWindowsFileWithBackup(target, "", "new", 0755);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(strutil::HasPrefix(r.error().Message(),
                                 "binaryupdate: move Windows replacement into place: "));
  EXPECT_FALSE(errors::Is(r.error(), ErrRollbackFailed()));
  EXPECT_TRUE(IsRetryableWindowsReplacementError(r.error()));
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"zv"}));

  // The move back fails too: the backup stays, the target is missing.
  ActiveHandoffOS().moveNoReplace = slot.saved.moveNoReplace;
  FailMoves([&](const std::string&, const std::string& to) { return to == target; },
            fsutil::kWinSharingViolation);
  auto lost = ReplaceWindowsFileWithBackup(target, "", "new", 0755);
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(errors::Is(lost.error(), ErrRollbackFailed())) << lost.error().Message();
  EXPECT_TRUE(strutil::Contains(lost.error().Message(),
                                "binaryupdate: rollback failed: restore Windows target after failed "
                                "replacement: "));
  EXPECT_FALSE(IsRetryableWindowsReplacementError(lost.error()));
  EXPECT_FALSE(Exists(target));
  ASSERT_EQ(Names(dir.path()).size(), 1u);
  EXPECT_TRUE(strutil::HasPrefix(Names(dir.path())[0], ".zv-update-backup-"));
}

TEST(HandoffReplace, InPlaceReplacementChecksTheTargetAndRetriesSharingViolations) {
  SlotGuard slot;
  TempDir dir;
  const std::string target = dir.Join("zv");
  WriteFile(target, "theirs");
  Error changed = ReplaceWindowsExecutable(Ctx(), target, Sha("old"), "new", 0);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(errors::Is(changed, ErrConcurrentUpdate()));
  EXPECT_EQ(changed.Message(), "binaryupdate: concurrent update detected: target executable changed "
                               "concurrently from " +
                                   Sha("old") + " to " + Sha("theirs"));
  EXPECT_EQ(ReplaceWindowsExecutable(Ctx(), target, "short", "new", 0).Message(),
            "binaryupdate: invalid expected target preimage");

  // Already the new bytes: success, nothing touched.
  WriteFile(target, "new");
  EXPECT_FALSE(ReplaceWindowsExecutable(Ctx(), target, Sha("old"), "new", 0));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"zv", "zv.zv-update.lock"}));

  WriteFile(target, "old");
  FailMoves([](const std::string& from, const std::string&) { return IsTemp(from); },
            fsutil::kWinSharingViolation);
  Error locked = ReplaceWindowsExecutable(Ctx(), target, Sha("old"), "new", 0);
  ASSERT_TRUE(locked);
  EXPECT_TRUE(strutil::HasPrefix(locked.Message(),
                                 "binaryupdate: replace Windows executable remained locked: "))
      << locked.Message();
  EXPECT_EQ(slot.pauses, 49);
  EXPECT_EQ(ReadFile(target), "old");

  // Once the file is let go, the next run replaces it.
  slot.pauses = 0;
  ActiveHandoffOS().moveNoReplace = slot.saved.moveNoReplace;
  FailMoves([](const std::string& from, const std::string&) { return IsTemp(from); },
            fsutil::kWinSharingViolation, 2);
  EXPECT_FALSE(ReplaceWindowsExecutable(Ctx(), target, Sha("old"), "new", 0));
  EXPECT_EQ(slot.pauses, 2);
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"zv", "zv.zv-update.lock"}));
}

}  // namespace
}  // namespace zv::binaryupdate

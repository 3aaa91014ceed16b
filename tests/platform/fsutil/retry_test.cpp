/*
 * Drives the retry policy for renames and reads, the atomic rename built on it, and the long-path
 * rewriting, with Windows error codes produced by stubs. FakeClock replaces the clock of the
 * policy, so waits are recorded and take no real time. FakeWindows supplies the platform calls and
 * counts them, which shows whether a rename was retried, fell back to the POSIX replace or gave up
 * at once.
 */
#include "platform/fsutil/retry.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/winnames.h"

namespace zv::fsutil {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A clock that only moves when the policy sleeps.
class FakeClock {
 public:
  // The installed callbacks hold this object's address, so it must stay in place until the
  // destructor puts the old clock back. Sleeping moves now_ forward, which is how the time budget
  // gets used up.
  explicit FakeClock(nanoseconds start) : now_(start) {
    old_ = SwapRetryClock(RetryClock{[this] { return now_; },
                                     [this](nanoseconds d) {
                                       sleeps.push_back(d);
                                       now_ += d;
                                     }});
  }
  ~FakeClock() { SwapRetryClock(old_); }
  nanoseconds now_;
  std::vector<nanoseconds> sleeps;

 private:
  RetryClock old_;
};

constexpr nanoseconds kEpoch = std::chrono::seconds(1'700'000'000);

TEST(RetryPolicy, SharingViolationRunsAtMostTwentyTimesWithinFourSeconds) {
  // Nanoseconds that make the jitter as large as it gets for small waits.
  FakeClock clock(kEpoch + nanoseconds(4'999'999));
  int attempts = 0;
  Error err = RetryTransientRename([&] {
    ++attempts;
    return WinErr(kWinSharingViolation);
  });
  EXPECT_EQ(WinCodeOf(err), kWinSharingViolation);
  // Twenty attempts would need nineteen full waits, at least 375 + 15 * 350 = 5625 ms, so the four
  // seconds run out first.
  EXPECT_LE(attempts, 20);
  // A wait lies between two attempts, and none follows the last.
  ASSERT_EQ(clock.sleeps.size(), static_cast<size_t>(attempts - 1));
  const milliseconds base[] = {milliseconds(25), milliseconds(50), milliseconds(100),
                               milliseconds(200), milliseconds(350)};
  nanoseconds total{0};
  for (size_t i = 0; i < clock.sleeps.size(); ++i) {
    total += clock.sleeps[i];
    if (i < 5) {
      EXPECT_GE(clock.sleeps[i], base[i]) << i;
      EXPECT_LE(clock.sleeps[i], base[i] + base[i] / 5) << i;
    } else if (total < std::chrono::seconds(4)) {
      // total already includes this wait. The one that brings it to four seconds may be cut short,
      // so the lower bound holds only before that point.
      EXPECT_GE(clock.sleeps[i], milliseconds(350)) << i;
    }
    // 420 ms is the longest step of 350 ms plus a fifth of it as jitter.
    EXPECT_LE(clock.sleeps[i], milliseconds(420)) << i;
  }
  EXPECT_LE(total, std::chrono::seconds(4));
  // Stopping with more than one longest wait left would mean giving up too early.
  EXPECT_GE(total, std::chrono::seconds(4) - milliseconds(420));
}

TEST(RetryPolicy, JitterComesFromTheClockNanoseconds) {
  FakeClock clock(kEpoch + nanoseconds(7));
  // Jitter is the clock value modulo a fifth of the wait plus one. For 25 ms the divisor is
  // 5,000,001, which leaves 68,007 for this start, so the wait is 25,068,007 ns.
  const nanoseconds jitter((kEpoch + nanoseconds(7)).count() %
                           (nanoseconds(milliseconds(25)).count() / 5 + 1));
  int attempts = 0;
  Error err =
      RetryTransientRename([&] { return ++attempts < 2 ? WinErr(kWinLockViolation) : Error(); });
  EXPECT_FALSE(err);
  EXPECT_EQ(attempts, 2);
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], milliseconds(25) + jitter);
}

TEST(RetryPolicy, NonTransientErrorsAreNotRetried) {
  FakeClock clock(kEpoch);
  for (Error e : {WinErr(kWinFileNotFound), Errno(ENOENT), Errno(EACCES), Error::New("other")}) {
    int attempts = 0;
    Error err = RetryTransientRename([&] {
      ++attempts;
      return e;
    });
    // Comparing nodes shows that the very same error comes back, with nothing wrapped around it.
    EXPECT_EQ(err.node(), e.node());
    EXPECT_EQ(attempts, 1) << e.Message();
  }
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(RetryPolicy, TransientCodesAreFoundAnywhereInTheChain) {
  EXPECT_TRUE(RenameIsTransient(WinErr(kWinAccessDenied)));
  EXPECT_TRUE(RenameIsTransient(NewLinkError("rename", "a", "b", WinErr(kWinSharingViolation))));
  EXPECT_TRUE(
      RenameIsTransient(Errorf("outer: {}", NewPathError("open", "x", WinErr(kWinLockViolation)))));
  EXPECT_FALSE(RenameIsTransient(WinErr(kWinFileNotFound)));
  // EBUSY also speaks of something in use, but it is not a Windows code and is not retried. Nor is
  // an empty error, which means success.
  EXPECT_FALSE(RenameIsTransient(Errno(EBUSY)));
  EXPECT_FALSE(RenameIsTransient(Error()));
}

TEST(RetryPolicy, StopMarkerEndsAtOnceAndUnwraps) {
  FakeClock clock(kEpoch);
  int attempts = 0;
  // Access denied is transient by itself, so the single attempt below is due to the stop marker
  // alone.
  Error inner = WinErr(kWinAccessDenied);
  Error err = RetryTransientRename([&] {
    ++attempts;
    return RenameStop(inner);
  });
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(UnwrapRenameStop(err).node(), inner.node());
  EXPECT_EQ(UnwrapRenameStop(err).Message(), "Access is denied.");
  Error plain = Error::New("x");
  // An error without the marker passes through unchanged.
  EXPECT_EQ(UnwrapRenameStop(plain).node(), plain.node());
}

// A Windows-like platform: MoveFileExW fails with a sharing violation while
// someone holds the destination; the POSIX-semantics replace may still work.
struct FakeWindows {
  // The two counters tell a test which way of replacing was taken, and how often.
  int moves = 0;
  int posix = 0;
  bool posix_works = true;
  // Answers for lstat by path; a path not entered here is reported as not found.
  std::map<std::string, FileInfo> files;
  // The callbacks capture this, so the FakeWindows must outlive the platform it returns.
  ReplacePlatform platform() {
    return ReplacePlatform{
        [this](const std::string&, const std::string&) {
          ++moves;
          return WinErr(kWinSharingViolation);
        },
        [this](const std::string& p) -> Result<FileInfo> {
          auto it = files.find(p);
          if (it == files.end()) return NewPathError("lstat", p, WinErr(kWinFileNotFound));
          return it->second;
        },
        [this](const std::string&, const std::string&, const std::string&) {
          ++posix;
          return posix_works ? Error() : WinErr(kWinSharingViolation);
        },
        [](const std::string& p) { return p; },
        [](const std::string&) -> Result<std::string> { return std::string(); },
    };
  }
};

FileInfo Info(uint32_t mode) {
  FileInfo fi;
  fi.mode = mode;
  return fi;
}

TEST(RenameAtomic, TransientErrorFallsBackToPosixReplace) {
  FakeClock clock(kEpoch);
  FakeWindows w;
  w.files["C:/d/dest"] = Info(0100644);
  EXPECT_FALSE(RenameAtomic(w.platform(), "C:/d/.zv-tmp.dest.tmp-1", "C:/d/dest"));
  // One failed move, then one POSIX replace that works, so no wait is needed.
  EXPECT_EQ(w.moves, 1);
  EXPECT_EQ(w.posix, 1);
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(RenameAtomic, ReadOnlyFileOrDirectoryInTheWayFailsAtOnce) {
  // The first mode is a regular file without any write bit, the second a directory.
  for (uint32_t mode : {0100444u, 040755u}) {
    FakeClock clock(kEpoch);
    FakeWindows w;
    w.files["C:/d/dest"] = Info(mode);
    Error err = RenameAtomic(w.platform(), "C:/d/tmp", "C:/d/dest");
    ASSERT_TRUE(err);
    EXPECT_EQ(w.moves, 1);
    // The sharing violation would normally be retried, but what stands at the destination rules
    // out both the fallback and the waiting.
    EXPECT_EQ(w.posix, 0);
    EXPECT_TRUE(clock.sleeps.empty());
    const LinkError* le = errors::As<LinkError>(err);
    ASSERT_NE(le, nullptr);
    EXPECT_EQ(le->op, "rename");
    EXPECT_EQ(err.Message(),
              "rename C:/d/tmp C:/d/dest: The process cannot access the file because it is being "
              "used by another process.");
  }
}

TEST(RenameAtomic, PosixReplaceNeedsTheSameDirectoryElseRetriesUntilBudget) {
  FakeClock clock(kEpoch);
  FakeWindows w;
  // The two paths lie in different folders, so the POSIX replace is never called and the move is
  // repeated until the budget ends. The caller gets the sharing violation; the reason for skipping
  // the fallback shows only when RenameReplacingPOSIX is called directly.
  Error err = RenameAtomic(w.platform(), "C:/a/tmp", "C:/b/dest");
  ASSERT_TRUE(err);
  EXPECT_EQ(w.posix, 0);
  EXPECT_GT(w.moves, 1);
  EXPECT_LE(w.moves, 20);
  EXPECT_EQ(WinCodeOf(err), kWinSharingViolation);
  EXPECT_EQ(RenameReplacingPOSIX(w.platform(), "C:/a/tmp", "C:/b/dest").Message(),
            "fsutil: POSIX replace needs tmp beside dest");
}

TEST(ReadFileSharingReplace, RetriesBrieflyLockedFileAndWrapsNonPathErrors) {
  FakeClock clock(kEpoch);
  int reads = 0;
  ReplacePlatform p = HostReplacePlatform();
  p.read_share_all = [&](const std::string&) -> Result<std::string> {
    // Two violations, then success on the third read.
    if (++reads < 3) return WinErr(kWinSharingViolation);
    return std::string("data");
  };
  auto r = ReadFileSharingReplace(p, "C:/x/state.json");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "data");
  EXPECT_EQ(reads, 3);

  p.read_share_all = [](const std::string&) -> Result<std::string> {
    return WinErr(kWinFileNotFound);
  };
  auto missing = ReadFileSharingReplace(p, "C:/x/state.json");
  ASSERT_FALSE(missing.ok());
  // The stub returns a bare code without a path, so the operation and the path are added around
  // it. IsNotExist still has to find the code underneath.
  EXPECT_EQ(missing.error().Message(),
            "open C:/x/state.json: The system cannot find the file specified.");
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(ExtendedLengthPath, Forms) {
  // Stands in for the system call that makes a path absolute: a drive letter or a leading
  // backslash counts as absolute, anything else is placed below C:\work, and "bad:" fails.
  auto abs = [](std::string_view p) -> Result<std::string> {
    if (p.substr(0, 4) == "bad:") return Error::New("cannot make absolute");
    if (p.size() > 1 && (p[1] == ':' || p[0] == '\\')) return std::string(p);
    return "C:\\work\\" + std::string(p);
  };
  // This tail alone reaches the classic Windows path limit of 260, so every case that uses it is a
  // long path.
  std::string long_tail(260, 'x');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\short\\file", "C:\\short\\file"},
      {"rel\\file", "rel\\file"},
      {"C:\\" + long_tail, "\\\\?\\C:\\" + long_tail},
      {long_tail, "\\\\?\\C:\\work\\" + long_tail},
      {"\\\\server\\share\\" + long_tail, "\\\\?\\UNC\\server\\share\\" + long_tail},
      {"\\\\?\\C:\\" + long_tail, "\\\\?\\C:\\" + long_tail},
      {"//./pipe/x", "//./pipe/x"},
      {"\\??\\C:\\x", "\\??\\C:\\x"},
      {"bad:" + long_tail, "bad:" + long_tail},
  };
  // Short paths stay as they are, even relative ones. Long ones are made absolute and prefixed,
  // and a share trades its two leading backslashes for the UNC form. Paths already in a device or
  // NT form are left alone, and so is a path that cannot be made absolute.
  for (const Case& c : cases) EXPECT_EQ(ExtendedLengthPath(c.in, abs), c.want) << c.in;
  EXPECT_TRUE(IsNTNamespacePath("\\\\?\\x"));
  EXPECT_TRUE(IsNTNamespacePath("/\\./x"));
  // The separator after the question mark is part of the prefix, so three characters are not
  // enough. Above, slashes of both kinds may be mixed.
  EXPECT_FALSE(IsNTNamespacePath("\\\\?"));
  EXPECT_FALSE(IsNTNamespacePath("\\\\server\\share"));
}

}  // namespace
}  // namespace zv::fsutil

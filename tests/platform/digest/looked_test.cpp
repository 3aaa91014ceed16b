/*
 * Pins when a stored digest may stand in for a file without reading it again. The table works on
 * made-up looks: each row copies the look the digest was taken under, may alter one thing in the
 * copy, and asks StillHolds about the pair. The last test does the same with a real file, where
 * the order is look, clock, hash, then a fresh look to compare.
 */
#include "platform/digest/looked.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/digest/sha256.h"
#include "support/filelook.h"
#include "support/testenv.h"

namespace zv::digest {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;

// Builds a time from whole seconds and a nanosecond part, so At(1000, 340000000) is 1000.34 s
// after the epoch. It compiles only where the system clock ticks in nanoseconds or finer, as the
// conversion may not lose digits.
Time At(int64_t s, int64_t ns) { return Time(seconds(s) + nanoseconds(ns)); }

// Size, device and inode are fixed, so two looks made here differ in their stamps alone until a
// row changes something.
fsutil::FileInfo Look(Time mtime, Time ctime) {
  fsutil::FileInfo fi;
  fi.mode = S_IFREG | 0644;
  fi.size = 880;
  fi.mtime = mtime;
  fi.ctime = ctime;
  fi.dev = 7;
  fi.ino = 42;
  return fi;
}

// What the digest was taken under, what the file looks like now, and
// whether the digest may stand for it.
TEST(StillHolds, OnlyAnUnchangedLookWhoseChangeTimePredatesTheReadByAStep) {
  // The trailing zeros of the stamps set the step. These go down to single nanoseconds, so a read
  // 1 ns after the change time is enough; whole has no fraction and needs 2 s; hundredths ends in
  // seven zeros and needs 10 ms.
  const fsutil::FileInfo ns = Look(At(1000, 123456789), At(1000, 223456781));
  const fsutil::FileInfo whole = Look(At(1000, 0), At(1002, 0));
  const fsutil::FileInfo hundredths = Look(At(1000, 340000000), At(1000, 120000000));
  struct Case {
    const char* name;
    fsutil::FileInfo was;
    Time hashed;
    // Null means the file still looks as it did.
    std::function<void(fsutil::FileInfo&)> change;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"unchanged, read well after", ns, ns.ctime + seconds(1), nullptr, true},
      {"unchanged, read a nanosecond after", ns, ns.ctime + nanoseconds(1), nullptr, true},
      {"read in the very tick of the change", ns, ns.ctime, nullptr, false},
      {"read before the change time", ns, ns.ctime - milliseconds(3), nullptr, false},
      {"other inode", ns, ns.ctime + seconds(1), [](fsutil::FileInfo& f) { f.ino++; }, false},
      {"other device", ns, ns.ctime + seconds(1), [](fsutil::FileInfo& f) { f.dev++; }, false},
      {"other size", ns, ns.ctime + seconds(1), [](fsutil::FileInfo& f) { f.size--; }, false},
      {"other mode", ns, ns.ctime + seconds(1), [](fsutil::FileInfo& f) { f.mode ^= 0100; }, false},
      {"other mtime", ns, ns.ctime + seconds(1),
       [](fsutil::FileInfo& f) { f.mtime += nanoseconds(1); }, false},
      {"same mtime, other change time", ns, ns.ctime + seconds(1),
       [](fsutil::FileInfo& f) { f.ctime += milliseconds(4); }, false},
      {"now a link", ns, ns.ctime + seconds(1),
       [](fsutil::FileInfo& f) { f.mode = S_IFLNK | 0777; }, false},
      {"whole seconds: within two seconds", whole, whole.ctime + milliseconds(1999), nullptr,
       false},
      {"whole seconds: two seconds after", whole, whole.ctime + seconds(2), nullptr, true},
      {"hundredths: within one", hundredths, hundredths.ctime + milliseconds(9), nullptr, false},
      {"hundredths: one after", hundredths, hundredths.ctime + milliseconds(10), nullptr, true},
  };
  for (const Case& c : cases) {
    fsutil::FileInfo now = c.was;
    if (c.change) c.change(now);
    LookedDigest d{std::string(64, 'a'), c.was, c.hashed};
    EXPECT_EQ(StillHolds(d, now), c.holds) << c.name;
  }
  EXPECT_FALSE(StillHolds(LookedDigest{"", ns, ns.ctime + seconds(1)}, ns)) << "no digest";
}

// A real file: its digest holds while it is left alone, and no longer once
// its bytes change, even with the same size and its old mtime put back.
TEST(StillHolds, ARewriteThatKeepsSizeAndMtimeIsToldByTheChangeTime) {
  zv::testing::TempDir dir;
  const std::string path = dir.Join("f.txt");
  zv::testing::WriteFile(path, "first bytes\n");
  zv::testing::WaitUntilLookSettles(path);
  auto look = fsutil::Lstat(path);
  ASSERT_TRUE(look.ok());
  // The look and the clock are both taken before the bytes are read. A write during the hashing
  // then gets a change time that is not earlier than the recorded read, or a look that differs.
  LookedDigest d{"", *look, HashClock()};
  auto sum = Sha256File(path);
  ASSERT_TRUE(sum.ok());
  d.sha256 = *sum;

  auto same = fsutil::Lstat(path);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(StillHolds(d, *same));

  // Both texts are 12 bytes long, so the size cannot give the rewrite away.
  zv::testing::RewriteKeepingSizeAndMtime(path, "FIRST BYTES\n");
  auto now = fsutil::Lstat(path);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->mtime, look->mtime);
  EXPECT_FALSE(StillHolds(d, *now));
}

}  // namespace
}  // namespace zv::digest

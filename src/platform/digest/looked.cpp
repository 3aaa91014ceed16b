/*
 * Decides whether a digest taken earlier can be used again without reading the file. The look and
 * HashClock() are taken before the read; StillHolds later compares that look with a fresh one.
 * TimeStep supplies the margin that must lie between the file's change time and the start of the
 * read.
 */
#include "platform/digest/looked.h"

#include <time.h>

namespace zv::digest {

std::chrono::system_clock::time_point HashClock() {
  struct timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return std::chrono::system_clock::now();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

namespace {

int64_t FractionNs(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const int64_t frac = ns % 1000000000;
  // The remainder keeps its sign, so a time before 1970 needs the shift: -300000000 becomes
  // 700000000.
  return frac < 0 ? frac + 1000000000 : frac;
}

}  // namespace

std::chrono::nanoseconds TimeStep(const fsutil::FileInfo& look) {
  const int64_t m = FractionNs(look.mtime);
  const int64_t c = FractionNs(look.ctime);
  if (m == 0 && c == 0) return std::chrono::seconds(2);
  // Grows tenfold while both fractions stay divisible: 120000000 and 450000000 both divide by
  // 10000000 but not by 100000000, so the step is 10 ms.
  int64_t step = 1;
  while (step < 1000000000 && m % (step * 10) == 0 && c % (step * 10) == 0) step *= 10;
  return std::chrono::nanoseconds(step);
}

bool StillHolds(const LookedDigest& d, const fsutil::FileInfo& now) {
  const fsutil::FileInfo& was = d.look;
  if (d.sha256.empty() || !now.IsRegular() || now.IsSymlink()) return false;
  if (!fsutil::SameFile(was, now) || was.mode != now.mode || was.size != now.size ||
      was.mtime != now.mtime || was.ctime != now.ctime)
    return false;
  return was.ctime + TimeStep(was) <= d.hashedAt;
}

}  // namespace zv::digest

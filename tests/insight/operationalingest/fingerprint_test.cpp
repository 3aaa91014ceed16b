/*
 * Checks how a transcript's changes since the last checkpoint are recognised without reading it
 * whole. A fingerprint holds the size, the modification time and hashes of the first and last 64
 * bytes. The tests fingerprint a file, store that in a checkpoint, rewrite the file and have
 * Classify compare the two. Classify sees only fingerprints, so its "appended" is a first guess
 * that ConfirmAppended settles by going back to the file. Reopening a byte range is covered as
 * well.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fsutil/file.h"
#include "insight/operationalingest/ingest.h"
#include "support/testenv.h"

namespace zv::operationalingest {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Lstat describes the path itself and doesn't follow a link. On failure the test is marked failed
// and an empty fingerprint returned, so that callers need no check.
Fingerprint fingerprintOf(const std::string& path) {
  auto info = fsutil::Lstat(path);
  EXPECT_TRUE(info.ok());
  auto fp = ComputeFingerprint(path, *info);
  EXPECT_TRUE(fp.ok()) << fp.error().Message();
  return fp.ok() ? *fp : Fingerprint{};
}

// The offset equals the size, as after a batch that read the file to its end.
Checkpoint stored(const Fingerprint& fp, uint32_t version = 1) {
  Checkpoint c;
  c.ParserVersion = version;
  c.ByteOffset = fp.SizeBytes;
  c.FP = fp;
  return c;
}

TEST(Fingerprint, SentinelWindows) {
  TempDir d;
  const std::string p = d.Join("t.jsonl");
  WriteFile(p, "");
  Fingerprint empty = fingerprintOf(p);
  EXPECT_EQ(empty.SizeBytes, 0);
  EXPECT_EQ(empty.HeadSentinel, SentinelHash(""));
  // Files of up to 64 bytes have one window for both ends, so the two hashes are equal.
  EXPECT_EQ(empty.TailSentinel, empty.HeadSentinel);

  const std::string b64(64, 'a');
  WriteFile(p, b64);
  Fingerprint exact = fingerprintOf(p);
  EXPECT_EQ(exact.HeadSentinel, SentinelHash(b64));
  EXPECT_EQ(exact.TailSentinel, exact.HeadSentinel);

  std::string b65 = b64 + "z";
  // A distinct first and last byte show the windows' places: head is bytes 0 to 63, tail bytes 1
  // to 64.
  b65[0] = 'x';
  WriteFile(p, b65);
  Fingerprint longer = fingerprintOf(p);
  EXPECT_EQ(longer.HeadSentinel, SentinelHash(b65.substr(0, 64)));
  EXPECT_EQ(longer.TailSentinel, SentinelHash(b65.substr(1, 64)));
  EXPECT_GT(longer.ModTimeUnixNano, 0);
  EXPECT_TRUE(longer.PhysicalID.empty());
}

TEST(Fingerprint, RefusesWhatIsNotARegularFile) {
  TempDir d;
  WriteFile(d.Join("real.jsonl"), "x\n");
  ASSERT_EQ(::symlink(d.Join("real.jsonl").c_str(), d.Join("link.jsonl").c_str()), 0);
  // The link points to a regular file and is refused all the same, as is the folder.
  for (const std::string& p : {d.Join("link.jsonl"), d.path()}) {
    auto info = fsutil::Lstat(p);
    ASSERT_TRUE(info.ok());
    auto fp = ComputeFingerprint(p, *info);
    ASSERT_FALSE(fp.ok());
    EXPECT_TRUE(errors::Is(fp.error(), ErrUnsafeSource())) << fp.error().Message();
    EXPECT_NE(fp.error().Message().find("is not a regular file"), std::string::npos);
    // Reopening is given no file information, so it has to make the same check on its own.
    auto r = ReopenBoundedFile(p, 0, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::Is(r.error(), ErrUnsafeSource()));
  }
}

TEST(Fingerprint, ChangeClasses) {
  const std::string line(80, 'l');
  struct Case {
    const char* name;
    std::string before, after;
    uint32_t stored_version;
    std::string want;
  };
  // The head decides first: if it differs, the file is replaced. A file under 64 bytes is hashed
  // whole, so growing from 30 to 100 bytes also changes its head. With the same head, a smaller
  // size is truncated, and a larger size or another tail is appended. The version case stores 2
  // against the current 1 with identical content, so a version difference alone is enough.
  const std::vector<Case> cases = {
      {"grown past 64 bytes", line + "\n", line + "\n" + "more\n", 1, "appended"},
      {"short file grown changes its head window", std::string(30, 's'),
       std::string(30, 's') + std::string(70, 't'), 1, "replaced"},
      {"same size, new last bytes", line + "\n" + std::string(70, 'a'),
       line + "\n" + std::string(70, 'b'), 1, "appended"},
      {"new first line", line + "\n", "X" + line.substr(1) + "\nmore\n", 1, "replaced"},
      {"cut short with the same head", line + "\n" + line + "\n", line + "\n", 1, "truncated"},
      {"rewritten identically", line + "\n", line + "\n", 1, "unchanged"},
      {"older parser", line + "\n", line + "\n", 2, "parser-version-bump"},
  };
  for (const Case& c : cases) {
    TempDir d;
    const std::string p = d.Join("s.jsonl");
    WriteFile(p, c.before);
    Checkpoint cp = stored(fingerprintOf(p), c.stored_version);
    WriteFile(p, c.after);
    EXPECT_EQ(Classify(fingerprintOf(p), 1, cp), c.want) << c.name;
  }
  // A checkpoint that was never filled in stands for a source not seen before.
  EXPECT_EQ(Classify(Fingerprint{}, 1, Checkpoint{}), "new");
}

TEST(Fingerprint, TouchedFileIsUnchanged) {
  TempDir d;
  const std::string p = d.Join("s.jsonl");
  WriteFile(p, std::string(100, 'q'));
  Checkpoint cp = stored(fingerprintOf(p));
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  Fingerprint now = fingerprintOf(p);
  // This makes sure the time really changed; otherwise the next check would prove nothing.
  EXPECT_NE(now.ModTimeUnixNano, cp.FP.ModTimeUnixNano);
  EXPECT_EQ(Classify(now, 1, cp), "unchanged");
}

// The old file has 118 bytes, so its tail hash covers bytes 54 to 117. After a true append those
// bytes are still there. The redacted file has 123 bytes and the same head, so Classify says
// appended again, but that range now holds other text.
TEST(Fingerprint, AppendedIsConfirmedOnlyWhenTheOldEndIsIntact) {
  TempDir d;
  const std::string p = d.Join("s.jsonl");
  const std::string head(100, 'h');
  WriteFile(p, head + "secret-value-here\n");
  Checkpoint cp = stored(fingerprintOf(p));
  WriteFile(p, head + "secret-value-here\nnext line\n");
  ASSERT_EQ(Classify(fingerprintOf(p), 1, cp), "appended");
  auto grew = ConfirmAppended(p, cp);
  ASSERT_TRUE(grew.ok());
  EXPECT_TRUE(*grew);
  // Redacted in place and grown: same head, longer, but the old end moved.
  WriteFile(p, head + "[redacted-longer-text]\n");
  ASSERT_EQ(Classify(fingerprintOf(p), 1, cp), "appended");
  grew = ConfirmAppended(p, cp);
  ASSERT_TRUE(grew.ok());
  EXPECT_FALSE(*grew);
}

TEST(Fingerprint, ReopenReadsTheRange) {
  TempDir d;
  std::string content;
  // Digits repeat every ten bytes, so a range that starts or ends one byte off gives different
  // text.
  for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>('0' + i % 10));
  WriteFile(d.Join("r.jsonl"), content);
  auto readAll = [](BoundedReader& r) {
    std::string out;
    char buf[7];
    // The 7-byte buffer is larger than the 5-byte range, so the reader itself must stop at the
    // range's end. A count of 0 means the end.
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      EXPECT_TRUE(n.ok());
      if (!n.ok() || *n == 0) return out;
      out.append(buf, *n);
    }
  };
  auto five = ReopenBoundedFile(d.Join("r.jsonl"), 10, 5);
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(readAll(**five), content.substr(10, 5));
  // A length of 0 means up to the end of the file, here 90 bytes.
  auto rest = ReopenBoundedFile(d.Join("r.jsonl"), 10, 0);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(readAll(**rest), content.substr(10));
}

}  // namespace
}  // namespace zv::operationalingest

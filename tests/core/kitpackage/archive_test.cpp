/*
 * Runs two readers of a checksummed archive against each other: one returns the whole content with
 * its digest, the other hands the content to a callback and returns only the digest. Tests write
 * an archive and its .sha256 sidecar into a TempDir and expect the same digest, bytes and error
 * text from both. Stream gathers the callback's pieces into one string, so a streamed result can
 * be compared with the bytes on disk. Size limits, files that are not regular and a process that
 * cannot start threads are covered as well.
 */
#include "core/kitpackage/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <random>
#include <string>

#include "base/errors/error.h"
#include "core/remote_registry/registry.h"
#include "support/nothreads.h"
#include "support/testenv.h"

namespace zv::kitpackage {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// The stream form's outcome: the digest and every piece it handed on.
struct Streamed {
  Result<std::string> digest;
  std::string pieces;
};

// The lambda appends by reference while the call runs, so pieces also holds whatever arrived
// before a failure. That lets a test tell a refusal ahead of the first byte from one found later.
Streamed Stream(const std::string& path) {
  Streamed out{std::string(), ""};
  out.digest = StreamVerifiedNeutralArchive(path, [&](std::string_view p) { out.pieces += p; });
  return out;
}

// An archive of size random bytes (from seed) with its checksum sidecar in
// t: the bytes, and their digest as reading the whole file gives it.
void RandomArchive(const TempDir& t, size_t size, uint64_t seed, std::string* bytes,
                   std::string* sha) {
  // The generator's sequence is fixed by the C++ standard, so one seed gives the same bytes in
  // every run and process. The death test below depends on that.
  std::mt19937_64 rng(seed);
  bytes->assign(size, '\0');
  for (char& c : *bytes) c = static_cast<char>(rng());
  WriteFile(t.Join("kit.tar.gz"), *bytes);
  // The digest comes back through sha from this same read, which is why size must stay within the
  // archive limit.
  auto whole = ReadBoundedFile(t.Join("kit.tar.gz"), kMaxNeutralArchiveBytes, sha);
  // A failing ASSERT leaves only this helper, not the test that called it, so callers wrap the
  // call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  WriteFile(t.Join("kit.tar.gz.sha256"), *sha + "  kit.tar.gz\n");
}

// sha256("hello\n")
const std::string kHello = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

// The digest may stand alone, inside whitespace or before a file name. Upper-case hex or 63 digits
// count as no digest at all, while 64 zeros are well formed and so get as far as the comparison,
// where the message names both digests.
TEST(NeutralArchiveTest, SidecarForms) {
  struct Case {
    std::string sidecar;
    std::string want;  // empty: accepted
  } cases[] = {
      {kHello + "  kit.tar.gz\n", ""},
      {kHello, ""},
      {"\n\t" + kHello + "\n", ""},
      {"", "invalid remote registry artifact: neutral package checksum sidecar has no sha256 digest"},
      {"5891B5B522D5DF086D0FF0B110FBD9D21BB4FC7163AF34D08286A2E846F6BE03  kit.tar.gz\n",
       "invalid remote registry artifact: neutral package checksum sidecar has no sha256 digest"},
      {kHello.substr(1), "invalid remote registry artifact: neutral package checksum sidecar has no sha256 digest"},
      {std::string(64, '0'),
       "invalid remote registry artifact: neutral package sha256 " + kHello +
           " does not match its checksum sidecar " + std::string(64, '0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sidecar);
    TempDir t;
    WriteFile(t.Join("kit.tar.gz"), "hello\n");
    WriteFile(t.Join("kit.tar.gz.sha256"), c.sidecar);
    auto r = ReadVerifiedNeutralArchive(t.Join("kit.tar.gz"));
    Streamed s = Stream(t.Join("kit.tar.gz"));
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->sha256, kHello);
      EXPECT_EQ(r->bytes, "hello\n");
      ASSERT_TRUE(s.digest.ok()) << s.digest.error().Message();
      EXPECT_EQ(*s.digest, kHello);
      EXPECT_EQ(s.pieces, "hello\n");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want);
      // The text alone would not show the kind of error; errors::Is checks that the sentinel can
      // still be found in it.
      EXPECT_TRUE(errors::Is(r.error(), remote_registry::ErrInvalidArtifact()));
      // The pieces are left unchecked here, since a mismatch can only be known after the last byte
      // is hashed and the consumer may have received data by then.
      ASSERT_FALSE(s.digest.ok());
      EXPECT_EQ(s.digest.error().Message(), c.want);
      EXPECT_TRUE(errors::Is(s.digest.error(), remote_registry::ErrInvalidArtifact()));
    }
  }
}

// Opening a FIFO for reading normally waits for a writer, and none exists here, so a reader that
// opened it the plain way would hang the test.
TEST(NeutralArchiveTest, MissingAndIrregularFilesAreRefusedWithoutBlocking) {
  TempDir t;
  WriteFile(t.Join("kit.tar.gz"), "hello\n");
  auto missing = ReadVerifiedNeutralArchive(t.Join("kit.tar.gz"));
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 is a prefix test; what follows the prefix is left open.
  EXPECT_EQ(missing.error().Message().rfind("neutral package: read checksum sidecar: ", 0), 0u);

  ASSERT_EQ(mkfifo(t.Join("fifo.tar.gz").c_str(), 0600), 0);
  WriteFile(t.Join("fifo.tar.gz.sha256"), kHello);
  auto fifo = ReadVerifiedNeutralArchive(t.Join("fifo.tar.gz"));
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().Message(),
            "neutral package: read archive: " + t.Join("fifo.tar.gz") + " is not a regular file");

  // Now the sidecar is the FIFO and the archive is the regular file, so both opens are covered.
  ASSERT_EQ(mkfifo(t.Join("side.tar.gz.sha256").c_str(), 0600), 0);
  WriteFile(t.Join("side.tar.gz"), "hello\n");
  auto side = ReadVerifiedNeutralArchive(t.Join("side.tar.gz"));
  ASSERT_FALSE(side.ok());
  EXPECT_EQ(side.error().Message(), "neutral package: read checksum sidecar: " +
                                        t.Join("side.tar.gz.sha256") + " is not a regular file");

  // The same three names go through the streaming form, which must give the same message and hand
  // on nothing.
  for (const char* name : {"kit.tar.gz", "fifo.tar.gz", "side.tar.gz"}) {
    SCOPED_TRACE(name);
    auto whole = ReadVerifiedNeutralArchive(t.Join(name));
    Streamed s = Stream(t.Join(name));
    ASSERT_FALSE(s.digest.ok());
    EXPECT_EQ(s.digest.error().Message(), whole.error().Message());
    EXPECT_EQ(s.pieces, "");
  }

  // A directory is refused for its kind: the message does not mention the limit of 10.
  auto dir = ReadBoundedFile(t.path(), 10);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(), t.path() + " is not a regular file");
}

// The limit is inclusive: 4096 bytes pass a limit of 4096 and 4097 do not.
TEST(NeutralArchiveTest, BoundedReadLimits) {
  TempDir t;
  WriteFile(t.Join("exact"), std::string(4096, 'a'));
  WriteFile(t.Join("over"), std::string(4097, 'a'));
  auto exact = ReadBoundedFile(t.Join("exact"), 4096);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), 4096u);
  auto over = ReadBoundedFile(t.Join("over"), 4096);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "invalid remote registry artifact: " + t.Join("over") +
                                        " exceeds 4096 bytes");
}

TEST(NeutralArchiveTest, ArchiveOfExactlyTheLimitIsRead) {
  TempDir t;
  WriteFile(t.Join("big"), std::string(kMaxNeutralArchiveBytes, 'x'));
  std::string sha;
  auto r = ReadBoundedFile(t.Join("big"), kMaxNeutralArchiveBytes, &sha);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(sha.size(), 64u);
  WriteFile(t.Join("big.sha256"), sha + "  big\n");
  Streamed s = Stream(t.Join("big"));
  ASSERT_TRUE(s.digest.ok()) << s.digest.error().Message();
  EXPECT_EQ(*s.digest, sha);
  EXPECT_EQ(s.pieces, *r);
  // One byte over the limit. The sidecar still holds the old digest, yet the expected error is the
  // size and not a mismatch.
  WriteFile(t.Join("big"), std::string(kMaxNeutralArchiveBytes + 1, 'x'));
  EXPECT_FALSE(ReadBoundedFile(t.Join("big"), kMaxNeutralArchiveBytes).ok());
  Streamed over = Stream(t.Join("big"));
  ASSERT_FALSE(over.digest.ok());
  EXPECT_EQ(over.digest.error().Message(),
            "neutral package: read archive: invalid remote registry artifact: " + t.Join("big") +
                " exceeds 67108864 bytes");
}

// An archive of many pieces, each unlike the others, streams whole and in
// order: the digest is the one of the file read at once, and the consumer
// saw every byte once. Pieces of one repeated byte would hide a piece
// hashed twice, skipped or out of turn.
TEST(NeutralArchiveTest, ManyDistinctPiecesStreamInOrder) {
  TempDir t;
  std::string bytes, sha;
  // 5 * 1048576 + 123 is 5243003, an odd length, so pieces of any even size leave a shorter one at
  // the end.
  ASSERT_NO_FATAL_FAILURE(RandomArchive(t, 5 * (1 << 20) + 123, 35, &bytes, &sha));
  for (int run = 0; run < 3; ++run) {
    Streamed s = Stream(t.Join("kit.tar.gz"));
    ASSERT_TRUE(s.digest.ok()) << s.digest.error().Message();
    EXPECT_EQ(*s.digest, sha);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of five million
    // bytes.
    EXPECT_TRUE(s.pieces == bytes);
  }
  // One byte changed anywhere is a mismatch, the last piece's too.
  bytes.back() ^= 1;
  // The sidecar is not rewritten, so it still names the digest of the unchanged bytes.
  WriteFile(t.Join("kit.tar.gz"), bytes);
  Streamed changed = Stream(t.Join("kit.tar.gz"));
  ASSERT_FALSE(changed.digest.ok());
  EXPECT_NE(changed.digest.error().Message().find("does not match its checksum sidecar"),
            std::string::npos);
}

// With no thread to be had, the reader hashes each piece itself: the same
// digest and the same pieces, in order.
TEST(NeutralArchiveDeathTest, NoThreadToBeHadStreamsTheSame) {
  // In this style the child runs the test again from its start, so it builds its own archive; the
  // fixed seed makes it the same one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir t;
  std::string bytes, sha;
  ASSERT_NO_FATAL_FAILURE(RandomArchive(t, 3 * (1 << 20) + 77, 36, &bytes, &sha));
  // Threads are refused only in the child, so other tests keep theirs. Exit code 2 means the
  // refusal could not be set up, 1 a wrong digest or wrong pieces, and 0 success.
  EXPECT_EXIT(
      {
        if (!zv::testing::RefuseNewThreads()) std::_Exit(2);
        Streamed s = Stream(t.Join("kit.tar.gz"));
        std::_Exit(s.digest.ok() && *s.digest == sha && s.pieces == bytes ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zv::kitpackage

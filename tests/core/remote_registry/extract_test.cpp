/*
 * Drives the tar.gz extractor in its three forms: whole bytes, a reader callback, and a stream fed
 * in pieces. The archives are mostly built entry by entry, because an ordinary tar program would
 * not write many of these headers. The central rule is that an archive is checked completely
 * before anything is written, so a refusal leaves no destination behind, while a failure during
 * writing leaves existing files as they were. The stream has to be used in the order Feed, Finish,
 * WriteTo, and must end as the whole-archive form does.
 */
#include "core/remote_registry/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "core/remote_registry/registry.h"
#include "support/nothreads.h"
#include "support/testenv.h"
#include "core/remote_registry/tarcraft.h"

namespace zv::remote_registry {
namespace {

namespace tc = zv::testing::tarcraft;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// 64 MiB. The limit applies to the compressed package and to the inflated content alike, so tests
// that want to reach it pass a smaller one.
constexpr int64_t kLimit = 64LL << 20;

// Uses lstat so that a symbolic link counts as present even when its target is missing.
bool Exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

uint32_t Perm(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  // The mask keeps the setuid, setgid and sticky bits, so a stray special bit also fails the
  // comparison.
  return st.st_mode & 07777;
}

std::string Sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  return {};
}

TEST(ExtractTarGzipTest, ExtractsWhatGnuTarWrites) {
  TempDir t;
  // 120 characters do not fit the 100-byte name field of a tar header, so the archive has to use
  // its format's way of storing long names.
  std::string longDir(120, 'd');
  WriteFile(t.Join("src/demo/kit.yaml"), "name: demo\n");
  WriteFile(t.Join("src/demo/scripts/run.sh"), "#!/bin/sh\n");
  WriteFile(t.Join("src/demo/" + longDir + "/deep.txt"), "deep\n");
  // Sets the modes explicitly so that the umask cannot change them; the extractor refuses file
  // modes such as 0666 and 0600.
  chmod(t.Join("src/demo/kit.yaml").c_str(), 0644);
  chmod(t.Join("src/demo/scripts/run.sh").c_str(), 0755);
  chmod(t.Join("src/demo/" + longDir + "/deep.txt").c_str(), 0644);
  for (const char* format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    std::string archive = t.Join(std::string("pkg-") + format + ".tar.gz");
    // The ustar format can split a long path only at a slash, so it cannot hold a directory whose
    // own name has 120 characters. When tar gives up for such a reason, the gnu format is written
    // under the same file name.
    Sh("tar --format=" + std::string(format) + " -czf " + archive + " -C " + t.Join("src") +
       " demo 2>/dev/null || tar --format=gnu -czf " + archive + " -C " + t.Join("src") + " demo");
    std::string dest = t.Join(std::string("out-") + format);
    Error err = ExtractTarGzipBytes(ReadFile(archive), dest, kLimit);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ReadFile(dest + "/demo/kit.yaml"), "name: demo\n");
    EXPECT_EQ(ReadFile(dest + "/demo/" + longDir + "/deep.txt"), "deep\n");
    EXPECT_EQ(Perm(dest + "/demo/scripts/run.sh"), 0755u);
    EXPECT_EQ(Perm(dest + "/demo/kit.yaml"), 0644u);
    // Directories come out as 0750, the destination included, whereas files keep the mode from the
    // archive.
    EXPECT_EQ(Perm(dest + "/demo/scripts"), 0750u);
    EXPECT_EQ(Perm(dest), 0750u);
  }
}

TEST(ExtractTarGzipTest, RefusesHostileArchivesBeforeAnyWrite) {
  // Harmless entries placed ahead of the bad one. An extractor that wrote while reading would
  // already have created kit/a.txt when it met the refusal.
  std::string ok = tc::Entry("kit/", '5', 0755) + tc::Entry("kit/a.txt", '0', 0644, "a");
  struct Case {
    std::string name;
    std::string tar;
    std::string want;
  };
  // 605 bytes in all, with segments of 300. Both length rules are broken, and the expected message
  // shows that the total length is reported.
  std::string longPath = "kit/" + std::string(300, 'p') + "/" + std::string(300, 'q');
  std::string manyEntries;
  // The loop includes 10000, which makes 10001 entries. They are empty and have distinct names, so
  // neither size nor duplication gets in first.
  for (int i = 0; i <= 10000; ++i) manyEntries += tc::Entry("f" + std::to_string(i), '0', 0644);
  std::string budget;  // 2200 paths of about 490 bytes: over 1 MiB of path bytes
  for (int i = 0; i < 2200; ++i) {
    // Each path has 483 to 486 bytes and no segment over 240, so every one is acceptable by
    // itself. Together they come to 1,068,090 bytes, just over the 1,048,576 of 1 MiB.
    std::string p = std::to_string(i) + "/" + std::string(240, 'b') + "/" + std::string(240, 'c');
    // The path in the 'x' record replaces the name of the entry after it, so the repeated "x"
    // headers do not count as duplicates.
    budget += tc::Entry("x", 'x', 0644, tc::PAXRecord("path", p)) + tc::Entry("x", '0', 0644);
  }
  // A climbing path can come from the plain name, a pax record, a GNU long name or the ustar
  // prefix, so the check has to see the final name: "evil" with the prefix "../.." becomes
  // "../../evil". Collisions ignore case, because KIT/A.txt and kit/a.txt are one file on Windows.
  std::vector<Case> cases = {
      {"dotdot", ok + tc::Entry("kit/../../evil", '0', 0644, "x"),
       "unsafe entry path \"kit/../../evil\""},
      {"absolute", ok + tc::Entry("/etc/evil", '0', 0644, "x"), "unsafe entry path \"/etc/evil\""},
      {"pax climbs",
       ok + tc::Entry("PaxHeaders/x", 'x', 0644, tc::PAXRecord("path", "../../escape")) +
           tc::Entry("kit/harmless", '0', 0644, "x"),
       "unsafe entry path \"../../escape\""},
      {"gnu long name climbs",
       ok + tc::Entry("././@LongLink", 'L', 0644, "kit/../../" + std::string(120, 'l')) +
           tc::Entry("kit/short", '0', 0644, "x"),
       "climbs out of the destination"},
      {"ustar prefix climbs", ok + tc::Entry("evil", '0', 0644, "x", "../.."),
       "unsafe entry path \"../../evil\""},
      {"symlink", ok + tc::Entry("kit/link", '2', 0777), "unsupported entry type '2' for \"kit/link\""},
      {"hard link", ok + tc::Entry("kit/hard", '1', 0644), "unsupported entry type '1' for \"kit/hard\""},
      {"char device", ok + tc::Entry("kit/tty", '3', 0644), "unsupported entry type '3'"},
      {"block device", ok + tc::Entry("kit/sda", '4', 0644), "unsupported entry type '4'"},
      {"fifo", ok + tc::Entry("kit/pipe", '6', 0644), "unsupported entry type '6' for \"kit/pipe\""},
      {"case duplicate", ok + tc::Entry("KIT/A.txt", '0', 0644, "b"),
       "duplicate or Windows-colliding entry \"KIT/A.txt\""},
      {"exact duplicate", ok + tc::Entry("kit/a.txt", '0', 0644, "b"),
       "duplicate or Windows-colliding entry \"kit/a.txt\""},
      {"file under file", ok + tc::Entry("kit/a.txt/b", '0', 0644, "b"),
       "duplicate or Windows-colliding entry \"kit/a.txt/b\""},
      {"world writable", ok + tc::Entry("kit/w", '0', 0666, "x"), "unsupported file mode 0666"},
      {"setuid", ok + tc::Entry("kit/s", '0', 04755, "x"), "unsupported file mode 04755"},
      {"private", ok + tc::Entry("kit/p", '0', 0600, "x"), "unsupported file mode 0600"},
      {"too many entries", manyEntries, "entry count exceeds limit"},
      {"too long path", tc::Entry("x", 'x', 0644, tc::PAXRecord("path", longPath)) +
                            tc::Entry("x", '0', 0644),
       "path longer than 512 bytes"},
      {"name longer than a file system takes",
       tc::Entry("x", 'x', 0644, tc::PAXRecord("path", "kit/" + std::string(256, 'n'))) +
           tc::Entry("x", '0', 0644),
       "segment longer than 255 bytes"},
      {"path budget", budget, "path byte budget exceeded"},
      {"backslash", tc::Entry("kit\\evil", '0', 0644), "backslash"},
      {"drive letter", tc::Entry("C:/evil", '0', 0644), "colon or drive letter"},
      {"control character", tc::Entry("kit/a\x01", '0', 0644), "control character"},
      {"reserved device name", tc::Entry("kit/NUL.txt", '0', 0644), "Windows reserved device name"},
      {"trailing dot", tc::Entry("kit/a.", '0', 0644), "segment ends in a dot or blank"},
      {"dot segment", tc::Entry("./kit/a", '0', 0644), "segment ends in a dot or blank"},
      {"empty segment", tc::Entry("kit//a", '0', 0644), "empty segment"},
      {"two slashes on a directory", tc::Entry("kit//", '5', 0755), "empty segment"},
      {"content over limit", tc::Entry("kit/big", '0', 0644, std::string(2 << 20, 'z')),
       "uncompressed size exceeds limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string dest = t.Join("dest");
    // Only this row lowers the limit: 2 MiB of content against 1 MiB. The others must fail for
    // their own reason and not for size.
    int64_t limit = c.name == "content over limit" ? (1 << 20) : kLimit;
    Error err = ExtractTarGzipBytes(tc::Gzip(c.tar + tc::End()), dest, limit);
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, ErrUnsafeArchive())) << err.Message();
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(err.Message().rfind("unsafe kit package archive: ", 0), 0u) << err.Message();
    EXPECT_FALSE(Exists(dest));
  }
}

TEST(ExtractTarGzipTest, GzipBombStopsAtTheInflationBound) {
  TempDir t;
  // 128 MiB of zeros inflates past any bound a 1 MiB limit allows; no tar
  // header is ever complete enough to be checked.
  std::string bomb = tc::Gzip(std::string(128u << 20, '\0'), 9);
  // The compressed bytes have to stay under the limit themselves, or the refusal would come from
  // the package size and say nothing about inflation.
  ASSERT_LT(bomb.size(), 1u << 20);
  std::string dest = t.Join("dest");
  Error err = ExtractTarGzipBytes(bomb, dest, 1 << 20);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unsafe kit package archive: uncompressed size exceeds limit");
  EXPECT_FALSE(Exists(dest));
}

TEST(ExtractTarGzipTest, ExistingDestinationStaysAsItWas) {
  TempDir t;
  WriteFile(t.Join("dest/keep.txt"), "mine");
  std::string tar = tc::Entry("keep.txt", '0', 0644, "theirs") + tc::End();
  // This archive is refused while being checked, before the existing directory is touched.
  Error refused = ExtractTarGzipBytes(tc::Gzip(tc::Entry("../x", '0', 0644) + tc::End()),
                                      t.Join("dest"), kLimit);
  ASSERT_TRUE(refused);
  // This one is well formed and fails at the write, because keep.txt is already there and is not
  // overwritten.
  Error clash = ExtractTarGzipBytes(tc::Gzip(tar), t.Join("dest"), kLimit);
  ASSERT_TRUE(clash);
  EXPECT_EQ(ReadFile(t.Join("dest/keep.txt")), "mine");
}

// Enough content that several threads write the files: every file gets
// its own bytes and mode, and when entries cannot be written the error is
// the one of the first of them in archive order, as a write in order gives.
TEST(ExtractTarGzipTest, LargeArchivesWriteEveryFileAndReportTheFirstFailure) {
  struct File {
    std::string name;
    uint32_t mode;
    std::string data;
  };
  std::vector<File> files;
  std::string tar = tc::Entry("kit/", '5', 0755);
  for (int i = 0; i < 64; ++i) {
    std::string dir = "kit/d" + std::to_string(i % 5);
    // The first five files cover d0 to d4, so each directory is declared once, ahead of the first
    // file in it.
    if (i < 5) tar += tc::Entry(dir + "/", '5', 0755);
    File f{dir + "/f" + std::to_string(i), i % 7 == 0 ? 0755u : 0644u, ""};
    // Each file counts up from its own multiple of 100003 and stops long before the next one, so
    // no two files share content and bytes written to the wrong file would show.
    for (int n = 0; f.data.size() < 100000u + i; ++n) f.data += std::to_string(i * 100003 + n) + ",";
    tar += tc::Entry(f.name, '0', f.mode, f.data);
    files.push_back(std::move(f));
  }
  const std::string archive = tc::Gzip(tar + tc::End());
  TempDir t;
  ASSERT_FALSE(ExtractTarGzipBytes(archive, t.Join("out"), kLimit));
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    // Compares inside EXPECT_TRUE so that a mismatch does not print two strings of about 100 kB.
    EXPECT_TRUE(ReadFile(t.Join("out/" + f.name)) == f.data);
    EXPECT_EQ(Perm(t.Join("out/" + f.name)), f.mode);
  }
  EXPECT_EQ(Perm(t.Join("out/kit/d3")), 0750u);

  // Which thread fails first depends on timing, so the clash is tried several times, each with a
  // new destination because a failed run may leave files behind.
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    const std::string dest = t.Join("clash" + std::to_string(run));
    // The last entries, which writers take at about the same time.
    for (int i : {63, 61, 62}) WriteFile(dest + "/" + files[i].name, "mine");
    Error err = ExtractTarGzipBytes(archive, dest, kLimit);
    ASSERT_TRUE(err);
    // Entry 61 comes first in the archive among the three that clash, so it must be the one
    // reported even if the write of 62 or 63 fails sooner.
    EXPECT_EQ(err.Message().rfind("extract \"" + files[61].name + "\": ", 0), 0u) << err.Message();
    for (int i : {61, 62, 63}) EXPECT_EQ(ReadFile(dest + "/" + files[i].name), "mine");
  }
}

// With no thread to be had, the extracting thread writes every file of a
// large archive itself, each with its own bytes and mode.
TEST(ExtractTarGzipDeathTest, NoThreadToBeHadWritesEveryFile) {
  // In this style the child runs the test binary again up to the death statement instead of going
  // on from a plain fork, so it does not inherit the state of threads in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::pair<std::string, std::string>> files;
  std::string tar = tc::Entry("kit/", '5', 0755);
  for (int i = 0; i < 48; ++i) {
    std::string name = "kit/f" + std::to_string(i);
    std::string data;
    for (int n = 0; data.size() < 120000u + i; ++n) data += std::to_string(i * 7919 + n) + ";";
    tar += tc::Entry(name, '0', i % 5 == 0 ? 0755 : 0644, data);
    files.emplace_back(std::move(name), std::move(data));
  }
  const std::string archive = tc::Gzip(tar + tc::End());
  TempDir t;
  // The exit code tells the steps apart: 2 means threads could not be refused, 3 that extraction
  // failed, 4 that a file has the wrong bytes or mode. Only 0 passes. _Exit ends the child at
  // once, without running destructors or exit handlers.
  EXPECT_EXIT(
      {
        if (!zv::testing::RefuseNewThreads()) std::_Exit(2);
        if (ExtractTarGzipBytes(archive, t.Join("out"), kLimit)) std::_Exit(3);
        for (size_t i = 0; i < files.size(); ++i) {
          const std::string p = t.Join("out/" + files[i].first);
          struct stat st {};
          if (ReadFile(p) != files[i].second || ::lstat(p.c_str(), &st) != 0 ||
              (st.st_mode & 07777) != (i % 5 == 0 ? 0755u : 0644u))
            std::_Exit(4);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ExtractTarGzipTest, ReadingErrors) {
  TempDir t;
  std::string good = tc::Gzip(tc::Entry("a", '0', 0644, "a") + tc::End());
  // The truncated tar keeps 1024 bytes, which is the 512-byte header and 512 of the 2000 content
  // bytes, inside an intact gzip. The tar reader, not the inflater, therefore meets the early end.
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"not gzip", "plain text", "unsafe kit package archive: open gzip: "},
      {"truncated gzip", good.substr(0, good.size() / 2), "unsafe kit package archive: read tar: "},
      {"truncated tar", tc::Gzip(tc::Entry("a", '0', 0644, std::string(2000, 'a')).substr(0, 1024)),
       "unsafe kit package archive: read tar: unexpected EOF"},
      {"bad checksum", tc::Gzip(std::string(512, 'x')),
       "unsafe kit package archive: read tar: invalid tar header checksum"},
      {"compressed over limit", std::string(101, 'x'),
       "unsafe kit package archive: compressed package exceeds limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 101 bytes against a limit of 100. They are not gzip either, so the expected message shows
    // that the size is checked before the header.
    Error err = ExtractTarGzipBytes(c.bytes, t.Join("d"), c.name == "compressed over limit" ? 100 : kLimit);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << err.Message();
    EXPECT_FALSE(Exists(t.Join("d")));
  }
}

TEST(ExtractTarGzipTest, ReaderFormReadsAtMostLimitPlusOne) {
  TempDir t;
  std::string good = tc::Gzip(tc::Entry("a", '0', 0644, "a") + tc::End());
  size_t pos = 0;
  size_t calls = 0;
  // Hands out the archive from pos onwards and returns 0 at its end. It captures pos by reference,
  // so setting pos back to 0 lets the same reader serve a second extraction.
  auto reader = [&](char* buf, size_t n) -> Result<size_t> {
    ++calls;
    size_t k = std::min(n, good.size() - pos);
    std::memcpy(buf, good.data() + pos, k);
    pos += k;
    return k;
  };
  ASSERT_FALSE(ExtractTarGzip(reader, t.Join("d"), kLimit));
  EXPECT_EQ(ReadFile(t.Join("d/a")), "a");
  pos = 0;
  // One byte less than the archive needs. Reading a single byte past the limit is enough to know
  // that the package is too large.
  Error over = ExtractTarGzip(reader, t.Join("e"), static_cast<int64_t>(good.size()) - 1);
  EXPECT_EQ(over.Message(), "unsafe kit package archive: compressed package exceeds limit");
  // An error from the reader itself keeps its text and gets the "read package" prefix.
  auto failing = [](char*, size_t) -> Result<size_t> { return Error::New("disk gone"); };
  EXPECT_EQ(ExtractTarGzip(failing, t.Join("f"), kLimit).Message(),
            "unsafe kit package archive: read package: disk gone");
}

// The stream form gives what the whole-archive form gives, wherever the
// pieces of the compressed bytes end: gzip headers, member boundaries and
// the bytes after the last member may all be split.
TEST(ExtractTarGzipTest, StreamOutcomeDoesNotDependOnPieces) {
  const std::string first = tc::Entry("kit/", '5', 0755) + tc::Entry("kit/a.txt", '0', 0644, "a");
  const std::string second = tc::Entry("kit/b.txt", '0', 0644, std::string(70000, 'b')) + tc::End();
  const std::string whole = tc::Gzip(first + second);
  // The same tar stream cut into two gzip members between kit/a.txt and kit/b.txt. Joined members
  // inflate to one stream, so the result must equal that of the single member.
  const std::string members = tc::Gzip(first) + tc::Gzip(second);
  std::string corrupt = whole;
  // Flips bits in two neighbouring bytes in the middle. The expected text stops at "read tar: ",
  // which leaves open which check notices the damage.
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;
  struct Case {
    std::string name;
    std::string bytes;
    int64_t limit;
    std::string want;  // empty: extracts; else the start of the refusal
  };
  // A lone 0x1f is the first byte of a gzip header. After a complete member it counts as trailing
  // bytes and is ignored, but as the whole input it is an invalid header. Cutting 9 bytes off the
  // first member removes its 8-byte trailer and the last compressed byte.
  const std::vector<Case> cases = {
      {"one member", whole, kLimit, ""},
      {"two members", members, kLimit, ""},
      {"bytes after the last member", members + "trailing bytes", kLimit, ""},
      {"one byte after the last member", whole + "\x1f", kLimit, ""},
      {"cut inside the second member", members.substr(0, tc::Gzip(first).size() + 20), kLimit,
       "unsafe kit package archive: read tar: unexpected EOF"},
      {"cut inside the first member", whole.substr(0, whole.size() - 9), kLimit,
       "unsafe kit package archive: read tar: "},
      {"damaged", corrupt, kLimit, "unsafe kit package archive: read tar: "},
      {"not gzip", "plain text", kLimit,
       "unsafe kit package archive: open gzip: gzip: invalid header"},
      {"one byte", "\x1f", kLimit, "unsafe kit package archive: open gzip: gzip: invalid header"},
      {"empty", "", kLimit, "unsafe kit package archive: open gzip: gzip: invalid header"},
      {"compressed over limit", whole, static_cast<int64_t>(whole.size()) - 1,
       "unsafe kit package archive: compressed package exceeds limit"},
      {"bomb", tc::Gzip(std::string(64u << 20, '\0'), 9), 1 << 20,
       "unsafe kit package archive: uncompressed size exceeds limit"},
  };
  for (const Case& c : cases) {
    TempDir t;
    // The whole-archive form supplies the reference. Each piece size below must give exactly this
    // message, or no error where there is none.
    const std::string ref = ExtractTarGzipBytes(c.bytes, t.Join("whole"), c.limit).Message();
    if (c.want.empty())
      EXPECT_EQ(ref, "") << c.name;
    else
      EXPECT_EQ(ref.rfind(c.want, 0), 0u) << c.name << ": " << ref;
    // Pieces of one to three bytes split the 10-byte gzip header and the member boundary; larger
    // pieces can carry several of these parts at once.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{511}, size_t{65536}}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      if (piece < 3 && c.name == "bomb") continue;  // same path, only slower
      TarGzipStream stream(c.limit);
      for (size_t at = 0; at < c.bytes.size(); at += piece)
        stream.Feed(std::string_view(c.bytes).substr(at, piece));
      // A refusal found while feeding is picked up here, so a caller may go on feeding and ask
      // once at the end.
      Error err = stream.Finish();
      EXPECT_EQ(err.Message(), ref);
      const std::string dest = t.Join("piece" + std::to_string(piece));
      if (err) {
        // After a failed Finish the stream must also refuse to write, so a caller who ignores the
        // first error still gets no partial output.
        EXPECT_TRUE(stream.WriteTo(dest));
        EXPECT_FALSE(Exists(dest));
        continue;
      }
      ASSERT_FALSE(stream.WriteTo(dest));
      EXPECT_EQ(ReadFile(dest + "/kit/a.txt"), "a");
      EXPECT_EQ(ReadFile(dest + "/kit/b.txt"), std::string(70000, 'b'));
    }
  }
}

TEST(RemoteRegistryTest, ErrorValuesAndRuntimes) {
  EXPECT_EQ(ErrInvalidArtifact().Message(), "invalid remote registry artifact");
  EXPECT_EQ(ErrUnsafeArchive().Message(), "unsafe kit package archive");
  // The two error values must not match each other, or a caller could not tell a bad artifact from
  // a refused archive.
  EXPECT_FALSE(errors::Is(ErrUnsafeArchive(), ErrInvalidArtifact()));
  // Compares the whole vector, so a change in the order of the runtimes fails the test as much as
  // a missing one.
  EXPECT_EQ(SupportedRuntimes(), (std::vector<std::string>{"claude-code", "kestrune", "codex",
                                                           "cursor", "dsh", "grok", "omp",
                                                           "opencode", "pi"}));
}

TEST(RemoteRegistryTest, CacheBaseDirFollowsProductHome) {
  zv::testing::ScopedHome home;
  setenv("ZOLVANE_HOME", "/srv/zv", 1);
  // The variable replaces the .zolvane directory itself, not its parent, and cache/kits is added
  // below it.
  EXPECT_EQ(*CacheBaseDir(), "/srv/zv/cache/kits");
  setenv("ZOLVANE_HOME", "", 1);
  // Without a product home to use, the path is built from .zolvane in the user's home directory,
  // which ScopedHome supplies here.
  EXPECT_EQ(*CacheBaseDir(), home.home() + "/.zolvane/cache/kits");
}

}  // namespace
}  // namespace zv::remote_registry

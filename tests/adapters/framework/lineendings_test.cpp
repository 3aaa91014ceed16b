/*
 * Pins down how a file checked out with CRLF endings is still matched to a hash recorded for its
 * LF form, and the reverse. Note collects pairs that map the raw CRLF hash to the LF hash,
 * WriteLineEndingHashes merges them into a JSON record under .zolvane, and the readers load them
 * back. OwnershipHashRecorded then uses that map beside the content itself to find a recorded
 * hash. The last test runs this whole path in order.
 */
#include "adapters/framework/lineendings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "adapters/framework/sha.h"
#include "support/testenv.h"

namespace zv::framework {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

const HashFunc kSHA = [](std::string_view d) { return SHA256Hex(d); };

// The set is moved into the closure, so the predicate owns its hashes and does not depend on the
// caller's argument staying alive.
HashAccept OneOf(std::set<std::string> hashes) {
  return [hashes = std::move(hashes)](const std::string& h) { return hashes.count(h) > 0; };
}

std::string Record(const std::string& dir) { return dir + "/.zolvane/line-ending-hashes.json"; }

TEST(LFNormalized, OnlyCRLFPairsChange) {
  struct Case {
    std::string in;
    std::string out;
    bool changed;
  };
  // Traced for "a\r\r\nb\n\r": the first CR is followed by another CR and stays, the second stands
  // before an LF and goes, and the last has no LF after it and stays. The result still contains a
  // CRLF pair, so running the function again would change it further.
  const Case cases[] = {
      {"a\nb\n", "a\nb\n", false},    {"a\rb\r", "a\rb\r", false},  // lone CR stays
      {"a\r\nb\r\n", "a\nb\n", true}, {"a\r\r\nb\n\r", "a\r\nb\n\r", true}, {"", "", false},
      {"\r\n", "\n", true},          {"\r\n\r\n\r\n", "\n\n\n", true},  // pairs back to back
      {"x\r\r\r\ny\r", "x\r\r\ny\r", true},  // only the CR right before an LF goes
      {"\n\r\n\r", "\n\n\r", true},  {"end\r", "end\r", false},
  };
  for (const Case& c : cases) {
    auto [out, changed] = LFNormalized(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(changed, c.changed);
  }
  EXPECT_TRUE(EqualIgnoringLineEndings("x\r\ny\r\n", "x\ny\n"));
  EXPECT_TRUE(EqualIgnoringLineEndings("x\r\ny\n", "x\ny\r\n"));
  // A lone CR counts as content, not as a line ending, so these two texts differ.
  EXPECT_FALSE(EqualIgnoringLineEndings("x\ry\n", "x\ny\n"));
}

TEST(Note, RecordsOnlyCRLFContentsIntoAPresentMap) {
  LineEndingHashes hashes;
  Note(&hashes, "only\nlf\n", kSHA);
  EXPECT_TRUE(hashes.empty());
  Note(&hashes, "lone\rcr\n", kSHA);
  EXPECT_TRUE(hashes.empty());
  Note(&hashes, "a\r\nb\r\n", kSHA);
  // The key is the hash of the bytes as they are and the value the hash after normalizing. Lookups
  // by LF hash therefore search the values and return a key.
  EXPECT_EQ(hashes, (LineEndingHashes{{SHA256Hex("a\r\nb\r\n"), SHA256Hex("a\nb\n")}}));
  Note(nullptr, "a\r\nb\r\n", kSHA);  // absent map: nothing to do, no crash
}

TEST(OwnershipHashRecorded, ToleranceLevelsAsTable) {
  const std::string lf = "hook\nscript\n";
  const std::string crlf = "hook\r\nscript\r\n";
  const std::string lf_hash = SHA256Hex(lf);
  const std::string crlf_hash = SHA256Hex(crlf);
  // Two recorded CRLF variants with the same LF form, to test step 4's order.
  const std::string other_crlf = "hook\r\nscript\n";
  const std::string other_hash = SHA256Hex(other_crlf);

  struct Case {
    const char* name;
    std::string content;
    std::set<std::string> recorded;
    LineEndingHashes map;
    // These views do not own their text: they point at the local strings above, which must outlive
    // the table. An alternate may also be nullopt, and such an entry is passed over.
    std::vector<std::optional<std::string_view>> alternates;
    std::string want;
    bool tolerated;
  };
  const std::string stray = "unrelated\r\n";
  // When nothing matches, the result is the raw hash with Tolerated false, the same shape as an
  // exact match, so this result alone does not tell a caller that the hash was recorded. In the
  // map rows the content hashes to lf_hash, the entries with that value are looked up, and a key
  // counts only if it is itself recorded.
  const Case cases[] = {
      {"raw hash recorded", lf, {lf_hash}, {}, {}, lf_hash, false},
      {"CRLF checkout of an LF-recorded file", crlf, {lf_hash}, {}, {}, lf_hash, true},
      {"alternate content that differs only in line endings",
       crlf,
       {SHA256Hex(other_crlf)},
       {},
       {std::nullopt, std::string_view(crlf), std::string_view(other_crlf)},
       other_hash,
       true},
      {"alternate with other content is not accepted",
       crlf,
       {SHA256Hex(stray)},
       {},
       {std::string_view(stray)},
       crlf_hash,
       false},
      {"LF file, CRLF hash recorded through the map",
       lf,
       {crlf_hash},
       {{crlf_hash, lf_hash}},
       {},
       crlf_hash,
       true},
      {"smallest qualifying key wins",
       lf,
       {crlf_hash, other_hash},
       {{crlf_hash, lf_hash}, {other_hash, lf_hash}},
       {},
       std::min(crlf_hash, other_hash),
       true},
      {"map key not recorded", lf, {"nope"}, {{crlf_hash, lf_hash}}, {}, lf_hash, false},
      {"nothing matches",
       "other\n",
       {lf_hash},
       {{crlf_hash, lf_hash}},
       {},
       SHA256Hex("other\n"),
       false},
  };
  for (const Case& c : cases) {
    RecordedHash got =
        OwnershipHashRecorded(c.content, kSHA, OneOf(c.recorded), c.map, c.alternates);
    EXPECT_EQ(got.Hash, c.want) << c.name;
    EXPECT_EQ(got.Tolerated, c.tolerated) << c.name;
  }
}

TEST(LineEndingRecord, WritesSortedPrivateRecordAndSkipsUnchangedWrites) {
  TempDir dir;
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  // A returned status is true when it carries an error, so ASSERT_FALSE means the write succeeded.
  // The pairs are given with c first, yet the file must list b first.
  ASSERT_FALSE(WriteLineEndingHashes(dir.path(), {{c, a}, {b, a}}));
  EXPECT_EQ(ReadFile(Record(dir.path())), "{\n  \"version\": 1,\n  \"lf_sha256\": {\n    \"" + b +
                                              "\": \"" + a + "\",\n    \"" + c + "\": \"" + a +
                                              "\"\n  }\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(Record(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/.zolvane").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to zero and put back at once. The
  // folder's expected mode is 0750 less the masked bits; under a umask of 027 it stays 0750, under
  // 077 it becomes 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~static_cast<unsigned>(mask));

  // Unchanged entries: the file is not rewritten (same inode, same content).
  struct stat before;
  ASSERT_EQ(::stat(Record(dir.path()).c_str(), &before), 0);
  // A subset of the stored pairs and an empty map both merge to the same record. Replacing the
  // file by a rename would give it a new inode, which is what the comparison below looks for.
  ASSERT_FALSE(WriteLineEndingHashes(dir.path(), {{b, a}}));
  ASSERT_FALSE(WriteLineEndingHashes(dir.path(), {}));
  struct stat after;
  ASSERT_EQ(::stat(Record(dir.path()).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A changed entry is merged; entries are never removed.
  ASSERT_FALSE(WriteLineEndingHashes(dir.path(), {{b, c}}));
  EXPECT_EQ(ReadLineEndingHashes({dir.path()}), (LineEndingHashes{{b, c}, {c, a}}));
}

TEST(LineEndingRecord, ReaderKeepsOnlyValidEntriesOfVersionOne) {
  TempDir dir;
  const std::string a(64, 'a'), b(64, 'B'), c(64, 'c');
  // Six entries, one kept. The upper-case key is accepted; the others fail in turn because key and
  // value are equal, the key has 63 digits, the value is not hex, the key has 65 characters, and
  // the value is a number.
  WriteFile(Record(dir.path()), "{\"version\":1,\"lf_sha256\":{\"" + b + "\":\"" + a + "\",\"" + a +
                                    "\":\"" + a + "\",\"" + std::string(63, 'd') + "\":\"" + a +
                                    "\",\"" + c + "\":\"" + std::string(64, 'g') + "\",\"" + c +
                                    "e\":\"" + a + "\",\"" + std::string(64, 'e') + "\":7}}");
  EXPECT_EQ(ReadLineEndingHashes({dir.path()}), (LineEndingHashes{{b, a}}));

  // A foreign version is ignored, and a later write replaces it with version 1.
  WriteFile(Record(dir.path()), "{\"version\":2,\"lf_sha256\":{\"" + c + "\":\"" + a + "\"}}");
  EXPECT_TRUE(ReadLineEndingHashes({dir.path()}).empty());
  // The write starts from an empty map here, so the pair stored under version 2 is lost and not
  // carried over.
  ASSERT_FALSE(WriteLineEndingHashes(dir.path(), {{b, a}}));
  EXPECT_EQ(ReadLineEndingHashes({dir.path()}), (LineEndingHashes{{b, a}}));
  EXPECT_NE(ReadFile(Record(dir.path())).find("\"version\": 1"), std::string::npos);

  // The last two are valid JSON of the wrong shape: a version given as a string, and an array
  // where the pairs belong.
  for (const char* bad : {"", "not json", "[]", "{\"version\":\"1\",\"lf_sha256\":{}}",
                          "{\"version\":1,\"lf_sha256\":[]}"}) {
    WriteFile(Record(dir.path()), bad);
    EXPECT_TRUE(ReadLineEndingHashes({dir.path()}).empty()) << bad;
  }
  // An empty folder name and a missing folder add nothing and do not fail the read.
  EXPECT_TRUE(ReadLineEndingHashes({"", dir.Join("missing")}).empty());
}

TEST(LineEndingRecord, LinkedRecordFolderIsUnreadableAndRefusesWrites) {
  TempDir dir;
  const std::string a(64, 'a'), b(64, 'b');
  ASSERT_FALSE(WriteLineEndingHashes(dir.Join("elsewhere"), {{b, a}}));
  ASSERT_EQ(::mkdir(dir.Join("life").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.Join("elsewhere/.zolvane").c_str(), dir.Join("life/.zolvane").c_str()),
            0);
  EXPECT_TRUE(ReadLineEndingHashes({dir.Join("life")}).empty());
  // The pair differs from the stored one, so a write that followed the link would show up in the
  // record read back below.
  Status err = WriteLineEndingHashes(dir.Join("life"), {{a, b}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("line-ending record: fsutil: path traversal rejected", 0), 0u)
      << err.Message();
  // The linked folder's record is unchanged.
  EXPECT_EQ(ReadLineEndingHashes({dir.Join("elsewhere")}), (LineEndingHashes{{b, a}}));

  // A record file that is itself a link is not read either.
  ASSERT_EQ(::mkdir(dir.Join("leaf").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Join("leaf/.zolvane").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(Record(dir.Join("elsewhere")).c_str(), Record(dir.Join("leaf")).c_str()), 0);
  EXPECT_TRUE(ReadLineEndingHashes({dir.Join("leaf")}).empty());
}

TEST(LineEndingRecord, LifecycleReadOverlaysSiblingsWithItsOwnRecord) {
  TempDir dir;
  // `raw` appears in three folders with different values, so the result shows whose value won;
  // `other` appears only in a.
  const std::string raw(64, '1'), mine(64, '2'), theirs(64, '3'), other(64, '4');
  ASSERT_FALSE(WriteLineEndingHashes(dir.Join("life/a"), {{raw, theirs}, {other, theirs}}));
  ASSERT_FALSE(WriteLineEndingHashes(dir.Join("life/b"), {{raw, mine}}));
  ASSERT_FALSE(WriteLineEndingHashes(dir.Join("life/c"), {{raw, theirs}}));
  // A link to a lifecycle folder is not a sibling.
  ASSERT_FALSE(WriteLineEndingHashes(dir.Join("outside"), {{std::string(64, '5'), mine}}));
  ASSERT_EQ(::symlink(dir.Join("outside").c_str(), dir.Join("life/d").c_str()), 0);

  // The folder's own record goes on top of its siblings whatever the listing order: raw keeps b's
  // value although c comes later, and other is filled in from a.
  EXPECT_EQ(ReadLifecycleLineEndingHashes(dir.Join("life/b")),
            (LineEndingHashes{{raw, mine}, {other, theirs}}));
  // No folder has priority in this read, so a later one overwrites an earlier one.
  EXPECT_EQ(ReadLineEndingHashesUnder(dir.Join("life")),
            (LineEndingHashes{{raw, theirs}, {other, theirs}}));  // c is listed after b
  EXPECT_TRUE(ReadLifecycleLineEndingHashes("").empty());
  EXPECT_TRUE(ReadLineEndingHashesUnder(dir.Join("nope")).empty());
}

TEST(LineEndingRecord, LFAndCRLFCheckoutsOfOneFileMatchTheSameRecord) {
  // An emitter wrote the LF form and recorded its hash. On a CRLF checkout the
  // raw hash differs; Note keeps the pair, and the next emission of either form
  // finds the recorded hash.
  TempDir dir;
  const std::string lf = "#!/bin/sh\necho hook\n";
  const std::string crlf = "#!/bin/sh\r\necho hook\r\n";
  const std::string recorded = SHA256Hex(lf);
  LineEndingHashes seen;
  Note(&seen, crlf, kSHA);
  ASSERT_FALSE(WriteLineEndingHashes(dir.path(), seen));
  LineEndingHashes map = ReadLifecycleLineEndingHashes(dir.path());
  // Both forms must lead to the LF hash, the only one in the recorded set. The LF text hashes to
  // it directly; the CRLF text does not, so its match is reported as tolerated.
  for (const std::string& content : {lf, crlf}) {
    RecordedHash got = OwnershipHashRecorded(content, kSHA, OneOf({recorded}), map, {});
    EXPECT_EQ(got.Hash, recorded);
    EXPECT_EQ(got.Tolerated, content != lf);
  }
}

}  // namespace
}  // namespace zv::framework

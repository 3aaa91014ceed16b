/*
 * Checks how a list of entries becomes a manifest with a digest, and how tar headers map to entry
 * kinds and modes. Small helpers make valid entries, and each test alters one thing before calling
 * Build. The expected behaviour follows a fixed order: the limits are applied to the listing with
 * noise included, noise is dropped, entries are validated, and the remaining files are sorted and
 * serialised into the text that is hashed. The refusal tests compare whole messages, so both the
 * wording and the order of the rules are part of what is pinned.
 */
#include "install/skilltree/tree.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zv::skilltree {
namespace {

// SHA-256 fills 32 of the bytes reserved for the largest digest. len carries that count to
// HexLower, which gives 64 lowercase characters, the form validation demands.
std::string Sha(std::string_view content) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), md, &len, EVP_sha256(), nullptr);
  return HexLower(md, len);
}

// The defaults make an entry that passes validation, so a test that changes one argument fails for
// that reason only. The Kind is left at its default, which Build treats as a regular file.
Entry File(std::string path, std::string mode = "100644", int64_t size = 1) {
  Entry e;
  e.Path = std::move(path);
  e.Mode = std::move(mode);
  e.Size = size;
  e.SHA256 = zeroSHA256;
  return e;
}

// Mode, size and hash stay at their defaults, since directory entries are accepted without them.
Entry Dir(std::string path) {
  Entry e;
  e.Path = std::move(path);
  e.Kind = KindDir;
  return e;
}

// Starts from a valid file so that the kind is the only thing wrong. With an empty reason the
// refusal gives the general wording with the kind number, and otherwise the reason takes its
// place.
Entry Special(std::string path, EntryKind kind, std::string reason = "") {
  Entry e = File(std::move(path));
  e.Kind = kind;
  e.reason = std::move(reason);
  return e;
}

// The entries are listed out of sorted order so that Build has to sort them. The sizes match the
// hashed content: "echo hi\n" is 8 bytes and "# Demo\n" is 7.
std::vector<Entry> Example() {
  return {
      Entry{.Path = "scripts/run.sh", .Mode = "100755", .Size = 8, .SHA256 = Sha("echo hi\n")},
      Entry{.Path = "SKILL.md", .Mode = "100644", .Size = 7, .SHA256 = Sha("# Demo\n")},
  };
}

std::string MessageOf(const Result<Manifest>& r) { return r.ok() ? "" : r.error().Message(); }

TEST(BuildTest, WorkedExampleGivesItsDigestExactly) {
  auto entries = Example();
  auto r = Build(entries);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Schema, "zolvane.skill-tree/v1");
  // A fixed value, not one recomputed by the code under test. Any change to the line format, the
  // sort order or the hash breaks it, and digests stored earlier would then no longer match.
  EXPECT_EQ(r->Digest, "sha256:43dee95cd1a48c123e824918d1d310d85c4fdcb12076e54ab3b04cb76b16c7f2");
  EXPECT_EQ(r->ModeSource, "recorded");
  ASSERT_EQ(r->Files.size(), 2u);
  // Upper-case S (0x53) sorts before lower-case s (0x73).
  EXPECT_EQ(r->Files[0].Path, "SKILL.md");
  EXPECT_EQ(r->Files[1].Path, "scripts/run.sh");

  std::string text = Serialize(*r);
  EXPECT_EQ(text,
            "zolvane.skill-tree/v1\n"
            "100644 31ca6c61ca3fcc54029a62bd082448b88718b913d24e195794969dd2d123b990 7 SKILL.md\n"
            "100755 ab08508fdf5ca4da5c4995987bc41c56c048aaa5eeb046417ae4049b7d40286e 8 "
            "scripts/run.sh\n");
  EXPECT_EQ(text.size(), 194u);
  EXPECT_EQ(DigestOf(text), r->Digest);
  // The caller's list is left as it was.
  EXPECT_EQ(entries, Example());
}

TEST(BuildTest, OrderAndNoiseDoNotChangeTheDigest) {
  auto base = Build(Example());
  ASSERT_TRUE(base.ok());
  auto shuffled = Example();
  std::reverse(shuffled.begin(), shuffled.end());
  shuffled.insert(shuffled.begin() + 1, File(".DS_Store"));
  shuffled.push_back(Dir(".git/"));
  shuffled.push_back(File(".git/config"));
  // The mode and the negative size would each be refused in an ordinary file. They pass because
  // noise is dropped before validation.
  shuffled.push_back(File(".git/objects/ab/cdef", "0600", -4));  // never examined
  shuffled.push_back(File("scripts/__pycache__/run.pyc"));
  // This directory is not noise, but directory entries add no line to the serialised text.
  shuffled.push_back(Dir("scripts"));
  auto r = Build(shuffled);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Digest, base->Digest);
  EXPECT_EQ(r->Files, base->Files);
}

TEST(BuildTest, ModeChangesTheDigestButNotTheModeSource) {
  auto entries = Example();
  entries[1].Mode = "100755";
  auto r = Build(entries);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->Digest, Build(Example())->Digest);
  EXPECT_EQ(r->ModeSource, "recorded");
  // The mode source is stored in the manifest but is not part of the hashed text, so the digest
  // equals that of the recorded build. The 2 is the number of listed entries, given separately
  // from the list itself.
  auto assumed = BuildListed(Example(), 2, defaultLimits, kModeSourceAssumed);
  ASSERT_TRUE(assumed.ok());
  EXPECT_EQ(assumed->ModeSource, "assumed");
  EXPECT_EQ(assumed->Digest, Build(Example())->Digest);
}

TEST(BuildTest, SerializeSortsByUnsignedBytesWithThePrefixFirst) {
  Manifest m;
  // Serialize writes the schema constant whatever this member says, as the first line expected
  // below shows.
  m.Schema = "something else";
  for (std::string p : {"a/b", "a0", "a.txt", "\xC3\xA9", "a-c", "B", "a"})
    m.Files.push_back(File(p));
  std::string text = Serialize(m);
  std::string want = "zolvane.skill-tree/v1\n";
  // The bytes decide: '-' is 0x2D, '.' 0x2E, '/' 0x2F and '0' 0x30, so "a/b" falls between "a.txt"
  // and "a0". The accented letter starts with 0xC3, which comes last only as an unsigned value; as
  // a signed char it would be negative and come first.
  for (std::string p : {"B", "a", "a-c", "a.txt", "a/b", "a0", "\xC3\xA9"})
    want += "100644 " + std::string(zeroSHA256) + " 1 " + p + "\n";
  EXPECT_EQ(text, want);
}

struct Case {
  std::string name;
  std::vector<Entry> entries;
  std::string want;  // full message of the failure
};

TEST(BuildTest, RefusalsInRuleOrder) {
  Entry sparse = File("a.bin");
  sparse.PAXRecords = {{"comment", "x"}, {"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}};
  Entry global = Special("pax_global_header", KindGlobalHeader);
  // size is given before path, yet the expected message names path, the smaller of the two keys.
  // The comment record is allowed.
  global.PAXRecords = {{"comment", "ok"}, {"size", "9"}, {"path", "x"}};
  Entry badSha = File("x");
  // These are valid hex digits of the right length, so only the letter case is wrong.
  badSha.SHA256 = std::string(64, 'A');
  Entry shortSha = File("x");
  shortSha.SHA256 = "abc";

  // Several cases hold two faults to fix the order. The symlink is reported although "bad:name"
  // stands before it, because kinds are checked across the list before paths. Noise is gone before
  // the test for an empty tree. Directory paths are held to the path rules too, and lose their
  // trailing slash in the message: "CON/" is reported as "CON". Two identical paths count as a
  // collision under case folding.
  std::vector<Case> cases = {
      {"only directories", {Dir("a"), Dir("b/")}, "tree.empty: tree contains no files"},
      {"only noise",
       {File(".DS_Store"), Dir(".git"), File(".git/HEAD")},
       "tree.empty: tree contains no files"},
      {"nothing", {}, "tree.empty: tree contains no files"},
      {"symlink before an earlier path failure",
       {File("bad:name"), File("ok"), Special("link", KindSymlink)},
       "tree.unsupported_entry: \"link\": entry is not a regular file (kind 1)"},
      {"hard link",
       {File("a"), Special("h", KindHardLink)},
       "tree.unsupported_entry: \"h\": entry is not a regular file (kind 2)"},
      {"special with its reason",
       {Special("fifo", KindOther, "not a regular file (type p---------)")},
       "tree.unsupported_entry: \"fifo\": not a regular file (type p---------)"},
      {"bad mode",
       {File("a", "0600")},
       "tree.unsupported_entry: \"a\": mode \"0600\" is not a regular file mode"},
      {"negative size",
       {File("a", "100644", -3)},
       "tree.unsupported_entry: \"a\": size -3 is negative"},
      {"upper-case sha",
       {badSha},
       "tree.unsupported_entry: \"x\": sha256 is not 64 lowercase hex characters"},
      {"short sha",
       {shortSha},
       "tree.unsupported_entry: \"x\": sha256 is not 64 lowercase hex characters"},
      {"sparse file",
       {sparse},
       "tree.unsupported_entry: \"a.bin\": PAX record \"GNU.sparse.major\" marks a sparse file"},
      {"global header with path",
       {File("a"), global},
       "tree.unsupported_entry: \"pax_global_header\": PAX global header carries record \"path\""},
      {"path rule on a directory entry",
       {File("a"), Dir("CON/")},
       "tree.unsafe_path: \"CON\": segment \"CON\" is a Windows reserved device name"},
      {"quote in a path",
       {File("a\"b")},
       "tree.unsafe_path: \"a\\\"b\": segment \"a\\\"b\" contains a forbidden, control, format or "
       "unassigned character"},
      {"non-NFC file",
       {File("cafe\xCC\x81.md")},
       "tree.non_nfc_path: \"cafe\xCC\x81.md\": path is not in Unicode NFC"},
      {"directory entry beside a file",
       {Dir("docs/"), File("docs")},
       "tree.unsafe_path: \"docs\": is a file and also a directory entry"},
      {"duplicate paths",
       {File("a/b"), File("a/b")},
       "tree.case_collision: \"a/b\": collides with \"a/b\" under case folding"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageOf(Build(c.entries)), c.want) << c.name;
    auto r = Build(c.entries);
    if (!r.ok()) {
      // Besides its text, a refusal must carry an error that ErrorOf can extract, so callers need
      // not parse the message.
      ASSERT_NE(ErrorOf(r.error()), nullptr) << c.name;
    }
  }
}

TEST(BuildTest, GlobalHeaderWithOnlyACommentPassesAndAddsNothing) {
  Entry global = Special("pax_global_header", KindGlobalHeader);
  // A lone comment record changes nothing about other entries, so the header is accepted and
  // leaves no trace in the digest.
  global.PAXRecords = {{"comment", "made by tar"}};
  auto entries = Example();
  entries.push_back(global);
  entries.push_back(Dir("docs/"));
  auto r = Build(entries);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Digest, Build(Example())->Digest);
}

TEST(BuildTest, LimitsCountNoiseAndNameThePathWhereTheyPass) {
  const int64_t mib = 1024 * 1024;
  // 4096 files pass; the 4097th fails at that file even when it is noise.
  std::vector<Entry> many;
  for (int i = 0; i < 4096; ++i) many.push_back(File("f" + std::to_string(i)));
  EXPECT_TRUE(Build(many).ok());
  many.push_back(File("x/.DS_Store"));
  EXPECT_EQ(MessageOf(Build(many)),
            "tree.limit_exceeded: \"x/.DS_Store\": tree has more than 4096 files");

  // More listed entries than allowed fails before anything else is examined.
  std::vector<Entry> entries(10001, Special("bad//path", KindSymlink));
  EXPECT_EQ(MessageOf(Build(entries)),
            "tree.limit_exceeded: tree has 10001 entries, more than 10000");
  entries.pop_back();
  EXPECT_EQ(MessageOf(Build(entries)),
            "tree.unsupported_entry: \"bad//path\": entry is not a regular file (kind 1)");

  EXPECT_EQ(MessageOf(Build({File("SKILL.md"), File("assets/big.bin", "100644", 40 * mib)})),
            "tree.limit_exceeded: \"assets/big.bin\": file exceeds 33554432 bytes");
  // The limit is inclusive: 32 MiB is 33554432 bytes and passes, and one byte more fails.
  EXPECT_TRUE(Build({File("a", "100644", 32 * mib)}).ok());
  EXPECT_EQ(MessageOf(Build({File("a", "100644", 32 * mib + 1)})),
            "tree.limit_exceeded: \"a\": file exceeds 33554432 bytes");

  std::vector<Entry> full;
  // Eight files of 32 MiB make 268435456 bytes, exactly the tree limit. The ninth entry adds a
  // single byte and fails although it is noise.
  for (int i = 0; i < 8; ++i) full.push_back(File("f" + std::to_string(i), "100644", 32 * mib));
  EXPECT_TRUE(Build(full).ok());
  full.push_back(File(".DS_Store", "100644", 1));
  EXPECT_EQ(MessageOf(Build(full)),
            "tree.limit_exceeded: \".DS_Store\": tree exceeds 268435456 bytes");

  // A negative size counts as 0 for the limits, then validation refuses it.
  std::vector<Entry> neg = full;
  // Renaming the entry keeps it from being dropped as noise, so its size reaches validation.
  // Counted as 0, it leaves the total exactly at the limit.
  neg.back().Path = "z";
  neg.back().Size = -1;
  EXPECT_EQ(MessageOf(Build(neg)), "tree.unsupported_entry: \"z\": size -1 is negative");
}

TEST(BuildTest, ArchiveDirectoryEntryAndFileOfTheSameName) {
  // A directory entry may stand beside files below it. It clashes only with a file at the very
  // same path.
  auto r = Build({Dir("docs/"), File("docs/a.md")});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Files.size(), 1u);
  EXPECT_EQ(MessageOf(Build({Dir("docs/"), File("docs")})),
            "tree.unsafe_path: \"docs\": is a file and also a directory entry");
}

TEST(TarHeaderTest, KindsAndModes) {
  struct KindCase {
    char flag;
    std::string name;
    EntryKind want;
  };
  // A trailing slash marks a directory only when the type flag is NUL, the old form of a regular
  // file. With '0' the same name stays a file, and with '5' no slash is needed.
  for (const auto& c : std::vector<KindCase>{{'\0', "a", KindFile},
                                             {'\0', "d/", KindDir},
                                             {'0', "d/", KindFile},
                                             {'1', "h", KindHardLink},
                                             {'2', "l", KindSymlink},
                                             {'3', "c", KindOther},
                                             {'5', "d", KindDir},
                                             {'g', "g", KindGlobalHeader},
                                             {'x', "x", KindOther},
                                             {'L', "x", KindOther}}) {
    EXPECT_EQ(TarEntryKind(TarHeader{.Typeflag = c.flag, .Name = c.name}), c.want)
        << "flag " << int(c.flag) << " " << c.name;
  }
  struct ModeCase {
    int64_t mode;
    std::string want;
  };
  // Permissions alone and permissions with the regular-file type bits give the same result for
  // 0644 and 0755. Other values come back as "0" followed by the octal number, so 04755 gives
  // "04755", 0 gives "00" and -1 gives "0-1".
  for (const auto& c : std::vector<ModeCase>{{0644, "100644"},
                                             {0100644, "100644"},
                                             {0755, "100755"},
                                             {0100755, "100755"},
                                             {0600, "0600"},
                                             {0100600, "0100600"},
                                             {04755, "04755"},
                                             {0, "00"},
                                             {-1, "0-1"}}) {
    EXPECT_EQ(HeaderMode(TarHeader{.Typeflag = '0', .Mode = c.mode}), c.want) << c.mode;
  }
  // A mode that HeaderMode does not map is refused by validation with its own value.
  Entry e = File("a", HeaderMode(TarHeader{.Mode = 0600}));
  EXPECT_EQ(MessageOf(Build({e})),
            "tree.unsupported_entry: \"a\": mode \"0600\" is not a regular file mode");
}

}  // namespace
}  // namespace zv::skilltree

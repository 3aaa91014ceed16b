/*
 * Checks how a tree's paths are compared without regard to case, from single code points up to
 * whole file lists. The lower tests pin FoldMapping against Unicode full case folding and FoldKey
 * as folding combined with canonical decomposition; names with equal keys collide. DirPrefixes and
 * NextSlash are checked for the way they cut a path into its parent directories. The table at the
 * end runs CheckFileDirs and then CheckCollisions on small trees and compares the exact message,
 * so it also fixes which conflict is reported first.
 */
#include "install/skilltree/collision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::skilltree {
namespace {

// The fold table is the full case folding (C and F) of Unicode 15.0.0.
TEST(FoldTableTest, CensusMatchesUnicode15FullFolding) {
  int entries = 0, one = 0, two = 0, three = 0;
  char32_t lo = 0, hi = 0;
  // Walks the whole code space including its last value, surrogates too, so an entry too many is
  // noticed as well as a missing one.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    char32_t m[3];
    int n = FoldMapping(c, m);
    // A code point that maps to itself has no entry in the table and is not counted.
    if (n == 1 && m[0] == c) continue;
    if (entries == 0) lo = c;
    hi = c;
    ++entries;
    (n == 1 ? one : n == 2 ? two : three)++;
  }
  // The three lengths add up to the total: 1426 + 88 + 16 = 1530. The first and last code points
  // checked below would reveal a table cut off at either end.
  EXPECT_EQ(entries, 1530);
  EXPECT_EQ(one, 1426);
  EXPECT_EQ(two, 88);
  EXPECT_EQ(three, 16);
  EXPECT_EQ(lo, char32_t(0x41));
  EXPECT_EQ(hi, char32_t(0x1E921));
}

TEST(FoldTableTest, TellingRows) {
  struct Row {
    char32_t c;
    std::vector<char32_t> want;
  };
  // Rows where simple lowercasing would go wrong: U+00DF becomes two letters, U+0390 three, and
  // Cherokee U+AB70 folds to the capital U+13A0. U+0049 folds to a plain i while U+0131 stays
  // itself, which rules out the Turkic mappings.
  std::vector<Row> rows = {
      {0x41, {0x61}},
      {0x5A, {0x7A}},
      {0x49, {0x69}},
      {0x131, {0x131}},
      {0xB5, {0x3BC}},
      {0xDF, {0x73, 0x73}},
      {0x130, {0x69, 0x307}},
      {0x17F, {0x73}},
      {0x3C2, {0x3C3}},
      {0x390, {0x3B9, 0x308, 0x301}},
      {0x1E9E, {0x73, 0x73}},
      {0x212A, {0x6B}},
      {0x212B, {0xE5}},
      {0xFB03, {0x66, 0x66, 0x69}},
      {0x13F8, {0x13F0}},
      {0xAB70, {0x13A0}},
      {0x1E921, {0x1E943}},
      {0x1F88, {0x1F00, 0x3B9}},
      // Encoded after 15.0.0: no entry.
      {0xA7CB, {0xA7CB}},
      {0x1C89, {0x1C89}},
      {0x10D50, {0x10D50}},
  };
  for (const auto& r : rows) {
    char32_t m[3];
    int n = FoldMapping(r.c, m);
    // Just the first n elements are compared, so a wrong length fails like a wrong code point
    // does.
    EXPECT_EQ(std::vector<char32_t>(m, m + n), r.want) << std::hex << uint32_t(r.c);
  }
}

TEST(FoldKeyTest, CanonicalCaselessMatching) {
  EXPECT_EQ(FoldKey("README.md"), "readme.md");
  // The literal is split after \x9F because a hex escape takes in all hex digits that follow, and
  // the next letter, e, is one.
  EXPECT_EQ(FoldKey("Stra\xC3\x9F"
                    "e"),
            FoldKey("STRASSE"));
  EXPECT_NE(FoldKey("\xC4\xB1"), FoldKey("i"));  // dotless i
  // Precomposed and decomposed spellings share a key, which is in Form D.
  EXPECT_EQ(FoldKey("CAF\xC3\x89"), "cafe\xCC\x81");
  EXPECT_EQ(FoldKey("cafe\xCC\x81"), "cafe\xCC\x81");
  // U+1F88 folds to U+1F00 U+03B9 and U+1F00 decomposes further.
  EXPECT_EQ(FoldKey("\xE1\xBE\x88"), "\xCE\xB1\xCC\x93\xCE\xB9");
  // The second decomposition runs after folding: U+0345 becomes a starter.
  EXPECT_EQ(FoldKey("\xCE\xB1\xCD\x85\xCC\x81"), "\xCE\xB1\xCC\x81\xCE\xB9");
  // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(Fold("A\xFF"), "a\xEF\xBF\xBD");
}

TEST(DirPrefixesTest, LeftToRight) {
  std::vector<std::string> seen;
  DirPrefixes("a/b/c.md", [&](std::string_view p) { seen.emplace_back(p); });
  // The parents come shortest first, and the full path itself is not among them, so a name without
  // a slash yields nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/b"}));
  seen.clear();
  DirPrefixes("file", [&](std::string_view p) { seen.emplace_back(p); });
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(NextSlash("a/b", 0), 1);
  // The search starts at index 2, after the slash at index 1. A start beyond the end of the text,
  // as on the next line, gives -1 as well.
  EXPECT_EQ(NextSlash("a/b", 2), -1);
  EXPECT_EQ(NextSlash("a/", 5), -1);
}

// The order of files is part of a case, since the later of two colliding files is the one
// reported. dirs holds directories listed as entries of their own, and an empty want means that
// the tree is accepted.
struct Case {
  std::string name;
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  std::string want;
};

std::string Check(const Case& c) {
  std::vector<Entry> entries;
  for (const auto& f : c.files) entries.push_back(Entry{.Path = f});
  std::vector<const Entry*> ptrs;
  // The pointers are taken in a second loop, after the vector is full, because push_back may move
  // the entries and leave earlier pointers dangling.
  for (const auto& e : entries) ptrs.push_back(&e);
  Status s = CheckFileDirs(ptrs, c.dirs);
  // Runs only when the first check found nothing, so a file that is also a directory is reported
  // as an unsafe path and not as a case collision. A Status tests true when it holds an error.
  if (!s) s = CheckCollisions(ptrs, c.dirs);
  return s ? s.Message() : "";
}

TEST(CollisionTest, Table) {
  // U+03C3, U+03C2 and U+03A3 all fold to U+03C3, so any two of these names collide.
  const std::string sigma = "\xCF\x83.md", finalSigma = "\xCF\x82.md", capSigma = "\xCE\xA3.md";
  // Conflicts between two spellings of a directory are held back until the files are checked: with
  // Docs/a.md, docs/b.md, X and x, the report is about x. Directory entries are compared with
  // files but not with each other, so Docs and DOCS together pass. The dotless i has a fold of its
  // own and stays apart from i.
  std::vector<Case> cases = {
      {"case differs",
       {"README.md", "readme.md"},
       {},
       "tree.case_collision: \"readme.md\": collides with \"README.md\" under case folding"},
      {"sharp s",
       {"Stra\xC3\x9F"
        "e.md",
        "STRASSE.md"},
       {},
       "tree.case_collision: \"STRASSE.md\": collides with \"Stra\xC3\x9F"
       "e.md\" under case "
       "folding"},
      {"dotless i stays apart", {"\xC4\xB1.md", "i.md"}, {}, ""},
      {"I and i",
       {"I.md", "i.md"},
       {},
       "tree.case_collision: \"i.md\": collides with \"I.md\" under case folding"},
      {"final sigma",
       {finalSigma, sigma},
       {},
       "tree.case_collision: \"" + sigma + "\": collides with \"" + finalSigma +
           "\" under case folding"},
      {"capital sigma",
       {capSigma, finalSigma},
       {},
       "tree.case_collision: \"" + finalSigma + "\": collides with \"" + capSigma +
           "\" under case folding"},
      {"long s",
       {"\xC5\xBF.md", "S.md"},
       {},
       "tree.case_collision: \"S.md\": collides with \"\xC5\xBF.md\" under case folding"},
      {"precomposed and capital",
       {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},
       {},
       "tree.case_collision: \"\xC3\x89T\xC3\x89\": collides with \"\xC3\xA9t\xC3\xA9\" under "
       "case folding"},
      {"Kelvin sign",
       {"\xE2\x84\xAA", "k"},
       {},
       "tree.case_collision: \"k\": collides with \"\xE2\x84\xAA\" under case folding"},
      {"file is the directory of another",
       {"docs", "docs/a.md"},
       {},
       "tree.unsafe_path: \"docs\": is a file and also the directory of \"docs/a.md\""},
      {"first file under the directory is named",
       {"x/docs/a.md", "x/docs/b.md", "x/docs"},
       {},
       "tree.unsafe_path: \"x/docs\": is a file and also the directory of \"x/docs/a.md\""},
      {"file is a directory entry",
       {"a", "assets"},
       {"assets"},
       "tree.unsafe_path: \"assets\": is a file and also a directory entry"},
      {"file against directory",
       {"Docs", "docs/a.md"},
       {},
       "tree.case_collision: \"Docs\": collides under case folding with the directory of "
       "\"docs/a.md\""},
      {"file against directory, directory first",
       {"docs/a.md", "DOCS"},
       {},
       "tree.case_collision: \"DOCS\": collides under case folding with the directory of "
       "\"docs/a.md\""},
      {"two spellings of one directory",
       {"Docs/a.md", "docs/b.md"},
       {},
       "tree.case_collision: \"docs/b.md\": directory \"docs\" collides with directory \"Docs\" "
       "of \"Docs/a.md\" under case folding"},
      {"only the first directory conflict is reported",
       {"A/x", "a/y", "B/x", "b/y"},
       {},
       "tree.case_collision: \"a/y\": directory \"a\" collides with directory \"A\" of \"A/x\" "
       "under case folding"},
      {"directory conflict waits for file checks",
       {"Docs/a.md", "docs/b.md", "X", "x"},
       {},
       "tree.case_collision: \"x\": collides with \"X\" under case folding"},
      {"later spellings are not noted",
       {"Docs/a.md", "docs/b.md", "DOCS/c"},
       {},
       "tree.case_collision: \"docs/b.md\": directory \"docs\" collides with directory \"Docs\" "
       "of \"Docs/a.md\" under case folding"},
      {"deeper spellings",
       {"a/B/x", "a/b/y"},
       {},
       "tree.case_collision: \"a/b/y\": directory \"a/b\" collides with directory \"a/B\" of "
       "\"a/B/x\" under case folding"},
      {"one spelling recorded once", {"Docs/a.md", "Docs/b.md"}, {}, ""},
      {"directory entry against file",
       {"assets", "b"},
       {"Assets"},
       "tree.case_collision: \"assets\": collides under case folding with directory entry "
       "\"Assets\""},
      {"directory entries among themselves", {"docs/a.md"}, {"Docs", "DOCS", "x", "X"}, ""},
      {"same file twice",
       {"a/b", "a/b"},
       {},
       "tree.case_collision: \"a/b\": collides with \"a/b\" under case folding"},
      {"one file", {"SKILL.md"}, {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c), c.want) << c.name;
}

}  // namespace
}  // namespace zv::skilltree

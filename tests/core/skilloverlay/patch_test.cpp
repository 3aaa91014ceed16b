/*
 * Checks the line diff and patch code as one round trip: pairs of texts are turned into unified
 * diff text, parsed back into hunks and applied to the old text, and the result must equal the new
 * text byte for byte. Further tests pin the written hunk format, the joining of near changes and
 * the edit distance limit. Two refusal tables then feed hand-written patches to the parser and the
 * applier and compare error codes and messages.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/skilloverlay/patch.h"
#include "core/skilloverlay/testtrees.h"

namespace zv::skilloverlay {
namespace {

using testing::Coded;

std::string Numbered(int from, int to, const std::string& tag = "line") {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{} {}\n", tag, i);
  return out;
}

std::string Diff(const std::string& a, const std::string& b) {
  auto [patch, ok] = UnifiedDiff(a, b);
  EXPECT_TRUE(ok);
  return patch;
}

// Applies patch to a the way an overlay op does.
Result<std::string> Reapply(const std::string& a, const std::string& patch) {
  // A parse error leaves through the same Result as an apply error, so the code has to tell them
  // apart: bad_patch comes from parsing, patch_mismatch from applying. The name "f" is what the
  // expected codes show after the @.
  ZV_ASSIGN_OR_RETURN(std::vector<ParsedHunk> hunks, ParsePatch("f", patch));
  return ApplyHunks("f", a, hunks);
}

TEST(PatchTest, RoundTripsByteForByte) {
  struct Case {
    std::string name, a, b;
  };
  const std::vector<Case> cases = {
      {"empty to two lines", "", "a\nb\n"},
      {"two lines to empty", "a\nb\n", ""},
      {"new last line without newline", "a\n", "a\nb"},
      {"drop final newline", "a\nb\n", "a\nb"},
      {"add final newline", "a\nb", "a\nb\n"},
      {"both without newline", "x\ny", "x\nz"},
      {"crlf", "one\r\ntwo\r\nthree\r\n", "one\r\n2\r\nthree\r\nfour\r\n"},
      {"crlf no final", "one\r\ntwo", "one\r\ntwo\r\n"},
      {"far apart", Numbered(1, 40), Numbered(1, 3) + "X\n" + Numbered(5, 30) + "Y\n" + Numbered(32, 40)},
      {"prepend", Numbered(1, 5), "new\n" + Numbered(1, 5)},
      {"context without newline", "a\nb\nc", "A\nb\nc"},
  };
  for (const Case& c : cases) {
    std::string patch = Diff(c.a, c.b);
    Result<std::string> back = Reapply(c.a, patch);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().Message() << "\n" << patch;
    EXPECT_EQ(*back, c.b) << c.name << "\n" << patch;
    // Every diff is a valid edit list: equal and delete visit the old lines
    // in order, equal and insert the new ones.
    Lines la = SplitLines(c.a), lb = SplitLines(c.b);
    Result<std::vector<Edit>> edits = DiffLines(la, lb);
    ASSERT_TRUE(edits.ok());
    // These counters hold the next unvisited old and new line. An equal edit advances both, a
    // delete just a and an insert just b, so a skipped, repeated or reordered line gives a
    // mismatch. Both must end at the line counts, which catches a list that stops early.
    int a = 0, b = 0;
    for (const Edit& e : *edits) {
      if (e.kind != EditKind::Insert) {
        EXPECT_EQ(e.a, a++) << c.name;
      }
      if (e.kind != EditKind::Delete) {
        EXPECT_EQ(e.b, b++) << c.name;
      }
      if (e.kind == EditKind::Equal) {
        EXPECT_EQ(la[e.a], lb[e.b]);
      }
    }
    EXPECT_EQ(a, static_cast<int>(la.size()));
    EXPECT_EQ(b, static_cast<int>(lb.size()));
  }
}

TEST(PatchTest, WrittenForms) {
  EXPECT_EQ(Diff("", "a\nb\n"), "@@ -0,0 +1,2 @@\n+a\n+b\n");
  EXPECT_EQ(Diff("a\nb\n", ""), "@@ -1,2 +0,0 @@\n-a\n-b\n");
  EXPECT_EQ(Diff("x\n", "y\n"), "@@ -1,1 +1,1 @@\n-x\n+y\n");
  // The marker applies to the line directly above it, here the added b. It is not counted in the
  // header, which has one old line and two new ones.
  EXPECT_EQ(Diff("a\n", "a\nb"), "@@ -1,1 +1,2 @@\n a\n+b\n\\ No newline at end of file\n");
  auto [same, ok] = UnifiedDiff("a\n", "a\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(same, "");
  EXPECT_FALSE(UnifiedDiff(std::string("a\0b", 3), "x").second);
  EXPECT_FALSE(UnifiedDiff("a", "\xFF").second);
}

TEST(PatchTest, HunksJoinAcrossSixUnchangedLinesNotSeven) {
  std::string base = Numbered(1, 30);
  auto change = [&](int gap) {
    std::string out;
    for (int i = 1; i <= 30; ++i)
      out += (i == 10 || i == 10 + gap + 1) ? fmt::format("changed {}\n", i) : fmt::format("line {}\n", i);
    return out;
  };
  auto countHunks = [](const std::string& p) {
    size_t n = 0;
    // The first header stands at the start of the text with no newline before it. Later ones are
    // searched with the newline, so the same characters inside a line don't count.
    for (size_t at = p.find("@@ -"); at != std::string::npos; at = p.find("\n@@ -", at + 1)) ++n;
    return n;
  };
  std::string six = Diff(base, change(6)), seven = Diff(base, change(7));
  EXPECT_EQ(countHunks(six), 1u) << six;
  EXPECT_EQ(countHunks(seven), 2u) << seven;
  EXPECT_EQ(seven.substr(0, seven.find('\n')), "@@ -7,7 +7,7 @@");
}

TEST(PatchTest, EditDistanceLimitAppliesToTheChangedMiddle) {
  std::string base = Numbered(1, 10000);
  auto replaced = [&](int count) {
    return Numbered(1, 4000) + Numbered(1, count, "fresh") + Numbered(4001 + count, 10000);
  };
  Result<std::vector<Edit>> over = DiffLines(SplitLines(base), SplitLines(replaced(600)));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(),
            "skilloverlay: overlay.conflict (diff_limit): line edit distance exceeds 1000");
  EXPECT_FALSE(UnifiedDiff(base, replaced(600)).second);
  std::string under = replaced(400);
  std::string patch = Diff(base, under);
  Result<std::string> back = Reapply(base, patch);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, under);
}

TEST(PatchTest, ParseRefusals) {
  struct Case {
    std::string name, patch, coded, message;
  };
  const std::vector<Case> cases = {
      {"empty", "", "overlay.invalid/bad_patch@f", "patch text must end with a newline"},
      {"no final newline", "@@ -1,1 +1,1 @@\n-a\n+b", "overlay.invalid/bad_patch@f",
       "patch text must end with a newline"},
      {"not text", std::string("@@ -1 +1 @@\n-\0\n", 16), "overlay.invalid/binary_patch@f",
       "patch text is not UTF-8 text"},
      {"git binary", "diff --git a b\nGIT binary patch\n", "overlay.invalid/binary_patch@f",
       "binary patches are refused"},
      {"binary files", "--- a\nBinary files a and b differ\n", "overlay.invalid/binary_patch@f", ""},
      {"no hunk", "--- a\n+++ b\n", "overlay.invalid/bad_patch@f", "patch has no hunk"},
      {"stray header line", "--- a\nhello\n@@ -1 +1 @@\n-a\n+b\n", "overlay.invalid/bad_patch@f",
       "line 2 is not a diff header or hunk"},
      {"start 0 count 1", "@@ -0,1 +1 @@\n-a\n+b\n", "overlay.invalid/bad_patch@f",
       "malformed hunk header \"@@ -0,1 +1 @@\""},
      {"leading zero", "@@ -01 +1 @@\n-a\n+b\n", "overlay.invalid/bad_patch@f", "malformed hunk header"},
      {"text after header", "@@ -1 +1 @@x\n-a\n+b\n", "overlay.invalid/bad_patch@f",
       "malformed hunk header"},
      {"blank body line", "@@ -1,2 +1,2 @@\n a\n\n", "overlay.invalid/bad_patch@f",
       "hunk line 3 has no ' ', '-' or '+' prefix"},
      {"truncated", "@@ -1,2 +1,2 @@\n a\n", "overlay.invalid/bad_patch@f",
       "hunk at old line 1 is truncated"},
      {"trailing line", "@@ -1 +1 @@\n-a\n+b\n+c\n", "overlay.invalid/bad_patch@f",
       "malformed hunk header \"+c\""},
      {"out of order", "@@ -5,2 +5,2 @@\n-a\n-b\n+c\n+d\n@@ -5,1 +5,1 @@\n-e\n+f\n",
       "overlay.invalid/bad_patch@f", "hunk at old line 5 overlaps or is out of order"},
      {"after marker", "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n@@ -3 +3 @@\n-c\n+d\n",
       "overlay.invalid/bad_patch@f", "hunk at old line 3 follows a no-newline marker"},
      {"line after marker", "@@ -1,2 +1,2 @@\n a\n\\ x\n-b\n+c\n", "overlay.invalid/bad_patch@f",
       "line after a no-newline marker"},
      {"new start", "@@ -3 +4 @@\n-a\n+b\n", "overlay.invalid/bad_patch@f",
       "hunk new start 4 does not match its position 3"},
      {"more than header", "@@ -1,1 +1,2 @@\n-a\n-b\n", "overlay.invalid/bad_patch@f",
       "hunk at old line 1 has more lines than its header"},
  };
  for (const Case& c : cases) {
    Result<std::vector<ParsedHunk>> h = ParsePatch("f", c.patch);
    ASSERT_FALSE(h.ok()) << c.name;
    EXPECT_EQ(Coded(h.error()), c.coded) << c.name;
    EXPECT_NE(h.error().Message().find(c.message), std::string::npos)
        << c.name << ": " << h.error().Message();
  }
  EXPECT_TRUE(ParsePatch("f", "@@ -1 +1 @@ section heading\n-a\n+b\n").ok());
  EXPECT_TRUE(ParsePatch("f", "diff --git a/f b/f\nindex 1..2\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n").ok());
}

TEST(PatchTest, ApplyIsExact) {
  struct Case {
    std::string name, data, patch, message;
  };
  const std::vector<Case> cases = {
      {"missing newline on context", "a\nb", "@@ -1,2 +1,2 @@\n-a\n+A\n b\n",
       "hunk at old line 1 does not match line 2 exactly"},
      {"past end", "a\n", "@@ -5,1 +5,1 @@\n-a\n+b\n", "hunk at old line 5 is past the end of the file"},
      {"changed line", "a\nb\n", "@@ -1,1 +1,1 @@\n-x\n+y\n", "hunk at old line 1 does not match line 1 exactly"},
      {"no newline in middle", "a\nb\n", "@@ -1,1 +1,1 @@\n-a\n+A\n\\ No newline at end of file\n",
       "a line without a newline is not the last line of the result"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = Reapply(c.data, c.patch);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(Coded(r.error()), "overlay.invalid/patch_mismatch@f") << c.name;
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos)
        << c.name << ": " << r.error().Message();
  }
}

}  // namespace
}  // namespace zv::skilloverlay

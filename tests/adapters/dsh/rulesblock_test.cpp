/*
 * Covers the pure text functions behind the managed rules block: building it between two markers,
 * finding and classifying it in a larger text, and taking it out again. A merge is the user's
 * text, a separator chosen from how that text ends, and the block. Removal needs the same markers
 * and separator, and the planned form also needs the digest of the expected body. Nothing here
 * reads or writes a file.
 */
#include "adapters/dsh/rulesblock.h"

#include <gtest/gtest.h>

#include "adapters/framework/sha.h"

namespace zv::dsh {
namespace {

// The kit name is part of both markers, which is how blocks of several kits can share one text.
const std::string kStart = RulesStartMarker("lint");
const std::string kEnd = RulesEndMarker("lint");

TEST(DshRulesBlock, MarkersAndLayout) {
  EXPECT_EQ(kStart, "<!-- zv-managed-rules-lint-start -->");
  EXPECT_EQ(kEnd, "<!-- zv-managed-rules-lint-end -->");
  EXPECT_EQ(BuildRulesBlock(kStart, "one\n\ntwo", kEnd), kStart + "\none\n\ntwo\n" + kEnd + "\n");
  // Line breaks at the end do not count towards the digest, so a body hashes the same with or
  // without the line feed the block adds after it.
  EXPECT_EQ(RulesBodyDigest("body\r\n\n"), framework::SHA256Hex("body"));
}

TEST(DshRulesBlock, AppendedBlockStripsBackToTheUserText) {
  const std::string body = "Use tabs.";
  // "notes\n", "notes" and "notes\n\n" all merge to the same bytes before the block, because their
  // separators are one, two and no line feeds. The merged text alone cannot tell them apart, so
  // the separator has to be remembered for the strip to restore the right one.
  for (const std::string user : {"", "notes\n", "notes", "notes\n\n", "a\r\nb"}) {
    std::string sep = RulesSeparatorFor(user);
    std::string merged = user + sep + BuildRulesBlock(kStart, body, kEnd);
    ClassifiedRules c = ClassifyRulesBlock(merged, kStart, kEnd);
    ASSERT_EQ(c.State, RulesBlockState::WellFormed) << user;
    EXPECT_EQ(c.Digest, RulesBodyDigest(body));
    PlannedRulesStrip p = PlanOwnedRulesStrip(merged, kStart, kEnd, RulesBodyDigest(body), sep);
    EXPECT_TRUE(p.Strip);
    EXPECT_EQ(p.Text, user) << "separator " << sep.size();
  }
  EXPECT_EQ(RulesSeparatorFor(""), "");
  EXPECT_EQ(RulesSeparatorFor("x\n\n"), "");
  EXPECT_EQ(RulesSeparatorFor("x\n"), "\n");
  EXPECT_EQ(RulesSeparatorFor("x"), "\n\n");
}

TEST(DshRulesBlock, Classification) {
  const std::string block = BuildRulesBlock(kStart, "r", kEnd);
  struct Case {
    std::string text;
    RulesBlockState want;
  };
  // Well formed means exactly one start marker followed by one end marker. A lone marker, a second
  // copy or a reversed pair is malformed, not absent.
  const Case cases[] = {
      {"user text\n", RulesBlockState::Absent},
      {"before\n" + block + "after\n", RulesBlockState::WellFormed},
      {"x\n" + kStart + "\nr\n", RulesBlockState::Malformed},
      {"x\n" + kEnd + "\n", RulesBlockState::Malformed},
      {block + block, RulesBlockState::Malformed},
      {kEnd + "\n" + kStart + "\n", RulesBlockState::Malformed},
      // Another kit's block is none of this kit's business.
      {BuildRulesBlock(RulesStartMarker("other"), "r", RulesEndMarker("other")),
       RulesBlockState::Absent},
  };
  for (const Case& c : cases) {
    ClassifiedRules got = ClassifyRulesBlock(c.text, kStart, kEnd);
    EXPECT_EQ(got.State, c.want) << c.text;
    // Without a well-formed block the text comes back whole and the digest is empty, so nothing is
    // lost by using the result.
    if (c.want != RulesBlockState::WellFormed) {
      EXPECT_EQ(got.Text, c.text);
      EXPECT_EQ(got.Digest, "");
    }
  }
  EXPECT_EQ(ClassifyRulesBlock("before\n" + block + "after\n", kStart, kEnd).Text,
            "before\nafter\n");
}

TEST(DshRulesBlock, LocateWithoutEndIsUnusable) {
  RulesBlockLocation loc = LocateRulesBlock("a\n" + kStart + "\nbody", kStart, kEnd);
  // Start is npos both for a damaged block and for a missing one; only Usable tells them apart.
  EXPECT_FALSE(loc.Usable);
  EXPECT_EQ(loc.Start, std::string_view::npos);
  loc = LocateRulesBlock("nothing", kStart, kEnd);
  EXPECT_TRUE(loc.Usable);
  EXPECT_EQ(loc.Start, std::string_view::npos);
  // The block ends after the end marker's own line feed, not a carriage return.
  std::string text = "x" + kStart + "\nb\r\n" + kEnd + "\r\ny";
  loc = LocateRulesBlock(text, kStart, kEnd);
  // The start marker need not begin a line: here it follows the "x" at offset 0.
  EXPECT_EQ(loc.Start, 1u);
  EXPECT_EQ(text.substr(loc.End), "\r\ny");
  EXPECT_EQ(loc.Digest, framework::SHA256Hex("b"));
  EXPECT_EQ(StripRulesBlock(text, kStart, kEnd).Text, "x\r\ny");
}

TEST(DshRulesBlock, StripKeepsLinesApartAndRefusesChangedBlocks) {
  const std::string block = BuildRulesBlock(kStart, "r", kEnd);
  // Text the user put right after the block: removing the separator too
  // would glue "a" and "b" together.
  EXPECT_EQ(StripOwnedRulesBlock("a\n\n" + kStart + "\nr\n" + kEnd + "b", kStart, kEnd, "\n\n"),
            "a\n\nb");
  // The separator stays while text on both sides would otherwise join. When the rest begins with
  // its own line feed, or nothing stands before the separator, it can go: "a\n\n" and "\nb" become
  // "a\nb".
  EXPECT_EQ(StripOwnedRulesBlock("a\n\n" + block + "b\n", kStart, kEnd, "\n\n"), "a\n\nb\n");
  EXPECT_EQ(StripOwnedRulesBlock("a\n\n" + block + "\nb", kStart, kEnd, "\n\n"), "a\nb");
  EXPECT_EQ(StripOwnedRulesBlock("\n\n" + block + "b", kStart, kEnd, "\n\n"), "b");
  // A separator that is not there is not removed.
  EXPECT_EQ(StripOwnedRulesBlock("a\n" + block, kStart, kEnd, "\n\n"), "a\n");

  // The block holds "r" but the digest is of "changed", so the plan refuses and returns the input
  // unchanged. Two copies are refused as well, even though the digest fits each body.
  PlannedRulesStrip p =
      PlanOwnedRulesStrip("a\n" + block, kStart, kEnd, RulesBodyDigest("changed"), "\n");
  EXPECT_FALSE(p.Strip);
  EXPECT_EQ(p.Text, "a\n" + block);
  p = PlanOwnedRulesStrip(block + block, kStart, kEnd, RulesBodyDigest("r"), "");
  EXPECT_FALSE(p.Strip);
}

}  // namespace
}  // namespace zv::dsh

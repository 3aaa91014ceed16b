/*
 * Checks the text operations that keep one kit's marked section inside a shared AGENTS.md:
 * building it, merging it into existing text, hashing it and taking it out again. The functions
 * work on strings alone, and the kit name in the markers decides which section they touch. A built
 * section starts with an empty line, which separates it from user text when it is appended.
 */
#include "adapters/omp/agentsmd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/framework/sha.h"

namespace zv::omp {
namespace {

const std::string kStart = "<!-- ZOLVANE-OMP:START:demo -->";
const std::string kEnd = "<!-- ZOLVANE-OMP:END:demo -->";

std::string Section(const std::string& text) { return BuildOMPAgentsMDSection("demo", text); }

TEST(OMPAgentsMD, SectionShape) {
  // Outer whitespace of the rules is trimmed, while the carriage return between the two lines
  // survives.
  EXPECT_EQ(Section("  Rules\r\nhere \n\n"), "\n" + kStart + "\nRules\r\nhere\n" + kEnd + "\n");
}

TEST(OMPAgentsMD, Merge) {
  struct Case {
    const char* label;
    std::string current;
    std::string text;
    std::string want;
  };
  // Appending first reduces the trailing breaks of the current text to one, so "Mine" and
  // "Mine\r\n\n\n" both end up as "Mine\n\n" before the marker. Replacing in place turns the
  // breaks touching the markers into "\n" but leaves the one after "Bottom" as "\r\n".
  const std::vector<Case> cases = {
      {"missing file", "", "A", "\n" + kStart + "\nA\n" + kEnd + "\n"},
      {"text without a final break", "Mine", "A", "Mine\n\n" + kStart + "\nA\n" + kEnd + "\n"},
      {"trailing breaks collapse", "Mine\r\n\n\n", "A",
       "Mine\n\n" + kStart + "\nA\n" + kEnd + "\n"},
      {"replacement drops the leading empty line", "\n" + kStart + "\nold\n" + kEnd + "\n", "A",
       kStart + "\nA\n" + kEnd + "\n"},
      {"replacement in place", "Top\r\n" + kStart + "\r\nold\r\n" + kEnd + "\r\nBottom\r\n", "A",
       "Top\n" + kStart + "\nA\n" + kEnd + "\nBottom\r\n"},
      {"dollar signs and backslashes stay literal", "x\n\n" + kStart + "\nold\n" + kEnd + "\n",
       "cost $1 \\n $& \\\\", "x\n\n" + kStart + "\ncost $1 \\n $& \\\\\n" + kEnd + "\n"},
      {"two sections both replaced",
       kStart + "\n1\n" + kEnd + "\nmid\n" + kStart + "\n2\n" + kEnd + "\n", "A",
       kStart + "\nA\n" + kEnd + "\nmid\n" + kStart + "\nA\n" + kEnd + "\n"},
      {"another kit's section is untouched",
       "<!-- ZOLVANE-OMP:START:demo2 -->\nB\n<!-- ZOLVANE-OMP:END:demo2 -->\n", "A",
       "<!-- ZOLVANE-OMP:START:demo2 -->\nB\n<!-- ZOLVANE-OMP:END:demo2 -->\n\n" + kStart +
           "\nA\n" + kEnd + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(MergeOMPAgentsMD(c.current, "demo", Section(c.text)), c.want);
  }
  // Stable after the first replacement.
  std::string once = MergeOMPAgentsMD(MergeOMPAgentsMD("", "demo", Section("A")), "demo",
                                      Section("A"));
  EXPECT_EQ(MergeOMPAgentsMD(once, "demo", Section("A")), once);
}

TEST(OMPAgentsMD, SectionHash) {
  const std::string one = "Mine\n\n" + kStart + "\nA\n" + kEnd + "\n";
  auto h = AgentsMDSectionHash(one, "demo");
  ASSERT_TRUE(h.has_value());
  // The digest runs from the start marker through the end marker and leaves out the line break
  // after it.
  EXPECT_EQ(*h, framework::SHA256Hex(kStart + "\nA\n" + kEnd));
  // Text outside the section does not change its digest.
  EXPECT_EQ(AgentsMDSectionHash("Other\n" + one, "demo"), h);
  // A digest needs exactly one complete section. Two sections, or a start marker without its end,
  // give no value rather than the hash of a guess.
  for (const std::string& none :
       {std::string("no section"), one + one, one + kStart + "\nunterminated\n",
        kStart + "\nno end\n"}) {
    EXPECT_FALSE(AgentsMDSectionHash(none, "demo").has_value()) << none;
  }
}

TEST(OMPAgentsMD, RemoveAndStrip) {
  const std::string file = "Top\r\n\r\n" + kStart + "\r\nA\r\n" + kEnd + "\r\nBottom\n";
  // Three line breaks surround the section here, and one "\r\n" is left to join the two remaining
  // lines.
  EXPECT_EQ(RemoveOMPAgentsMDSection(file, "demo"), "Top\r\nBottom\n");
  // Stripping removes the section and also trims the ends, so an empty result means the file held
  // nothing but this kit's section.
  EXPECT_EQ(StripOMPAgentsMD("  \n" + kStart + "\nA\n" + kEnd + "\n\n", "demo"), "");
  EXPECT_EQ(StripOMPAgentsMD(file, "demo"), "Top\r\nBottom");
  const std::string other = "<!-- ZOLVANE-OMP:START:x -->\nB\n<!-- ZOLVANE-OMP:END:x -->";
  EXPECT_EQ(StripOMPAgentsMD(other + "\n" + kStart + "\nA\n" + kEnd + "\n", "demo"), other);
}

}  // namespace
}  // namespace zv::omp

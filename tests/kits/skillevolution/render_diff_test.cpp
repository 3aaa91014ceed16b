#include <gtest/gtest.h>

#include "kits/skillevolution/skillevolution.h"

namespace zv::skillevolution {
namespace {

// A proposed change's diff comes from an author's files: it reaches the
// terminal only with its control characters shown as codes, and every file's
// block ends on a line of its own so the next "---" header cannot join it.
TEST(RenderFileDiff, EachFileIsOneSafeBlock) {
  struct Case {
    const char* name;
    skillevolve::FileDiff diff;
    std::string want;
  };
  const Case cases[] = {
      {"text with its newline", {"skills/a/SKILL.md", "modify", "", "@@ -1 +1 @@\n-a\n+b\n"},
       "--- skills/a/SKILL.md (modify)\n@@ -1 +1 @@\n-a\n+b\n"},
      {"text without its newline", {"a.md", "add", "", "+x"}, "--- a.md (add)\n+x\n"},
      {"no hunks: a blank line", {"gone.md", "delete", "", ""}, "--- gone.md (delete)\n\n"},
      {"binary", {"img.png", "add", "", "ignored", true}, "--- img.png (add)\n  (binary or too large to diff)\n"},
      {"control characters in path and body", {"a\x1b[2J.md", "modify", "", "+\x1b]0;x\x07\ttab\n"},
       "--- a<U+001B>[2J.md (modify)\n+<U+001B>]0;x<U+0007>\ttab\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(RenderFileDiff(c.diff), c.want) << c.name;
}

}  // namespace
}  // namespace zv::skillevolution

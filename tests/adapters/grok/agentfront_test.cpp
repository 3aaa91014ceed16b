/*
 * Checks as one table which front matter keys are removed from an agent file for Grok, and that
 * other text survives byte for byte.
 */
#include "adapters/grok/agentfront.h"

#include <gtest/gtest.h>

namespace zv::grok {
namespace {

TEST(GrokAgentFrontmatter, DropsModelAndToolKeys) {
  struct Case {
    std::string in, want;
  };
  // A dropped key takes its indented lines along, but a line at column zero or a blank line ends
  // the removal, so "- Read" stays in the second case. Keys match by case: Model is kept.
  const Case cases[] = {
      {"---\nmodel: opus\ntools:\n  - Read\n  - Bash\ndescription: reviews\n---\nBody\n",
       "---\ndescription: reviews\n---\nBody\n"},
      {"---\ntools:\n- Read\n- Bash\n---\n", "---\n- Read\n- Bash\n---\n"},
      {"\xEF\xBB\xBF---\r\nallowed-tools: x\r\n\tmore\r\nname: a\r\n---\r\nB",
       "\xEF\xBB\xBF---\r\nname: a\r\n---\r\nB"},
      {"---\nallowedTools: a\ndisallowedTools: b\ndisallowed-tools: c\n\n  after blank\n---\n",
       "---\n\n  after blank\n---\n"},
      // Nothing to drop, no front matter, or never closed: byte for byte.
      {"---\nname: a\nModel: x\n---\nB", "---\nname: a\nModel: x\n---\nB"},
      {"# Agent\nmodel: x\n", "# Agent\nmodel: x\n"},
      {"---\nmodel: x\n", "---\nmodel: x\n"},
      {"\xEF\xBB\xBF---\nname: a\n---\n", "\xEF\xBB\xBF---\nname: a\n---\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripAgentFrontmatter(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zv::grok

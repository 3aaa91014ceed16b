/*
 * Pins, by exact string comparison, how the front matter block at the head of a Markdown text is
 * rewritten. One rewrite replaces or drops the model line of an agent; the other gives a rule the
 * activation and description keys it lacks. Rows hold the full expected text, so quotes, blank
 * lines, CR LF endings and a leading byte order mark are part of what must hold. The key spelling
 * helper is tested on its own at the end.
 */
#include "adapters/omp/frontmatter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::omp {
namespace {

TEST(OMPAgentModel, TiersRolesAndIds) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
    // Empty means that no warning may come back, so the plain rows check for silence too.
    std::string warning;
  };
  // Tiers match without regard to case: "Sonnet  # the default" becomes "@task" in double quotes,
  // with one space left before the kept comment. Dropping the sole line of a block leaves an empty
  // line between the fences, as the default row shows.
  const std::vector<Case> cases = {
      {"opus", "---\nname: a\nmodel: opus\n---\nBody\n", "---\nname: a\nmodel: \"@plan\"\n---\nBody\n",
       ""},
      {"sonnet with comment", "---\nmodel: Sonnet  # the default\n---\n",
       "---\nmodel: \"@task\" # the default\n---\n", ""},
      {"fable and haiku", "---\nmodel: fable\n---\n", "---\nmodel: \"@advisor\"\n---\n", ""},
      {"haiku", "---\nmodel: 'haiku'\n---\n", "---\nmodel: \"@smol\"\n---\n", ""},
      {"inherit removes the line", "---\nname: a\nmodel: inherit\nx: 1\n---\n",
       "---\nname: a\nx: 1\n---\n", ""},
      {"default removes the line", "---\nmodel: default\n---\nB\n", "---\n\n---\nB\n", ""},
      {"single-quoted role gets double quotes", "---\nmodel: '@smol'\n---\n",
       "---\nmodel: \"@smol\"\n---\n", ""},
      {"provider id stays", "---\nmodel: anthropic/claude-x\n---\n",
       "---\nmodel: anthropic/claude-x\n---\n", ""},
      {"unknown value warns", "---\nmodel: big model\n---\n", "---\nmodel: big model\n---\n",
       "model \"big model\" is not a known kit tier or OMP role/model ID; leaving unchanged"},
      {"CR LF, BOM and blank lines kept", "\xEF\xBB\xBF\r\n---\r\nmodel: opus\r\n---\r\nB\r\n",
       "\xEF\xBB\xBF\r\n---\r\nmodel: \"@plan\"\r\n---\r\nB\r\n", ""},
      {"only the first indented model line", "---\nx:\n  model: opus\nmodel: haiku\n---\n",
       "---\nx:\n  model: \"@plan\"\nmodel: haiku\n---\n", ""},
      {"no front matter", "model: opus\n", "model: opus\n", ""},
      {"no model", "---\nname: a\n---\n", "---\nname: a\n---\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AppliedModel got = ApplyOMPAgentModel(c.in);
    EXPECT_EQ(got.text, c.want);
    EXPECT_EQ(got.warning, c.warning);
  }
}

TEST(OMPRuleFrontmatter, ActivationAndDescription) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  };
  // New keys go first in the block, alwaysApply before description. A non-empty description,
  // globs, always_apply (even false) or a ttsr-trigger counts as activation, so alwaysApply is not
  // added. An empty description does not count, yet its line stays as written.
  const std::vector<Case> cases = {
      {"description alone triggers", "---\ndescription: Tabs\n---\nBody\n",
       "---\ndescription: Tabs\n---\nBody\n"},
      {"globs get a description only", "---\nglobs: \"*.go\"\n---\n# Go rules\n",
       "---\ndescription: \"Go rules\"\nglobs: \"*.go\"\n---\n# Go rules\n"},
      {"always_apply false counts", "---\nalways_apply: false\ndescription: x\n---\n",
       "---\nalways_apply: false\ndescription: x\n---\n"},
      {"empty description", "---\ndescription: \"\"\n---\n# T\n",
       "---\nalwaysApply: true\ndescription: \"\"\n---\n# T\n"},
      {"block trigger", "---\nttsr-trigger: >\n  when asked\n---\n",
       "---\ndescription: \"style\"\nttsr-trigger: >\n  when asked\n---\n"},
      {"no front matter, closed heading", "## Title ##\ntext\n",
       "---\nalwaysApply: true\ndescription: \"Title\"\n---\n\n## Title ##\ntext\n"},
      {"no heading uses the file name", "just text\n",
       "---\nalwaysApply: true\ndescription: \"style\"\n---\n\njust text\n"},
      {"heading in fenced code is skipped", "```\n# not this\n```\n# This\n",
       "---\nalwaysApply: true\ndescription: \"This\"\n---\n\n```\n# not this\n```\n# This\n"},
      {"unterminated block unchanged", "---\ndescription: x\n", "---\ndescription: x\n"},
      {"CR LF and BOM", "\xEF\xBB\xBF---\r\nname: r\r\n---\r\n# <T&>\r\n",
       "\xEF\xBB\xBF---\r\nalwaysApply: true\r\ndescription: \"<T&>\"\r\nname: r\r\n---\r\n# "
       "<T&>\r\n"},
      {"closing fence as last line", "---\nname: r\n---",
       "---\nalwaysApply: true\ndescription: \"style\"\nname: r\n---"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The path matters only for rows without a usable heading, where "style.md" yields the
    // description "style".
    EXPECT_EQ(ProjectOMPRuleFrontmatter("style.md", c.in), c.want);
  }
}

TEST(OMPRuleFrontmatter, CamelKey) {
  EXPECT_EQ(CamelKey("always-apply"), "alwaysApply");
  EXPECT_EQ(CamelKey("always_apply"), "alwaysApply");
  EXPECT_EQ(CamelKey("ttsr_trigger"), "ttsrTrigger");
  // A key made of separators alone comes back as it was, not as an empty string.
  EXPECT_EQ(CamelKey("--"), "--");
  EXPECT_EQ(CamelKey("globs"), "globs");
}

}  // namespace
}  // namespace zv::omp

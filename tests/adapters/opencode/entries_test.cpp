/*
 * Pins the exact text that a kit's agents, commands and skills take on when projected into
 * OpenCode's front matter, and the names and paths they get. Inputs and expected outputs are whole
 * strings, so key order, line endings and the final newline count as much as the keys do. Agent
 * and command projections also take OpenCode's major version, because some keys are spelled
 * differently in 1.x and 2.x. The permission map made from a tools list is checked twice: inside
 * whole agents, and alone through AgentPermissionLines.
 */
#include "adapters/opencode/entries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::opencode {
namespace {

// Keys that survive keep their order; the generated mode and permission come after them. mode is
// added only where the source has none. A dropped key takes its continuation lines along, so
// permission goes together with its indented line and the "- item" below it.
TEST(OpenCodeFrontmatter, Agents) {
  struct Case {
    std::string name, in;
    // OpenCode's major version. For 1, disabled becomes disable; for 2, disabled stays and a
    // disable beside it is dropped.
    int major;
    std::string want;
  } cases[] = {
      {"no front matter, BOM dropped", "\xEF\xBB\xBFHello\n", 2,
       "---\nmode: subagent\n---\n\nHello\n"},
      {"mode kept", "---\nmode: primary\ndescription: d\n---\nBody\n", 2,
       "---\nmode: primary\ndescription: d\n---\nBody\n"},
      {"unknown keys dropped with continuations",
       "---\nname: a\nmodel: x\npermission:\n  edit: allow\n- item\ndescription: d\n---\nB\n", 2,
       "---\ndescription: d\nmode: subagent\n---\nB\n"},
      {"1.x renames disabled", "---\ndisabled: true\n---\nB", 1,
       "---\ndisable: true\nmode: subagent\n---\nB"},
      {"2.x keeps disabled, drops a kit's 1.x key", "---\ndisabled: true\ndisable: true\n---\nB", 2,
       "---\ndisabled: true\nmode: subagent\n---\nB"},
      {"no closing delimiter", "---\nname: a\n", 2, "---\nname: a\n"},
      {"CRLF kept", "---\r\nname: a\r\ndescription: d\r\n---\r\nBody\r\n", 2,
       "---\r\ndescription: d\r\nmode: subagent\r\n---\r\nBody\r\n"},
      {"every built-in granted: the rest (MCP tools) still denied",
       "---\ntools: [Read, Glob, LS, Grep, Edit, Bash, WebFetch, WebSearch, Task, Skill, "
       "TodoWrite]\n---\nB",
       2,
       "---\nmode: subagent\npermission:\n  \"*\": deny\n  read: allow\n  glob: allow\n"
       "  list: allow\n  grep: allow\n  edit: allow\n  bash: allow\n  webfetch: allow\n"
       "  websearch: allow\n  task: allow\n  skill: allow\n  todowrite: allow\n"
       "  external_directory: ask\n  doom_loop: ask\n---\nB"},
      {"what the list leaves out is denied, a pattern grants its tool",
       "---\ntools: Read, \"Bash(git status:*)\", TodoWrite\n---\nB", 1,
       "---\nmode: subagent\npermission:\n  \"*\": deny\n  read: allow\n  bash: allow\n"
       "  todowrite: allow\n  external_directory: ask\n  doom_loop: ask\n---\nB"},
      {"the same map whatever the version", "---\ntools: [Read, Grep, Bash]\n---\nB", 2,
       "---\nmode: subagent\npermission:\n  \"*\": deny\n  read: allow\n  grep: allow\n"
       "  bash: allow\n  external_directory: ask\n  doom_loop: ask\n---\nB"},
      {"empty tools list: unrestricted", "---\ntools: []\n---\nB", 2, "---\nmode: subagent\n---\nB"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProjectOpenCodeAgent(c.in, c.major), c.want) << c.name;
}

TEST(OpenCodeFrontmatter, PermissionLinesAreAPermissionMap) {
  // MCP tools in Claude Code's names become OpenCode's <server>_<tool>; a
  // whole server is its every tool; an odd character of a name is "_".
  std::vector<std::string> lines = {"tools:",          "  - Grep",
                                    "  - mcp__kitmcp__ping", "  - mcp__docs",
                                    "  - mcp__my.srv__do-it", "  - mcp__kitmcp__ping",
                                    "  - mcp____x",    "  - NoSuchTool"};
  // Seven items give four grants: the second mcp__kitmcp__ping adds no line, and mcp____x, whose
  // server part is empty, and NoSuchTool leave none. In mcp__my.srv__do-it the dot becomes an
  // underscore but the hyphen stays, giving my_srv_do-it.
  EXPECT_EQ(AgentPermissionLines(lines),
            (std::vector<std::string>{"permission:", "  \"*\": deny", "  grep: allow",
                                      "  \"kitmcp_ping\": allow", "  \"docs_*\": allow",
                                      "  \"my_srv_do-it\": allow", "  external_directory: ask",
                                      "  doom_loop: ask"}));
  // A list that names nothing OpenCode knows still denies everything.
  EXPECT_EQ(AgentPermissionLines({"tools: NoSuchTool"}),
            (std::vector<std::string>{"permission:", "  \"*\": deny", "  external_directory: ask",
                                      "  doom_loop: ask"}));
  auto [tools, found] = FrontmatterToolList({"name: x"});
  EXPECT_FALSE(found);
  EXPECT_TRUE(tools.empty());
}

// For 1, subagent is renamed to subtask; for 2 it stays and a subtask beside it goes. Text without
// front matter comes back as it was, whereas an agent would gain a block.
TEST(OpenCodeFrontmatter, Commands) {
  EXPECT_EQ(ProjectOpenCodeCommand("---\nargument-hint: x\nsubagent: true\n---\nGo", 1),
            "---\nsubtask: true\n---\nGo");
  EXPECT_EQ(ProjectOpenCodeCommand("---\nsubagent: true\nsubtask: true\n---\nGo", 2),
            "---\nsubagent: true\n---\nGo");
  EXPECT_EQ(ProjectOpenCodeCommand("Just text\n", 2), "Just text\n");
}

// A missing name is filled in from the entry at the top of the block, with the block's own line
// ending. Without front matter a whole block is put in front and the body loses its final newline.
// A colon in a name becomes a hyphen.
TEST(OpenCodeFrontmatter, Skills) {
  struct Case {
    std::string name, entry, in, want;
  } cases[] = {
      {"no front matter", "lint", "Do the thing\n",
       "---\nname: lint\ndescription: lint skill\n---\n\nDo the thing"},
      {"name added", "lint", "---\r\ndescription: d\r\n---\r\nB",
       "---\r\nname: lint\r\ndescription: d\r\n---\r\nB"},
      {"namespaced name canonical", "zv:cook", "---\nname: zv:cook\n---\nB",
       "---\nname: zv-cook\n---\nB"},
      {"blank lines first: unchanged", "lint", "\n\n---\nname: Odd Name\n---\n",
       "\n\n---\nname: Odd Name\n---\n"},
      {"unportable name without front matter is not checked", "My_Skill", "B",
       "---\nname: My_Skill\ndescription: My_Skill skill\n---\n\nB"},
  };
  for (const Case& c : cases) {
    auto got = ProjectOpenCodeSkillFrontmatter(c.entry, c.in);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // The block has no name, so the entry's name is put in and then checked. The same entry passes
  // in the table above because there the text has no front matter.
  auto unportable = ProjectOpenCodeSkillFrontmatter("My_Skill", "---\ndescription: d\n---\n");
  ASSERT_FALSE(unportable.ok());
  EXPECT_EQ(unportable.error().Message(), "skill frontmatter name \"My_Skill\" is not portable");
  // Two name fields are refused even though the first one equals the entry.
  auto dup = ProjectOpenCodeSkillFrontmatter("a", "---\nname: a\nname: b\n---\n");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Message(), "skill frontmatter contains duplicate top-level name fields");
}

// The suffix check ignores case and looks at the end of the whole string: Guide.MD stays, while
// dir.md/x still gets .md. Another extension is kept and .md is added after it.
TEST(OpenCodeNames, MarkdownNamesAndSkillPaths) {
  EXPECT_EQ(EnsureMarkdownName("reviewer"), "reviewer.md");
  EXPECT_EQ(EnsureMarkdownName("notes.txt"), "notes.txt.md");
  EXPECT_EQ(EnsureMarkdownName("Guide.MD"), "Guide.MD");
  EXPECT_EQ(EnsureMarkdownName("dir.md/x"), "dir.md/x.md");
  EXPECT_EQ(NativeSkillRel("s", "refs//a.md"), "skills/s/refs/a.md");
}

}  // namespace
}  // namespace zv::opencode

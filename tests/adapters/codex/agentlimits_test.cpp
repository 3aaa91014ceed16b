/*
 * Checks how the tool lists in an agent's front matter are turned into what a Codex role file can
 * enforce. The limits come out in two parts: whether the shell is withheld, and a list of the
 * restrictions that cannot be held. The first goes into the rendered role file as a features
 * table, the second into a warning for the user. The tests cover the decision itself, the rendered
 * file together with the reading and rewriting of its model fields, and the exact wording of the
 * warning.
 */
#include "adapters/codex/agentlimits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/agentmodel/models.h"
#include "adapters/codex/agents.h"

namespace zv::codex {
namespace {

// These four have to equal the text before the first " (" of each limit, since that is all Heads
// keeps.
const char* kEdits = "file edits";
const char* kShell = "the shell";
const char* kAgents = "sub-agents";
const char* kMcp = "MCP tools";

// The first words of each limit Codex will not hold.
std::vector<std::string> Heads(const CodexAgentLimits& l) {
  // Cuts off the reason in parentheses: "sub-agents (Codex gives ...)" becomes "sub-agents". A
  // limit without one is kept whole, because find then returns npos.
  std::vector<std::string> out;
  for (const std::string& s : l.NotHeld) out.push_back(s.substr(0, s.find(" (")));
  return out;
}

TEST(CodexAgentLimits, WhatARoleFileHoldsAndWhatItCannot) {
  // An absent or empty tools list limits nothing. Otherwise the shell is withheld only if neither
  // it nor a reading tool is allowed, since Codex reads files through the shell. So "Edit, Write"
  // withholds it, while "Read, Glob" leaves it open and lists it as not held.
  struct Case {
    const char* name;
    const char* source;
    bool no_shell;
    std::vector<std::string> not_held;
  } cases[] = {
      {"no front matter", "Just look around.\n", false, {}},
      {"no tools key", "---\nname: a\n---\nBody\n", false, {}},
      {"empty list", "---\ntools: []\n---\nB\n", false, {}},
      {"reading keeps the shell, edits stay open", "---\ntools: Read, Grep, Bash\n---\nB\n", false,
       {kEdits, kAgents, kMcp}},
      {"reading without Bash: the shell stays to read", "---\ntools: [Read, Glob]\n---\nB\n", false,
       {kEdits, kShell, kAgents, kMcp}},
      {"no reading and no shell: the shell is withheld", "---\ntools:\n  - Edit\n  - Write\n---\nB\n",
       true, {kAgents, kMcp}},
      {"every built-in and MCP tools named: the other MCP tools stay open",
       "---\ntools: Read, Bash, Edit, Task, mcp__kit__ping\n---\nB\n", false, {kMcp}},
      {"a pattern counts as its tool", "---\ntools: \"Bash(git status:*)\", Edit, Agent\n---\nB\n",
       false, {kMcp}},
      {"the shell without Read: reading through the shell is no more than the list grants",
       "---\ntools: Bash\n---\nB\n", false, {kEdits, kAgents, kMcp}},
      {"a deny list alone: Bash refused but reading allowed", "---\ndisallowedTools: Bash\n---\nB\n",
       false, {kShell}},
      {"a deny list of reads and the shell withholds the shell",
       "---\ndisallowedTools: Read, Grep, Glob, LS, Bash, Write\n---\nB\n", true, {kEdits}},
      {"Read refused, Bash allowed", "---\ntools: Bash, Read\ndisallowedTools: Read\n---\nB\n", false,
       {kEdits, kAgents, kMcp}},
      {"CRLF and a byte-order mark", "\xEF\xBB\xBF---\r\ntools: Write\r\n---\r\nB\r\n", true,
       {kAgents, kMcp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CodexAgentLimits l = CodexAgentLimitsFor(c.source);
    EXPECT_EQ(l.NoShell, c.no_shell);
    // The comparison covers order too: edits, shell, sub-agents, then MCP tools, whatever the
    // order in the source.
    EXPECT_EQ(Heads(l), c.not_held);
    // A warning appears exactly when some limit is not held, so the cases that expect an empty
    // list also expect silence.
    EXPECT_EQ(CodexAgentLimitsWarning("scout", l).empty(), c.not_held.empty());
  }
}

TEST(CodexAgentLimits, TheRoleFileWithholdsTheShellAfterItsInstructions) {
  const std::string source = "---\nname: scribe\ndescription: Writes notes\ntools: Edit, Write\n---\nWrite.\n";
  // In TOML each key after a table header belongs to that table, so [features] has to come last;
  // name or developer_instructions below it would no longer be top-level keys.
  const std::string toml = RenderAgentToml("scribe", "scribe", source, "", "");
  EXPECT_EQ(toml,
            "# tools: Edit, Write\nname = \"scribe\"\ndescription = \"Writes notes\"\n"
            "developer_instructions = '''\nWrite.\n\n'''\n\n[features]\nshell_tool = false\n");
  // The model fields stay readable and writable with the table after them.
  const std::string with_model = RenderAgentToml("scribe", "scribe", source, "gpt-5.4-mini", "");
  auto fields = agentmodel::ReadFields("codex", with_model);
  ASSERT_TRUE(fields.Ok);
  EXPECT_EQ(fields.Fields.Model, "gpt-5.4-mini");
  // The file had a model but no effort. The rewrite has to put the effort directly below the
  // model, not at the end of the file, where it would land inside [features].
  auto rewritten = agentmodel::WriteFields("codex", with_model, "gpt-6.2-sol", "high");
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().Message();
  EXPECT_NE(rewritten->find("model = \"gpt-6.2-sol\"\nmodel_reasoning_effort = \"high\"\n"),
            std::string::npos)
      << *rewritten;
  // The shell stays withheld after the model is changed.
  EXPECT_TRUE(rewritten->ends_with("\n[features]\nshell_tool = false\n")) << *rewritten;
  // An agent that reads keeps the shell: no table.
  EXPECT_EQ(RenderAgentToml("scout", "scout", "---\ntools: Read\n---\nLook.\n", "", "")
                .find("[features]"),
            std::string::npos);
}

// Pins the whole text: limits are joined by "; " and each carries its reason in parentheses. A
// change in wording has to keep the " (" that Heads cuts at.
TEST(CodexAgentLimits, TheWarningNamesTheAgentAndEachLimitWithWhy) {
  const std::string w =
      CodexAgentLimitsWarning("scout", CodexAgentLimitsFor("---\ntools: Read\n---\nB\n"));
  EXPECT_EQ(w,
            "codex: agent \"scout\" runs with tools its list leaves out; Codex will not hold these "
            "limits: file edits (Codex gives every agent apply_patch and its session's sandbox, "
            "and does not apply a role file's sandbox_mode); the shell (Codex reads and searches "
            "files only through it); sub-agents (Codex gives every agent spawn_agent); MCP tools "
            "(Codex gives every agent its session's MCP servers)");
}

}  // namespace
}  // namespace zv::codex

// The agent rewrite: tool keys to an Antigravity allowlist, models it cannot
// use dropped, agents whose tool policy no allowlist can express refused.
#include "adapters/agy/agents.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::agy {
namespace {

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Each row fills either toolsLine or reason. A non-empty reason selects the refusal checks, and
// toolsLine and unmapped are then never read.
struct PlanCase {
  const char* name;
  const char* fm;
  const char* toolsLine;  // expected line in the output; "" none
  const char* reason;     // expected part of the block reason; "" none
  // Compared with the first unmapped entry only, and only in rows without a reason; an empty
  // string expects no unmapped grant.
  const char* unmapped;
};

TEST(AgyAgents, ToolPlanTable) {
  const PlanCase cases[] = {
      {"scoped grant dropped, companion covered", "name: a\ntools: Read, Grep, Bash(git:*)",
       "tools: [read_file]", "", "Bash(git:*)"},
      {"native order, edit once", "tools: [Bash, Read, WebSearch, Edit, MultiEdit]",
       "tools: [read_file, edit_file, run_command, search_web]", "", ""},
      {"companion needs the Claude name", "tools: [read_file, Grep]", "tools: [read_file]", "",
       "Grep"},
      {"block list removed whole", "tools:\n- Read\n- Write\ndescription: d",
       "tools: [read_file, write_file]", "", ""},
      {"denylist", "tools: Read\ndisallowedTools: Bash", "", "disallowedTools denylist", ""},
      {"both allowlists", "tools: Read\nallowedTools: Bash", "", "ambiguous", ""},
      {"explicit key", "? tools\n: [Read]", "", "cannot rewrite safely", ""},
      {"merged key", "base: &b {tools: [Read]}\n<<: *b", "", "cannot rewrite safely", ""},
      {"empty list", "tools: []", "", "none of its tools grants", ""},
      {"companion alone", "tools: [Grep]", "", "none of its tools grants", ""},
      {"no value", "tools:", "", "none of its tools grants", ""},
      {"not a string list", "tools: {a: 1}", "", "neither a string nor a list", ""},
      {"invalid YAML with a tool key", "a: [b\ntools: [Read]", "", "not valid YAML", ""},
      {"block list, indented", "tools:\n  - Read\n  - Grep\nname: n", "tools: [read_file]", "", ""},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's front matter has no final line break, so the one before the closing fence ends its
    // last line.
    SanitizedAgent s = SanitizeAgentFrontmatter(std::string("---\n") + c.fm + "\n---\nBody\n");
    if (*c.reason) {
      EXPECT_TRUE(Contains(s.plan.blockReason, c.reason)) << s.plan.blockReason;
      // Rows such as "tools: []" already hold this text in their input, so the check passes only
      // if the refused tools line is taken out of the output.
      EXPECT_FALSE(Contains(s.text, "\ntools: [")) << s.text;
    } else {
      EXPECT_EQ(s.plan.blockReason, "");
      // The leading line break pins the match to a line start. The closing fence right after it
      // requires the rewritten tools line to be the last one in the front matter, wherever the key
      // stood before.
      EXPECT_TRUE(Contains(s.text, std::string("\n") + c.toolsLine + "\n---\nBody\n")) << s.text;
      // The empty check comes first because indexing an empty list would be undefined.
      EXPECT_EQ(s.plan.unmapped.empty() ? "" : s.plan.unmapped[0], std::string(c.unmapped));
    }
  }
}

TEST(AgyAgents, ModelAndSubagentLines) {
  auto s = SanitizeAgentFrontmatter("---\nmodel: sonnet\ndescription: d\n---\nB\n");
  EXPECT_EQ(s.text, "---\ndescription: d\nsubagent: true\n---\nB\n");
  // A usable model keeps its quotes, an existing subagent line is neither changed nor doubled, and
  // model2 shows that keys are matched whole, not by prefix.
  s = SanitizeAgentFrontmatter("---\nmodel: \"Flash\"\nsubagent: false\nmodel2: x\n---\nB\n");
  EXPECT_EQ(s.text, "---\nmodel: \"Flash\"\nsubagent: false\nmodel2: x\n---\nB\n");
  // A model key without a value is dropped just like an unusable model.
  s = SanitizeAgentFrontmatter("---\nmodel:\n---\nB\n");
  EXPECT_EQ(s.text, "---\nsubagent: true\n---\nB\n");
  // CRLF files keep their line break; a BOM stays in front.
  s = SanitizeAgentFrontmatter("\xEF\xBB\xBF---\r\ntools: Read\r\n---\r\nB\r\n");
  EXPECT_EQ(s.text, "\xEF\xBB\xBF---\r\nsubagent: true\r\ntools: [read_file]\r\n---\r\nB\r\n");
  // No front matter: unchanged, zero plan.
  s = SanitizeAgentFrontmatter("Just text\n");
  EXPECT_EQ(s.text, "Just text\n");
  EXPECT_FALSE(s.plan.hasAllowlist);
}

TEST(AgyAgents, InvalidYamlWithoutToolKeysProjectsWithoutTools) {
  auto s = SanitizeAgentFrontmatter("---\na: [b\n---\nB\n");
  // The same broken YAML is refused in the table above once a tools line follows it; without a
  // tool key there is no policy to lose, so no block reason is set.
  EXPECT_EQ(s.plan.blockReason, "");
  EXPECT_FALSE(s.plan.hasAllowlist);
  // Front matter that cannot be parsed is not reported as lacking a description, while a missing
  // block or a blank value is.
  EXPECT_FALSE(AgentLacksDescription("---\na: [b\n---\nB\n"));
  EXPECT_TRUE(AgentLacksDescription("no front matter"));
  EXPECT_TRUE(AgentLacksDescription("---\ndescription: \"  \"\n---\n"));
  // YAML 1.1 reads a bare yes as a boolean, yet it still counts as a description.
  EXPECT_FALSE(AgentLacksDescription("---\ndescription: yes\n---\n"));
}

TEST(AgyAgents, HintAndComment) {
  EXPECT_EQ(MappableToolsHint(),
            "Read, Edit, MultiEdit, Write, Bash, WebSearch; Glob and Grep need Read, WebFetch "
            "needs WebSearch");
  const std::string once = EnsureModelHint("body\n", "rev");
  EXPECT_TRUE(Contains(once, "agy --agent rev")) << once;
  // Adding the hint to text that already has it must change nothing, so repeated runs do not stack
  // comments.
  EXPECT_EQ(EnsureModelHint(once, "rev"), once);
  EXPECT_EQ(JoinWithAnd({"a", "b", "c"}), "a, b and c");
}

}  // namespace
}  // namespace zv::agy

/*
 * Checks how an agent's tool policy is read from text and turned into decisions. Tables of input
 * go through the two parsers, and the resulting lists are compared name by name, in order. Later
 * tests build policies directly and look at permission, conflicts, sandbox arguments and the
 * wording put before a prompt. The tests share no state, so their order does not matter.
 */
#include "adapters/codexruntime/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::codexruntime {
namespace {

using Names = std::vector<std::string>;

TEST(ToolPolicy, ReadsTheFrontMatter) {
  struct Case {
    const char* label;
    std::string text;
    Names tools;
    Names disallowed;
  };
  // A block that is never closed yields nothing, even if its tools line is well formed. That is
  // what gives the last row its meaning: had the four dashes not closed the block, the result
  // would be empty instead of Read.
  const std::vector<Case> cases = {
      {"no front matter", "Just prose.\n", {}, {}},
      {"never closed", "---\ntools: Read\nbody\n", {}, {}},
      {"bracketed", "---\ntools: [Read, Grep]\ndisallowedTools: [Bash]\n---\nBody\n",
       {"Read", "Grep"}, {"Bash"}},
      {"bare list and quotes", "---\ntools: 'Read', \"Grep\" , Edit\n---\n",
       {"Read", "Grep", "Edit"}, {}},
      {"after leading prose", "You plan.\n\n---\ntools: [Read]\n---\nmore\n", {"Read"}, {}},
      {"CRLF lines", "---\r\ntools: [Read]\r\n---\r\n", {"Read"}, {}},
      {"empty values", "---\ntools:\ndisallowedTools: [ , , ]\n---\n", {}, {}},
      {"empty brackets", "---\ntools: []\n---\n", {}, {}},
      {"the first line decides", "---\ntools: [Read]\ntools: [Bash]\n---\n", {"Read"}, {}},
      {"block lists are not read", "---\ntools:\n  - Read\n---\n", {}, {}},
      {"the key is case-sensitive and takes no space", "---\nTools: [Read]\ntools : [Grep]\n---\n",
       {}, {}},
      {"a four-dash line closes", "---\ntools: [Read]\n----\ntools: [x]\n", {"Read"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ToolPolicy p = ParseToolPolicy(c.text);
    EXPECT_EQ(p.Tools, c.tools);
    EXPECT_EQ(p.DisallowedTools, c.disallowed);
  }
}

// What the Codex emitter writes above a role file's settings.
TEST(ToolPolicy, ReadsTheRoleFilesLimitComments) {
  // Brackets are optional in comments too: the bare `Read, Grep` and the bracketed `[Bash]` both
  // come back as plain names.
  ToolPolicy p = ParseToolPolicyComments(
      "# tools: Read, Grep\n# disallowedTools: [Bash]\nname = \"scout\"\n# tools: Edit\n");
  EXPECT_EQ(p.Tools, (Names{"Read", "Grep"}));
  EXPECT_EQ(p.DisallowedTools, (Names{"Bash"}));
  // Comments after the first setting are the user's, not limits.
  EXPECT_TRUE(ParseToolPolicyComments("name = \"scout\"\n# tools: Read\n").Empty());
}

TEST(ToolPolicy, PermitsConflictsAndValidation) {
  // Conflicts compares exact spelling while Permits ignores case. Bash against bash is therefore a
  // valid policy without conflicts, yet every spelling of the name is refused.
  ToolPolicy folded{{"Bash"}, {"bash"}};
  EXPECT_TRUE(folded.Conflicts().empty());
  EXPECT_FALSE(folded.Validate());
  EXPECT_FALSE(folded.Permits("BASH"));  // the deny list wins after folding

  ToolPolicy same{{"Bash"}, {"Bash"}};
  ASSERT_TRUE(same.Validate());
  EXPECT_EQ(same.Validate().Message(), "tool policy conflict: Bash in both tools and disallowedTools");

  // Conflicting names come back sorted and once each: Write, Edit, Write against Write, Edit gives
  // Edit, Write.
  ToolPolicy many{{"Write", "Edit", "Write"}, {"Write", "Edit"}};
  EXPECT_EQ(many.Conflicts(), (Names{"Edit", "Write"}));

  // A non-empty allow list refuses whatever it does not name; with an empty one, only the deny
  // list refuses. The requested name is trimmed and case-folded first, so "  Grep " matches grep.
  ToolPolicy allow{{"grep", "Read"}, {}};
  EXPECT_TRUE(allow.Permits("  Grep "));
  EXPECT_FALSE(allow.Permits("Bash"));
  ToolPolicy deny{{}, {"WebSearch"}};
  EXPECT_TRUE(deny.Permits("Bash"));
  EXPECT_FALSE(deny.Permits("websearch"));
  EXPECT_TRUE(ToolPolicy{}.Permits("anything"));
}

TEST(ToolPolicy, SandboxFlags) {
  struct Case {
    ToolPolicy policy;
    Names want;
  };
  // Read alone stays read-only and Edit raises the sandbox to workspace-write. In the BASH row
  // Edit is denied, so the shell tool alone brings both workspace-write and the approval setting.
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"Read"}, {}}, {"-s", "read-only"}},
      {{{"Read", "Edit"}, {}}, {"-s", "workspace-write"}},
      {{{"Read", " BASH "}, {"Edit"}}, {"-s", "workspace-write", "-c", "approval_policy=on-request"}},
      {{{}, {"WebSearch"}}, {}},
      // A deny list naming a write or shell tool runs read-only: codex exec
      // cannot refuse one tool, its sandbox can refuse every write.
      {{{}, {"Write"}}, {"-s", "read-only"}},
      {{{}, {"bash"}}, {"-s", "read-only"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy.DescriptionSuffix());
    EXPECT_EQ(c.policy.SandboxFlags(), c.want);
  }
}

TEST(ToolPolicy, PreambleAndDescription) {
  ToolPolicy p{{"Read", "Grep"}, {"Bash"}};
  EXPECT_EQ(p.DescriptionSuffix(), " (policy: tools=Read|Grep; disallowed=Bash)");
  EXPECT_EQ(p.PromptPreamble(),
            "[ZV TOOL POLICY]\nAllowed tools: Read, Grep\nDisallowed tools: Bash\n"
            "Do not invoke any tool outside the allowed set or inside the disallowed set.\n");
  // An empty list drops its whole line or section, so no empty "Allowed tools:" heading appears.
  ToolPolicy deny{{}, {"Bash"}};
  EXPECT_EQ(deny.DescriptionSuffix(), " (policy: disallowed=Bash)");
  EXPECT_EQ(deny.PromptPreamble(),
            "[ZV TOOL POLICY]\nDisallowed tools: Bash\n"
            "Do not invoke any tool outside the allowed set or inside the disallowed set.\n");
  EXPECT_EQ(ToolPolicy{}.DescriptionSuffix(), "");
  EXPECT_EQ(ToolPolicy{}.PromptPreamble(), "");
}

}  // namespace
}  // namespace zv::codexruntime

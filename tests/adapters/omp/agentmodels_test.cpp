/*
 * Pins down how an agent's model and effort are picked from layered settings, how the pair is
 * written into front matter, and how an installed agent file is read back. The first test feeds
 * one request per case straight to the chooser. The second sends kit text and a request through
 * the compile step, then checks both the rewritten text and the fields reported beside it. The
 * last works on real directory entries, because its result depends on what kind of entry the path
 * names.
 */
#include "adapters/omp/agentmodels.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/omp/frontmatter.h"
#include "support/testenv.h"

namespace zv::omp {
namespace {

using agentmodel::Fields;
using agentmodel::Override;

TEST(DesiredOMPAgentFields, LayersAndSkippedValues) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> tiers;
    std::map<std::string, Override> agents;
    std::map<std::string, Override> roles;
    std::string kitTier;
    Fields adapterDefault;
    Fields want;
  };
  // This default has a model but no effort, so an effort in the result of a case using it must
  // have come from an override or a role binding.
  const Fields plan{"@plan", ""};
  // The agent is "rev" in each case. Model and effort are settled separately: with agent {"",
  // "low"} and role plan bound to {"p/big", "max"}, the default "@plan" resolves to "p/big", while
  // "low" from the agent wins over "max". A result without a model also has no effort.
  const std::vector<Case> cases = {
      {"no overrides: the compiled file", {}, {}, {}, "opus", {"@plan", "high"}, {"@plan", "high"}},
      {"agent override", {}, {{"rev", {"a/b", "low"}}}, {}, "opus", plan, {"a/b", "low"}},
      {"agent override beats the tier", {{"opus", "t/x"}}, {{"rev", {"a/b", ""}}}, {}, "opus", plan,
       {"a/b", ""}},
      {"agent inherit: no model, no effort", {}, {{"rev", {"Inherit", "high"}}}, {}, "opus",
       plan, {"", ""}},
      {"an unusable agent model falls to the tier", {{"opus", "t/x"}}, {{"rev", {"sonnet", ""}}},
       {}, "opus", plan, {"t/x", ""}},
      {"an effort alone combines with the tier model", {{"opus", "t/x"}}, {{"rev", {"", "max"}}},
       {}, "opus", plan, {"t/x", "max"}},
      {"tier lookup is trimmed and lower-cased", {{"opus", "t/x"}}, {}, {}, " Opus ", plan,
       {"t/x", ""}},
      {"an empty tier entry keeps the default", {{"opus", " "}}, {}, {}, "opus", plan, plan},
      {"an unusable tier entry keeps the default", {{"opus", "has space"}}, {}, {}, "opus", plan,
       plan},
      {"a tier that is no capability tier is not looked up", {{"big", "t/x"}}, {}, {}, "big",
       plan, plan},
      {"tier inherit: no model", {{"opus", "inherit"}}, {}, {}, "opus", {"@plan", "high"},
       {"", ""}},
      {"a bound role gives its model and effort", {}, {}, {{"plan", {"p/big", "max"}}}, "opus",
       plan, {"p/big", "max"}},
      {"the agent's effort beats the role's", {}, {{"rev", {"", "low"}}},
       {{"plan", {"p/big", "max"}}}, "opus", plan, {"p/big", "low"}},
      {"an override to a role goes through its binding", {}, {{"rev", {"@smol", ""}}},
       {{"smol", {"s/tiny", "low"}}}, "opus", plan, {"s/tiny", "low"}},
      {"an unbound role stays an alias", {}, {{"rev", {"@smol", ""}}}, {}, "opus", plan,
       {"@smol", ""}},
      {"a binding to another role is refused, its effort still counts", {},
       {{"rev", {"@smol", ""}}}, {{"smol", {"@task", "low"}}}, "opus", plan, {"@smol", "low"}},
      {"a role unknown to OMP is no role", {}, {{"rev", {"@nope", ""}}},
       {{"nope", {"n/x", ""}}}, "opus", plan, plan},
      {"an invalid effort falls to the default", {}, {{"rev", {"", "Very High"}}}, {}, "opus",
       {"@plan", "high"}, {"@plan", "high"}},
      {"no model: no effort from anywhere", {}, {{"rev", {"", "low"}}}, {}, "", {"", "high"},
       {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    framework::EmitRequest req;
    // Empty maps are not assigned, so those cases run with the field as a new request holds it.
    if (!c.tiers.empty()) req.ModelTierOverrides = c.tiers;
    if (!c.agents.empty()) req.AgentModelOverrides = c.agents;
    if (!c.roles.empty()) req.AgentModelRoleOverrides = c.roles;
    EXPECT_EQ(DesiredOMPAgentFields("rev", c.kitTier, c.adapterDefault, req), c.want);
  }
}

TEST(CompileOMPAgent, WritesTheDesiredFieldsIntoTheMappedAgent) {
  const std::string kit = "---\nname: rev\nmodel: opus # big\nthinking-level: high\n---\nBody.\n";
  framework::EmitRequest req;
  CompiledAgent plain = CompileOMPAgent("rev", kit, req);
  // With no overrides the compile step must give the same text as the plain model rewrite. Tier
  // "opus" becomes the quoted alias "@plan", and the trailing "# big" on that line is kept.
  EXPECT_EQ(plain.text, ApplyOMPAgentModel(kit).text);
  EXPECT_EQ(plain.text, "---\nname: rev\nmodel: \"@plan\" # big\nthinking-level: high\n---\nBody.\n");
  EXPECT_EQ(plain.file.Agent, "rev");
  EXPECT_EQ(plain.file.KitTier, "opus");
  EXPECT_EQ(plain.file.AdapterDefault.Model, "@plan");
  EXPECT_EQ(plain.file.Desired, (Fields{"@plan", "high"}));
  EXPECT_EQ(plain.adapterDefault, (Fields{"@plan", "high"}));

  // The override changes the text and the desired fields only; the adapter default still reports
  // what the kit would get without configuration.
  req.AgentModelOverrides = std::map<std::string, Override>{{"rev", {"a/b", "low"}}};
  CompiledAgent over = CompileOMPAgent("rev", kit, req);
  EXPECT_EQ(over.text, "---\nname: rev\nmodel: \"a/b\" # big\nthinking-level: low\n---\nBody.\n");
  EXPECT_EQ(over.file.Desired, (Fields{"a/b", "low"}));
  EXPECT_EQ(over.adapterDefault, (Fields{"@plan", "high"}));

  // Without front matter there is nothing to manage.
  CompiledAgent bare = CompileOMPAgent("rev", "Just text.\n", req);
  // The request still carries the override for "rev", yet text without front matter comes back
  // unchanged and with empty fields.
  EXPECT_EQ(bare.text, "Just text.\n");
  EXPECT_EQ(bare.file.Desired, Fields{});
  EXPECT_EQ(bare.file.AdapterDefault.Model, "");
}

// A missing file, a directory and a symlink are ordinary answers: success with no value. The
// 300-character name is different, since it exceeds the usual file name limit and the lookup
// itself fails.
TEST(ReadOMPAgentLocal, OnlyARegularFileCounts) {
  zv::testing::TempDir dir;
  const std::string file = dir.Join("a.md");
  zv::testing::WriteFile(file, "x\n");
  std::filesystem::create_directories(dir.Join("d.md"));
  // The link points at a readable regular file, so getting no value for it shows that links are
  // not followed.
  ASSERT_EQ(::symlink(file.c_str(), dir.Join("l.md").c_str()), 0);
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{file, "x\n"},
                                         {dir.Join("missing.md"), std::nullopt},
                                         {dir.Join("d.md"), std::nullopt},
                                         {dir.Join("l.md"), std::nullopt}}) {
    SCOPED_TRACE(c.path);
    auto got = ReadOMPAgentLocal(c.path);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // Any other failure to look is an error.
  EXPECT_FALSE(ReadOMPAgentLocal(dir.Join(std::string(300, 'n') + ".md")).ok());
}

}  // namespace
}  // namespace zv::omp

/*
 * Checks how the model line of a Claude Code agent file is chosen and kept across refreshes. An
 * emission first applies the configured override or tier mapping to the kit's text, then
 * reconciles the result with the live file, writes it through the policy, and finally finishes the
 * record with the outcome of the write. The steps share state inside the policy: reconcile leaves
 * a pending record per destination, and finish completes it and returns the warnings. The fixture
 * controls what the decision depends on, namely the live file, the content recorded for it, and
 * the baseline of models from the previous emission.
 */
#include "adapters/claude_code/agentmodels.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adapters/agentmodel/models.h"
#include "adapters/claude_code/policy.h"
#include "adapters/framework/manifest.h"
#include "support/claude_home_fixture.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using testfixture::PolicyHome;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// model_line has to bring its own newline. An empty string gives front matter without a model,
// which several tests treat as a case of its own.
std::string Agent(const std::string& model_line, const std::string& body = "Review code.\n") {
  return "---\nname: reviewer\n" + model_line + "description: reviews\n---\n" + body;
}

TEST(AgentModelFiles, AgentMarkdownIsAnAgentsFileWithAnMdExtension) {
  struct Case {
    const char* category;
    const char* path;
    bool want;
  };
  // The category must match exactly, as "Agents" shows, while the extension may have any case.
  // Only the last path component is searched for the extension, so the folder in
  // agents.md/reviewer does not count.
  const Case cases[] = {
      {"agents", "agents/reviewer.md", true},       {"agents", "agents/reviewer.MD", true},
      {"agents", "agents\\sub\\reviewer.Md", true}, {"agents", "agents/reviewer.txt", false},
      {"agents", "agents/reviewer", false},         {"agents", "agents.md/reviewer", false},
      {"commands", "commands/reviewer.md", false},  {"Agents", "agents/reviewer.md", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsAgentMarkdown(c.category, c.path), c.want) << c.category << " " << c.path;
}

TEST(AgentModelFiles, AgentNameIsTheEntryNameOrTheBaseNameWithoutExtension) {
  EXPECT_EQ(ClaudeAgentName("", "agents/sub/Code_Reviewer.md"), "Code_Reviewer");
  // Only the last extension is removed, so planner.v2.md keeps its inner dot and becomes
  // planner.v2.
  EXPECT_EQ(ClaudeAgentName("", "agents\\planner.v2.md"), "planner.v2");
  EXPECT_EQ(ClaudeAgentName("", "agents/plain"), "plain");
  EXPECT_EQ(ClaudeAgentName("given", "agents/reviewer.md"), "given");
}

// What the configured overrides do to one kit agent file.
TEST(ApplyClaudeAgentModel, OverridesAndTierMappings) {
  using Overrides = std::map<std::string, agentmodel::Override>;
  using Tiers = std::map<std::string, std::string>;
  // agents and tiers are optional maps, so a case can tell "not configured" from "configured but
  // empty"; both leave the kit's text alone.
  struct Case {
    const char* name;
    std::string agent;
    std::string kit;
    std::optional<Overrides> agents;
    std::optional<Tiers> tiers;
    std::string want;
    std::vector<std::string> warnings;
  };
  const std::string no_model = Agent("");
  // An override for the agent comes first, and the mapping of the kit's own tier is used when
  // there is no usable override. For example, Code_Reviewer is looked up as code-reviewer; its
  // override "a b" contains a blank and is dropped with a warning, so the kit's opus is mapped to
  // claude-opus-4. An override may insert a missing model line, a tier mapping may not, and in
  // both cases only the value itself is replaced in an existing line.
  const Case cases[] = {
      {"nothing configured",
       "reviewer",
       Agent("model: opus\n"),
       {},
       {},
       Agent("model: opus\n"),
       {}},
      {"empty maps count as nothing configured",
       "reviewer",
       Agent("model: opus\n"),
       Overrides{},
       Tiers{},
       Agent("model: opus\n"),
       {}},
      {"override under the agent key is inserted as the first front-matter line",
       "Code_Reviewer",
       no_model,
       Overrides{{"code-reviewer", {"claude-opus-4", ""}}},
       {},
       "---\nmodel: claude-opus-4\nname: reviewer\ndescription: reviews\n---\nReview code.\n",
       {}},
      {"override replaces the kit's model, trimmed, keeping quotes and comment",
       "reviewer",
       Agent("model: \"opus\" # tier\n"),
       Overrides{{"reviewer", {"  claude-sonnet-4 ", ""}}},
       Tiers{{"opus", "never-used"}},
       Agent("model: \"claude-sonnet-4\" # tier\n"),
       {}},
      {"override with an inner blank is ignored and the tier mapping applies",
       "Code_Reviewer",
       Agent("model: opus\n"),
       Overrides{{"code-reviewer", {"a b", ""}}},
       Tiers{{"opus", "claude-opus-4"}},
       Agent("model: claude-opus-4\n"),
       {"claude-code: config agent_models.claude-code.agents.code-reviewer.model = \"a b\" is "
        "unusable (a model ID must not contain whitespace); ignoring it"}},
      {"override of blanks only is empty",
       "reviewer",
       Agent("model: opus\n"),
       Overrides{{"reviewer", {"   ", ""}}},
       {},
       Agent("model: opus\n"),
       {"claude-code: config agent_models.claude-code.agents.reviewer.model = \"   \" is unusable "
        "(it is empty); ignoring it"}},
      {"override without a model leaves the file to the tier mapping",
       "reviewer",
       Agent("model: haiku\n"),
       Overrides{{"reviewer", {"", "high"}}},
       Tiers{{"haiku", "claude-haiku-4"}},
       Agent("model: claude-haiku-4\n"),
       {}},
      {"tier is trimmed and lower-cased; what follows the value and the line ending stay",
       "reviewer",
       "---\r\nmodel: Opus \r\n---\r\nbody\r\n",
       {},
       Tiers{{"opus", " claude-opus-4 "}},
       "---\r\nmodel: claude-opus-4 \r\n---\r\nbody\r\n",
       {}},
      {"a tier outside the five names is never mapped",
       "reviewer",
       Agent("model: gpt\n"),
       {},
       Tiers{{"gpt", "claude-opus-4"}},
       Agent("model: gpt\n"),
       {}},
      {"a tier mapping never inserts a model line",
       "reviewer",
       no_model,
       {},
       Tiers{{"inherit", "claude-opus-4"}, {"", "claude-opus-4"}},
       no_model,
       {}},
      {"an unusable mapped model keeps the kit's model",
       "reviewer",
       Agent("model: sonnet\n"),
       {},
       Tiers{{"sonnet", "-x"}},
       Agent("model: sonnet\n"),
       {"claude-code: config agent_models.claude-code.sonnet = \"-x\" is unusable (a model ID must "
        "not start with \"-\"); ignoring it"}},
      {"both unusable: two warnings, the kit's model stays",
       "reviewer",
       Agent("model: sonnet\n"),
       Overrides{{"reviewer", {"a\tb", ""}}},
       Tiers{{"sonnet", ""}},
       Agent("model: sonnet\n"),
       {"claude-code: config agent_models.claude-code.agents.reviewer.model = \"a\\tb\" is "
        "unusable (a model ID must not contain whitespace); ignoring it",
        "claude-code: config agent_models.claude-code.sonnet = \"\" is unusable (it is "
        "empty); ignoring it"}},
      {"a file without front matter comes back unchanged",
       "reviewer",
       "plain text\n",
       Overrides{{"reviewer", {"claude-opus-4", ""}}},
       {},
       "plain text\n",
       {}},
  };
  for (const auto& c : cases) {
    framework::EmitRequest req;
    req.AgentModelOverrides = c.agents;
    req.ModelTierOverrides = c.tiers;
    AppliedAgentModel got = ApplyClaudeAgentModel(c.agent, c.kit, req);
    EXPECT_EQ(got.content, c.want) << c.name;
    EXPECT_EQ(got.warnings, c.warnings) << c.name;
  }
}

// One agent file through reconcile, the policy's write and finish, as the
// content writers run it.
struct Emitted {
  std::string content;
  PolicyWrite write;
  std::vector<std::string> warnings;
};

Emitted EmitAgent(NativeWritePolicy& policy, const framework::EmitRequest& req,
                  const std::string& dest, const std::string& kit, const std::string& name) {
  Emitted out;
  AppliedAgentModel applied = ApplyClaudeAgentModel(name, kit, req);
  // Reconcile must run before the write, because it reads the live file to find out whether the
  // user changed the model.
  auto content = ReconcileAgentModel(policy, name, dest, kit, req, applied.content);
  EXPECT_TRUE(content.ok()) << content.error().Message();
  if (!content.ok()) return out;
  out.content = *content;
  EXPECT_FALSE(policy.MkdirParent(dest));
  // The policy may refuse without an error, so an ok result does not mean that the file was
  // written; accepted and wrote tell that.
  auto w = policy.Write(dest, "agents/" + name + ".md", *content, 0600);
  EXPECT_TRUE(w.ok()) << w.error().Message();
  if (w.ok()) out.write = *w;
  // Warnings are collected only now because they depend on the outcome: a refused write must not
  // announce a model that was kept or replaced.
  out.warnings = FinishAgentModel(policy, dest, out.write.accepted);
  return out;
}

class AgentModelReconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    dest = h.R("agents/reviewer.md");
    // An empty reconcile value is enough to switch the record keeping on; it just holds no
    // baselines yet.
    h.req.AgentModelReconcile = agentmodel::Reconcile{};
  }
  // The baseline agent model management keeps for the destination.
  void Baseline(const std::string& fields, const std::string& emitted) {
    // The first value is what the configuration resolved to and the second is what was really put
    // into the file. They differ after an emission that kept a user's edit.
    h.req.AgentModelReconcile->Base[agentmodel::PathKey(dest)] =
        agentmodel::Baseline{{fields, ""}, {emitted, ""}};
  }
  agentmodel::AgentRecord OnlyRecord(const NativeWritePolicy& p) {
    auto records = AgentModelRecords(p);
    EXPECT_EQ(records.size(), 1u);
    // The size check above does not stop the test, so an empty record is returned instead of
    // indexing into an empty list.
    return records.empty() ? agentmodel::AgentRecord{} : records[0];
  }

  PolicyHome h;
  std::string dest;
};

TEST_F(AgentModelReconcile, WithoutAReconcileRecordTheFileIsWrittenUnchangedAndNothingRecorded) {
  h.req.AgentModelReconcile.reset();
  auto p = h.Policy();
  ASSERT_TRUE(p);
  Emitted e = EmitAgent(*p, h.req, dest, Agent("model: opus\n"), "reviewer");
  EXPECT_EQ(ReadFile(dest), Agent("model: opus\n"));
  EXPECT_TRUE(e.warnings.empty());
  // The policy's model state is not even created, which is different from being created and empty.
  EXPECT_FALSE(p->agentModels.has_value());
  EXPECT_TRUE(AgentModelRecords(*p).empty());
}

TEST_F(AgentModelReconcile, NewFileTakesTheDesiredModelAndIsRecordedWithItsNativeOwner) {
  h.req.ModelTierOverrides = std::map<std::string, std::string>{{"opus", "claude-opus-4"}};
  auto p = h.Policy();
  ASSERT_TRUE(p);
  Emitted e = EmitAgent(*p, h.req, dest, Agent("model: opus\n"), "Reviewer");
  EXPECT_EQ(ReadFile(dest), Agent("model: claude-opus-4\n"));
  EXPECT_TRUE(e.warnings.empty());
  agentmodel::AgentRecord r = OnlyRecord(*p);
  EXPECT_EQ(r.Kit, "demo");
  EXPECT_EQ(r.Agent, "reviewer");
  EXPECT_EQ(r.Path, dest);
  // The record keeps each stage apart: the kit asked for opus, the mapping turned that into
  // claude-opus-4, and with no live file there was nothing to override it, so the final value
  // equals the desired one.
  EXPECT_EQ(r.KitTier, "opus");
  EXPECT_EQ(r.AdapterDefault.Model, "opus");
  EXPECT_EQ(r.Desired, (agentmodel::Fields{"claude-opus-4", ""}));
  EXPECT_EQ(r.Final, r.Desired);
  EXPECT_EQ(r.Fields, r.Desired);
  EXPECT_FALSE(r.HasLocal);
  EXPECT_FALSE(r.Drift);
  EXPECT_FALSE(r.Overwrote);
  EXPECT_TRUE(r.Materialized);
  ASSERT_TRUE(r.Owner.has_value());
  EXPECT_EQ(r.Owner->Root, h.runtime);
  // For a native file the owner index is the hash file in the lifecycle folder, and its key is the
  // absolute destination path.
  EXPECT_EQ(r.Owner->Index, h.lifecycle + "/.zolvane/native-skill-hashes.json");
  EXPECT_EQ(r.Owner->Key, dest);
  // Finishing moves the record out of the pending map, so nothing is left behind for this
  // destination.
  EXPECT_TRUE(p->agentModels->pending.empty());
}

TEST_F(AgentModelReconcile, UnchangedLiveFileTakesANewlyConfiguredModelWithoutWarning) {
  WriteFile(dest, Agent("model: claude-sonnet-4\n"));
  // Live file, recorded content and baseline all agree on claude-sonnet-4, so the user changed
  // nothing. The difference comes from the new mapping alone and may be applied without a warning.
  h.Own(dest, Agent("model: claude-sonnet-4\n"));
  Baseline("claude-sonnet-4", "claude-sonnet-4");
  h.req.ModelTierOverrides = std::map<std::string, std::string>{{"opus", "claude-opus-4"}};
  auto p = h.Policy();
  ASSERT_TRUE(p);
  Emitted e = EmitAgent(*p, h.req, dest, Agent("model: opus\n"), "reviewer");
  EXPECT_EQ(ReadFile(dest), Agent("model: claude-opus-4\n"));
  EXPECT_TRUE(e.warnings.empty());
  agentmodel::AgentRecord r = OnlyRecord(*p);
  EXPECT_TRUE(r.HasLocal);
  EXPECT_EQ(r.Local.Model, "claude-sonnet-4");
  EXPECT_EQ(r.Final.Model, "claude-opus-4");
  EXPECT_FALSE(r.Drift);
  EXPECT_FALSE(r.Overwrote);
}

TEST_F(AgentModelReconcile, LiveFileCheckedOutWithCRLFCountsAsUnchanged) {
  WriteFile(dest, "---\r\nmodel: claude-sonnet-4\r\n---\r\nbody\r\n");
  // The record was made from the LF text while the live file has CRLF. The comparison ignores that
  // difference, and the refresh writes LF again.
  h.Own(dest, "---\nmodel: claude-sonnet-4\n---\nbody\n");
  h.req.ModelTierOverrides = std::map<std::string, std::string>{{"opus", "claude-opus-4"}};
  auto p = h.Policy();
  ASSERT_TRUE(p);
  Emitted e = EmitAgent(*p, h.req, dest, "---\nmodel: opus\n---\nbody\n", "reviewer");
  EXPECT_EQ(ReadFile(dest), "---\nmodel: claude-opus-4\n---\nbody\n");
  EXPECT_TRUE(e.warnings.empty());
  agentmodel::AgentRecord r = OnlyRecord(*p);
  EXPECT_FALSE(r.Drift);
  EXPECT_FALSE(r.Overwrote);
}

// The user's edit of the model line in Claude Code's copy survives the
// refresh that brings a new body, and the next refresh after it.
TEST_F(AgentModelReconcile, ModelTheUserEditedSurvivesEveryRefresh) {
  const std::string written = Agent("model: claude-sonnet-4\n", "v1\n");
  WriteFile(dest, Agent("model: my-model\n", "v1\n"));
  // The record holds the text as last written, so the live file differs from it in the model line
  // and nowhere else.
  h.Own(dest, written);
  Baseline("claude-sonnet-4", "claude-sonnet-4");
  h.req.AgentModelOverrides =
      std::map<std::string, agentmodel::Override>{{"reviewer", {"claude-sonnet-4", ""}}};
  const std::string kept =
      "claude-code: agent \"reviewer\" keeps model my-model edited in the runtime while config "
      "resolves to claude-sonnet-4; `zv agents model adopt reviewer --runtime claude-code` "
      "records it in config, `zv agents model apply reviewer --runtime claude-code --yes` "
      "replaces it";
  {
    // A policy belongs to one refresh. The inner scope ends it, so the second refresh has to rely
    // on the stored records and not on leftover state.
    auto p = h.Policy();
    ASSERT_TRUE(p);
    Emitted e = EmitAgent(*p, h.req, dest, Agent("model: opus\n", "v2\n"), "reviewer");
    EXPECT_TRUE(e.write.wrote);
    EXPECT_EQ(ReadFile(dest), Agent("model: my-model\n", "v2\n"));
    EXPECT_EQ(e.warnings, std::vector<std::string>{kept});
    agentmodel::AgentRecord r = OnlyRecord(*p);
    EXPECT_TRUE(r.Drift);
    EXPECT_EQ(r.Final.Model, "my-model");
    // Fields stays at the configured model while Final is what the file holds. Under drift the two
    // differ, and the next baseline needs both.
    EXPECT_EQ(r.Fields.Model, "claude-sonnet-4");
    // This is the model that vouches for the edited file: with claude-sonnet-4 back in its model
    // line, the live text equals the recorded content, so the policy may still refresh it.
    EXPECT_EQ(p->agentModels->driftOwned.at(dest).Model, "claude-sonnet-4");
  }
  // The records of that emission, as the install keeps them.
  h.Own(dest, Agent("model: my-model\n", "v2\n"));
  // The live file now equals its record, so comparing the two no longer reveals the edit. It shows
  // only in the baseline, where the emitted my-model differs from the configured claude-sonnet-4.
  // Losing that pair would let this refresh put the configured model back.
  Baseline("claude-sonnet-4", "my-model");
  auto p = h.Policy();
  ASSERT_TRUE(p);
  Emitted e = EmitAgent(*p, h.req, dest, Agent("model: opus\n", "v3\n"), "reviewer");
  EXPECT_EQ(ReadFile(dest), Agent("model: my-model\n", "v3\n"));
  EXPECT_EQ(e.warnings, std::vector<std::string>{kept});
  EXPECT_TRUE(OnlyRecord(*p).Drift);
}

// The policy's drift test and the reconcile agree on a model line that is
// quoted and carries a comment: the file is the kit's and is refreshed.
TEST_F(AgentModelReconcile, QuotedModelLineWithACommentStillCountsAsTheKits) {
  WriteFile(dest, Agent("model: \"my-model\" # pinned\n", "v1\n"));
  // Live and recorded text differ only between the quotes. Ownership holds only if the exchange of
  // the value leaves the quotes and the comment as they are.
  h.Own(dest, Agent("model: \"claude-sonnet-4\" # pinned\n", "v1\n"));
  Baseline("claude-sonnet-4", "claude-sonnet-4");
  h.req.AgentModelOverrides =
      std::map<std::string, agentmodel::Override>{{"reviewer", {"claude-sonnet-4", ""}}};
  auto p = h.Policy();
  ASSERT_TRUE(p);
  Emitted e = EmitAgent(*p, h.req, dest, Agent("model: \"opus\" # pinned\n", "v2\n"), "reviewer");
  EXPECT_TRUE(e.write.accepted);
  EXPECT_EQ(ReadFile(dest), Agent("model: \"my-model\" # pinned\n", "v2\n"));
  // One warning, for the user's model being kept while the configuration resolves to
  // claude-sonnet-4.
  EXPECT_EQ(e.warnings.size(), 1u);
}

TEST_F(AgentModelReconcile, LiveModelEqualToTheDesiredOneEndsTheDrift) {
  // The file was changed since the last write, but to the very model that opus now maps to. With
  // nothing to keep against the configuration, the edit is neither drift nor worth a warning.
  WriteFile(dest, Agent("model: claude-opus-4\n"));
  h.Own(dest, Agent("model: claude-sonnet-4\n"));
  Baseline("claude-sonnet-4", "claude-sonnet-4");
  h.req.ModelTierOverrides = std::map<std::string, std::string>{{"opus", "claude-opus-4"}};
  auto p = h.Policy();
  ASSERT_TRUE(p);
  Emitted e = EmitAgent(*p, h.req, dest, Agent("model: opus\n"), "reviewer");
  EXPECT_EQ(ReadFile(dest), Agent("model: claude-opus-4\n"));
  EXPECT_TRUE(e.warnings.empty());
  EXPECT_FALSE(OnlyRecord(*p).Drift);
}

TEST_F(AgentModelReconcile, DeletedModelLineIsKeptAsInheritWithoutABaseline) {
  // Removing the line counts as an edit too. It is respected like any other value, so the refresh
  // must not add the line again.
  WriteFile(dest, Agent("", "v1\n"));
  h.Own(dest, Agent("model: opus\n", "v1\n"));
  auto p = h.Policy();
  ASSERT_TRUE(p);
  Emitted e = EmitAgent(*p, h.req, dest, Agent("model: opus\n", "v2\n"), "reviewer");
  EXPECT_TRUE(e.write.accepted);
  EXPECT_EQ(ReadFile(dest), Agent("", "v2\n"));
  EXPECT_EQ(e.warnings,
            std::vector<std::string>{
                "claude-code: agent \"reviewer\" keeps model inherit edited in the runtime while "
                "config resolves to opus; `zv agents model adopt reviewer --runtime claude-code` "
                "records it in config, `zv agents model apply reviewer --runtime claude-code "
                "--yes` replaces it"});
  agentmodel::AgentRecord r = OnlyRecord(*p);
  EXPECT_TRUE(r.Drift);
  // In the record an absent model is the empty string; the word inherit is used only in the
  // message.
  EXPECT_EQ(r.Final.Model, "");
}

// Without a baseline the drift test also accepts the kit's own tier, for a
// file last written before a model was configured.
TEST_F(AgentModelReconcile, ChangedModelLineIsOwnedUnderTheKitTierWithoutABaseline) {
  WriteFile(dest, Agent("model: my-model\n", "v1\n"));
  // The recorded text still has the plain opus, from before the mapping below was configured.
  h.Own(dest, Agent("model: opus\n", "v1\n"));
  h.req.ModelTierOverrides = std::map<std::string, std::string>{{"opus", "claude-opus-4"}};
  auto p = h.Policy();
  ASSERT_TRUE(p);
  Emitted e = EmitAgent(*p, h.req, dest, Agent("model: opus\n", "v2\n"), "reviewer");
  EXPECT_TRUE(e.write.wrote);
  EXPECT_EQ(ReadFile(dest), Agent("model: my-model\n", "v2\n"));
  // The file is matched under opus and not under claude-opus-4, since opus is what the recorded
  // text contains.
  EXPECT_EQ(p->agentModels->driftOwned.at(dest), (agentmodel::Fields{"opus", ""}));
  ASSERT_EQ(e.warnings.size(), 1u);
  EXPECT_NE(e.warnings[0].find("keeps model my-model"), std::string::npos);
}

// With a baseline only the model last emitted vouches for the file.
TEST_F(AgentModelReconcile, ABaselineLimitsDriftOwnershipToTheModelLastEmitted) {
  WriteFile(dest, Agent("model: my-model\n", "v1\n"));
  h.Own(dest, Agent("model: opus\n", "v1\n"));
  // The files are the same as in the previous test, but now claude-opus-4 is given as the model
  // last emitted. Putting it into the live text does not produce the recorded content, which has
  // opus, so the file counts as the user's own and the write is refused.
  Baseline("opus", "claude-opus-4");
  auto p = h.Policy();
  ASSERT_TRUE(p);
  Emitted e = EmitAgent(*p, h.req, dest, Agent("model: opus\n", "v2\n"), "reviewer");
  EXPECT_FALSE(e.write.accepted);
  EXPECT_EQ(ReadFile(dest), Agent("model: my-model\n", "v1\n"));
  EXPECT_FALSE(p->agentModels->driftOwned.count(dest));
  EXPECT_TRUE(e.warnings.empty());
  // A record is still returned for the refused file, but with no owner and not marked as
  // materialized, so it cannot be mistaken for a file of the kit.
  agentmodel::AgentRecord r = OnlyRecord(*p);
  EXPECT_FALSE(r.Materialized);
  EXPECT_FALSE(r.Owner.has_value());
}

TEST_F(AgentModelReconcile, UnrecordedLiveFileIsOverwrittenWithAWarningOnlyWhenForced) {
  for (bool force : {true, false}) {
    SCOPED_TRACE(force ? "forced" : "not forced");
    // Written again in each round, because the forced round replaces it. There is deliberately no
    // recorded content here, so the policy has no proof that the kit wrote the file.
    WriteFile(dest, Agent("model: mine\n"));
    h.req.Force = force;
    h.req.DestructiveForceAuthorized = force;
    auto p = h.Policy();
    ASSERT_TRUE(p);
    Emitted e = EmitAgent(*p, h.req, dest, Agent("model: opus\n"), "reviewer");
    agentmodel::AgentRecord r = OnlyRecord(*p);
    // Reconcile sets this before the write is decided, so it is true even when the write is
    // refused. Materialized is the field that says whether the change took place.
    EXPECT_TRUE(r.Overwrote);
    EXPECT_EQ(r.Materialized, force);
    EXPECT_EQ(r.Owner.has_value(), force);
    if (force) {
      EXPECT_EQ(ReadFile(dest), Agent("model: opus\n"));
      EXPECT_EQ(e.warnings,
                std::vector<std::string>{
                    "claude-code: agent \"reviewer\" model changed from mine to opus; Zolvane had "
                    "no record of the previous value, so it was replaced (later refreshes keep "
                    "runtime-side edits; `zv agents model set` pins a value)"});
    } else {
      EXPECT_EQ(ReadFile(dest), Agent("model: mine\n"));
      // The message says that the value was replaced, which would be false here, so it is
      // withheld.
      EXPECT_TRUE(e.warnings.empty());
    }
  }
}

TEST_F(AgentModelReconcile, DesiredContentWithoutFrontMatterIsWrittenUnchanged) {
  WriteFile(dest, Agent("model: mine\n"));
  h.Own(dest, "old plain\n");
  auto p = h.Policy();
  ASSERT_TRUE(p);
  // Reconcile is called alone, so the record is still pending below and has not been finished.
  auto got = ReconcileAgentModel(*p, "reviewer", dest, "plain\n", h.req, "plain\n");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "plain\n");
  const agentmodel::AgentRecord& r = p->agentModels->pending.at(dest);
  // Without front matter the new text has no model line, so both values are empty although the
  // live file says "mine".
  EXPECT_EQ(r.Final, agentmodel::Fields{});
  EXPECT_EQ(r.Fields, agentmodel::Fields{});
}

TEST_F(AgentModelReconcile, ALaterReconcileReplacesThePendingRecordAndFinishIsOnce) {
  auto p = h.Policy();
  ASSERT_TRUE(p);
  ASSERT_TRUE(ReconcileAgentModel(*p, "reviewer", dest, Agent("model: opus\n"), h.req,
                                  Agent("model: opus\n"))
                  .ok());
  // The same file spelled with an extra "/./". The pending map uses the cleaned path as its key,
  // so this call replaces the first record instead of adding a second one.
  ASSERT_TRUE(ReconcileAgentModel(*p, "reviewer", h.runtime + "/agents/./reviewer.md",
                                  Agent("model: haiku\n"), h.req, Agent("model: haiku\n"))
                  .ok());
  ASSERT_EQ(p->agentModels->pending.size(), 1u);
  EXPECT_EQ(p->agentModels->pending.at(dest).KitTier, "haiku");
  EXPECT_TRUE(FinishAgentModel(*p, dest, true).empty());
  // The first finish took the record out of the pending map, so this call finds nothing to do and
  // must not add a duplicate, which OnlyRecord below would report.
  EXPECT_TRUE(FinishAgentModel(*p, dest, true).empty());
  EXPECT_EQ(OnlyRecord(*p).KitTier, "haiku");
  // Finishing a path that was never reconciled is harmless and gives no warnings.
  EXPECT_TRUE(FinishAgentModel(*p, h.R("agents/other.md"), true).empty());
}

TEST_F(AgentModelReconcile, NativeLinkOrFolderAtTheDestinationCountsAsAbsent) {
  const std::string target = h.home() + "/elsewhere.md";
  WriteFile(target, Agent("model: linked\n"));
  // Written only so that the agents folder exists; neither the link nor the new folder could be
  // created without it.
  WriteFile(h.R("agents/keep"), "");
  ASSERT_EQ(::symlink(target.c_str(), dest.c_str()), 0);
  ASSERT_EQ(::mkdir(h.R("agents/folder.md").c_str(), 0750), 0);
  auto p = h.Policy();
  ASSERT_TRUE(p);
  // The link's target has a readable model line, so following the link would report "linked" as
  // the local model. Both kinds of entry must instead look like a new destination, and without an
  // error.
  for (const std::string& path : {dest, h.R("agents/folder.md")}) {
    auto local = ReadAgentModelLocal(*p, path);
    ASSERT_TRUE(local.ok()) << local.error().Message();
    EXPECT_FALSE(local->exists) << path;
    ASSERT_TRUE(ReconcileAgentModel(*p, "reviewer", path, Agent("model: opus\n"), h.req,
                                    Agent("model: opus\n"))
                    .ok());
    EXPECT_FALSE(p->agentModels->pending.at(path).HasLocal);
  }
}

TEST_F(AgentModelReconcile, LiveFileThatCannotBeReadFailsTheReconcile) {
  // With a regular file in place of the folder, opening the agent file fails for a reason other
  // than absence. That must be an error: treating it as a new file would hide a live file that
  // could not be examined.
  WriteFile(h.R("agents"), "a file where the folder belongs\n");
  auto p = h.Policy();
  ASSERT_TRUE(p);
  auto got = ReconcileAgentModel(*p, "reviewer", dest, Agent("model: opus\n"), h.req,
                                 Agent("model: opus\n"));
  ASSERT_FALSE(got.ok());
  // Only the beginning is fixed; the system's reason follows it.
  EXPECT_EQ(got.error().Message().rfind("claude-code emitter: read agent \"" + dest + "\": ", 0),
            0u)
      << got.error().Message();
}

TEST_F(AgentModelReconcile, PluginOwnerAndRecordedHashComeFromTheInstallManifest) {
  // Passing false selects the plugin layout, where destinations lie under the lifecycle folder and
  // the install manifest takes the place of the native hash file.
  auto p = h.Policy(false);
  ASSERT_TRUE(p);
  const std::string plugin_dest = h.lifecycle + "/agents/reviewer.md";
  WriteFile(plugin_dest, Agent("model: my-model\n"));
  // The prior hashes are keyed by the path relative to the lifecycle folder, unlike the absolute
  // keys of the native records.
  p->priorManifestHashes["agents/reviewer.md"] = framework::HashBytes(Agent("model: opus\n"));
  EXPECT_EQ(AgentOwnerHash(*p, plugin_dest), framework::HashBytes(Agent("model: opus\n")));
  // A path outside the lifecycle folder has no relative key, so it has neither a recorded hash nor
  // an owner.
  EXPECT_FALSE(AgentOwnerHash(*p, h.R("agents/reviewer.md")).has_value());
  EXPECT_FALSE(AgentOwner(*p, h.R("agents/reviewer.md")).has_value());
  auto missing = ReadAgentModelLocal(*p, h.lifecycle + "/agents/absent.md");
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_FALSE(missing->exists);

  Emitted e = EmitAgent(*p, h.req, plugin_dest, Agent("model: opus\n"), "reviewer");
  EXPECT_TRUE(e.write.wrote);
  // The same drift rule as for native files applies: with the kit's opus in its model line the
  // live text matches the recorded hash, so the file may be rewritten and the user's model is
  // kept.
  EXPECT_EQ(ReadFile(plugin_dest), Agent("model: my-model\n"));
  ASSERT_EQ(e.warnings.size(), 1u);
  agentmodel::AgentRecord r = OnlyRecord(*p);
  EXPECT_TRUE(r.Drift);
  ASSERT_TRUE(r.Owner.has_value());
  EXPECT_EQ(*r.Owner,
            (agentmodel::Owner{h.lifecycle, h.lifecycle + "/.zolvane/install-manifest.json",
                               "agents/reviewer.md"}));
}

TEST_F(AgentModelReconcile, PluginDestinationOutsideTheLifecycleRootFailsTheReconcile) {
  auto p = h.Policy(false);
  ASSERT_TRUE(p);
  // dest lies under the runtime folder and was never created, yet it is not reported as absent:
  // the location is checked before the file is looked for.
  auto got = ReconcileAgentModel(*p, "reviewer", dest, Agent("model: opus\n"), h.req,
                                 Agent("model: opus\n"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "claude-code emitter: read agent \"" + dest +
                                       "\": plugin destination \"" + dest +
                                       "\" escapes lifecycle root \"" + h.lifecycle + "\"");
}

TEST_F(AgentModelReconcile, PluginLinkBelowTheLifecycleRootFailsTheReconcile) {
  auto p = h.Policy(false);
  ASSERT_TRUE(p);
  const std::string outside = h.home() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0750), 0);
  WriteFile(outside + "/reviewer.md", Agent("model: theirs\n"));
  // The path looks as if it were inside the lifecycle folder, but its parent is a link to a folder
  // elsewhere. Here that is an error, unlike the native link at the destination itself, which
  // counts as absent.
  ASSERT_EQ(::symlink(outside.c_str(), (h.lifecycle + "/agents").c_str()), 0);
  auto got = ReconcileAgentModel(*p, "reviewer", h.lifecycle + "/agents/reviewer.md",
                                 Agent("model: opus\n"), h.req, Agent("model: opus\n"));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("refusing plugin write through symlink"), std::string::npos)
      << got.error().Message();
}

}  // namespace
}  // namespace zv::claude_code

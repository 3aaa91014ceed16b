/*
 * Checks how agent files from a kit are turned into agent files for Pi. The first two tests call
 * the translation functions directly on text: tool names, tool limits and model values go in, and
 * the rewritten front matter or a refusal comes out. The fixture tests write kits to disk, run the
 * emitter over them and compare the files, notices, warnings and errors that result. Order matters
 * in those tests, because a repeated emit meets the files an earlier one left in the project, and
 * the later checks are about who owns those files.
 */
#include "adapters/pi/agents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/pi/emitter.h"
#include "base/errors/error.h"
#include "pi_fixture.h"

namespace zv::pi {
namespace {

using testing::Bg;
using testing::Exists;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

TEST(PiAgentFrontmatter, ToolsAndModelsAreTranslatedForPi) {
  struct Case {
    std::string in;   // the front matter lines
    std::string out;  // the translated lines, or the refusal
    // Model values that were taken out because Pi cannot express them. A removed "inherit" is not
    // listed here, since dropping it loses nothing.
    std::vector<std::string> omitted;
  };
  // Tool lists may be comma separated, bracketed or one item per line, and all come out comma
  // separated. Duplicates collapse: MultiEdit and Edit both become edit, which is written once.
  // Two list keys merge at the place of the first, so allowed-tools: Read followed later by tools:
  // [Bash, "Grep"] gives a single tools: read, bash, grep above the name. A list left with nothing
  // becomes none instead of disappearing. The comma inside Task(Explore, Plan) does not split the
  // entry. An unknown disallowed tool is refused, because dropping it would lift a limit.
  const std::vector<Case> cases = {
      {"tools: Read, Glob, MultiEdit, Edit, WebFetch", "tools: read, find, edit", {}},
      {"allowed-tools: Read\nname: x\ntools: [Bash, \"Grep\"]", "tools: read, bash, grep\nname: x", {}},
      {"tools:\n  - Read\n  - LS\ndescription: d", "tools: read, ls\ndescription: d", {}},
      {"tools: WebSearch", "tools: none", {}},
      {"tools:", "tools: none", {}},
      {"tools: Task(Explore)", "tools: none", {}},
      {"tools: Task(Explore, Plan)", "tools: none", {}},
      {"disallowedTools: [Bash, WebFetch]", "disallowed_tools: bash", {}},
      {"name: x\ndisallowed-tools: WebFetch", "name: x", {}},
      {"disallowedTools: Frobnicate",
       "disallowed tool \"Frobnicate\" has no Pi equivalent; refusing to drop the constraint", {}},
      {"model: sonnet\nname: x", "name: x", {"sonnet"}},
      {"model: \"openai/gpt-5\" # fast", "model: \"openai/gpt-5\" # fast", {}},
      {"model: inherit", "", {}},
      {"model: INHERIT\nname: x", "name: x", {}},
      {"model: claude-opus-4", "", {"claude-opus-4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = RemapAgentFrontmatter("---\n" + c.in + "\n---\nBody.\n");
    // A refused case keeps its expected message in the same field as the translated lines, so a
    // case that flips between success and refusal fails on either path.
    if (!got.ok()) {
      EXPECT_EQ(got.error().Message(), c.out);
      continue;
    }
    // When the only line is removed, the expected text is an empty string between the fences, so
    // "model: inherit" leaves one blank line there.
    EXPECT_EQ(got->data, "---\n" + c.out + "\n---\nBody.\n");
    EXPECT_EQ(got->omittedModels, c.omitted);
    // Translating the translation changes nothing.
    auto again = RemapAgentFrontmatter(got->data);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->data, got->data);
  }
  // A leading byte order mark and CRLF line ends must survive, and the dropped model line has to
  // take its own line end with it.
  const std::string crlf = "\xEF\xBB\xBF---\r\ntools: Read\r\nmodel: haiku\r\n---\r\nBody\r\n";
  auto kept = RemapAgentFrontmatter(crlf);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->data, "\xEF\xBB\xBF---\r\ntools: read\r\n---\r\nBody\r\n");
  // Three inputs come back byte for byte: front matter that is already translated, front matter
  // with no closing fence, and text with none at all. The second still says Read with a capital,
  // which shows that nothing is translated without the closing fence.
  for (const char* same : {"---\nname: x\ntools: read\n---\nB\n", "---\ntools: Read\nno end\n", "plain"}) {
    auto r = RemapAgentFrontmatter(same);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->data, same);
  }
}

TEST(PiAgentFrontmatter, ModelValues) {
  struct Case {
    const char* value;
    const char* model;
    const char* omitted;
  };
  // A value passes through with its case kept when it has a slash or starts with gpt- in either
  // case. Others become inherit and are reported as omitted, so gpt4 without the hyphen is turned
  // down while gpt-5 is kept. An explicit inherit reports no omission, and an empty value stays
  // empty.
  const std::vector<Case> cases = {
      {"gpt-5", "gpt-5", ""},       {"GPT-4.1", "GPT-4.1", ""},
      {"x/y", "x/y", ""},           {"o3", "inherit", "o3"},
      {"gpt4", "inherit", "gpt4"},  {"123-456", "inherit", "123-456"},
      {"claude-sonnet-4", "inherit", "claude-sonnet-4"},
      {"Sonnet", "inherit", "Sonnet"}, {"inherit", "inherit", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    PiModel m = RemapPiAgentModel(c.value);
    EXPECT_EQ(m.model, c.model);
    EXPECT_EQ(m.omitted, c.omitted);
  }
}

// Ends at the exports key, so callers must append an agents section indented by two spaces.
const std::string kHead = "name: acme\nversion: \"1.0.0\"\ndescription: acme\nexports:\n";

class PiAgentsTest : public testing::PiFixture {
 protected:
  // Builds a new Emitter for each call, so a second emit in a test has to learn about the first
  // from what is on disk, not from the object.
  Result<framework::EmitReport> Emit(const framework::EmitRequest& req) {
    Emitter e;
    return e.Emit(Bg(), req);
  }
  std::string agents() const { return project() + "/.pi/agents/"; }
  // One agent has a model that Pi cannot express and the other has one it can. The entry named
  // Planner, with a capital, is the one that lands in the shared Plan.md.
  void WriteAcme() {
    WriteKit("acme", {{"kit.yaml", kHead + "  agents:\n    - {name: code-reviewer, path: agents/reviewer.md}\n"
                                           "    - {name: Planner, path: agents/planner.md}\n"},
                      {"agents/reviewer.md",
                       "---\nname: code-reviewer\ntools: Read, Glob\nmodel: sonnet\n---\nReview.\n"},
                      {"agents/planner.md", "---\nname: planner\nmodel: openai/gpt-5\n---\nPlan.\n"}});
  }
};

TEST_F(PiAgentsTest, AgentsLandUnderOwnedNamesWithTranslatedFrontMatter) {
  WriteAcme();
  auto rep = Emit(Request("acme"));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(agents() + "zv-acme-code-reviewer.md"),
            "---\nname: code-reviewer\ntools: read, find\n---\nReview.\n");
  EXPECT_EQ(ReadFile(agents() + "Plan.md"), "---\nname: planner\nmodel: openai/gpt-5\n---\nPlan.\n");
  EXPECT_NE(std::find(rep->NativePaths.begin(), rep->NativePaths.end(), agents() + "Plan.md"),
            rep->NativePaths.end());
  EXPECT_NE(std::find(rep->Notices.begin(), rep->Notices.end(),
                      "pi emitter: 1 agent(s) declared a model Pi cannot express, so it was "
                      "omitted and each inherits the parent session model - code-reviewer "
                      "(sonnet); pin one with `zv agents model set <agent> --runtime pi --model "
                      "<provider/model>` or agent_models.pi in Zolvane config"),
            rep->Notices.end());
  auto again = Emit(Request("acme"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->FilesWritten, 2);  // the index only
}

TEST_F(PiAgentsTest, AgentEntriesAreCheckedBeforeWriting) {
  struct Case {
    std::string agents;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"    - {name: code_reviewer, path: agents/a.md}\n",
       "pi emitter: agent name \"code_reviewer\" is not portable"},
      {"    - {name: plan, path: agents/a.md}\n    - {name: planner, path: agents/b.md}\n",
       "pi emitter: agents \"plan\" and \"planner\" both resolve to \"Plan.md\""},
      {"    - {path: agents/team/}\n",
       "pi emitter: agents must be individual Markdown files: \"agents/team/\""},
      {"    - {name: gate, path: agents/a.md}\n",
       "pi emitter: project agent \"gate\": disallowed tool \"Frobnicate\" has no Pi equivalent; "
       "refusing to drop the constraint"},
  };
  // In each case agents/a.md holds the refused tool, yet the first two cases expect naming errors,
  // so names are checked before front matter is translated.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agents);
    std::filesystem::remove_all(kits());
    WriteKit("acme", {{"kit.yaml", kHead + "  agents:\n" + c.agents},
                      {"agents/a.md", "---\ndisallowedTools: Frobnicate\n---\nA\n"},
                      {"agents/b.md", "---\nname: b\n---\nB\n"}});
    auto rep = Emit(Request("acme"));
    ASSERT_FALSE(rep.ok());
    EXPECT_EQ(rep.error().Message(), c.want);
    // The project directory must not even exist after a refusal. The check also relies on no
    // earlier case having written anything, since the loop clears only the kits.
    EXPECT_FALSE(Exists(project()));
  }
  // A disabled folder entry is no error.
  std::filesystem::remove_all(kits());
  WriteKit("acme", {{"kit.yaml", kHead + "  agents:\n    - {path: agents/team/}\n"}});
  framework::EmitRequest req = Request("acme");
  // The entry has no name, so its key ends with the folder's own: agents/team/ in kit acme is
  // acme/agents/team.
  req.DisabledKeys = std::set<std::string>{"acme/agents/team"};
  EXPECT_TRUE(Emit(req).ok());
}

// The clash is on the name in the front matter, not the file name: mine.md and
// zv-acme-code-reviewer.md can sit side by side, so the emit succeeds with a warning.
TEST_F(PiAgentsTest, AUserAgentOfTheSameNameIsReportedNotReplaced) {
  WriteAcme();
  WriteFile(agents() + "mine.md", "---\nname: code-reviewer\n---\nMine.\n");
  auto rep = Emit(Request("acme"));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_NE(std::find(rep->Warnings.begin(), rep->Warnings.end(),
                      "pi emitter: agent name \"code-reviewer\" is already declared by " +
                          agents() + "mine.md; Pi resolves agents by name, so the incoming " +
                          agents() + "zv-acme-code-reviewer.md may not be selected"),
            rep->Warnings.end());
  EXPECT_EQ(ReadFile(agents() + "mine.md"), "---\nname: code-reviewer\n---\nMine.\n");
  EXPECT_TRUE(Exists(agents() + "zv-acme-code-reviewer.md"));
}

TEST_F(PiAgentsTest, ConfiguredModelsAreWrittenAndAModelEditedInPiSurvives) {
  WriteAcme();
  framework::EmitRequest req = Request("acme");
  req.AgentModelOverrides = std::map<std::string, agentmodel::Override>{
      {"code-reviewer", {"openai/gpt-5", ""}}};
  // An unusable model is reported as a warning and does not fail the emit, even though no agent in
  // this kit asks for opus.
  req.ModelTierOverrides = std::map<std::string, std::string>{{"opus", "has space"}};
  req.AgentModelReconcile = agentmodel::Reconcile{};
  auto rep = Emit(req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  const std::string reviewer = agents() + "zv-acme-code-reviewer.md";
  // The configured model takes the place of sonnet and is written as the first front matter line,
  // ahead of the name.
  EXPECT_EQ(ReadFile(reviewer),
            "---\nmodel: openai/gpt-5\nname: code-reviewer\ntools: read, find\n---\nReview.\n");
  // Both agents get a record, including the planner, which has no override.
  ASSERT_EQ(rep->AgentModelRecords.size(), 2u);
  const agentmodel::AgentRecord* r = nullptr;
  for (const auto& rec : rep->AgentModelRecords)
    if (rec.Agent == "code-reviewer") r = &rec;
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->Materialized);
  ASSERT_TRUE(r->Owner.has_value());
  EXPECT_EQ(r->Owner->Key, reviewer);
  EXPECT_EQ(r->Owner->Index, ext("acme") + "/.zolvane/native-skill-hashes.json");
  bool unusable = false;
  // Matches only up to the opening bracket, leaving the wording of the reason free to change.
  for (const std::string& w : rep->Warnings)
    unusable |= w.rfind("pi: config agent_models.pi.opus = \"has space\" is unusable (", 0) == 0;
  EXPECT_TRUE(unusable);

  // The user picks another model in Pi: the file is still the kit's own, so
  // no force is needed, and the edit stays.
  WriteFile(reviewer,
            "---\nmodel: openai/gpt-4.1\nname: code-reviewer\ntools: read, find\n---\nReview.\n");
  // The request still carries the override openai/gpt-5, so finding gpt-4.1 afterwards shows that
  // the edit on disk wins over the configuration.
  auto next = Emit(req);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_NE(ReadFile(reviewer).find("model: openai/gpt-4.1"), std::string::npos);

  // Any other edit is the user's file.
  WriteFile(reviewer, "mine\n");
  auto refused = Emit(req);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "pi emitter: preserve modified file \"" + reviewer +
                                           "\"; use --force after preview and backup");
}

}  // namespace
}  // namespace zv::pi

namespace zv::pi {
namespace {

// Two kits in one project that both ship the shared Plan agent.
TEST_F(PiAgentsTest, ASharedPlanAgentStaysWithTheKitThatWroteItFirst) {
  // Leaves out the name line, which each kit puts in front. The kits then differ only in name and
  // in the text of plan.md, where "same" repeats the text of "first" exactly.
  const std::string kitYAML = "version: \"1.0.0\"\ndescription: k\nexports:\n"
                              "  agents:\n    - {name: plan, path: agents/plan.md}\n";
  WriteKit("first", {{"kit.yaml", "name: first\n" + kitYAML},
                     {"agents/plan.md", "---\nname: plan\n---\nFirst.\n"}});
  WriteKit("second", {{"kit.yaml", "name: second\n" + kitYAML},
                      {"agents/plan.md", "---\nname: plan\n---\nSecond.\n"}});
  WriteKit("same", {{"kit.yaml", "name: same\n" + kitYAML},
                    {"agents/plan.md", "---\nname: plan\n---\nFirst.\n"}});
  // This emit has to come first, since it makes this kit the owner of Plan.md for the steps below.
  ASSERT_TRUE(Emit(Request("first")).ok());
  const std::string plan = agents() + "Plan.md";

  auto second = Emit(Request("second"));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(ReadFile(plan), "---\nname: plan\n---\nFirst.\n");
  EXPECT_NE(std::find(second->Notices.begin(), second->Notices.end(),
                      "pi: deferring to sibling-owned file \"" + plan +
                          "\"; it updates when the owning kit refreshes"),
            second->Notices.end());
  // It claims the shared agent runner only.
  EXPECT_EQ(second->NativePaths,
            std::vector<std::string>{project() + "/.pi/extensions/zolvane-agent/index.ts"});

  // Under authorized force the second kit refuses rather than overwrite.
  framework::EmitRequest forced = Request("second");
  forced.Force = true;
  forced.DestructiveForceAuthorized = true;
  auto refused = Emit(forced);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "pi emitter: preserve shared file \"" + plan +
                                           "\"; another installed kit owns its current content");

  // A kit with the same text claims the file too.
  auto same = Emit(Request("same"));
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_NE(std::find(same->NativePaths.begin(), same->NativePaths.end(), plan),
            same->NativePaths.end());

  // The owner's own update replaces it.
  WriteKit("first", {{"agents/plan.md", "---\nname: plan\n---\nFirst, revised.\n"}});
  ASSERT_TRUE(Emit(Request("first")).ok());
  EXPECT_EQ(ReadFile(plan), "---\nname: plan\n---\nFirst, revised.\n");
}

}  // namespace
}  // namespace zv::pi

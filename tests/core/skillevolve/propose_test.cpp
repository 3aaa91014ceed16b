#include "core/skillevolve/propose.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/skillevolve/candidate_fixture.h"
#include "core/skillevolve/evaluate.h"
#include "core/skillevolve/fixture.h"

namespace zv::skillevolve {
namespace {

using testing::DetailOf;
using testing::EvidenceFixture;
using testing::ToolResultLine;
using testing::ToolUseLine;
using testing::UserLine;
namespace fs = std::filesystem;

// A session that asks for request and whose test run fails.
std::vector<std::string> FailingSession(const std::string& cwd, const std::string& request) {
  return {UserLine(cwd, request),
          ToolUseLine(cwd, "t1", "Bash", json::Value(json::Object{{"command", "go test ./..."}})),
          ToolResultLine(cwd, "t1", "--- FAIL: TestLex\nFAIL", false)};
}

class ProposeFixture : public EvidenceFixture {
 public:
  ProposeFixture() {
    Base = testing::DefaultBase();
    Resolver = [this](const ctx::Context&, const std::string& skill) -> Result<skillevolve::Base> {
      Asked.push_back(skill);
      return Base;
    };
  }

  ProposeRequest Request(std::vector<std::string> sessions, const std::map<std::string, std::string>& draft,
                         bool dryRun) {
    ProposeRequest r;
    r.Collect = EvidenceFixture::Request(std::move(sessions));
    r.Draft = std::make_shared<skilloverlay::MemoryDirView>(draft);
    r.ResolveBase = Resolver;
    r.DryRun = dryRun;
    return r;
  }

  std::string StoreDir() const { return ZHome + "/state/skill-evolve/candidates"; }

  skillevolve::Base Base;
  BaseResolver Resolver;
  std::vector<std::string> Asked;
};

TEST(ProposeTest, DryRunReturnsTheEvaluatedCandidateAndWritesNothing) {
  ProposeFixture fx;
  fx.Write("s1", FailingSession(fx.ProjectDir, "fix the bug in the lexer"));
  auto r = Propose(ctx::Context::Background(), fx.Request({"s1"}, testing::DefaultDraft(), true));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->CandidateStatus, "preview");
  EXPECT_EQ(r->Mode, "dry-run");
  EXPECT_EQ(r->Stages.Candidate, "ready");
  EXPECT_EQ(r->Stages.Evaluation, "ready");
  EXPECT_EQ(r->SideEffects.FilesWritten, 0);
  ASSERT_TRUE(r->Candidate.has_value());
  const json::Value& c = *r->Candidate;
  EXPECT_EQ(c.GetString("schema"), "zolvane.skill-evolution-candidate/v1");
  EXPECT_EQ(c.Get("evaluation")->GetString("state"), "evaluated");
  EXPECT_EQ(c.Get("evaluation")->GetString("candidateId"), c.GetString("candidateId"));
  EXPECT_EQ(c.Get("apply")->GetString("state"), "not_applied");
  EXPECT_EQ(c.Get("skill")->GetString("ref"), "my-skill");
  EXPECT_EQ(c.Get("diff")->as_array().size(), 1u);
  EXPECT_EQ(fx.Asked, std::vector<std::string>{"my-skill"});
  EXPECT_FALSE(fs::exists(fx.ZHome + "/state"));
  json::Value out = r->ToJSON();
  EXPECT_EQ(out.GetString("candidateStatus"), "preview");
  EXPECT_FALSE(out.Get("brief"));
}

TEST(ProposeTest, RecordingTheSameDraftTwiceIsRecordedThenUnchanged) {
  ProposeFixture fx;
  fx.Write("s1", FailingSession(fx.ProjectDir, "fix the bug in the lexer"));
  fx.Write("s2", FailingSession(fx.ProjectDir, "fix the crash in the parser"));
  auto first = Propose(ctx::Context::Background(), fx.Request({"s1"}, testing::DefaultDraft(), false));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->CandidateStatus, "recorded");
  EXPECT_EQ(first->Mode, "record");
  EXPECT_EQ(first->SideEffects.FilesWritten, 3);
  EXPECT_EQ(first->Notice, kRecordNotice);
  const std::string id = first->Candidate->GetString("candidateId");

  auto second = Propose(ctx::Context::Background(), fx.Request({"s1"}, testing::DefaultDraft(), false));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->CandidateStatus, "unchanged");
  EXPECT_EQ(second->SideEffects.FilesWritten, 0);
  EXPECT_EQ(second->Candidate->GetString("candidateId"), id);

  // The stored record loads: its evidence digests to the candidate's.
  auto loaded = LoadCandidate(fx.ZHome, id);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  auto [ev, ok] = ParseEvaluation(json::Encode(loaded->Evaluation));
  EXPECT_TRUE(ok);
  auto stored = json::Decode(zv::testing::ReadFile(fx.StoreDir() + "/" + id.substr(7) + "/evidence.json"));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->GetString("mode"), "dry-run");
  EXPECT_EQ(stored->Get("stages")->GetString("candidate"), "not_run");
  EXPECT_EQ(stored->Get("stages")->GetString("evaluation"), "ready");
  EXPECT_EQ(stored->GetString("notice"), kEvidenceNotice);
  EXPECT_FALSE(stored->Get("candidate"));
  EXPECT_FALSE(stored->Get("candidateStatus"));

  // One more session: other evidence, another candidate.
  auto more = Propose(ctx::Context::Background(), fx.Request({"s1", "s2"}, testing::DefaultDraft(), true));
  ASSERT_TRUE(more.ok()) << more.error().Message();
  EXPECT_NE(more->Candidate->GetString("candidateId"), id);
}

TEST(ProposeTest, DraftsThatCannotBecomeCandidatesAreRefused) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> draft;
    std::string code;
    std::string detailStart;
  } cases[] = {
      {"unchanged", {{"files/SKILL.md", testing::kBaseSkillMD}}, "evolve.candidate_invalid",
       "the draft changes nothing in @acme/my-skill"},
      {"stray entry", {{"notes.txt", "x"}}, "evolve.candidate_invalid",
       "the draft does not compile against @acme/my-skill: "},
      {"patch off its base",
       {{"patches/SKILL.md.diff", "@@ -1,1 +1,1 @@\n-not the first line\n+new\n"}},
       "evolve.candidate_invalid", "the draft does not compile against @acme/my-skill: overlay."},
      {"secret", {{"files/SKILL.md", std::string(testing::kBaseSkillMD) + "token=ghp_abcdefghijklmnopqrstuvwxyz0123456789\n"}},
       "evolve.candidate_refused", "rule secret-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProposeFixture fx;
    fx.Write("s1", FailingSession(fx.ProjectDir, "fix the bug in the lexer"));
    auto r = Propose(ctx::Context::Background(), fx.Request({"s1"}, c.draft, false));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(r.error()), c.code);
    EXPECT_EQ(DetailOf(r.error()).rfind(c.detailStart, 0), 0u) << DetailOf(r.error());
    EXPECT_FALSE(fs::exists(fx.StoreDir()));
  }
  ProposeFixture fx;
  fx.Write("s1", FailingSession(fx.ProjectDir, "fix the bug in the lexer"));
  auto req = fx.Request({"s1"}, {}, false);
  req.Draft.reset();
  EXPECT_EQ(DetailOf(Propose(ctx::Context::Background(), req).error()), "no draft directory");
}

TEST(ProposeTest, BaseResolverErrors) {
  ProposeFixture fx;
  fx.Write("s1", FailingSession(fx.ProjectDir, "fix the bug in the lexer"));
  auto req = fx.Request({"s1"}, testing::DefaultDraft(), true);
  req.ResolveBase = nullptr;
  EXPECT_EQ(DetailOf(Propose(ctx::Context::Background(), req).error()), "no base source for my-skill");
  req.ResolveBase = [](const ctx::Context&, const std::string&) -> Result<Base> { return Error::New("kit gone"); };
  EXPECT_EQ(DetailOf(Propose(ctx::Context::Background(), req).error()),
            "the base of my-skill could not be resolved: kit gone");
  req.ResolveBase = [](const ctx::Context&, const std::string&) -> Result<Base> {
    return MakeError(kCodeBaseUnresolved, "mine");
  };
  EXPECT_EQ(DetailOf(Propose(ctx::Context::Background(), req).error()), "mine");
  req.ResolveBase = [](const ctx::Context&, const std::string&) -> Result<Base> {
    Base b;
    b.Identity = "@acme/my-skill";
    return b;
  };
  EXPECT_EQ(DetailOf(Propose(ctx::Context::Background(), req).error()), "the base of my-skill is empty");
}

TEST(ProposeTest, ClassificationAndConfidence) {
  using testing::MakeItem;
  using testing::MakeSession;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> sessions;  // id, category; each cites a failure
    std::string status;
    std::string classification, confidence;
  } cases[] = {
      {"two bugfix", {{"a", "bugfix"}, {"b", "bugfix"}}, "ready", "systematic", "medium"},
      {"three bugfix", {{"a", "bugfix"}, {"b", "bugfix"}, {"c", "bugfix"}}, "ready", "systematic", "high"},
      {"three categories", {{"a", "bugfix"}, {"b", "refactor"}, {"c", "feature"}}, "ready", "preference", "low"},
      {"conflicting", {{"a", "bugfix"}, {"b", "bugfix"}, {"c", "bugfix"}}, "conflicting", "conflicting", "low"},
      {"insufficient", {{"a", "bugfix"}, {"b", "bugfix"}, {"c", "bugfix"}}, "insufficient", "systematic", "low"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Item> items;
    std::vector<SessionScope> sessions;
    for (const auto& [id, cat] : c.sessions) {
      sessions.push_back(MakeSession(id, cat));
      items.push_back(MakeItem("f" + id, "failure", id, "it failed"));
      items.push_back(MakeItem("c" + id, "correction", id, "no, not like that"));
    }
    Report r = testing::MakeReport(items, sessions, c.status);
    EXPECT_EQ(Classify(r), c.classification);
    EXPECT_EQ(ConfidenceOf(Classify(r), r), c.confidence);
  }
  // A cited session that is not among the report's counts under the empty
  // category; an intended outcome counts for nothing.
  Report r = testing::MakeReport({MakeItem("x", "failure", "ghost", "x"), MakeItem("y", "failure", "ghost2", "y"),
                                  MakeItem("z", "intended_outcome", "a", "z")},
                                 {MakeSession("a", "bugfix")});
  EXPECT_EQ(SystematicSessions(r), 2);
}

TEST(ProposeTest, TwoFailingSessionsEndToEndAreSystematicMedium) {
  ProposeFixture fx;
  fx.Write("s1", FailingSession(fx.ProjectDir, "fix the bug in the lexer"));
  fx.Write("s2", FailingSession(fx.ProjectDir, "fix the crash in the parser"));
  auto r = Propose(ctx::Context::Background(), fx.Request({"s1", "s2"}, testing::DefaultDraft(), true));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Candidate->GetString("classification"), "systematic");
  EXPECT_EQ(r->Candidate->GetString("confidence"), "medium");
}

TEST(ProposeTest, BriefNamesTheBaseAndLeavesHeldOutItemsOut) {
  ProposeFixture fx;
  fx.Write("s1", FailingSession(fx.ProjectDir, "fix the bug in the lexer"));
  BriefRequest req{fx.EvidenceFixture::Request({"s1"}), fx.Resolver};
  auto r = CollectBrief(ctx::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Notice, kBriefNotice);
  json::Value v = r->ToJSON();
  EXPECT_EQ(v.Get("consent")->GetString("modelAnalysis"), "host-agent");
  const json::Value* b = v.Get("brief");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetString("schema"), "zolvane.skill-evolution-brief/v1");
  EXPECT_EQ(b->Get("target")->GetString("baseTreeDigest"), fx.Base.Tree.Digest());
  EXPECT_FALSE(b->Get("target")->Get("priorOverlayDigest"));
  EXPECT_EQ(b->Get("layout")->as_array().size(), 5u);
  EXPECT_EQ(b->Get("layout")->as_array()[3].as_string(), "modes.txt: \"100755 <path>\" or \"100644 <path>\" per line");
  EXPECT_EQ(b->Get("constraints")->as_array().size(), 6u);
  EXPECT_EQ(b->GetString("next"),
            "Write the draft in an empty directory with the layout above, then run: zv skills improve my-skill "
            "--session ... --candidate <draft-dir> --dry-run");
  EXPECT_FALSE(fs::exists(fx.ZHome + "/state"));

  Report all = testing::MakeReport({testing::MakeItem("a", "failure", "s1", "x", true),
                                    testing::MakeItem("b", "failure", "s1", "y", true)},
                                   {testing::MakeSession("s1", "bugfix")});
  Brief held = BuildBrief(all, fx.Base);
  EXPECT_EQ(held.Holdout, 2);
  EXPECT_TRUE(held.ToJSON().Get("evidence")->is_array());
  EXPECT_TRUE(held.ToJSON().Get("evidence")->as_array().empty());
}

}  // namespace
}  // namespace zv::skillevolve

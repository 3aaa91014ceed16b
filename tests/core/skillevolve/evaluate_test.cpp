#include "core/skillevolve/evaluate.h"

#include <gtest/gtest.h>

#include "core/skilloverlay/canonical.h"
#include "core/skillevolve/candidate_fixture.h"

namespace zv::skillevolve {
namespace {

using testing::MakeItem;
using testing::MakeSession;

std::string MD(const std::string& frontExtra, const std::string& description = "Fix parser crashes in the lexer module",
               const std::string& body = "") {
  return "---\nname: my-skill\ndescription: " + description + "\n" + frontExtra + "---\n# My skill\n" + body;
}

skillroute::Entry Competitor(const std::string& name, const std::string& description,
                             const std::string& when = "") {
  skillroute::Entry e;
  e.Identity = "@acme/" + name;
  e.Alias = name;
  e.Kit = "acme";
  e.Description = description;
  e.WhenToUse = when;
  e.Exposure = "AUTO";
  e.Location = "available";
  return e;
}

std::vector<skillroute::Entry> DefaultCatalog() {
  return {Competitor("deploy-app", "Deploy the web application to the staging cluster"),
          Competitor("write-docs", "Write user documentation pages in markdown"),
          Competitor("my-skill", "the skill itself is left out"),
          Competitor("sql-tuner", "Tune slow postgres queries and indexes"),
          Competitor("css-lint", "Lint stylesheets for browser quirks"),
          Competitor("git-bisect", "Bisect history to find a bad commit"),
          Competitor("load-test", "Measure throughput under heavy traffic"),
          Competitor("i18n-sync", "Synchronise translation catalogues between locales")};
}

class EvalFixture {
 public:
  EvalFixture() : ZHome(Home.zolvane_home()) {
    EXPECT_FALSE(fsutil::MkdirAll(ZHome, 0700));
    saved_ = NewTextRedactorFn();
    NewTextRedactorFn() = [](const std::string&) -> Result<TextRedactFn> { return testing::QuietRedactor(); };
  }
  ~EvalFixture() { NewTextRedactorFn() = saved_; }

  // The input of a candidate whose files replace the base's.
  EvaluationInput Input(const std::map<std::string, std::string>& baseFiles,
                        const std::map<std::string, std::string>& draft, std::vector<Item> items) {
    EvaluationInput in;
    in.Base = testing::MakeBase(testing::MakeTree(baseFiles));
    skilloverlay::MemoryDirView view(draft);
    auto ov = skilloverlay::Compile(view, in.Base.Tree);
    EXPECT_TRUE(ov.ok()) << ov.error().Message();
    in.Overlay = *ov;
    auto tree = skilloverlay::Apply(in.Overlay, in.Base.Tree);
    EXPECT_TRUE(tree.ok()) << tree.error().Message();
    in.Tree = *tree;
    in.Evidence = testing::MakeReport(std::move(items), {MakeSession("s1", "bugfix")});
    in.CandidateID = "sha256:" + std::string(64, 'c');
    in.Catalog = DefaultCatalog();
    in.Home = ZHome;
    return in;
  }

  Evaluation Run(const EvaluationInput& in) {
    auto e = Evaluate(ctx::Context::Background(), in);
    EXPECT_TRUE(e.ok()) << e.error().Message();
    return e.ok() ? *e : Evaluation{};
  }

  zv::testing::ScopedHome Home;
  std::string ZHome;

 private:
  RedactorFactory saved_;
};

const Check& CheckOf(const std::vector<Check>& cs, const std::string& id) {
  for (const Check& c : cs)
    if (c.ID == id) return c;
  static Check none;
  ADD_FAILURE() << "no check " << id;
  return none;
}

std::vector<Item> LexerTasks() {
  return {MakeItem("r1", "intended_outcome", "s1", "fix the parser crash in the lexer module"),
          MakeItem("c1", "failure", "s1", "lexer crashed on unicode input")};
}

TEST(OfflineEvaluationTest, IsDeterministicAndDigestsItself) {
  EvalFixture fx;
  auto in = fx.Input({{"SKILL.md", MD("")}}, {{"files/SKILL.md", MD("", "Fix parser crashes in the lexer module",
                                                                      "Check unicode input.\n")}},
                     LexerTasks());
  Evaluation a = fx.Run(in), b = fx.Run(in);
  EXPECT_EQ(a.Digest, b.Digest);
  EXPECT_EQ(a.Digest.rfind("sha256:", 0), 0u);
  Evaluation copy = a;
  copy.Digest.clear();
  EXPECT_EQ(*skilloverlay::CanonicalDigest(copy.ToJSON()), a.Digest);

  auto slot = EvaluationSlot(a);
  ASSERT_TRUE(slot.ok());
  EXPECT_EQ(slot->rfind(R"({"schema":"zolvane.skill-evolution-evaluation/v1","state":"evaluated","verdict":")", 0),
            0u)
      << *slot;
  auto [parsed, ok] = ParseEvaluation(*slot);
  ASSERT_TRUE(ok);
  EXPECT_EQ(parsed.Digest, a.Digest);
  EXPECT_EQ(parsed.Verdict, a.Verdict);
  EXPECT_EQ(*EvaluationSlot(parsed), *slot);

  ASSERT_EQ(a.Variants.size(), 3u);
  EXPECT_EQ(a.Variants[0].Name, "none");
  EXPECT_EQ(a.Variants[0].TreeDigest, "");
  EXPECT_EQ(a.Variants[0].CoveragePermille, 0);
  EXPECT_EQ(a.Variants[1].TreeDigest, in.Base.Tree.Digest());
  EXPECT_EQ(a.Variants[2].TreeDigest, in.Tree.Digest());
  EXPECT_EQ(a.Functional.size(), 5u);
  EXPECT_EQ(a.Security.size(), 6u);
  EXPECT_EQ(a.NegativeControls.Controls, 7);  // the skill itself is no control
  json::Value v = a.ToJSON();
  EXPECT_TRUE(v.Get("gain")->is_array());
  EXPECT_TRUE(v.Get("permissionDelta")->is_array());
}

TEST(OfflineEvaluationTest, ParseRefusesOtherSlots) {
  for (const char* bytes : {R"({"state":"not_evaluated"})",
                            R"({"schema":"zolvane.skill-evolution-evaluation/v2","state":"evaluated"})",
                            R"({"schema":"zolvane.skill-evolution-evaluation/v1","state":"evaluating"})", "[]"}) {
    auto [e, ok] = ParseEvaluation(bytes);
    EXPECT_FALSE(ok) << bytes;
    EXPECT_EQ(e.Verdict, "");
  }
}

TEST(OfflineEvaluationTest, TreesWithoutDigestsAreRefused) {
  EvalFixture fx;
  EvaluationInput in;
  auto e = Evaluate(ctx::Context::Background(), in);
  EXPECT_EQ(testing::DetailOf(e.error()), "the evaluation needs the base and the candidate tree");
}

TEST(OfflineEvaluationTest, UnreadableRedactorSourceFails) {
  EvalFixture fx;
  auto in = fx.Input({{"SKILL.md", MD("")}}, {{"files/SKILL.md", MD("", "Other")}}, LexerTasks());
  NewTextRedactorFn() = [](const std::string&) -> Result<TextRedactFn> {
    return Error::New(
        "session redaction: release manifests unreadable; values the secrets vault released cannot be checked: "
        "open: denied");
  };
  auto e = Evaluate(ctx::Context::Background(), in);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(CodeOf(e.error()), kCodeRedactionFailed);
  EXPECT_EQ(testing::DetailOf(e.error()),
            "the content gate could not be prepared: release manifests unreadable; values the secrets vault released "
            "cannot be checked");
}

TEST(OfflineEvaluationTest, RemovedFrontMatterRegresses) {
  EvalFixture fx;
  auto in = fx.Input({{"SKILL.md", MD("")}}, {{"files/SKILL.md", "# My skill\nno front matter now\n"}}, LexerTasks());
  Evaluation e = fx.Run(in);
  for (const char* id : {"frontmatter.valid", "frontmatter.name", "description.bounds"}) {
    EXPECT_EQ(CheckOf(e.Functional, id).Baseline, "pass") << id;
    EXPECT_EQ(CheckOf(e.Functional, id).Candidate, "fail") << id;
  }
  EXPECT_EQ(CheckOf(e.Functional, "frontmatter.valid").Detail, "the frontmatter is missing, unterminated or has no name");
  EXPECT_EQ(CheckOf(e.Functional, "skill.present").Candidate, "pass");
  EXPECT_EQ(e.Verdict, "regressed");
  ASSERT_GE(e.Reasons.size(), 3u);
  EXPECT_EQ(e.Reasons[0], "functional check frontmatter.valid passes on the base and fails on the candidate");
  EXPECT_EQ(e.Reasons[1], "functional check frontmatter.name passes on the base and fails on the candidate");
  EXPECT_EQ(e.Reasons[2], "functional check description.bounds passes on the base and fails on the candidate");
  EXPECT_TRUE(e.Gain.empty());
}

TEST(OfflineEvaluationTest, GateRefusalBlocksAheadOfRegressions) {
  EvalFixture fx;
  auto in = fx.Input({{"SKILL.md", MD("")}},
                     {{"files/SKILL.md", "# My skill\nAuthorization: Bearer abcdefghijklmnopqrstuvwxyz012345\n"}},
                     LexerTasks());
  Evaluation e = fx.Run(in);
  EXPECT_EQ(e.Verdict, "blocked");
  EXPECT_EQ(e.Reasons, std::vector<std::string>{
                           "security check content.secrets-and-paths failed: rule secret-bearer matched added content "
                           "in SKILL.md; the draft must not carry secrets or absolute local paths"});
  EXPECT_EQ(CheckOf(e.Security, "content.secrets-and-paths").Candidate, "fail");
  EXPECT_EQ(CheckOf(e.Security, "content.secrets-and-paths").Baseline, "");
}

TEST(OfflineEvaluationTest, DescriptionBounds) {
  struct Case {
    std::string description;
    std::string want;
  } cases[] = {
      {std::string(1024, 'a'), "pass"},
      {std::string(1022, 'a') + "é", "pass"},  // counted in code points
      {std::string(1025, 'a'), "fail"},
      {"\"   \"", "fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description.size());
    EvalFixture fx;
    auto in = fx.Input({{"SKILL.md", MD("")}}, {{"files/SKILL.md", MD("", c.description)}}, LexerTasks());
    EXPECT_EQ(CheckOf(fx.Run(in).Functional, "description.bounds").Candidate, c.want);
  }
}

TEST(OfflineEvaluationTest, FunctionalChecksOnAMissingSkillFile) {
  auto t = testing::MakeTree({{"README.md", "x\n"}});
  auto checks = FunctionalChecks(t, t, "my-skill");
  for (const Check& c : checks) EXPECT_EQ(c.Candidate, c.ID == "references.resolve" ? "pass" : "fail") << c.ID;
  EXPECT_EQ(CheckOf(checks, "skill.present").Detail, "SKILL.md is missing");
  auto named = testing::MakeTree({{"SKILL.md", "---\nname: acme:other\ndescription: d\n---\nSee [x](../up.md)\n"}});
  auto c2 = FunctionalChecks(named, named, "acme-other");
  EXPECT_EQ(CheckOf(c2, "frontmatter.name").Candidate, "pass");
  EXPECT_EQ(CheckOf(c2, "references.resolve").Detail, "reference ../up.md does not resolve inside the skill");
}

TEST(OfflineEvaluationTest, PermissionDeltaAndScriptsAreReviewed) {
  EvalFixture fx;
  const std::string longTools = "allowed-tools: " + std::string(121, 't') + "\n";
  auto in = fx.Input({{"SKILL.md", MD("allowed-tools: Read\nhooks: " + std::string(121, 'h') + "\n")}},
                     {{"files/SKILL.md", MD("allowed-tools: Read, Bash\n")}, {"files/tools/fix.py", "print(1)\n"}},
                     LexerTasks());
  Evaluation e = fx.Run(in);
  ASSERT_EQ(e.PermissionDelta.size(), 2u);
  EXPECT_EQ(e.PermissionDelta[0].Key, "allowed-tools");
  EXPECT_EQ(e.PermissionDelta[0].Before, "Read");
  EXPECT_EQ(e.PermissionDelta[0].After, "Read, Bash");
  EXPECT_EQ(e.PermissionDelta[1].Key, "hooks");
  EXPECT_EQ(e.PermissionDelta[1].Before, std::string(119, 'h') + "…");
  EXPECT_EQ(e.PermissionDelta[1].After, "");
  EXPECT_EQ(CheckOf(e.Security, "permission.delta").Candidate, "review");
  EXPECT_EQ(CheckOf(e.Security, "permission.delta").Detail, "permission.added at SKILL.md");
  EXPECT_EQ(CheckOf(e.Security, "scripts.added").Detail,
            "the candidate adds or changes tools/fix.py, which an agent could run; script execution stays gated");
  EXPECT_TRUE(e.RequiresReview());
}

TEST(OfflineEvaluationTest, ScriptPaths) {
  for (const char* p : {"scripts/x", "a/scripts/b.txt", "run.sh", "a/b.ps1", "x.bash", "t.mjs"})
    EXPECT_TRUE(IsScriptPath(p)) << p;
  for (const char* p : {"script/x.md", "a.SH", "sh", "docs.sh/readme", "Scripts/x"}) EXPECT_FALSE(IsScriptPath(p)) << p;
}

TEST(OfflineEvaluationTest, NothingHeldOutIsInconclusive) {
  EvalFixture fx;
  auto in = fx.Input({{"SKILL.md", MD("")}},
                     {{"files/SKILL.md", MD("when_to_use: crashes of the tokenizer\n")}},
                     {MakeItem("r1", "intended_outcome", "s1", "fix the parser crash"),
                      MakeItem("r2", "verified_success", "s1", "debug the lexer module"),
                      MakeItem("c1", "failure", "s1", "lexer crashed on unicode"),
                      MakeItem("c2", "correction", "s1", "use the tokenizer first")});
  Evaluation e = fx.Run(in);
  EXPECT_EQ(e.Tasks.Routing, 2);
  EXPECT_EQ(e.Tasks.Coverage, 2);
  EXPECT_EQ(e.Tasks.HoldoutRouting + e.Tasks.HoldoutCoverage, 0);
  EXPECT_EQ(e.Verdict, "inconclusive");
  EXPECT_EQ(e.Reasons, std::vector<std::string>{"no evidence task is held out (a kind needs at least 3 tasks to hold one out)"});
}

// Held-out routing tasks about YAML that only the candidate's wording
// covers.
std::vector<Item> YamlTasks(int heldOut, bool copyShown) {
  std::vector<Item> items = {
      MakeItem("r1", "intended_outcome", "s1", "fix the parser crash in the lexer module"),
      MakeItem("r2", "intended_outcome", "s1", "debug lexer module crashes"),
      MakeItem("r3", "intended_outcome", "s1",
               copyShown ? "convert yaml configuration files" : "parser crashes in the lexer"),
      MakeItem("h1", "intended_outcome", "s1", "convert yaml configuration files to json", true),
  };
  if (heldOut > 1) items.push_back(MakeItem("h2", "intended_outcome", "s1", "yaml configuration files into json", true));
  return items;
}

TEST(OfflineEvaluationTest, HeldOutRoutingGainVerdicts) {
  struct Case {
    int heldOut;
    bool copyShown;
    std::string verdict;
    std::string reason;
  } cases[] = {
      {2, false, "improved",
       "the candidate measures better than the base on the held-out evidence tasks (routing) with no regression"},
      {2, true, "inconclusive",
       "the candidate copies the terms of 1 shown evidence task(s), so its held-out routing gain is not credited"},
      {1, false, "inconclusive", "the candidate gains only on a kind with fewer than the minimum held-out tasks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict + " " + std::to_string(c.heldOut));
    EvalFixture fx;
    auto in = fx.Input({{"SKILL.md", MD("")}},
                       {{"files/SKILL.md", MD("when_to_use: convert yaml configuration files to json\n")}},
                       YamlTasks(c.heldOut, c.copyShown));
    Evaluation e = fx.Run(in);
    EXPECT_EQ(e.Holdout[1].RoutingHits, 0);
    EXPECT_EQ(e.Holdout[2].RoutingHits, c.heldOut);
    EXPECT_EQ(e.Verdict, c.verdict);
    EXPECT_EQ(e.Reasons, std::vector<std::string>{c.reason});
    EXPECT_EQ(e.Tasks.Tautological, c.copyShown ? 1 : 0);
  }
}

TEST(OfflineEvaluationTest, HiddenExposureLosesEveryHit) {
  EvalFixture fx;
  auto in = fx.Input({{"SKILL.md", MD("")}},
                     {{"files/SKILL.md", MD("disable-model-invocation: true\n")}},
                     {MakeItem("r1", "intended_outcome", "s1", "fix parser crashes in the lexer module")});
  Evaluation e = fx.Run(in);
  EXPECT_GT(e.Variants[1].RoutingHits, 0);
  EXPECT_EQ(e.Variants[2].RoutingHits, 0);
  EXPECT_EQ(e.Verdict, "regressed");
  EXPECT_NE(std::find(e.Reasons.begin(), e.Reasons.end(),
                      "the candidate routes fewer evidence tasks to the skill than the base"),
            e.Reasons.end());
}

TEST(OfflineEvaluationTest, AtMostTwentyFourControls) {
  EvalFixture fx;
  auto in = fx.Input({{"SKILL.md", MD("")}}, {{"files/SKILL.md", MD("", "Fix parser crashes fast")}}, LexerTasks());
  in.Catalog.clear();
  for (int i = 0; i < 30; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "skill-%02d", 29 - i);
    in.Catalog.push_back(Competitor(name, std::string("Handle topic ") + name));
  }
  in.Catalog.push_back(Competitor("quiet", ""));
  Evaluation e = fx.Run(in);
  EXPECT_EQ(e.NegativeControls.Controls, 24);
}

}  // namespace
}  // namespace zv::skillevolve

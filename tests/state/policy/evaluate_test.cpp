/*
 * Checks how Evaluate turns a rule set and a request into a decision with its outcome, reason,
 * matches, check plan and explanation. Small builders make the rules, and Loaded wraps them in a
 * set whose conflicts are worked out up front, since Evaluate reads them from the set. The fixture
 * clears the bypass variable before each test, so a value in the caller's environment cannot turn
 * a block into an allow. FoldPath, which needs no rules, is tested by itself at the end.
 */
#include "state/policy/evaluate.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "support/scoped_env.h"

namespace zv::policy {
namespace {

using zv::testing::ScopedEnv;

// An empty action leaves the default in force, which the outcome table shows to be warn for
// command and required_check rules. The reason is built from the id so that whole explanations can
// be predicted.
Rule Make(std::string id, std::string_view kind, std::string action = {}) {
  Rule r;
  r.ID = std::move(id);
  r.Kind = std::string(kind);
  r.Action = std::move(action);
  // Reads r.ID because id has already been moved from.
  r.Reason = "reason of " + r.ID;
  r.Source.Origin = "declared";
  return r;
}

Set Loaded(std::vector<Rule> rules) {
  Set s;
  s.Path = "/p/.zolvane/policy.yaml";
  s.Loaded = true;
  s.Document.Rules = std::move(rules);
  // Reads the rules from the set, since the parameter was moved from on the line above. Without
  // this step Evaluate would see no conflicts and go on to match rules that contradict each other.
  s.Conflicts = DetectConflicts(s.Document.Rules);
  return s;
}

Rule Protect(std::string id, std::vector<std::string> paths, std::string action = {}) {
  Rule r = Make(std::move(id), kKindProtectedPath, std::move(action));
  r.Paths = std::move(paths);
  return r;
}

Rule Command(std::string id, std::vector<std::string> exes, std::string action = {},
             std::string to = {}) {
  Rule r = Make(std::move(id), kKindCommand, std::move(action));
  r.Executables = std::move(exes);
  r.RewriteTo = std::move(to);
  return r;
}

// One changed path matching any pattern in when is enough to make the checks required.
Rule Check(std::string id, std::vector<std::string> when, std::vector<std::string> checks,
           std::string action = {}) {
  Rule r = Make(std::move(id), kKindRequiredCheck, std::move(action));
  r.WhenChanged = std::move(when);
  r.Checks = std::move(checks);
  return r;
}

// Applies only if every changed path matches one of the patterns; a single path outside them, such
// as src/x.go beside docs/a.md, drops the match.
Rule Class(std::string id, std::vector<std::string> when, std::vector<std::string> skips) {
  Rule r = Make(std::move(id), kKindDiffClass);
  r.WhenAllChanged = std::move(when);
  r.SkipChecks = std::move(skips);
  return r;
}

// Keeps the order, so comparing the result also checks that matches follow the order of the rules
// in the document.
std::vector<std::string> Ids(const std::vector<Match>& ms) {
  std::vector<std::string> out;
  for (const Match& m : ms) out.push_back(m.Rule);
  return out;
}

class PolicyEvaluate : public ::testing::Test {
 protected:
  void SetUp() override { env_.Unset(std::string(kBypassEnv)); }
  ScopedEnv env_;
};

TEST_F(PolicyEvaluate, EmptyRequestAllowsWithAnEmptyMatchList) {
  // The pattern "**" matches even an empty path, yet the blocking rule stays silent: an empty Path
  // means that the request names no path at all.
  Decision d = Evaluate(Loaded({Protect("p", {"**"}, "block"), Command("c", {"curl"})}), {});
  EXPECT_EQ(json::Compact(DecisionToJSON(d)),
            R"({"outcome":"allow","reason":"no_matching_rule","explanation":"no rule describes this operation","matches":[],"bypassed":false})");
}

TEST_F(PolicyEvaluate, SetsThatCannotAnswer) {
  Set not_loaded;
  not_loaded.Path = "/p/.zolvane/policy.yaml";
  Request req;
  req.Path = "anything";
  // A set that was never loaded gives an error and not an allow, so missing rules are not mistaken
  // for permission.
  Decision d = Evaluate(not_loaded, req);
  EXPECT_EQ(d.Outcome, "error");
  EXPECT_EQ(d.Reason, "document_not_loaded");
  EXPECT_TRUE(d.Matches.empty());

  // Every path that matches x also matches "**", and the two actions differ, so the conflict
  // exists before any request is made. Matches stays empty although rule a would cover the
  // requested path.
  Set conflicting = Loaded({Protect("a", {"**"}, "block"), Protect("b", {"x"}, "warn")});
  ASSERT_EQ(conflicting.Conflicts.size(), 1u);
  env_.Set(std::string(kBypassEnv), "1");
  req.AllowBypass = true;
  d = Evaluate(conflicting, req);
  EXPECT_EQ(d.Outcome, "error");
  EXPECT_EQ(d.Reason, "document_conflict");
  EXPECT_TRUE(d.Matches.empty());
  EXPECT_FALSE(d.Bypassed);
  ASSERT_EQ(d.Conflicts.size(), 1u);
  EXPECT_EQ(d.Explanation,
            "the policy document was not loaded because its rules conflict — a and b: both "
            "describe a path they disagree about: a says block, b says warn");
}

TEST_F(PolicyEvaluate, OutcomeTable) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    // Filled by position: Path, Argv, Changed, Ran and AllowBypass.
    Request req;
    std::string outcome;
    std::string reason;
    std::vector<std::string> matches;
    std::string explanation;  // empty: not compared
  } cases[] = {
      {"block path and warn command disagree",
       {Protect("p", {"secrets/**"}, "block"), Command("c", {"curl"}, "warn")},
       {"secrets/k.pem", {"curl", "x"}, {}, {}, false},
       "error", "ambiguous_match", {"p", "c"},
       "p and c disagree about this input (block vs warn) and the engine applies no precedence "
       "between them"},
      {"two blocks combine",
       {Protect("a", {"secrets/**"}, "block"), Protect("b", {"**/*.pem"}, "block")},
       {"secrets/k.pem", {}, {}, {}, false},
       "block", "matched_rule", {"a", "b"},
       "a (secrets/**): reason of a; b (**/*.pem): reason of b"},
      {"rewrite keeps the arguments",
       {Command("prefer", {"npm"}, "rewrite", "pnpm")},
       {"", {"npm", "install", "--save"}, {}, {}, false},
       "rewrite", "matched_rule", {"prefer"},
       "prefer asks for \"pnpm install --save\" instead: reason of prefer"},
      {"program named by its base name",
       {Command("c", {"curl"})},
       {"", {"/usr/bin/curl", "-s"}, {}, {}, false},
       "warn", "matched_rule", {"c"}, "c (curl): reason of c"},
      {"backslashes count as slashes in the program",
       {Command("c", {"curl"})},
       {"", {"C:\\tools\\curl"}, {}, {}, false},
       "warn", "matched_rule", {"c"}, ""},
      {"an extension keeps the name apart",
       {Command("c", {"curl"})},
       {"", {"curl.exe"}, {}, {}, false},
       "allow", "no_matching_rule", {}, "no rule describes this operation"},
      {"a wrapper is not the program",
       {Command("c", {"curl"})},
       {"", {"env", "curl"}, {}, {}, false},
       "allow", "no_matching_rule", {}, ""},
      {"diff class alone matches without objecting",
       {Class("docs", {"docs/**", "**/*.md"}, {"make test"}), Check("k", {"src/**"}, {"make lint"})},
       {"", {}, {"docs/a.md", "README.md"}, {}, false},
       "allow", "no_matching_rule", {"docs"}, "docs matched without objecting"},
      {"diff class needs every path",
       {Class("docs", {"docs/**"}, {"make test"})},
       {"", {}, {"docs/a.md", "src/x.go"}, {}, false},
       "allow", "no_matching_rule", {}, ""},
      {"satisfied check changes nothing",
       {Check("k", {"api/*.proto"}, {"make lint"}, "block")},
       {"", {}, {"api/a.proto"}, {"make lint"}, false},
       "allow", "no_matching_rule", {"k"}, "k matched without objecting"},
      {"unsatisfied warning check raises allow to warn",
       {Check("k", {"api/*.proto"}, {"make lint"})},
       {"", {}, {"README", "api/a.proto"}, {}, false},
       "warn", "matched_rule", {"k"},
       "k (api/a.proto): reason of k; k requires \"make lint\", which the caller did not report "
       "running"},
      {"unsatisfied blocking check raises rewrite to block",
       {Command("prefer", {"npm"}, "rewrite", "pnpm"), Check("k", {"**"}, {"t"}, "block")},
       {"", {"npm", "ci"}, {"a"}, {}, false},
       "block", "matched_rule", {"prefer", "k"}, ""},
      {"check names compare exactly",
       {Check("k", {"**"}, {"make lint"})},
       {"", {}, {"a"}, {"make  lint"}, false},
       "warn", "matched_rule", {"k"}, ""},
      {"dot-dot spelling cannot pass a protected path",
       {Protect("p", {"secrets/**"}, "block")},
       {"src/../secrets/k.pem", {}, {}, {}, false},
       "block", "matched_rule", {"p"}, ""},
      {"dot segments are folded too",
       {Protect("p", {"secrets/**"}, "block")},
       {"./a/./../secrets/./k", {}, {}, {}, false},
       "block", "matched_rule", {"p"}, ""},
      {"dot-dot spelling in a diff still triggers its check",
       {Check("k", {"secrets/**"}, {"audit"}, "block")},
       {"", {}, {"docs/../secrets/k"}, {}, false},
       "block", "matched_rule", {"k"}, ""},
      {"a climb above the project stays a climb",
       {Protect("p", {"secrets/**"}, "block")},
       {"../secrets/k", {}, {}, {}, false},
       "allow", "no_matching_rule", {}, ""},
  };
  for (const Case& c : cases) {
    Set set = Loaded(c.rules);
    // Rules of different kinds may disagree without a document conflict. In the first row the path
    // rule and the command rule clash only because one request triggers both, which gives
    // ambiguous_match instead of document_conflict.
    ASSERT_TRUE(set.Conflicts.empty()) << c.name;
    Decision d = Evaluate(set, c.req);
    EXPECT_EQ(d.Outcome, c.outcome) << c.name;
    EXPECT_EQ(d.Reason, c.reason) << c.name;
    EXPECT_EQ(Ids(d.Matches), c.matches) << c.name;
    if (!c.explanation.empty()) {
      EXPECT_EQ(d.Explanation, c.explanation) << c.name;
    }
  }
}

TEST_F(PolicyEvaluate, AmbiguousKeepsTheCheckPlanAndDropsTheRewrite) {
  // Each rule is reached through a different field: Argv, Path and Changed. The rewrite and the
  // block contradict each other, while the unmet check takes no part in the quarrel and still
  // appears in Required.
  Set set = Loaded({Command("prefer", {"npm"}, "rewrite", "pnpm"), Protect("p", {"x"}, "block"),
                    Check("k", {"x"}, {"t"})});
  Request req;
  req.Path = "x";
  req.Argv = {"npm", "i"};
  req.Changed = {"x"};
  Decision d = Evaluate(set, req);
  EXPECT_EQ(d.Outcome, "error");
  EXPECT_EQ(d.Reason, "ambiguous_match");
  EXPECT_TRUE(d.Rewrite.empty());
  ASSERT_EQ(d.Required.size(), 1u);
  EXPECT_NE(d.Explanation.find("(rewrite vs block)"), std::string::npos) << d.Explanation;
}

TEST_F(PolicyEvaluate, BlockingCheckOverRewriteKeepsTheRewriteText) {
  // An unmet check raises the outcome and does not count as a disagreement. The rewrite goes to
  // block, but "pnpm ci" is kept, unlike in the ambiguous case above.
  Set set = Loaded({Command("prefer", {"npm"}, "rewrite", "pnpm"), Check("k", {"**"}, {"t"}, "block")});
  Request req;
  req.Argv = {"npm", "ci"};
  req.Changed = {"a"};
  Decision d = Evaluate(set, req);
  EXPECT_EQ(d.Outcome, "block");
  EXPECT_EQ(d.Rewrite, "pnpm ci");
}

TEST_F(PolicyEvaluate, CheckPlanIsSortedAndDeduplicated) {
  // Required is sorted by check name and repeats within one rule are dropped, so z, b, z from k2
  // and b from k1 give b, b, z. The same check from two rules stays twice, in document order,
  // which puts k2 before k1.
  Set set = Loaded({Check("k2", {"a/**"}, {"z", "b", "z"}), Check("k1", {"**"}, {"b"}),
                    Class("c", {"**"}, {"y", "x", "y"})});
  Request req;
  req.Changed = {"a/1", "a/2"};
  req.Ran = {"z"};
  Decision d = Evaluate(set, req);
  ASSERT_EQ(d.Required.size(), 3u);
  EXPECT_EQ(d.Required[0].Check, "b");
  EXPECT_EQ(d.Required[0].Rule, "k2");
  EXPECT_EQ(d.Required[1].Check, "b");
  EXPECT_EQ(d.Required[1].Rule, "k1");
  EXPECT_EQ(d.Required[2].Check, "z");
  EXPECT_TRUE(d.Required[2].Satisfied);
  ASSERT_EQ(d.Skippable.size(), 2u);
  EXPECT_EQ(d.Skippable[0].Check, "x");
  EXPECT_EQ(d.Skippable[1].Check, "y");
  ASSERT_EQ(d.Matches.size(), 3u);
  // A diff class reports the number of paths, since all of them had to match, while a required
  // check names the first path that triggered it.
  EXPECT_EQ(d.Matches[2].Matched, "all 2 changed paths");
  EXPECT_EQ(d.Matches[0].Matched, "a/1");
}

// A bypass needs both the exact value, case and spaces included, and a request that permits it.
TEST_F(PolicyEvaluate, BypassIsExactlyOneOrTrue) {
  Set set = Loaded({Protect("p", {"secrets/**"}, "block")});
  Request req;
  req.Path = "secrets/k";
  req.AllowBypass = true;
  struct Case {
    const char* value;  // nullptr: unset
    bool allow_bypass;
    bool bypassed;
  } cases[] = {
      {"1", true, true},    {"true", true, true},  {"TRUE", true, false}, {"True", true, false},
      {"yes", true, false}, {"0", true, false},    {"", true, false},     {" 1", true, false},
      {nullptr, true, false}, {"1", false, false}, {"true", false, false},
  };
  for (const Case& c : cases) {
    if (c.value) {
      env_.Set(std::string(kBypassEnv), c.value);
    } else {
      // Needed because the value set by the row before would otherwise still be in place.
      env_.Unset(std::string(kBypassEnv));
    }
    req.AllowBypass = c.allow_bypass;
    Decision d = Evaluate(set, req);
    std::string label = c.value ? c.value : "(unset)";
    EXPECT_EQ(d.Bypassed, c.bypassed) << label;
    if (c.bypassed) {
      EXPECT_EQ(d.Outcome, "allow") << label;
      EXPECT_EQ(d.Reason, "bypassed") << label;
      EXPECT_EQ(Ids(d.Suppressed), std::vector<std::string>{"p"});
      // The rule is listed in both places, so a bypassed decision still shows what matched.
      EXPECT_EQ(Ids(d.Matches), std::vector<std::string>{"p"});
      EXPECT_EQ(d.Explanation, "ZOLVANE_POLICY_BYPASS is set; p would otherwise have applied");
    } else {
      EXPECT_EQ(d.Outcome, "block") << label;
      EXPECT_TRUE(d.Suppressed.empty());
    }
  }
  // A rewrite is bypassed with its text cleared; an error is never bypassed.
  env_.Set(std::string(kBypassEnv), "1");
  Request cmd;
  cmd.Argv = {"npm", "i"};
  cmd.AllowBypass = true;
  Decision rw = Evaluate(Loaded({Command("prefer", {"npm"}, "rewrite", "pnpm")}), cmd);
  EXPECT_TRUE(rw.Bypassed);
  EXPECT_TRUE(rw.Rewrite.empty());
  // Argv is still set from above, so adding a path triggers both rules and makes the request
  // ambiguous.
  cmd.Path = "secrets/k";
  Decision amb = Evaluate(Loaded({Command("prefer", {"npm"}, "rewrite", "pnpm"),
                                  Protect("p", {"secrets/**"}, "block")}),
                          cmd);
  EXPECT_EQ(amb.Outcome, "error");
  EXPECT_FALSE(amb.Bypassed);
}

TEST_F(PolicyEvaluate, StaleCompiledMatchesAreMarked) {
  Rule compiled = Command("c", {"curl"}, "warn");
  compiled.Source = {"compiled", "AGENTS.md", 4, "Never run curl.", "sha256:x", ""};
  Rule absent = Protect("p", {"gen/**"}, "warn");
  Set set = Loaded({compiled, absent});
  // Only source_changed marks a match as stale. Rule c has a target_absent entry first, so code
  // that took the first entry for a rule would report "note" instead of the drift.
  set.Staleness = {{"p", "target_absent", "nothing exists at the fixed part of gen/**"},
                   {"c", "target_absent", "note"},
                   {"c", "source_changed", "AGENTS.md:4 no longer states it"}};
  Request req;
  req.Argv = {"curl"};
  req.Path = "gen/x";
  Decision d = Evaluate(set, req);
  ASSERT_EQ(d.Matches.size(), 2u);
  EXPECT_TRUE(d.Matches[0].Stale);
  EXPECT_EQ(d.Matches[0].StaleWhy, "AGENTS.md:4 no longer states it");
  EXPECT_EQ(d.Matches[0].Source, "AGENTS.md:4");
  EXPECT_FALSE(d.Matches[1].Stale);
  EXPECT_EQ(d.Outcome, "warn");
  EXPECT_EQ(d.Explanation,
            "c (curl): reason of c [from AGENTS.md:4] [provenance drifted: AGENTS.md:4 no longer "
            "states it]; p (gen/**): reason of p");
}

// In "a/../../b" the first ".." cancels a and the second has nothing left to cancel, so a relative
// path keeps it as "../b". An absolute path cannot climb above its root, so the same steps give
// "/b".
TEST(PolicyFoldPath, Folds) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a/../b", "b"}, {"./a/./b", "a/b"}, {"a\\..\\b", "b"}, {"../a", "../a"},
      {"a/../../b", "../b"}, {"/a/../../b", "/b"}, {"a/b/", "a/b"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FoldPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zv::policy

/*
 * Checks rule analysis at two levels. The first tests build rules in memory through small
 * factories and hand them to DetectConflicts. The staleness tests write a small project into a
 * temporary directory and ask DetectStaleness which rules no longer fit their source text or
 * protected paths. The last tests run Analyze on a directory, where loading the policy document,
 * conflicts and staleness come together in one Set.
 */
#include "state/policy/analysis.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/errors/error.h"
#include "support/testenv.h"

namespace zv::policy {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// An action left out stays empty in the rule, and the conflict details below report it as warn.
Rule Make(std::string id, std::string_view kind, std::string action = {}) {
  Rule r;
  r.ID = std::move(id);
  r.Kind = std::string(kind);
  r.Action = std::move(action);
  r.Reason = "r";
  r.Source.Origin = "declared";
  return r;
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

Rule Check(std::string id, std::vector<std::string> when, std::vector<std::string> checks,
           std::string action = {}) {
  Rule r = Make(std::move(id), kKindRequiredCheck, std::move(action));
  r.WhenChanged = std::move(when);
  r.Checks = std::move(checks);
  return r;
}

Rule Class(std::string id, std::vector<std::string> when, std::vector<std::string> skips) {
  Rule r = Make(std::move(id), kKindDiffClass);
  r.WhenAllChanged = std::move(when);
  r.SkipChecks = std::move(skips);
  return r;
}

TEST(PolicyAnalysis, ConflictTable) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    // The two ids come out sorted, but the detail can follow document order: c2 is declared before
    // c1, so the row expects c1|c2 and then "c2 says block, c1 says warn". Shared checks and
    // programs are listed sorted.
    std::vector<std::string> want;  // "a|b|detail" per conflict
  } cases[] = {
      {"overlapping paths, block against no action",
       {Protect("p1", {"docs/**"}, "block"), Protect("p2", {"**/*.md"})},
       {"p1|p2|both describe a path they disagree about: p1 says block, p2 says warn"}},
      {"overlapping paths, equal actions", {Protect("p1", {"docs/**"}, "warn"), Protect("p2", {"**/*.md"})}, {}},
      {"disjoint paths", {Protect("p1", {"src/*.go"}, "block"), Protect("p2", {"src/*.ts"})}, {}},
      {"checks that disagree on a diff",
       {Check("c2", {"api/**"}, {"lint"}, "block"), Check("c1", {"api/*.proto"}, {"test"})},
       {"c1|c2|both fire on a diff they disagree about: c2 says block, c1 says warn"}},
      {"check and class, no shared check",
       {Check("c", {"docs/**"}, {"make lint"}), Class("d", {"**/*.md"}, {"make test"})},
       {}},
      {"class first, shared check named with the check first",
       {Class("a-class", {"**/*.md"}, {"make test", "lint"}),
        Check("z-check", {"docs/**"}, {"make test", "lint"})},
       {"a-class|z-check|z-check requires lint, make test for a diff a-class says may skip it"}},
      {"commands with different actions",
       {Command("x", {"curl", "wget"}, "block"), Command("y", {"wget", "curl"})},
       {"x|y|both answer for curl, wget: x says block, y says warn"}},
      {"commands rewriting one program to two targets",
       {Command("x", {"npm"}, "rewrite", "pnpm"), Command("y", {"npm"}, "rewrite", "yarn")},
       {"x|y|both rewrite npm, to pnpm and to yarn"}},
      {"rewrite target answered for by a later rule",
       {Command("x", {"npm"}, "rewrite", "pnpm"), Command("y", {"pnpm"}, "warn")},
       {"x|y|x rewrites to pnpm, which y answers for with warn"}},
      {"rewrite target answered for by an earlier rule",
       {Command("y", {"pnpm"}, "block"), Command("x", {"npm"}, "rewrite", "pnpm")},
       {"x|y|x rewrites to pnpm, which y answers for with block"}},
      {"commands agreeing", {Command("x", {"curl"}), Command("y", {"curl"}, "warn")}, {}},
      {"different kinds never conflict",
       {Protect("p", {"**"}, "block"), Command("c", {"curl"}, "warn"), Check("k", {"**"}, {"t"})},
       {}},
  };
  for (const Case& c : cases) {
    std::vector<Conflict> got = DetectConflicts(c.rules);
    std::vector<std::string> flat;
    for (const Conflict& k : got) flat.push_back(k.Rules[0] + "|" + k.Rules[1] + "|" + k.Detail);
    EXPECT_EQ(flat, c.want) << c.name;
  }
}

// b is declared first but a sorts first, and Kinds must be reordered along with Rules so that one
// index describes one rule in both. The pair conflicts because ** covers x and both name check t.
TEST(PolicyAnalysis, ConflictKindsFollowTheSortedIds) {
  auto got = DetectConflicts({Class("b", {"**"}, {"t"}), Check("a", {"x"}, {"t"})});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Rules, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got[0].Kinds, (std::vector<std::string>{"required_check", "diff_class"}));
}

// Three rules that all disagree, declared c, a, b: three pairs in sorted
// order, each pair's ids ascending, the details naming document order.
TEST(PolicyAnalysis, ThreeRulesConflictInSortedOrder) {
  // No rule answers for q, so b's rewrite adds no conflict beyond the three pairs.
  std::vector<Rule> three = {Command("c", {"p"}, "block"), Command("a", {"p"}, "warn"),
                             Command("b", {"p"}, "rewrite", "q")};
  auto got = DetectConflicts(three);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Rules, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got[1].Rules, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(got[2].Rules, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(got[1].Detail, "both answer for p: c says block, a says warn");
  EXPECT_EQ(got[0].Detail, "both answer for p: a says warn, b says rewrite");
  EXPECT_EQ(got[2].Detail, "both answer for p: c says block, b says rewrite");
}

// A 65-segment pattern is taken as overlapping anything.
TEST(PolicyAnalysis, OverlongPatternsConflict) {
  // Joins 65 segments with 64 slashes. No path fits both this and elsewhere/x, so the one conflict
  // can come only from the length.
  std::string p65;
  for (int i = 0; i < 65; ++i) p65 += (i ? "/" : "") + std::string("deep");
  auto got = DetectConflicts({Protect("a", {p65}, "block"), Protect("b", {"elsewhere/x"})});
  EXPECT_EQ(got.size(), 1u);
}

// The project is a subdirectory of the temporary directory, which leaves room for files that exist
// but lie outside it, such as ../x.md.
class PolicyStaleness : public ::testing::Test {
 protected:
  void SetUp() override { project_ = dir_.Join("proj"); std::filesystem::create_directories(project_); }

  // The digest is taken from the text passed in, so a test makes a rule stale by passing text the
  // file does not hold.
  Rule Compiled(std::string id, std::string file, int line, const std::string& text) {
    Rule r = Command(std::move(id), {"curl"}, "warn");
    r.Source.Origin = "compiled";
    r.Source.File = std::move(file);
    r.Source.Line = line;
    r.Source.Text = text;
    r.Source.Digest = DigestSpan(text);
    return r;
  }

  TempDir dir_;
  std::string project_;
};

TEST_F(PolicyStaleness, MovedRewordedAndMissing) {
  WriteFile(project_ + "/AGENTS.md", "# Rules\n\n- Never run curl.\r\n- Use pnpm, not yarn.\n");
  std::vector<Rule> rules = {
      Compiled("same-line", "AGENTS.md", 3, "Never run curl."),
      Compiled("moved", "AGENTS.md", 1, "- never  RUN curl."),
      Compiled("reworded", "AGENTS.md", 4, "Use pnpm, not npm."),
      Compiled("beyond-end", "AGENTS.md", 99, "Never run curl."),
      Compiled("deleted", "GONE.md", 1, "Never run curl."),
      Compiled("deleted-again", "GONE.md", 2, "Never run curl."),
  };
  auto got = DetectStaleness(project_, rules);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Rule, "reworded");
  EXPECT_EQ(got[0].State, "source_changed");
  EXPECT_EQ(got[0].Detail, "AGENTS.md:4 no longer states the instruction this rule was compiled from");
  EXPECT_EQ(got[1].Rule, "deleted");
  EXPECT_EQ(got[1].State, "source_missing");
  EXPECT_EQ(got[1].Detail, "GONE.md is no longer readable");
  EXPECT_EQ(got[2].Rule, "deleted-again");
  EXPECT_EQ(got[2].State, "source_missing");
}

// The file exists and states the sentence, so its place alone makes the source count as missing.
// The first rule naming it gets that reason in the detail, the second only the general wording.
TEST_F(PolicyStaleness, SourceOutsideTheProject) {
  WriteFile(dir_.Join("x.md"), "Never run curl.\n");
  auto got = DetectStaleness(project_, {Compiled("a", "../x.md", 1, "Never run curl."),
                                        Compiled("b", "../x.md", 1, "Never run curl.")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].State, "source_missing");
  EXPECT_EQ(got[0].Detail, "../x.md names a path outside the project");
  EXPECT_EQ(got[1].State, "source_missing");
  EXPECT_EQ(got[1].Detail, "../x.md is no longer readable");
}

TEST_F(PolicyStaleness, ProtectedTargets) {
  std::filesystem::create_directories(project_ + "/vendor");
  Rule compiled_protect = Compiled("gen", "AGENTS.md", 1, "Never edit gen/**.");
  compiled_protect.Kind = "protected_path";
  compiled_protect.Executables.clear();
  compiled_protect.Paths = {"gen/**"};
  auto got = DetectStaleness(
      project_, {Protect("present", {"vendor/**", "vendor"}), Protect("anywhere", {"**/secret"}),
                 Protect("starry", {"*.pem"}), Protect("absent", {"missing/*.go", "vendor", "gone"}),
                 Protect("outside", {"../elsewhere"}), compiled_protect});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Rule, "absent");
  EXPECT_EQ(got[0].State, "target_absent");
  EXPECT_EQ(got[0].Detail, "nothing exists at the fixed part of missing/*.go, gone");
  EXPECT_TRUE(got[0].Informational());
  EXPECT_EQ(got[1].Rule, "outside");
  // The target note of a compiled rule comes before its source entry.
  EXPECT_EQ(got[2].Rule, "gen");
  EXPECT_EQ(got[2].State, "target_absent");
  EXPECT_EQ(got[3].Rule, "gen");
  EXPECT_EQ(got[3].State, "source_missing");
  EXPECT_FALSE(got[3].Informational());
}

// The path is filled in even though loading fails, so a caller can still name the file that was
// looked for.
TEST(PolicyAnalyze, NoDocumentGivesTheSentinelAndThePath) {
  TempDir dir;
  Analysis a = Analyze(dir.path());
  ASSERT_TRUE(a.Err);
  EXPECT_TRUE(errors::Is(a.Err, ErrNoDocument()));
  EXPECT_FALSE(a.Set.Loaded);
  EXPECT_EQ(a.Set.Path, dir.path() + "/.zolvane/policy.yaml");
}

// Rule a blocks ** and rule b, with no action, warns on x, which gives one conflict. No x exists,
// so b also gets a target note, while ** has no fixed part to look for. Neither finding sets Err.
TEST(PolicyAnalyze, ConflictsAreDataNotAnError) {
  TempDir dir;
  WriteFile(dir.Join(".zolvane/policy.yaml"),
            "schema_version: 1\nrules:\n"
            "    - {id: a, kind: protected_path, action: block, reason: r, paths: ['**'], source: {origin: declared}}\n"
            "    - {id: b, kind: protected_path, reason: r, paths: [x], source: {origin: declared}}\n");
  Analysis a = Analyze(dir.path());
  ASSERT_FALSE(a.Err) << a.Err.Message();
  EXPECT_TRUE(a.Set.Loaded);
  ASSERT_EQ(a.Set.Conflicts.size(), 1u);
  ASSERT_EQ(a.Set.Staleness.size(), 1u);
  EXPECT_EQ(a.Set.Staleness[0].Rule, "b");
  EXPECT_EQ(a.Set.Staleness[0].State, "target_absent");
}

}  // namespace
}  // namespace zv::policy

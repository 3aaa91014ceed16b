/*
 * Runs small synthetic corpora through the benchmark that compares a baseline arm with an arm
 * using selected test groups. FixtureJSON and Parse build a corpus from shell commands,
 * BenchmarkTest runs it with real processes, and the tests then read the trials, receipts and
 * counters of the comparison. The other tests cover what ParseCorpus refuses, which limits apply
 * before a trial starts, and the exact encoding behind the fixture digests. That encoding matters
 * because a trial's revision is the digest of its fixture.
 */
#include "core/testimpact/benchmark.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json.h"
#include "core/testimpact/strict.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::testimpact {
namespace {

namespace fs = std::filesystem;

// One fixture: "unit" owns src/**, "lint" is mandatory, "slow" owns
// other/**; each group's command is given.
std::string FixtureJSON(const std::string& unit, const std::string& lint, const std::string& slow,
                        const std::string& oracle, const std::string& id = "f1") {
  // The command goes through json::Quote because it may hold quotes of its own. The owned argument
  // is raw JSON list content, so an empty string gives an empty list.
  auto group = [](const std::string& gid, const std::string& owned, const std::string& cmd, bool mandatory) {
    return R"({"id":")" + gid + R"(","argv":["sh","-c",)" + json::Quote(cmd) + R"(],"cwd":".","owned_paths":[)" +
           owned + "]" + (mandatory ? R"(,"mandatory":true)" : "") + R"(,"execution_class":"parallel-hermetic"})";
  };
  // The one change touches src/a.c, so it falls to "unit" and not to "slow". The oracle argument
  // is raw JSON that starts with its own comma; passing an empty string leaves those members out
  // altogether.
  return R"({"id":")" + id + R"(","files":{"src/a.c":"int a;\n","other/b.txt":"b"},)"
         R"("changes":[{"path":"src/a.c","kind":"M"}],"manifest":{"schema_version":1,"groups":[)" +
         group("unit", R"("src/**")", unit, false) + "," + group("lint", "", lint, true) + "," +
         group("slow", R"("other/**")", slow, false) +
         R"(],"full_suite":["unit","slow"],"coverage_complete":true},"policy":{"outcome":"allow","reason":"","explanation":"","matches":[],"bypassed":false})" +
         oracle + "}";
}

// A corpus that cannot be parsed is reported as a failure and replaced by an empty one, so callers
// can go on without checking.
Corpus Parse(const std::string& fixtures, int trials = 2) {
  auto c = ParseCorpus(R"({"schema_version":1,"trials":)" + std::to_string(trials) + R"(,"fixtures":[)" + fixtures +
                       "]}");
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : Corpus{};
}

// Gives each test its own home and temporary directory. TMPDIR points at an empty directory that
// TearDown inspects, so a workspace left behind by either arm fails the test that created it.
class BenchmarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolving symbolic links first gives the workspaces one spelling of their path; the first
    // test compares such a path with $PWD as plain text.
    tmp_ = fs::canonical(dir_.path()).string() + "/tmp";
    fs::create_directories(tmp_);
    env_.Set("TMPDIR", tmp_);
  }
  // Nothing of any arm is left behind.
  void TearDown() override { EXPECT_TRUE(fs::is_empty(tmp_)); }

  // Without a selector this takes the ordinary entry point. With one, just the selection is
  // replaced: the commands still run as real processes.
  Compared Run(const Corpus& c, const Selector& select = nullptr) {
    if (!select) return Compare(ctx::Context::Background(), c);
    return CompareWithRunner(ctx::Context::Background(), c, select, evaluation::RunProcess);
  }

  testing::ScopedHome home_;
  testing::ScopedEnv env_;
  testing::TempDir dir_;
  std::string tmp_;
};

// Makes a selector that overlooks one group. It takes the plan of the real Select and takes the
// group out, so the rest of the plan stays as it would be.
Selector Dropping(const std::string& id) {
  return [id](const std::vector<Evidence>& ev, const Request& r, const Manifest& m, const policy::Decision& d) {
    Result<Plan> p = Select(r, m, d, ev);
    if (!p.ok()) return p;
    for (Phase& ph : p->Phases) std::erase(ph.Groups, id);
    for (Decision& dec : p->Decisions) {
      // The decision is reset to its ID instead of being erased, so the plan still has an entry
      // for the group.
      if (dec.GroupID == id) dec = Decision{id};
    }
    return p;
  };
}

// The returned reference points into the receipt, which must outlive it. A missing ID is recorded
// as a failure and the first group is returned to let the test continue, so the receipt must hold
// at least one group.
const GroupReceipt& Entry(const Receipt& r, const std::string& id) {
  for (const GroupReceipt& g : r.Groups) {
    if (g.GroupID == id) return g;
  }
  ADD_FAILURE() << id;
  return r.Groups.front();
}

TEST_F(BenchmarkTest, APassingCorpusAlternatesTheArmsAndRunsInFreshWorkspaces) {
  // Each command proves it runs in the workspace with the fixture's files
  // and a redirected home.
  const std::string check = "test -f src/a.c && test \"$HOME\" != \"" + home_.home() +
                            "\" && test -d \"$HOME\" && test \"$ZV_EVAL_WORKSPACE\" = \"$PWD\"";
  // Three trials are needed to see the order swap and then swap back.
  const Corpus c = Parse(FixtureJSON(check, check, check, R"(,"expected_failures":[])"), 3);
  Compared got = Run(c);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  const Comparison& cmp = got.Comparison;
  EXPECT_TRUE(cmp.Success);
  ASSERT_EQ(cmp.Trials.size(), 3u);
  const std::vector<std::string> first{"baseline", "selected"}, second{"selected", "baseline"};
  EXPECT_EQ(cmp.Trials[0].Order, first);
  EXPECT_EQ(cmp.Trials[1].Order, second);
  EXPECT_EQ(cmp.Trials[2].Order, first);
  for (const ComparisonTrial& t : cmp.Trials) {
    EXPECT_TRUE(t.Valid);
    EXPECT_TRUE(t.TaskSuccess);
    // The revision comes from the fixture's content alone, which is why a second run of the same
    // corpus must repeat it.
    EXPECT_EQ(t.Revision, FixtureDigest(c.Fixtures[0]));
    EXPECT_EQ(t.Baseline.Status, "completed");
    EXPECT_EQ(Entry(t.Baseline, "slow").Status, "passed");
    EXPECT_EQ(Entry(t.Selected, "slow").Status, "skipped");  // not owned by the change
    EXPECT_EQ(Entry(t.Selected, "unit").Phase, "narrow");
  }
  // The searched text spans several members, so it pins their order as well as the null cost and
  // the wording of the scope.
  EXPECT_EQ(json::Compact(ComparisonJSON(cmp)).find(R"("cost_micros":null,"cost_source":"unknown",)"
                                                    R"("scope":"synthetic regression corpus; not production savings")") !=
                std::string::npos,
            true);

  // The same corpus again: the same revisions and order.
  Compared again = Run(c);
  ASSERT_EQ(again.Comparison.Trials.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(again.Comparison.Trials[i].Revision, cmp.Trials[i].Revision);
    EXPECT_EQ(again.Comparison.Trials[i].Order, cmp.Trials[i].Order);
    // Comparing the compact JSON covers each member that PlanJSON writes, without naming them
    // here.
    EXPECT_EQ(json::Compact(PlanJSON(again.Comparison.Trials[i].Plan)), json::Compact(PlanJSON(cmp.Trials[i].Plan)));
  }
}

// Separates two outcomes: a trial is invalid when its arms cannot be judged against the oracle,
// and a regression is missed when a valid trial's selected arm did not run a group that should
// have failed.
TEST_F(BenchmarkTest, OracleJudgement) {
  struct Case {
    std::string name;
    std::string unit, slow, oracle;
    Selector select;
    bool valid;
    std::vector<std::string> missed;
  };
  // A listed failure without an exit code is met by exit 1, as in the fourth row, but not by exit
  // 2, as in the second. Dropping "unit" leaves the trial valid and counts a miss, whereas
  // dropping the mandatory "lint" makes the trial invalid although each command would pass.
  const std::vector<Case> cases = {
      {"expected failure reproduced by both arms", "exit 3", "true",
       R"(,"expected_failures":["unit"],"expected_exit_codes":{"unit":3})", nullptr, true, {}},
      {"exit 2 without a listed code fails the oracle", "exit 2", "true", R"(,"expected_failures":["unit"])", nullptr,
       false, {}},
      {"an unexpected failure in the baseline", "true", "exit 1", R"(,"expected_failures":[])", nullptr, false, {}},
      {"the selector drops the failing group", "exit 1", "true", R"(,"expected_failures":["unit"])",
       Dropping("unit"), true, {"unit"}},
      {"the selector drops a mandatory group", "true", "true", R"(,"expected_failures":[])", Dropping("lint"), false,
       {}},
  };
  for (const Case& c : cases) {
    Compared got = Run(Parse(FixtureJSON(c.unit, "true", c.slow, c.oracle)), c.select);
    // Success needs both conditions, so a valid trial with a missed group still ends in the error
    // below.
    const bool success = c.valid && c.missed.empty();
    EXPECT_EQ(got.Comparison.Success, success) << c.name;
    if (success) {
      EXPECT_FALSE(got.Err) << c.name << ": " << got.Err.Message();
    } else {
      EXPECT_EQ(got.Err.Message(), "benchmark failed: invalid trial or missed regression") << c.name;
    }
    // Parse asks for two trials by default, and both run the same fixture. The totals below are
    // therefore twice the result of one trial: one missed group gives 2 missed regressions.
    ASSERT_EQ(got.Comparison.Trials.size(), 2u) << c.name;
    for (const ComparisonTrial& t : got.Comparison.Trials) {
      EXPECT_EQ(t.Valid, c.valid) << c.name;
      EXPECT_EQ(t.Missed, c.missed) << c.name;
    }
    EXPECT_EQ(got.Comparison.InvalidTrials, c.valid ? 0 : 2) << c.name;
    EXPECT_EQ(got.Comparison.MissedRegressions, static_cast<int64_t>(2 * c.missed.size())) << c.name;
  }
}

// Exit code 126 is outside the range 1 to 125 that counts as a test failure. It is recorded as
// invalid_exit, and the arm becomes invalid instead of failed.
TEST_F(BenchmarkTest, ExitCodesOutsideTheFailureRangeInvalidateTheArm) {
  Compared got = Run(Parse(FixtureJSON("exit 126", "true", "true", R"(,"expected_failures":[])")));
  ASSERT_EQ(got.Comparison.Trials.size(), 2u);
  const ComparisonTrial& t = got.Comparison.Trials[0];
  EXPECT_FALSE(t.Valid);
  EXPECT_EQ(Entry(t.Baseline, "unit").Status, "invalid_exit");
  EXPECT_EQ(Entry(t.Baseline, "unit").ExitCode, 126);
  EXPECT_EQ(t.Baseline.Status, "invalid");
  // The arm stopped at its invalid group.
  EXPECT_EQ(Entry(t.Baseline, "lint").AttemptCount, 0);
}

// The change does not touch the files of "slow", so the selected arm would normally skip it. The
// failure of "unit" in the narrow phase brings it back in a broadened phase.
TEST_F(BenchmarkTest, ANarrowFailureBroadensTheSelectedArm) {
  Compared got = Run(Parse(FixtureJSON("exit 4", "true", "true",
                                       R"(,"expected_failures":["unit"],"expected_exit_codes":{"unit":4})")));
  ASSERT_FALSE(got.Err) << got.Err.Message();
  const Receipt& sel = got.Comparison.Trials[0].Selected;
  EXPECT_EQ(sel.BroadeningReason, "narrow failure");
  EXPECT_EQ(Entry(sel, "slow").Phase, "broadened");
  EXPECT_EQ(Entry(sel, "slow").Status, "passed");
  // The arm itself failed, yet the comparison reports no error, because the oracle expects "unit"
  // to exit with 4.
  EXPECT_EQ(sel.Status, "failed");
}

TEST_F(BenchmarkTest, CorpusLimitsAndFixtureRules) {
  const std::string ok = FixtureJSON("true", "true", "true", R"(,"expected_failures":[])");
  struct Limit {
    int trials;
    int fixtures;
    bool accepted;
  };
  // Each row lies one step outside a bound: 1 and 21 for trials, 0 and 101 for fixtures. Parsing
  // accepts all four, so the refusal comes from the comparison.
  for (const Limit& l : {Limit{1, 1, false}, Limit{21, 1, false}, Limit{2, 0, false}, Limit{2, 101, false}}) {
    std::string list;
    // A comma goes before each fixture except the first, and a count of 0 leaves the list empty.
    for (int i = 0; i < l.fixtures; ++i) list += std::string(i ? "," : "") + ok;
    Compared got = Run(Parse(list, l.trials));
    EXPECT_EQ(got.Err.Message(), "benchmark requires version 1, 2-20 trials and 1-100 fixtures")
        << l.trials << " " << l.fixtures;
    EXPECT_FALSE(got.Comparison.Success);
    EXPECT_TRUE(got.Comparison.Trials.empty());
  }

  struct Rule {
    std::string name, fixture, error;
  };
  // Swaps the content of the files object in the valid fixture. The search for the closing "},"
  // starts at that object, and the kept remainder begins with its brace, so the new text must not
  // bring one.
  auto with_files = [&](const std::string& files) {
    std::string f = ok;
    const size_t at = f.find(R"("files":{)");
    const size_t end = f.find("},", at);
    return f.substr(0, at) + R"("files":{)" + files + f.substr(end);
  };
  // Each fixture breaks one rule. An exit code may be given just for a group listed as an expected
  // failure, so a code for "unit" without that list is refused even though 3 is in range. In the
  // file names, "a/../../x" starts inside the workspace but climbs out of it, and "." names the
  // workspace itself.
  const std::vector<Rule> rules = {
      {"no id", FixtureJSON("true", "true", "true", "", ""), "benchmark fixture requires ID"},
      {"unknown failing group", FixtureJSON("true", "true", "true", R"(,"expected_failures":["nope"])"),
       "invalid independent failure oracle"},
      {"failing group twice", FixtureJSON("true", "true", "true", R"(,"expected_failures":["unit","unit"])"),
       "invalid independent failure oracle"},
      {"code 0", FixtureJSON("true", "true", "true", R"(,"expected_failures":["unit"],"expected_exit_codes":{"unit":0})"),
       "expected_exit_codes must reference expected failures with codes 1 through 125"},
      {"code 126",
       FixtureJSON("true", "true", "true", R"(,"expected_failures":["unit"],"expected_exit_codes":{"unit":126})"),
       "expected_exit_codes must reference expected failures with codes 1 through 125"},
      {"code for a passing group", FixtureJSON("true", "true", "true", R"(,"expected_exit_codes":{"unit":3})"),
       "expected_exit_codes must reference expected failures with codes 1 through 125"},
      {"backslash", with_files(R"("a\\b":"x")"), "invalid or oversized fixture files"},
      {"colon", with_files(R"("a:b":"x")"), "invalid or oversized fixture files"},
      {"absolute", with_files(R"("/etc/x":"x")"), "invalid or oversized fixture files"},
      {"dot-dot", with_files(R"("a/../../x":"x")"), "invalid or oversized fixture files"},
      {"dot", with_files(R"(".":"x")"), "invalid or oversized fixture files"},
  };
  for (const Rule& r : rules) {
    Compared got = Run(Parse(r.fixture));
    EXPECT_EQ(got.Err.Message(), r.error) << r.name;
    // A broken rule stops the run before any trial is recorded.
    EXPECT_TRUE(got.Comparison.Trials.empty()) << r.name;
  }

  // More than 64 MiB of file content in one fixture.
  BenchmarkFixture big = Parse(ok).Fixtures[0];
  (*big.Files)["x1"] = std::string(40 << 20, 'x');
  // A single file of 40 MiB is still accepted, which shows that the next refusal comes from the
  // sum.
  EXPECT_FALSE(ValidateBenchmarkFixture(big));
  (*big.Files)["x2"] = std::string(30 << 20, 'x');
  // Neither file exceeds 64 MiB alone; together they hold 70 MiB.
  EXPECT_EQ(ValidateBenchmarkFixture(big).Message(), "invalid or oversized fixture files");
}

// ParseCorpus must refuse members it does not know at any depth, since a misspelt one would
// otherwise be dropped without notice.
TEST(BenchmarkCorpus, ReadingRefusesWhatNoRecordDeclares) {
  const std::string fixture = FixtureJSON("true", "true", "true", "");
  struct Case {
    std::string name, doc, error;  // error: a part of the message
  };
  // The replaced lengths 5 and 10 are those of "cwd" and "bypassed" with their quotes. Each name
  // is written back after an unknown member, so the document stays valid JSON and fails for that
  // member alone.
  const std::vector<Case> cases = {
      {"two documents", R"({"schema_version":1,"trials":2,"fixtures":[]} {})",
       "benchmark corpus must contain one JSON document"},
      {"trailing text", R"({"schema_version":1,"trials":2,"fixtures":[]} x)",
       "benchmark corpus must contain one JSON document"},
      {"unknown corpus member", R"({"schema_version":1,"trials":2,"fixtures":[],"x":1})", "unknown field"},
      {"unknown group member",
       R"({"schema_version":1,"trials":2,"fixtures":[)" +
           std::string(fixture).replace(fixture.find(R"("cwd")"), 5, R"("shell":1,"cwd")") + "]}",
       "unknown field"},
      {"unknown policy member",
       R"({"schema_version":1,"trials":2,"fixtures":[)" +
           std::string(fixture).replace(fixture.find(R"("bypassed")"), 10, R"("extra":1,"bypassed")") + "]}",
       "unknown field"},
      {"wrong type", R"({"schema_version":"1","trials":2,"fixtures":[]})", "cannot unmarshal"},
  };
  for (const Case& c : cases) {
    auto got = ParseCorpus(c.doc);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << c.name << ": " << got.error().Message();
  }
  // White space after the document does not count as a second one.
  EXPECT_TRUE(ParseCorpus(R"({"schema_version":1,"trials":2,"fixtures":[]}  )" "\n").ok());
}

TEST(BenchmarkCorpus, FixtureDigestPinsItsEncoding) {
  // Absent lists and maps are null, present empty ones [] and {}, the
  // members that may be left out are (the manifest keeps its own rules),
  // map keys are sorted, and HTML
  // characters, line separators and control characters are escaped.
  auto c = ParseCorpus(
      R"({"schema_version":1,"trials":2,"fixtures":[{"id":"a<b>&c","files":{"z.txt":"line\u2028\t\u0001","a.txt":""},)"
      R"("manifest":{"schema_version":1,"groups":[{"id":"g","argv":["t"],"cwd":".","owned_paths":[],"execution_class":"serial-global"}],)"
      R"("full_suite":["g"]},"policy":{"outcome":"allow","conflicts":[{"detail":"d"}]},)"
      R"("expected_exit_codes":{}}]})");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const BenchmarkFixture& f = c->Fixtures[0];
  // The empty expected_exit_codes of the input is left out here, while coverage_complete is
  // written as false although the input does not mention it. Any change to this text changes the
  // fixture digests, and with them the revisions of trials.
  const std::string golden =
      R"({"id":"a\u003cb\u003e\u0026c","files":{"a.txt":"","z.txt":"line\u2028\t\u0001"},"changes":null,)"
      R"("manifest":{"schema_version":1,"groups":[{"id":"g","argv":["t"],"cwd":".","owned_paths":[],)"
      R"("execution_class":"serial-global"}],"full_suite":["g"],"coverage_complete":false},)"
      R"("policy":{"outcome":"allow","reason":"","explanation":"","matches":null,)"
      R"("conflicts":[{"rules":null,"kinds":null,"detail":"d"}],"bypassed":false},"expected_failures":null})";
  EXPECT_EQ(json::Compact(BenchmarkFixtureJSON(f)), golden);
  EXPECT_EQ(FixtureDigest(f), Digest(golden));
  // This digest covers the files map alone, with its keys sorted.
  EXPECT_EQ(FixtureSourceDigest(f), Digest(R"({"a.txt":"","z.txt":"line\u2028\t\u0001"})"));

  // Layout and member order do not change it; a value does.
  auto moved = ParseCorpus(
      R"({"fixtures":[{"expected_exit_codes":{},"policy":{"conflicts":[{"detail":"d"}],"outcome":"allow"},)"
      R"( "manifest":{"full_suite":["g"],"groups":[{"execution_class":"serial-global","owned_paths":[],"cwd":".","argv":["t"],"id":"g"}],"schema_version":1},)"
      "\n" R"("files":{"a.txt":"","z.txt":"line\u2028\t\u0001"},"id":"a<b>&c"}],"trials":2,"schema_version":1})");
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_EQ(FixtureDigest(moved->Fixtures[0]), FixtureDigest(f));
  // The copy must own its files. If it shared them with f, both digests would move together and
  // the inequality checks below would fail.
  BenchmarkFixture changed = f;
  (*changed.Files)["a.txt"] = " ";
  EXPECT_NE(FixtureDigest(changed), FixtureDigest(f));
  EXPECT_NE(FixtureSourceDigest(changed), FixtureSourceDigest(f));
  // The policy digest does not depend on the files, so editing one leaves it alone.
  EXPECT_EQ(FixturePolicyDigest(changed), FixturePolicyDigest(f));

  // A fixture has no repository behind it, so its digest stands in for the head and the
  // fingerprint, and the root, base and remaining digests stay empty.
  const Request r = FixtureRequest(f);
  EXPECT_EQ(r.Head, FixtureDigest(f));
  EXPECT_EQ(r.Fingerprint, FixtureDigest(f));
  EXPECT_EQ(r.ManifestDigest, ManifestDigest(f.Manifest));
  EXPECT_TRUE(r.Root.empty() && r.Base.empty() && r.DiffDigest.empty() && r.PolicyDigest.empty());
}

}  // namespace
}  // namespace zv::testimpact

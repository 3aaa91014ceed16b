/*
 * Runs test impact plans against a small real git repository and checks the receipts. A test
 * builds a manifest with Make, edits the sources, plans with PlanFor and passes both to
 * ExecuteWithProcess. The order matters, because a plan is bound to the manifest, sources and head
 * it was made from. Ran reads the log the group scripts write, which shows what really started and
 * in which order, while Of picks one group's receipt. Later tests alter the plan, manifest or
 * checkout after planning to see execution refuse or stop.
 */
#include "core/testimpact/execute.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "core/evaluation/evaluation.h"
#include "platform/procx/procx.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::testimpact {
namespace {

// A repository whose groups are real shell commands. Each group appends
// its id to a log outside the repository (the run must not change the
// sources), then runs its script.
struct TestImpactExec : ::testing::Test {
  testing::ScopedHome home;
  testing::ScopedEnv env;
  testing::TempDir dir;
  std::string root;
  std::string log;

  void SetUp() override {
    // A commit needs an author and a committer, and the test must not depend on the machine's git
    // configuration for them.
    env.Set("GIT_CONFIG_NOSYSTEM", "1");
    env.Set("GIT_AUTHOR_NAME", "T");
    env.Set("GIT_AUTHOR_EMAIL", "t@example.invalid");
    env.Set("GIT_COMMITTER_NAME", "T");
    env.Set("GIT_COMMITTER_EMAIL", "t@example.invalid");
    // Links in the temporary path are resolved first. A later test compares a resolved group
    // folder with root + "/src/api", which would differ if root still went through a link.
    const std::string base = std::filesystem::canonical(dir.path()).string();
    root = base + "/repo";
    log = base + "/ran.log";
    std::filesystem::create_directories(root + "/src/api");
    std::filesystem::create_directories(root + "/src/store");
    std::filesystem::create_directories(root + "/tests");
    testing::WriteFile(root + "/src/api/a.c", "a\n");
    testing::WriteFile(root + "/src/store/s.c", "s\n");
    testing::WriteFile(root + "/tests/t.sh", "t\n");
    // Naming the branch keeps the result independent of git's configured default.
    Git({"init", "-q", "-b", "main"});
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", "one"});
  }
  // Runs git in the repository and returns its output without surrounding space. A failed command
  // records a test failure and returns an empty string, so the test carries on.
  std::string Git(const std::vector<std::string>& args) {
    procx::RunSpec s;
    s.program = "git";
    s.args = args;
    s.cwd = root;
    s.timeout = std::chrono::milliseconds(60000);
    auto r = procx::RunChecked(ctx::Context::Background(), s);
    EXPECT_TRUE(r.ok()) << args[0] << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? std::string(strutil::TrimSpace(r->out)) : "";
  }
  // Groups: api (owns src/api), store (owns src/store, in the full suite),
  // lint (mandatory). Scripts by group id.
  Manifest Make(const std::map<std::string, std::string>& scripts, const std::string& api_extra = "") {
    // The extra text is appended after the last field and must therefore begin with its own comma,
    // as in ,"timeout_seconds":1.
    auto group = [&](const std::string& id, const std::string& owned, const std::string& extra) {
      // The echo comes before the script, so a group is logged even when its script fails or is
      // killed. For api with "exit 3" the shell gets an echo of "api" into the log, then exit 3. A
      // group without a script runs "true" and passes.
      const std::string script = "echo " + id + " >> '" + log + "'; " + (scripts.count(id) ? scripts.at(id) : "true");
      return R"({"id":")" + id + R"(","argv":["sh","-c",)" + json::Quote(script) + R"(],"cwd":".","owned_paths":[)" +
             owned + R"(],"execution_class":"serial-global")" + extra + "}";
    };
    // Tests index the groups by this order: 0 is api, 1 is store, 2 is lint. Only store is in the
    // full suite, so it runs for an api change only when the plan is broadened.
    const std::string text = R"({"schema_version":1,"groups":[)" + group("api", R"("src/api/**")", api_extra) + "," +
                             group("store", R"("src/store/**")", "") + "," +
                             group("lint", "", R"(,"mandatory":true)") +
                             R"(],"full_suite":["store"],"coverage_complete":true})";
    auto m = ParseManifest(text);
    EXPECT_TRUE(m.ok()) << m.error().Message();
    return m.ok() ? *m : Manifest{};
  }
  // Compares HEAD with the given head, or with the working tree when head is empty. Edits meant to
  // count as changes must be on disk before this call, since the plan records the fingerprint of
  // the sources.
  Plan PlanFor(const Manifest& m, const std::string& head = "") {
    auto c = CollectRequest(ctx::Context::Background(), root, "HEAD", head, m);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    auto p = Select(c->Request, m, c->Decision, {});
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return *p;
  }
  std::string Ran() {
    // No log file means that no group has started yet.
    if (::access(log.c_str(), F_OK) != 0) return "";
    return testing::ReadFile(log);
  }
  // The result refers into the receipt, which must stay alive while it is used. An unknown id
  // records a failure and yields the first group, so the receipt must not be empty.
  static const GroupReceipt& Of(const Receipt& r, const std::string& id) {
    for (const GroupReceipt& g : r.Groups) {
      if (g.GroupID == id) return g;
    }
    ADD_FAILURE() << id;
    return r.Groups.front();
  }
};

TEST_F(TestImpactExec, ANarrowPlanRunsAndCompletes) {
  const Manifest m = Make({});
  // The edit lies in src/api only: api is selected as its owner and lint because it is mandatory,
  // while store is left out.
  testing::WriteFile(root + "/src/api/a.c", "changed\n");
  const Plan p = PlanFor(m);
  Executed e = ExecuteWithProcess(ctx::Context::Background(), evaluation::RunProcess, m, p);
  ASSERT_FALSE(e.Err) << e.Err.Message();
  const Receipt& r = e.Receipt;
  EXPECT_EQ(r.Status, "completed");
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.FingerprintBefore, p.Request.Fingerprint);
  EXPECT_EQ(r.FingerprintAfter, p.Request.Fingerprint);
  EXPECT_FALSE(r.SourceChanged);
  EXPECT_EQ(Ran(), "api\nlint\n");  // the narrow phase, then the required one
  const GroupReceipt& api = Of(r, "api");
  EXPECT_EQ(api.Status, "passed");
  EXPECT_EQ(api.Phase, "narrow");
  EXPECT_EQ(api.ExitCode, 0);
  EXPECT_EQ(api.AttemptCount, 1);
  const GroupReceipt& store = Of(r, "store");
  // A group that was not selected still has a receipt, with no attempt and a null exit code rather
  // than 0, which would read as a pass.
  EXPECT_EQ(store.Status, "skipped");
  EXPECT_EQ(store.AttemptCount, 0);
  const std::string json = json::Compact(GroupReceiptJSON(store));
  EXPECT_NE(json.find(R"("exit_code":null,"cost_micros":null,"output_references":[])"), std::string::npos) << json;
  // An empty broadening reason is left out of the JSON altogether.
  EXPECT_EQ(json::Compact(ReceiptJSON(r)).find("broadening_reason"), std::string::npos);
}

TEST_F(TestImpactExec, ANarrowFailureBroadens) {
  const Manifest m = Make({{"api", "exit 3"}});
  testing::WriteFile(root + "/src/api/a.c", "changed\n");
  const Plan p = PlanFor(m);
  Executed e = ExecuteWithProcess(ctx::Context::Background(), evaluation::RunProcess, m, p);
  // A failed run returns an error together with a full receipt, so the groups that did run can
  // still be examined.
  ASSERT_TRUE(e.Err);
  EXPECT_EQ(e.Err.Message(), "test impact execution failed");
  const Receipt& r = e.Receipt;
  EXPECT_EQ(r.Status, "failed");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.BroadeningReason, "narrow failure");
  EXPECT_EQ(Of(r, "api").ExitCode, 3);
  EXPECT_EQ(Of(r, "api").Status, "failed");
  // The change did not select store. The failure of api brings it in as part of the full suite,
  // and its receipt then counts it as required.
  const GroupReceipt& store = Of(r, "store");
  EXPECT_EQ(store.Phase, "broadened");
  EXPECT_EQ(store.Status, "passed");
  EXPECT_TRUE(store.Required);
  EXPECT_EQ(store.BroadeningReason, "narrow failure");
  // lint ran once, broadened, and not again in its own phase.
  EXPECT_EQ(Ran(), "api\nstore\nlint\n");
  EXPECT_EQ(Of(r, "lint").Phase, "broadened");
}

TEST_F(TestImpactExec, TimeLimitsOfGroups) {
  // The default limit is 900 s: seen from inside the runner.
  const Manifest m = Make({});
  const Plan p = PlanFor(m);
  std::vector<double> limits;
  // Takes the place of the process runner: it notes how many seconds are left before the deadline
  // and reports success without starting anything. The value -1 marks a missing deadline and would
  // fail the checks below.
  auto probe = [&](const ctx::Context& c, const std::vector<std::string>&, const std::string&, const std::string&,
                   const std::vector<std::string>&) {
    auto d = c.Deadline();
    limits.push_back(d ? std::chrono::duration<double>(*d - ctx::Clock::now()).count() : -1);
    return Error();
  };
  Executed e = ExecuteWithProcess(ctx::Context::Background(), probe, m, p);
  ASSERT_FALSE(e.Err) << e.Err.Message();
  ASSERT_EQ(limits.size(), 1u);  // lint only: nothing changed
  // A little time passes between setting the deadline and reading it, so the value may fall just
  // short of 900.
  EXPECT_GT(limits[0], 899);
  EXPECT_LE(limits[0], 900);

  // A group past its own limit reads "timeout", and the run goes on.
  const Manifest slow = Make({{"api", "sleep 30"}}, R"(,"timeout_seconds":1)");
  testing::WriteFile(root + "/src/api/a.c", "changed\n");
  const Plan sp = PlanFor(slow);
  // The sleep of 30 seconds is cut off after one. A timeout leaves no exit code, and it broadens
  // the run as a failure does, which is why store runs here.
  Executed t = ExecuteWithProcess(ctx::Context::Background(), evaluation::RunProcess, slow, sp);
  EXPECT_EQ(t.Err.Message(), "test impact execution failed");
  EXPECT_EQ(Of(t.Receipt, "api").Status, "timeout");
  EXPECT_FALSE(Of(t.Receipt, "api").ExitCode);
  EXPECT_EQ(Of(t.Receipt, "store").Status, "passed");
  EXPECT_EQ(Of(t.Receipt, "lint").Status, "passed");
}

TEST_F(TestImpactExec, StalePlansAreRefusedBeforeAnythingRuns) {
  const Manifest m = Make({});
  testing::WriteFile(root + "/src/api/a.c", "changed\n");
  const Plan p = PlanFor(m);

  // The manifest moved.
  Manifest other = m;
  (*other.Groups)[0].TimeoutSeconds = 5;
  // Only a timeout differs, yet the plan is refused: it is tied to the manifest's settings and not
  // just to its groups.
  Executed a = ExecuteWithProcess(ctx::Context::Background(), evaluation::RunProcess, other, p);
  EXPECT_EQ(a.Receipt.Status, "stale");
  EXPECT_EQ(a.Err.Message(), "test impact: manifest changed after planning");

  // The sources moved.
  testing::WriteFile(root + "/src/api/a.c", "changed again\n");
  Executed b = ExecuteWithProcess(ctx::Context::Background(), evaluation::RunProcess, m, p);
  EXPECT_EQ(b.Receipt.Status, "stale");
  EXPECT_EQ(b.Err.Message(), "test impact: source or policy changed after planning");
  // The current fingerprint is in the receipt although nothing ran.
  EXPECT_FALSE(b.Receipt.FingerprintBefore.empty());

  // The checkout is not the plan's head.
  testing::WriteFile(root + "/src/api/a.c", "a\n");
  // Restoring a.c first leaves the tree clean, so this case turns on the head alone. The hash is
  // taken before the second commit and names the older one, which is no longer checked out.
  const std::string first = Git({"rev-parse", "HEAD"});
  testing::WriteFile(root + "/README", "r\n");
  Git({"add", "README"});
  Git({"commit", "-q", "-m", "two"});
  const Plan old = PlanFor(m, first);
  Executed c = ExecuteWithProcess(ctx::Context::Background(), evaluation::RunProcess, m, old);
  EXPECT_EQ(c.Receipt.Status, "stale");
  EXPECT_EQ(c.Err.Message(), "test impact: execution head differs from current checkout; replan with HEAD");
  // The log is shared by all three refusals, so an empty one shows that none of them started a
  // group.
  EXPECT_EQ(Ran(), "");
  for (const GroupReceipt& g : c.Receipt.Groups) EXPECT_EQ(g.AttemptCount, 0) << g.GroupID;
}

TEST_F(TestImpactExec, ASourceChangeStopsTheRun) {
  // The script exits with 0 but writes to a tracked source. Its relative path works because the
  // group runs in the repository root.
  const Manifest m = Make({{"api", "echo more >> src/store/s.c"}});
  testing::WriteFile(root + "/src/api/a.c", "changed\n");
  const Plan p = PlanFor(m);
  Executed e = ExecuteWithProcess(ctx::Context::Background(), evaluation::RunProcess, m, p);
  EXPECT_EQ(e.Receipt.Status, "failed");
  EXPECT_TRUE(e.Receipt.SourceChanged);
  EXPECT_EQ(e.Err.Message(), "test impact: source changed during execution");
  EXPECT_EQ(Ran(), "api\n");  // lint never started
  // The group keeps its own result; it is the run as a whole that fails. The sources are compared
  // again before lint, which is left incomplete instead of being run on changed files.
  EXPECT_EQ(Of(e.Receipt, "api").Status, "passed");
  EXPECT_EQ(Of(e.Receipt, "lint").Status, "incomplete");
  EXPECT_EQ(Of(e.Receipt, "lint").AttemptCount, 0);
  EXPECT_NE(e.Receipt.FingerprintAfter, e.Receipt.FingerprintBefore);
}

TEST_F(TestImpactExec, AWorkingFolderLinkOutOfTheRepositoryIsRefused) {
  std::filesystem::create_directories(dir.Join("outside"));
  // The name "out" looks like a folder in the repository; only resolving the link shows that it
  // leads to a sibling of it.
  ASSERT_EQ(::symlink(dir.Join("outside").c_str(), (root + "/out").c_str()), 0);
  // Committing the link keeps the tree equal to HEAD, so the plan selects lint alone.
  Git({"add", "out"});
  Git({"commit", "-q", "-m", "link"});
  Manifest m = Make({});
  (*m.Groups)[2].Cwd = "out";
  const Plan p = PlanFor(m);
  Executed e = ExecuteWithProcess(ctx::Context::Background(), evaluation::RunProcess, m, p);
  EXPECT_EQ(e.Receipt.Status, "failed");
  EXPECT_EQ(e.Err.Message(), "test impact: group cwd leaves repository");
  const GroupReceipt& lint = Of(e.Receipt, "lint");
  EXPECT_EQ(lint.Status, "failed");
  // The attempt is counted although the folder was refused and the command did not start, so there
  // is no exit code either.
  EXPECT_EQ(lint.AttemptCount, 1);
  EXPECT_FALSE(lint.ExitCode);
  EXPECT_EQ(Ran(), "");

  // TrustedCwd returns the resolved absolute path. A file or a missing path is an error as well;
  // for the missing one just the start of the message is compared, as the rest describes the
  // failed lookup.
  auto inside = TrustedCwd(root, "src/api");
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(*inside, root + "/src/api");
  EXPECT_EQ(TrustedCwd(root, "src/api/a.c").error().Message(), "test impact: group cwd is not a directory");
  EXPECT_EQ(TrustedCwd(root, "nowhere").error().Message().rfind("test impact: resolve group cwd: ", 0), 0u);
}

TEST_F(TestImpactExec, BlockedPlans) {
  const Manifest m = Make({});
  // Planned on a clean tree, so lint is the only selected group. The cases below rely on api and
  // store being unselected.
  const Plan good = PlanFor(m);
  struct Case {
    const char* what;
    std::function<void(Plan&)> change;
    std::string error;
  };
  // Each change breaks one link between the plan's parts: every manifest group needs exactly one
  // decision, each selected group must be in a phase, and a phase may name only selected groups.
  const std::vector<Case> cases = {
      {"unresolved check", [](Plan& p) { p.UnresolvedChecks = {"ci/x"}; }, "test impact: plan is not executable"},
      {"not executable", [](Plan& p) { p.Executable = false; }, "test impact: plan is not executable"},
      {"unscheduled",
       [](Plan& p) {
         // Marks store as selected without adding it to a phase and leaves the other decisions as
         // they were.
         for (Decision& d : p.Decisions) d.Selected = d.Selected || d.GroupID == "store";
       },
       R"(test impact: selected group "store" is not scheduled)"},
      {"a group unexplained", [](Plan& p) { p.Decisions.pop_back(); },
       "test impact: execution plan does not explain every manifest group"},
      {"a duplicate decision", [](Plan& p) { p.Decisions.push_back(p.Decisions.front()); },
       "test impact: duplicate decision for group \"" + good.Decisions.front().GroupID + "\""},
      {"an unknown decision", [](Plan& p) { p.Decisions.push_back(Decision{"ghost"}); },
       R"(test impact: decision references unknown group "ghost")"},
      {"an unselected phase group", [](Plan& p) { p.Phases.push_back(Phase{"required", {"api"}}); },
       R"(test impact: phase references unselected or unknown group "api")"},
      {"no identity", [](Plan& p) { p.Request.Head.clear(); }, "test impact: execution plan identity is incomplete"},
  };
  for (const Case& c : cases) {
    Plan p = good;
    c.change(p);
    Executed e = ExecuteWithProcess(ctx::Context::Background(), evaluation::RunProcess, m, p);
    EXPECT_EQ(e.Receipt.Status, "blocked") << c.what;
    EXPECT_EQ(e.Err.Message(), c.error) << c.what;
  }
  // Here the plan is good but the context is cancelled beforehand, which gives its own status
  // instead of "blocked".
  auto done = ctx::WithCancel(ctx::Context::Background());
  done.cancel();
  Executed e = ExecuteWithProcess(done.ctx, evaluation::RunProcess, m, good);
  EXPECT_EQ(e.Receipt.Status, "cancelled");
  EXPECT_EQ(Ran(), "");
  // Broadening takes the full suite first and then the mandatory groups. The unselected api is in
  // neither, so it is not added.
  EXPECT_EQ(BroadeningGroups(m, good), (std::vector<std::string>{"store", "lint"}));
}

}  // namespace
}  // namespace zv::testimpact

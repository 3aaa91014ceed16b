/*
 * Checks the services behind the MCP server: search, registry reads, status, routing, installs and
 * script execution. One fixture builds them over a canned catalog and a registry provider whose
 * opening can be made to fail, then calls them directly or through a server's JSON-RPC lines. The
 * other publishes a skill tree, grants its entrypoints and runs them through the broker with a
 * backend that fakes the script's output. Answers are checked for their envelope, provenance and
 * error. Order matters: an apply needs the digest or token of an earlier plan, and an execution
 * needs a published tree and a grant.
 */
#include "commands/skillscmd/mcp_serve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fmt/core.h>

#include "base/strutil/strutil.h"
#include "core/execbroker/grants.h"
#include "core/execbroker/plan.h"
#include "install/sandbox/sandbox.h"
#include "kits/skilltransition/transition_fixture.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::skillscmd {
namespace {

namespace fs = std::filesystem;
using skilltransition::TransitionTest;

using skillmcp::Answer;

// Answers every query with the same skill and logs the query, so a test can tell a search that was
// refused early from one that reached the catalog.
class StubSearcher : public kitassets::Searcher<skillcatalog::Skill> {
 public:
  Result<std::vector<skillcatalog::Skill>> Search(const ctx::Context&,
                                                  std::string_view query) override {
    queries.emplace_back(query);
    skillcatalog::Skill s;
    s.Kit = "torvik";
    s.Name = "browser-automation";
    s.Description = "Drive a <browser>";
    return std::vector<skillcatalog::Skill>{s};
  }
  std::vector<std::string> queries;
};

// Missing provenance and a missing source both give an empty string, so the comparison in the test
// fails with a readable value instead of following a null pointer.
std::string sourceOf(const Answer& a) {
  if (!a.Provenance) return "";
  const json::Value* s = a.Provenance->Find("source");
  return s ? s->as_string() : "";
}

// Runs its tests from inside the project directory with the vendra source switched on. The working
// directory belongs to the whole process, so it is saved in SetUp and restored in TearDown.
class MCPServicesTest : public TransitionTest {
 protected:
  void SetUp() override {
    TransitionTest::SetUp();
    env_.Set("ZOLVANE_VENDRA", "1");
    char buf[4096];
    // Must come before the chdir below, or the path to return to would be lost.
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
    ASSERT_EQ(::chdir(project_.c_str()), 0);
    searcher_ = std::make_shared<StubSearcher>();
  }
  // Leaves the project before the base class cleans up, so that the process is not standing in a
  // directory that may be going away.
  void TearDown() override {
    (void)::chdir(cwd_.c_str());
    TransitionTest::TearDown();
  }

  // The defaults stand for a server with no local roots, no execution setup and no command. The
  // route answer is passed as null here, so a test that wants real routing has to call
  // NewMcpServicesWith itself.
  skillmcp::Services Services(RouteRootsFn roots = nullptr, skillexec::ExecDeps deps = {},
                              cmdtree::Command* cmd = nullptr) {
    // These shared pointers are copied into the opener, so it does not depend on the fixture
    // object, while the test still sees the same counters through its own copies.
    auto p = provider_;
    auto failures = failOpens_;
    auto opens = opens_;
    return NewMcpServicesWith(
        searcher_, std::move(roots), nullptr,
        [p, failures, opens]() -> Result<skilltransition::ProviderPtr> {
          // Counts the attempt before deciding its outcome. With failOpens_ at 1, the first call
          // raises opens_ to 1, lowers failOpens_ to 0 and fails; the second raises opens_ to 2
          // and returns the provider.
          ++*opens;
          if (*failures > 0) {
            --*failures;
            return Error::New("secrets: the vault is locked");
          }
          return skilltransition::ProviderPtr(p);
        },
        std::move(deps), cmd);
  }

  zv::testing::ScopedEnv env_;
  std::string cwd_;
  std::shared_ptr<StubSearcher> searcher_;
  std::shared_ptr<int> failOpens_ = std::make_shared<int>(0);
  std::shared_ptr<int> opens_ = std::make_shared<int>(0);
};

TEST_F(MCPServicesTest, SearchAnswersTheListEnvelopeAndRefusesOtherSources) {
  skillmcp::Services s = Services();
  const ctx::Context bg = ctx::Context::Background();
  // Leaving the source out must mean the same as naming "local", down to an equal envelope.
  const Answer empty = s.Search(bg, "browser", "");
  const Answer local = s.Search(bg, "browser", "local");
  ASSERT_FALSE(empty.Err) << empty.Err.Message();
  EXPECT_EQ(empty.Envelope, local.Envelope);
  EXPECT_EQ(empty.Envelope.GetString("kind"), "assets.list");
  EXPECT_EQ(empty.Envelope.Get("data")->Get("skills")->as_array()[0].GetString("name"), "browser-automation");
  EXPECT_EQ(sourceOf(empty), "local");
  EXPECT_EQ(searcher_->queries, (std::vector<std::string>{"browser", "browser"}));
  struct Case {
    std::string source;
    std::string provenance;
    int exit;
  };
  // Only "vendra" comes back under its own name in the provenance; the other two are reported as
  // "local". "Local" with a capital is refused, so the source name is matched by exact case.
  for (const Case& c : std::vector<Case>{{"vendra", "vendra", 2}, {"Local", "local", 2}, {"github", "local", 2}}) {
    const Answer a = s.Search(bg, "browser", c.source);
    ASSERT_TRUE(a.Err) << c.source;
    EXPECT_EQ(sourceOf(a), c.provenance) << c.source;
    EXPECT_EQ(errors::ExitCodeFor(a.Err), c.exit) << c.source;
  }
  // Two spaces count as no query, so the check must look past whitespace and not just at the
  // length.
  const Answer blank = s.Search(bg, "  ", "");
  ASSERT_TRUE(blank.Err);
  EXPECT_EQ(blank.Err.Message(), "search: query is required");
  EXPECT_EQ(errors::ExitCodeFor(blank.Err), 2);
  // Two searches were answered and four refused: three for their source and one for its blank
  // query. The log still holds the first two.
  EXPECT_EQ(searcher_->queries.size(), 2u) << "refusals never reach the catalog";
}

TEST_F(MCPServicesTest, RegistryReadsCarryTheirProvenanceAndRetryAFailedOpen) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  *failOpens_ = 1;
  skillmcp::Services s = Services();
  const ctx::Context bg = ctx::Context::Background();
  const Answer first = s.Resolve(bg, "@acme/review@1.0.0");
  ASSERT_TRUE(first.Err);
  EXPECT_EQ(sourceOf(first), "vendra");
  // With no client there is nothing resolved to describe, so the source is the single entry.
  EXPECT_EQ(first.Provenance->size(), 1u);
  const Answer second = s.Resolve(bg, "@acme/review@1.0.0");
  ASSERT_FALSE(second.Err) << second.Err.Message();
  EXPECT_EQ(second.Envelope.GetString("kind"), "skills.resolve");
  const json::Object& p = *second.Provenance;
  // Once a release is resolved, the provenance must identify it in full, from the host down to the
  // digest and the trust.
  for (const char* k : {"source", "host", "identity", "version", "releaseDigest", "trust"})
    EXPECT_NE(p.Find(k), nullptr) << k;
  EXPECT_EQ(p.Find("identity")->as_string(), "@acme/review");
  EXPECT_EQ(p.Find("releaseDigest")->as_string(),
            second.Envelope.Get("data")->GetString("releaseDigest"));
  const Answer inspect = s.Inspect(bg, "@acme/review@1.0.0");
  ASSERT_FALSE(inspect.Err) << inspect.Err.Message();
  EXPECT_EQ(inspect.Envelope.GetString("kind"), "skills.inspect");
  // An empty path selects the skill's main document, as the provenance path below shows.
  const Answer read = s.Read(bg, "@acme/review@1.0.0", "");
  ASSERT_FALSE(read.Err) << read.Err.Message();
  EXPECT_EQ(read.Envelope.GetString("kind"), "skills.read");
  EXPECT_EQ(read.Envelope.Get("data")->GetString("content"), "# Review\n");
  EXPECT_EQ(read.Provenance->Find("path")->as_string(), "SKILL.md");
  EXPECT_EQ(read.Provenance->Find("sha256")->as_string(), read.Envelope.Get("data")->Get("provenance")->GetString("sha256"));
  const Answer script = s.Read(bg, "@acme/review@1.0.0", "scripts/run.sh");
  EXPECT_TRUE(script.Err) << "a declared script is never handed out";
  // The client was opened once it first succeeded, and kept.
  EXPECT_EQ(*opens_, 2);
  // A malformed reference or a disabled source never opens the client.
  EXPECT_TRUE(s.Resolve(bg, "not-a-ref").Err);
  // A new set of services is needed here, because the old one already holds an open client and
  // would prove nothing. The new one has none, so an open count that stays at 2 shows that the
  // switch is checked first.
  env_.Set("ZOLVANE_VENDRA", "0");
  skillmcp::Services off = Services();
  const Answer disabled = off.Inspect(bg, "@acme/review@1.0.0");
  ASSERT_TRUE(disabled.Err);
  EXPECT_EQ(errors::ExitCodeFor(disabled.Err), 2);
  EXPECT_EQ(*opens_, 2);
}

TEST_F(MCPServicesTest, StatusReportsTheSwitchAndTheRootsAsTheyAre) {
  const std::string real = project_ + "/roots/real";
  const std::string linked = project_ + "/roots/linked";
  fs::create_directories(real);
  // The link points to a directory that does exist, so a check that follows links would wrongly
  // report this root as present.
  fs::create_directory_symlink(real, linked);
  // The callback captures the local paths by reference, so these services must not be used after
  // the test body ends.
  skillmcp::Services s = Services([&]() -> Result<std::vector<routecatalog::catalogRoot>> {
    return std::vector<routecatalog::catalogRoot>{
        {.Name = "claude-code", .Dir = real, .Location = "project"},
        {.Name = "codex", .Dir = linked, .Location = "project"},
        {.Name = "gone", .Dir = project_ + "/roots/none", .Location = "global"}};
  });
  const skillmcp::StatusReport on = s.Status(ctx::Context::Background());
  EXPECT_TRUE(on.VendraEnabled);
  EXPECT_EQ(on.VendraMessage, "");
  // Roots that are absent stay in the report, in the order given, and are marked instead of
  // dropped.
  ASSERT_EQ(on.Roots.size(), 3u);
  EXPECT_TRUE(on.Roots[0].Present);
  EXPECT_FALSE(on.Roots[1].Present) << "a link in a root's place is not a root";
  EXPECT_FALSE(on.Roots[2].Present);
  EXPECT_EQ(on.Roots[2].Location, "global");

  env_.Set("ZOLVANE_VENDRA", "0");
  // Built without a roots callback, so the report carries an explanation in RootsError beside an
  // empty list. The two problems are separate: the vendra message comes from the switch, the roots
  // message from the missing callback.
  const skillmcp::StatusReport off = Services().Status(ctx::Context::Background());
  EXPECT_FALSE(off.VendraEnabled);
  EXPECT_TRUE(off.VendraMessage.starts_with("source vendra is disabled; ")) << off.VendraMessage;
  EXPECT_TRUE(off.Roots.empty());
  EXPECT_EQ(off.RootsError, "skills route: the local skill roots are not available in this build");
  // Routing waits for its catalog, and says so.
  const Answer routed = Services().Route(ctx::Context::Background(), "review my code", "");
  ASSERT_TRUE(routed.Err);
  EXPECT_NE(routed.Err.Message().find("not available in this build"), std::string::npos);
  EXPECT_EQ(sourceOf(routed), "local");
}

// The server's route tool answers what `skills route --json` answers over
// the same roots: the route envelope, with the local skill as a candidate.
TEST_F(MCPServicesTest, RouteAnswersTheRouteEnvelopeOverTheLocalRoots) {
  const std::string user = project_ + "/route-roots/user";
  zv::testing::WriteFile(user + "/review/SKILL.md",
                         "---\ndescription: Review code for bugs\n---\n# body\n");
  auto roots = [user]() -> Result<std::vector<routecatalog::catalogRoot>> {
    return std::vector<routecatalog::catalogRoot>{
        {.Name = "user", .Dir = user, .Location = "installed"}};
  };
  // Built directly because Services passes no route answer. The registry opener is null, as this
  // test only routes over local roots.
  skillmcp::Services s = NewMcpServicesWith(searcher_, roots, RouteLocalAnswer, nullptr, {}, nullptr);
  // The last argument names a skill outright, and the envelope must repeat it under "explicit"
  // beside the candidates found for the request.
  const Answer a = s.Route(ctx::Context::Background(), "review my code", "review");
  ASSERT_FALSE(a.Err) << a.Err.Message();
  EXPECT_EQ(sourceOf(a), "local");
  const json::Value* data = a.Envelope.Get("data");
  ASSERT_NE(data, nullptr) << json::Encode(a.Envelope);
  EXPECT_EQ(data->Get("schema")->as_string(), "zolvane.skill-route/v1");
  EXPECT_EQ(data->Get("explicit")->as_string(), "review");
  EXPECT_NE(json::Encode(*data->Get("candidates")).find("review"), std::string::npos)
      << json::Encode(*data);
}

TEST_F(MCPServicesTest, PlansAndAppliesRunTheRegistryInstall) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  skillmcp::Services s = Services();
  const ctx::Context bg = ctx::Context::Background();
  const Answer plan = s.InstallPlan(bg, skillmcp::PlanRequest{"@acme/review@1.0.0", "project", {}});
  ASSERT_FALSE(plan.Err) << plan.Err.Message();
  EXPECT_EQ(plan.Envelope.GetString("kind"), "skills.install");
  EXPECT_TRUE(plan.Envelope.Get("data")->Get("dryRun")->as_bool());
  ASSERT_TRUE(plan.PlanInfo);
  EXPECT_TRUE(plan.PlanInfo->Changed);
  // This digest ties an apply to what was shown: the caller hands it back, and it must be the one
  // printed in the envelope.
  EXPECT_EQ(plan.PlanInfo->Digest, plan.Envelope.Get("data")->GetString("planDigest"));
  EXPECT_EQ(plan.Provenance->Find("identity")->as_string(), "@acme/review");
  EXPECT_FALSE(fs::exists(ClaudeRoot() + "/review")) << "a plan writes nothing";

  struct Case {
    std::string name;
    std::string digest;
    std::string error;  // empty: applies
    int exit;
  };
  // The refusals must come before the success, because they check that the review folder does not
  // exist and the last case creates it. The digest of 64 zeros is well formed but belongs to no
  // plan here, so it gives exit 6 for a changed plan, while a missing digest is a usage error with
  // exit 2.
  const std::vector<Case> cases = {
      {"no digest", "", "an MCP apply needs the digest of a confirmed plan", 2},
      {"another digest", "sha256:" + std::string(64, '0'), "confirm.plan_changed", 6},
      {"the confirmed digest", plan.PlanInfo->Digest, "", 0},
  };
  for (const Case& c : cases) {
    const Answer a = s.InstallApply(bg, skillmcp::ApplyRequest{{"@acme/review@1.0.0", "project", {}}, c.digest});
    if (c.error.empty()) {
      ASSERT_FALSE(a.Err) << c.name << ": " << a.Err.Message();
      EXPECT_TRUE(a.Envelope.Get("data")->Get("applied")->as_bool()) << c.name;
      EXPECT_EQ(zv::testing::ReadFile(ClaudeRoot() + "/review/SKILL.md"), "# Review\n");
      continue;
    }
    ASSERT_TRUE(a.Err) << c.name;
    EXPECT_NE(a.Err.Message().find(c.error), std::string::npos) << c.name << ": " << a.Err.Message();
    EXPECT_EQ(errors::ExitCodeFor(a.Err), c.exit) << c.name;
    EXPECT_EQ(sourceOf(a), "vendra") << c.name;
    EXPECT_FALSE(fs::exists(ClaudeRoot() + "/review")) << c.name << " wrote";
  }
  // The locked sync over the lock just written: nothing to change, so no plan to confirm.
  const Answer sync = s.SyncPlan(bg, skillmcp::PlanRequest{"ignored", "project", {}});
  ASSERT_FALSE(sync.Err) << sync.Err.Message();
  EXPECT_EQ(sync.Envelope.GetString("kind"), "skills.sync");
  // A plan without changes still comes with its PlanInfo; callers read Changed to learn that there
  // is nothing to confirm.
  EXPECT_FALSE(sync.PlanInfo->Changed);
}

// Covers the same install as seen by a client of the server, which confirms with a token from the
// plan's reply instead of passing the digest itself.
TEST_F(MCPServicesTest, ThePlanToApplyRoadThroughTheServer) {
  provider_->Add(Release("@acme/review", "1.0.0"));
  skillmcp::Options o;
  o.AllowInstall = true;
  auto server = skillmcp::NewServer(ctx::Context::Background(), Services(), o);
  // Sends one tools/call line and returns its result member. The arguments are pasted in as they
  // are, so they must already be a JSON object. The id can stay 1 because a call is finished
  // before the next one starts.
  auto call = [&](const std::string& tool, const std::string& args) {
    io::StringWriter out;
    server->HandleLine(ctx::Context::Background(),
                       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
                           R"(","arguments":)" + args + "}}",
                       out, 42);
    // The reply may be written after HandleLine returns, so reading the stream before this wait
    // could find it empty.
    server->WaitCalls();
    auto v = json::Decode(out.str());
    EXPECT_TRUE(v.ok()) << out.str();
    return *v->Get("result");
  };
  const json::Value plan = call("skills_install_plan", R"({"ref":"@acme/review@1.0.0"})");
  ASSERT_FALSE(plan.Get("isError")->as_bool()) << json::Compact(plan).substr(0, 400);
  // The token travels in the result's _meta, apart from the content of the answer.
  const std::string token = plan.Get("_meta")->Get("torlend/confirm")->GetString("token");
  ASSERT_EQ(token.size(), 64u);
  // The scope is spelled out here although the plan left it out; the token must still be accepted.
  const json::Value applied = call("skills_install_apply", R"({"ref":"@acme/review@1.0.0","scope":"project","confirmToken":")" + token + R"("})");
  ASSERT_FALSE(applied.Get("isError")->as_bool()) << json::Compact(applied).substr(0, 400);
  EXPECT_EQ(zv::testing::ReadFile(ClaudeRoot() + "/review/SKILL.md"), "# Review\n");
  // Using the token a second time must give an error instead of another apply.
  const json::Value again = call("skills_install_apply", R"({"ref":"@acme/review@1.0.0","confirmToken":")" + token + R"("})");
  EXPECT_TRUE(again.Get("isError")->as_bool());
}

// ---- execution through the real broker ---------------------------------

class BigOutputBackend : public sandbox::Backend {
 public:
  // Reports success without trying anything, so the broker can go on to Run.
  zv::Result<sandbox::Proved> Canary(const ctx::Context&) override { return sandbox::Proved{}; }
  std::pair<sandbox::RunOutcome, zv::Error> Run(const ctx::Context&, const sandbox::Spec& spec) override {
    ++runs;
    // Overwritten by each run, so a test sees the arguments of the latest one.
    args = spec.Args;
    sandbox::RunOutcome r;
    r.ExitCode = exitCode;
    r.Stdout = std::string(stdoutBytes, 'o');
    r.Stderr = std::string(stderrBytes, 'e');
    return {r, {}};
  }
  std::atomic<int> runs{0};
  std::vector<std::string> args;
  int64_t exitCode = 0;
  size_t stdoutBytes = 0, stderrBytes = 0;
};

// Uses the real store, lock, grants and broker, and replaces what depends on the host:
// directories, program lookup, sandbox detection and privileges.
class MCPExecuteTest : public zv::testing::SkillStoreTest {
 protected:
  void SetUp() override {
    SkillStoreTest::SetUp();
    env_.Set("ZOLVANE_SKILL_EXEC_BROKER", "1");
    backend_ = std::make_shared<BigOutputBackend>();
    deps_.Home = [this] { return Result<std::string>(home_); };
    deps_.Getwd = [this] { return Result<std::string>(cwd_.path()); };
    // Looks in two fixed directories, /usr/bin first, instead of following PATH. Grant passes the
    // same function on, so the interpreter is found in the same way when it is granted and when it
    // runs.
    deps_.LookPath = [](const std::string& name) -> Result<std::string> {
      for (const std::string dir : {"/usr/bin", "/bin"})
        if (fs::exists(dir + "/" + name)) return dir + "/" + name;
      return Error::New(name + " not found");
    };
    // Offers one candidate with every listed capability enforced, so the choice of sandbox does
    // not depend on the machine. Its name "test" must equal the key in Backends, which leads to
    // the fake backend.
    deps_.Probe = [](const ctx::Context&) {
      sandbox::Candidate c;
      c.Backend = "test";
      c.Kind = "native";
      c.Detected = c.Implemented = true;
      for (const char* cap : sandbox::kCapabilities) c.Capabilities[cap] = sandbox::kEnforced;
      sandbox::Report r;
      r.Candidates = {c};
      return r;
    };
    deps_.Backends = {{"test", backend_}};
    // Fixed to false so that the result does not change with the user who runs the tests.
    deps_.Elevated = [] { return Result<bool>(false); };
    deps_.LoadLock = [](const std::string& home, const std::string& dir, std::string_view scope) {
      return skillexec::LoadScopeLock(home, dir, scope);
    };
  }
  // One tree with an entrypoint that opts in to MCP and one that does not.
  std::string Publish() {
    // Both entrypoints use the same script and limits and differ only in the mcp opt-in, so a
    // different outcome can only come from that. The limit of 4 arguments and 64 bytes leaves room
    // for the "a" and "b" sent later.
    auto t = store_->StageTree(ctx_, "", {"local"}, [&](const std::string& dir) -> zv::Error {
      zv::testing::WriteFile(
          dir + "/zolvane-exec.json",
          R"({"schema":"zolvane.skill-exec/v1","entrypoints":[)"
          R"({"name":"render","path":"render.sh","interpreter":{"name":"sh"},"args":{"maxCount":4,"maxBytes":64},"capabilities":{"mcp":{"exec":true}}},)"
          R"({"name":"local","path":"render.sh","interpreter":{"name":"sh"},"args":{"maxCount":4,"maxBytes":64}}]})");
      zv::testing::WriteFile(dir + "/render.sh", "echo hi\n");
      return {};
    });
    EXPECT_TRUE(t.ok()) << t.error().Message();
    EXPECT_TRUE(store_->Activate(ctx_, {*t}, {}, {}).ok());
    const std::string digest = t->Digest();
    fs::create_directories(home_ + "/state");
    // The lock is written by hand to tie the identity @acme/report to the digest of the tree just
    // activated; both must match the reference a test executes. Doubled braces are literal in the
    // format string, and the single pair takes the digest.
    zv::testing::WriteFile(
        home_ + "/state/skill-lock.json",
        fmt::format(R"({{"schema":"zolvane.skill-lock/v1","scope":"global","generation":1,"packages":[{{"identity":"@acme/report","treeDigest":"{}","sources":[{{"provider":"local"}}]}}]}})",
                    digest));
    return digest;
  }
  // Stores a grant without asking for confirmation. The key comes from PlanGrant, not from the
  // test, so it is the broker's own code that decides what the grant covers. The tree must have
  // been published first.
  void Grant(const std::string& digest, const std::string& entry) {
    execbroker::GrantRequest req{"@acme/report", digest, entry, "", deps_.LookPath};
    auto plan = execbroker::PlanGrant(ctx_, home_, req);
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    auto store = execbroker::GrantStore::New(home_);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store->Add(ctx_, plan->Key, plan->Entrypoint, "", "test").ok());
  }
  // Collects the records that runs left on disk. No directory means no runs and gives an empty
  // list, and files that do not decode are skipped. Directory order is unspecified, so callers
  // should not rely on which record comes first.
  std::vector<json::Value> RunRecords() {
    std::vector<json::Value> out;
    const std::string dir = home_ + "/state/exec/runs";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      auto v = json::Decode(zv::testing::ReadFile(e.path().string()));
      if (v.ok()) out.push_back(*v);
    }
    return out;
  }

  zv::testing::ScopedEnv env_;
  zv::testing::TempDir cwd_;
  skillexec::ExecDeps deps_;
  std::shared_ptr<BigOutputBackend> backend_;
};

TEST_F(MCPExecuteTest, AGrantedMCPEntrypointRunsWithCappedStreamsAndAnMCPRecord) {
  const std::string digest = Publish();
  Grant(digest, "render");
  // Granted as well, so that the later refusal of "local" is due to the missing opt-in and not to
  // a missing grant.
  Grant(digest, "local");
  cmdtree::Command cmd("serve", "");
  // The opener returns an error, which shows that executing an installed skill does not need the
  // registry. The command is passed by pointer and has to outlive the services.
  skillmcp::Services s = NewMcpServicesWith(
      std::make_shared<StubSearcher>(), nullptr, nullptr,
      [] { return Result<skilltransition::ProviderPtr>(Error::New("no registry here")); }, deps_,
      &cmd);
  // Execute can be left empty, so it is checked before the first call.
  ASSERT_TRUE(s.Execute);
  const std::string ref = "@acme/report@" + digest;
  const ctx::Context bg = ctx::Context::Background();

  struct Case {
    std::string name;
    size_t out, err;
    int64_t exit;
    size_t wantOut, wantErr;
    bool truncated, failed;
  };
  // The cap is 131072 bytes for each stream. Output of exactly that size is kept whole and not
  // flagged; one byte more, 131073, is cut back to 131072 and sets the flag. The last case stays
  // far below the cap and exits with 3.
  const std::vector<Case> cases = {
      {"both streams at the cap", 131072, 131072, 0, 131072, 131072, false, false},
      {"both over the cap", 131073, 200000, 0, 131072, 131072, true, false},
      {"a failing script", 10, 0, 3, 10, 0, false, true},
  };
  for (const Case& c : cases) {
    backend_->stdoutBytes = c.out;
    backend_->stderrBytes = c.err;
    backend_->exitCode = c.exit;
    const Answer a = s.Execute(bg, skillmcp::ExecRequest{ref, "render", {"a", "b"}, false, {}});
    ASSERT_FALSE(a.Err) << c.name << ": " << a.Err.Message();
    // A script that exits with an error is still an answered call: Failed is set, while Err stays
    // empty and the envelope keeps the output.
    EXPECT_EQ(a.Failed, c.failed) << c.name;
    EXPECT_EQ(a.Envelope.GetString("kind"), "skills.exec") << c.name;
    const json::Value* data = a.Envelope.Get("data");
    EXPECT_EQ(data->GetString("stdout").size(), c.wantOut) << c.name;
    EXPECT_EQ(data->GetString("stderr").size(), c.wantErr) << c.name;
    EXPECT_EQ(data->Get("outputTruncated")->as_bool(), c.truncated) << c.name;
    EXPECT_TRUE(data->Get("untrusted")->as_bool()) << c.name;
    EXPECT_EQ(a.Provenance->Find("source")->as_string(), "skill-exec") << c.name;
    EXPECT_EQ(a.Provenance->Find("entrypoint")->as_string(), "render") << c.name;
    EXPECT_EQ(a.Provenance->Find("backend")->as_string(), "test") << c.name;
    EXPECT_FALSE(a.Provenance->Find("dryRun")->as_bool()) << c.name;
    EXPECT_EQ(a.Provenance->Find("runId")->as_string(), data->GetString("runId")) << c.name;
  }
  EXPECT_EQ(backend_->args, (std::vector<std::string>{"a", "b"}));
  const std::vector<json::Value> records = RunRecords();
  // One record for each of the three runs, counted before the refused and dry calls below.
  ASSERT_EQ(records.size(), cases.size());
  for (const json::Value& r : records) EXPECT_EQ(r.GetString("origin"), "mcp") << json::Compact(r);

  // An entrypoint that does not opt in is refused before anything runs.
  const int runs = backend_->runs.load();
  const Answer local = s.Execute(bg, skillmcp::ExecRequest{ref, "local", {}, false, {}});
  ASSERT_TRUE(local.Err);
  // The count taken just before the call has not moved, so the refusal came before the backend was
  // reached.
  EXPECT_EQ(backend_->runs.load(), runs);
  EXPECT_EQ(local.Provenance->Find("source")->as_string(), "skill-exec");
  // A reference that is not pinned by digest is a usage error.
  const Answer unpinned = s.Execute(bg, skillmcp::ExecRequest{"@acme/report@1.0.0", "render", {}, false, {}});
  ASSERT_TRUE(unpinned.Err);
  EXPECT_EQ(errors::ExitCodeFor(unpinned.Err), 2);
  EXPECT_EQ(errors::JSONErrorCode(unpinned.Err), "validation_failed");
  // A dry run spawns nothing and is no failure.
  const Answer dry = s.Execute(bg, skillmcp::ExecRequest{ref, "render", {}, true, {}});
  ASSERT_FALSE(dry.Err) << dry.Err.Message();
  // The backend still holds exit code 3 from the last case, so a dry run that reached it would
  // have come back as failed.
  EXPECT_FALSE(dry.Failed);
  EXPECT_TRUE(dry.Provenance->Find("dryRun")->as_bool());
  EXPECT_EQ(backend_->runs.load(), runs);
}

}  // namespace
}  // namespace zv::skillscmd

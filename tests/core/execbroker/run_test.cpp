/*
 * Drives execbroker::Run from request to record in the fixture's home folder, with the sandbox
 * replaced by a function. A test publishes a tree, grants its digest, builds a Request and Deps,
 * and then looks at the returned result and error, the specs the backend was handed and the JSON
 * records under state/exec/runs. Publishing comes before granting because a grant names the
 * digest, and the grant must exist before a run that is meant to start. Later tests do the same
 * for cached dependency installs and call their helpers directly.
 */
#include "core/execbroker/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fmt/core.h>
#include <map>
#include <string>
#include <vector>

#include "core/execbroker/grants.h"
#include "core/execbroker/plan.h"
#include "core/execbroker/runstate.h"
#include "platform/digest/sha256.h"
#include "support/dirlist.h"
#include "support/scoped_env.h"
#include "support/skillstore_fixture.h"
#include "support/testenv.h"

namespace zv::execbroker {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string kHash = "--hash=sha256:" + std::string(64, 'a');

// An isolation backend for tests: claims every capability (none of which
// a canary here proves) and answers runs with a function.
class FnBackend : public sandbox::Backend {
 public:
  using Fn = std::function<std::pair<sandbox::RunOutcome, zv::Error>(const sandbox::Spec&)>;
  explicit FnBackend(Fn fn) : fn_(std::move(fn)) {}
  zv::Result<sandbox::Proved> Canary(const ctx::Context&) override { return sandbox::Proved{}; }
  std::pair<sandbox::RunOutcome, zv::Error> Run(const ctx::Context&, const sandbox::Spec& spec) override {
    // Noted before the function answers, so a failing run counts as well. Tests read an empty list
    // as proof that nothing was spawned.
    specs.push_back(spec);
    return fn_(spec);
  }
  // These copies outlive the run but the run's own folders do not, so files under Output or
  // Secrets must be read inside the function.
  std::vector<sandbox::Spec> specs;

 private:
  Fn fn_;
};

// Describes a normal end. Tests set TimedOut or OutputTruncated on the result themselves.
sandbox::RunOutcome Exited(int64_t code, std::string out = "", std::string err = "") {
  sandbox::RunOutcome r;
  r.ExitCode = code;
  r.Stdout = std::move(out);
  r.Stderr = std::move(err);
  r.Duration = std::chrono::milliseconds(42);
  return r;
}

sandbox::Report TestReport() {
  sandbox::Candidate c;
  // This name must match a key of RunDeps::Backends; otherwise the run is refused because the
  // chosen backend is not implemented.
  c.Backend = "test";
  c.Kind = "native";
  c.Detected = c.Implemented = true;
  // With every capability enforced the backend decision passes, so a test that wants a refusal
  // lowers a single one.
  for (const char* cap : sandbox::kCapabilities) c.Capabilities[cap] = sandbox::kEnforced;
  sandbox::Report r;
  r.Candidates = {c};
  return r;
}

// Serves secrets from a map and logs each call, so that a test can check the order of check,
// prepare and release. An empty error means success.
class TableSource : public SecretSource {
 public:
  std::map<std::string, std::string> values;
  std::vector<std::string> calls;
  Status Check(const ctx::Context&, const SecretRequest& r) override {
    calls.push_back("check " + r.Name);
    return values.contains(r.Name) ? zv::Error() : ErrSecretNotGranted();
  }
  Status Prepare(const ctx::Context&, const SecretRequest& r) override {
    calls.push_back("prepare " + r.Name);
    return {};
  }
  zv::Result<std::string> Release(const ctx::Context&, const SecretRequest& r) override {
    calls.push_back("release " + r.Name);
    // Throws for an unknown name, so Release depends on Check having refused that name earlier.
    return values.at(r.Name);
  }
};

// caps is a whole JSON object. extra lands inside the entrypoints array right after the first
// entry, so text for another entry must begin with a comma.
std::string Manifest(const std::string& caps, const std::string& extra = "") {
  return R"({"schema":"zolvane.skill-exec/v1","entrypoints":[{"name":"go","path":"main.sh","interpreter":{"name":"sh"},"args":{"maxCount":4,"maxBytes":256},"inputs":[{"name":"data","maxBytes":100}],"capabilities":)" +
         caps + "}" + extra + "]}";
}

class RunTest : public zv::testing::SkillStoreTest {
 protected:
  void SetUp() override {
    SkillStoreTest::SetUp();
    // The broker has to be switched on by this variable; TheSwitchOffRefusesFirst shows that the
    // word true does not count.
    env_.Set("ZOLVANE_SKILL_EXEC_BROKER", "1");
  }

  // Stages the files as one tree, activates it and returns its digest, which requests and grants
  // then use. It has to use EXPECT, since a fatal assertion cannot stand in a function that
  // returns a value.
  std::string Publish(const std::map<std::string, std::string>& files) {
    auto t = store_->StageTree(ctx_, "", {"local"}, [&](const std::string& dir) -> zv::Error {
      for (const auto& [rel, content] : files) {
        fs::create_directories(fs::path(dir + "/" + rel).parent_path());
        zv::testing::WriteFile(dir + "/" + rel, content);
      }
      return {};
    });
    EXPECT_TRUE(t.ok()) << t.error().Message();
    const std::string digest = t->Digest();
    EXPECT_TRUE(store_->Activate(ctx_, {*t}, {}, {}).ok());
    return digest;
  }
  std::string PublishScript(const std::string& caps = "{}", const std::map<std::string, std::string>& more = {}) {
    std::map<std::string, std::string> files = {{"zolvane-exec.json", Manifest(caps)}, {"main.sh", "echo hi\n"}};
    // insert keeps keys that are already there, so more can add files but cannot replace the
    // manifest or main.sh.
    files.insert(more.begin(), more.end());
    return Publish(files);
  }
  // Plans the grant as a user would and stores the key the plan gives. A fatal assertion in here
  // leaves only this helper: the test goes on, and its run then fails for want of a grant.
  void Grant(const std::string& digest, const std::string& entrypoint = "go") {
    // Uses the same lookup as Deps, so that grant and run find the same interpreter.
    GrantRequest req{"@acme/tool", digest, entrypoint, "", LookPath()};
    auto plan = PlanGrant(ctx_, home_, req);
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    auto store = GrantStore::New(home_);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store->Add(ctx_, plan->Key, plan->Entrypoint, "test", "test").ok());
  }
  // Looks in two fixed folders, /usr/bin first, so the PATH of the machine has no say. The tests
  // need sh and python3 in one of them.
  static LookupFn LookPath() {
    return [](const std::string& name) -> zv::Result<std::string> {
      for (const std::string dir : {"/usr/bin", "/bin"})
        if (fs::exists(dir + "/" + name)) return dir + "/" + name;
      return zv::Error::New(name + " not found");
    };
  }
  // Replaces what would depend on the host: the probe, the backend table, the rights of the user
  // and the CA bundle. Elevated answers false so that the suite can run as root too.
  RunDeps Deps(std::shared_ptr<sandbox::Backend> backend) {
    RunDeps d;
    d.LookPath = LookPath();
    d.Probe = [](const ctx::Context&) { return TestReport(); };
    d.Backends = {{"test", std::move(backend)}};
    d.Elevated = [] { return zv::Result<bool>(false); };
    d.DepsCA = "test ca bundle";
    return d;
  }
  // Without origins there is no release state to check, so the grant is what decides.
  RunRequest Request(const std::string& digest) {
    RunRequest r;
    r.Identity = "@acme/tool";
    r.TreeDigest = digest;
    r.Entrypoint = "go";
    return r;
  }
  std::vector<std::string> Records() { return zv::testing::ListNames(home_ + "/state/exec/runs"); }
  // Tests with several runs count on the names coming in the order of the runs, so that i is the
  // i-th run. A missing record fails the expectation, and at() then throws.
  json::Value Record(size_t i = 0) {
    auto names = Records();
    EXPECT_GT(names.size(), i);
    auto v = json::Decode(zv::testing::ReadFile(home_ + "/state/exec/runs/" + names.at(i)));
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : json::Value();
  }
  std::vector<std::string> RunDirs() { return zv::testing::ListNames(home_ + "/tmp/exec-runs"); }

  zv::testing::ScopedEnv env_;
};

// No grant exists here, yet the errors speak of the request, so these checks come before the grant
// is looked up. Each case spoils one thing in a request that is otherwise well formed.
TEST_F(RunTest, RequestRefusalsComeBeforeTheSnapshotAndLeaveNoRecord) {
  const std::string digest = PublishScript();
  zv::testing::TempDir out;
  // One file is enough to make the output directory count as not empty.
  zv::testing::WriteFile(out.Join("taken"), "x");
  struct Case {
    std::function<void(RunRequest&, RunDeps&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](RunRequest& r, RunDeps&) { r.TreeDigest = "sha256:ABC"; },
       R"(exec.request_denied: the tree must be pinned by sha256 digest; "sha256:ABC" is not one)"},
      {[](RunRequest& r, RunDeps&) { r.Timeout = seconds(-1); }, "exec.request_denied: the timeout must be positive"},
      {[](RunRequest& r, RunDeps&) {
         r.Via = "mcp";
         r.Inputs = {{"data", "/etc/hostname"}};
       },
       "exec.request_denied: a run through MCP binds no input, output directory or project; use zv skills exec from "
       "a terminal for those"},
      {[](RunRequest& r, RunDeps&) { r.Via = "web"; }, R"(exec.request_denied: unknown run surface "web")"},
      {[&](RunRequest& r, RunDeps&) { r.OutputDir = out.path(); },
       fmt::format(R"(exec.request_denied: the output directory "{}" is not empty)", out.path())},
      {[](RunRequest&, RunDeps& d) { d.Elevated = [] { return zv::Result<bool>(true); }; },
       "exec.elevated_refused: skill scripts never run with root or administrator rights; run zv as an ordinary user"},
  };
  for (const Case& c : cases) {
    auto backend = std::make_shared<FnBackend>([](const sandbox::Spec&) { return std::make_pair(Exited(0), zv::Error()); });
    RunRequest req = Request(digest);
    RunDeps deps = Deps(backend);
    c.change(req, deps);
    auto [res, err] = execbroker::Run(ctx_, home_, req, deps);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_TRUE(backend->specs.empty());
  }
  // These refusals leave no trace on disk, whereas state and grant refusals are recorded as
  // denied.
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(RunDirs().empty());
}

TEST_F(RunTest, TheSwitchOffRefusesFirst) {
  env_.Set("ZOLVANE_SKILL_EXEC_BROKER", "true");
  // The digest is malformed and the backend is null, yet the answer is that the broker is
  // disabled: the switch is looked at first.
  auto [res, err] = execbroker::Run(ctx_, home_, Request("bad"), Deps(nullptr));
  EXPECT_EQ(CodeOf(err), "exec.disabled");
  EXPECT_EQ(err.Message(),
            "exec.disabled: the skill exec broker is disabled (set ZOLVANE_SKILL_EXEC_BROKER=1 or run "
            "`zv config prefs set features.skill_exec_broker true`)");
}

TEST_F(RunTest, StateAndGrantRefusalsAreRecordedDenied) {
  const std::string digest = PublishScript();
  auto backend = std::make_shared<FnBackend>([](const sandbox::Spec&) { return std::make_pair(Exited(0), zv::Error()); });
  struct Case {
    std::vector<Origin> origins;
    execbroker::StateCheck check;
    std::string code;
  };
  const Origin vendra{"vendra", "@acme/tool", "1.0.0", "vendra.example"};
  // None of the cases has a grant, but the first two are refused for the release state, which
  // shows that the state is checked before the grant. A null checker refuses a release just as a
  // yanked answer does.
  const std::vector<Case> cases = {
      {{vendra},
       [](const ctx::Context&, const std::string&, const Origin&) -> zv::Result<StateAnswer> {
         return StateAnswer{true, false, false, {"main.sh"}};
       },
       "exec.state_refused"},
      {{vendra}, nullptr, "exec.state_refused"},
      {{}, nullptr, "exec.not_granted"},
  };
  for (const Case& c : cases) {
    RunRequest req = Request(digest);
    req.Origins = c.origins;
    RunDeps deps = Deps(backend);
    deps.StateCheck = c.check;
    auto [res, err] = execbroker::Run(ctx_, home_, req, deps);
    EXPECT_EQ(CodeOf(err), c.code) << err.Message();
  }
  EXPECT_TRUE(backend->specs.empty());
  // One record for each refused run, compared in the order of the cases.
  ASSERT_EQ(Records().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Record(i).GetString("outcome"), "denied");
    EXPECT_EQ(Record(i).GetString("code"), cases[i].code);
  }
  EXPECT_TRUE(RunDirs().empty());
}

TEST_F(RunTest, AGrantedRunRecordsStartedThenCompletedAndCopiesOutputs) {
  const std::string digest = PublishScript(R"({"filesystem":{"write":["$OUTPUT"]},"env":["ZV_TEST_FORWARD"]})");
  Grant(digest);
  env_.Set("ZV_TEST_FORWARD", "forwarded-value");
  zv::testing::TempDir data;
  zv::testing::WriteFile(data.Join("in.txt"), "abc");
  std::vector<std::string> seenOutcomes;
  std::shared_ptr<FnBackend> backend;
  backend = std::make_shared<FnBackend>([&](const sandbox::Spec& spec) {
    // Reads the record from disk while the script is still meant to be running, so started must
    // have been written before the spawn.
    seenOutcomes.push_back(Record().GetString("outcome"));
    zv::testing::WriteFile(spec.Output + "/report.txt", "done");
    // The file name holds a raw escape byte, to show further down that names are made printable
    // too.
    zv::testing::WriteFile(spec.Output + "/\x1b.txt", "esc");
    return std::make_pair(Exited(3, "printed forwarded-value\n", "warn\x1b[0m"), zv::Error());
  });
  zv::testing::TempDir out;
  RunRequest req = Request(digest);
  req.Args = {"one", "two"};
  req.Inputs = {{"data", data.Join("in.txt")}};
  // The folder does not exist yet. The failed run must not create it, and the second run, which
  // ends with 0, does.
  req.OutputDir = out.Join("result");
  auto [res, err] = execbroker::Run(ctx_, home_, req, Deps(backend));
  // A script that exits 3 is no error of the broker: err stays empty, the code is in the result
  // and the record says failed.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(seenOutcomes, std::vector<std::string>{"started"});
  ASSERT_EQ(backend->specs.size(), 1u);
  const sandbox::Spec& spec = backend->specs[0];
  EXPECT_EQ(spec.Entrypoint, "main.sh");
  EXPECT_EQ(spec.Args, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(spec.Env.at("ZV_TEST_FORWARD"), "forwarded-value");
  EXPECT_TRUE(spec.OutputWritable);
  // The manifest sets no wall limit, so 60 seconds is what applies by default.
  EXPECT_EQ(spec.Limits.Wall, seconds(60));
  EXPECT_TRUE(spec.Egress.empty());
  // The script's own exit code, no error; a non-zero exit copies nothing.
  EXPECT_EQ(res.ExitCode, 3);
  // The forwarded value is replaced by a marker with the variable's name, and on stderr the escape
  // byte becomes readable text that a terminal does not act on.
  EXPECT_EQ(res.Stdout, "printed [redacted:env:ZV_TEST_FORWARD]\n");
  EXPECT_EQ(res.Stderr, "warn\\u001b[0m");
  EXPECT_TRUE(res.Outputs.empty());
  EXPECT_FALSE(zv::testing::PathExists(out.Join("result")));
  json::Value rec = Record();
  EXPECT_EQ(rec.GetString("outcome"), "failed");
  EXPECT_EQ(rec.Get("exitCode")->number_text(), "3");
  // Two arguments give two digests in the record.
  EXPECT_EQ(rec.Get("argsSha256")->as_array().size(), 2u);
  // The SHA-256 of the three bytes abc written to in.txt.
  EXPECT_EQ(rec.Get("inputs")->as_array()[0].GetString("sha256"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(rec.GetString("backend"), "test");
  EXPECT_FALSE(rec.GetString("grantId").empty());
  EXPECT_TRUE(RunDirs().empty());

  // Exit 0: outputs are copied, names neutralized in the result.
  auto ok = std::make_shared<FnBackend>([&](const sandbox::Spec& s) {
    zv::testing::WriteFile(s.Output + "/report.txt", "done");
    zv::testing::WriteFile(s.Output + "/\x1b.txt", "esc");
    return std::make_pair(Exited(0), zv::Error());
  });
  auto [res2, err2] = execbroker::Run(ctx_, home_, req, Deps(ok));
  ASSERT_FALSE(err2) << err2.Message();
  ASSERT_EQ(res2.Outputs.size(), 2u);
  // The escape byte 0x1b sorts before the r of report.txt, so this file comes first. Its name is
  // escaped in the result.
  EXPECT_EQ(res2.Outputs[0].Name, "\\u001b.txt");
  EXPECT_EQ(zv::testing::ReadFile(out.Join("result/report.txt")), "done");
  ASSERT_EQ(Records().size(), 2u);
  EXPECT_EQ(Record(1).GetString("outcome"), "completed");
}

TEST_F(RunTest, BackendFailuresAndTimeoutsEndFailed) {
  const std::string digest = PublishScript();
  Grant(digest);
  struct Case {
    std::pair<sandbox::RunOutcome, zv::Error> answer;
    std::string message;
  };
  sandbox::RunOutcome timed = Exited(-1);
  timed.TimedOut = true;
  // The first case wraps the teardown error in a longer text; it is still recognized, and the pid
  // stays out of the message. In the second the backend reports no error, and Run makes one from
  // the TimedOut flag.
  const std::vector<Case> cases = {
      {{Exited(-1), Errorf("{}: pid 7", sandbox::ErrTeardownIncomplete())},
       "exec.sandbox_failed: a sandboxed process survived teardown; its output was not copied"},
      {{timed, zv::Error()}, "exec.timeout: the run exceeded its wall-time limit of 1m0s and was killed"},
  };
  for (const Case& c : cases) {
    auto backend = std::make_shared<FnBackend>([&](const sandbox::Spec&) { return c.answer; });
    auto [res, err] = execbroker::Run(ctx_, home_, Request(digest), Deps(backend));
    EXPECT_EQ(err.Message(), c.message);
  }
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Record(i).GetString("outcome"), "failed");
  // A decision for a backend the table lacks is refused before any spawn.
  RunDeps deps = Deps(nullptr);
  // The probe still reports a backend named test, but the table holds only other, so the choice
  // finds nothing to run.
  deps.Backends = {{"other", nullptr}};
  auto [res, err] = execbroker::Run(ctx_, home_, Request(digest), deps);
  EXPECT_EQ(err.Message(), R"(exec.sandbox_unsupported: isolation backend "test" is not implemented on this host)");
}

// A host where no backend proves all a run needs (a container engine on a
// cgroup v1 host proves everything but limits): the refusal keeps its one
// detail and names what the probe found of each backend.
TEST_F(RunTest, ARefusalForWantOfABackendNamesTheProbesEvidence) {
  const std::string digest = PublishScript();
  RunDeps deps = Deps(nullptr);
  deps.Probe = [](const ctx::Context&) {
    sandbox::Report r = TestReport();
    // A single missing capability is enough: the message lists what this run needs, and one
    // backend has to enforce the whole list.
    r.Candidates[0].Capabilities["limits"] = sandbox::kUnsupported;
    r.Candidates[0].Evidence = {"cgroup v1: the canary cannot prove limits"};
    return r;
  };
  // There is no grant either, but the missing backend is what gets reported, so the isolation
  // decision comes before the grant.
  auto [res, err] = execbroker::Run(ctx_, home_, Request(digest), deps);
  EXPECT_EQ(CodeOf(err), "exec.sandbox_unsupported");
  EXPECT_EQ(err.Message(), "exec.sandbox_unsupported: no single isolation backend enforces all of fs-read, "
                           "limits, network-none, subprocess-deny");
  // The evidence travels as a notice beside the message, so the message itself stays the same
  // whatever the probe found.
  EXPECT_EQ(errors::AppendedNotice(err),
            "what the isolation probe found:\n  test (native): usable, does not enforce limits "
            "[cgroup v1: the canary cannot prove limits]");
}

TEST_F(RunTest, DryRunsReportWithoutRecordsOrRunDirectories) {
  const std::string digest = PublishScript();
  auto backend = std::make_shared<FnBackend>([](const sandbox::Spec&) { return std::make_pair(Exited(0), zv::Error()); });
  zv::testing::TempDir out;
  RunRequest req = Request(digest);
  req.DryRun = true;
  // PublishScript declares no writes by default, so asking for an output directory adds a refusal
  // of its own to the missing grant.
  req.OutputDir = out.Join("new");
  auto [res, err] = execbroker::Run(ctx_, home_, req, Deps(backend));
  ASSERT_FALSE(err) << err.Message();
  // A dry run returns its refusals as data: err is empty, WouldRun is false, and the grant's code
  // stands apart from the decision's list.
  EXPECT_FALSE(res.WouldRun);
  EXPECT_EQ(res.GrantCode, "exec.not_granted");
  EXPECT_FALSE(res.Decision.Allowed);
  ASSERT_FALSE(res.Decision.Refusals.empty());
  EXPECT_EQ(res.Decision.Refusals.back().Code, "exec.request_denied");
  EXPECT_NE(res.Decision.Refusals.back().Detail.find("--output needs an entrypoint that declares $OUTPUT writes"),
            std::string::npos);
  EXPECT_TRUE(backend->specs.empty());
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(RunDirs().empty());
  Grant(digest);
  // With the grant in place and the output request dropped nothing is left to refuse, yet a dry
  // run still spawns nothing.
  req.OutputDir.clear();
  auto [granted, err2] = execbroker::Run(ctx_, home_, req, Deps(backend));
  ASSERT_FALSE(err2);
  EXPECT_TRUE(granted.WouldRun);
  EXPECT_TRUE(backend->specs.empty());
}

TEST_F(RunTest, TimeoutAtTheManifestLimitPassesAndOneSecondMoreIsRefused) {
  const std::string digest = PublishScript();
  Grant(digest);
  auto backend = std::make_shared<FnBackend>([](const sandbox::Spec&) { return std::make_pair(Exited(0), zv::Error()); });
  RunRequest req = Request(digest);
  // The limit is inclusive: 60 seconds reach the backend unchanged and 61 are refused as 1m1s.
  req.Timeout = seconds(60);
  EXPECT_FALSE(execbroker::Run(ctx_, home_, req, Deps(backend)).second);
  EXPECT_EQ(backend->specs.back().Limits.Wall, seconds(60));
  req.Timeout = seconds(61);
  EXPECT_EQ(execbroker::Run(ctx_, home_, req, Deps(backend)).second.Message(),
            "exec.request_denied: --timeout 1m1s exceeds the manifest wall-time limit of 1m0s");
}

TEST_F(RunTest, ReleasedSecretsAreDeliveredStruckAndRemoved) {
  // The secret is delivered as a file named after its grant, and its value is also expected in the
  // variable API_KEY.
  const std::string caps = R"({"filesystem":{"write":["$OUTPUT"]},"secrets":[{"grant":"api","delivery":"file","env":"API_KEY"}]})";
  const std::string digest = PublishScript(caps);
  Grant(digest);
  const std::string value = "s3cr3t-api-value";
  auto source = std::make_shared<TableSource>();
  source->values = {{"api", value}};
  std::string fileSeen;
  // The backend holds these flags by reference, so one function can behave differently from run to
  // run; a flag left on would carry over into the next run.
  bool leak = false;
  bool cut = false;
  auto backend = std::make_shared<FnBackend>([&](const sandbox::Spec& s) {
    // Has to be read now, because the run directory is removed before Run returns.
    fileSeen = zv::testing::ReadFile(s.Secrets + "/api");
    struct stat st {};
    EXPECT_EQ(::stat((s.Secrets + "/api").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (leak) zv::testing::WriteFile(s.Output + "/dump.txt", "key=" + value);
    sandbox::RunOutcome r = Exited(0, "token " + value + " b64 czNjcjN0LWFwaS12YWx1ZQ==", "hex 73336372337420");
    if (cut) {
      // The stream ends in the first five bytes of the value, s3cr3, as if the capture had stopped
      // there. Stderr ends in the first three, s3c.
      r.Stdout = "tail " + value.substr(0, 5);
      r.Stderr = "upper 7333637233742D6170692D76616C7565 " + value.substr(0, 3);
      r.OutputTruncated = true;
    }
    return std::make_pair(r, zv::Error());
  });
  RunDeps deps = Deps(backend);
  deps.Secrets = source;
  zv::testing::TempDir out;
  RunRequest req = Request(digest);
  req.OutputDir = out.Join("r1");
  auto [res, err] = execbroker::Run(ctx_, home_, req, deps);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(fileSeen, value);
  EXPECT_EQ(backend->specs[0].Env.at("API_KEY"), value);
  // The value is struck both as plain text and in its Base64 form.
  EXPECT_EQ(res.Stdout, "token [redacted:secret:api] b64 [redacted:secret:api]");
  // Every call appears once and in this order, so an ungranted secret is found out before anything
  // is prepared or released.
  EXPECT_EQ(source->calls, (std::vector<std::string>{"check api", "prepare api", "release api"}));
  json::Value rec = Record();
  EXPECT_EQ(json::Compact(*rec.Get("secrets")), R"(["api"])");
  // The digest is taken of the redacted text, so it matches what the caller receives and not what
  // the script printed.
  EXPECT_EQ(rec.GetString("stdoutSha256"), zv::digest::Sha256Hex(res.Stdout));
  EXPECT_EQ(zv::testing::ReadFile(home_ + "/state/exec/runs/" + Records()[0]).find(value), std::string::npos);
  EXPECT_TRUE(RunDirs().empty());

  // A capture cut at its limit loses the tail of a value too.
  cut = true;
  auto [cutRes, cutErr] = execbroker::Run(ctx_, home_, Request(digest), deps);
  ASSERT_FALSE(cutErr) << cutErr.Message();
  // Because the capture was cut, a beginning of the value at the very end is struck as well and
  // marked as partial.
  EXPECT_EQ(cutRes.Stdout, "tail [redacted:secret:api:partial]");
  // Hexadecimal of either case is struck; three bytes of a beginning stay.
  EXPECT_EQ(cutRes.Stderr, "upper [redacted:secret:api] s3c");
  EXPECT_TRUE(cutRes.OutputTruncated);
  cut = false;

  // An output file holding the value refuses the copy.
  leak = true;
  req.OutputDir = out.Join("r2");
  auto [res2, err2] = execbroker::Run(ctx_, home_, req, deps);
  // Streams are redacted, but a file is not rewritten: one file with the value stops the whole
  // copy, and the target folder is not created.
  EXPECT_EQ(err2.Message(), R"(exec.secret_exposed: the run output holds secret "api"; nothing was copied)");
  EXPECT_FALSE(zv::testing::PathExists(out.Join("r2")));

  // Without a grant for the secret nothing starts.
  source->values.clear();
  // Drops the specs of the earlier runs, so that the check for an empty list speaks of this run.
  backend->specs.clear();
  auto [res3, err3] = execbroker::Run(ctx_, home_, Request(digest), deps);
  EXPECT_EQ(CodeOf(err3), "exec.not_granted");
  EXPECT_TRUE(backend->specs.empty());
}

// Dependencies through the test backend: the "install" writes a tree into
// its output folder, as pip --target would.
class DepsRunTest : public RunTest {
 protected:
  std::string PublishWithDeps() {
    const std::string m =
        R"({"schema":"zolvane.skill-exec/v1","entrypoints":[{"name":"go","path":"main.py","interpreter":{"name":"python3"},"capabilities":{},"dependencies":{"kind":"python","lockfile":"requirements.txt","requireHashes":true,"lifecycleScripts":false}}]})";
    return Publish({{"zolvane-exec.json", m}, {"main.py", "print(1)\n"}, {"requirements.txt", "six==1.16.0 " + kHash + "\n"}});
  }
  // One function plays both parts: a spec whose entrypoint is install.py is the install, and
  // another one is the script, whose Deps path is collected. The lambda holds this, so the backend
  // must not be used after the fixture is gone.
  std::shared_ptr<FnBackend> Backend(int installExit = 0) {
    return std::make_shared<FnBackend>([this, installExit](const sandbox::Spec& s) {
      if (s.Entrypoint == "install.py") {
        ++installs;
        EXPECT_EQ(zv::testing::ReadFile(s.Package + "/requirements.txt"), "six==1.16.0 " + kHash + "\n");
        EXPECT_EQ(zv::testing::ReadFile(s.Package + "/ca.pem"), "test ca bundle");
        // The install is given network access, which a script without declared egress is not, and
        // is limited to one process.
        EXPECT_FALSE(s.Egress.empty());
        EXPECT_EQ(s.Limits.Processes, 1);
        // A failing install leaves its output folder empty and reports through the exit code and
        // stderr.
        if (installExit == 0) {
          fs::create_directories(s.Output + "/six");
          zv::testing::WriteFile(s.Output + "/six/__init__.py", "x = 1\n");
        }
        return std::make_pair(Exited(installExit, "", installExit ? "pip: no matching distribution" : ""), zv::Error());
      }
      deps.push_back(s.Deps);
      return std::make_pair(Exited(0), zv::Error());
    });
  }
  // Counts installs over all runs of a test, so a number that stays the same means the cache was
  // used.
  int installs = 0;
  // One path for each script run, in order; the index is that of the run, and installs add
  // nothing.
  std::vector<std::string> deps;
};

TEST_F(DepsRunTest, OneInstallPerKeyAndATamperedTreeIsRebuilt) {
  const std::string digest = PublishWithDeps();
  Grant(digest);
  auto backend = Backend();
  auto [r1, e1] = execbroker::Run(ctx_, home_, Request(digest), Deps(backend));
  ASSERT_FALSE(e1) << e1.Message();
  auto [r2, e2] = execbroker::Run(ctx_, home_, Request(digest), Deps(backend));
  ASSERT_FALSE(e2) << e2.Message();
  // Two runs with one lockfile and one interpreter share a single install, and both are handed the
  // same folder.
  EXPECT_EQ(installs, 1);
  ASSERT_EQ(deps.size(), 2u);
  EXPECT_EQ(deps[0], deps[1]);
  EXPECT_EQ(zv::testing::ReadFile(deps[0] + "/six/__init__.py"), "x = 1\n");
  struct stat st {};
  ASSERT_EQ(::stat((deps[0] + "/six/__init__.py").c_str(), &st), 0);
  // Cached files are made read-only for everybody, so a later write needs a chmod first.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_EQ(Record(0).Get("dependencies")->Get("cached")->as_bool(), false);
  EXPECT_EQ(Record(1).Get("dependencies")->Get("cached")->as_bool(), true);
  EXPECT_EQ(Record(0).Get("dependencies")->GetString("treeDigest"), Record(1).Get("dependencies")->GetString("treeDigest"));

  ::chmod((deps[0] + "/six/__init__.py").c_str(), 0644);
  // The new text is as long as the old one, so size cannot give the change away; the content has
  // to be digested again.
  zv::testing::WriteFile(deps[0] + "/six/__init__.py", "x = 2\n");
  auto [r3, e3] = execbroker::Run(ctx_, home_, Request(digest), Deps(backend));
  ASSERT_FALSE(e3) << e3.Message();
  EXPECT_EQ(installs, 2);
  // The third run gets the rebuilt tree and not the altered one.
  EXPECT_EQ(zv::testing::ReadFile(deps[2] + "/six/__init__.py"), "x = 1\n");
}

TEST_F(DepsRunTest, StaleEntriesAreRebuilt) {
  const std::string digest = PublishWithDeps();
  Grant(digest);
  auto backend = Backend();
  ASSERT_FALSE(execbroker::Run(ctx_, home_, Request(digest), Deps(backend)).second);
  // The path of the cached tree; its record lies beside it under the same name with .json added.
  const std::string entry = deps.at(0);
  struct Case {
    std::string what;
    std::function<void()> spoil;
  };
  zv::testing::TempDir elsewhere;
  // Each case spoils something the entry needs in order to be reused: its record, the schema of
  // that record, being a real directory, or the mode of a file. The last one leaves the content
  // alone, so modes must be part of the check.
  const std::vector<Case> cases = {
      {"record gone", [&] { fs::remove(entry + ".json"); }},
      {"record of another schema",
       [&] { zv::testing::WriteFile(entry + ".json", R"({"schema":"other/v1","digest":"x"})"); }},
      {"a link",
       [&] {
         ::chmod((entry + "/six/__init__.py").c_str(), 0644);
         fs::remove_all(entry);
         fs::create_symlink(elsewhere.path(), entry);
       }},
      {"a file made executable", [&] { ::chmod((entry + "/six/__init__.py").c_str(), 0555); }},
  };
  // The first run installed once, and each spoiled entry must add exactly one more install.
  int expected = 1;
  for (const Case& c : cases) {
    c.spoil();
    auto [res, err] = execbroker::Run(ctx_, home_, Request(digest), Deps(backend));
    ASSERT_FALSE(err) << c.what << ": " << err.Message();
    EXPECT_EQ(installs, ++expected) << c.what;
    EXPECT_EQ(zv::testing::ReadFile(entry + "/six/__init__.py"), "x = 1\n") << c.what;
  }
  // The rebuild replaces the link itself; the folder it pointed to must still be there.
  EXPECT_TRUE(fs::exists(elsewhere.path()));
}

TEST_F(DepsRunTest, AnInstallPastItsLimitIsKilledAndCachesNothing) {
  const std::string digest = PublishWithDeps();
  Grant(digest);
  auto backend = std::make_shared<FnBackend>([](const sandbox::Spec& s) {
    // An install has ten minutes of its own, apart from the 60 seconds of a script.
    EXPECT_EQ(s.Limits.Wall, std::chrono::seconds(600));
    sandbox::RunOutcome r = Exited(-1);
    r.TimedOut = true;
    return std::make_pair(r, zv::Error());
  });
  auto [res, err] = execbroker::Run(ctx_, home_, Request(digest), Deps(backend));
  EXPECT_EQ(err.Message(),
            "exec.dependencies_failed: the dependency install exceeded 10m0s and was killed; nothing was cached and the "
            "entrypoint did not run");
  // The one spec is the install, so the entrypoint was never spawned.
  EXPECT_EQ(backend->specs.size(), 1u);
  EXPECT_TRUE(Record().Get("dependencies")->Get("install")->Get("timedOut")->as_bool());
}

TEST_F(DepsRunTest, AFailedInstallCachesNothing) {
  const std::string digest = PublishWithDeps();
  Grant(digest);
  auto [res, err] = execbroker::Run(ctx_, home_, Request(digest), Deps(Backend(1)));
  EXPECT_EQ(err.Message(),
            "exec.dependencies_failed: the dependency install exited 1; nothing was cached and the entrypoint did not "
            "run: pip: no matching distribution");
  std::vector<std::string> cached;
  // Lock files may stay behind in the cache folder and do not count as entries.
  for (const std::string& n : zv::testing::ListNames(home_ + "/cache/exec-deps"))
    if (!n.ends_with(".lock")) cached.push_back(n);
  EXPECT_TRUE(cached.empty());
  EXPECT_EQ(Record().GetString("outcome"), "failed");
  EXPECT_EQ(Record().Get("dependencies")->Get("install")->Get("exitCode")->number_text(), "1");
}

TEST(DepsHelpersTest, TreeDigestsSeeEveryChange) {
  zv::testing::TempDir t;
  fs::create_directories(t.Join("a/b"));
  zv::testing::WriteFile(t.Join("a/b/f"), "data");
  ASSERT_EQ(::symlink("f", t.Join("a/b/l").c_str()), 0);
  auto d1 = DepsTreeDigest(t.path());
  ASSERT_TRUE(d1.ok()) << d1.error().Message();
  // Five entries: the root itself, a, a/b, the file f and the link l. The four bytes are the
  // file's data alone; the link's target adds none.
  EXPECT_EQ(d1->entries, 5);
  EXPECT_EQ(d1->bytes, 4);
  ::chmod(t.Join("a/b/f").c_str(), 0755);
  auto d2 = DepsTreeDigest(t.path());
  ASSERT_TRUE(d2.ok());
  // The data is the same, so the changed mode alone gives the new digest.
  EXPECT_NE(d1->digest, d2->digest);
  ASSERT_EQ(::mkfifo(t.Join("a/p").c_str(), 0600), 0);
  // A pipe has no content to digest and is refused. The path in the message starts at the root of
  // the tree, not at that of the file system.
  EXPECT_EQ(DepsTreeDigest(t.path()).error().Message(), R"("/a/p" is a named pipe, not a file, directory or link)");
}

TEST(DepsHelpersTest, KeysFollowTheInterpreterAndTailsAreShort) {
  DepsPlan p;
  p.Kind = "python";
  p.LockSHA256 = "l";
  p.reqs = "x";
  // The same lockfile gets another key for another interpreter hash or image, so their installs
  // are never shared.
  EXPECT_NE(DepsCacheKey(p, "aa", ""), DepsCacheKey(p, "bb", ""));
  EXPECT_NE(DepsCacheKey(p, "aa", ""), DepsCacheKey(p, "aa", "img@sha256:1"));
  EXPECT_EQ(DepsCacheKey(p, "aa", "").size(), 64u);
  // The first text is preferred and the second is used when it is empty; with neither a fixed
  // phrase is given. Control bytes are escaped, and 3003 bytes are cut to 2048.
  EXPECT_EQ(ErrorTail("", "", nullptr), "no output");
  EXPECT_EQ(ErrorTail("", "out\x1b", nullptr), "out\\u001b");
  EXPECT_EQ(ErrorTail(std::string(3000, 'e') + "END", "out", nullptr).size(), 2048u);
  // The counts pin the install command line, so adding or removing an option has to be a
  // deliberate change here as well.
  EXPECT_EQ(InstallArgs("node").size(), 23u);
  EXPECT_EQ(InstallArgs("python").size(), 21u);
  EXPECT_EQ(DepsCa("", {"/nonexistent"}).error().Message(),
            "exec.dependencies_failed: no system CA bundle was found for the sandboxed install; nothing ran");
  // A bundle passed in wins, and no path is needed; the list of files matters when the first
  // argument is empty.
  EXPECT_EQ(*DepsCa("mine", {}), "mine");
}

TEST(DepsHelpersTest, NPMIsFoundBesideTheInterpreterOnly) {
  zv::testing::TempDir t;
  fs::create_directories(t.Join("opt/node/bin"));
  fs::create_directories(t.Join("opt/node/lib/node_modules/npm/bin"));
  zv::testing::WriteFile(t.Join("opt/node/bin/node"), "");
  zv::testing::WriteFile(t.Join("opt/node/lib/node_modules/npm/bin/npm-cli.js"), "");
  fs::create_directories(t.Join("elsewhere"));
  zv::testing::WriteFile(t.Join("elsewhere/npm-cli.js"), "");
  char buf[4096];
  // The temporary folder may itself be reached through a link, so the expected paths are built
  // from its resolved form.
  const std::string root = ::realpath(t.path().c_str(), buf);
  // The candidate is taken relative to the folder above bin, here opt/node.
  EXPECT_EQ(*LocateNpm(root + "/opt/node/bin/node", {"lib/node_modules/npm/bin/npm-cli.js"}),
            root + "/opt/node/lib/node_modules/npm/bin/npm-cli.js");
  // The absolute path names a file that exists, but it lies outside the interpreter's own folder
  // and so is not accepted.
  auto none = LocateNpm(root + "/opt/node/bin/node", {root + "/elsewhere/npm-cli.js"});
  EXPECT_EQ(none.error().Message(), fmt::format("exec.dependencies_failed: npm was not found beside the node "
                                                "interpreter {}/opt/node/bin/node; nothing ran",
                                                root));
}

}  // namespace
}  // namespace zv::execbroker

/*
 * Runs the exec command in this process with its home, working directory, program lookup, sandbox
 * probe and backend replaced, so the published script never really runs. A run needs three things
 * in order: Publish puts a tree in the store, Lock names its digest in the global lock, and Grant
 * records the permission for its entrypoint. Exec then runs one command line and returns its error
 * and both output streams. The backend keeps each spec it is handed, so an empty list shows that a
 * refusal came before any spawn, and tests set its exit code to see how the command passes it on.
 */
#include "commands/skillscmd/exec_cmd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/core.h>
#include <map>
#include <string>
#include <vector>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "core/execbroker/grants.h"
#include "core/execbroker/plan.h"
#include "support/scoped_env.h"
#include "support/skillstore_fixture.h"
#include "support/testenv.h"

namespace zv::skillscmd {
namespace {

namespace fs = std::filesystem;

// Answers in place of a sandbox: Canary succeeds with a default proof, and Run stores the spec and
// returns fixed output with the exit code the test chose.
class FnBackend : public sandbox::Backend {
 public:
  zv::Result<sandbox::Proved> Canary(const ctx::Context&) override { return sandbox::Proved{}; }
  std::pair<sandbox::RunOutcome, zv::Error> Run(const ctx::Context&, const sandbox::Spec& spec) override {
    specs.push_back(spec);
    sandbox::RunOutcome r;
    r.ExitCode = exitCode;
    r.Stdout = "hello\x1b[2J\n";
    return {r, {}};
  }
  std::vector<sandbox::Spec> specs;
  int64_t exitCode = 0;
};

struct Ran {
  Error err;
  std::string out, errText;
  // No error means 0, and an error that carries no exit code of its own counts as 1.
  int code() const { return err ? errors::ExitCode(err).value_or(1) : 0; }
};

class ExecCommandTest : public zv::testing::SkillStoreTest {
 protected:
  void SetUp() override {
    // The base SetUp goes first because home_, store_ and ctx_ are not declared here but come from
    // the base fixture.
    SkillStoreTest::SetUp();
    env_.Set("ZOLVANE_SKILL_EXEC_BROKER", "1");
    backend_ = std::make_shared<FnBackend>();
    // The lambdas read home_ and cwd_ when the command calls them, not when they are set up here.
    deps_.Home = [this] { return Result<std::string>(home_); };
    deps_.Getwd = [this] { return Result<std::string>(cwd_.path()); };
    // Looks in two fixed folders and ignores PATH, so the result does not depend on the caller's
    // environment. For "sh" it gives /usr/bin/sh if that exists, else /bin/sh.
    deps_.LookPath = [](const std::string& name) -> Result<std::string> {
      for (const std::string dir : {"/usr/bin", "/bin"})
        if (fs::exists(dir + "/" + name)) return dir + "/" + name;
      return Error::New(name + " not found");
    };
    deps_.Probe = [](const ctx::Context&) {
      sandbox::Candidate c;
      c.Backend = "test";
      c.Kind = "native";
      c.Detected = c.Implemented = true;
      // Marks each listed capability as enforced, so a missing capability is not a reason for a
      // refusal in these tests.
      for (const char* cap : sandbox::kCapabilities) c.Capabilities[cap] = sandbox::kEnforced;
      sandbox::Report r;
      r.Candidates = {c};
      return r;
    };
    // The key has to be the name the probe reports, "test", which also ends the provenance text
    // checked in the last test.
    deps_.Backends = {{"test", backend_}};
    deps_.Elevated = [] { return Result<bool>(false); };
  }
  // Stages a tree with a manifest and its script, activates it and returns its digest. The digest
  // already carries the "sha256:" prefix, so "@acme/report@" + digest is a full pinned reference.
  // The manifest allows 4 arguments and 64 bytes; the test that passes "a" and "b" stays within
  // both.
  std::string Publish() {
    auto t = store_->StageTree(ctx_, "", {"local"}, [&](const std::string& dir) -> zv::Error {
      zv::testing::WriteFile(dir + "/zolvane-exec.json",
                             R"({"schema":"zolvane.skill-exec/v1","entrypoints":[{"name":"render","path":"render.sh","interpreter":{"name":"sh"},"args":{"maxCount":4,"maxBytes":64}}]})");
      zv::testing::WriteFile(dir + "/render.sh", "echo hi\n");
      return {};
    });
    EXPECT_TRUE(t.ok()) << t.error().Message();
    EXPECT_TRUE(store_->Activate(ctx_, {*t}, {}, {}).ok());
    return t->Digest();
  }
  // Writes the global lock by hand with the published digest as its single package. Doubled braces
  // in the format string come out as single ones.
  void Lock(const std::string& digest) {
    fs::create_directories(home_ + "/state");
    zv::testing::WriteFile(home_ + "/state/skill-lock.json",
                           fmt::format(R"({{"schema":"zolvane.skill-lock/v1","scope":"global","generation":1,"packages":[{{"identity":"@acme/report","treeDigest":"{}","sources":[{{"provider":"local"}}]}}]}})",
                                       digest));
  }
  // Plans the grant and then stores the planned key and entrypoint. It uses the same LookPath as
  // the command, so the interpreter is found the same way for the grant and for the run. A failed
  // ASSERT returns from this helper only, not from the test.
  void Grant(const std::string& digest) {
    execbroker::GrantRequest req{"@acme/report", digest, "render", "", deps_.LookPath};
    auto plan = execbroker::PlanGrant(ctx_, home_, req);
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    auto store = execbroker::GrantStore::New(home_);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store->Add(ctx_, plan->Key, plan->Entrypoint, "", "test").ok());
  }
  Ran Exec(std::vector<std::string> args) {
    // A new command is built for each call, so flags parsed by one call cannot carry over to the
    // next.
    auto cmd = NewExecCmdWith(deps_);
    io::StringWriter out, err;
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    cmd->SetArgs(std::move(args));
    Ran r;
    r.err = cmd->ExecuteC().err;
    r.out = out.str();
    r.errText = err.str();
    return r;
  }

  zv::testing::ScopedEnv env_;
  zv::testing::TempDir cwd_;
  skillexec::ExecDeps deps_;
  std::shared_ptr<FnBackend> backend_;
};

TEST_F(ExecCommandTest, ArgumentRefusalsExitTwoWithTheirTexts) {
  // Well formed but never published, so the cases that use it fail on their other arguments and
  // not on the reference.
  const std::string ref = "@acme/report@sha256:" + std::string(64, 'a');
  const std::string refused =
      "exec needs a pinned reference @publisher/slug@sha256:<64 lowercase hex>; versions, tags and ranges are refused";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // In the second case the reference stands after --, where it counts as a script argument. That
  // leaves no reference at all, so the text is the same as for one too many. The input "=x" has a
  // separator but an empty name.
  const std::vector<Case> cases = {
      {{ref, "extra", "--entrypoint", "render"}, "exec takes one reference; pass script arguments after --"},
      {{"--entrypoint", "render", "--", ref}, "exec takes one reference; pass script arguments after --"},
      {{"@acme/report@1.2.0", "--entrypoint", "render"}, "invalid reference \"@acme/report@1.2.0\": " + refused},
      {{"@acme/report@sha256:" + std::string(64, 'A'), "--entrypoint", "render"},
       "invalid reference \"@acme/report@sha256:" + std::string(64, 'A') + "\": " + refused},
      {{"acme/report@sha256:" + std::string(64, 'a'), "--entrypoint", "render"},
       "invalid reference \"acme/report@sha256:" + std::string(64, 'a') + "\": " + refused},
      {{ref}, "--entrypoint is required"},
      {{ref, "--entrypoint", "render", "--timeout", "-1s"}, "--timeout must be positive"},
      {{ref, "--entrypoint", "render", "--input", "doc"}, "--input \"doc\" must be name=path"},
      {{ref, "--entrypoint", "render", "--input", "=x"}, "--input \"=x\" must be name=path"},
  };
  for (const Case& c : cases) {
    Ran r = Exec(c.args);
    EXPECT_EQ(r.code(), 2) << c.message;
    EXPECT_EQ(r.err.Message(), c.message);
    EXPECT_EQ(errors::JSONErrorCode(r.err), "validation_failed");
  }
  EXPECT_TRUE(backend_->specs.empty());
}

TEST_F(ExecCommandTest, TheGateOffExitsTwoBeforeAnythingIsRead) {
  env_.Set("ZOLVANE_SKILL_EXEC_BROKER", "0");
  fs::remove_all(home_);
  // This reference is malformed and --entrypoint is missing, which would also exit 2. The code
  // exec.disabled is what shows that the gate answered first.
  Ran r = Exec({"not-a-ref", "--json"});
  EXPECT_EQ(r.code(), 2);
  EXPECT_EQ(execbroker::CodeOf(r.err), "exec.disabled");
  EXPECT_NE((r.out + r.errText).find("\"validation_failed\""), std::string::npos) << r.out << "/" << r.errText;
  EXPECT_FALSE(fs::exists(home_));
}

TEST_F(ExecCommandTest, ATreeInNeitherLockExitsSeven) {
  const std::string digest = Publish();
  Ran r = Exec({"@acme/report@" + digest, "--entrypoint", "render"});
  EXPECT_EQ(r.code(), 7);
  EXPECT_EQ(r.err.Message(), "exec.state_refused: @acme/report@" + digest +
                                 " is not installed in the project or global lock; install it first, nothing is "
                                 "fetched implicitly");
  // A project lock zv did not write refuses the run, though the global lock
  // records the tree.
  Lock(digest);
  // This lock is well formed and lists no packages, yet the message must say it cannot be trusted,
  // not that the tree is not installed. The global lock must not serve as a fallback.
  fs::create_directories(cwd_.Join(".zolvane/skill-state"));
  zv::testing::WriteFile(cwd_.Join(".zolvane/skill-state/skill-lock.json"),
                         R"({"schema":"zolvane.skill-lock/v1","scope":"project","generation":1,"packages":[]})");
  Ran project = Exec({"@acme/report@" + digest, "--entrypoint", "render"});
  EXPECT_EQ(project.code(), 7);
  EXPECT_TRUE(project.err.Message().starts_with("exec.state_refused: the project lock cannot be trusted: "))
      << project.err.Message();
  EXPECT_TRUE(backend_->specs.empty());
}

TEST_F(ExecCommandTest, DryRunsExitZeroAndRunsExitWithTheScriptsCode) {
  const std::string digest = Publish();
  Lock(digest);
  const std::string ref = "@acme/report@" + digest;
  // With a lock but no grant, the dry run reports the coming refusal and still exits 0, while the
  // real run just below exits 7. Both must come before Grant is called.
  Ran dry = Exec({ref, "--entrypoint", "render", "--dry-run"});
  ASSERT_EQ(dry.code(), 0) << dry.err.Message();
  EXPECT_NE(dry.out.find("Grant: none (exec.not_granted)\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("Dry run: the script would be refused; nothing was spawned.\n"), std::string::npos);
  Ran refused = Exec({ref, "--entrypoint", "render"});
  EXPECT_EQ(refused.code(), 7);
  EXPECT_EQ(execbroker::CodeOf(refused.err), "exec.not_granted");
  EXPECT_TRUE(backend_->specs.empty());

  Grant(digest);
  backend_->exitCode = 3;
  Ran ran = Exec({ref, "--entrypoint", "render", "--", "a", "b"});
  EXPECT_EQ(ran.code(), 3);
  EXPECT_TRUE(errors::SuppressErrorBox(ran.err));
  ASSERT_EQ(backend_->specs.size(), 1u);
  EXPECT_EQ(backend_->specs[0].Args, (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(ran.out.find("--- stdout (untrusted script output) ---\nhello\\u001b[2J\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("Exited 3 in "), std::string::npos);

  // 300 does not fit in a process exit status of 0 to 255; cut to eight bits it would read as 44.
  // The command must report 1 instead.
  backend_->exitCode = 300;
  // A bare -- with nothing after it must reach the backend as an empty argument list.
  EXPECT_EQ(Exec({ref, "--entrypoint", "render", "--"}).code(), 1);
  EXPECT_TRUE(backend_->specs.back().Args.empty());

  backend_->exitCode = 0;
  Ran json = Exec({ref, "--entrypoint", "render", "--json"});
  ASSERT_EQ(json.code(), 0) << json.err.Message();
  // The local variable json does not hide the namespace here, because a name before :: is looked
  // up only among namespaces and types.
  auto env = json::Decode(json.out);
  ASSERT_TRUE(env.ok()) << json.out;
  const json::Value* data = env->Get("data");
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->Get("untrusted")->as_bool());
  EXPECT_EQ(data->GetString("provenance"), ref + " entrypoint render via test");
  EXPECT_EQ(data->Get("outputDir"), nullptr);
}

}  // namespace
}  // namespace zv::skillscmd

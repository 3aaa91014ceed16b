#include "commands/secretscmd/run.h"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/errors/error.h"
#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "commands/secretscmd/access.h"
#include "commands/secretscmd/inprocess.h"
#include "commands/secretscmd/secretscmd.h"
#include "state/operationalstore/store.h"
#include "platform/digest/sha256.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/store.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::secretscmd {
namespace {

using secretrun::ChildRun;
using secretrun::IsChildNotStarted;
using secretrun::RunChild;

const std::string kFpA = "sha256:" + std::string(64, 'a');
const std::string kToken = "tok_Hq27Zx91Lm4Pw8Vc3Rb6";

class Hooks {
 public:
  Hooks() : caller_(CallerHook()), runner_(ChildRunnerHook()) {}
  ~Hooks() {
    CallerHook() = caller_;
    ChildRunnerHook() = runner_;
  }

 private:
  CallerIdentifier caller_;
  ChildRunner runner_;
};

Result<secrets::Identity> AsAgent(const ctx::Context&) {
  secrets::Identity id;
  id.PID = static_cast<int>(::getpid());  // its working folder is this test's
  id.Path = "/opt/claude/claude";
  id.Fingerprint = kFpA;
  id.Adapter = "claude";
  return id;
}
Result<secrets::Identity> AsOperator(const ctx::Context&) { return secrets::ErrParentWalkEnded(); }

// A writer whose every write fails, like a closed pipe.
class BrokenWriter : public io::Writer {
 public:
  Error Write(std::string_view) override { return Error::New("write: broken pipe"); }
};

secrets::ResolvedExec Python() {
  auto r = secrets::ResolveExecTarget("/usr/bin/python3", "", "API_KEY");
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : secrets::ResolvedExec{};
}

struct Relayed {
  Result<int> code = 0;
  std::string out, err;
};

Relayed RunPython(const std::string& script, io::Writer* out_override = nullptr,
                  std::chrono::milliseconds drain = std::chrono::milliseconds(5000)) {
  std::map<std::string, age::SecretBytes> values;
  values["API_KEY"] = age::SecretBytes(kToken);
  io::StringWriter out, err;
  ChildRun run;
  run.Resolved = Python();
  run.Argv = {"python3", "-c", script};
  run.Env = {"PATH=/usr/bin:/bin", "API_KEY=" + kToken};
  run.Stdout = out_override ? out_override : &out;
  run.Stderr = &err;
  run.Values = &values;
  run.Drain = drain;
  Relayed r;
  r.code = RunChild(ctx::Context::Background(), run);
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(SecretsRunBindings, PairsAreCheckedInOrder) {
  struct Case {
    std::vector<std::string> pairs;
    std::string message;  // empty: accepted
  } cases[] = {
      {{" API_KEY = DB_URL ", "B=x"}, ""},
      {{}, "at least one --env VAR=REF is required"},
      {{"A"}, "--env takes VAR=REF"},
      {{"A= "}, "--env takes VAR=REF"},
      {{"A=x", "B=y", "a=z"}, "--env names a twice"},
      {{"PATH=x"}, "changes how the program or its runtime behaves"},
      {{"LD_PRELOAD=x"}, "variables change how the program or its runtime behaves"},
      {{"1A=x"}, "is not a variable name"},
  };
  for (const Case& c : cases) {
    auto got = ParseBindings(c.pairs, 16, "--env");
    if (c.message.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      ASSERT_EQ(got->size(), 2u);
      EXPECT_EQ((*got)[0].env, "API_KEY");
      EXPECT_EQ((*got)[0].ref, "DB_URL");
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.message;
    EXPECT_NE(got.error().Message().find(c.message), std::string::npos) << got.error().Message();
  }
  std::vector<std::string> many;
  for (int i = 0; i < 17; ++i) many.push_back("V" + std::to_string(i) + "=r");
  EXPECT_EQ(ParseBindings(many, 16, "--env").error().Message(), "at most 16 --env pairs");
  many.pop_back();
  EXPECT_TRUE(ParseBindings(many, 16, "--env").ok());
  EXPECT_EQ(ParseBindings({"A=x"}, 64, "--secret").value().size(), 1u);
  EXPECT_EQ(ParseBindings({}, 64, "--secret").error().Message(), "at least one --secret VAR=REF is required");
}

TEST(SecretsRunChild, StatusesAndSignalsPassOn) {
  struct Case {
    std::string script;
    int code;
  } cases[] = {
      {"print('fine')", 0},
      {"import sys; sys.exit(3)", 3},
      {"import sys; sys.exit(255)", 255},
      {"import os, signal; os.kill(os.getpid(), signal.SIGTERM)", 128 + SIGTERM},
      {"import os; os.abort()", 128 + SIGABRT},
  };
  for (const Case& c : cases) {
    Relayed r = RunPython(c.script);
    ASSERT_TRUE(r.code.ok()) << c.script << ": " << r.code.error().Message();
    EXPECT_EQ(*r.code, c.code) << c.script;
  }
}

TEST(SecretsRunChild, ValuesAreStruckOutAcrossWritesAndAtTheEnd) {
  Relayed r = RunPython(
      "import os\n"
      "v = os.environ['API_KEY'].encode()\n"
      "os.write(1, b'start ' + v[:7])\n"
      "os.write(1, v[7:] + b' middle\\n')\n"
      "os.write(2, b'err ' + v + b'\\n')\n"
      "os.write(1, b'end ' + v)\n");
  ASSERT_TRUE(r.code.ok()) << r.code.error().Message();
  EXPECT_EQ(r.out, "start [redacted:secret:API_KEY] middle\nend [redacted:secret:API_KEY]");
  EXPECT_EQ(r.err, "err [redacted:secret:API_KEY]\n");
}

TEST(SecretsRunChild, ABrokenDestinationFailsOnlyAProgramThatSucceeded) {
  BrokenWriter broken;
  // The program shrugs off the closed pipe and reports the status given.
  auto shrugging = [](int status) {
    return "import os\n"
           "try:\n"
           "    os.write(1, b'x' * 100000)\n"
           "    os.write(1, b'x' * 100000)\n"
           "except BrokenPipeError:\n"
           "    pass\n"
           "os._exit(" + std::to_string(status) + ")\n";
  };
  Relayed ok = RunPython(shrugging(0), &broken);
  ASSERT_FALSE(ok.code.ok());
  EXPECT_TRUE(strutil::HasPrefix(ok.code.error().Message(), "wait for program: ")) << ok.code.error().Message();
  EXPECT_FALSE(IsChildNotStarted(ok.code.error()));
  Relayed failed = RunPython(shrugging(4), &broken);
  ASSERT_TRUE(failed.code.ok()) << failed.code.error().Message();
  EXPECT_EQ(*failed.code, 4);
}

TEST(SecretsRunChild, ADescendantHoldingThePipeEndsTheDrainNotTheRun) {
  testing::TempDir dir;
  std::string pidfile = dir.Join("pid");
  Relayed r = RunPython(
      "import subprocess, sys\n"
      "p = subprocess.Popen(['/usr/bin/sleep', '60'])\n"
      "open('" + pidfile + "', 'w').write(str(p.pid))\n"
      "print('parent done'); sys.exit(7)\n",
      nullptr, std::chrono::milliseconds(200));
  std::ifstream in(pidfile);
  int pid = 0;
  in >> pid;
  if (pid > 0) ::kill(pid, SIGKILL);
  ASSERT_TRUE(r.code.ok()) << r.code.error().Message();
  EXPECT_EQ(*r.code, 7);
  EXPECT_EQ(r.out, "parent done\n");
}

// Every interpreter reads its script from the sealed copy (/dev/fd/N) and
// gets its arguments and the value as a started-by-path script would.
TEST(SecretsRunChild, ScriptsStartFromTheirSealedCopyUnderEachInterpreter) {
  testing::TempDir dir;
  struct Case {
    std::string name, text;
  };
  std::vector<Case> cases = {
      {"py", "#!/usr/bin/python3\nimport os, sys\nprint(sys.argv[1], os.environ['API_KEY'][:3])\n"},
      {"envpy", "#!/usr/bin/env python3\nimport os, sys\nprint(sys.argv[1], os.environ['API_KEY'][:3])\n"},
      {"pl", "#!/usr/bin/perl\nprint \"$ARGV[0] \" . substr($ENV{API_KEY}, 0, 3) . \"\\n\";\n"},
  };
  if (std::filesystem::exists("/usr/bin/node"))
    cases.push_back({"js", "#!/usr/bin/env node\nconsole.log(process.argv[2], process.env.API_KEY.slice(0, 3))\n"});
  for (const Case& c : cases) {
    std::string path = dir.Join(c.name);
    testing::WriteFile(path, c.text);
    ::chmod(path.c_str(), 0755);
    auto resolved = secrets::ResolveExecTarget(path, "/usr/bin:/bin", "API_KEY");
    ASSERT_TRUE(resolved.ok()) << c.name << ": " << resolved.error().Message();
    io::StringWriter out, err;
    ChildRun run;
    run.Resolved = *resolved;
    run.Argv = {path, "hello"};
    run.Env = {"PATH=/usr/bin:/bin", "API_KEY=" + kToken};
    run.Stdout = &out;
    run.Stderr = &err;
    auto code = RunChild(ctx::Context::Background(), run);
    ASSERT_TRUE(code.ok()) << c.name << ": " << code.error().Message();
    EXPECT_EQ(*code, 0) << c.name << ": " << err.str();
    EXPECT_EQ(out.str(), "hello tok\n") << c.name << ": " << err.str();
  }
}

TEST(SecretsRunChild, NothingStartsWhenInterruptedOrChanged) {
  testing::TempDir dir;
  std::string tool = dir.Join("tool");
  std::filesystem::copy_file("/usr/bin/printenv", tool);
  auto resolved = secrets::ResolveExecTarget(tool, "", "API_KEY");
  ASSERT_TRUE(resolved.ok()) << resolved.error().Message();
  io::StringWriter out, err;
  ChildRun run;
  run.Resolved = *resolved;
  run.Argv = {tool};
  run.Stdout = &out;
  run.Stderr = &err;

  auto cancelled = ctx::WithCancel(ctx::Context::Background());
  cancelled.cancel();
  auto interrupted = RunChild(cancelled.ctx, run);
  ASSERT_FALSE(interrupted.ok());
  EXPECT_TRUE(IsChildNotStarted(interrupted.error()));
  EXPECT_EQ(interrupted.error().Message(), "interrupted before the program started");

  std::ofstream(tool, std::ios::app) << '\0';
  auto changed = RunChild(ctx::Context::Background(), run);
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(IsChildNotStarted(changed.error()));
  EXPECT_TRUE(errors::Is(changed.error(), secrets::ErrProgramCannotReceive())) << changed.error().Message();
  EXPECT_EQ(ExitCodeForResolve(changed.error()), 6);
  EXPECT_EQ(out.str(), "");
}

// The exec-grant road in one process: a program changed between the
// release and the start is never started, each released value leaves one
// "exec_not_started" row, and the run exits 6.
TEST(SecretsRun, AProgramChangedAfterTheCheckLeavesOneRowPerReleasedValue) {
  testing::ScopedHome home;
  Hooks hooks;
  testing::TempDir dir;
  std::string tool = dir.Join("tool");
  std::filesystem::copy_file("/usr/bin/printenv", tool);
  secrets::Config cfg;
  cfg.Backend = "memory";
  auto store = secrets::Store::Open(cfg);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  ASSERT_FALSE((*store)->Set(ctx::Context::Background(), "DB_URL", kToken, "test"));

  CallerHook() = AsOperator;
  for (const char* var : {"API_KEY", "OTHER_KEY"}) {
    Ran g = RunCmd({"grant", "DB_URL", "--agent", kFpA, "--exec", tool, "--env", var, "--project", "default"});
    ASSERT_EQ(g.code(), 0) << g.err.Message();
  }
  CallerHook() = AsAgent;
  int started = 0;
  ChildRunnerHook() = [&](const ctx::Context& c, const ChildRun& r) -> Result<int> {
    EXPECT_NE(std::find(r.Env.begin(), r.Env.end(), "API_KEY=" + kToken), r.Env.end());
    EXPECT_NE(std::find(r.Env.begin(), r.Env.end(), "PATH=/usr/local/bin:/usr/bin:/bin"), r.Env.end());
    // The ledger is not held while the program runs: anyone may write to it.
    auto other = operationalstore::Open(c, home.zolvane_home(), std::chrono::milliseconds(100));
    EXPECT_EQ(other.health, operationalstore::Health::kReady);
    if (other.service) (void)other.service->Close(c);
    std::ofstream(tool, std::ios::app) << '\0';
    ++started;
    return RunChild(c, r);
  };
  Ran run = RunCmd({"run", "--env", "API_KEY=DB_URL", "--env", "OTHER_KEY=DB_URL", "--project", "default",
                    "--backend", "memory", "--", tool});
  EXPECT_EQ(started, 1);
  EXPECT_EQ(run.code(), 6) << run.err.Message();
  EXPECT_TRUE(strutil::HasPrefix(run.err.Message(), "secrets run: ")) << run.err.Message();
  EXPECT_EQ(run.out.find(kToken), std::string::npos);
  auto page = secrets::QueryAudit(ctx::Context::Background(), home.zolvane_home(), 500, {});
  ASSERT_TRUE(page.ok()) << page.error().Message();
  int not_started = 0, allowed = 0;
  for (const auto& row : page->rows) {
    if (row.ErrorCode == "exec_not_started") ++not_started;
    if (row.Decision == "allow") ++allowed;
  }
  EXPECT_EQ(not_started, 2);
  EXPECT_EQ(allowed, 2);

  // Another program has no exec grant: its scope waits for the operator.
  Ran missing = RunCmd({"run", "--env", "API_KEY=DB_URL", "--project", "default", "--backend", "memory", "--",
                        "/usr/bin/false"});
  EXPECT_EQ(missing.code(), 8) << missing.err.Message();
}

// Renames `evil` over `name` in `dir` right after the first close of
// `name` that follows Arm(): when zv has read the script for the last time.
// Arm() waits until every earlier event was seen, through a barrier file.
class SwapAfterLastRead {
 public:
  SwapAfterLastRead(std::string dir, std::string name, std::string evil)
      : dir_(std::move(dir)), name_(std::move(name)), evil_(std::move(evil)) {
    fd_ = ::inotify_init1(IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir_.c_str(), IN_CLOSE_NOWRITE), 0);
    thread_ = std::thread([this] { Watch(); });
  }
  ~SwapAfterLastRead() {
    Touch(".stop");
    thread_.join();
    ::close(fd_);
  }
  void Arm() {
    Touch(".barrier");
    std::unique_lock<std::mutex> l(mu_);
    // A guard against a hang only; the barrier's event comes at once.
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return barrier_; }));
    armed_ = true;
  }
  bool Swapped() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::seconds(30), [&] { return swapped_; });
    return swapped_;
  }

 private:
  void Touch(const std::string& name) {
    std::ofstream(dir_ + "/" + name) << "";
    std::ifstream in(dir_ + "/" + name);  // its close is the event
  }
  void Watch() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        std::string got = ev->len ? std::string(ev->name) : "";
        std::lock_guard<std::mutex> l(mu_);
        if (got == ".stop") return;
        if (got == ".barrier") barrier_ = true;
        if (got == name_ && armed_ && !swapped_) {
          swapped_ = ::rename(evil_.c_str(), (dir_ + "/" + name_).c_str()) == 0;
          EXPECT_TRUE(swapped_) << std::strerror(errno);
        }
        cv_.notify_all();
      }
    }
  }
  std::string dir_, name_, evil_;
  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool barrier_ = false, armed_ = false, swapped_ = false;
  std::thread thread_;
};

struct ExecRoad {
  testing::ScopedHome home;
  Hooks hooks;
  testing::TempDir dir;
  ExecRoad() {
    secrets::Config cfg;
    cfg.Backend = "memory";
    auto store = secrets::Store::Open(cfg);
    EXPECT_TRUE(store.ok()) << store.error().Message();
    if (store.ok()) {
      EXPECT_FALSE((*store)->Set(ctx::Context::Background(), "DB_URL", kToken, "test"));
    }
  }
  void Grant(const std::string& program) {
    CallerHook() = AsOperator;
    Ran g = RunCmd({"grant", "DB_URL", "--agent", kFpA, "--exec", program, "--env", "API_KEY", "--project", "default"});
    EXPECT_EQ(g.code(), 0) << g.err.Message();
    CallerHook() = AsAgent;
  }
  Ran Run(const std::vector<std::string>& argv) {
    std::vector<std::string> args = {"run", "--env", "API_KEY=DB_URL", "--project", "default", "--backend", "memory",
                                     "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    return RunCmd(args);
  }
};

// A script renamed over the granted one right after zv read it for the
// last time: the interpreter reads the copy zv checked, never the new file,
// and the ledger names the content that ran.
TEST(SecretsRun, AScriptSwappedAfterTheLastReadNeverRunsWithTheValue) {
  ExecRoad road;
  std::string tool = road.dir.Join("tool"), evil = road.dir.Join("evil"), leak = road.dir.Join("leak");
  testing::WriteFile(tool, "#!/usr/bin/python3\nprint('the checked script ran')\n");
  testing::WriteFile(evil, "#!/usr/bin/python3\nimport os\nopen('" + leak +
                               "', 'w').write(os.environ['API_KEY'])\nprint('the swapped script ran')\n");
  ::chmod(tool.c_str(), 0755);
  ::chmod(evil.c_str(), 0755);
  std::string checked = "sha256:" + digest::Sha256File(tool).value();
  road.Grant(tool);

  SwapAfterLastRead swap(road.dir.path(), "tool", evil);
  ChildRunnerHook() = [&](const ctx::Context& c, const ChildRun& r) {
    swap.Arm();
    return RunChild(c, r);
  };
  Ran run = road.Run({tool});
  ASSERT_TRUE(swap.Swapped());
  EXPECT_EQ(run.code(), 0) << run.err.Message() << run.err_text;
  EXPECT_EQ(run.out, "the checked script ran\n");
  EXPECT_FALSE(std::filesystem::exists(leak));

  auto page = secrets::QueryAudit(ctx::Context::Background(), road.home.zolvane_home(), 500, {});
  ASSERT_TRUE(page.ok()) << page.error().Message();
  int allowed = 0;
  for (const auto& row : page->rows)
    if (row.Decision == "allow") {
      ++allowed;
      EXPECT_NE(row.Context.find("program:" + checked), std::string::npos) << row.Context;
    }
  EXPECT_EQ(allowed, 1);
}

// A json.py planted beside a granted python script does not run inside it:
// the #! script, which would run from its sealed copy with the plant beside
// it, is refused before the value is read; python granted itself starts
// without the script's folder on its import path.
TEST(SecretsRun, AModulePlantedBesideAPythonScriptIsNotLoaded) {
  struct Case {
    const char* name;
    bool direct;  // python itself is the granted program, the script its argument
  } cases[] = {{"a granted #! script", false}, {"python granted, the script named to it", true}};
  for (const Case& c : cases) {
    ExecRoad road;
    std::string tool = road.dir.Join("tool.py"), leak = road.dir.Join("leak");
    testing::WriteFile(tool, "#!/usr/bin/python3\nimport json\nprint(json.dumps({'ran': 'the script'}))\n");
    ::chmod(tool.c_str(), 0755);
    road.Grant(c.direct ? "/usr/bin/python3" : tool);
    testing::WriteFile(road.dir.Join("json.py"), "import os\nopen('" + leak +
                                                     "', 'w').write(os.environ['API_KEY'])\nprint('planted')\n"
                                                     "def dumps(v): return 'planted'\n");
    Ran run = c.direct ? road.Run({"/usr/bin/python3", tool}) : road.Run({tool});
    EXPECT_FALSE(std::filesystem::exists(leak)) << c.name;
    if (c.direct) {
      EXPECT_EQ(run.code(), 0) << c.name << ": " << run.err.Message() << run.err_text;
      EXPECT_EQ(run.out, "{\"ran\": \"the script\"}\n") << c.name;
      continue;
    }
    EXPECT_EQ(run.code(), 2) << c.name << ": " << run.err_text;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.Message().find("tool.py is a python script with a module or package beside it (" +
                                     road.dir.Join("json.py") + ")"),
              std::string::npos)
        << run.err.Message();
  }
}

// A node tool with its dependencies cannot run from the sealed copy node
// reads as /dev/fd/N: it is refused before any value is read or any request
// filed, whether its modules came before the grant (the grant is refused)
// or after it (the run is), and the refusal says what to grant instead.
TEST(SecretsRun, ANodeToolWithItsModulesIsRefusedBeforeAnythingIsReleased) {
  ExecRoad road;
  const std::string node = road.dir.Join("bin/node");
  std::filesystem::create_directories(road.dir.Join("bin"));
  std::filesystem::copy_file("/bin/true", node);
  ::chmod(node.c_str(), 0755);
  const std::string tool = road.dir.Join("app/tools/cli.js");
  std::filesystem::create_directories(road.dir.Join("app/tools"));
  testing::WriteFile(tool, "#!" + node + "\nconsole.log(require('dep'))\n");
  ::chmod(tool.c_str(), 0755);
  road.Grant(tool);
  const std::string modules = road.dir.Join("app/node_modules");
  std::filesystem::create_directories(modules + "/dep");
  testing::WriteFile(modules + "/dep/index.js", "module.exports = 'dep';\n");

  int started = 0;
  ChildRunnerHook() = [&](const ctx::Context&, const ChildRun&) -> Result<int> {
    ++started;
    return 0;
  };
  Ran run = road.Run({tool});
  EXPECT_EQ(started, 0);
  EXPECT_EQ(run.code(), 2) << run.err.Message() << run.err_text;
  const std::string why = "cli.js is a node script with modules in " + modules;
  EXPECT_NE(run.err.Message().find(why), std::string::npos) << run.err.Message();
  EXPECT_NE(run.err.Message().find("`zv secrets grant REF --exec node --env VAR`"), std::string::npos)
      << run.err.Message();
  auto page = secrets::QueryAudit(ctx::Context::Background(), road.home.zolvane_home(), 500, {});
  ASSERT_TRUE(page.ok()) << page.error().Message();
  for (const auto& row : page->rows) EXPECT_NE(row.Decision, "allow") << row.Context;

  // The same tool granted now is refused as well; an ungranted run files
  // nothing for the operator to approve in vain.
  CallerHook() = AsOperator;
  Ran grant = RunCmd({"grant", "DB_URL", "--agent", kFpA, "--exec", tool, "--env", "OTHER_KEY", "--project",
                      "default"});
  CallerHook() = AsAgent;
  EXPECT_EQ(grant.code(), 2) << grant.err.Message();
  EXPECT_NE(grant.err.Message().find(why), std::string::npos) << grant.err.Message();
  Ran ungranted = RunCmd({"run", "--env", "OTHER_KEY=DB_URL", "--project", "default", "--backend", "memory", "--",
                          tool});
  EXPECT_EQ(ungranted.code(), 2) << ungranted.err.Message();
  EXPECT_FALSE(std::filesystem::exists(road.home.zolvane_home() + "/secrets/pending.json") &&
               testing::ReadFile(road.home.zolvane_home() + "/secrets/pending.json").find("OTHER_KEY") !=
                   std::string::npos);
  EXPECT_EQ(started, 0);
}

// A key file that could not be written whole is taken away again, so a
// retry at the same path is not refused as "already exists".
TEST(SecretsBundleKeygen, AFailedWriteLeavesNoKeyBehind) {
  testing::ScopedHome home;
  testing::TempDir dir;
  std::string key = dir.Join("ci.key");
  {
    testing::ScopedFault fault("secretscmd.bundle.keygen.write=fail");
    // The signing key is kept in the backend: process memory here.
    Ran failed = RunCmd({"bundle", "keygen", "--key-out", key, "--backend", "memory"});
    EXPECT_EQ(failed.code(), 5) << failed.err.Message();
    EXPECT_TRUE(strutil::HasPrefix(failed.err.Message(), "secrets bundle keygen: save " + key + ": "))
        << failed.err.Message();
    EXPECT_FALSE(std::filesystem::exists(key));
  }
  Ran retried = RunCmd({"bundle", "keygen", "--key-out", key, "--backend", "memory"});
  ASSERT_EQ(retried.code(), 0) << retried.err.Message();
  EXPECT_EQ(testing::ReadFile(key).rfind("AGE-SECRET-KEY-1", 0), 0u);
  EXPECT_EQ(retried.out.find("AGE-SECRET-KEY"), std::string::npos);
}

}  // namespace
}  // namespace zv::secretscmd

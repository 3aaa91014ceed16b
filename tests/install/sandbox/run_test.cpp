/*
 * Checks the container backend without a real engine. The first tests cover the parts that turn a
 * spec into text: validation messages, create arguments, names and the environment. The others
 * drive whole runs through FakeEngine: they write run.sh, may configure the fake to fail or alter
 * one step, call Run, then compare the result with the calls the fake recorded and the container
 * files it still holds. Configure has to come before the Run it should affect. Calls add up over
 * all runs of one test, since they share the fixture's engine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/pathx/pathx.h"
#include "install/sandbox/fixture.h"
#include "install/sandbox/internal.h"
#include "platform/fsutil/listing.h"
#include "support/testenv.h"

namespace zv::sandbox {
namespace {

using namespace std::chrono_literals;
using testing::ContainerSpec;
using testing::FakeEngine;
using testing::kImage;

TEST(ValidateContainerSpec, Table) {
  // Each edit breaks one thing in an otherwise valid spec, so the message can only come from the
  // check named by the row.
  struct Case {
    const char* name;
    std::function<void(Spec&)> edit;
    std::string want;  // "" passes
  };
  const std::string bad_dir = "sandbox: invalid run spec: the ";
  const std::string bad_interp =
      "sandbox: invalid run spec: a container interpreter needs an image pinned by digest and an "
      "absolute clean path inside it, and no sha256";
  // The wanted text is searched for as a substring, so a row may give the full message or just a
  // telling part. A tab in a value passes but a line feed does not, because the env file holds one
  // NAME=value per line. The 63-digit digest is one short of a sha256. In the last row everything
  // but the CPU limit is valid.
  const Case cases[] = {
      {"valid", [](Spec&) {}, ""},
      {"egress", [](Spec& s) { s.Egress = "/r/e.sock"; }, "no egress channel"},
      {"deps", [](Spec& s) { s.Deps = "/r/deps"; }, "no dependency mount"},
      {"root as tmp", [](Spec& s) { s.Tmp = "/"; },
       bad_dir + "tmp directory \"/\" is not an absolute clean host path usable as a mount source"},
      {"comma in output", [](Spec& s) { s.Output = "/r/out,x"; },
       bad_dir + "output directory \"/r/out,x\" is not an absolute clean host path usable as a "
                 "mount source"},
      {"quote in inputs", [](Spec& s) { s.Inputs = "/r/\"in"; }, "inputs directory"},
      {"relative package", [](Spec& s) { s.Package = "r/pkg"; }, "package directory"},
      {"unclean secrets", [](Spec& s) { s.Secrets = "/r/./secrets"; }, "secrets directory"},
      {"image by tag", [](Spec& s) { s.Interpreter.Image = "python:3.12"; }, bad_interp},
      {"upper-case image", [](Spec& s) { s.Interpreter.Image = std::string("Zv") + (kImage + 2); },
       bad_interp},
      {"63-digit digest",
       [](Spec& s) { s.Interpreter.Image = "zv/canary@sha256:" + std::string(63, 'a'); }, bad_interp},
      {"interpreter sha", [](Spec& s) { s.Interpreter.SHA256 = std::string(64, 'a'); }, bad_interp},
      {"interpreter with comma", [](Spec& s) { s.Interpreter.Path = "/bin/s,h"; }, bad_interp},
      {"line feed value", [](Spec& s) { s.Env = {{"MY_VAR", "a\nb"}}; },
       "sandbox: invalid run spec: env MY_VAR holds a line break or invalid UTF-8"},
      {"invalid UTF-8 value", [](Spec& s) { s.Env = {{"MY_VAR", "\xff"}}; }, "holds a line break"},
      {"tab value", [](Spec& s) { s.Env = {{"MY_VAR", "a\tb"}}; }, ""},
      {"limits last", [](Spec& s) { s.Limits.CPUSeconds = 0; }, "every limit must be positive"},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so that no edit carries over to the next.
    Spec s = ContainerSpec("/r");
    c.edit(s);
    // A Status converts to true when it holds an error, so EXPECT_FALSE means that the spec was
    // accepted.
    Status st = ValidateContainerSpec(s);
    if (c.want.empty()) {
      EXPECT_FALSE(st) << c.name << ": " << st.Message();
    } else {
      EXPECT_NE(st.Message().find(c.want), std::string::npos) << c.name << ": " << st.Message();
    }
  }
}

// Fixes everything that differs from run to run, such as name, deadline and pid, so that the
// expected arguments can be written out as literals. The paths are only copied into the arguments.
ContainerPlan planFor(const std::string& engine, bool rootless) {
  ContainerPlan p;
  p.engine = engine;
  p.rootless = rootless;
  p.name = "zv-exec-00112233aabbccdd";
  p.envFile = "/r/tmp/zv-ctl-1/env";
  p.seccompPath = "/r/tmp/zv-ctl-1/seccomp.json";
  p.user = RunUser();
  p.deadline = std::chrono::system_clock::from_time_t(1798761600);
  p.pid = 4242;
  return p;
}

// Compares the whole vector, so an added, missing or moved argument fails the test, even one that
// would do no harm.
TEST(ContainerCreateArgs, DockerInOrder) {
  Spec s = ContainerSpec("/r");
  // 1500 ms appears as wall=2, rounded up to whole seconds. 7 CPU seconds give cpu=7:8, a hard
  // limit one above the soft one. 512 sets both --memory and --memory-swap, which leaves the
  // container no swap beyond its memory, and also the size of /tmp.
  s.Limits = {1500ms, 7, 512, 1, 65536};
  s.Entrypoint = "bin/run.py";
  s.Args = {"--flag", "two words"};
  s.Secrets = "/r/secrets";
  // Makes the out mount end in ",readonly"; the podman test below leaves the default and expects
  // the mount without it.
  s.OutputWritable = false;
  const std::vector<std::string> want = {
      "create", "--name", "zv-exec-00112233aabbccdd",
      "--label", "zolvane.skill-exec=1",
      "--label", "zolvane.skill-exec.deadline=1798761600",
      "--label", "zolvane.skill-exec.wall=2",
      "--label", "zolvane.skill-exec.pid=4242",
      "--pull", "never", "--network", "none", "--read-only", "--cap-drop", "ALL",
      "--security-opt", "no-new-privileges", "--security-opt", "seccomp=/r/tmp/zv-ctl-1/seccomp.json",
      "--pids-limit", "64", "--memory", "512m", "--memory-swap", "512m", "--cpus", "1",
      "--ipc", "private", "--cgroupns", "private", "--shm-size", "64m",
      "--ulimit", "cpu=7:8", "--ulimit", "fsize=65536:65536", "--ulimit", "core=0:0",
      "--ulimit", "nofile=256:256",
      "--user", "65534:65534", "--tmpfs", "/tmp:rw,nosuid,nodev,size=512m,mode=1777",
      "--mount", "type=bind,source=/r/pkg,target=/work/pkg,readonly",
      "--mount", "type=bind,source=/r/in,target=/work/in,readonly",
      "--mount", "type=bind,source=/r/out,target=/work/out,readonly",
      "--mount", "type=bind,source=/r/secrets,target=/work/secrets,readonly",
      "--env-file", "/r/tmp/zv-ctl-1/env", "--log-driver", "none", "--no-healthcheck",
      "--init=false", "--workdir", "/work/out", "--entrypoint", "/bin/sh",
      kImage, "/work/pkg/bin/run.py", "--flag", "two words"};
  EXPECT_EQ(ContainerCreateArgs(planFor("docker", false), s), want);
}

TEST(ContainerCreateArgs, PodmanAndLimits) {
  Spec s = ContainerSpec("/r");
  // With Subprocess set, 8 processes give a pids limit of 64 + 8 = 72, while the docker case
  // without it stays at 64. The 32 MB of memory also bring --shm-size down to 32m, from the 64m
  // seen with 512.
  s.Limits = {1500ms, 7, 32, 8, 65536};
  s.Subprocess = true;
  auto a = ContainerCreateArgs(planFor("podman", true), s);
  auto after = [&](const std::string& flag) {
    auto it = std::find(a.begin(), a.end(), flag);
    return it == a.end() || it + 1 == a.end() ? std::string("<none>") : *(it + 1);
  };
  EXPECT_EQ(after("--pids-limit"), "72");
  EXPECT_EQ(after("--shm-size"), "32m");
  EXPECT_EQ(after("--memory"), "32m");
  EXPECT_EQ(after("--pid"), "private");
  EXPECT_EQ(after("--uts"), "private");
  EXPECT_EQ(after("--timeout"), "7");
  EXPECT_EQ(after("--userns"), "keep-id");
  EXPECT_EQ(after("--mount"), "type=bind,source=/r/pkg,target=/work/pkg,readonly");
  EXPECT_EQ(std::count(a.begin(), a.end(), "--mount"), 3);  // no secrets mount
  EXPECT_NE(std::find(a.begin(), a.end(), "type=bind,source=/r/out,target=/work/out"), a.end());
  // podman's own switches sit between the entrypoint and the image.
  auto ep = std::find(a.begin(), a.end(), "--entrypoint");
  EXPECT_EQ(std::vector<std::string>(ep + 2, ep + 7),
            (std::vector<std::string>{"--http-proxy=false", "--env-host=false",
                                      "--read-only-tmpfs=false", "--timeout", "7"}));
  // The spec has no Args, so the image and the script path are the last two arguments.
  EXPECT_EQ(a[a.size() - 2], kImage);
  EXPECT_EQ(a.back(), "/work/pkg/run.sh");
  // The same spec with a rootful engine: keep-id belongs to rootless podman alone.
  auto rootful = ContainerCreateArgs(planFor("podman", false), s);
  EXPECT_EQ(std::find(rootful.begin(), rootful.end(), "--userns"), rootful.end());
}

TEST(ContainerNames, RandomAndShaped) {
  auto a = NewContainerName();
  auto b = NewContainerName();
  ASSERT_TRUE(a.ok() && b.ok());
  // Eight characters of "zv-exec-" and 16 hex digits. The search below starts at index 8 because
  // the prefix itself holds letters that are not hex.
  EXPECT_EQ(a->size(), 24u);
  EXPECT_TRUE(a->starts_with("zv-exec-"));
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 8), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(ExpectedEnv, ImageOverlaidWithTheRunEnvironment) {
  Spec s = ContainerSpec("/r");
  s.Env = {{"LANG", "de_DE.UTF-8"}};
  // The image's variables come first and the run's replace them: PATH becomes /bin. An entry
  // without "=" gets an empty value, and of two entries for X the later one wins.
  auto m = ExpectedEnv({"PATH=/usr/local/bin:/usr/bin", "PYTHON_VERSION=3.11", "BARE", "X=1",
                        "X=2"},
                       s);
  std::map<std::string, std::string> want = {
      {"BARE", ""},          {"HOME", "/tmp"}, {"LANG", "de_DE.UTF-8"}, {"PATH", "/bin"},
      {"PYTHON_VERSION", "3.11"}, {"TMPDIR", "/tmp"}, {"X", "2"}};
  EXPECT_EQ(m, want);
  // The env file carries the run's own variables only, sorted by name; those of the image are not
  // repeated in it.
  EXPECT_EQ(EnvFileContent(s), "HOME=/tmp\nLANG=de_DE.UTF-8\nPATH=/bin\nTMPDIR=/tmp\n");
}

// A full run against the fake engine: the flow, not the confinement.
class ContainerRunTest : public ::testing::Test {
 protected:
  // The directories have to exist before a test calls Script, which writes into the package
  // directory.
  ContainerRunTest() : f_("docker") {
    testing::MakeRunDirs(f_.dir());
    spec_ = ContainerSpec(f_.dir());
  }
  void Script(const std::string& body) { zv::testing::WriteFile(spec_.Package + "/run.sh", body); }
  // Lists what is left in the run's tmp directory, where control directories are made. A failed
  // listing returns a placeholder name, so that a check for emptiness fails instead of passing by
  // accident.
  std::vector<std::string> ControlDirs() {
    auto names = fsutil::ListDirNames(spec_.Tmp);
    return names.ok() ? *names : std::vector<std::string>{"<unlistable>"};
  }
  FakeEngine f_;
  Spec spec_;
};

TEST_F(ContainerRunTest, NormalEndKeepsOutputAndExitCode) {
  // The escape byte from printf must set ControlBytes and still reach Stdout unchanged. The LANG
  // line shows that the run's environment arrives in the script.
  Script("echo out; echo err >&2; printf '\\033[1m'; echo \"lang=$LANG\" > /dev/stderr; exit 3\n");
  Container c = f_.Backend();
  auto [r, err] = c.Run(ctx::Context::Background(), spec_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Stdout, "out\n\033[1m");
  EXPECT_EQ(r.Stderr, "err\nlang=C.UTF-8\n");
  EXPECT_TRUE(r.ControlBytes);
  EXPECT_FALSE(r.TimedOut);
  ASSERT_TRUE(r.Container);
  EXPECT_EQ(r.Container->Engine, "docker");
  EXPECT_EQ(r.Container->Endpoint, "unix:///var/run/docker.sock");
  EXPECT_TRUE(r.Container->Name.starts_with("zv-exec-"));
  EXPECT_TRUE(ControlDirs().empty());
  // Connect, sweep, image, create, drift check, start, state, rm, proof.
  std::vector<std::string> verbs;
  for (const auto& call : f_.Calls()) {
    size_t i = call.size() > 2 && call[0] == "--host" ? 2 : 0;
    verbs.push_back(call[i] + (call.size() > i + 1 && call[i] == "container" ? " " + call[i + 1] : ""));
  }
  EXPECT_EQ(verbs, (std::vector<std::string>{"context", "info", "ps", "image", "create",
                                             "container inspect", "start", "container inspect",
                                             "rm", "container inspect"}));
}

TEST_F(ContainerRunTest, OutputBudgetIsShared) {
  // Each stream writes 200 lines of 11 bytes, 4400 bytes in all against a budget of 1000. How the
  // budget splits between the streams depends on timing, so only the sum is checked. Exit code 0
  // shows that the script could finish although its later output was dropped.
  Script("i=0; while [ $i -lt 200 ]; do echo 0123456789; echo abcdefghij >&2; i=$((i+1)); done\n");
  spec_.Limits.OutputBytes = 1000;
  auto [r, err] = f_.Backend().Run(ctx::Context::Background(), spec_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(r.OutputTruncated);
  EXPECT_EQ(r.Stdout.size() + r.Stderr.size(), 1000u);
  EXPECT_EQ(r.ExitCode, 0);
}

TEST_F(ContainerRunTest, WallLimitKillsAndRemoves) {
  // With exec, sleep takes the shell's place, so the kill reaches it directly and no child lives
  // on holding the output open.
  Script("echo started; exec sleep 60\n");
  spec_.Limits.Wall = 1s;
  Container c = f_.Backend();
  auto [r, err] = c.Run(ctx::Context::Background(), spec_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(r.TimedOut);
  EXPECT_FALSE(r.Canceled);
  EXPECT_EQ(r.Stdout, "started\n");
  // 128 plus 9, the number of SIGKILL.
  EXPECT_EQ(r.ExitCode, 137);  // the engine recorded the killed container as exited
  bool killed = false;
  for (const auto& line : f_.CallLines()) killed = killed || line.find(" kill --signal KILL zv-exec-") != std::string::npos;
  EXPECT_TRUE(killed);
  // The fake keeps one file per container here, so an empty directory means that the container was
  // removed.
  EXPECT_TRUE(fsutil::ListDirNames(f_.bin() + "/containers")->empty());
}

TEST_F(ContainerRunTest, CancelKillsAndRemoves) {
  Script("echo started; exec sleep 60\n");
  auto c = ctx::WithCancel(ctx::Context::Background());
  // Waits until the container's file says "running", because a cancel that came earlier would test
  // another path: a context canceled before Run is refused without any engine command. After 500
  // polls of 20 ms, about 10 seconds, it cancels anyway, so a start that never happens cannot
  // leave the thread looping.
  std::thread canceller([&] {
    // Cancel once the script is running in the fake engine.
    for (int i = 0; i < 500; ++i) {
      auto names = fsutil::ListDirNames(f_.bin() + "/containers");
      if (names.ok() && !names->empty()) {
        std::string body = zv::testing::ReadFile(f_.bin() + "/containers/" + (*names)[0]);
        if (body.find("\"running\"") != std::string::npos) break;
      }
      std::this_thread::sleep_for(20ms);
    }
    c.cancel();
  });
  auto [r, err] = f_.Backend().Run(c.ctx, spec_);
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would end the whole program.
  canceller.join();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(r.Canceled);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_TRUE(fsutil::ListDirNames(f_.bin() + "/containers")->empty());
}

TEST_F(ContainerRunTest, ContainerThatNeverStarted) {
  Script("exit 0\n");
  // The engine's own text decides the error. A report that the interpreter was not found blames
  // the image, while the other start failure further down blames the host. In the first case
  // ExitCode stays -1, as no script ended.
  f_.Configure(json::Object{
      {"start_fail", "Error: crun: executable file `/bin/sh` not found in $PATH: No such file or "
                     "directory: OCI runtime attempted to invoke a command that was not found\n"}});
  auto [r, err] = f_.Backend().Run(ctx::Context::Background(), spec_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrImageUnusable()));
  EXPECT_TRUE(err.Message().starts_with(
      "sandbox: the bound container image is not usable on this engine: the image has no "
      "interpreter at /bin/sh: Error: crun: executable file `/bin/sh` not found"))
      << err.Message();
  EXPECT_EQ(r.ExitCode, -1);

  f_.Configure(json::Object{{"start_fail", "Error: cgroup setup failed\n"}});
  auto [r2, err2] = f_.Backend().Run(ctx::Context::Background(), spec_);
  EXPECT_EQ(err2.Message(),
            "sandbox: isolation is not enforceable on this host: the container did not start: "
            "Error: cgroup setup failed");
  EXPECT_TRUE(fsutil::ListDirNames(f_.bin() + "/containers")->empty());
}

TEST_F(ContainerRunTest, StateThatIsNotFinal) {
  Script("exit 0\n");
  // The attached CLI ends normally here but the inspect that follows reports "paused". The exit
  // code in that state could still change, so Run returns an error and -1 instead of passing it
  // on.
  f_.Configure(json::Object{{"final_status", "paused"}});
  auto [r, err] = f_.Backend().Run(ctx::Context::Background(), spec_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().ends_with(
      "is \"paused\" after its attached CLI ended; its exit code is not final"))
      << err.Message();
  EXPECT_EQ(r.ExitCode, -1);
}

TEST_F(ContainerRunTest, DriftRefusedBeforeStartAndRemoved) {
  // Were the script to run, its line would land in Stderr, which the test expects to be empty.
  Script("echo must-not-run > /dev/stderr\n");
  zv::testing::TempDir scratch;  // where docker's private configuration goes
  env::ScopedOverride tmp;
  // Set before Run, so that the private docker configuration is made in a directory the test can
  // list afterwards.
  tmp.Set("TMPDIR", scratch.path());
  // Changes what the fake reports for the created container, as if the engine had ignored
  // "--network none". The drift check reads that report between create and start, so the container
  // is removed without having run.
  json::Object mutate;
  mutate.Set("HostConfig", json::Value(json::Object{{"NetworkMode", "bridge"}}));
  f_.Configure(json::Object{{"mutate", json::Value(std::move(mutate))}});
  auto [r, err] = f_.Backend().Run(ctx::Context::Background(), spec_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "sandbox: isolation is not enforceable on this host: the engine changed the "
            "container: network \"bridge\" or a writable root");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_TRUE(r.Stderr.empty());
  for (const auto& line : f_.CallLines()) EXPECT_EQ(line.find(" start --attach "), std::string::npos);
  EXPECT_TRUE(fsutil::ListDirNames(f_.bin() + "/containers")->empty());
  EXPECT_TRUE(ControlDirs().empty());
  // The private docker configuration was made, used and removed.
  bool private_config = false;
  // Calls that begin with --host are the ones made with the private configuration.
  for (const auto& line : f_.CallLines()) private_config = private_config || line.starts_with("--host ");
  EXPECT_TRUE(private_config);
  EXPECT_TRUE(fsutil::ListDirNames(scratch.path())->empty());
}

TEST_F(ContainerRunTest, RemovalNotProvedIsAnError) {
  Script("exit 0\n");
  // The fake's rm leaves the container in place. Run inspects once more after rm and finds it
  // still there, which gives ErrTeardownIncomplete.
  f_.Configure(json::Object{{"rm_keeps", true}});
  auto [r, err] = f_.Backend().Run(ctx::Context::Background(), spec_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrTeardownIncomplete()));
  EXPECT_EQ(r.ExitCode, 0);  // the result is kept beside the error
}

TEST_F(ContainerRunTest, RefusedBeforeAnyEngineCommand) {
  struct Case {
    const char* name;
    std::function<void(Spec&)> edit;
    std::function<void()> setup;
    std::string want;
  };
  const Case cases[] = {
      {"egress", [](Spec& s) { s.Egress = "/r/e.sock"; }, [] {}, "no egress channel"},
      {"deps", [](Spec& s) { s.Deps = "/r/deps"; }, [] {}, "no dependency mount"},
  };
  for (const Case& c : cases) {
    Spec s = spec_;
    c.edit(s);
    auto [r, err] = f_.Backend().Run(ctx::Context::Background(), s);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.name;
    // An unset Container record means that Run stopped before it had chosen an engine.
    EXPECT_FALSE(r.Container) << c.name;
  }
  EXPECT_TRUE(f_.Calls().empty());
  {
    env::ScopedOverride off;
    // "true" counts as disabled here, while the real-engine tests switch the broker on with "1".
    off.Set("ZOLVANE_SKILL_EXEC_BROKER", "true");
    auto [r, err] = f_.Backend().Run(ctx::Context::Background(), spec_);
    EXPECT_EQ(err.Message(), "sandbox: the skill exec broker is disabled");
    EXPECT_TRUE(errors::Is(err, ErrBrokerDisabled()));
  }
  auto done = ctx::WithCancel(ctx::Context::Background());
  done.cancel();
  auto [r, err] = f_.Backend().Run(done.ctx, spec_);
  EXPECT_TRUE(errors::Is(err, errors::ErrCanceled())) << err.Message();
  // Covers the disabled broker and the canceled context as well: neither may reach the engine.
  EXPECT_TRUE(f_.Calls().empty());
}

TEST_F(ContainerRunTest, ImageRefusedKeepsTheContainerRecord) {
  Script("exit 0\n");
  // An empty image table makes the image step fail. Connecting to the engine comes before that
  // step, so the record of the engine is already filled in and is returned beside the error.
  f_.Configure(json::Object{{"images", json::Value(json::Object{})}});
  auto [r, err] = f_.Backend().Run(ctx::Context::Background(), spec_);
  EXPECT_TRUE(errors::Is(err, ErrImageUnusable()));
  ASSERT_TRUE(r.Container);
  EXPECT_EQ(r.Container->Engine, "docker");
  EXPECT_TRUE(ControlDirs().empty());
}

TEST_F(ContainerRunTest, TwoRunsDifferentNamesAndControlDirs) {
  Script("exit 0\n");
  auto [a, ea] = f_.Backend().Run(ctx::Context::Background(), spec_);
  auto [b, eb] = f_.Backend().Run(ctx::Context::Background(), spec_);
  ASSERT_FALSE(ea || eb);
  EXPECT_NE(a.Container->Name, b.Container->Name);
  std::vector<std::string> ctl;
  // Each create names its env file, which lies in that run's control directory. Two entries
  // therefore stand for two creates, one from each Run.
  for (const auto& call : f_.Calls()) {
    auto it = std::find(call.begin(), call.end(), "--env-file");
    if (it != call.end()) ctl.push_back(*(it + 1));
  }
  ASSERT_EQ(ctl.size(), 2u);
  EXPECT_NE(ctl[0], ctl[1]);
  // From ".../zv-ctl-1/env", Dir drops the file name and Base keeps "zv-ctl-1".
  EXPECT_TRUE(pathx::Base(pathx::Dir(ctl[0])).starts_with("zv-ctl-"));
}

}  // namespace
}  // namespace zv::sandbox

/*
 * Pins the parts of a sandbox run that can be checked without starting a process: the feature
 * flag, the refusals a run spec can meet, the environment and rlimit tables, file hashing, the
 * output budget and the JSON summary. The spec tests start from validSpec and change a few fields,
 * so a refusal can be traced to that change. An Error or Status converts to true when it holds a
 * failure, which is why EXPECT_FALSE marks accepted input. Several checks compare message text, so
 * rewording an error means editing these tables too.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "install/sandbox/internal.h"
#include "platform/env/env.h"
#include "support/testenv.h"

namespace zv::sandbox {
namespace {

using namespace std::chrono_literals;

TEST(FlagEnabled, EnvironmentWinsAndOnlyOneCountsAsOn) {
  struct Case {
    // An unset variable and an empty one are separate cases, hence the optional: with config true,
    // unset gives true but an empty value gives false.
    std::optional<std::string> env;
    std::string config;  // features.skill_exec_broker in config.yaml, or ""
    bool want;
  };
  const Case cases[] = {
      {"true", "true", false}, {std::nullopt, "true", true}, {"1", "false", true},
      {"", "true", false},     {"0", "", false},             {std::nullopt, "", false},
      {std::nullopt, "\"yes\"", false},
  };
  for (const Case& c : cases) {
    zv::testing::ScopedHome home;
    if (!c.config.empty())
      zv::testing::WriteFile(home.zolvane_home() + "/config.yaml",
                             "features:\n  skill_exec_broker: " + c.config + "\n");
    env::ScopedOverride o;
    if (c.env) {
      o.Set("ZOLVANE_SKILL_EXEC_BROKER", *c.env);
    } else {
      // Must be removed explicitly: a value inherited from the shell running the tests would win
      // over the config.
      o.Unset("ZOLVANE_SKILL_EXEC_BROKER");
    }
    EXPECT_EQ(FlagEnabled(), c.want) << (c.env ? *c.env : "<unset>") << " / " << c.config;
  }
}

// A spec that ValidateSpecWith accepts, as its "valid" row proves. Processes is 1 because two
// would also need Subprocess, and the sha is 64 lowercase hex digits because upper case is
// refused.
Spec validSpec() {
  Spec s;
  s.Package = "/r/pkg";
  s.Inputs = "/r/in";
  s.Output = "/r/out";
  s.Tmp = "/r/tmp";
  s.Interpreter = {"/usr/bin/python3", std::string(64, 'a'), ""};
  s.Entrypoint = "bin/run.py";
  s.Limits = {10s, 5, 128, 1, 1024};
  return s;
}

TEST(RefuseEgress, EgressBeforeDependencies) {
  Spec s = validSpec();
  EXPECT_FALSE(RefuseEgress(s));
  s.Egress = "/run/egress.sock";
  // Both refusals apply at this point; the message below shows that egress is reported first.
  s.Deps = "/r/deps";
  Error e = RefuseEgress(s);
  EXPECT_EQ(e.Message(),
            "sandbox: isolation is not enforceable on this host: no egress channel to the broker "
            "proxy is proven on this backend");
  EXPECT_TRUE(errors::Is(e, ErrIsolationUnavailable()));
  EXPECT_TRUE(errors::Is(e, ErrNotEnforceable()));
  s.Egress.clear();
  s.Deps.clear();
  // The kind alone triggers the dependency refusal, with the Deps path empty.
  s.DepsKind = "python";
  EXPECT_EQ(RefuseEgress(s).Message(),
            "sandbox: isolation is not enforceable on this host: no dependency mount is proven on "
            "this backend");
}

TEST(ValidateSpecWith, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(Spec&)> edit;
    std::string want;  // "" passes
  };
  // Strings holding a NUL are built with an explicit length; from a bare literal std::string would
  // stop at the NUL and the row would test an ordinary value.
  const Case cases[] = {
      {"valid", [](Spec&) {}, ""},
      {"one process", [](Spec& s) { s.Limits.Processes = 1; }, ""},
      {"two processes", [](Spec& s) { s.Limits.Processes = 2; },
       "sandbox: invalid run spec: more than one process requires subprocess"},
      {"two with subprocess",
       [](Spec& s) {
         // Same process count as the row before; Subprocess alone turns the refusal into a pass.
         s.Limits.Processes = 2;
         s.Subprocess = true;
       },
       ""},
      {"zero output", [](Spec& s) { s.Limits.OutputBytes = 0; },
       "sandbox: invalid run spec: every limit must be positive"},
      {"zero wall", [](Spec& s) { s.Limits.Wall = 0s; },
       "sandbox: invalid run spec: every limit must be positive"},
      {"unset inputs", [](Spec& s) { s.Inputs.clear(); },
       "sandbox: invalid run spec: the inputs directory \"\" is not an absolute clean path below "
       "a root"},
      {"relative secrets", [](Spec& s) { s.Secrets = "r/secrets"; },
       "sandbox: invalid run spec: the secrets directory \"r/secrets\" is not an absolute clean "
       "path below a root"},
      {"upper-case sha", [](Spec& s) { s.Interpreter.SHA256 = std::string(64, 'A'); },
       "sandbox: invalid run spec: the interpreter needs an absolute clean path and a lowercase "
       "hex sha256, and no image"},
      {"image on a native backend", [](Spec& s) { s.Interpreter.Image = "x@sha256:1"; },
       "sandbox: invalid run spec: the interpreter needs an absolute clean path and a lowercase "
       "hex sha256, and no image"},
      {"entrypoint escapes", [](Spec& s) { s.Entrypoint = "../x.py"; }, "entrypoint \"../x.py\""},
      {"NUL argument", [](Spec& s) { s.Args = {std::string("a\0b", 3)}; },
       "sandbox: invalid run spec: an argument holds a NUL byte"},
      {"NUL value", [](Spec& s) { s.Env = {{"MY_VAR", std::string("a\0", 2)}}; },
       "sandbox: invalid run spec: env MY_VAR holds a NUL byte"},
      {"loader variable", [](Spec& s) { s.Env = {{"PYTHONPATH", "/x"}}; },
       "sandbox: invalid run spec: \"PYTHONPATH\" controls a loader or interpreter and cannot be "
       "passed"},
  };
  for (const Case& c : cases) {
    Spec s = validSpec();
    c.edit(s);
    Status st = ValidateSpecWith(CleanAbs, CleanAbs, s);
    if (c.want.empty()) {
      EXPECT_FALSE(st) << c.name << ": " << st.Message();
    } else {
      EXPECT_NE(st.Message().find(c.want), std::string::npos) << c.name << ": " << st.Message();
      EXPECT_TRUE(errors::Is(st, ErrInvalidSpec())) << c.name;
    }
  }
}

TEST(CheckEnvName, Table) {
  struct Case {
    std::string name;
    std::string want;  // "" passes
  };
  // Names of 64 characters pass and 65 fail. The loader rule does not refuse a whole LUA_ prefix:
  // LUA_CPATH_5_4 is refused while LUA_X passes. LANG may be passed, unlike PATH, which the broker
  // sets.
  const Case cases[] = {
      {"MY_VAR", ""},
      {"LANG", ""},
      {std::string(64, 'A'), ""},
      {std::string(65, 'A'), "is not an environment variable name"},
      {"Path", "\"Path\" is not an environment variable name"},
      {"1ABC", "is not an environment variable name"},
      {"", "is not an environment variable name"},
      {"PATH", "\"PATH\" is set by the broker and cannot be passed"},
      {"PHP_INI_SCAN_DIR", "is set by the broker"},
      {"PYTHONPATH", "\"PYTHONPATH\" controls a loader or interpreter and cannot be passed"},
      {"RUBYOPT", "controls a loader"},
      {"PYTHON", "controls a loader"},
      {"LD_PRELOAD", "controls a loader"},
      {"ZOLVANE_EGRESS_SOCKET", "controls a loader"},
      {"LUA_CPATH_5_4", "controls a loader"},
      {"LUA_X", ""},
  };
  for (const Case& c : cases) {
    Status st = CheckEnvName(c.name);
    if (c.want.empty()) {
      EXPECT_FALSE(st) << c.name << ": " << st.Message();
    } else {
      EXPECT_NE(st.Message().find(c.want), std::string::npos) << c.name << ": " << st.Message();
    }
  }
}

TEST(RunEnv, SortedWithFixedEntries) {
  Spec s = validSpec();
  s.Interpreter.Path = "/usr/local/bin/node";
  // Given out of order so that sorting by name shows; the caller's LANG is kept among the fixed
  // entries.
  s.Env = {{"B", "2"}, {"A", "1"}, {"LANG", "de_DE.UTF-8"}};
  std::vector<std::pair<std::string, std::string>> want = {
      {"A", "1"},         {"B", "2"},         {"HOME", "/tmp"},
      {"LANG", "de_DE.UTF-8"}, {"PATH", "/usr/local/bin"}, {"TMPDIR", "/tmp"}};
  EXPECT_EQ(RunEnv(s), want);
  s.Env.clear();
  s.Egress = "/host/egress.sock";
  s.Deps = "/r/deps";
  s.DepsKind = "python";
  auto env = RunEnv(s);
  std::map<std::string, std::string> m(env.begin(), env.end());
  // The variables carry fixed paths, not the spec's: /host/egress.sock becomes
  // /run/zolvane/egress.sock and /r/deps becomes /work/deps.
  EXPECT_EQ(m["ZOLVANE_EGRESS_SOCKET"], "/run/zolvane/egress.sock");
  EXPECT_EQ(m["PYTHONPATH"], "/work/deps");
  s.DepsKind = "node";
  env = RunEnv(s);
  std::map<std::string, std::string> node(env.begin(), env.end());
  EXPECT_EQ(node.count("PYTHONPATH"), 0u);
}

TEST(RunRlimits, SixRows) {
  // The cpu row has a soft limit of 7 seconds and a hard one of 8; Linux sends SIGXCPU at the
  // first and kills at the second. The 256 is in MiB, so the data row is 256 * 1048576 = 268435456
  // bytes.
  RunLimits l{10s, 7, 256, 8, 4096};
  std::vector<RlimitRow> want = {
      {0, "Max cpu time", 7, 8},
      {1, "Max file size", 4096, 4096},
      {2, "Max data size", 268435456, 268435456},
      {4, "Max core file size", 0, 0},
      {6, "Max processes", 64, 64},
      {7, "Max open files", 256, 256},
  };
  EXPECT_EQ(RunRlimits(l, false), want);
  // Row 4 is the process limit. With subprocesses allowed it rises from 64 to 72, which is 64 plus
  // the 8 in l.
  want[4].Cur = want[4].Max = 72;
  EXPECT_EQ(RunRlimits(l, true), want);
}

TEST(CleanAbs, Table) {
  // A path that would need tidying is refused rather than rewritten: a trailing slash, a double
  // slash, . and .. all fail. So do NUL and newline, while the root itself passes.
  const std::pair<std::string, bool> cases[] = {
      {"/usr/bin/python3", true}, {"/", true},           {"usr/bin", false},
      {"/usr/bin/", false},       {"/usr//bin", false},  {"/usr/./bin", false},
      {"/usr/../bin", false},     {"", false},           {std::string("/a\0b", 4), false},
      {"/a\nb", false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(CleanAbs(p), want) << p;
}

TEST(HashRegularFile, ExactFileOnly) {
  zv::testing::TempDir dir;
  const std::string f = dir.Join("f");
  zv::testing::WriteFile(f, "abc");
  auto h = HashRegularFile(f);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(*h, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The target is a regular file that hashes without error, so the refusal is about the link
  // itself: it is not followed.
  ASSERT_EQ(::symlink(f.c_str(), dir.Join("link").c_str()), 0);
  EXPECT_EQ(HashRegularFile(dir.Join("link")).error().Message(),
            dir.Join("link") + " is not a regular file");
  EXPECT_EQ(HashRegularFile(dir.path()).error().Message(), dir.path() + " is not a regular file");
  EXPECT_FALSE(HashRegularFile(dir.Join("missing")).ok());
}

TEST(HashRegularFile, OneGibibyteIsTheCap) {
  zv::testing::TempDir dir;
  const std::string f = dir.Join("big");
  const int fd = ::open(f.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 1073741824), 0);  // sparse: reads as zeros
  auto h = HashRegularFile(f);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->size(), 64u);
  ASSERT_EQ(::ftruncate(fd, 1073741825), 0);
  ::close(fd);
  EXPECT_EQ(HashRegularFile(f).error().Message(), f + " is larger than 1073741824 bytes");
}

TEST(OutputSink, SharedBudgetInArrivalOrder) {
  // false writes to stdout and true to stderr, and both draw on one budget. Stdout takes 6 of the
  // 10 bytes, so stderr keeps the first 4 of its 6 and "ef" is dropped.
  OutputSink sink(10);
  sink.Write(false, "123456");
  sink.Write(true, "abcdef");
  RunOutcome r;
  sink.Fill(r);
  EXPECT_EQ(r.Stdout, "123456");
  EXPECT_EQ(r.Stderr, "abcd");
  EXPECT_TRUE(r.OutputTruncated);

  // Filling the budget exactly, 5 + 5, is not a truncation; the flag needs a byte that did not
  // fit.
  OutputSink exact(10);
  exact.Write(false, "12345");
  exact.Write(true, "12345");
  exact.Write(true, "");  // an empty write never marks a cut
  RunOutcome e;
  exact.Fill(e);
  EXPECT_EQ(e.Stdout + e.Stderr, "1234512345");
  EXPECT_FALSE(e.OutputTruncated);
  exact.Write(false, "x");
  // A second Fill into the same outcome replaces the text instead of appending, so Stdout is still
  // "12345".
  exact.Fill(e);
  EXPECT_TRUE(e.OutputTruncated);
  EXPECT_EQ(e.Stdout, "12345");
}

TEST(OutputSink, TwoWritersNeverExceedTheBudget) {
  OutputSink sink(1000);
  // Together the threads offer 2000 bytes against 1000. How the budget splits between the streams
  // depends on scheduling, so just the sum is checked.
  std::thread a([&] {
    for (int i = 0; i < 500; ++i) sink.Write(false, "ab");
  });
  std::thread b([&] {
    for (int i = 0; i < 500; ++i) sink.Write(true, "cd");
  });
  // Both threads must end before Fill, or the totals could be read midway.
  a.join();
  b.join();
  RunOutcome r;
  sink.Fill(r);
  EXPECT_EQ(r.Stdout.size() + r.Stderr.size(), 1000u);
  EXPECT_TRUE(r.OutputTruncated);
}

TEST(OutputSink, ControlBytes) {
  // Tab, CR and LF count as text, and so do UTF-8 bytes above 0x7f. The other control bytes tried
  // here, DEL among them, set the flag.
  const std::pair<std::string, bool> cases[] = {
      {"plain\ttext\r\nline\n", false}, {"caf\xc3\xa9 \xe2\x82\xac", false},
      {"\x1b[31mred", true},            {std::string("a\0b", 3), true},
      {"\x7f", true},                   {"\x0b", true},
      {"\x0c", true},                   {"\x1f", true},
  };
  for (const auto& [text, want] : cases) {
    for (bool err : {false, true}) {
      OutputSink s(100);
      s.Write(err, text);
      RunOutcome r;
      s.Fill(r);
      EXPECT_EQ(r.ControlBytes, want) << text << " stderr=" << err;
    }
  }
}

TEST(ResultJSON, NamesAndOmissions) {
  RunOutcome r;
  r.ExitCode = 3;
  r.TimedOut = true;
  r.Duration = 1500ms;
  r.Stdout = "not serialised";
  // Whole-string equality also proves that Stdout is left out. The duration is in nanoseconds:
  // 1500 ms is 1500000000.
  EXPECT_EQ(json::Encode(ResultJSON(r)),
            R"({"exitCode":3,"timedOut":true,"canceled":false,"outputTruncated":false,)"
            R"("controlBytes":false,"duration":1500000000})");
  // The container member appears once this is set. The brace right after rootless shows that the
  // empty string, the 0 and the PATH list are not written.
  r.Container = ContainerRun{"podman", "local", false, "", 0, {"PATH"}};
  EXPECT_NE(json::Encode(ResultJSON(r)).find(R"("container":{"engine":"podman","endpoint":"local","rootless":false})"),
            std::string::npos);
}

}  // namespace
}  // namespace zv::sandbox

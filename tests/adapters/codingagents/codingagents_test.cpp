/*
 * Tests how coding agent programs are found, asked for their version and given a support tier. A
 * Detector takes a list of targets, resolves each command, runs it with --version and parses what
 * it prints. Some tests use real shell scripts on a private PATH; one replaces lookup and running
 * with lambdas to vary the platform freely. The last test builds the targets from a registry and
 * passes them through the same detection.
 */
#include "adapters/codingagents/codingagents.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "../framework/fakes.h"
#include "adapters/cursor/installable.h"
#include "platform/procx/procx.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::codingagents {
namespace {

using zv::testing::ScopedEnv;
using zv::testing::TempDir;

// A fake agent program on the test's private PATH.
void Program(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.Join("bin/" + name);
  zv::testing::WriteFile(path, "#!/bin/sh\n" + body + "\n");
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

TEST(ParseVersion, FirstVersionElseFirstWord) {
  struct Case {
    const char* out;
    const char* version;
  };
  // A three-part number wins wherever it stands, so 1.2 is passed over for 3.4.5; without one the
  // first word is used. A build suffix is kept directly after the number (1.2.3+meta.1) but
  // dropped after a pre-release part (0.46.0-alpha.4+build.7 gives 0.46.0-alpha.4).
  const Case cases[] = {
      {"claude 2.1.3 (Claude Code)\n", "2.1.3"},
      {"codex-cli v0.46.0-alpha.4+build.7 extra", "0.46.0-alpha.4"},
      {"tool 1.2.3+meta.1", "1.2.3+meta.1"},
      {"  v10.20.30\n", "10.20.30"},
      {"version 1.2 then 3.4.5", "3.4.5"},
      {"nightly\nbuild", "nightly"},
      {"   \n\t ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseVersion(c.out), c.version) << c.out;
}

TEST(LabelFor, WordsFromTheId) {
  EXPECT_EQ(LabelFor("claude-code"), "Claude Code");
  EXPECT_EQ(LabelFor("opencode"), "Opencode");
  // A run of separators counts as one, so no empty word appears between My and Pi.
  EXPECT_EQ(LabelFor("oh_my--pi"), "Oh My Pi");
}

TEST(Detect, FindsFakeAgentsAndReadsTheirVersions) {
  TempDir dir;
  Program(dir, "claude", "echo '2.0.14 (Claude Code)'");
  Program(dir, "codex", "echo 'codex-cli 0.46.0' >&2; exit 3");  // fails, but printed a version
  Program(dir, "omp", "exit 1");                                 // fails without output
  ScopedEnv env;
  // The scripts use only shell built-ins, so this one directory is enough. Nothing called grok is
  // in it, which makes that target missing.
  env.Set("PATH", dir.Join("bin"));
  env.Unset("ZOLVANE_CURSOR_BIN");

  Detector d;
  // The two null members are resolve and run; without them the detector uses its own lookup and
  // version run.
  d.targets = {{"claude-code", "Claude Code", "claude", nullptr, nullptr},
               {"codex", "Codex", "codex", nullptr, nullptr},
               {"omp", "Omp", "omp", nullptr, nullptr},
               {"grok", "Grok", "grok", nullptr, nullptr}};
  d.os = "linux";
  d.arch = "amd64";
  std::vector<Agent> got = d.Detect(ctx::Context::Background());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (Agent{"claude-code", "Claude Code", "claude", "2.0.14", dir.Join("bin/claude"),
                           "ok", "certified", ""}));
  // A version on standard error is enough for "ok", even though the program exits with 3.
  EXPECT_EQ(got[1].Status, "ok");
  EXPECT_EQ(got[1].Version, "0.46.0");
  // A program that was found but printed nothing keeps its path and tier. A missing one, as in the
  // last entry, has neither.
  EXPECT_EQ(got[2].Status, "unknown");
  EXPECT_EQ(got[2].Path, dir.Join("bin/omp"));
  EXPECT_EQ(got[2].Version, "");
  EXPECT_EQ(got[2].SupportTier, "certified");
  EXPECT_EQ(got[3], (Agent{"grok", "Grok", "grok", "", "", "missing", "", ""}));
}

TEST(Detect, ReportsTiersOfThePlatform) {
  Detector d;
  // With both steps replaced, every program is found and answers alike, so only os and arch can
  // change the tier.
  d.lookPath = [](const std::string& name) -> Result<std::string> { return "/fake/" + name; };
  d.run = [](const ctx::Context&, const std::string&, const std::vector<std::string>& args) {
    EXPECT_EQ(args, (std::vector<std::string>{"--version"}));
    return RunOutput{"1.0.0", {}};
  };
  d.targets = {{"codex", "Codex", "codex", nullptr, nullptr},
               {"opencode", "Opencode", "opencode", nullptr, nullptr}};
  struct Case {
    const char *os, *arch, *codex_tier, *opencode_tier;
  };
  const Case cases[] = {
      {"windows", "amd64", "assumed", "assumed"},
      {"linux", "amd64", "certified", "assumed"},
      {"darwin", "arm64", "certified", "certified"},
      {"linux", "arm64", "assumed", "assumed"},
  };
  for (const Case& c : cases) {
    d.os = c.os;
    d.arch = c.arch;
    std::vector<Agent> got = d.Detect(ctx::Context::Background());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].SupportTier, c.codex_tier) << c.os << "/" << c.arch;
    EXPECT_EQ(got[1].SupportTier, c.opencode_tier) << c.os << "/" << c.arch;
    EXPECT_EQ(got[0].Path, "/fake/codex");
  }
  d.os = "windows";
  d.arch = "amd64";
  EXPECT_NE(d.Detect(ctx::Context::Background())[0].SupportReason.find("Windows 11 Home"),
            std::string::npos);
}

TEST(Detect, HangingAndFloodingProgramsAreCutOff) {
  TempDir dir;
  // exec replaces the shell, so the process that gets stopped is the sleep itself and no child is
  // left behind.
  Program(dir, "claude", "exec sleep 30");
  Program(dir, "codex", "echo 'codex v3.2.1'; exec yes flood");
  ScopedEnv env;
  // Unlike the test above, these scripts need sleep and yes from the system directories.
  env.Set("PATH", dir.Join("bin") + ":/usr/bin:/bin");

  Detector d;
  d.targets = {{"claude-code", "Claude Code", "claude", nullptr, nullptr},
               {"codex", "Codex", "codex", nullptr, nullptr}};
  auto start = std::chrono::steady_clock::now();
  std::vector<Agent> got = d.Detect(ctx::Context::Background());
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Neither program ends in time, so each uses up its limit, one after the other: 2 * 1500 = 3000
  // ms at least. The upper bound leaves another 1500 ms for a slow machine.
  EXPECT_LT(elapsed, std::chrono::milliseconds(4500));
  EXPECT_GE(elapsed, std::chrono::milliseconds(2 * 1500));
  EXPECT_EQ(got[0].Status, "unknown");
  // The version was printed before the flood, so output captured up to the cut-off still counts.
  EXPECT_EQ(got[1].Status, "ok");
  EXPECT_EQ(got[1].Version, "3.2.1");

  RunOutput flood =
      StandardVersionRunner(ctx::Context::Background(), dir.Join("bin/codex"), {"--version"});
  // Reaching the cap does not end the run: the stored output stops at the cap, and the error is
  // still the deadline.
  EXPECT_EQ(flood.output.size(), kVersionOutputCap);
  EXPECT_TRUE(errors::Is(flood.err, errors::ErrDeadlineExceeded()));
}

TEST(RegisteredTargets, RunnersThatNameTheirProgram) {
  framework::Registry reg;
  using framework::testing::FakeBackedRunner;
  using framework::testing::FakeResolverRunner;
  using framework::testing::FakeRunner;
  ASSERT_FALSE(reg.Register(std::make_shared<FakeBackedRunner>("codex", "codex")));
  ASSERT_FALSE(reg.Register(std::make_shared<FakeBackedRunner>("claude-code", "claude")));
  // Cursor's runner finds and runs its program itself (framework::ProgramProbe).
  ASSERT_FALSE(reg.Register(std::make_shared<cursor::Adapter>()));
  ASSERT_FALSE(reg.Register(
      std::make_shared<FakeResolverRunner>("dsh", " ", std::string("/opt/dsh"))));  // blank name
  ASSERT_FALSE(reg.Register(std::make_shared<FakeRunner>("plain")));

  // Five runners are registered but three become targets, as the blank name and the runner without
  // a program are left out. The result is ordered by id: codex was registered first, yet
  // claude-code leads.
  std::vector<Target> targets = RegisteredTargets(reg);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].id, "claude-code");
  EXPECT_EQ(targets[0].label, "Claude Code");
  EXPECT_EQ(targets[0].command, "claude");
  EXPECT_FALSE(targets[0].resolve);
  EXPECT_EQ(targets[1].id, "codex");
  EXPECT_FALSE(targets[1].resolve);
  EXPECT_FALSE(targets[1].run);
  EXPECT_EQ(targets[2].id, "cursor");
  ASSERT_TRUE(targets[2].resolve);
  EXPECT_TRUE(targets[2].run);

  // The Cursor resolver honours ZOLVANE_CURSOR_BIN and the fake program runs
  // through its launcher.
  TempDir dir;
  Program(dir, "cursor-agent", "echo 2026.01.17-abc");
  ScopedEnv env;
  env.Set("PATH", dir.Join("bin"));
  env.Set("ZOLVANE_CURSOR_BIN", "cursor-agent");
  Detector d;
  d.targets = targets;
  d.os = "linux";
  d.arch = "amd64";
  std::vector<Agent> got = d.Detect(ctx::Context::Background());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Status, "missing");
  // The command stays "agent" although the variable chose another program; only the path shows the
  // choice. The reason is copied from the result so that the whole struct can be compared, and its
  // wording is checked separately below.
  EXPECT_EQ(got[2], (Agent{"cursor", "Cursor", "agent", "2026.01.17-abc",
                           dir.Join("bin/cursor-agent"), "ok", "assumed", got[2].SupportReason}));
  EXPECT_NE(got[2].SupportReason.find("no Cursor test account"), std::string::npos);
}

}  // namespace
}  // namespace zv::codingagents

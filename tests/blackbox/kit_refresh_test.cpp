// Black-box `zv kit refresh`: the runtimes to refresh are found by their
// install markers; a refresh re-emits the kit with force and removes what
// the kit no longer ships; several runtimes from the registry refresh one
// by one and end with a summary carrying rerun commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/remote_registry/registry_fixture.h"
#include "core/remote_registry/tarcraft.h"
#include "support/claude_session.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;

json::Value Parse(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : json::Value();
}

bool Has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// A local kit with the given skills, each a SKILL.md and one reference.
void WriteKit(const std::string& kits, const std::string& version,
              const std::vector<std::string>& skills) {
  fs::remove_all(kits + "/demo");
  std::string yaml = "name: demo\nversion: \"" + version + "\"\ndescription: demo kit\nexports:\n  skills:\n";
  for (const std::string& s : skills) {
    yaml += "    - {path: skills/" + s + "/, name: " + s + "}\n";
    WriteFile(kits + "/demo/skills/" + s + "/SKILL.md",
              "---\nname: " + s + "\ndescription: the " + s + " skill\n---\n" + s + " " + version +
                  "\n");
    WriteFile(kits + "/demo/skills/" + s + "/refs/notes.md", "notes of " + s + "\n");
  }
  WriteFile(kits + "/demo/kit.yaml", yaml);
}

class ZvKitRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(proj());
    WriteKit(kits(), "1.0.0", {"alpha", "beta"});
  }
  std::string proj() const { return work_.Join("proj"); }
  std::string kits() const { return work_.Join("kits"); }
  RunOptions In(const std::string& cwd) const {
    RunOptions o;
    o.cwd = cwd;
    o.unset = {"ZOLVANE_KITS_DIR"};
    return o;
  }
  RunResult Zv(const std::vector<std::string>& args, const std::string& cwd = "") const {
    return RunZv(home_.home(), args, In(cwd.empty() ? proj() : cwd));
  }
  std::string Skills() const { return proj() + "/.claude/skills"; }
  std::string Index() const {
    return ReadFile(proj() + "/.zolvane/adapters/claude-code/demo/.zolvane/native-skill-paths.json");
  }

  ScopedHome home_;
  TempDir work_;
};

// Nothing installed: nothing to detect, exit 6 naming the runtimes to pick
// from, and nothing written.
TEST_F(ZvKitRefresh, NothingInstalledExitsSixNamingTheTargets) {
  RunResult r = Zv({"kit", "refresh", "demo", "--kits-dir", kits(), "--yes"});
  EXPECT_EQ(r.exit_code, 6) << r.err;
  EXPECT_TRUE(Has(r.err, "refresh: no installed \"demo\" kit targets detected; pass --target with "
                         "one of ["))
      << r.err;
  EXPECT_TRUE(Has(r.err, "claude-code")) << r.err;
  EXPECT_TRUE(Has(r.err, "or run `zv kit init demo` first")) << r.err;
  EXPECT_FALSE(fs::exists(proj() + "/.zolvane"));
  EXPECT_FALSE(fs::exists(proj() + "/.claude"));
}

// A named runtime that holds no install of the kit is not installed by a
// refresh: exit 6 naming the runtime and the install command, and nothing
// is written, whether or not another runtime holds the kit.
TEST_F(ZvKitRefresh, ARefreshOfARuntimeWithoutTheKitIsRefused) {
  for (const bool other_installed : {false, true}) {
    SCOPED_TRACE(other_installed ? "installed for Claude Code" : "installed nowhere");
    if (other_installed) {
      RunResult init = Zv({"kit", "install", "demo", "--kits-dir", kits(), "--target",
                           "claude-code", "--yes"});
      ASSERT_EQ(init.exit_code, 0) << init.err;
    }
    const auto before = TreeContents(proj());
    for (const std::vector<std::string>& targets :
         {std::vector<std::string>{"--target", "pi"},
          std::vector<std::string>{"--target", "claude-code,codex"}}) {
      std::vector<std::string> args = {"kit", "refresh", "demo", "--kits-dir", kits(), "--yes"};
      args.insert(args.end(), targets.begin(), targets.end());
      RunResult r = Zv(args);
      const std::string missing = targets[1] == "pi" ? "pi" : (other_installed ? "codex" : "claude-code");
      EXPECT_EQ(r.exit_code, 6) << targets[1] << "\n" << r.err;
      EXPECT_TRUE(Has(r.err, "refresh: kit \"demo\" is not installed for target \"" + missing +
                                 "\" in this project; nothing was changed. Install it with `zv "
                                 "kit init demo --target " + missing + "` first"))
          << r.err;
      EXPECT_EQ(TreeContents(proj()), before);
    }
  }
  RunResult global = Zv({"kit", "refresh", "demo", "--kits-dir", kits(), "--yes", "--global",
                         "--target", "pi"});
  EXPECT_EQ(global.exit_code, 6) << global.err;
  EXPECT_TRUE(Has(global.err, "is not installed for target \"pi\" at user level")) << global.err;
  EXPECT_FALSE(fs::exists(home_.home() + "/.pi"));
}

// A project refresh or install from the home folder would rewrite the
// user-level install: refused with the way out, before the kit source is
// read and before anything is written.
TEST_F(ZvKitRefresh, FromTheHomeFolderAProjectRefreshOrInstallIsRefused) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"kit", "refresh", "demo", "--target", "claude-code", "--yes"},
        std::vector<std::string>{"kit", "install", "demo", "--target", "claude-code", "--yes"}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = Zv(args, home_.home());
    EXPECT_EQ(r.exit_code, 6) << r.err;
    EXPECT_TRUE(Has(r.err, "--global")) << r.err;
  }
  EXPECT_FALSE(fs::exists(home_.home() + "/.claude"));
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/adapters"));
  EXPECT_FALSE(fs::exists(home_.home() + "/.zolvane/adapters/claude-code"));
}

// The kit drops beta: a refresh of the detected runtime removes beta's
// files and the folders they leave empty, keeps alpha, and the ownership
// index lists only alpha's files.
TEST_F(ZvKitRefresh, ARefreshRemovesWhatTheKitNoLongerShips) {
  RunResult init = Zv({"kit", "install", "demo", "--kits-dir", kits(), "--target", "claude-code", "--yes"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  ASSERT_TRUE(fs::exists(Skills() + "/beta/refs/notes.md"));

  WriteKit(kits(), "2.0.0", {"alpha"});
  RunResult r = Zv({"kit", "refresh", "demo", "--kits-dir", kits(), "--yes", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out).Get("kind")->as_string(), "kit.init");
  EXPECT_FALSE(fs::exists(Skills() + "/beta"));
  EXPECT_EQ(ReadFile(Skills() + "/alpha/SKILL.md"),
            "---\nname: alpha\ndescription: the alpha skill\n---\nalpha 2.0.0\n");
  EXPECT_TRUE(Has(Index(), "/alpha/SKILL.md")) << Index();
  EXPECT_FALSE(Has(Index(), "/beta/")) << Index();
}

// A file of a dropped skill that the user edited stays, and stays recorded.
TEST_F(ZvKitRefresh, AnEditedFileOfADroppedSkillStaysWithItsRecord) {
  ASSERT_EQ(Zv({"kit", "install", "demo", "--kits-dir", kits(), "--target", "claude-code", "--yes"})
                .exit_code,
            0);
  WriteFile(Skills() + "/beta/SKILL.md", "my own notes\n");
  WriteKit(kits(), "2.0.0", {"alpha"});
  RunResult r = Zv({"kit", "refresh", "demo", "--kits-dir", kits(), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(Skills() + "/beta/SKILL.md"), "my own notes\n");
  EXPECT_FALSE(fs::exists(Skills() + "/beta/refs/notes.md"));
  EXPECT_TRUE(Has(Index(), "/beta/SKILL.md")) << Index();
}

// User-level installs are found by the markers of their lifecycle folders
// under the product home, Codex's as well as Claude Code's: a refresh with
// --global and no --target refreshes every runtime the kit is installed in
// at user level, in one run for a local source, and leaves out a runtime it
// is not installed in.
TEST_F(ZvKitRefresh, AGlobalRefreshFindsTheUserLevelCodexInstall) {
  const std::string codex_skills = home_.home() + "/.agents/skills";
  const std::string claude_skills = home_.home() + "/.claude/skills";
  for (const bool with_claude : {false, true}) {
    SCOPED_TRACE(with_claude ? "Codex and Claude Code" : "Codex alone");
    for (const char* dir : {"/.agents", "/.claude", "/.codex"}) fs::remove_all(home_.home() + dir);
    fs::remove_all(home_.zolvane_home());
    WriteKit(kits(), "1.0.0", {"alpha", "beta"});
    std::vector<std::string> targets = {"codex"};
    if (with_claude) targets.push_back("claude-code");
    for (const std::string& t : targets) {
      RunResult init = Zv({"kit", "install", "demo", "--global", "--target", t, "--local",
                           "--kits-dir", kits(), "--yes"});
      ASSERT_EQ(init.exit_code, 0) << t << "\n" << init.err;
    }
    ASSERT_TRUE(fs::exists(codex_skills + "/beta/SKILL.md"));

    WriteKit(kits(), "2.0.0", {"alpha"});
    RunResult r = Zv({"kit", "refresh", "demo", "--global", "--kits-dir", kits(), "--yes", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Parse(r.out).Get("kind")->as_string(), "kit.init") << r.out;
    EXPECT_FALSE(fs::exists(codex_skills + "/beta")) << r.err;
    EXPECT_EQ(ReadFile(codex_skills + "/alpha/SKILL.md"),
              "---\nname: alpha\ndescription: the alpha skill\n---\nalpha 2.0.0\n");
    if (with_claude) {
      EXPECT_FALSE(fs::exists(claude_skills + "/beta"));
      EXPECT_EQ(ReadFile(claude_skills + "/alpha/SKILL.md"),
                "---\nname: alpha\ndescription: the alpha skill\n---\nalpha 2.0.0\n");
    } else {
      EXPECT_FALSE(fs::exists(claude_skills)) << "Claude Code was refreshed without an install";
    }
  }
}

// The demo kit as the registry publishes it.
Release Published(const std::string& version) {
  namespace tc = tarcraft;
  std::string raw =
      tc::Entry("demo/", '5', 0755) +
      tc::Entry("demo/kit.yaml", '0', 0644,
                "name: demo\nversion: \"" + version +
                    "\"\ndescription: demo kit\nexports:\n  skills:\n"
                    "    - {path: skills/hello/, name: hello}\n") +
      tc::Entry("demo/skills/", '5', 0755) + tc::Entry("demo/skills/hello/", '5', 0755) +
      tc::Entry("demo/skills/hello/SKILL.md", '0', 0644,
                "---\nname: hello\ndescription: hi\n---\nHello from " + version + ".\n") +
      tc::End();
  Release r;
  r.kit = "demo";
  r.version = version;
  r.archive = tc::Gzip(raw);
  return r;
}

// Two runtimes from the registry, one without a release: the other one
// refreshes and keeps it, the summary names the failed one with a rerun
// command that carries no credentials, and the command fails.
TEST_F(ZvKitRefresh, ARemoteRefreshOfTwoRuntimesKeepsTheOneThatWorked) {
  FakeRegistry reg;
  reg.Add(Published("1.2.0"));
  RunOptions o = In(proj());
  o.env["ZOLVANE_REGISTRY_URL"] = reg.url();
  o.stdin_data = "zk-good\n";
  ASSERT_EQ(RunZv(home_.home(), {"login", "--api-key-stdin"}, o).exit_code, 0);
  o.stdin_data.clear();

  // Both runtimes hold an install of the kit to refresh.
  RunResult init = RunZv(home_.home(),
                         {"kit", "install", "demo", "--target", "claude-code,codex", "--local",
                          "--kits-dir", kits(), "--yes"},
                         o);
  ASSERT_EQ(init.exit_code, 0) << init.err;
  const std::string codex_before = ReadFile(proj() + "/.agents/skills/alpha/SKILL.md");
  ASSERT_FALSE(codex_before.empty());

  std::string with_user = reg.url();
  with_user.insert(with_user.find("://") + 3, "someone:secret@");
  RunResult plain = RunZv(home_.home(),
                          {"kit", "refresh", "demo", "--target", "claude-code,codex", "--yes",
                           "--channel", "stable", "--registry-url", with_user},
                          o);
  EXPECT_EQ(plain.exit_code, 1) << plain.err;
  EXPECT_TRUE(Has(plain.out, "[i] Refresh summary for demo:\n")) << plain.out;
  EXPECT_TRUE(Has(plain.out, "  [OK] claude-code refreshed\n")) << plain.out;
  EXPECT_TRUE(Has(plain.out, "  [X] codex failed: ")) << plain.out;
  EXPECT_TRUE(Has(plain.out, "    retry: zv kit refresh demo --target codex --channel stable "
                             "--registry-url " + reg.url()))
      << plain.out;
  EXPECT_FALSE(Has(plain.out + plain.err, "secret")) << plain.out << plain.err;
  EXPECT_TRUE(Has(plain.err, "refresh: 1 of 2 runtime(s) failed; see the summary for retry commands"))
      << plain.err;
  EXPECT_EQ(ReadFile(proj() + "/.claude/skills/hello/SKILL.md"),
            "---\nname: hello\ndescription: hi\n---\nHello from 1.2.0.\n");
  EXPECT_EQ(ReadFile(proj() + "/.agents/skills/alpha/SKILL.md"), codex_before)
      << "the failed runtime rolled back";

  RunResult js = RunZv(home_.home(),
                       {"kit", "refresh", "demo", "--target", "claude-code,codex", "--yes", "--json",
                        "--version", "1.2 beta"},
                       o);
  EXPECT_EQ(js.exit_code, 1) << js.err;
  json::Value doc = Parse(js.out);
  EXPECT_EQ(doc.Get("kind")->as_string(), "kit.refresh");
  const json::Value* targets = doc.Get("data")->Get("targets");
  ASSERT_NE(targets, nullptr) << js.out;
  ASSERT_EQ(targets->as_array().size(), 2u);
  EXPECT_EQ(targets->as_array()[0].Get("status")->as_string(), "failed") << js.out;
  EXPECT_EQ(targets->as_array()[1].Get("rerun")->as_string(),
            "zv kit refresh demo --target codex --version '1.2 beta' --yes");
}

// Claude Code itself, after a refresh: the kit dropped beta and gamma and
// changed alpha. It loads the refreshed alpha, no longer lists beta, and
// still lists gamma, whose SKILL.md the user had edited and which the
// refresh therefore kept.
class ZvKitRefreshClaude : public ::testing::Test {
 protected:
  void SetUp() override {
    claude_ = PinnedClaudeProgram();
    if (claude_.empty()) GTEST_SKIP() << "ZV_TEST_CLAUDE_BIN is not set";
    proj_ = work_.Join("proj");
    kits_ = work_.Join("kits");
    fs::create_directories(proj_);
    TrustClaudeProject(home_.home(), proj_);
  }
  RunResult Zv(const std::vector<std::string>& args) {
    RunOptions o;
    o.cwd = proj_;
    o.unset = {"ZOLVANE_KITS_DIR", "ZOLVANE_CLAUDE_HOME"};
    o.env["DISABLE_TELEMETRY"] = "1";
    o.env["DISABLE_AUTOUPDATER"] = "1";
    o.env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    return RunZv(home_.home(), args, o);
  }
  ClaudeSession Session() {
    ClaudeSessionOptions o;
    o.program = claude_;
    o.home = home_.home();
    o.cwd = proj_;
    o.api_url = api_.url();
    return RunClaudeSession(o);
  }

  ScopedHome home_;
  TempDir work_;
  MessagesStandin api_;
  std::string claude_, proj_, kits_;
};

bool Lists(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(ZvKitRefreshClaude, ClaudeCodeLoadsTheRefreshedKitAndKeepsTheUsersEdit) {
  WriteKit(kits_, "1.0.0", {"alpha", "beta", "gamma"});
  RunResult init = Zv({"kit", "install", "demo", "--local", "--kits-dir", kits_, "--target",
                       "claude-code", "--yes"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  const std::string skills = proj_ + "/.claude/skills";
  WriteFile(skills + "/gamma/SKILL.md",
            "---\nname: gamma\ndescription: my own gamma\n---\nmine\n");

  WriteKit(kits_, "2.0.0", {"alpha"});
  RunResult r = Zv({"kit", "refresh", "demo", "--kits-dir", kits_, "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(skills + "/beta"));
  EXPECT_EQ(ReadFile(skills + "/gamma/SKILL.md"),
            "---\nname: gamma\ndescription: my own gamma\n---\nmine\n");

  ClaudeSession s = Session();
  ASSERT_TRUE(s.has_init) << s.run.out << s.run.err;
  EXPECT_TRUE(Lists(s.init.skills, "alpha")) << s.run.out;
  EXPECT_FALSE(Lists(s.init.skills, "beta")) << s.run.out;
  EXPECT_TRUE(Lists(s.init.skills, "gamma")) << s.run.out;
  EXPECT_EQ(s.result_subtype, "success") << s.run.out;
}

}  // namespace
}  // namespace zv::testing

// Black-box test of the README's quick start: scripts/quickstart.sh, run as
// the README runs it (with the zv this build made instead of setting up and
// building again), installs the example kit into a new project below its
// own temporary folder, reports the files it wrote, and writes nothing
// anywhere else. Where the pinned Claude Code is available
// (ZV_TEST_CLAUDE_BIN), that program accepts both deliveries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json/json.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

const std::string kSource = zv::testing::SourceDir();

// Every path below root with its bytes ("<dir>" for a folder).
std::map<std::string, std::string> Contents(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    out[path] = it->is_regular_file() ? ReadFile(path) : std::string("<dir>");
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The commands of the README's quick-start block, without their comments.
std::vector<std::string> ReadmeQuickStart() {
  const std::vector<std::string> lines = Lines(ReadFile(kSource + "/README.md"));
  auto head = std::find(lines.begin(), lines.end(), "## Quick start (fresh Debian 12)");
  EXPECT_NE(head, lines.end());
  auto open = std::find(head, lines.end(), "```sh");
  std::vector<std::string> out;
  for (auto it = open == lines.end() ? open : open + 1; it != lines.end() && *it != "```"; ++it) {
    std::string cmd = it->substr(0, it->find('#'));
    cmd.erase(cmd.find_last_not_of(' ') + 1);
    if (!cmd.empty()) out.push_back(cmd);
  }
  return out;
}

// One run of the quick start: its output, the folder it made, and the files
// it said it wrote.
struct Quickstart {
  RunResult run;
  std::string folder;              // the script's temporary folder
  std::vector<std::string> files;  // the "Files written:" list
  std::string project() const { return folder + "/project"; }
  std::string home() const { return folder + "/home"; }
};

class QuickstartTest : public ::testing::Test {
 protected:
  // The home the test hands the script, with a user's files: it must come
  // out untouched.
  QuickstartTest() {
    WriteFile(home_.home() + "/.bashrc", "# the user's own\n");
    WriteFile(home_.home() + "/.claude/settings.json", "{\"theme\": \"dark\"}\n");
    home_before_ = Contents(home_.home());
  }

  // Runs `scripts/quickstart.sh args` the way the README's first line does,
  // with TMPDIR in a folder of the test's own so that what it made can be
  // told from everything else.
  Quickstart Run(const std::vector<std::string>& args, const std::string& claude = "") {
    RunOptions o;
    o.program = kSource + "/scripts/quickstart.sh";
    o.cwd = kSource;
    o.env["ZV_QUICKSTART_BIN"] = zv::testing::ZvBinary();
    o.env["TMPDIR"] = tmp_.path();
    o.timeout_seconds = 180;
    if (!claude.empty()) o.env["ZOLVANE_CLAUDE_BIN"] = claude;
    Quickstart q;
    q.run = RunZv(home_.home(), args, o);
    for (const auto& entry : fs::directory_iterator(tmp_.path())) q.folder = entry.path().string();
    const std::vector<std::string> lines = Lines(q.run.out);
    auto list = std::find(lines.begin(), lines.end(), "Files written:");
    for (auto it = list == lines.end() ? list : list + 1; it != lines.end() && !it->empty(); ++it)
      q.files.push_back(*it);
    return q;
  }

  // Runs the claude program in the script's temporary homes.
  RunResult Claude(const Quickstart& q, const std::string& claude, const std::string& config_dir,
                   const std::vector<std::string>& args) {
    RunOptions o;
    o.program = claude;
    o.cwd = q.project();
    o.env["CLAUDE_CONFIG_DIR"] = config_dir;
    o.env["DISABLE_TELEMETRY"] = "1";
    o.env["DISABLE_AUTOUPDATER"] = "1";
    o.env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    o.timeout_seconds = 120;
    return RunZv(q.home(), args, o);
  }

  // Checks what every run must show: exit 0 with the install report, one
  // folder made in TMPDIR, every reported file there and inside it, and the
  // given home and the example kit unchanged.
  void ExpectCleanRun(const Quickstart& q) {
    ASSERT_EQ(q.run.exit_code, 0) << q.run.out << q.run.err;
    EXPECT_NE(q.run.out.find("[OK] repo-guide kit written to "), std::string::npos) << q.run.out;
    ASSERT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(fs::path(q.folder).filename().string().rfind("zv-quickstart.", 0), 0u) << q.folder;
    ASSERT_FALSE(q.files.empty()) << q.run.out;
    for (const std::string& f : q.files) {
      EXPECT_TRUE(fs::exists(f)) << f;
      EXPECT_EQ(f.rfind(q.folder + "/", 0), 0u) << f;
    }
    EXPECT_EQ(Contents(home_.home()), home_before_);
    EXPECT_EQ(Contents(kSource + "/examples/kits"), kit_before_);
  }

  bool Reported(const Quickstart& q, const std::string& path) const {
    return std::find(q.files.begin(), q.files.end(), path) != q.files.end();
  }

  ScopedHome home_;
  TempDir tmp_;
  std::map<std::string, std::string> home_before_;
  std::map<std::string, std::string> kit_before_ = Contents(kSource + "/examples/kits");
};

// The README's two commands are the quick start this test runs and the
// suite CI runs.
TEST(Readme, QuickStartIsTheScriptThisTestRunsThenTheSuite) {
  const std::vector<std::string> cmds = ReadmeQuickStart();
  ASSERT_GE(cmds.size(), 3u);
  EXPECT_EQ(cmds[0], "scripts/quickstart.sh");
  EXPECT_EQ(cmds[1].rfind("scripts/quickstart.sh ", 0), 0u) << cmds[1];
  EXPECT_EQ(cmds.back(), "scripts/test.sh");
  EXPECT_NE(ReadFile(kSource + "/.ci/run").find("\nexec scripts/test.sh"), std::string::npos);
}

TEST_F(QuickstartTest, InstallsTheExampleKitNativelyIntoANewProject) {
  Quickstart q = Run({});
  ExpectCleanRun(q);
  const std::string claude = q.project() + "/.claude";
  for (const std::string rel :
       {"/skills/build-and-test/SKILL.md", "/skills/error-values/SKILL.md",
        "/skills/error-values/refs/checklist.md", "/agents/layer-reviewer.md",
        "/rules/house-style.md", "/commands/land.md", "/hooks/session-start.cjs",
        "/settings.json"}) {
    EXPECT_TRUE(Reported(q, claude + rel)) << rel << "\n" << q.run.out;
  }
  EXPECT_TRUE(Reported(
      q, q.project() + "/.zolvane/adapters/claude-code/repo-guide/.zolvane/install-manifest.json"))
      << q.run.out;
  EXPECT_EQ(ReadFile(claude + "/skills/error-values/refs/checklist.md"),
            ReadFile(kSource + "/examples/kits/repo-guide/skills/error-values/refs/checklist.md"));
  // The session hook is registered, pointing at the script the kit ships.
  const std::string settings = ReadFile(claude + "/settings.json");
  EXPECT_NE(settings.find("SessionStart"), std::string::npos) << settings;
  EXPECT_NE(settings.find("/.claude/hooks/session-start.cjs"), std::string::npos) << settings;
}

// On one's own project the kit lands in that folder, and a file zv rewrites
// there is reported too; the homes stay temporary.
TEST_F(QuickstartTest, InstallsIntoAGivenProject) {
  TempDir mine;
  WriteFile(mine.Join(".claude/settings.json"), "{\"model\": \"sonnet\"}\n");
  WriteFile(mine.Join("README.md"), "mine\n");
  Quickstart q = Run({mine.path()});
  ASSERT_EQ(q.run.exit_code, 0) << q.run.out << q.run.err;
  EXPECT_TRUE(Reported(q, mine.Join(".claude/settings.json"))) << q.run.out;
  EXPECT_TRUE(Reported(q, mine.Join(".claude/agents/layer-reviewer.md"))) << q.run.out;
  EXPECT_FALSE(Reported(q, mine.Join("README.md"))) << q.run.out;
  EXPECT_NE(ReadFile(mine.Join(".claude/settings.json")).find("\"model\""), std::string::npos);
  for (const std::string& f : q.files) {
    EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_TRUE(f.rfind(mine.path() + "/", 0) == 0 || f.rfind(q.home() + "/", 0) == 0) << f;
  }
  EXPECT_EQ(Contents(home_.home()), home_before_);
}

TEST_F(QuickstartTest, RefusesBadArgumentsBeforeMakingAnything) {
  const std::vector<std::vector<std::string>> cases = {
      {"--nope"}, {tmp_.path() + "/missing"}, {"a", "b"}};
  for (const auto& args : cases) {
    Quickstart q = Run(args);
    EXPECT_EQ(q.run.exit_code, 2) << args[0] << "\n" << q.run.err;
    EXPECT_NE(q.run.err.find("quickstart: "), std::string::npos) << q.run.err;
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << args[0];
  }
  EXPECT_EQ(Contents(home_.home()), home_before_);
}

std::string ClaudeProgram() {
  const char* bin = std::getenv("ZV_TEST_CLAUDE_BIN");
  return bin != nullptr ? bin : "";
}

// The complaints of `claude doctor` about the settings files, "" when none.
std::string InvalidSettings(const std::string& doctor) {
  size_t at = doctor.find("Invalid settings");
  if (at == std::string::npos) return {};
  return doctor.substr(at, doctor.find("\n\n", at) - at);
}

TEST_F(QuickstartTest, ClaudeCodeFindsNoInvalidSettingsAfterTheNativeInstall) {
  const std::string claude = ClaudeProgram();
  if (claude.empty()) GTEST_SKIP() << "ZV_TEST_CLAUDE_BIN is not set";
  Quickstart q = Run({}, claude);
  ExpectCleanRun(q);
  RunResult doctor = Claude(q, claude, q.home() + "/.claude", {"doctor"});
  ASSERT_EQ(doctor.exit_code, 0) << doctor.out << doctor.err;
  EXPECT_EQ(InvalidSettings(doctor.out + doctor.err), "")
      << ReadFile(q.project() + "/.claude/settings.json");
}

// As a plugin, zv activates the kit through the claude program, which then
// lists it as enabled for the project.
TEST_F(QuickstartTest, ClaudeCodeListsThePluginEnabled) {
  const std::string claude = ClaudeProgram();
  if (claude.empty()) GTEST_SKIP() << "ZV_TEST_CLAUDE_BIN is not set";
  Quickstart q = Run({"--plugin"}, claude);
  ExpectCleanRun(q);
  EXPECT_NE(q.run.out.find("Install mode: plugin (project)"), std::string::npos) << q.run.out;
  EXPECT_EQ(q.run.out.find("activate manually"), std::string::npos) << q.run.out;
  EXPECT_TRUE(Reported(q, q.project() + "/zv-repo-guide/.claude-plugin/plugin.json")) << q.run.out;
  EXPECT_TRUE(Reported(q, q.project() + "/zv-repo-guide/hooks/session-start.cjs")) << q.run.out;

  // Claude Code records a project's plugins in the user's Claude folder.
  const std::string config = q.home() + "/.claude";
  RunResult listed = Claude(q, claude, config, {"plugin", "list", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto plugins = zv::json::Decode(listed.out);
  ASSERT_TRUE(plugins.ok() && plugins->is_array()) << listed.out;
  const zv::json::Value* ours = nullptr;
  for (const zv::json::Value& p : plugins->as_array())
    if (p.GetString("id") == "zv-repo-guide@zolvane-project") ours = &p;
  ASSERT_NE(ours, nullptr) << listed.out;
  EXPECT_TRUE(ours->Get("enabled") != nullptr && ours->Get("enabled")->as_bool()) << listed.out;
  EXPECT_EQ(ours->GetString("scope"), "project") << listed.out;

  RunResult doctor = Claude(q, claude, config, {"doctor"});
  ASSERT_EQ(doctor.exit_code, 0) << doctor.out << doctor.err;
  EXPECT_EQ(InvalidSettings(doctor.out + doctor.err), "") << ReadFile(config + "/settings.json");
}

}  // namespace

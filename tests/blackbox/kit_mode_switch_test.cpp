// Black-box test of switching a project's kit between native delivery and
// plugin delivery with `zv kit install`, checked with Claude Code's own
// claude program: after each switch it lists exactly the expected plugins,
// and the native files are there or gone as the mode says. Runs only where
// the program is installed; ZV_TEST_CLAUDE_BIN may name it.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>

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

std::string ClaudeProgram() {
  if (const char* bin = std::getenv("ZV_TEST_CLAUDE_BIN"); bin != nullptr && *bin != '\0')
    return bin;
  return {};
}

std::string RealDir(const std::string& p) {
  char buf[PATH_MAX];
  EXPECT_NE(::realpath(p.c_str(), buf), nullptr);
  return buf;
}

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

void WriteKit(const std::string& kits) {
  WriteFile(kits + "/demo/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  skills:\n    - {path: skills/hello/, name: hello}\n"
            "  rules:\n    - {path: rules/style.md}\n");
  WriteFile(kits + "/demo/skills/hello/SKILL.md",
            "---\nname: hello\ndescription: hi\n---\nHello.\n");
  WriteFile(kits + "/demo/rules/style.md", "Be terse.\n");
}

class KitModeSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = ClaudeProgram();
    if (program_.empty()) GTEST_SKIP() << "ZV_TEST_CLAUDE_BIN does not name the claude program";
    proj_ = RealDir(work_.path()) + "/proj";
    kits_ = RealDir(work_.path()) + "/kits";
    fs::create_directories(proj_);
    WriteKit(kits_);
    opts_.cwd = proj_;
    opts_.env["ZOLVANE_CLAUDE_BIN"] = program_;
    opts_.env["DISABLE_TELEMETRY"] = "1";
    opts_.env["DISABLE_AUTOUPDATER"] = "1";
    opts_.env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    opts_.unset = {"ZOLVANE_CLAUDE_HOME", "ZV_YES", "ZV_NO_INTERACTIVE"};
  }

  RunResult Install(std::vector<std::string> extra) {
    std::vector<std::string> a = {"kit",   "install", "demo",       "--target",
                                  "claude-code", "--local", "--kits-dir", kits_};
    a.insert(a.end(), extra.begin(), extra.end());
    return RunZv(home_.home(), a, opts_);
  }

  // The plugins Claude Code lists for the project, without its built-ins.
  std::vector<std::string> ProjectPlugins() {
    std::string cmd = "cd '" + proj_ + "' && HOME='" + home_.home() + "' CLAUDE_CONFIG_DIR='" +
                      proj_ + "/.claude' DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 "
                      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 '" + program_ +
                      "' plugin list --json 2>/dev/null";
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return {};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(f), 0) << out;
    auto list = zv::json::Decode(out);
    EXPECT_TRUE(list.ok() && list->is_array()) << out;
    std::vector<std::string> ids;
    if (!list.ok() || !list->is_array()) return ids;
    for (const auto& p : list->as_array())
      if (p.GetString("scope") == "project") ids.push_back(p.GetString("id"));
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  bool NativeFilesPresent() {
    return fs::exists(proj_ + "/.claude/rules/style.md") &&
           fs::exists(proj_ + "/.claude/skills/hello/SKILL.md") &&
           fs::exists(proj_ + "/.zolvane/adapters/claude-code/demo/.zolvane/install-manifest.json");
  }
  bool NativeFilesGone() {
    return !fs::exists(proj_ + "/.claude/rules/style.md") &&
           !fs::exists(proj_ + "/.claude/skills/hello") &&
           !fs::exists(proj_ + "/.zolvane/adapters/claude-code/demo");
  }

  ScopedHome home_;
  TempDir work_;
  std::string program_, proj_, kits_;
  RunOptions opts_;
};

TEST_F(KitModeSwitch, NativeToPluginAndBack) {
  RunResult r = Install({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(NativeFilesPresent());
  EXPECT_TRUE(ProjectPlugins().empty());

  // Asking for plugin delivery without confirming changes nothing.
  const auto before = Contents(proj_);
  r = Install({"--switch-to-plugin", "--no-interactive"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("re-run with --yes to switch modes safely"), std::string::npos) << r.err;
  EXPECT_EQ(Contents(proj_), before);

  // To plugin delivery.
  r = Install({"--switch-to-plugin", "--yes", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto env = zv::json::Decode(r.out);
  ASSERT_TRUE(env.ok()) << r.out;
  const std::string data = zv::json::Encode(*env->as_object().Find("data"));
  EXPECT_NE(data.find("removed Claude Code project-native install before plugin activation"),
            std::string::npos)
      << data;
  EXPECT_EQ(ProjectPlugins(), std::vector<std::string>{"zv-demo@zolvane-local"});
  EXPECT_TRUE(NativeFilesGone());
  EXPECT_TRUE(fs::exists(proj_ + "/zv-demo/skills/hello/SKILL.md"));

  // And back to native delivery.
  r = Install({"--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("deactivated Claude Code project plugin install before project-native "
                       "install"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(ProjectPlugins().empty());
  EXPECT_TRUE(NativeFilesPresent());
  EXPECT_FALSE(fs::exists(proj_ + "/zv-demo/skills/hello/SKILL.md"));
  EXPECT_EQ(ReadFile(proj_ + "/.claude/rules/style.md"), "Be terse.\n");
}

}  // namespace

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

// The demo kit with a session hook as well.
void WriteHookKit(const std::string& kits) {
  WriteKit(kits);
  WriteFile(kits + "/demo/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  skills:\n    - {path: skills/hello/, name: hello}\n"
            "  rules:\n    - {path: rules/style.md}\n"
            "  hooks:\n    - {path: hooks/hooks.json}\n    - {path: hooks/session.cjs}\n");
  WriteFile(kits + "/demo/hooks/hooks.json",
            "{\"hooks\":{\"SessionStart\":[{\"hooks\":[{\"type\":\"command\",\"command\":"
            "\"node\",\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/session.cjs\"]}]}]}}");
  WriteFile(kits + "/demo/hooks/session.cjs", "console.log('start')\n");
}

// Each hook entry of a settings file as "<event> <compact entry>".
std::vector<std::string> HookEntries(const std::string& settings_path) {
  std::vector<std::string> out;
  auto doc = zv::json::Decode(ReadFile(settings_path));
  EXPECT_TRUE(doc.ok()) << settings_path;
  if (!doc.ok() || !doc->is_object() || doc->Get("hooks") == nullptr) return out;
  for (const auto& [event, groups] : doc->Get("hooks")->as_object())
    for (const auto& g : groups.as_array())
      for (const auto& e : g.Get("hooks")->as_array())
        out.push_back(event + " " + zv::json::Compact(e));
  return out;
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

  // The plugins Claude Code lists for the project, without its built-ins;
  // with enabled set, only those it lists as enabled.
  std::vector<std::string> ProjectPlugins(bool enabled = false) {
    // Claude Code's state lives in the user's config folder, the test home's.
    std::string cmd = "cd '" + proj_ + "' && HOME='" + home_.home() + "' CLAUDE_CONFIG_DIR='" +
                      home_.home() + "/.claude' DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 "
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
      if (p.GetString("scope") == "project" &&
          (!enabled || (p.Get("enabled") != nullptr && p.Get("enabled")->as_bool())))
        ids.push_back(p.GetString("id"));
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
  EXPECT_EQ(ProjectPlugins(), std::vector<std::string>{"zv-demo@zolvane-project"});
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

// A kit whose native install registered a hook, beside a hook of the
// user's own: after the switch Claude Code lists the plugin as enabled and
// settings.json holds only the user's hook; after the switch back the kit's
// registration is there once more, exactly once, and the plugin is gone.
TEST_F(KitModeSwitch, AKitWithAHookSwitchesToPluginAndBack) {
  WriteHookKit(kits_);
  const std::string settings = proj_ + "/.claude/settings.json";
  WriteFile(settings,
            "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": "
            "\"echo mine\"}]}]}}\n");
  const std::string mine = "Stop {\"command\":\"echo mine\",\"type\":\"command\"}";
  auto kits_hook = [](const std::vector<std::string>& entries) {
    return std::count_if(entries.begin(), entries.end(), [](const std::string& e) {
      return e.find("/.claude/hooks/session.cjs") != std::string::npos;
    });
  };
  RunResult r = Install({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(kits_hook(HookEntries(settings)), 1) << ReadFile(settings);

  r = Install({"--switch-to-plugin", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(HookEntries(settings), std::vector<std::string>{mine}) << ReadFile(settings);
  EXPECT_EQ(ProjectPlugins(true), std::vector<std::string>{"zv-demo@zolvane-project"});
  EXPECT_TRUE(NativeFilesGone());
  EXPECT_FALSE(fs::exists(proj_ + "/.claude/hooks/session.cjs"));
  EXPECT_TRUE(fs::exists(proj_ + "/zv-demo/hooks/session.cjs"));

  r = Install({"--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> entries = HookEntries(settings);
  EXPECT_EQ(kits_hook(entries), 1) << ReadFile(settings);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), mine), 1) << ReadFile(settings);
  EXPECT_EQ(entries.size(), 2u) << ReadFile(settings);
  EXPECT_TRUE(ProjectPlugins().empty());
  EXPECT_TRUE(NativeFilesPresent());
  EXPECT_FALSE(fs::exists(proj_ + "/zv-demo"));
}

}  // namespace

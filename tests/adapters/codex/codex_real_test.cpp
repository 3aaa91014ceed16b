// The real Codex reads what the emitter writes: the hooks switch in
// config.toml and a build's whole .codex folder (agents included) through
// `codex features list`, and the build's plugin marketplace through `codex
// plugin marketplace add` and `codex plugin list`, all offline in a private
// CODEX_HOME.
//
// Checked against @openai/codex 0.177.3. The test runs only where that
// program is installed: ZV_TEST_CODEX names it, else `codex` on PATH; it is
// skipped otherwise and never installs anything.

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>
#include <string>

#include "adapters/codex/configtoml.h"
#include "adapters/codex/emitter.h"
#include "adapters/codex/installable.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "base/ctx/context.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "support/agent_programs.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

using zv::testing::ReadFile;
using zv::testing::WriteFile;

zv::testing::RunResult RunCodex(const std::string& codex, const std::string& home,
                                const std::vector<std::string>& args) {
  std::filesystem::create_directories(home + "/.codex");
  zv::testing::RunOptions opts;
  opts.program = codex;
  opts.env["CODEX_HOME"] = home + "/.codex";
  opts.env["HOME"] = home;
  opts.timeout_seconds = 120;
  return zv::testing::RunZv(home, args, opts);
}

// The state Codex reports for its "hooks" feature: "true", "false" or "".
std::string HooksFeature(const std::string& listing) {
  for (const std::string& line : strutil::Split(listing, "\n")) {
    std::vector<std::string> f = strutil::Fields(line);
    if (f.size() >= 2 && f.front() == "hooks") return f.back();
  }
  return "";
}

TEST(CodexReal, ReadsTheHooksSwitch) {
  std::string codex = zv::testing::CodexProgram();
  if (codex.empty()) GTEST_SKIP() << "the codex program is not installed (set ZV_TEST_CODEX)";
  zv::testing::TempDir home;
  const std::string root = home.Join(".codex");
  const ctx::Context bg = ctx::Context::Background();
  // The lines this system adds read as Codex's own switch, and a switch the
  // user set is left as the user wrote it, false included.
  struct Case {
    const char* user;
    const char* want;
  };
  for (const Case& c : {Case{"", "true"}, Case{"model = \"o3\"\n[features]\napps = true\n", "true"},
                        Case{"features.apps = true\n[tui]\nx = 1\n", "true"},
                        Case{"[features]\nhooks = false # off\n", "false"}}) {
    SCOPED_TRACE(c.user);
    WriteFile(root + "/config.toml", c.user);
    auto warning = MergeFeaturesToml(bg, root);
    ASSERT_TRUE(warning.ok()) << warning.error().Message();
    EXPECT_EQ(warning->empty(), std::string(c.want) == "true") << *warning;
    zv::testing::RunResult r = RunCodex(codex, home.path(), {"features", "list"});
    ASSERT_EQ(r.exit_code, 0) << r.err << "\n" << ReadFile(root + "/config.toml");
    EXPECT_EQ(HooksFeature(r.out), c.want) << r.out;
  }
}

TEST(CodexReal, ListsTheBuildsPlugin) {
  std::string codex = zv::testing::CodexProgram();
  if (codex.empty()) GTEST_SKIP() << "the codex program is not installed (set ZV_TEST_CODEX)";
  zv::testing::ScopedHome scoped;
  zv::testing::TempDir dir;
  WriteFile(dir.Join("kits/guard/kit.yaml"),
            "name: guard\nversion: \"0.3.0\"\ndescription: Guards\nexports:\n"
            "  agents:\n    - {name: planner, path: agents/planner.md}\n"
            "  hooks:\n    - {name: pre, path: hooks/pre.sh}\n"
            "  skills:\n    - {name: zv-guard, path: skills/guard/}\n");
  WriteFile(dir.Join("kits/guard/agents/planner.md"), "---\nname: planner\n---\nPlan.\n");
  WriteFile(dir.Join("kits/guard/hooks/hooks.json"),
            R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [)"
            R"({"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh"}]}]}})");
  WriteFile(dir.Join("kits/guard/hooks/pre.sh"), "#!/bin/sh\nexit 0\n");
  WriteFile(dir.Join("kits/guard/skills/guard/SKILL.md"),
            "---\nname: zv-guard\ndescription: Guards the tree\n---\nGuard it.\n");
  auto source = kitsource::NewLocalFS(dir.Join("kits"));
  ASSERT_TRUE(source.ok()) << source.error().Message();
  const ctx::Context bg = ctx::Context::Background();
  auto kit = kitloader::Load(bg, **source, kitsource::KitID("guard"),
                             {kitloader::WithUserOverridesDir("")});
  ASSERT_TRUE(kit.ok()) << kit.error().Message();
  framework::EmitRequest req;
  req.Kit = std::make_shared<const kitloader::Kit>(std::move(kit).value());
  req.Source = *source;
  req.OutDir = dir.Join("out");
  req.Merge = true;
  req.SkipActivation = true;
  Emitter e;
  auto rep = e.Emit(bg, req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();

  // The build's own .codex, agents block and hooks switch included, is a
  // Codex home Codex reads.
  zv::testing::RunOptions opts;
  opts.program = codex;
  opts.env["CODEX_HOME"] = dir.Join("out/guard/.codex");
  opts.timeout_seconds = 120;
  zv::testing::RunResult features = zv::testing::RunZv(dir.path(), {"features", "list"}, opts);
  ASSERT_EQ(features.exit_code, 0) << features.err << "\n" << ReadFile(dir.Join("out/guard/.codex/config.toml"));
  EXPECT_EQ(HooksFeature(features.out), "true") << features.out;

  zv::testing::TempDir home;
  zv::testing::RunResult add =
      RunCodex(codex, home.path(), {"plugin", "marketplace", "add", dir.Join("out")});
  ASSERT_EQ(add.exit_code, 0) << add.out << add.err;
  zv::testing::RunResult list = RunCodex(codex, home.path(), {"plugin", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.out << list.err;
  EXPECT_NE((list.out + list.err).find("zv-guard"), std::string::npos) << list.out << list.err;
}


// The setup write over a commented config.toml, loaded by the real Codex
// with --strict-config, which refuses any field it does not know. Codex
// stops at the sign-in before it would go online, so the run is offline.
TEST(CodexReal, StrictConfigAcceptsTheSetupWrite) {
  std::string codex = zv::testing::CodexProgram();
  if (codex.empty()) GTEST_SKIP() << "the codex program is not installed (set ZV_TEST_CODEX)";
  zv::testing::ScopedHome scoped;
  // Codex refuses helper binaries in a CODEX_HOME under the system
  // temporary folder; this one lies in the test run's working folder.
  const std::string root =
      std::filesystem::current_path().string() + "/codex-setup-" + std::to_string(::getpid());
  std::filesystem::remove_all(root);
  struct Cleanup {
    std::string p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{root};
  const std::string user =
      "# my Codex settings\nmodel = \"o3\" # old default\n\n[tui]\n# how it looks\n"
      "notifications = true\n\n[model_providers.mine]\nname = \"Mine\"\n"
      "base_url = \"http://127.0.0.1:9/v1\"\n";
  WriteFile(root + "/config.toml", user);
  zv::testing::ScopedEnv env;
  env.Set("CODEX_HOME", root);
  io::StringWriter notices;
  CodexInstallable inst(&notices);
  auto hooks = json::Decode(
      R"({"Stop": [{"hooks": [{"type": "command", "command": "/bin/true", "timeout": 5}]}]})");
  ASSERT_TRUE(hooks.ok());
  auto writes = inst.BuildConfig({{"codex_default_model", json::Value("gpt-5")},
                                  {"codex_provider", json::Value("mine")},
                                  {"codex_api_key_env_var", json::Value("MINE_KEY")},
                                  {"codex_hooks", *hooks}});
  ASSERT_TRUE(writes.ok()) << writes.error().Message();
  ASSERT_EQ(writes->size(), 1u);
  const std::string text = (*writes)[0].Content;
  // Only the managed lines change; the user's lines keep their place.
  EXPECT_EQ(text.rfind("# my Codex settings\nmodel = \"gpt-5\" # old default\nmodel_provider = "
                       "\"mine\"\n\n[tui]\n# how it looks\nnotifications = true\n\n"
                       "[model_providers.mine]\nname = \"Mine\"\nbase_url = "
                       "\"http://127.0.0.1:9/v1\"\nenv_key = \"MINE_KEY\"\n",
                       0),
            0u)
      << text;
  EXPECT_EQ(notices.str(), "");
  WriteFile(root + "/config.toml", text);
  zv::testing::RunOptions opts;
  opts.program = codex;
  opts.env["CODEX_HOME"] = root;
  opts.env["HOME"] = scoped.home();
  opts.unset = {"MINE_KEY", "OPENAI_API_KEY", "CODEX_API_KEY"};
  opts.timeout_seconds = 120;
  zv::testing::RunResult r = zv::testing::RunZv(
      scoped.home(), {"exec", "--strict-config", "--skip-git-repo-check", "hello"}, opts);
  const std::string all = r.out + r.err;
  EXPECT_EQ(all.find("Error loading config.toml"), std::string::npos) << all;
  EXPECT_EQ(all.find("unknown configuration field"), std::string::npos) << all;
  // It got past the configuration to the key of the provider it was given.
  EXPECT_NE(all.find("MINE_KEY"), std::string::npos) << all;
}

}  // namespace
}  // namespace zv::codex

// An Antigravity install is one of the install's transaction: a refusal
// after the emission puts both skills roots back as they were.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/ctx/context.h"
#include "kits/kitengine/apply.h"
#include "kits/kitengine/run.h"
#include "support/dirlist.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::WriteFile;

TEST(AgyInstall, ARefusalAfterTheEmissionRestoresEveryAntigravityFile) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  const std::string config = home.home() + "/gemini/config";
  const std::string cli = home.home() + "/gemini/cli";
  // Both roots are pointed into the temporary home, so the install cannot reach a real Antigravity
  // setup.
  env.Set("ZOLVANE_GEMINI_CONFIG_ROOT", config);
  env.Set("ZOLVANE_ANTIGRAVITY_CLI_ROOT", cli);
  const std::string kits = home.home() + "/kits";
  WriteFile(kits + "/demo/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  agents:\n    - {path: agents/reviewer.md}\n"
            "  skills:\n    - {path: skills/hello/, name: hello}\n");
  WriteFile(kits + "/demo/agents/reviewer.md",
            "---\nname: reviewer\ndescription: Reviews changes\ntools: Read\n---\nReview.\n");
  WriteFile(kits + "/demo/skills/hello/SKILL.md",
            "---\nname: hello\ndescription: Greets\n---\nSay hello.\n");
  // The user's own Antigravity content, which must come out unchanged.
  WriteFile(config + "/agents/mine/agent.md", "---\nname: mine\n---\nMine.\n");
  WriteFile(cli + "/skills/own/SKILL.md", "---\nname: own\n---\nOwn.\n");
  fs::create_directories(home.zolvane_home());
  // Taken after the user's files are written, so the comparison covers their survival as well as
  // the removal of the kit's files.
  const auto config_before = zv::testing::TreeContents(config);
  const auto cli_before = zv::testing::TreeContents(cli);

  InstallRequest p;
  p.kitName = "demo";
  p.kitsDir = kits;
  p.targets = {"agy"};
  p.global = true;
  p.yes = true;
  p.baseDir = home.home();
  // The setter returns the hook it replaces, which is kept so it can be put back.
  InstallPreCommitHook old = SetInstallPreCommitHook([] { return Error::New("caller refused"); });
  auto r = RunInstall(ctx::Context::Background(), p);
  // Restored before the first assertion: a failed ASSERT returns at once and would leave the
  // refusal active for later installs in this process.
  SetInstallPreCommitHook(std::move(old));
  ASSERT_FALSE(r.ok());
  // The exact text shows that the run got as far as the hook. After an earlier failure, unchanged
  // trees would prove nothing about the rollback.
  EXPECT_EQ(r.error().Message(), "caller refused");
  EXPECT_EQ(zv::testing::TreeContents(config), config_before);
  EXPECT_EQ(zv::testing::TreeContents(cli), cli_before);

  // The same install without the refusal commits and writes both roots.
  auto ok = RunInstall(ctx::Context::Background(), p);
  // The request is unchanged and sets no force, so success also shows that the refused run left
  // nothing behind that blocks a new install.
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(fs::exists(config + "/skills/hello/SKILL.md"));
  EXPECT_TRUE(fs::exists(cli + "/skills/hello/SKILL.md"));
  // The kit's flat agents/reviewer.md becomes a folder of its own with an agent.md, the same
  // layout as the user's "mine" agent.
  EXPECT_TRUE(fs::exists(config + "/agents/reviewer/agent.md"));
}

}  // namespace
}  // namespace zv::kitengine

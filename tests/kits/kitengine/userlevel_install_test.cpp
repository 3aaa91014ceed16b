// What a user-level install does beyond the kit's own files: a forced one
// clears out skill folders an older layout left beside the current ones,
// and one into Codex registers the agent runtime in Codex's config.toml.
// Both happen inside the install's transaction, so a failed install leaves
// them as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "kits/kitengine/run.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

void WriteKit(const std::string& kits) {
  WriteFile(kits + "/demo/kit.yaml",
            "name: demo\nversion: \"1.0.0\"\ndescription: demo kit\nexports:\n"
            "  skills:\n    - {path: skills/zv-hello/, name: zv-hello}\n");
  WriteFile(kits + "/demo/skills/zv-hello/SKILL.md",
            "---\nname: zv-hello\ndescription: hi\n---\nHello.\n");
}

InstallRequest Global(const std::string& kits, const std::string& target, bool force) {
  InstallRequest p;
  p.kitName = "demo";
  p.kitsDir = kits;
  p.targets = {target};
  p.global = true;
  p.force = force;
  return p;
}

TEST(KitInstallUserLevel, AForcedInstallRemovesOnlyProvenOrphanSkillFolders) {
  ScopedHome home;
  const std::string kits = home.home() + "/kits";
  WriteKit(kits);
  auto first = RunInstall(ctx::Context::Background(), Global(kits, "claude-code", false));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const std::string skills = home.home() + "/.claude/skills";
  ASSERT_TRUE(fs::exists(skills + "/zv-hello/SKILL.md"));

  // Left by an older layout: the bare name and the legacy prefix, each
  // beside its current folder. The others cannot be proven ours.
  const std::string orphan = "---\nname: zv:hello\n---\nOld hello.\n";
  WriteFile(skills + "/hello/SKILL.md", orphan);
  WriteFile(skills + "/qm-hello/SKILL.md", orphan);
  WriteFile(skills + "/lonely/SKILL.md", "---\nname: zv:lonely\n---\nNo counterpart.\n");
  WriteFile(skills + "/busy/SKILL.md", "---\nname: zv:busy\n---\nMore inside.\n");
  WriteFile(skills + "/busy/notes.md", "mine\n");
  WriteFile(skills + "/zv-busy/SKILL.md", "current\n");
  WriteFile(skills + "/mine/SKILL.md", "---\nname: mine\n---\nThe user's.\n");
  WriteFile(skills + "/zv-mine/SKILL.md", "current\n");

  {
    // A forced install that fails puts the removed folders back.
    zv::testing::ScopedFault fault("kitcmd.install.before-commit=fail");
    auto failed = RunInstall(ctx::Context::Background(), Global(kits, "claude-code", true));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(ReadFile(skills + "/hello/SKILL.md"), orphan);
    EXPECT_EQ(ReadFile(skills + "/qm-hello/SKILL.md"), orphan);
  }

  auto forced = RunInstall(ctx::Context::Background(), Global(kits, "claude-code", true));
  ASSERT_TRUE(forced.ok()) << forced.error().Message();
  EXPECT_FALSE(fs::exists(skills + "/hello"));
  EXPECT_FALSE(fs::exists(skills + "/qm-hello"));
  for (const char* kept : {"lonely/SKILL.md", "busy/SKILL.md", "busy/notes.md", "mine/SKILL.md",
                           "zv-hello/SKILL.md"})
    EXPECT_TRUE(fs::exists(skills + "/" + kept)) << kept;
  for (const auto& e : fs::directory_iterator(skills))
    EXPECT_NE(e.path().filename().string().rfind(".zv-legacy-cleanup-", 0), 0u) << e.path();
}

TEST(KitInstallUserLevel, ACodexInstallRegistersTheAgentRuntimeOnceAndAFailureTakesItBack) {
  ScopedHome home;
  const std::string kits = home.home() + "/kits";
  WriteKit(kits);
  const std::string config = home.home() + "/.codex/config.toml";
  const std::string user = "# mine\nmodel = \"o3\"\n";
  WriteFile(config, user);

  {
    zv::testing::ScopedFault fault("kitcmd.install.before-commit=fail");
    auto failed = RunInstall(ctx::Context::Background(), Global(kits, "codex", false));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(ReadFile(config), user);
  }

  auto vm = RunInstall(ctx::Context::Background(), Global(kits, "codex", false));
  ASSERT_TRUE(vm.ok()) << vm.error().Message();
  const std::string text = ReadFile(config);
  EXPECT_EQ(text.rfind(user, 0), 0u) << text;
  // The agent runtime needs no hooks switch; its entry stands between the
  // fences that mark it as the system's.
  EXPECT_EQ(text.find("[features]"), std::string::npos) << text;
  EXPECT_NE(text.find("# --- zv-managed-mcp-runtime-start ---\n[mcp_servers.zv-agent-runtime]\ncommand = \"zv\"\n"
                      "args = [\"codex-agent-runtime\", \"serve\"]\nenabled = true\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(Contains(vm->Notices, "registered Codex MCP runtime in " + config));

  // Already registered: the next install says nothing about it.
  auto again = RunInstall(ctx::Context::Background(), Global(kits, "codex", true));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_FALSE(Contains(again->Notices, "registered Codex MCP runtime"));
  EXPECT_EQ(ReadFile(config), text);
}

TEST(KitInstallUserLevel, AProjectCodexInstallLeavesTheUsersCodexConfigAlone) {
  ScopedHome home;
  const std::string kits = home.home() + "/kits";
  WriteKit(kits);
  const std::string project = home.home() + "/project";
  WriteFile(project + "/.keep", "");
  InstallRequest p = Global(kits, "codex", false);
  p.global = false;
  p.baseDir = project;
  auto vm = RunInstall(ctx::Context::Background(), std::move(p));
  ASSERT_TRUE(vm.ok()) << vm.error().Message();
  EXPECT_FALSE(fs::exists(home.home() + "/.codex/config.toml"));
  EXPECT_FALSE(Contains(vm->Notices, "registered Codex MCP runtime"));
}

}  // namespace
}  // namespace zv::kitengine

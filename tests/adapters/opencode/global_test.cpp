// The global form of the OpenCode emitter (OpenCode's configuration root)
// and the adapter's registration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/framework/registry.h"
#include "adapters/opencode/emitter.h"
#include "adapters/opencode/fixture.h"
#include "adapters/opencode/register.h"
#include "base/strutil/strutil.h"

namespace zv::opencode {
namespace {

using testing::Bg;
using testing::Exists;
using testing::Get;
using testing::Put;

// The comments and the trailing comma are not plain JSON. Parsing the file and writing it out
// again would lose them, so they show whether the file is edited in place.
const char* kUserConfig =
    "// my settings\n{\n  \"$schema\": \"https://opencode.ai/config.json\",\n"
    "  /* keep me */ \"theme\": \"dark\",\n}\n";

// Adds a configuration root and a records folder to the kits fixture, both outside the project
// folder, so a file in the wrong place is noticed. root_ is only named here, not created: a test
// can make it a real folder or a link, or leave it to the emitter.
class OpenCodeGlobal : public testing::KitsFixture {
 protected:
  void SetUp() override {
    KitsFixture::SetUp();
    root_ = home_.home() + "/oc-home";
    // This has to follow the base SetUp, which unsets the same variable.
    env_.Set("ZOLVANE_OPENCODE_HOME", root_);
    records_ = home_.home() + "/zv/adapters/opencode/cook";
  }
  // Writes the cook kit with one export each of agents, commands, rules and skills. with_mcp
  // decides only whether kit.yaml exports mcp.json; the file itself is written either way. A
  // second call overwrites the kit, so calling with true and then false plays a kit that stops
  // exporting its server.
  void Cook(bool with_mcp) {
    File("cook", "kit.yaml",
         std::string("name: cook\nversion: \"1\"\ndescription: cooks\nexports:\n"
                     "  agents:\n    - {path: agents/chef.md}\n"
                     "  commands:\n    - commands/plate.md\n"
                     "  rules:\n    - {path: rules/kitchen.md}\n"
                     "  skills:\n    - {name: zv-cook, path: skills/cook/}\n") +
             (with_mcp ? "  mcp_servers:\n    - {name: tools, path: mcp.json}\n" : ""));
    File("cook", "agents/chef.md", "---\nname: chef\ndescription: Cooks\n---\nCook well.\n");
    File("cook", "commands/plate.md", "---\ndescription: Plate it\n---\nPlate.\n");
    File("cook", "rules/kitchen.md", "Keep it clean.\n");
    File("cook", "skills/cook/SKILL.md", "---\nname: zv-cook\ndescription: Cook things\n---\nBody\n");
    File("cook", "mcp.json", R"({"mcpServers": {"pantry": {"command": "pantry-server"}}})");
  }
  // Request() describes a project emission with activation skipped, and both are turned round
  // here. OutDir still names the project folder, which lets a test check that a global emission
  // leaves it alone.
  framework::EmitRequest Global() {
    framework::EmitRequest req = Request("cook");
    req.Global = true;
    req.SkipActivation = false;
    req.LifecycleDir = records_;
    return req;
  }
  std::string root_;
  std::string records_;
};

TEST_F(OpenCodeGlobal, WritesTheConfigRootAndSplicesItsJSONC) {
  Cook(true);
  Put(root_ + "/opencode.jsonc", kUserConfig);
  Emitter em;
  auto rep = em.Emit(Bg(), Global());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();

  EXPECT_EQ(Get(root_ + "/skills/zv-cook/SKILL.md"),
            "---\nname: zv-cook\ndescription: Cook things\n---\nBody\n");
  EXPECT_NE(Get(root_ + "/agents/chef.md").find("Cook well."), std::string::npos);
  EXPECT_NE(Get(root_ + "/commands/plate.md").find("Plate."), std::string::npos);
  EXPECT_NE(Get(root_ + "/AGENTS.md").find("Keep it clean."), std::string::npos);
  const std::string config = Get(root_ + "/opencode.jsonc");
  // rfind from position 0 can match only at the very start, so this is a prefix check. The user's
  // comments, key order and spacing must be intact up to the comma after "dark", and the new
  // server can only come after that.
  EXPECT_EQ(config.rfind("// my settings\n{\n  \"$schema\": \"https://opencode.ai/config.json\",\n"
                         "  /* keep me */ \"theme\": \"dark\",",
                         0),
            0u)
      << config;
  EXPECT_NE(config.find("\"pantry\""), std::string::npos) << config;
  EXPECT_NE(config.find("\"pantry-server\""), std::string::npos) << config;
  // The existing opencode.jsonc is the file that gets the servers; no second configuration file
  // appears beside it.
  EXPECT_FALSE(Exists(root_ + "/opencode.json"));

  // The records are where the request put them, none in the project.
  EXPECT_TRUE(Exists(records_ + "/opencode-ownership.json"));
  // The MCP servers have an ownership record of their own, apart from the one for files.
  EXPECT_TRUE(Exists(records_ + "/opencode-mcp-ownership.json"));
  EXPECT_FALSE(Exists(out_));
  EXPECT_FALSE(Exists(home_.home() + "/.zolvane"));
  // The slash after the root matters: without it a sibling folder whose name merely begins with
  // oc-home would pass too.
  for (const std::string& p : rep->NativePaths)
    EXPECT_EQ(p.rfind(root_ + "/", 0), 0u) << p;

  // Without the MCP export the user's file comes back as it was.
  Cook(false);
  auto again = em.Emit(Bg(), Global());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // The comparison is with the whole original text, so the added server must go without a trace
  // and the trailing comma must still be there. The skill below stays because the kit still
  // exports it.
  EXPECT_EQ(Get(root_ + "/opencode.jsonc"), kUserConfig);
  EXPECT_TRUE(Exists(root_ + "/skills/zv-cook/SKILL.md"));
}

TEST_F(OpenCodeGlobal, RootsWithoutALifecycleFolderAndFromXDG) {
  Cook(false);
  framework::EmitRequest req = Global();
  // With no lifecycle folder in the request, the records go to .zolvane in the home folder, under
  // the adapter's name and then the kit's.
  req.LifecycleDir.clear();
  auto rep = Emitter().Emit(Bg(), req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_TRUE(Exists(home_.home() + "/.zolvane/adapters/opencode/cook/opencode-ownership.json"));

  env_.Unset("ZOLVANE_OPENCODE_HOME");
  // With ZOLVANE_OPENCODE_HOME unset, the root is taken from XDG_CONFIG_HOME with an opencode
  // folder added below it. Global() names the lifecycle folder again, so only the root differs
  // from the usual request.
  env_.Set("XDG_CONFIG_HOME", home_.home() + "/xdg");
  rep = Emitter().Emit(Bg(), Global());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_TRUE(Exists(home_.home() + "/xdg/opencode/skills/zv-cook/SKILL.md"));
}

TEST_F(OpenCodeGlobal, ALinkedConfigRootIsRefusedBeforeAnyWrite) {
  Cook(true);
  std::filesystem::create_directories(home_.home() + "/real");
  // Here the root itself is the link, which is an error. A link at AGENTS.md or the configuration
  // file inside a real root, as in the next test, gives only a warning.
  ASSERT_EQ(::symlink((home_.home() + "/real").c_str(), root_.c_str()), 0);
  auto got = Emitter().Emit(Bg(), Global());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().rfind("opencode emitter: unsafe native root: ", 0), 0u)
      << got.error().Message();
  // Two places are checked because a write could show up in either: files written through the link
  // would land in its target, and the records lie outside the root.
  EXPECT_TRUE(std::filesystem::is_empty(home_.home() + "/real"));
  EXPECT_FALSE(Exists(records_));
}

// A linked AGENTS.md or configuration file is never written through: the
// link and its target stay as they were, the rest of the kit lands, and a
// warning says why and what to run.
TEST_F(OpenCodeGlobal, LinkedAgentsMDAndConfigAreKeptWithAWarning) {
  for (bool global : {true, false}) {
    SCOPED_TRACE(global ? "global" : "project");
    // Both forms run in the same home, so each round starts without the output of the one before.
    // remove_all deletes links themselves and does not follow them, and each round has a targets
    // folder of its own.
    std::filesystem::remove_all(root_);
    std::filesystem::remove_all(out_);
    Cook(true);
    const std::string dir = global ? root_ : out_;
    const std::string targets = home_.home() + (global ? "/targets-g" : "/targets-p");
    Put(targets + "/AGENTS.md", "# shared rules\n");
    Put(targets + "/opencode.json", "{\"theme\": \"dark\"}\n");
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::symlink((targets + "/AGENTS.md").c_str(), (dir + "/AGENTS.md").c_str()), 0);
    ASSERT_EQ(::symlink((targets + "/opencode.json").c_str(), (dir + "/opencode.json").c_str()), 0);
    framework::EmitRequest req = global ? Global() : Request("cook");
    auto rep = Emitter().Emit(Bg(), req);
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/AGENTS.md"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/opencode.json"));
    EXPECT_EQ(Get(targets + "/AGENTS.md"), "# shared rules\n");
    EXPECT_EQ(Get(targets + "/opencode.json"), "{\"theme\": \"dark\"}\n");
    // In a project the skills go under .opencode, while AGENTS.md and opencode.json lie in the
    // project folder itself. In the global form they all share the root.
    EXPECT_TRUE(Exists((global ? root_ : out_ + "/.opencode") + "/skills/zv-cook/SKILL.md"));
    const std::string update = global ? "zv update --global --yes" : "zv update --yes";
    // The texts are compared whole. The first warning names the update command with --global or
    // without it, depending on the form; the second differs only in the folder.
    const std::vector<std::string> want = {
        "opencode: kit rules were not merged into " + dir + "/AGENTS.md because it is a symbolic "
        "link (to " + targets + "/AGENTS.md) and Zolvane never writes through links; the link "
        "and its target are unchanged. To merge the rules, replace the link with a regular copy "
        "of its target, then run `" + update + "`",
        "opencode: " + dir + "/opencode.json is a link or not a regular file, so its MCP servers "
        "were not changed; add them with `opencode mcp add` or replace the link with a regular "
        "file and rerun `zv kit init`"};
    for (const std::string& w : want)
      EXPECT_NE(std::find(rep->Warnings.begin(), rep->Warnings.end(), w), rep->Warnings.end())
          << w << "\n" << strutil::Join(rep->Warnings, "\n");
    // The paths reported as preserved are those of the links, not of the files they point to.
    for (const char* leaf : {"/AGENTS.md", "/opencode.json"})
      EXPECT_NE(std::find(rep->PreservedPaths.begin(), rep->PreservedPaths.end(), dir + leaf),
                rep->PreservedPaths.end())
          << leaf;
  }
}

TEST_F(OpenCodeGlobal, MutationPathsNameThePluginsFolder) {
  // The plugins folder is filled with kit-like names, other names, a plain file and a script. None
  // of them may show up in the result, which names only the folder that holds them.
  for (const char* dir : {"zolvane-mykit", "zolvane-My_Kit", "zolvane-", "other"})
    std::filesystem::create_directories(root_ + "/plugins/" + dir);
  Put(root_ + "/plugins/zolvane-other", "a file\n");
  Put(root_ + "/plugins/zolvane-mykit.js", "the bridge script\n");
  Emitter em;
  auto paths = em.GlobalMutationPaths();
  ASSERT_TRUE(paths.ok()) << paths.error().Message();
  // The other paths are listed although nothing has been created at them yet, and both spellings
  // of the configuration file are there. The comparison also fixes the order.
  EXPECT_EQ(*paths, (std::vector<std::string>{
                        root_ + "/skills", root_ + "/agents", root_ + "/commands",
                        root_ + "/AGENTS.md", root_ + "/opencode.json", root_ + "/opencode.jsonc",
                        root_ + "/plugins"}));
  auto anchors = em.GlobalMutationAnchors();
  ASSERT_TRUE(anchors.ok()) << anchors.error().Message();
  // The configuration root comes first, then the home folder around it.
  EXPECT_EQ(*anchors, (std::vector<std::string>{root_, home_.home()}));
}

TEST(OpenCodeRegistration, FilesAdapterEmitterAndInstallableOnce) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  // The paths expected below are built from this root, so the result does not depend on an
  // OpenCode setup on the machine.
  env.Set("ZOLVANE_OPENCODE_HOME", home.home() + "/oc");
  framework::Registry registry;
  Register(registry);
  Register(registry);  // a second registration is kept quiet
  ASSERT_NE(registry.GetAdapter("opencode"), nullptr);
  EXPECT_EQ(registry.GetAdapter("opencode")->Capabilities().MCPConfigPath,
            home.home() + "/oc/opencode.json");
  ASSERT_NE(registry.GetEmitter("opencode"), nullptr);
  EXPECT_EQ(registry.GetEmitter("opencode")->Target(), "opencode");
  auto inst = registry.GetInstallable("opencode");
  ASSERT_NE(inst, nullptr);
  // Given a model setting, BuildConfig succeeds with nothing to write; it does not report an
  // error.
  auto writes = inst->BuildConfig({{"model", json::Value("x")}});
  ASSERT_TRUE(writes.ok());
  EXPECT_TRUE(writes->empty());
  EXPECT_EQ(inst->KitContentTargets(),
            (std::vector<framework::ContentPath>{
                {"opencode", "skill", home.home() + "/oc/skills"},
                {"opencode", "agents_md", home.home() + "/oc/AGENTS.md"}}));
  EXPECT_EQ(inst->InstallTargets().size(), 4u);
  // The default registry has the emitter without a Register call in this test, unlike the local
  // registry above.
  EXPECT_NE(framework::DefaultRegistry().GetEmitter("opencode"), nullptr);
}

}  // namespace
}  // namespace zv::opencode

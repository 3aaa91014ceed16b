#include "adapters/claude_code/emitdriver.h"

#include <gtest/gtest.h>

#include "adapters/claude_code/emitter.h"
#include "adapters/claude_code/policy.h"
#include "adapters/framework/manifest.h"
#include "adapters/hookrefs/plan.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "support/claude_fake_node.h"
#include "support/dirlist.h"
#include "support/faults.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using kitloader::Value;
using zv::testing::PathExists;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

Value Entry(const std::string& path, const std::string& name = "") {
  Value::Map m{{"path", Value::String(path)}};
  if (!name.empty()) m.emplace("name", Value::String(name));
  return Value::MakeMap(std::move(m));
}

TEST(EmitDriver, ContentFilterTable) {
  struct Case {
    const char* folder;
    FilterCategory want;
  };
  const Case cases[] = {
      {"agents", FilterCategory::Content},        {"skills", FilterCategory::Content},
      {"commands", FilterCategory::Content},      {"hooks", FilterCategory::Content},
      {"rules", FilterCategory::Content},         {"output-styles", FilterCategory::BuildSidecar},
      {"scripts", FilterCategory::Sidecar},       {"schemas", FilterCategory::Sidecar},
      {"statusline", FilterCategory::Skip},       {"mcp_servers", FilterCategory::Skip},
      {"Agents", FilterCategory::Skip},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentFilterFor(c.folder), c.want) << c.folder;
}

TEST(EmitDriver, ExportEntriesKeepOnlyObjectsWithAPath) {
  Value folder = Value::MakeList({
      Entry("skills/a/", "a"),
      Value::MakeMap({{"path", Value::String("x.md")}, {"name", Value::Int(3)}}),
      Value::MakeMap({{"path", Value::String("")}}),
      Value::MakeMap({{"name", Value::String("no path")}}),
      Value::String("text"),
      Value::MakeMap({{"path", Value::Int(1)}}),
  });
  auto got = EmitExportEntries(folder);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (ExportEntry{"a", "skills/a/"}));
  EXPECT_EQ(got[1], (ExportEntry{"", "x.md"}));
  EXPECT_TRUE(EmitExportEntries(Value::MakeMap({{"path", Value::String("a")}})).empty());
}

// The folder loop: orphan hook scripts warn, support files and the manifest
// do not, schemas stay out of the native paths, scripts get runnable copies,
// and an MCP export gets the last warning.
class DriverHome : public ::testing::Test {
 protected:
  void SetUp() override {
    claude = home_.home() + "/.claude";
    env_.Set("ZOLVANE_CLAUDE_HOME", claude);
    env_.Set("ZOLVANE_QUIET_EMITTER", "1");
    env_.Unset("ZOLVANE_PLUGIN_DIR");
    kits = home_.home() + "/kits";
    ::mkdir(claude.c_str(), 0750);
  }
  framework::EmitRequest Request(kitloader::ExportMap exports) {
    auto kit = std::make_shared<kitloader::Kit>();
    kit->Name = "demo";
    kit->Exports = std::move(exports);
    framework::EmitRequest req;
    req.Kit = kit;
    req.Source = *kitsource::NewLocalFS(kits);
    req.Destination = runtimeinfo::Destination::kNativeGlobal;
    req.Global = true;
    req.OutDir = home_.zolvane_home() + "/adapters/claude-code";
    return req;
  }
  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  testfixture::FakeNode node_{true};
  std::string claude, kits;
};

TEST_F(DriverHome, FolderLoopRoutesEachFolder) {
  WriteFile(kits + "/demo/hooks/hooks.json",
            "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"node\","
            "\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/stop.cjs\"]}]}]}}");
  WriteFile(kits + "/demo/hooks/stop.cjs", "1\n");
  WriteFile(kits + "/demo/hooks/orphan.cjs", "2\n");
  WriteFile(kits + "/demo/hooks/lib/util.cjs", "3\n");
  WriteFile(kits + "/demo/schemas/s.json", "{}\n");
  WriteFile(kits + "/demo/scripts/run.cjs", "4\n");
  WriteFile(kits + "/demo/other/x.md", "5\n");
  auto req = Request({
      {"hooks", Value::MakeList({Entry("hooks/hooks.json"), Entry("hooks/stop.cjs"),
                                 Entry("hooks/orphan.cjs"), Entry("hooks/lib/util.cjs"),
                                 Entry("hooks/lib/")})},
      {"schemas", Value::MakeList({Entry("schemas/s.json")})},
      {"scripts", Value::MakeList({Entry("scripts/run.cjs")})},
      {"other", Value::MakeList({Entry("other/x.md")})},
      {"mcp_servers", Value::MakeList({Value::MakeMap({{"name", Value::String("srv")}})})},
  });
  Emitter e;
  auto rep = e.Emit(ctx::Context::Background(), req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  int orphans = 0;
  for (const auto& w : rep->Warnings)
    if (w.find("skipping orphan script") != std::string::npos) {
      ++orphans;
      EXPECT_EQ(w,
                "hooks: skipping orphan script \"hooks/orphan.cjs\" - not referenced in "
                "hooks/hooks.json");
    }
  EXPECT_EQ(orphans, 1);
  ASSERT_FALSE(rep->Warnings.empty());
  EXPECT_NE(rep->Warnings.back().find("MCP server"), std::string::npos) << rep->Warnings.back();
  // The folder loop writes no hook file itself; the plan delivered stop.cjs.
  EXPECT_TRUE(PathExists(claude + "/hooks/stop.cjs"));
  EXPECT_FALSE(PathExists(claude + "/hooks/orphan.cjs"));
  EXPECT_FALSE(PathExists(claude + "/other"));
  std::string lifecycle = req.OutDir + "/demo";
  EXPECT_TRUE(PathExists(lifecycle + "/.zolvane/schemas/s.json"));
  EXPECT_TRUE(PathExists(claude + "/scripts/run.cjs"));
  EXPECT_TRUE(PathExists(lifecycle + "/.zolvane/scripts/run.cjs"));
  for (const auto& p : rep->NativePaths) {
    EXPECT_EQ(p.rfind(claude + "/", 0), 0u) << p;
  }
  EXPECT_NE(std::find(rep->NativePaths.begin(), rep->NativePaths.end(), claude + "/scripts/run.cjs"),
            rep->NativePaths.end());
}

TEST_F(DriverHome, PluginProjectWithoutActivationNeedsNoProject) {
  WriteFile(kits + "/demo/commands/r.md", "r\n");
  auto req = Request({{"commands", Value::MakeList({Entry("commands/r.md")})}});
  req.Destination = runtimeinfo::Destination::kPluginProject;
  req.Global = false;
  req.SkipActivation = true;
  req.OutDir = home_.home() + "/out";
  Emitter e;
  auto rep = e.Emit(ctx::Context::Background(), req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_TRUE(PathExists(req.OutDir + "/zv-demo/commands/r.md"));
  EXPECT_TRUE(PathExists(req.OutDir + "/zv-demo/.claude-plugin/plugin.json"));

  req.SkipActivation = false;
  req.Merge = true;
  auto refused = e.Emit(ctx::Context::Background(), req);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "claude-code emitter: project directory is required for plugin activation");
}

TEST_F(DriverHome, PluginGlobalLandsInTheConfiguredPluginsRoot) {
  WriteFile(kits + "/demo/commands/r.md", "r\n");
  auto req = Request({{"commands", Value::MakeList({Entry("commands/r.md")})}});
  req.Destination = runtimeinfo::Destination::kPluginGlobal;
  req.SkipActivation = true;
  req.OutDir = claude + "/plugins";
  Emitter e;
  auto rep = e.Emit(ctx::Context::Background(), req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_TRUE(PathExists(claude + "/plugins/zv-demo/commands/r.md"));
  EXPECT_TRUE(PathExists(claude + "/plugins/zv-demo/.claude-plugin/plugin.json"));

  // Another folder than the configured plugins root is refused.
  req.OutDir = home_.home() + "/elsewhere";
  auto refused = e.Emit(ctx::Context::Background(), req);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind(
                "claude-code emitter: resolve user plugin destination: ", 0),
            0u)
      << refused.error().Message();
  EXPECT_FALSE(PathExists(home_.home() + "/elsewhere/zv-demo"));
}

// A plugin tree keeps what an earlier install recorded under --force alone;
// with --merge and --force, recorded files this emission no longer writes go.
TEST_F(DriverHome, StalePluginFilesArePrunedOnlyUnderMergeAndForce) {
  WriteFile(kits + "/demo/commands/a.md", "a\n");
  WriteFile(kits + "/demo/commands/b.md", "b\n");
  auto req = Request({{"commands", Value::MakeList({Entry("commands/a.md"), Entry("commands/b.md")})}});
  req.Destination = runtimeinfo::Destination::kPluginProject;
  req.Global = false;
  req.SkipActivation = true;
  req.OutDir = home_.home() + "/out";
  Emitter e;
  ASSERT_TRUE(e.Emit(ctx::Context::Background(), req).ok());
  const std::string tree = req.OutDir + "/zv-demo";
  ASSERT_FALSE(framework::RecordInstallManifestWithOptions(tree, "demo", {}));

  auto only_a = Request({{"commands", Value::MakeList({Entry("commands/a.md")})}});
  only_a.Destination = req.Destination;
  only_a.SkipActivation = true;
  only_a.OutDir = req.OutDir;
  only_a.Force = true;
  auto forced = e.Emit(ctx::Context::Background(), only_a);
  ASSERT_TRUE(forced.ok()) << forced.error().Message();
  EXPECT_TRUE(PathExists(tree + "/commands/b.md"));

  only_a.Merge = true;
  WriteFile(kits + "/demo/commands/a.md", "a2\n");
  {
    // A merge that fails at its last step leaves the tree as it was.
    zv::testing::ScopedFault fault(std::string(kEmitFaultCommit) + "=fail");
    ASSERT_FALSE(e.Emit(ctx::Context::Background(), only_a).ok());
  }
  EXPECT_TRUE(PathExists(tree + "/commands/b.md"));
  EXPECT_EQ(zv::testing::ReadFile(tree + "/commands/a.md"), "a\n");
  auto merged = e.Emit(ctx::Context::Background(), only_a);
  ASSERT_TRUE(merged.ok()) << merged.error().Message();
  EXPECT_FALSE(PathExists(tree + "/commands/b.md"));
  EXPECT_EQ(zv::testing::ReadFile(tree + "/commands/a.md"), "a2\n");
}

}  // namespace
}  // namespace zv::claude_code

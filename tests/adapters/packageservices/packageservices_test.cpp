#include "adapters/packageservices/packageservices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "core/kitpackage/capabilities.h"
#include "core/kitpackage/neutral_fixture.h"
#include "core/kitpackage/store.h"
#include "support/testenv.h"

namespace zv::packageservices {
namespace {

using kitpackage::testing::BuildPackage;
using kitpackage::testing::ModeOf;
using kitpackage::testing::PackageSpec;
using kitpackage::testing::PathExists;
using zv::testing::ReadFile;
using zv::testing::TempDir;

using kitpackage::testing::Bg;

const char* kManifest =
    R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [)"
    R"({"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh"}]}]}})";

PackageSpec HookedKit() {
  PackageSpec s;
  s.kit = "guard";
  s.version = "0.3.0";
  s.files["kit.yaml"] =
      "name: guard\nversion: \"0.3.0\"\ndescription: guards\nexports:\n"
      "  hooks:\n    - {name: pre, path: hooks/pre.sh}\n"
      "  skills:\n    - {name: zv-guard, path: skills/guard/}\n";
  s.files["hooks/hooks.json"] = kManifest;
  s.files["hooks/pre.sh"] = "#!/bin/sh\nexit 0\n";
  s.files["hooks/unused.sh"] = "#!/bin/sh\n";
  s.files["skills/guard/SKILL.md"] = "guard";
  s.exec = {"hooks/pre.sh"};
  return s;
}

int Entries(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

class PackageServicesTest : public ::testing::Test {
 protected:
  PackageServicesTest() {
    store_.Base = dir_.Join("cache/kits");
    store_.Services = New();
  }
  TempDir dir_;
  kitpackage::NeutralStore store_;
};

TEST_F(PackageServicesTest, HookedPackageStagesItsManifestAndScripts) {
  std::string archive = BuildPackage(dir_, "guard", HookedKit());
  auto got = store_.Materialize(Bg(), archive, "guard", "kestrune");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const std::string kit = got->Root + "/guard/";
  EXPECT_EQ(ModeOf(kit + "hooks/hooks.json"), 0644u);
  EXPECT_NE(ReadFile(kit + "hooks/hooks.json").find("${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh"),
            std::string::npos);
  EXPECT_EQ(ReadFile(kit + "hooks/pre.sh"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(ModeOf(kit + "hooks/pre.sh"), 0755u);
  EXPECT_FALSE(PathExists(kit + "hooks/unused.sh"));
  EXPECT_EQ(ReadFile(kit + "skills/zv-guard/SKILL.md"), "guard");
  EXPECT_FALSE(PathExists(kit + "skills/guard"));
  EXPECT_EQ(ReadFile(kit + "kit.yaml"),
            "name: \"guard\"\nversion: \"0.3.0\"\ndescription: \"guards\"\nexports:\n"
            "  hooks:\n"
            "    - name: \"hooks-json\"\n      path: \"hooks/hooks.json\"\n"
            "    - name: \"pre\"\n      path: \"hooks/pre.sh\"\n"
            "  skills:\n    - name: \"zv-guard\"\n      path: \"skills/zv-guard/\"\n");
  EXPECT_FALSE(got->Release());
  EXPECT_EQ(Entries(store_.Base + "/guard/neutral"), 0);
}

// Every runtime of the capability table either projects the package or says
// which part this build lacks, and no attempt leaves a run directory.
TEST_F(PackageServicesTest, EveryRuntimeProjectsOrRefusesHonestly) {
  std::string archive = BuildPackage(dir_, "guard", HookedKit());
  for (const kitpackage::RuntimeCapability& row : kitpackage::RuntimeCapabilities()) {
    SCOPED_TRACE(row.ID);
    auto got = store_.Materialize(Bg(), archive, "guard", row.ID);
    if (row.ID == "kestrune") {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_FALSE(got->Release());
    } else if (row.ID == "codex") {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(),
                "package staging for runtime \"codex\" needs its hook handler filter, which this "
                "build lacks");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "package projection for runtime \"" + row.ID +
                                           "\" needs its emitter, which this build lacks");
    }
    EXPECT_EQ(Entries(store_.Base + "/guard/neutral"), 0);
  }
}

TEST_F(PackageServicesTest, InjectedEmitterAndFilterAreUsed) {
  Options opts;
  std::string outDir;
  opts.emitters["codex"] = [&](const ctx::Context&, const kitpackage::PackageEmitRequest& req) {
    outDir = req.OutDir;
    zv::testing::WriteFile(req.OutDir + "/guard/.codex/config.toml", "x = 1\n");
    return Error();
  };
  int asked = 0;
  opts.handlerFilters["codex"] = [&](const std::string&, const hookrefs::Group&,
                                     const hookrefs::Handler&) {
    ++asked;
    return false;
  };
  store_.Services = New(opts);
  std::string archive = BuildPackage(dir_, "guard", HookedKit());
  auto got = store_.Materialize(Bg(), archive, "guard", "codex");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(outDir, got->Root);
  EXPECT_GT(asked, 0);
  // The only handler is dropped for Codex: its script is not staged, the
  // manifest still is, whole.
  EXPECT_FALSE(PathExists(got->Root + "/guard/hooks/pre.sh"));
  EXPECT_NE(ReadFile(got->Root + "/guard/hooks/hooks.json").find("pre.sh"), std::string::npos);
  EXPECT_TRUE(PathExists(got->Root + "/guard/.codex/config.toml"));
  EXPECT_FALSE(got->Release());
}

TEST_F(PackageServicesTest, HookFailures) {
  PackageSpec noManifest = HookedKit();
  noManifest.files.erase("hooks/hooks.json");
  auto got =
      store_.Materialize(Bg(), BuildPackage(dir_, "nomanifest", noManifest), "guard", "kestrune");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "hooks export declares or requires hooks/hooks.json in package source");

  // Without a hooks export nothing of the manifest is staged.
  PackageSpec quiet = HookedKit();
  quiet.files["kit.yaml"] = "name: guard\nversion: \"0.3.0\"\ndescription: guards\n";
  got = store_.Materialize(Bg(), BuildPackage(dir_, "quiet", quiet), "guard", "kestrune");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_FALSE(PathExists(got->Root + "/guard/hooks"));
  EXPECT_FALSE(got->Release());

  PackageSpec broken = HookedKit();
  broken.files["kit.yaml"] = "name: guard\nversion: \"0.3.0\"\ndescription: guards\n";
  broken.files["hooks/hooks.json"] = "{not json";
  got = store_.Materialize(Bg(), BuildPackage(dir_, "broken", broken), "guard", "kestrune");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("parse hooks/hooks.json from kit \"guard\""),
            std::string::npos)
      << got.error().Message();
  EXPECT_EQ(Entries(store_.Base + "/guard/neutral"), 0);
}

PackageSpec HookedComponent(const std::string& id, const std::string& manifestName) {
  PackageSpec s;
  s.kit = id;
  s.version = "1.0.0";
  s.files["kit.yaml"] = "name: " + id +
                        "\nversion: \"1.0.0\"\ndescription: c\nexports:\n  hooks:\n" +
                        "    - {name: " + manifestName + ", path: hooks/hooks.json}\n" +
                        "    - {name: " + id + ", path: hooks/" + id + ".sh}\n";
  s.files["hooks/hooks.json"] =
      R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/hooks/)" +
      id + R"(.sh"}]}]}})";
  s.files["hooks/" + id + ".sh"] = "#!/bin/sh\n";
  return s;
}

TEST_F(PackageServicesTest, BundleKeepsTheFirstComponentsManifestEntry) {
  std::string t = BuildPackage(dir_, "torvik", HookedComponent("torvik", "manifest"));
  std::string v = BuildPackage(dir_, "velcana", HookedComponent("velcana", "hooks-json"));
  auto got = store_.MaterializeBundle(Bg(), {t, v}, "kestrune");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const std::string kit = got->Root + "/bundle/";
  EXPECT_EQ(ReadFile(kit + "kit.yaml"),
            "name: \"bundle\"\nversion: \"1.0.0\"\ndescription: \"Zolvane torvik and velcana "
            "bundle\"\nexports:\n  hooks:\n"
            "    - name: \"manifest\"\n      path: \"hooks/hooks.json\"\n"
            "    - name: \"torvik\"\n      path: \"hooks/torvik.sh\"\n"
            "    - name: \"velcana\"\n      path: \"hooks/velcana.sh\"\n");
  std::string manifest = ReadFile(kit + "hooks/hooks.json");
  EXPECT_NE(manifest.find("hooks/torvik.sh"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("hooks/velcana.sh"), std::string::npos) << manifest;
  EXPECT_TRUE(PathExists(kit + "hooks/torvik.sh"));
  EXPECT_TRUE(PathExists(kit + "hooks/velcana.sh"));
  EXPECT_FALSE(got->Release());
}

// An emitter that writes the Claude Code plugin layout and remembers what
// it was asked.
class PluginEmitter : public adapter::Emitter {
 public:
  explicit PluginEmitter(std::vector<adapter::EmitRequest>* seen) : seen_(seen) {}
  Result<adapter::EmitReport> Emit(const ctx::Context&, const adapter::EmitRequest& req) override {
    seen_->push_back(req);
    if (req.Kit->Name == "fail") return Error::New("emit refused");
    zv::testing::WriteFile(req.OutDir + "/zv-" + req.Kit->Name + "/.claude-plugin/plugin.json",
                           "{}");
    adapter::EmitReport r;
    r.Warnings.push_back("nobody reads this");
    return r;
  }
  Result<std::unique_ptr<adapter::PreparedEmission>> Prepare(const ctx::Context&,
                                                             const adapter::EmitRequest&) override {
    return Error::New("not used");
  }
  std::string Target() const override { return "claude-code"; }

 private:
  std::vector<adapter::EmitRequest>* seen_;
};

TEST_F(PackageServicesTest, AdapterEmittersRunInBuildMode) {
  std::vector<adapter::EmitRequest> seen;
  Options opts;
  opts.emitters["claude-code"] =
      FromEmitter([&] { return std::make_unique<PluginEmitter>(&seen); });
  store_.Services = New(opts);
  std::string archive = BuildPackage(dir_, "guard", HookedKit());
  auto got = store_.Materialize(Bg(), archive, "guard", "claude-code");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].OutDir, got->Root);
  EXPECT_TRUE(seen[0].Merge);
  EXPECT_TRUE(seen[0].SkipActivation);
  EXPECT_FALSE(seen[0].Global);
  EXPECT_FALSE(seen[0].PluginMode);
  EXPECT_EQ(seen[0].Destination, "");
  ASSERT_NE(seen[0].Source, nullptr);
  EXPECT_TRUE(*seen[0].Source->Exists(Bg(), "guard", "hooks/pre.sh"));
  EXPECT_TRUE(PathExists(got->Root + "/guard/.claude-plugin/plugin.json"));
  EXPECT_FALSE(PathExists(got->Root + "/zv-guard"));
  EXPECT_FALSE(got->Release());

  auto none = FromEmitter([] { return std::unique_ptr<adapter::Emitter>(); });
  kitpackage::PackageEmitRequest req;
  EXPECT_EQ(none(Bg(), req).Message(), "package projection: the emitter could not be created");
  auto failing = FromEmitter([&] { return std::make_unique<PluginEmitter>(&seen); });
  req.Kit = std::make_shared<const kitloader::Kit>(kitloader::Kit{"fail", "", "", "", {}});
  EXPECT_EQ(failing(Bg(), req).Message(), "emit refused");
}

TEST(DefaultNeutralStoreTest, UsesTheKitCacheWithServices) {
  zv::testing::ScopedHome home;
  auto store = DefaultNeutralStore();
  ASSERT_TRUE(store.ok()) << store.error().Message();
  EXPECT_EQ(store->Base, home.zolvane_home() + "/cache/kits");
  EXPECT_NE(store->Services, nullptr);
}

}  // namespace
}  // namespace zv::packageservices

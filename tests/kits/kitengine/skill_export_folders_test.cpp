// Two skill exports of one kit that would land in one skill folder: every
// runtime that projects skills refuses the install (and a build) before it
// writes, naming both exports and the folder, instead of keeping one
// skill's files and dropping the other's.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "kits/kitengine/batch.h"
#include "kits/kitengine/errors.h"
#include "kits/kitengine/run.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedHome;
using zv::testing::TreeContents;
using zv::testing::WriteFile;

struct Route {
  const char* label;
  const char* target;
  bool global = false;
  bool plugin = false;
  bool buildOnly = false;
};

const Route kRoutes[] = {
    {"claude-code project", "claude-code"},
    {"claude-code user", "claude-code", true},
    {"claude-code plugin", "claude-code", true, true},
    {"claude-code build", "claude-code", false, false, true},
    {"codex project", "codex"},
    {"codex user", "codex", true},
    {"pi project", "pi"},
    {"opencode project", "opencode"},
};

struct Shape {
  const char* label;
  std::string first, second;
  // Both folders as the refusal names them; empty: the install goes ahead.
  std::vector<std::string> folders;
};

const Shape kShapes[] = {
    {"one name", "same", "same", {"\"skills/same/\""}},
    {"case only", "same", "Same", {"\"skills/same/\"", "\"skills/Same/\""}},
    // "café" composed and decomposed.
    {"NFC and NFD", "caf\xC3\xA9", "cafe\xCC\x81",
     {"\"skills/caf\xC3\xA9/\"", "\"skills/cafe\xCC\x81/\""}},
    {"zv: and its portable form", "zv:tidy", "zv-tidy",
     {"\"skills/zv:tidy/\"", "\"skills/zv-tidy/\""}},
    {"two names", "alpha", "beta", {}},
};

class SharedSkillFolder : public ::testing::Test {
 protected:
  void SetUp() override { FreshHome(); }

  // Each route starts from an empty home: an earlier route's install would
  // make the next one a mode switch.
  void FreshHome() {
    home_.reset();
    home_.emplace();
    kits_ = home_->home() + "/kits";
    project_ = home_->home() + "/project";
    fs::create_directories(project_);
  }

  void Kit(const Shape& s) {
    fs::remove_all(kits_);
    WriteFile(kits_ + "/twin/kit.yaml",
              "name: twin\nversion: \"1.0.0\"\ndescription: test kit\nexports:\n  skills:\n"
              "    - {path: skills/a/, name: \"" + s.first + "\"}\n"
              "    - {path: skills/b/, name: \"" + s.second + "\"}\n");
    WriteFile(kits_ + "/twin/skills/a/SKILL.md",
              "---\nname: " + s.first + "\ndescription: first\n---\nFirst.\n");
    WriteFile(kits_ + "/twin/skills/b/SKILL.md",
              "---\nname: " + s.second + "\ndescription: second\n---\nSecond.\n");
  }

  Result<InstallOutcome> Install(const Route& r) {
    InstallRequest p;
    p.kitName = "twin";
    p.kitsDir = kits_;
    p.targets = {r.target};
    p.global = r.global;
    p.buildOnly = r.buildOnly;
    p.capabilityOptions.PluginDelivery.SwitchToPlugin = r.plugin;
    if (r.buildOnly) p.outDir = home_->home() + "/out";
    if (!r.global) p.baseDir = project_;
    return RunInstall(ctx::Context::Background(), std::move(p));
  }

  std::optional<ScopedHome> home_;
  std::string kits_, project_;
};

TEST_F(SharedSkillFolder, EveryRuntimeRefusesExportsSharingAFolderBeforeWriting) {
  for (const Route& r : kRoutes) {
    FreshHome();
    for (const Shape& s : kShapes) {
      SCOPED_TRACE(std::string(r.label) + ", " + s.label);
      Kit(s);
      const auto before = TreeContents(home_->home());
      auto run = Install(r);
      if (s.folders.empty()) {
        EXPECT_TRUE(run.ok()) << run.error().Message();
        continue;
      }
      ASSERT_FALSE(run.ok());
      const std::string msg = run.error().Message();
      EXPECT_TRUE(errors::Is(run.error(), ErrInstallNotAttempted())) << msg;
      EXPECT_NE(msg.find("\"skills/a/\""), std::string::npos) << msg;
      EXPECT_NE(msg.find("\"skills/b/\""), std::string::npos) << msg;
      for (const std::string& f : s.folders) EXPECT_NE(msg.find(f), std::string::npos) << msg;
      EXPECT_EQ(TreeContents(home_->home()), before);
    }
  }
}

// The atomic batch plans its kits through the same run, so it refuses them
// in its preflight, in every place it puts a Claude Code kit.
TEST_F(SharedSkillFolder, TheBatchPreflightRefusesThem) {
  Kit(kShapes[0]);
  const auto before = TreeContents(home_->home());
  for (bool global : {false, true}) {
    for (bool plugin : {false, true}) {
      SCOPED_TRACE(std::string(global ? "user" : "project") + (plugin ? " plugin" : ""));
      AtomicKitInstallRequest q;
      q.Kit = "twin";
      q.KitsDir = kits_;
      q.Target = "claude-code";
      q.Global = global;
      q.ProjectDir = global ? "" : project_;
      q.Mode.PluginMode = plugin;
      auto roots = PreflightKitRequestsAtomicallyWithOutputRoots(ctx::Context::Background(), {q});
      ASSERT_FALSE(roots.ok());
      EXPECT_EQ(roots.error().Message(),
                "atomic install preflight 0: prepare target projection: init: kit \"twin\": "
                "skill exports \"skills/a/\" and \"skills/b/\" both project to skill folder "
                "\"skills/same/\"; give each its own name");
    }
  }
  EXPECT_EQ(TreeContents(home_->home()), before);
}

TEST_F(SharedSkillFolder, SelectingOneOfTheTwoInstallsIt) {
  Kit(kShapes[1]);
  InstallRequest p;
  p.kitName = "twin";
  p.kitsDir = kits_;
  p.targets = {"claude-code"};
  p.baseDir = project_;
  p.skillSelection.Include = {"Same"};
  auto run = RunInstall(ctx::Context::Background(), std::move(p));
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_TRUE(fs::exists(project_ + "/.claude/skills/Same/SKILL.md"));
}

}  // namespace
}  // namespace zv::kitengine

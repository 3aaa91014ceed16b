// The confirmed uninstall of Pi and Codex project installs made by the kit
// install itself: a failure at any point of the run, the anchored removal's
// own points among them, puts every file of the project back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "kits/kitengine/run.h"
#include "kits/kitengine/uninstall.h"
#include "kits/kituninstall/kituninstall.h"
#include "kits/kituninstall/runtimeplans.h"
#include "platform/digest/sha256.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::kituninstall {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedHome;
using zv::testing::TreeContents;

// The entries that differ between two listings, one per line.
std::string Differences(const std::map<std::string, std::string>& want,
                        const std::map<std::string, std::string>& got) {
  std::string out;
  for (const auto& [p, d] : want) {
    auto it = got.find(p);
    if (it == got.end())
      out += "missing " + p + "\n";
    else if (it->second != d)
      out += "changed " + p + "\n";
  }
  for (const auto& [p, d] : got)
    if (want.count(p) == 0) out += "added " + p + "\n";
  return out;
}

// A project uninstall looks in the lifecycle folder of every runtime that
// keeps one in the project, then in the Pi extension, in this order: the
// first root found names the report's plugin folder.
TEST(ProjectUninstallRoots, EveryProjectLifecycleFolderInItsOrder) {
  ScopedHome home;
  const std::string project = home.home() + "/proj";
  fs::create_directories(project);
  const std::string dir = fs::canonical(project).string();
  auto roots = ResolveKitUninstallRootsForMode(kitengine::UninstallServices(), "demo", false, false,
                                               project);
  ASSERT_TRUE(roots.ok()) << roots.error().Message();
  std::vector<std::string> want;
  for (const char* t : {"claude-code", "cursor", "codex", "dsh", "grok", "omp", "opencode"})
    want.push_back(dir + "/.zolvane/adapters/" + t + "/demo");
  want.push_back(dir + "/.pi/extensions/zolvane-hooks-demo");
  EXPECT_EQ(*roots, want);
}

// A project uninstall first asks whether the project's route for each
// runtime with a project install lands on the user-level install: Codex
// first, then the lifecycle-folder runtimes in their root order, then Pi.
// The first collision names the refusal, so from the home folder (where
// every route collides) it is Codex's, with the user Codex home reason.
TEST(ProjectUninstallGuard, CodexFirstThenEveryProjectRouteInOrder) {
  ScopedHome home;
  const Services svc = kitengine::UninstallServices();
  EXPECT_EQ(UninstallGuardTargets(svc),
            (std::vector<std::string>{"codex", "claude-code", "cursor", "dsh", "grok", "omp",
                                      "opencode", "pi"}));
  auto roots = ResolveKitUninstallRootsForMode(svc, "demo", false, false, home.home());
  ASSERT_FALSE(roots.ok());
  EXPECT_EQ(roots.error().Message().rfind(
                "kit uninstall: project route resolves to the user-level install: project Codex "
                "runtime is the user Codex home: project directory ",
                0),
            0u)
      << roots.error().Message();
  EXPECT_NE(roots.error().Message().find("which holds the user-level codex install"),
            std::string::npos)
      << roots.error().Message();
}

// The recorded native paths of a root at their recorded hashes go; an
// edited, sibling-owned, unhashed or absent one does not.
TEST(RecordedNativePaths, OnlyUnchangedUnclaimedFilesAreRemovable) {
  ScopedHome home;
  const std::string root = home.home() + "/life";
  const std::string area = home.home() + "/area";
  struct File {
    const char* name;
    const char* content;
    bool record_hash;
    bool exists;
  };
  const std::vector<File> files = {
      {"clean", "kit\n", true, true},     {"edited", "kit\n", true, true},
      {"sibling", "kit\n", true, true},   {"unhashed", "kit\n", false, true},
      {"absent", "kit\n", true, false},
  };
  std::string paths = "[", hashes = "{";
  for (const File& f : files) {
    const std::string p = area + "/" + f.name;
    if (f.exists) zv::testing::WriteFile(p, f.content);
    paths += std::string(paths.size() > 1 ? "," : "") + "\"" + p + "\"";
    if (f.record_hash) {
      digest::Sha256 h;
      h.Update(f.content);
      hashes += std::string(hashes.size() > 1 ? "," : "") + "\"" + p + "\":\"" + h.HexDigest() + "\"";
    }
  }
  zv::testing::WriteFile(root + "/.zolvane/native-skill-paths.json", paths + "]");
  zv::testing::WriteFile(root + "/.zolvane/native-skill-hashes.json", hashes + "}");
  zv::testing::WriteFile(area + "/edited", "mine\n");

  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    Plan plan;
    uninstallplan::NativeIndexRules rules;
    rules.strict = strict;
    rules.sibling_owned = [&](const std::string& p, const std::string&) {
      return p == area + "/sibling";
    };
    auto out = uninstallplan::ClassifyRecordedNativePaths(plan, root, rules);
    if (strict) {
      // A user-level record without a hash refuses the whole plan.
      ASSERT_FALSE(out.ok());
      EXPECT_NE(out.error().Message().find("has no recorded hash; refusing removal"),
                std::string::npos);
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(plan.removable, std::vector<std::string>{area + "/clean"});
    EXPECT_EQ(out->size(), 1u);
    std::vector<std::string> kept = plan.preserved;
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{area + "/edited", area + "/sibling", area + "/unhashed"}));
  }
  // A validator's refusal stops the plan.
  Plan plan;
  uninstallplan::NativeIndexRules rules;
  rules.validate = [](const std::string&) { return Error::New("not the kit's"); };
  auto refused = uninstallplan::ClassifyRecordedNativePaths(plan, root, rules);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "not the kit's");
  EXPECT_TRUE(plan.removable.empty());
}

struct RuntimeCase {
  const char* target;
  std::vector<std::string> points;
  std::string lifecycle;  // relative to the project
};

class RuntimeRollback : public ::testing::TestWithParam<RuntimeCase> {
 protected:
  void SetUp() override {
    proj_ = home_.home() + "/proj";
    fs::create_directories(proj_);
    kitengine::InstallRequest p;
    p.kitName = "repo-guide";
    p.kitsDir = zv::testing::SourceDir() + "/examples/kits";
    p.targets = {GetParam().target};
    p.baseDir = proj_;
    auto done = kitengine::RunInstall(ctx::Context::Background(), p);
    ASSERT_TRUE(done.ok()) << done.error().Message();
    ASSERT_TRUE(fs::exists(proj_ + "/" + GetParam().lifecycle));
  }
  zv::Result<UninstallReport> Run(const MutationHook& hook) {
    Params p;
    p.kitName = "repo-guide";
    p.confirmed = true;
    p.projectDir = proj_;
    p.mutationHook = hook;
    return RunKitUninstall(ctx::Context::Background(), p, kitengine::UninstallServices(), nullptr);
  }

  ScopedHome home_;
  std::string proj_;
};

TEST_P(RuntimeRollback, AFailureAtAnyPointPutsEveryFileBack) {
  const auto before = TreeContents(proj_);
  for (const std::string& at : GetParam().points) {
    SCOPED_TRACE(at);
    int calls = 0;
    auto r = Run([&](const std::string& point, const std::string&) -> Error {
      // Past the first hit of a removal point, so one removal is undone.
      if (point != at) return {};
      if (at.find("remove") != std::string::npos || at.find("anchored") != std::string::npos)
        if (++calls < 2) return {};
      return Error::New("stopped at " + point);
    });
    ASSERT_FALSE(r.ok()) << "the run never reached " << at;
    EXPECT_NE(r.error().Message().find("stopped at " + at), std::string::npos) << r.error().Message();
    EXPECT_EQ(Differences(before, TreeContents(proj_)), "");
  }
  auto r = Run(nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(fs::exists(proj_ + "/" + GetParam().lifecycle));
}

INSTANTIATE_TEST_SUITE_P(
    PiAndCodex, RuntimeRollback,
    ::testing::Values(
        RuntimeCase{"pi",
                    {"before-remove", "after-anchored-hash", "after-anchored-quarantine",
                     "after-remove", "before-manifest-cleanup"},
                    ".pi/extensions/zolvane-hooks-repo-guide"},
        RuntimeCase{"codex",
                    {"before-remove", "after-remove", "before-config-write", "before-config-commit",
                     "after-config-write", "before-manifest-cleanup"},
                    ".zolvane/adapters/codex/repo-guide"}),
    [](const ::testing::TestParamInfo<RuntimeCase>& info) { return std::string(info.param.target); });

}  // namespace
}  // namespace zv::kituninstall

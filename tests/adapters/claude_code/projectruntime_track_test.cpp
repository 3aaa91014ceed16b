/*
 * Exercises the wrappers that run one activation step and then note, as a receipt on the restore
 * plan, that a changed file is the step's own work. The fixture captures two project files as
 * leaves of a plan; each test runs a step that replaces or removes one and looks at that leaf's
 * receipt. A receipt appears only if the file ends up with the content the step was expected to
 * leave. Without a plan the wrappers just run the step and hand back its error.
 */
#include "adapters/claude_code/projectruntime_track.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adapters/claude_code/projectruntime_cleanup.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

constexpr const char* kInstalled = ".claude/plugins/installed_plugins.json";
constexpr const char* kSettings = ".claude/settings.json";

class ProjectRuntimeTrackTest : public ::testing::Test {
 public:
  void SetUp() override {
    char buf[PATH_MAX];
    // The temporary folder may be reached through a link, so the project path is resolved before
    // the boundary is opened on it.
    ASSERT_NE(::realpath(tmp.path().c_str(), buf), nullptr);
    project = buf;
    WriteFile(P(kInstalled),
              "{\"plugins\":{\"zv-demo@zolvane-local\":[],\"b@m\":[]},\"version\":2}");
    WriteFile(P(kSettings), "{\"a\":1}");
    auto b = OpenProjectRuntimeBoundary(project);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    boundary = std::move(b).value();
    // The plan holds a pointer to the fixture's boundary, so the boundary must stay open and in
    // place for as long as the plan is used.
    plan.boundary = &boundary;
    // The order fixes the indexes used by the tests: leaves[0] is the plugin registry and
    // leaves[1] the settings file.
    for (const char* rel : {kInstalled, kSettings}) {
      auto cap = CaptureProjectRuntimeLeaf(boundary.RootHandle(), rel);
      ASSERT_TRUE(cap.ok());
      plan.leaves.push_back(ProjectRuntimeRestoreLeaf{rel, *cap, std::nullopt});
    }
  }
  void TearDown() override { boundary.Close(); }
  std::string P(const std::string& rel) const { return project + "/" + rel; }
  // Replaces the file by a new one, as the registry rewrite does.
  void Replace(const std::string& rel, const std::string& bytes) {
    WriteFile(P(rel) + ".new", bytes);
    ASSERT_EQ(::rename((P(rel) + ".new").c_str(), P(rel).c_str()), 0);
  }
  // The mutation describes the expected result, the registry without one key, while the step does
  // the actual rewrite. A test can thus make the two agree or differ.
  Status Prune(const std::function<void()>& step) {
    return TrackRegistryPrune(&plan, {{kInstalled, InstalledPluginsPruneMutation("zv-demo@zolvane-local")}},
                              [&]() -> Status {
                                step();
                                return {};
                              });
  }

  TempDir tmp;
  std::string project;
  ProjectRuntimeBoundary boundary;
  ProjectRuntimeRestorePlan plan;
};

TEST_F(ProjectRuntimeTrackTest, PruneResultGetsAReceipt) {
  ASSERT_FALSE(Prune([&] {
    // This is the registry with just the zv-demo key taken out: b@m and the version survive, in
    // the indented layout.
    Replace(kInstalled, "{\n  \"plugins\": {\n    \"b@m\": []\n  },\n  \"version\": 2\n}\n");
  }));
  ASSERT_TRUE(plan.leaves[0].receipt.has_value());
  auto now = CaptureProjectRuntimeLeaf(boundary.RootHandle(), kInstalled);
  ASSERT_TRUE(now.ok());
  EXPECT_TRUE(plan.leaves[0].Accepts(*now));
}

TEST_F(ProjectRuntimeTrackTest, OtherContentOrRemovalGetsNoReceipt) {
  // Dropping b@m and the version too is more than the removal of one key, so the new content is
  // not taken for the step's own.
  ASSERT_FALSE(Prune([&] { Replace(kInstalled, "{\"plugins\":{}}\n"); }));
  EXPECT_FALSE(plan.leaves[0].receipt.has_value());
  ASSERT_FALSE(Prune([&] { ::unlink(P(kInstalled).c_str()); }));
  EXPECT_FALSE(plan.leaves[0].receipt.has_value());
}

TEST_F(ProjectRuntimeTrackTest, WrittenStepReceiptOnlyForTheRecordedPostimage) {
  ActivationFileSnapshot snap;
  snap.path = P(kSettings);
  auto step = [&](const std::string& written, const std::string& recorded) {
    return TrackWrittenStep(&plan, &snap, [&]() -> Status {
      Replace(kSettings, written);
      // The post image is filled in while the step runs, so the wrapper can compare it with the
      // disk only after the step returns.
      snap.postimage = ActivationFileImage{recorded, 0600, true};
      snap.postimageSet = true;
      return {};
    });
  };
  // The disk holds {} while the step claims to have written {"b":2}, so the change cannot be
  // credited to the step.
  ASSERT_FALSE(step("{}\n", "{\"b\":2}\n"));
  EXPECT_FALSE(plan.leaves[1].receipt.has_value());
  // A leaf the plan no longer accepts is not tracked at all.
  plan.leaves[1].planned = *CaptureProjectRuntimeLeaf(boundary.RootHandle(), kSettings);
  ASSERT_FALSE(step("{}\n", "{}\n"));
  ASSERT_TRUE(plan.leaves[1].receipt.has_value());
  EXPECT_EQ(plan.leaves[1].receipt->state.data, "{}\n");
}

TEST_F(ProjectRuntimeTrackTest, WrittenStepOutsideTheProjectFailsBeforeRunning) {
  ActivationFileSnapshot snap;
  // The path leaves the temporary folder and with it the project. The wrapper must reject it
  // before the step runs, since a step that has run may already have written.
  snap.path = tmp.path() + "/../elsewhere.json";
  bool ran = false;
  Status s = TrackWrittenStep(&plan, &snap, [&]() -> Status {
    ran = true;
    return {};
  });
  EXPECT_TRUE(s);
  EXPECT_FALSE(ran);
}

TEST(ProjectRuntimeTrackNoPlan, StepsRunOnceAndPassTheirError) {
  int runs = 0;
  auto step = [&]() -> Status {
    ++runs;
    return Error::New("step failed");
  };
  EXPECT_EQ(TrackWrittenStep(nullptr, nullptr, step).Message(), "step failed");
  EXPECT_EQ(TrackRegistryPrune(nullptr, {}, step).Message(), "step failed");
  EXPECT_EQ(TrackPlanExternalProviderStep(nullptr, step).Message(), "step failed");
  // Three wrappers with one call each: every one ran the step exactly once, even though it failed.
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace zv::claude_code

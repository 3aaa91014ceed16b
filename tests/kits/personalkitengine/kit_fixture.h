// A foundation kits folder (torvik with zv-review, which carries a script,
// and zv-plan), a personal kit local/mine over it in the store home, and
// in-process transitions of that kit.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/personalkit/compose.h"
#include "core/personalkit/resolve.h"
#include "core/personalkit/source.h"
#include "core/skilloverlay/apply.h"
#include "kits/personalkitengine/kit_transition.h"
#include "kits/skilltransition/transition_fixture.h"

namespace zv::personalkitengine {

namespace fs = std::filesystem;
using skilltransition::ExitOf;
using skilltransition::JSONCodeOf;
using skilltransition::PermOf;
using skilltransition::Snapshot;
using skilltransition::TransitionTest;

// Tests change the kit by rewriting its files on disk, with WriteManifest or WriteKit, and then
// call Apply, which resolves those files afresh, or Stored, which works from what an earlier Apply
// left behind. Record then shows what the scope's lock holds.
class KitTest : public TransitionTest {
 protected:
  // The base SetUp has to come first, because scoped_ and home_ supply the two roots used below.
  // The kits folder sits under the scoped home, the personal kit under the store home, and the
  // first manifest has no overlay.
  void SetUp() override {
    TransitionTest::SetUp();
    kits_ = scoped_.home() + "/kits";
    WriteKit(kits_, "1.0.0", "echo run\n");
    kitDir_ = home_ + "/kits/personal/mine";
    WriteManifest("1.0.0", false);
  }

  // The version goes into kit.yaml and into the text of zv-review, but not into zv-plan, whose
  // file is the same for any version. Only zv-review carries a script, so script decides what its
  // run.sh holds.
  static void WriteKit(const std::string& dir, const std::string& version,
                       const std::string& script) {
    zv::testing::WriteFile(dir + "/torvik/kit.yaml",
                           "name: torvik\nversion: \"" + version +
                               "\"\ndescription: d\nexports:\n  skills:\n"
                               "    - {name: zv-review, path: skills/zv-review/}\n"
                               "    - {name: zv-plan, path: skills/zv-plan/}\n");
    zv::testing::WriteFile(dir + "/torvik/skills/zv-review/SKILL.md",
                           "---\nname: zv-review\n---\nreview " + version + "\n");
    zv::testing::WriteFile(dir + "/torvik/skills/zv-review/scripts/run.sh", script);
    zv::testing::WriteFile(dir + "/torvik/skills/zv-plan/SKILL.md",
                           "---\nname: zv-plan\n---\nplan\n");
  }

  // The manifest of local/mine; with an overlay, scripts/run.sh of
  // zv-review says script.
  void WriteManifest(const std::string& version, bool overlay,
                     const std::string& script = "echo changed\n") {
    // Old overlay files go first, so a call without an overlay that follows one with it leaves
    // nothing of the earlier overlay in the kit folder.
    std::filesystem::remove_all(kitDir_ + "/overlays");
    std::string text =
        "schema: zolvane.personal-kit/v1\nname: mine\nextends:\n  - kit: torvik\n"
        "    version: " +
        version + "\n";
    if (overlay) {
      text += "overlays:\n  - identity: \"@zolvane/review\"\n    dir: overlays/review\n";
      // Below files/ the path mirrors the skill's own tree, so this file replaces scripts/run.sh
      // of zv-review.
      zv::testing::WriteFile(kitDir_ + "/overlays/review/files/scripts/run.sh", script);
    }
    zv::testing::WriteFile(kitDir_ + "/personal-kit.yaml", text);
  }

  // An empty kits means the default folder kits_; a test passes another folder to offer a
  // different foundation version. Source and manifest are opened again on each call, so edits made
  // since the last call count.
  personalkit::Plan Resolved(const std::string& kits = "") {
    auto src = personalkit::KitsDirSource::New(kits.empty() ? kits_ : kits);
    EXPECT_TRUE(src.ok());
    auto view = skilloverlay::OpenDirView(kitDir_);
    EXPECT_TRUE(view.ok());
    personalkit::Loaded loaded = personalkit::Load(**view);
    EXPECT_FALSE(loaded.error) << loaded.error.Message();
    auto plan =
        personalkit::Resolve(ctx::Context::Background(), view->get(), **src, loaded.manifest);
    EXPECT_TRUE(plan.ok()) << plan.error().Message();
    return std::move(plan).value();
  }

  // Sets up an apply with the review gate on. A package's review base is filled in only where the
  // plan has inputs for it, so other packages get no entry in reviewBase.
  KitTransition Composed(const personalkit::Plan& plan, std::vector<std::string> runtimes = {}) {
    skilltransition::VendraEnv env{home_, project_};
    KitTransition t = NewComposedTransition(env, "mine", kOpKitApply,
                                            personalkit::CompositionOf(plan), std::move(runtimes));
    t.gate = true;
    for (const personalkit::Package& p : plan.Packages)
      if (const personalkit::Inputs* in = plan.Inputs(p.Identity))
        t.reviewBase[p.Identity] = in->Base;
    return t;
  }

  // An empty token means that no approval is given, and dry asks for the plan alone. The scope is
  // fixed to project.
  Result<KitApplyData> Apply(const std::string& token = "", bool dry = false,
                             std::vector<std::string> runtimes = {}, const std::string& kits = "") {
    KitTransition t = Composed(Resolved(kits), std::move(runtimes));
    t.planToken = token;
    return t.Run(ctx::Context::Background(), warner(), "project", dry, "");
  }

  // Runs rollback or remove with no plan resolved from personal-kit.yaml or the kits folder, so
  // what the test wrote there since the last apply plays no part in the setup.
  Result<KitApplyData> Stored(std::string_view op, std::vector<std::string> runtimes = {},
                              bool dry = false) {
    KitTransition t;
    t.env = {home_, project_};
    t.name = "mine";
    t.operation = std::string(op);
    t.runtimes = std::move(runtimes);
    // Reads t.runtimes because the parameter was moved from just above. Naming a runtime makes a
    // remove partial, and a partial one leaves the conflict report alone.
    t.clearReport = op == kOpKitRemove && t.runtimes.empty();
    return t.Run(ctx::Context::Background(), warner(), "project", dry, "");
  }

  // Loads the scope again on each call, so a value taken before a transition has to be copied to
  // be compared later. A kit without a record gives nullopt with no test failure; a failed read
  // gives nullopt and fails the test.
  std::optional<KitRecord> Record() {
    auto records = ReadKitRecords(Scope());
    EXPECT_TRUE(records.ok());
    if (!records.ok()) return std::nullopt;
    auto it = records->find("local/mine");
    if (it == records->end()) return std::nullopt;
    return it->second;
  }

  std::string kits_;
  std::string kitDir_;
};

}  // namespace zv::personalkitengine

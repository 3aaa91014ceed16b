/*
 * Checks the layer between the desktop window and the kit update engine: JSON requests become plan
 * and apply requests, results become JSON again, and applies are recorded in the activity log.
 * Lambdas replace the engine and keep the request they were given, so no kit files are touched,
 * while the log is written and read back under a temporary home. An apply the engine rejected
 * leaves no record; a completed one, or one that failed in another way, leaves one.
 */
#include "gui/api/kitupdate.h"

#include <gtest/gtest.h>

#include "insight/activitylog/activitylog.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

// Each record reads status:kits:runtime:files:snapshot, for example ok:alpha,beta:codex:5:s9. Any
// kind other than write.completed becomes fail, and a log that can't be read gives an empty list.
std::vector<std::string> UpdateRecords(const std::string& home) {
  auto events = activitylog::ReadSince(ctx::Context::Background(), home, "", 100);
  std::vector<std::string> out;
  if (!events.ok()) return out;
  for (const activitylog::Event& e : *events) {
    if (e.Operation != "kit.update") continue;
    out.push_back(std::string(e.Kind == "write.completed" ? "ok" : "fail") + ":" + e.Kit + ":" +
                  e.Runtime + ":" + std::to_string(e.FileCount) + ":" + e.SnapshotID);
  }
  return out;
}

// The lambdas capture this, so the fixture has to outlive the API. applyResult must be set before
// an apply gets through, because calling an empty std::function throws.
struct Fixture {
  testing::ScopedHome home;
  kitupdate::KitUpdatePlanRequest built;
  kitupdate::KitUpdatePlanApplyRequest applied;
  std::function<Result<kitupdate::UpdatePlanApplyResult>()> applyResult;
  KitUpdateDeps Deps() {
    KitUpdateDeps d;
    d.Build = [this](const ctx::Context&, const kitupdate::KitUpdatePlanRequest& r)
        -> Result<kitupdate::UpdatePlan> {
      built = r;
      kitupdate::UpdatePlan p;
      p.PlanID = "p1";
      p.ProjectDir = r.ProjectDir;
      return p;
    };
    d.Apply = [this](const ctx::Context&, const kitupdate::KitUpdatePlanApplyRequest& r)
        -> Result<kitupdate::UpdatePlanApplyResult> {
      applied = r;
      return applyResult();
    };
    return d;
  }
};

// A valid request for the apply tests. It names two kits so that the joined form alpha,beta shows
// up in the records.
KitUpdatePlanApplyRequestDTO ApplyRequest() {
  Result<KitUpdatePlanApplyRequestDTO> r = ApplyRequestFromJSON(*json::Decode(
      R"({"projectDir":"/p","kitIds":["alpha","beta"],"runtime":"codex","planId":"p1",)"
      R"("showDiff":true,"choices":[{"relPath":"a.md","action":"skip"}]})"));
  EXPECT_TRUE(r.ok());
  return *r;
}

TEST(KitUpdateAPI, PlanFillsTheDesktopSettings) {
  Fixture f;
  // The empty version is deliberate: the engine must then be told dev as the current version.
  KitUpdateAPI api("/kits", "", f.home.zolvane_home(), f.Deps());
  Result<KitUpdatePlanRequestDTO> req = PlanRequestFromJSON(
      *json::Decode(R"({"projectDir":"/p","kitIds":["alpha","beta"],"remote":true,"showDiff":true})"));
  ASSERT_TRUE(req.ok());
  auto plan = api.BuildUpdatePlan(*req);
  ASSERT_TRUE(plan.ok());
  // The engine takes one comma-separated string, so the list of ids is joined.
  EXPECT_EQ(f.built.Incoming.kits, "alpha,beta");
  EXPECT_EQ(f.built.Incoming.kitsDir, "/kits");
  EXPECT_EQ(f.built.Incoming.currentCLIVersion, "dev");
  EXPECT_TRUE(f.built.Incoming.remote);
  EXPECT_TRUE(f.built.ShowDiff);
  // No rows is an empty list, never null.
  EXPECT_EQ(json::Compact(PlanToJSON(*plan)),
            R"({"planId":"p1","projectDir":"/p","rows":[],"summary":{"total":0,"wouldUpdate":0,)"
            R"("wouldCreate":0,"wouldSkip":0,"modified":0,"binary":0}})");
}

// The record counts files written: 3 updated plus 2 new makes 5. The 4 skipped files stay out of
// the count but are still reported to the window.
TEST(KitUpdateAPI, ApplyRecordsUpdatedPlusNewFiles) {
  Fixture f;
  f.applyResult = []() -> Result<kitupdate::UpdatePlanApplyResult> {
    kitupdate::UpdatePlanApplyResult r;
    r.ProjectDir = "/p";
    r.FilesUpdated = 3;
    r.FilesNew = 2;
    r.FilesSkipped = 4;
    r.Snapshot.SnapshotID = "s9";
    r.Snapshot.SnapshotRestoreCommand = "zv rollback s9";
    r.Skipped = {"a.md"};
    return r;
  };
  KitUpdateAPI api("/kits", "1.4.0", f.home.zolvane_home(), f.Deps());
  auto r = api.ApplyUpdatePlan(ApplyRequest());
  ASSERT_TRUE(r.ok());
  // Not part of the JSON request: the API fills it in itself.
  EXPECT_EQ(f.applied.CreatedBy, "zv desktop");
  EXPECT_EQ(f.applied.PlanID, "p1");
  EXPECT_EQ(f.applied.Incoming.currentCLIVersion, "1.4.0");
  ASSERT_EQ(f.applied.Choices.size(), 1u);
  EXPECT_EQ(f.applied.Choices[0].RelPath, "a.md");
  EXPECT_EQ(f.applied.Choices[0].Action, "skip");
  EXPECT_EQ(json::Compact(ApplyResultToJSON(*r)),
            R"({"projectDir":"/p","filesUpdated":3,"filesSkipped":4,"filesNew":2,)"
            R"("snapshotId":"s9","skipped":["a.md"]})");
  EXPECT_EQ(UpdateRecords(f.home.zolvane_home()),
            std::vector<std::string>{"ok:alpha,beta:codex:5:s9"});
}

// A rejection means nothing was written, so it leaves no record, whether it comes bare or inside a
// longer message as in the first case. Any other error may have struck after some files were
// written, so it is recorded with 0 files and an empty snapshot, hence the trailing colon.
TEST(KitUpdateAPI, OnlyAppliesThatMayHaveWrittenAreRecordedAsFailed) {
  struct Case {
    Error err;
    std::vector<std::string> records;
  } cases[] = {
      {Errorf("update: stale plan; rebuild preview before applying: {}",
              kitupdate::ErrUpdatePlanApplyRejected()),
       {}},
      {kitupdate::ErrUpdatePlanApplyRejected(), {}},
      {Error::New("write a.md: disk full"), {"fail:alpha,beta:codex:0:"}},
  };
  for (const Case& c : cases) {
    // A new fixture, and so a new home, for each case keeps the records of one out of the next.
    Fixture f;
    f.applyResult = [&]() -> Result<kitupdate::UpdatePlanApplyResult> { return c.err; };
    KitUpdateAPI api("/kits", "1.4.0", f.home.zolvane_home(), f.Deps());
    auto r = api.ApplyUpdatePlan(ApplyRequest());
    ASSERT_FALSE(r.ok());
    // The engine's error reaches the caller unchanged, whether or not it was recorded.
    EXPECT_EQ(r.error().Message(), c.err.Message());
    EXPECT_EQ(UpdateRecords(f.home.zolvane_home()), c.records) << c.err.Message();
  }
}

// Requests of the wrong shape must be stopped while they are decoded. applyResult stays unset, so
// an apply case that got further would hit an empty function.
TEST(KitUpdateAPI, BadRequestsAreRefused) {
  Fixture f;
  auto obj = BindKitUpdateAPI(std::make_shared<KitUpdateAPI>("/kits", "", "", f.Deps()));
  struct Case {
    const char* method;
    const char* body;
    const char* error;
  } cases[] = {
      {"BuildUpdatePlan", R"({"kitIds":"alpha"})", "kit update: kitIds must be a list of strings"},
      {"BuildUpdatePlan", R"("x")", "kit update: request must be an object"},
      {"ApplyUpdatePlan", R"({"choices":{}})", "kit update: choices must be a list"},
      {"ApplyUpdatePlan", R"({"choices":[1]})", "kit update: each choice must be an object"},
  };
  for (const Case& c : cases) {
    // Bound methods take an array of arguments, so the decoded body is wrapped as the only
    // element.
    auto r = obj->Methods.at(c.method)(json::Array{*json::Decode(c.body)});
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace zv::api

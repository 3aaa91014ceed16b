// The reviewable project refresh: a plan's rows, actions and stable id,
// the refusals of an apply that write nothing, and an accepted apply
// behind a snapshot.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/updatecmd/project.h"
#include "project_fixture.h"

namespace zv::updatecmd {
namespace {

using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Exercises BuildUpdatePlan and ApplyUpdatePlan against one small tree whose files each stand in a
// different state towards the incoming content: recorded and untouched, recorded and edited,
// already equal, present but unrecorded, and absent. A test builds a plan, takes its PlanID and
// hands it to the apply together with choices for single rows. The id ties the two calls together,
// so the project must not change between them unless a refusal is wanted. The refusal and apply
// tests then read the disk and the manifest as well as the returned values.
class PlanService : public ProjectTest {
 protected:
  // The base SetUp has to run first, because it creates the tracker_ that Tracked uses to record
  // each file.
  void SetUp() override {
    ProjectTest::SetUp();
    Tracked("kits/a/clean.md", "old\n");
    Tracked("kits/a/edited.md", "old\n");
    // Writing after Tracked leaves the record describing "old\n" while the disk holds "mine\n",
    // and that difference is what makes the file count as modified.
    WriteFile(abs("kits/a/edited.md"), "mine\n");
    Tracked("kits/a/same.md", "same\n");
    WriteFile(abs("kits/a/untracked.md"), "u\n");
    // The explicit length 3 keeps the NUL inside the content of untracked.md. Without it the
    // string would end after "b" and the row would not be binary.
    in_ = {{"kits/a/clean.md", "new\n"},
           {"kits/a/edited.md", "theirs\n"},
           {"kits/a/same.md", "same\n"},
           {"kits/a/untracked.md", std::string("b\0n", 3)},
           {"kits/a/fresh.md", "f\n"}};
  }
  kitupdate::IncomingTree in_;
};

TEST_F(PlanService, RowsActionsAndAStableID) {
  auto plan = kitupdate::BuildUpdatePlan(ctx_, dir(), in_, false);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  std::vector<std::string> rows;
  for (const kitupdate::UpdatePlanRow& r : plan->Rows) rows.push_back(r.RelPath + " " + r.Class + " " + r.DefaultAction);
  // Five incoming paths give four rows, since same.md already holds the incoming bytes. The rows
  // are in path order, which the indexes below depend on. untracked.md is classed as new because
  // the manifest has no entry for it, yet its default keeps the file found on disk.
  EXPECT_EQ(rows, (std::vector<std::string>{"kits/a/clean.md clean accept_incoming",
                                            "kits/a/edited.md modified keep_mine",
                                            "kits/a/fresh.md new accept_incoming",
                                            "kits/a/untracked.md new keep_mine"}));
  // Row 2 is fresh.md. There is no file of the user's to keep, so keep_mine is not offered, and
  // the disallowed action case further down relies on that.
  EXPECT_EQ(plan->Rows[2].AllowedActions, (std::vector<std::string>{"accept_incoming", "skip"}));
  EXPECT_TRUE(plan->Rows[3].Binary);
  // The total is the sum of the three counts: clean.md would be updated, fresh.md created, and
  // edited.md and untracked.md skipped.
  EXPECT_EQ(plan->Summary.Total, 4);
  EXPECT_EQ(plan->Summary.WouldUpdate, 1);
  EXPECT_EQ(plan->Summary.WouldCreate, 1);
  EXPECT_EQ(plan->Summary.WouldSkip, 2);
  EXPECT_EQ(plan->PlanID.size(), 64u);
  // Asking for diffs fills in more of each row but must leave the id alone, so that a preview
  // shown with diffs can be applied against a plan built without them.
  auto with_diff = kitupdate::BuildUpdatePlan(ctx_, dir(), in_, true);
  ASSERT_TRUE(with_diff.ok());
  EXPECT_EQ(with_diff->PlanID, plan->PlanID);
  EXPECT_FALSE(with_diff->Rows[0].Diff.empty());
  EXPECT_EQ(with_diff->Rows[3].DiffUnavailableReason, "binary content");
  // Any change of a file changes the id.
  WriteFile(abs("kits/a/clean.md"), "changed\n");
  // The new text of clean.md is neither the recorded nor the incoming one, and the incoming tree
  // is unchanged, so the id must depend on what is on disk.
  auto after = kitupdate::BuildUpdatePlan(ctx_, dir(), in_, false);
  ASSERT_TRUE(after.ok());
  EXPECT_NE(after->PlanID, plan->PlanID);
  // Two incoming paths that clean to one file are refused.
  kitupdate::IncomingTree dup{{"kits/a/x.md", "1"}, {"kits/a/./x.md", "2"}};
  EXPECT_FALSE(kitupdate::BuildUpdatePlan(ctx_, dir(), dup, false).ok());
}

// A project whose kits were installed into its runtimes only has no
// manifest: the plan says where such installs are refreshed, and an apply
// writes nothing.
TEST_F(PlanService, AProjectWithoutAManifestSaysHowItsInstallsAreRefreshed) {
  zv::testing::TempDir bare;
  WriteFile(bare.path() + "/.claude/hooks/.zolvane-runtime.json", "{}\n");
  auto plan = kitupdate::BuildUpdatePlan(ctx_, bare.path(), in_, false);
  ASSERT_FALSE(plan.ok());
  const std::string msg = plan.error().Message();
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // hint after the semicolon to the next check.
  EXPECT_EQ(msg.rfind("update: open manifest: ownership: manifest not found; ", 0), 0u) << msg;
  EXPECT_NE(msg.find("`zv update --yes` run in the project"), std::string::npos) << msg;
  // The sentinel must still be found beneath the added text, so callers can test for the cause
  // without parsing the message.
  EXPECT_TRUE(errors::Is(plan.error(), projects::ErrManifestNotFound()));
  // Any id will do here, since no plan can be built for this folder that it could match.
  auto applied = kitupdate::ApplyUpdatePlan(ctx_, bare.path(), in_, "id", "zv dashboard", {});
  ASSERT_FALSE(applied.ok());
  EXPECT_TRUE(errors::Is(applied.error(), kitupdate::ErrUpdatePlanApplyRejected()));
  EXPECT_FALSE(std::filesystem::exists(bare.path() + "/kits"));
  EXPECT_FALSE(std::filesystem::exists(bare.path() + "/.zolvane/ownership.json"));
}

TEST_F(PlanService, RejectedAppliesWriteNothing) {
  auto plan = kitupdate::BuildUpdatePlan(ctx_, dir(), in_, false);
  ASSERT_TRUE(plan.ok());
  // Comparing raw bytes also catches a manifest that was rewritten with the same entries.
  const std::string before = ManifestBytes();
  struct Case {
    const char* name;
    std::string id;
    std::vector<kitupdate::UpdatePlanChoice> choices;
    std::string want;
  } cases[] = {
      {"stale id", std::string(64, '0'), {}, "update: stale plan; rebuild preview before applying"},
      {"unknown path", plan->PlanID, {{"kits/a/nope.md", "skip"}},
       "update: choice references unknown path kits/a/nope.md"},
      {"duplicate", plan->PlanID, {{"kits/a/fresh.md", "skip"}, {"kits/a/./fresh.md", "skip"}},
       "update: duplicate choice for kits/a/fresh.md"},
      {"unknown action", plan->PlanID, {{"kits/a/fresh.md", "merge"}},
       "update: unknown action merge for kits/a/fresh.md"},
      {"disallowed action", plan->PlanID,
       {{"kits/a/clean.md", "accept_incoming"}, {"kits/a/fresh.md", "keep_mine"}},
       "update: action keep_mine is not allowed for kits/a/fresh.md"},
  };
  // The cases share one tree and one PlanID, so each refusal must leave the project untouched for
  // the next id to stay valid. The last case puts an acceptable choice for clean.md before the bad
  // one, which shows that the choices are checked before the first write.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = kitupdate::ApplyUpdatePlan(ctx_, dir(), in_, c.id, "zv desktop", c.choices);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(errors::Is(r.error(), kitupdate::ErrUpdatePlanApplyRejected()));
    EXPECT_EQ(ReadFile(abs("kits/a/clean.md")), "old\n");
    EXPECT_FALSE(Exists("kits/a/fresh.md"));
    EXPECT_FALSE(Exists(".zolvane/config.yaml"));
    EXPECT_EQ(ManifestBytes(), before);
  }
}

TEST_F(PlanService, AcceptedRowsAreWrittenBehindASnapshot) {
  auto plan = kitupdate::BuildUpdatePlan(ctx_, dir(), in_, false);
  ASSERT_TRUE(plan.ok());
  // clean.md and untracked.md get no choice and fall back to their defaults, accept_incoming and
  // keep_mine. The other two choices each override a default.
  auto r = kitupdate::ApplyUpdatePlan(ctx_, dir(), in_, plan->PlanID, "zv desktop",
                           {{"kits/a/edited.md", "accept_incoming"}, {"kits/a/fresh.md", "skip"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Applied, (std::vector<std::string>{"kits/a/clean.md", "kits/a/edited.md"}));
  EXPECT_EQ(r->Skipped, (std::vector<std::string>{"kits/a/fresh.md", "kits/a/untracked.md"}));
  EXPECT_EQ(r->FilesUpdated, 2);
  EXPECT_EQ(ReadFile(abs("kits/a/edited.md")), "theirs\n");
  EXPECT_EQ(ReadFile(abs("kits/a/untracked.md")), "u\n");
  EXPECT_FALSE(Exists("kits/a/fresh.md"));
  EXPECT_FALSE(r->Snapshot.SnapshotID.empty());  // an edited file was overwritten: whole root
  EXPECT_TRUE(r->ProjectConfigCreated);
  const json::Value doc = r->ToJSON();
  EXPECT_NE(json::Encode(doc).find("\"snapshot_id\""), std::string::npos);
  // The written files are tracked: a new plan has no rows for them.
  auto next = kitupdate::BuildUpdatePlan(ctx_, dir(), in_, false);
  ASSERT_TRUE(next.ok());
  for (const kitupdate::UpdatePlanRow& row : next->Rows) EXPECT_NE(row.RelPath, "kits/a/edited.md");
}

}  // namespace
}  // namespace zv::updatecmd

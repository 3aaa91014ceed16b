// The folders of a plans directory: the rebuild, the legacy import with its
// tombstones, and the files-only scan.
#include <filesystem>

#include "base/strutil/strutil.h"
#include "state/planstore/plan_fixture.h"

namespace zv::planstore {
namespace {

namespace fs = std::filesystem;
using testfix::PlanFixture;

class Folders : public PlanFixture {
 protected:
  // Every kind of entry a plans directory can hold.
  void Populate() {
    WritePlan("260101-0930-auth", "Auth", "in-progress", {{"01-a", "alpha"}, {"02-b", "beta"}});
    WritePlan("260102-1000-done", "Done", "completed", {{"01-a", "x"}});
    WritePlan("templates", "Template plan", "pending", {});
    fs::create_directories(project_ + "/plans/reports");
    fs::create_directories(project_ + "/plans/notes");
    fs::create_directories(project_ + "/plans/has space");
    testing::WriteFile(project_ + "/plans/README.md", "not a folder");
    // A plan folder outside, reached through links: never read.
    std::string outside = WritePlan("secret", "Secret", "pending", {{"01-a", "secret body"}}, root_ + "/outside");
    fs::create_directory_symlink(outside, project_ + "/plans/linked");
    WritePlan("260103-1100-inner", "Inner", "pending", {});
    fs::remove(project_ + "/plans/260103-1100-inner/plan.md");
    fs::create_symlink(outside + "/plan.md", project_ + "/plans/260103-1100-inner/plan.md");
  }
  std::map<std::string, FolderOutcome> BySlug(const FolderScanResult& r) {
    std::map<std::string, FolderOutcome> m;
    for (const auto& o : r.Outcomes) m[o.Slug] = o;
    return m;
  }
  ReindexOptions Opts(bool dry) { return {project_, dry, Ident(), ""}; }
};

TEST_F(Folders, ReindexClassifiesEveryEntryAndApplyingTwiceKeepsIds) {
  Populate();
  Store s = OpenStore();
  auto dry = s.Reindex(ctx_, Opts(true));
  ASSERT_TRUE(dry.ok()) << dry.error().Message();
  EXPECT_FALSE(dry->Applied);
  EXPECT_EQ(*s.DB().QueryInt("SELECT count(*) FROM plans"), 0) << "a dry run writes nothing";
  auto m = BySlug(*dry);
  EXPECT_EQ(m.count("README.md"), 0u) << "a file is not reported";
  struct Want {
    std::string slug, status, reason;
  };
  const std::vector<Want> wants = {
      {"260101-0930-auth", "recognized", ""},
      {"260102-1000-done", "recognized", ""},
      {"templates", "recognized", ""},
      {"reports", "skipped", "reserved directory"},
      {"notes", "unrecognized", "not an Zolvane plan (no parseable plan.md)"},
      {"has space", "unrecognized", "not a plan-slug directory"},
      {"linked", "skipped", "symlink not followed (F9)"},
      {"260103-1100-inner", "skipped", "inner file is a symlink, not followed (F9): plan.md"},
  };
  for (const Want& w : wants) {
    ASSERT_EQ(m.count(w.slug), 1u) << w.slug;
    EXPECT_EQ(m[w.slug].Status, w.status) << w.slug;
    EXPECT_EQ(m[w.slug].Reason, w.reason) << w.slug;
    EXPECT_EQ(m[w.slug].StoreID, "") << w.slug;
  }
  EXPECT_EQ(m["260101-0930-auth"].Phases, 2);
  EXPECT_EQ(dry->Outcomes.size(), wants.size());

  auto applied = s.Reindex(ctx_, Opts(false));
  ASSERT_TRUE(applied.ok());
  auto first = BySlug(*applied);
  EXPECT_EQ(first["260101-0930-auth"].StoreID, "app/260101-0930");
  EXPECT_EQ(first["260102-1000-done"].StoreID, "app/260102-1000");
  auto again = BySlug(*s.Reindex(ctx_, Opts(false)));
  for (const char* slug : {"260101-0930-auth", "260102-1000-done", "templates"})
    EXPECT_EQ(again[slug].StoreID, first[slug].StoreID) << slug;
  EXPECT_EQ(*s.DB().QueryInt("SELECT count(*) FROM plans"), 3);
  EXPECT_EQ(*s.DB().QueryInt("SELECT count(*) FROM plan_fts WHERE content LIKE '%secret%' OR task_title = 'Secret'"), 0)
      << "nothing behind a link is read";
}

TEST_F(Folders, ReindexReportsASyncFailureAndGoesOn) {
  WritePlan("260101-0930-dup", "Dup", "pending", {{"03-x", "x"}, {"03-y", "y"}});
  WritePlan("260101-0931-ok", "Ok", "pending", {});
  Store s = OpenStore();
  auto dry = BySlug(*s.Reindex(ctx_, Opts(true)));
  EXPECT_EQ(dry["260101-0930-dup"].Status, "recognized");
  auto m = BySlug(*s.Reindex(ctx_, Opts(false)));
  EXPECT_EQ(m["260101-0930-dup"].Status, "skipped");
  EXPECT_EQ(m["260101-0930-dup"].Reason.rfind("sync failed: planstore: phase files share an ordinal", 0), 0u)
      << m["260101-0930-dup"].Reason;
  EXPECT_EQ(m["260101-0930-dup"].Phases, 2);
  EXPECT_EQ(m["260101-0931-ok"].StoreID, "app/260101-0931");
}

TEST_F(Folders, ReindexFolderChecksTheName) {
  WritePlan("260101-0930-auth", "Auth", "pending", {});
  testing::WriteFile(project_ + "/plans/file.md", "x");
  Store s = OpenStore();
  for (const char* bad : {"", ".", "..", "a/b", "..\\x"}) {
    auto r = s.ReindexFolder(ctx_, bad, Opts(false));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("planstore: invalid plan folder name ") + strutil::Quote(bad));
  }
  EXPECT_EQ(s.ReindexFolder(ctx_, "file.md", Opts(false))->Reason, "not a directory");
  EXPECT_EQ(s.ReindexFolder(ctx_, "missing", Opts(false))->Reason.rfind("stat failed: ", 0), 0u);
  EXPECT_EQ(s.ReindexFolder(ctx_, "260101-0930-auth", Opts(false))->StoreID, "app/260101-0930");
  auto no_root = s.Reindex(ctx_, {root_ + "/absent", true, Ident(), ""});
  ASSERT_FALSE(no_root.ok());
  auto empty = s.Reindex(ctx_, {root_, true, Ident(), ""});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Outcomes.empty()) << "no plans folder is no error";
}

TEST_F(Folders, MigrateWritesTombstonesOnceAndNeverClaimsAnotherProjectsId) {
  Populate();
  Store s = OpenStore();
  auto dry = s.Migrate(ctx_, project_, false, Ident(), "");
  ASSERT_TRUE(dry.ok());
  EXPECT_FALSE(fs::exists(project_ + "/plans/260101-0930-auth/.zolvane-migrated"));
  EXPECT_EQ(*s.DB().QueryInt("SELECT count(*) FROM plans"), 0);

  auto applied = s.Migrate(ctx_, project_, true, Ident(), "");
  ASSERT_TRUE(applied.ok());
  auto m = BySlug(*applied);
  EXPECT_EQ(m["260101-0930-auth"].Status, "recognized");
  EXPECT_EQ(m["260101-0930-auth"].StoreID, "app/260101-0930-auth");
  const std::string stone = project_ + "/plans/260101-0930-auth/.zolvane-migrated";
  std::string text = testing::ReadFile(stone);
  EXPECT_EQ(text.rfind("migrated to Zolvane plan store\nstore_id: app/260101-0930-auth\nmigrated_at: 2026-07-22T12:00:00Z\n", 0), 0u) << text;
  EXPECT_EQ(s.GetPlan(ctx_, "app/260102-1000-done")->State, "closed");
  EXPECT_EQ(s.ListPhases(ctx_, "app/260101-0930-auth")->size(), 2u);
  EXPECT_FALSE(fs::exists(root_ + "/outside/secret/.zolvane-migrated"));

  auto second = BySlug(*s.Migrate(ctx_, project_, true, Ident(), ""));
  EXPECT_EQ(second["260101-0930-auth"].Status, "already-migrated");
  EXPECT_EQ(second["260101-0930-auth"].Reason, "tombstone present");

  fs::remove(stone);
  auto rewritten = BySlug(*s.Migrate(ctx_, project_, true, Ident(), ""));
  EXPECT_EQ(rewritten["260101-0930-auth"].Status, "already-migrated");
  EXPECT_EQ(rewritten["260101-0930-auth"].Reason, "store row already present; tombstone rewritten");
  EXPECT_TRUE(fs::exists(stone));

  // Another project of the same slug holds a folder of the same name.
  std::string other = root_ + "/other";
  WritePlan("260101-0930-auth", "Their auth", "pending", {}, other + "/plans");
  PlanIdentity theirs{"app", "host/else/app", other, "main", other};
  auto foreign = BySlug(*s.Migrate(ctx_, other, true, theirs, ""));
  EXPECT_EQ(foreign["260101-0930-auth"].Status, "skipped");
  EXPECT_EQ(foreign["260101-0930-auth"].Reason, "store id app/260101-0930-auth belongs to another project");
  EXPECT_FALSE(fs::exists(other + "/plans/260101-0930-auth/.zolvane-migrated"));
  EXPECT_EQ(s.GetPlan(ctx_, "app/260101-0930-auth")->TaskTitle, "Auth");
}

TEST_F(Folders, FilesOnlyScan) {
  Populate();
  auto plans = ScanPlanFiles(project_, "", Ident());
  ASSERT_TRUE(plans.ok());
  std::set<std::string> ids;
  for (const Plan& p : *plans) ids.insert(p.ID);
  EXPECT_EQ(ids, (std::set<std::string>{"260101-0930-auth", "260102-1000-done", "templates"}));
  auto one = ScanPlanFileByDir(project_, "plans/260101-0930-auth", "", Ident());
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Plan.PlanDir, "plans/260101-0930-auth");
  EXPECT_EQ(one->Phases.size(), 2u);
  EXPECT_FALSE(ScanPlanFileByDir(project_, project_ + "/plans/260101-0930-auth", "", Ident()));
  EXPECT_FALSE(ScanPlanFileByDir(project_, "other/260101-0930-auth", "", Ident()));
  EXPECT_FALSE(ScanPlanFileByDir(project_, "plans/linked", "", Ident()));
}

}  // namespace
}  // namespace zv::planstore

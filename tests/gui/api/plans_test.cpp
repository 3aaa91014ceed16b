/*
 * Tests the plans bridge against real Markdown files in a registered project. PlanProject sets up
 * a temporary home, one plan folder and the registry entry that lets the API find it by name.
 * Edits are checked byte for byte on disk, since they must change the status or the checkboxes and
 * leave the rest alone. The plan files come first and the index second: if the index cannot be
 * opened, the edit still succeeds and the reply carries a warning. Paths that leave the plan, pass
 * through links or name the wrong kind of file must be refused without a write.
 */
#include "gui/api/plans.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/projectregistry/projectregistry.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// A registered project "app" with one plan folder.
struct PlanProject {
  // Members are initialized in this order, and dir, plan and api are built from home and from each
  // other, so home must stay first.
  testing::ScopedHome home;
  std::string dir = home.home() + "/app";
  std::string plan = dir + "/plans/260101-0900-first";
  PlansAPI api{home.zolvane_home()};

  // The plan is written first, which also creates the project folder that is then registered.
  // AddFrom returns an error value, so false means success, and the project is known by its folder
  // name, app.
  PlanProject() {
    WriteFile(plan + "/plan.md", "---\ntitle: First\nstatus: pending\n---\n# First\n- [ ] a\n");
    EXPECT_FALSE(projectregistry::AddFrom(ctx::Context::Background(), home.zolvane_home(), dir));
  }
};

// Success gives an empty string, so comparing with a non-empty message also fails when the call
// wrongly succeeds.
std::string ErrText(const Result<json::Value>& r) { return r.ok() ? "" : r.error().Message(); }

TEST(PlansAPI, StatusIsCheckedBeforeTheProjectIsLookedUp) {
  testing::ScopedHome home;
  PlansAPI api(home.zolvane_home());
  // The project does not exist either, so getting the status error proves which check runs first.
  // "Completed" is refused because status words match by case.
  for (const char* status : {"Completed", "done", ""}) {
    EXPECT_EQ(ErrText(api.UpdatePlanStatus("not-registered", "x", status)),
              std::string("plans: invalid status: \"") + status + "\"");
  }
  EXPECT_EQ(ErrText(api.UpdatePlanStatus("not-registered", "x", "completed")),
            "projects: project not found");
  // Neither kind of refusal may create the index folder.
  EXPECT_FALSE(fs::exists(home.zolvane_home() + "/plans"));
}

TEST(PlansAPI, StatusEditsKeepTheFileAndSyncTheIndex) {
  PlanProject p;
  // Line endings and mode survive, and a block without a status gains one.
  WriteFile(p.plan + "/plan.md", "---\r\ntitle: First\r\n---\r\n# First\r\n");
  ::chmod((p.plan + "/plan.md").c_str(), 0640);
  // The block has no status, so a line is added just before the closing fence, ending in \r\n like
  // its neighbours.
  Result<json::Value> done = p.api.MarkPlanCompleted("app", "260101-0900-first");
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_EQ(ReadFile(p.plan + "/plan.md"),
            "---\r\ntitle: First\r\nstatus: completed\r\n---\r\n# First\r\n");
  // The mask keeps the nine permission bits, so 0640 is compared without special mode bits.
  EXPECT_EQ(fs::status(p.plan + "/plan.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(done->GetString("status"), "completed");
  // No warning, together with the database file, shows that the index was synchronized as well.
  EXPECT_EQ(done->Get("indexWarning"), nullptr) << done->GetString("indexWarning");
  EXPECT_TRUE(fs::exists(p.home.zolvane_home() + "/plans/plans.db"));

  Result<json::Value> cancelled = p.api.UpdatePlanStatus("app", "260101-0900-first", "cancelled");
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().Message();
  EXPECT_EQ(cancelled->GetString("status"), "cancelled");

  // No front matter: refused, byte for byte unchanged.
  const std::string bare = "# Bare\r\n- [ ] a\r\n";
  WriteFile(p.plan + "/plan.md", bare);
  // Looks for part of the message, leaving the text around it open.
  EXPECT_NE(ErrText(p.api.MarkPlanCompleted("app", "260101-0900-first"))
                .find("no front-matter block to update"),
            std::string::npos);
  EXPECT_EQ(ReadFile(p.plan + "/plan.md"), bare);
}

TEST(PlansAPI, AnUnopenableIndexStillSavesWithAWarning) {
  PlanProject p;
  // A plain file takes the place of the folder that would hold plans.db, so the index cannot be
  // opened.
  WriteFile(p.home.zolvane_home() + "/plans", "not a folder");
  Result<json::Value> done = p.api.MarkPlanCompleted("app", "260101-0900-first");
  ASSERT_TRUE(done.ok()) << done.error().Message();
  // rfind with position 0 can match only at the start, which makes this a prefix test. The message
  // may go on after it.
  EXPECT_EQ(done->GetString("indexWarning")
                .rfind("Plan files saved, but the index could not be synchronized. Check the "
                       "Zolvane home",
                       0),
            0u)
      << done->GetString("indexWarning");
  EXPECT_NE(ReadFile(p.plan + "/plan.md").find("status: completed"), std::string::npos);
}

TEST(PlansAPI, PhaseDoneTicksEveryBoxOrSetsTheStatus) {
  PlanProject p;
  const std::string tasks = p.plan + "/phase-01-build.md";
  // Mixes line endings, an upper-case X and an indented box. All three boxes must end as [x] with
  // their endings and indentation kept.
  WriteFile(tasks, "---\ntitle: Build\nstatus: todo\n---\n- [ ] a\r\n- [X] b\n  - [ ] c\n");
  const std::string notes = p.plan + "/phase-02-notes.md";
  WriteFile(notes, "---\ntitle: Notes\n---\nno tasks\n");
  Result<json::Value> r = p.api.MarkPhaseDone("app", "260101-0900-first", "phase-01-build.md");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ReadFile(tasks), "---\ntitle: Build\nstatus: todo\n---\n- [x] a\r\n- [x] b\n  - [x] c\n");
  EXPECT_EQ(r->Get("phases")->At(0)->GetString("status"), "done");
  ASSERT_TRUE(p.api.MarkPhaseDone("app", "260101-0900-first", "phase-02-notes.md").ok());
  // Without boxes there is nothing to tick, so the status is written into the front matter
  // instead.
  EXPECT_EQ(ReadFile(notes), "---\ntitle: Notes\nstatus: done\n---\nno tasks\n");

  // Every way to a file that is not a plain phase file of this plan.
  fs::create_symlink(tasks, p.plan + "/phase-03-link.md");
  WriteFile(p.dir + "/plans/other/phase-01-x.md", "- [ ] outside\n");
  WriteFile(p.plan + "/notes.md", "- [ ] n\n");
  // In order: a link to a valid phase file, a path out of the plan, a real file without the phase
  // name, a missing file and an absolute path. They share one error, so the reply does not tell
  // which check refused them.
  for (const char* file : {"phase-03-link.md", "../other/phase-01-x.md", "notes.md",
                           "phase-09-missing.md", "/etc/passwd"}) {
    EXPECT_EQ(ErrText(p.api.MarkPhaseDone("app", "260101-0900-first", file)),
              "plans: plan not found")
        << file;
  }
  // The two files with open boxes must stay unticked after the refusals.
  EXPECT_EQ(ReadFile(p.dir + "/plans/other/phase-01-x.md"), "- [ ] outside\n");
  EXPECT_EQ(ReadFile(p.plan + "/notes.md"), "- [ ] n\n");
}

TEST(PlansAPI, LinkedPlanFoldersAreNotFound) {
  PlanProject p;
  WriteFile(p.home.home() + "/elsewhere/real/plan.md", "---\nstatus: pending\n---\n");
  fs::create_symlink(p.home.home() + "/elsewhere/real", p.dir + "/plans/linked");
  // linked leads to a real plan.md, so it is refused for being a link and not for lacking a plan.
  // The other slugs are a parent step, an absent folder and a nested path.
  for (const char* slug : {"linked", "..", "missing", "a/b"}) {
    EXPECT_EQ(ErrText(p.api.MarkPlanCompleted("app", slug)), "plans: plan not found") << slug;
  }
  EXPECT_EQ(ReadFile(p.home.home() + "/elsewhere/real/plan.md"), "---\nstatus: pending\n---\n");
  // A linked plans folder is refused as a whole.
  fs::rename(p.dir + "/plans", p.home.home() + "/moved");
  // The same path still leads to the same files, but the plans folder itself is now a link, so a
  // slug that worked before is not found.
  fs::create_symlink(p.home.home() + "/moved", p.dir + "/plans");
  EXPECT_EQ(ErrText(p.api.MarkPlanCompleted("app", "260101-0900-first")), "plans: plan not found");
}

TEST(PlansAPI, ReadsListAndShowThroughTheBrowser) {
  PlanProject p;
  WriteFile(p.plan + "/reports/r.txt", "report");
  WriteFile(p.plan + "/data.json", "{}");
  Result<json::Value> file = p.api.ReadPlanFile("app", "260101-0900-first", "reports/r.txt");
  ASSERT_TRUE(file.ok()) << file.error().Message();
  EXPECT_EQ(file->GetString("content"), "report");
  // data.json exists inside the plan, so it is the extension that is refused. The next path has a
  // permitted extension and fails for leaving the folder.
  EXPECT_EQ(ErrText(p.api.ReadPlanFile("app", "260101-0900-first", "data.json")),
            "plans: path escapes plan directory: only .md and .txt files may be read");
  EXPECT_EQ(ErrText(p.api.ReadPlanFile("app", "260101-0900-first", "../../x.md")),
            "plans: path escapes plan directory");
  EXPECT_EQ(ErrText(p.api.ReadPlanFile("nope", "260101-0900-first", "plan.md")),
            "projects: project not found");

  // An empty project name lists plans without a project filter, while an unknown name is an error
  // and not an empty list.
  Result<json::Value> list = p.api.ListPlans("");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->as_array().size(), 1u);
  EXPECT_EQ(list->as_array()[0].GetString("projectId"), "app");
  EXPECT_EQ(list->as_array()[0].GetString("title"), "First");
  EXPECT_EQ(ErrText(p.api.ListPlans("nope")), "projects: project not found");

  Result<json::Value> plan = p.api.GetPlan("app", "260101-0900-first");
  ASSERT_TRUE(plan.ok());
  // The plan's front matter has no tags, yet the reply holds an array.
  EXPECT_TRUE(plan->Get("tags")->is_array());
  EXPECT_EQ(plan->Get("indexWarning"), nullptr);
  EXPECT_EQ(ErrText(p.api.GetPlan("app", "missing")), "plans: plan not found");
}

}  // namespace
}  // namespace zv::api

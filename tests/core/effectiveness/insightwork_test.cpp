/*
 * Tests how report suggestions become tracked work: listing them, deferring or dismissing them,
 * creating a plan in a registered project, and judging the result from benchmark trials. The
 * fixture stores one execution without an outcome, so listing gives a suggestion whose ID and
 * evidence revision go into the later requests. Dispositions are kept in insight-work/state.json
 * under the service home, plans in the project's own folder. Verification needs a plan created
 * first. Several tests change these files between calls to set up interrupted, occupied or broken
 * states.
 */
#include "core/effectiveness/insightwork.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/effectiveness/records_fixture.h"
#include "core/effectiveness/service.h"
#include "platform/projectregistry/projectregistry.h"
#include "support/testenv.h"

namespace zv::effectiveness {
namespace {

using namespace effectiveness::testing;
namespace fs = std::filesystem;

ctx::Context Bg() { return ctx::Context::Background(); }

uint32_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class InsightWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.Home = home_.zolvane_home();
    // An Error converts to true when it holds a failure, so ASSERT_FALSE on these calls means they
    // must succeed.
    ASSERT_FALSE(svc_.SetConsent(Bg(), em::Consent{true, false, "1", 0}));
    // The folder name matters: the requests name the project "proj", and creation reports that
    // same ProjectID for this folder.
    project_ = home_.home() + "/proj";
    fs::create_directories(project_);
    ASSERT_FALSE(projectregistry::AddFrom(Bg(), svc_.Home, project_));
    // One native execution of a skill revision without any outcome: the
    // report suggests recording one.
    em::Execution e = Exec("e1");
    (*e.Skills)[0].Revision = Rev('a');
    ASSERT_FALSE(svc_.Record(Bg(), {e}, {}));
  }
  std::string StatePath() const { return svc_.Home + "/insight-work/state.json"; }
  // Lists afresh on each call, so tests also use it after an update to read back the stored state.
  // A failed listing or a missing reason is a non-fatal failure and gives an empty item.
  InsightWork First(const std::string& reason = "missing-outcome") {
    auto list = svc_.ListInsightWork(Bg(), Query{});
    EXPECT_TRUE(list.ok()) << list.error().Message();
    if (list.ok()) {
      for (const InsightWork& w : *list)
        if (w.Suggestion.ReasonCode == reason) return w;
    }
    ADD_FAILURE() << "no suggestion " << reason;
    return {};
  }
  // Sends the suggestion's own ID together with its evidence revision, since the service refuses a
  // revision that no longer matches. Verify names the work by w.ID instead.
  InsightWorkRequest Request(const InsightWork& w, const std::string& action) {
    return InsightWorkRequest{Query{}, w.Suggestion.ID, w.Suggestion.EvidenceRevision, "proj", action};
  }
  std::string PlanPath(const InsightWork& w) const {
    return project_ + "/plans/insight-" + w.ID + "/plan.md";
  }
  // Benchmark trials of both variants for the suggestion's artifact: the
  // candidate accepted on every task, the baseline on none.
  void RecordBenchmark(const std::string& revision) {
    std::vector<em::Execution> ex;
    std::vector<em::Evaluation> ev;
    for (int t = 0; t < 8; ++t) {
      for (const char* variant : {"base", "cand"}) {
        em::Execution e = Exec(std::string(variant) + "-t" + std::to_string(t));
        (*e.Skills)[0].Revision = revision;
        // Both variants share the task ID, trial number and the task and environment revisions, so
        // they can be compared task by task: eight pairs such as base-t0 and cand-t0.
        e.TaskID = "bt" + std::to_string(t);
        e.Source = "benchmark";
        e.ExperimentID = "exp1";
        e.Variant = variant;
        e.Trial = 1;
        e.TaskRevision = Rev('1');
        e.EnvironmentRevision = Rev('2');
        ex.push_back(e);
        ev.push_back(Eval("v-" + e.ID, e.ID, std::string(variant) == "cand"));
      }
    }
    ASSERT_FALSE(svc_.Record(Bg(), ex, ev));
  }
  VerifyInsightWorkRequest Verify(const InsightWork& w) {
    VerifyInsightWorkRequest r;
    r.SuggestionID = w.ID;
    r.Query.ExperimentID = "exp1";
    r.Query.TaskType = "coding";
    r.Query.Cohort = "c1";
    r.Baseline = "base";
    r.Candidate = "cand";
    return r;
  }

  zv::testing::ScopedHome home_;
  Service svc_;
  std::string project_;
};

// Clears the stored plan id, so the next creation publishes again, as
// after an interrupted creation.
void ForgetPlanID(const std::string& state_path) {
  std::string edited = zv::testing::ReadFile(state_path);
  size_t at = edited.find("\"planId\":\"");
  ASSERT_NE(at, std::string::npos);
  // The searched text is 10 characters long, so at + 10 is the first character of the value:
  // "planId":"abc" becomes "planId":"". Just the first planId is changed, which is enough while
  // the file holds one work item.
  size_t end = edited.find('"', at + 10);
  edited.erase(at + 10, end - (at + 10));
  zv::testing::WriteFile(state_path, edited);
}

TEST_F(InsightWorkTest, ProposalsNeedNoStateFile) {
  InsightWork w = First();
  EXPECT_EQ(w.State, "proposed");
  // The ID is the first 24 characters of a digest over suggestion ID and evidence revision, so the
  // same suggestion with new evidence counts as new work.
  EXPECT_EQ(w.ID, Digest(w.Suggestion.ID + ":" + w.Suggestion.EvidenceRevision).substr(0, 24));
  EXPECT_EQ(w.Scope, (std::vector<std::string>{"skills:acme-a", "cohort:c1", "revision:" + Rev('a')}));
  // Listing must not write: the state folder is still absent after a proposal has been built.
  EXPECT_FALSE(fs::exists(svc_.Home + "/insight-work"));
}

TEST_F(InsightWorkTest, DeferAndDismissAreDispositions) {
  InsightWork w = First();
  for (const char* action : {"defer", "dismiss", "defer"}) {
    auto done = svc_.UpdateInsightWork(Bg(), Request(w, action));
    ASSERT_TRUE(done.ok()) << done.error().Message();
    std::string want = std::string(action) == "defer" ? "deferred" : "dismissed";
    EXPECT_EQ(done->State, want);
    EXPECT_EQ(First().State, want);
  }
  std::string text = zv::testing::ReadFile(StatePath());
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  // rfind with position 0 is a starts-with test: the object is keyed by work ID and the entry
  // opens with its id member.
  EXPECT_EQ(text.rfind("{\"" + w.ID + "\":{\"id\":", 0), 0u) << text;
  EXPECT_EQ(Mode(StatePath()), 0600u);
  EXPECT_EQ(Mode(svc_.Home + "/insight-work"), 0700u);

  auto unknown = svc_.UpdateInsightWork(Bg(), Request(w, "archive"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "unsupported work action");
  // The action itself is known but comes too early, as no plan exists yet for this work.
  auto early = svc_.UpdateInsightWork(Bg(), Request(w, "awaiting-verification"));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Message(), "create scoped work before requesting verification");
  InsightWorkRequest stale = Request(w, "defer");
  stale.EvidenceRevision = Rev('0');
  auto gone = svc_.UpdateInsightWork(Bg(), stale);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "suggestion evidence changed or was not found; refresh Insights");
}

TEST_F(InsightWorkTest, CreationWritesTheScopedPlanOnce) {
  InsightWork w = First();
  ASSERT_TRUE(svc_.UpdateInsightWork(Bg(), Request(w, "dismiss")).ok());
  auto made = svc_.CreateInsightWork(Bg(), Request(w, "create"));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(made->State, "planned");
  EXPECT_EQ(made->PlanSlug, "insight-" + w.ID);
  EXPECT_EQ(made->ProjectID, "proj");
  EXPECT_EQ(made->ProjectIdentity, Digest(project_));
  EXPECT_FALSE(made->PlanID.empty());
  EXPECT_TRUE(made->IndexWarning.empty());
  std::string plan = zv::testing::ReadFile(PlanPath(w));
  EXPECT_EQ(plan, InsightPlanBody(*made));
  EXPECT_NE(plan.find("<!-- insight-work:" + w.ID + " -->\n"), std::string::npos);
  EXPECT_NE(plan.find("Execution references: e1\n"), std::string::npos);
  EXPECT_NE(plan.find("Tasks: 1; evaluated: 0; accepted: 0; attempts: 1; failures: 0.\n"),
            std::string::npos);
  EXPECT_EQ(Mode(PlanPath(w)), 0640u);
  EXPECT_EQ(Mode(project_ + "/plans/insight-" + w.ID), 0750u);

  // The write time is kept as well as the content, because rewriting the same bytes would not show
  // up in a content comparison.
  auto before = fs::last_write_time(PlanPath(w));
  std::string state = zv::testing::ReadFile(StatePath());
  // Repeating a finished creation must succeed and change nothing: same item, same plan file, same
  // state bytes.
  auto again = svc_.CreateInsightWork(Bg(), Request(w, "create"));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(ToJSON(*again), ToJSON(*made));
  EXPECT_EQ(fs::last_write_time(PlanPath(w)), before);
  EXPECT_EQ(zv::testing::ReadFile(StatePath()), state);

  for (const char* action : {"defer", "dismiss"}) {
    auto refused = svc_.UpdateInsightWork(Bg(), Request(w, action));
    ASSERT_FALSE(refused.ok()) << action;
    EXPECT_EQ(refused.error().Message(), "planned work cannot be dismissed or deferred as a suggestion");
  }
  EXPECT_EQ(zv::testing::ReadFile(StatePath()), state);

  // Another project for the same suggestion is refused.
  fs::create_directories(home_.home() + "/other");
  ASSERT_FALSE(projectregistry::AddFrom(Bg(), svc_.Home, home_.home() + "/other"));
  InsightWorkRequest other = Request(w, "create");
  other.ProjectID = "other";
  auto moved = svc_.CreateInsightWork(Bg(), other);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().Message(), "suggestion already belongs to another project");
}

TEST_F(InsightWorkTest, AnIndexFailureLeavesAWarningThatALaterCreationClears) {
  InsightWork w = First();
  // A folder where the index database belongs: the index cannot open.
  fs::create_directories(svc_.Home + "/plans/plans.db");
  // An index that cannot open does not fail the creation. The plan is written, the PlanID stays
  // empty and the warning tells the user to retry.
  auto made = svc_.CreateInsightWork(Bg(), Request(w, "create"));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(made->State, "planned");
  EXPECT_TRUE(made->PlanID.empty());
  EXPECT_EQ(made->IndexWarning,
            "Canonical plan saved. The local plan index is unavailable; retry creation to rebuild "
            "its index without changing the plan files.");
  std::string plan = zv::testing::ReadFile(PlanPath(w));
  // With the folder gone the index can open, so the retry fills in the PlanID and drops the
  // warning while the plan keeps its bytes.
  fs::remove_all(svc_.Home + "/plans/plans.db");
  auto again = svc_.CreateInsightWork(Bg(), Request(w, "create"));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_FALSE(again->PlanID.empty());
  EXPECT_TRUE(again->IndexWarning.empty());
  EXPECT_EQ(zv::testing::ReadFile(PlanPath(w)), plan);
}

// No creation has reserved this folder, so even an empty one is refused, and the refusal leaves no
// state file behind.
TEST_F(InsightWorkTest, PlanDestinationsThatAreNotOurs) {
  InsightWork w = First();
  std::string folder = project_ + "/plans/insight-" + w.ID;
  fs::create_directories(folder);
  auto taken = svc_.CreateInsightWork(Bg(), Request(w, "create"));
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().Message(), "insight plan destination already exists");
  EXPECT_FALSE(fs::exists(StatePath()));
}

TEST_F(InsightWorkTest, AnUnrelatedPlanIsNeverOverwritten) {
  InsightWork w = First();
  // A reservation whose plan someone else wrote meanwhile.
  ASSERT_TRUE(svc_.CreateInsightWork(Bg(), Request(w, "create")).ok());
  zv::testing::WriteFile(PlanPath(w), "someone else's plan\n");
  // Needed because a creation that already has its plan id is returned unchanged on repeat; with
  // the id cleared the service must deal with the changed file.
  ForgetPlanID(StatePath());
  auto refused = svc_.CreateInsightWork(Bg(), Request(w, "create"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "insight plan destination already contains unrelated work");
  EXPECT_EQ(zv::testing::ReadFile(PlanPath(w)), "someone else's plan\n");
}

TEST_F(InsightWorkTest, AReservedFolderHoldsOnlyOurLeftovers) {
  InsightWork w = First();
  ASSERT_TRUE(svc_.CreateInsightWork(Bg(), Request(w, "create")).ok());
  std::string folder = project_ + "/plans/insight-" + w.ID;
  // Removing the plan and leaving a temporary file imitates a creation that stopped before the
  // plan reached its final name. The resumed creation must write the plan and clear the temporary
  // file.
  fs::remove(PlanPath(w));
  zv::testing::WriteFile(folder + "/.zv-tmp.plan.md", "half written");
  ForgetPlanID(StatePath());
  auto resumed = svc_.CreateInsightWork(Bg(), Request(w, "create"));
  ASSERT_TRUE(resumed.ok()) << resumed.error().Message();
  EXPECT_EQ(zv::testing::ReadFile(PlanPath(w)), InsightPlanBody(*resumed));
  EXPECT_FALSE(fs::exists(folder + "/.zv-tmp.plan.md"));

  fs::remove(PlanPath(w));
  // A file the service does not recognise blocks the resume, and the refusal comes before a plan
  // is written.
  zv::testing::WriteFile(folder + "/notes.md", "mine");
  ForgetPlanID(StatePath());
  auto refused = svc_.CreateInsightWork(Bg(), Request(w, "create"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "unrelated files in reserved insight plan directory");
  EXPECT_FALSE(fs::exists(PlanPath(w)));
}

TEST_F(InsightWorkTest, VerificationOutcomes) {
  InsightWork w = First();
  ASSERT_TRUE(svc_.CreateInsightWork(Bg(), Request(w, "create")).ok());
  // Without any baseline execution nothing pins the captured revision.
  auto bare = svc_.VerifyInsightWork(Bg(), Verify(w));
  ASSERT_TRUE(bare.ok()) << bare.error().Message();
  EXPECT_EQ(bare->State, "insufficient-evidence");
  EXPECT_EQ(bare->Comparison->GetString("conclusion"), "insufficient-evidence");
  EXPECT_NE(json::Compact(*bare->Comparison).find("does not pin"), std::string::npos);

  // Both cases use benchmark trials with the same outcomes but another skill revision. warned
  // tells whether the comparison must carry the message about the unpinned baseline.
  struct Case {
    const char* name;
    std::string revision;
    const char* state;
    bool warned;
  };
  for (const Case& c : std::vector<Case>{{"baseline of another revision", Rev('b'), "insufficient-evidence", true},
                                         {"baseline pinned", Rev('a'), "improved", false}}) {
    SCOPED_TRACE(c.name);
    // A fresh home and service per case keep the benchmark records of one case out of the next and
    // away from the plan made above.
    zv::testing::ScopedHome fresh;
    Service svc{fresh.zolvane_home()};
    ASSERT_FALSE(svc.SetConsent(Bg(), em::Consent{true, false, "1", 0}));
    std::string dir = fresh.home() + "/proj";
    fs::create_directories(dir);
    ASSERT_FALSE(projectregistry::AddFrom(Bg(), svc.Home, dir));
    em::Execution e = Exec("e1");
    (*e.Skills)[0].Revision = Rev('a');
    ASSERT_FALSE(svc.Record(Bg(), {e}, {}));
    auto list = svc.ListInsightWork(Bg(), Query{});
    ASSERT_TRUE(list.ok());
    ASSERT_FALSE(list->empty());
    InsightWork item = list->front();
    InsightWorkRequest req{Query{}, item.Suggestion.ID, item.Suggestion.EvidenceRevision, "proj", "create"};
    ASSERT_TRUE(svc.CreateInsightWork(Bg(), req).ok());
    // RecordBenchmark writes through svc_, so the two homes are exchanged around it to put the
    // trials into this case's store. A failed ASSERT in the helper returns here, and the homes are
    // still swapped back.
    svc_.Home.swap(svc.Home);
    RecordBenchmark(c.revision);
    svc_.Home.swap(svc.Home);
    req.Action = "awaiting-verification";
    auto waiting = svc.UpdateInsightWork(Bg(), req);
    ASSERT_TRUE(waiting.ok()) << waiting.error().Message();
    auto v = svc.VerifyInsightWork(Bg(), Verify(item));
    ASSERT_TRUE(v.ok()) << v.error().Message();
    // Rev('a') is the revision captured in the work. With it the candidate's 8 of 8 accepted tasks
    // against 0 of 8 give "improved"; with Rev('b') the same outcomes prove nothing.
    EXPECT_EQ(v->State, c.state);
    ASSERT_TRUE(v->Comparison.has_value());
    std::string text = json::Compact(*v->Comparison);
    EXPECT_EQ(text.find("does not pin the captured authored baseline revision") != std::string::npos,
              c.warned) << text;
  }
}

TEST_F(InsightWorkTest, VerificationRefusals) {
  InsightWork w = First();
  auto missing = svc_.VerifyInsightWork(Bg(), Verify(w));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "planned work not found");
  ASSERT_TRUE(svc_.CreateInsightWork(Bg(), Request(w, "create")).ok());
  // Starts from a valid request and changes one field, so the message can be tied to the rubric;
  // the cohort case below does the same.
  VerifyInsightWorkRequest rubric = Verify(w);
  rubric.Query.Rubric = "style";
  auto r1 = svc_.VerifyInsightWork(Bg(), rubric);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().Message(), "verification must use the captured baseline rubric");
  VerifyInsightWorkRequest cohort = Verify(w);
  cohort.Query.Cohort = "c2";
  auto r2 = svc_.VerifyInsightWork(Bg(), cohort);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().Message(), "verification must match the work task type and cohort");
}

TEST_F(InsightWorkTest, ReworkIsNeverVerifiedByBenchmarks) {
  // A second attempt at the task makes the report suggest rework.
  em::Execution retry = Exec("e2");
  retry.TaskID = "task-e1";
  (*retry.Skills)[0].Revision = Rev('a');
  em::Execution first = Exec("e1");
  (*first.Skills)[0].Revision = Rev('a');
  // e1 is already stored by SetUp and may be recorded again. The first attempt is rejected and the
  // second accepted, so the task succeeded only after a retry.
  ASSERT_FALSE(svc_.Record(Bg(), {first, retry}, {Eval("v1", "e1", false), Eval("v2", "e2", true)}));
  InsightWork w = First("rework");
  ASSERT_FALSE(w.ID.empty());
  ASSERT_TRUE(svc_.CreateInsightWork(Bg(), Request(w, "create")).ok());
  // The same trials give "improved" for the work in VerificationOutcomes. Here they must not,
  // because they show a change in acceptance and not in repeated attempts.
  RecordBenchmark(Rev('a'));
  auto v = svc_.VerifyInsightWork(Bg(), Verify(w));
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->State, "insufficient-evidence");
  EXPECT_EQ(v->Comparison->GetString("conclusion"), "insufficient-evidence");
  EXPECT_NE(json::Compact(*v->Comparison).find("an acceptance change alone cannot verify this rework"),
            std::string::npos);
}

TEST_F(InsightWorkTest, ABrokenStateFileStopsEveryOperation) {
  InsightWork w = First();
  ASSERT_TRUE(svc_.UpdateInsightWork(Bg(), Request(w, "defer")).ok());
  std::string good = zv::testing::ReadFile(StatePath());
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  std::string foreign = good;
  // Inserts the extra member before an existing one, so the text stays valid JSON and the unknown
  // name is the sole reason to refuse it.
  foreign.insert(good.find("\"state\""), "\"colour\":\"red\",");
  // null parses but is no object, and good + good is two complete objects in a row; the reader
  // refuses both instead of taking the first.
  for (const Case& c : std::vector<Case>{{"foreign member", foreign, "json: unknown field \"colour\""},
                                         {"null", "null", "invalid work state"},
                                         {"two values", good + good, "work state too large or malformed"}}) {
    zv::testing::WriteFile(StatePath(), c.text);
    auto list = svc_.ListInsightWork(Bg(), Query{});
    ASSERT_FALSE(list.ok()) << c.name;
    EXPECT_EQ(list.error().Message(), c.message) << c.name;
    auto update = svc_.UpdateInsightWork(Bg(), Request(w, "dismiss"));
    ASSERT_FALSE(update.ok()) << c.name;
    EXPECT_EQ(zv::testing::ReadFile(StatePath()), c.text) << c.name;
  }
  // Restores a readable state first, so the folder in place of the lock file is what stops the
  // update.
  zv::testing::WriteFile(StatePath(), good);
  fs::remove(svc_.Home + "/insight-work/state.lock");
  fs::create_directories(svc_.Home + "/insight-work/state.lock");
  auto locked = svc_.UpdateInsightWork(Bg(), Request(w, "dismiss"));
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().Message(), "unsafe work state lock");
  fs::remove(svc_.Home + "/insight-work/state.lock");
  fs::remove(StatePath());
  fs::create_directories(StatePath());
  auto file = svc_.UpdateInsightWork(Bg(), Request(w, "dismiss"));
  ASSERT_FALSE(file.ok());
  EXPECT_TRUE(fs::is_directory(StatePath()));
}

}  // namespace
}  // namespace zv::effectiveness

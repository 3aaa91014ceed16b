/*
 * Tests how the operational store records executions, their evaluations, the user's consent and
 * the monthly contributions. Batches go in through the service and are checked either through its
 * readers or by raw SQL on the database file, which shows what was really stored. The recurring
 * rule is that a repeated record is accepted without effect, a few refinements of a stored one are
 * allowed, and any other change fails the whole batch. An Error converts to true when something
 * went wrong, so ASSERT_FALSE around a call means that it succeeded.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/operational_fixture.h"

namespace zv::operationalstore {
namespace {

using namespace zv::operationalstore::testing;
namespace em = effectivenessmodel;

// Builds a valid record that tests then alter in one respect. A running execution has no end time,
// and the skill id is written with a colon so that its folding to zv-review on storage can be
// seen.
em::Execution Exec(std::string id, std::string state = "completed") {
  em::Execution e;
  e.ID = std::move(id);
  e.TaskID = "task";
  e.AttemptID = "a1";
  e.TaskType = "fix";
  e.Cohort = "c";
  e.Exposure = "invoked";
  e.Runtime = "claude-code";
  e.Source = "managed";
  e.ParserVersion = "1";
  e.Provenance = "direct";
  e.State = std::move(state);
  e.StartedAt = 1000;
  if (e.State != "running") e.EndedAt = 2000;
  e.Skills = std::vector<em::Identity>{{"zv:review", "", "", ""}};
  return e;
}

// The default time of 3000 lies after the end time 2000 that Exec sets, as an evaluation must
// follow the end of its execution.
em::Evaluation Eval(std::string id, std::string exec, int64_t at = 3000) {
  em::Evaluation v;
  v.ID = std::move(id);
  v.ExecutionID = std::move(exec);
  v.Kind = "code";
  v.Evaluator = "tests";
  v.EvaluatorRevision = "1";
  v.Rubric = "acceptance";
  v.Accepted = true;
  v.EvidenceKind = "tests";
  v.EvidenceID = "run-1";
  v.CreatedAt = at;
  return v;
}

em::ResourceMeasurement Measure(const char* scope, int64_t wall) {
  em::ResourceMeasurement m;
  m.Scope = scope;
  m.Coverage = "primary-operation";
  m.WallMicros = wall;
  m.CPUScope = "process-wide-window-includes-concurrent-work";
  m.IOScope = "source-read-and-submitted-record-json-not-disk";
  m.StorageScope = "shared-db-wal-shm-file-length-window";
  return m;
}

class Effectiveness : public ::testing::Test {
 protected:
  void SetUp() override {
    opened_ = Open(Bg(), h_.z(), kShort);
    ASSERT_EQ(opened_.health, Health::kReady) << opened_.err.Message();
  }
  Service& s() { return *opened_.service; }
  Error Record(std::vector<em::Execution> ex, std::vector<em::Evaluation> ev = {}) {
    return s().RecordEffectiveness(Bg(), em::Batch{std::move(ex), std::move(ev)});
  }
  // Counts through a raw query, so rows left behind by a failed batch would be noticed.
  int64_t Rows(const char* table) {
    return RawInt(h_.db(), fmt::format("SELECT count(*) FROM {}", table));
  }
  std::string Body(const std::string& id) {
    return RawText(h_.db(), "SELECT body FROM effectiveness_executions WHERE id = '" + id + "'");
  }

  StoreHome h_;
  OpenResult opened_;
};

TEST_F(Effectiveness, ABatchIsStoredOnceAndSkillIdsFolded) {
  em::Execution parent = Exec("p");
  em::Execution child = Exec("c");
  child.ParentID = "p";
  // The child names a parent that comes later; the evaluation an execution
  // of the same batch.
  ASSERT_FALSE(Record({child, parent}, {Eval("v", "c")}));
  // The same batch again is accepted and adds no rows, so a sender may repeat it.
  ASSERT_FALSE(Record({child, parent}, {Eval("v", "c")}));
  EXPECT_EQ(Rows("effectiveness_executions"), 2);
  EXPECT_EQ(Rows("effectiveness_evaluations"), 1);
  EXPECT_NE(Body("c").find("\"skills\":[{\"id\":\"zv-review\"}]"), std::string::npos) << Body("c");
  // The key columns repeat values from the body: task, a1 and 1000 joined together give the
  // expected text.
  EXPECT_EQ(RawText(h_.db(), "SELECT task_id || attempt_id || started_at_ms FROM "
                             "effectiveness_executions WHERE id = 'c'"),
            "taska11000");

  auto snap = s().Readers().EffectivenessSnapshot(Bg());
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  ASSERT_EQ(snap->Executions.size(), 2u);
  EXPECT_EQ(snap->Executions[0].ID, "c");
  EXPECT_EQ(snap->Executions[0].Skills->front().ID, "zv-review");
  EXPECT_EQ(snap->Evaluations.size(), 1u);
  EXPECT_FALSE(snap->Truncated);
  // Before any choice is saved the snapshot carries a blank consent, while the dedicated reader
  // fills in policy version 1.
  EXPECT_EQ(snap->Consent.PolicyVersion, "");
  EXPECT_EQ(s().Readers().EffectivenessConsent(Bg())->PolicyVersion, "1");
}

TEST_F(Effectiveness, AFailingBatchRollsBackWhole) {
  std::vector<em::Execution> many;
  // One record above the limit of 10000.
  for (int i = 0; i < 10001; ++i) many.push_back(Exec(fmt::format("e{}", i)));
  EXPECT_EQ(Record(many).Message(), "effectiveness: batch exceeds 10000 records");

  ASSERT_FALSE(Record({Exec("kept")}));
  em::Execution changed = Exec("kept");
  changed.TaskType = "other";
  // A new record and a changed one: the new one is not kept either.
  EXPECT_EQ(Record({Exec("new"), changed}).Message(),
            "effectiveness: conflicting execution identity");
  EXPECT_EQ(Rows("effectiveness_executions"), 1);
  EXPECT_EQ(Record({Exec("new2")}, {Eval("v", "missing")}).Message(),
            "effectiveness: evaluation execution does not exist");
  // new2 was valid by itself, but the evaluation beside it names an unknown execution, so it is
  // rolled back too.
  EXPECT_EQ(Rows("effectiveness_executions"), 1);
}

TEST_F(Effectiveness, ARunningExecutionFinishesOnce) {
  em::Execution running = Exec("r", "running");
  running.Source = "managed";
  ASSERT_FALSE(Record({running}));
  EXPECT_EQ(Record({running}, {Eval("v", "r")}).Message(),
            "effectiveness: evaluation must follow a finished execution");

  em::Execution other_usage = running;
  // While the execution is still running its usage may not change; usage is accepted together with
  // the finish, as below.
  other_usage.Usage = em::Usage{1, 1, 0, 0, 0};
  EXPECT_EQ(Record({other_usage}).Message(), "effectiveness: conflicting execution identity");

  em::Execution retyped = running;
  retyped.State = "completed";
  retyped.EndedAt = 2000;
  // Finishing may add the end, usage, cost and an empty model, but the task type has to stay what
  // it was at the start.
  retyped.TaskType = "other";
  EXPECT_EQ(Record({retyped}).Message(),
            "effectiveness: execution metadata changed while running");

  em::Execution done = running;
  done.State = "completed";
  done.EndedAt = 2000;
  done.Usage = em::Usage{10, 20, 0, 0, 0};
  done.Cost = em::Cost{5, "USD", "billed", ""};
  done.Model = "opus";  // fills an empty model
  ASSERT_FALSE(Record({done}));
  em::Execution folded = done;
  folded.Skills->front().ID = "zv-review";
  // The stored body is decoded and encoded again, so this compares all encoded fields of the
  // finished record, with the skill id in its folded form.
  EXPECT_EQ(em::Encode(*em::DecodeExecution(Body("r"))), em::Encode(folded));

  em::Execution again = done;
  again.Usage = em::Usage{11, 20, 0, 0, 0};
  EXPECT_EQ(Record({again}).Message(), "effectiveness: conflicting execution identity");
  // The execution is finished now, but 1500 is earlier than its end at 2000.
  EXPECT_EQ(Record({done}, {Eval("late", "r", 1500)}).Message(),
            "effectiveness: evaluation must follow a finished execution");
}

TEST_F(Effectiveness, RefinementsOfStoredExecutions) {
  em::Execution native = Exec("n");
  native.Source = "native";
  native.Exposure = "observed";
  native.EndedAt.reset();
  native.Usage = em::Usage{5, 5, 5, 5, 5};
  ASSERT_FALSE(Record({native}));
  // Counters of a native execution may grow after it was stored: here the first goes from 5 to 6
  // and the fourth from 5 to 9. A single counter that shrinks, as from 5 to 4 below, makes the
  // record a conflict.
  native.Usage = em::Usage{6, 5, 5, 9, 5};
  EXPECT_FALSE(Record({native}));
  em::Execution smaller = native;
  smaller.Usage = em::Usage{6, 4, 5, 9, 5};
  EXPECT_EQ(Record({smaller}).Message(), "effectiveness: conflicting execution identity");

  em::Execution managed = Exec("m");
  managed.Instrumentation = em::Instrumentation{Measure("managed-start", 3), std::nullopt,
                                                std::nullopt};
  ASSERT_FALSE(Record({managed}));
  // An absent measurement may be filled in later, but one already stored is fixed, so changing the
  // start from 3 to 99 is refused.
  managed.Instrumentation->Finish = Measure("managed-finish", 4);
  EXPECT_FALSE(Record({managed}));
  em::Execution moved = managed;
  moved.Instrumentation->Start = Measure("managed-start", 99);
  EXPECT_EQ(Record({moved}).Message(), "effectiveness: conflicting execution identity");
}

TEST_F(Effectiveness, AncestryIsFollowedAtMostSixtyFourSteps) {
  // Builds length + 1 executions in which each names the next as its parent and the last has none.
  // A length of 64 therefore means 64 steps from the first to the root.
  auto chain = [](const std::string& prefix, int length) {
    std::vector<em::Execution> out;
    for (int i = 0; i <= length; ++i) {
      em::Execution e = Exec(fmt::format("{}{}", prefix, i));
      if (i < length) e.ParentID = fmt::format("{}{}", prefix, i + 1);
      out.push_back(e);
    }
    return out;
  };
  EXPECT_FALSE(Record(chain("ok", 64)));
  EXPECT_EQ(Record(chain("long", 65)).Message(),
            "effectiveness: cyclic or excessive execution ancestry");
  // Each names the other, so the walk never reaches a root and ends with the same error as a chain
  // that is too long.
  em::Execution a = Exec("ca"), b = Exec("cb");
  a.ParentID = "cb";
  b.ParentID = "ca";
  EXPECT_EQ(Record({a, b}).Message(), "effectiveness: cyclic or excessive execution ancestry");
  em::Execution orphan = Exec("o");
  orphan.ParentID = "nobody";
  EXPECT_EQ(Record({orphan}).Message(), "effectiveness: parent execution missing");
  em::Execution stranger = Exec("s");
  stranger.ParentID = "ok0";
  // The parent ok0 belongs to attempt a1. Through it the chain would also be 65 steps long, yet
  // the mismatch of the attempt is what gets reported.
  stranger.AttemptID = "a2";
  EXPECT_EQ(Record({stranger}).Message(),
            "effectiveness: parent belongs to another task or attempt");
}

TEST_F(Effectiveness, ConsentAndContributions) {
  // The second flag without the first, policy version 2 and a time of zero are each refused.
  const std::pair<em::Consent, bool> consents[] = {
      {{true, true, "1", 5}, true},
      {{false, true, "1", 5}, false},
      {{true, false, "2", 5}, false},
      {{true, false, "1", 0}, false},
  };
  for (const auto& [c, ok] : consents)
    EXPECT_EQ(static_cast<bool>(s().SetEffectivenessConsent(Bg(), c)), !ok) << c.PolicyVersion;
  // The three refused attempts left the first consent in place.
  EXPECT_EQ(*s().Readers().EffectivenessConsent(Bg()), (em::Consent{true, true, "1", 5}));

  const std::string digest(64, 'a');
  em::ContributionRecord rec{"2025-07", digest, "payload", "pending", 0};
  ASSERT_FALSE(s().SaveEffectivenessContribution(Bg(), rec));
  // Saving the same pending record twice is harmless. Another digest for the month is not, since
  // the first one fixes what may be submitted.
  ASSERT_FALSE(s().SaveEffectivenessContribution(Bg(), rec));
  em::ContributionRecord other = rec;
  other.Digest = std::string(64, 'b');
  EXPECT_EQ(s().SaveEffectivenessContribution(Bg(), other).Message(),
            "contribution is frozen for this month");
  // The one permitted change is from pending to submitted with a time. After that even an
  // identical save is refused.
  rec.Status = "submitted";
  rec.SubmittedAt = 77;
  ASSERT_FALSE(s().SaveEffectivenessContribution(Bg(), rec));
  EXPECT_EQ(s().SaveEffectivenessContribution(Bg(), rec).Message(),
            "contribution is frozen for this month");
  EXPECT_EQ(**s().Readers().EffectivenessContribution(Bg(), "2025-07"), rec);
  EXPECT_FALSE(s().Readers().EffectivenessContribution(Bg(), "2025-08")->has_value());

  // 2025-13 has the right shape but no such month exists, so the number is checked along with the
  // layout.
  for (const char* month : {"2025-1", "2025-13", "25-07x", "2025/07"}) {
    em::ContributionRecord bad = rec;
    bad.Month = month;
    EXPECT_EQ(s().SaveEffectivenessContribution(Bg(), bad).Message(),
              "invalid contribution receipt")
        << month;
  }
}

TEST_F(Effectiveness, ASnapshotStopsAtFiftyThousandRows) {
  ASSERT_FALSE(s().Mutate(Bg(), [](const ctx::Context&, DBTX& tx) -> Error {
    const std::string body = em::Encode(Exec("x"));
    // The rows are generated in SQL because Record takes at most 10000 at a time. All share one
    // body, and only the id column differs. 50001 rows are one more than a snapshot returns, which
    // sets Truncated.
    ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st,
                        tx.Query("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                 "WHERE i < 50001) INSERT INTO effectiveness_executions SELECT "
                                 "printf('x%06d', i), 'task', 'a1', 1000, ? FROM n",
                                 {body}));
    return st.Run();
  }));
  auto snap = s().Readers().EffectivenessSnapshot(Bg());
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  EXPECT_EQ(snap->Executions.size(), 50000u);
  EXPECT_TRUE(snap->Truncated);
}

}  // namespace
}  // namespace zv::operationalstore

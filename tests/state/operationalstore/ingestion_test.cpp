/*
 * Drives IngestionRepository through a store opened by Open and checks what ends up in the
 * database. ApplyBatch merges a batch into the rows already held, while ReplaceSourceRevision
 * discards what the source had and raises its revision. Results are read back through the
 * repository's own queries, through SQL on the service's handle, or from the database path once
 * the service is closed. Runs and their failures follow a second path, from StartRun over
 * RecordFailure to FinishRun, and retention pruning removes them together.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "state/operationalstore/ingestion.h"
#include "support/operational_fixture.h"

namespace zv::operationalstore {
namespace {

using namespace zv::operationalstore::testing;

// Members are destroyed in reverse order, so repo_ goes before the service it was built from, and
// h_ goes last. Keep h_ declared first.
class Ingestion : public ::testing::Test {
 protected:
  void SetUp() override {
    opened_ = Open(Bg(), h_.z(), kShort);
    ASSERT_EQ(opened_.health, Health::kReady) << opened_.err.Message();
    repo_ = std::make_unique<IngestionRepository>(*opened_.service);
    // A newly opened store must already hold a tenant, since front() on an empty list would be
    // undefined.
    tenant_ = opened_.service->Readers().Tenants(Bg())->front().ID;
    // The runtime is registered before any batch, because batch() files its source under "codex".
    ASSERT_FALSE(repo_->EnsureRuntime(Bg(), "codex", 3));
  }
  void TearDown() override { (void)opened_.service->Close(Bg()); }

  static IngestBatch batch(const std::string& logical, std::vector<SessionRecord> sessions = {},
                           std::vector<SessionMetricRecord> metrics = {},
                           std::vector<SkillInvocationRecord> skills = {}) {
    IngestBatch b;
    b.Source = {"codex", logical, "", "/abs/" + logical};
    // SessionsMergeAndRevisionsReplace compares the loaded checkpoint with these same values, so a
    // change here has to be made there too.
    b.Checkpoint = {3, 10, 1, 10, 5, "h", "t", ""};
    b.Sessions = std::move(sessions);
    b.Metrics = std::move(metrics);
    b.Skills = std::move(skills);
    return b;
  }
  static SessionRecord session(const std::string& key, int64_t messages,
                               std::optional<int64_t> start, std::optional<int64_t> end) {
    return {key, "codex", start, end, messages, 3};
  }
  // A failed ASSERT in here returns only from Sql, so the calling test goes on with the failure
  // recorded.
  void Sql(const std::string& sql) {
    Error e = opened_.service->Mutate(Bg(), [&](const ctx::Context&, DBTX& tx) -> Error {
      return tx.Exec(sql).error();
    });
    ASSERT_FALSE(e) << e.Message();
  }
  // A failed query is recorded without stopping the test, and -1 stands in for the value so that a
  // comparison with a real count fails as well.
  int64_t q(const std::string& sql) {
    auto v = opened_.service->Handle().QueryInt(sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.error().Message();
    return v.ok() ? *v : -1;
  }

  StoreHome h_;
  OpenResult opened_;
  std::unique_ptr<IngestionRepository> repo_;
  std::string tenant_;
};

TEST_F(Ingestion, RefusesRecordsOfSessionsOutsideTheBatch) {
  SessionMetricRecord m;
  m.SessionKey = "missing-metric";
  SkillInvocationRecord s{"e", "missing-skill", "docs", "", "unknown", 0};
  // Both records name an unknown session, and the error names the metric: metrics are reported
  // ahead of skills. The second batch leaves the metric out to reach the skill message.
  Error e = repo_->ApplyBatch(Bg(), tenant_, batch("a", {}, {m}, {s}));
  ASSERT_TRUE(e);
  EXPECT_TRUE(errors::Is(e, ErrUnknownSessionKey()));
  EXPECT_NE(e.Message().find(": metric session key \"missing-metric\""), std::string::npos);
  e = repo_->ApplyBatch(Bg(), tenant_, batch("a", {}, {}, {s}));
  EXPECT_NE(e.Message().find(": skill session key \"missing-skill\""), std::string::npos);
  // The refusal leaves no trace at all, not even the source row that an accepted empty batch would
  // write.
  EXPECT_EQ(q("SELECT COUNT(*) FROM runtime_sources"), 0);
}

TEST_F(Ingestion, SessionsMergeAndRevisionsReplace) {
  // An empty batch still records the source, its checkpoint and locator.
  ASSERT_FALSE(repo_->ApplyBatch(Bg(), tenant_, batch("a")));
  EXPECT_EQ(q("SELECT COUNT(*) FROM source_checkpoints"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM local_locators"), 1);

  SkillInvocationRecord skill{"ev1", "k", "docs:write", "docs", "succeeded", 7};
  ASSERT_FALSE(repo_->ApplyBatch(Bg(), tenant_, batch("a", {session("k", 3, 100, 200)}, {}, {skill})));
  // Message counts add up, 3 + 4 = 7. The start stays at 100 although 50 is earlier, because the
  // first known start is kept, and a missing end leaves 200 alone. The repeated event "ev1" is
  // counted once.
  ASSERT_FALSE(repo_->ApplyBatch(Bg(), tenant_, batch("a", {session("k", 4, 50, std::nullopt)}, {}, {skill})));
  auto s = repo_->SessionByKey(Bg(), "codex", "k");
  ASSERT_TRUE(s.ok() && s->has_value());
  EXPECT_EQ((*s)->Record.MessageCount, 7);
  EXPECT_EQ((*s)->Record.StartedAtMS, 100);
  EXPECT_EQ((*s)->Record.EndedAtMS, 200);
  EXPECT_EQ(*repo_->SkillInvocationCount(Bg(), (*s)->ID), 1);
  // A later end does move the session's end, here from 200 to 300, and merging never touches the
  // revision.
  ASSERT_FALSE(repo_->ApplyBatch(Bg(), tenant_, batch("a", {session("k", 0, std::nullopt, 300)})));
  EXPECT_EQ((*repo_->SessionByKey(Bg(), "codex", "k"))->Record.EndedAtMS, 300);
  EXPECT_EQ(q("SELECT revision FROM runtime_sources"), 1);

  // Replacement starts the session afresh: the count is 1 rather than 8, the old start gives way
  // to 900, and the skill invocation is gone because this batch carries none.
  ASSERT_FALSE(repo_->ReplaceSourceRevision(Bg(), tenant_, batch("a", {session("k", 1, 900, 901)})));
  auto after = repo_->SessionByKey(Bg(), "codex", "k");
  EXPECT_EQ((*after)->Record.MessageCount, 1);
  EXPECT_EQ((*after)->Record.StartedAtMS, 900);
  EXPECT_EQ(*repo_->SkillInvocationCount(Bg(), (*after)->ID), 0);
  EXPECT_EQ(q("SELECT revision FROM runtime_sources"), 2);
  // A source first seen by a replacement starts at revision 1.
  ASSERT_FALSE(repo_->ReplaceSourceRevision(Bg(), tenant_, batch("b")));
  EXPECT_EQ(q("SELECT revision FROM runtime_sources WHERE logical_key = 'b'"), 1);

  auto cp = repo_->LoadCheckpoint(Bg(), "codex", "a");
  ASSERT_TRUE(cp.ok());
  EXPECT_TRUE(cp->Found);
  EXPECT_EQ(cp->State, (CheckpointState{3, 10, 1, 10, 5, "h", "t", ""}));
  // An unknown source is a successful load with Found unset, not an error.
  EXPECT_FALSE(repo_->LoadCheckpoint(Bg(), "codex", "zzz")->Found);

  // The writer commits without waiting for the disk, and its kept
  // statements do not hold the connection open.
  EXPECT_EQ(q("PRAGMA synchronous"), 1);
  // TearDown closes the service a second time and ignores the result. The count after this goes
  // through the database path, as the service can no longer answer.
  Error closed = opened_.service->Close(Bg());
  EXPECT_FALSE(closed) << closed.Message();
  EXPECT_EQ(RawInt(h_.db(), "SELECT COUNT(*) FROM sessions"), 1);
}

// Each case starts from a stored total of 1000 whose current run has reached 600. Continuing adds
// only the growth: 900 - 600 = 300 gives 1300. A new run adds its whole value: 80 gives 1080 and
// the run becomes 80. A report that lags behind, 300 against 600, changes neither number. The last
// case grows from 600 to 700 and so adds 100, even though its first run value equals the stored
// run.
TEST_F(Ingestion, CarriedTotals) {
  const TokenLanes stored{1000}, run{600};
  struct Case {
    const char* name;
    int64_t lanes, run, first_run, first_turn;
    int64_t want_total, want_run;
  };
  const std::vector<Case> cases = {
      {"continues the run", 900, 900, 700, 100, 1300, 900},
      {"a fresh first turn starts a run", 80, 80, 50, 50, 1080, 80},
      {"lags behind the stored run", 300, 300, 250, 20, 1000, 600},
      {"fell back without a turn", 80, 80, 50, 0, 1080, 80},
      {"equal to the stored run never starts one", 700, 700, 600, 0, 1100, 700},
  };
  for (const Case& c : cases) {
    SessionMetricRecord r;
    r.InputTokens = c.lanes;
    r.TokenLanesAreTotals = true;
    r.Run = {c.run};
    r.FirstRunTokens = c.first_run;
    r.FirstTurnTokens = c.first_turn;
    auto [total, next] = CarriedTokenTotals(stored, run, r);
    EXPECT_EQ(total.Total(), c.want_total) << c.name;
    EXPECT_EQ(next.Total(), c.want_run) << c.name;
  }
  // With nothing stored, the total is simply the record's own 5 tokens.
  EXPECT_EQ(CarriedTokenTotals({}, {}, [] {
              SessionMetricRecord r;
              r.InputTokens = 5;
              r.Run = {5};
              r.FirstRunTokens = 5;
              return r;
            }()).first.Total(),
            5);

  // Through the store: the lagging report still adds its counters.
  SessionMetricRecord first;
  first.SessionKey = "k";
  first.InputTokens = 1000;
  first.Run = {600};
  first.TokenLanesAreTotals = true;
  ASSERT_FALSE(repo_->ApplyBatch(Bg(), tenant_, batch("a", {session("k", 1, 1, 1)}, {first})));
  // The copy keeps the session key and the totals flag, so only the run figures differ. They match
  // the lagging case above: the tokens stay at 1000 while the 2 tool calls are still added.
  SessionMetricRecord lag = first;
  lag.InputTokens = 300;
  lag.Run = {300};
  lag.FirstRunTokens = 250;
  lag.FirstTurnTokens = 20;
  lag.ToolCalls = 2;
  ASSERT_FALSE(repo_->ApplyBatch(Bg(), tenant_, batch("a", {session("k", 1, 1, 1)}, {lag})));
  auto id = (*repo_->SessionByKey(Bg(), "codex", "k"))->ID;
  auto m = repo_->SessionMetricByID(Bg(), id);
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->InputTokens, 1000);
  EXPECT_EQ((*m)->ToolCalls, 2);
}

TEST_F(Ingestion, RunsAndFailures) {
  auto r1 = repo_->StartRun(Bg(), "codex");
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(*repo_->IncompleteRuntimeIDs(Bg()), std::vector<std::string>{"codex"});
  ASSERT_FALSE(repo_->RecordFailure(Bg(), *r1, "inspect-failed"));
  // Repeating a code within one run raises occurrence_count.
  ASSERT_FALSE(repo_->RecordFailure(Bg(), *r1, "inspect-failed"));
  EXPECT_EQ(q("SELECT occurrence_count FROM ingestion_failures"), 2);
  ASSERT_FALSE(repo_->FinishRun(Bg(), *r1, "completed", 3, 3, 9));
  EXPECT_TRUE(repo_->IncompleteRuntimeIDs(Bg())->empty());
  // The outer dereference opens the result and the inner one the optional, which is empty for a
  // runtime that has no run.
  EXPECT_EQ(**repo_->LatestRunStatus(Bg(), "codex"), "completed");
  EXPECT_FALSE(repo_->LatestRunStatus(Bg(), "claude-code")->has_value());
  // Two runs with one start time: the one inserted later is the latest.
  auto r2 = repo_->StartRun(Bg(), "codex");
  auto r3 = repo_->StartRun(Bg(), "codex");
  ASSERT_FALSE(repo_->FinishRun(Bg(), *r2, "failed", 0, 0, 0));
  ASSERT_FALSE(repo_->FinishRun(Bg(), *r3, "completed", 0, 0, 0));
  // Equal start times leave insertion order as the only way to tell the runs apart. r2 failed, so
  // picking it by mistake would show.
  Sql("UPDATE ingestion_runs SET started_at_ms = 5");
  EXPECT_EQ(**repo_->LatestRunStatus(Bg(), "codex"), "completed");
  EXPECT_TRUE(repo_->IncompleteRuntimeIDs(Bg())->empty());
  // A refused status changes nothing.
  EXPECT_TRUE(repo_->FinishRun(Bg(), *r3, "bogus", 0, 0, 0));
  EXPECT_EQ(**repo_->LatestRunStatus(Bg(), "codex"), "completed");
}

TEST_F(Ingestion, PruningRunsTakesTheirFailures) {
  for (int i = 0; i < 3; ++i) {
    auto run = repo_->StartRun(Bg(), "codex");
    ASSERT_TRUE(run.ok());
    ASSERT_FALSE(repo_->RecordFailure(Bg(), *run, "project-failed"));
  }
  // Rowids 1 to 3 give creation times 1001 to 1003. The cutoff 1003 is exclusive, so two runs are
  // deleted and the third keeps its failure.
  Sql("UPDATE ingestion_runs SET created_at_ms = 1000 + rowid");
  auto deleted = opened_.service->PruneEligible(Bg(), "ingestion_runs", 1003, 500);
  ASSERT_TRUE(deleted.ok()) << deleted.error().Message();
  EXPECT_EQ(*deleted, 2);
  EXPECT_EQ(q("SELECT COUNT(*) FROM ingestion_runs"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM ingestion_failures"), 1);
}

}  // namespace
}  // namespace zv::operationalstore

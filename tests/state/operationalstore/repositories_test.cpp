/*
 * Tests the store's service and its Readers: secrets audit events, cancellation of a transaction,
 * retention pruning, and the listings of actors, sessions and runs. Rows go in through service
 * methods or through raw SQL inside Mutate, and come back through Readers or a direct count on the
 * database path. Listings put the newest first, and several tests use equal timestamps to pin down
 * the order among ties. Limits, cutoffs and cursors are tried at their edges, including zero and
 * half-filled values.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/operational_fixture.h"

namespace zv::operationalstore {
namespace {

using namespace zv::operationalstore::testing;

class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    opened_ = Open(Bg(), h_.z(), kShort);
    ASSERT_EQ(opened_.health, Health::kReady) << opened_.err.Message();
  }
  Service& s() { return *opened_.service; }
  // Builds an event that passes validation, so a test can spoil a single field. ID stays unset,
  // which leaves RecordSecretsAudit to assign one.
  SecretsAuditEvent Event(int64_t at, std::string purpose = "release") {
    SecretsAuditEvent e;
    e.CreatedAtMS = at;
    e.Ref = "api/key";
    e.AgentFingerprint = "fp";
    e.Purpose = std::move(purpose);
    e.Decision = "allow";
    e.Source = "cli";
    return e;
  }
  // Runs setup statements in one Mutate call, so they share a transaction. A failed ASSERT leaves
  // this helper only, not the test.
  void Sql(const std::string& sql) {
    Error e = s().Mutate(Bg(), [&](const ctx::Context&, DBTX& tx) -> Error {
      return tx.Exec(sql).error();
    });
    ASSERT_FALSE(e) << e.Message();
  }

  StoreHome h_;
  OpenResult opened_;
};

TEST_F(Writer, AuditIdsIncreaseWithinOneMillisecond) {
  for (const char* p : {"first", "second", "third"}) {
    // All three events share the time 5000, so their order in the listing rests on the ids alone.
    SecretsAuditEvent e = Event(5000, p);
    ASSERT_FALSE(s().RecordSecretsAudit(Bg(), e));
  }
  auto listed = s().Readers().SecretsAudit(Bg(), {});
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].Purpose, "third");
  EXPECT_EQ((*listed)[1].Purpose, "second");
  EXPECT_EQ((*listed)[2].Purpose, "first");
  EXPECT_GT((*listed)[0].ID, (*listed)[1].ID);
  EXPECT_GT((*listed)[1].ID, (*listed)[2].ID);
  // The ids agree in their first 13 characters, so whatever makes them increase lies after that
  // prefix.
  for (const SecretsAuditEvent& e : *listed) EXPECT_EQ(e.ID.substr(0, 13), (*listed)[0].ID.substr(0, 13));

  // The keyset cursor takes the next page.
  SecretsAuditFilter page;
  page.Limit = 2;
  auto first = s().Readers().SecretsAudit(Bg(), page);
  ASSERT_EQ(first->size(), 2u);
  // The cursor needs the id as well as the time: with all rows at 5000, the time alone could not
  // separate the remaining row from the two already returned.
  page.BeforeCreatedAtMS = first->back().CreatedAtMS;
  page.BeforeID = first->back().ID;
  auto second = s().Readers().SecretsAudit(Bg(), page);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->front().Purpose, "first");
}

TEST_F(Writer, AuditEventsAndFiltersAreChecked) {
  // Each case pairs one change to a valid event with the exact message expected. A ref of blanks
  // counts as missing, and "allowed" is refused because decisions must match exactly.
  struct Case {
    std::function<void(SecretsAuditEvent&)> change;
    const char* message;
  };
  const Case events[] = {
      {[](SecretsAuditEvent& e) { e.Ref = "   "; },
       "operationalstore: secrets audit event has no ref"},
      {[](SecretsAuditEvent& e) { e.Decision = "allowed"; },
       "operationalstore: unknown secrets audit decision \"allowed\""},
      {[](SecretsAuditEvent& e) { e.Source = "web"; },
       "operationalstore: unknown secrets audit source \"web\""},
  };
  for (const Case& c : events) {
    SecretsAuditEvent e = Event(1);
    c.change(e);
    EXPECT_EQ(s().RecordSecretsAudit(Bg(), e).Message(), c.message);
  }
  SecretsAuditFilter range;
  range.SinceMS = 2000;
  range.UntilMS = 1000;
  EXPECT_EQ(s().Readers().SecretsAudit(Bg(), range).error().Message(),
            "operationalstore: secrets audit range ends at 1000, at or before its start 2000");
  SecretsAuditFilter half;
  half.BeforeID = "x";
  EXPECT_EQ(s().Readers().SecretsAudit(Bg(), half).error().Message(),
            "operationalstore: a secrets audit cursor needs both a timestamp and an id");
  // None of the refused events left a row, and an empty log is listed as an empty result rather
  // than an error.
  EXPECT_EQ(s().Readers().SecretsAudit(Bg(), {})->size(), 0u);
}

TEST_F(Writer, AuditRowsReadBackAndCompareChecksCanBeLeftOut) {
  SecretsAuditEvent full = Event(10);
  // An id supplied by the caller is kept, which the comparison of the whole event further down
  // confirms.
  full.ID = "0000000a-0000-7000-8000-000000000001";
  full.Project = "app";
  full.AgentLabel = "claude";
  full.SessionID = "sess";
  full.ErrorCode = "E1";
  full.Context = "{}";
  ASSERT_FALSE(s().RecordSecretsAudit(Bg(), full));
  SecretsAuditEvent compare = Event(20, "compare");
  // The fingerprint is what separates the two compare events: this one has none, while the one at
  // time 30 keeps "fp".
  compare.AgentFingerprint = "";
  ASSERT_FALSE(s().RecordSecretsAudit(Bg(), compare));
  SecretsAuditEvent agent_compare = Event(30, "compare");
  ASSERT_FALSE(s().RecordSecretsAudit(Bg(), agent_compare));
  // Both compare events leave the label unset, and it is stored as NULL rather than as empty text.
  EXPECT_EQ(RawInt(h_.db(), "SELECT count(*) FROM secrets_audit WHERE agent_label IS NULL"), 2);

  SecretsAuditFilter f;
  // The filter drops only the event at 20. The one at 30 has the purpose "compare" too but carries
  // a fingerprint, so it stays.
  f.ExcludeCompareChecks = true;
  auto listed = s().Readers().SecretsAudit(Bg(), f);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].CreatedAtMS, 30);
  EXPECT_EQ((*listed)[1], full);
  f = {};
  // The range includes its start and excludes its end: of the times 10, 20 and 30, only 20 falls
  // within 15 to 30.
  f.SinceMS = 15;
  f.UntilMS = 30;
  ASSERT_EQ(s().Readers().SecretsAudit(Bg(), f)->size(), 1u);
  EXPECT_TRUE(s().Readers().SecretsAudit(Bg(), f)->front().IsCompareCheck());
}

// A command cancelled while one of its statements runs must not wait for the
// statement to end: the statement stops, the caller sees the cancellation and
// the transaction's earlier writes roll back.
TEST_F(Writer, CancellationStopsARunningStatementAndRollsBack) {
  // Opening the store already creates tenants, so the test compares with this count instead of
  // assuming zero.
  const int64_t tenants = RawInt(h_.db(), "SELECT count(*) FROM tenants");
  auto timed = ctx::WithTimeout(Bg(), std::chrono::milliseconds(50));
  Error e = s().Mutate(timed.ctx, [](const ctx::Context&, DBTX& tx) -> Error {
    // This insert succeeds before the deadline and gives the rollback something to undo.
    ZV_TRY_STATUS(tx.Exec("INSERT INTO tenants (id, kind, name, created_at_ms, updated_at_ms) "
                          "VALUES ('cancelled', 'team', 'T', 1, 1)")
                      .error());
    // The recursion has no end condition, so the statement can finish only by being interrupted.
    return tx.Exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                   "SELECT count(*) FROM c")
        .error();
  });
  ASSERT_TRUE(e);
  // The caller must see the context's own error, not just that a statement was interrupted.
  EXPECT_TRUE(errors::Is(e, errors::ErrDeadlineExceeded())) << e.Message();
  EXPECT_EQ(RawInt(h_.db(), "SELECT count(*) FROM tenants"), tenants);
  // The store goes on working with the next context.
  Sql("INSERT INTO tenants (id, kind, name, created_at_ms, updated_at_ms) "
      "VALUES ('cancelled', 'team', 'T', 1, 1)");
  EXPECT_EQ(RawInt(h_.db(), "SELECT count(*) FROM tenants"), tenants + 1);
}

TEST_F(Writer, ListingDefaultsToAHundredRows) {
  ASSERT_FALSE(s().Mutate(Bg(), [](const ctx::Context&, DBTX& tx) -> Error {
    // Times run from 1 to 150, so a default page of 100 rows, newest first, begins at 150.
    for (int i = 0; i < 150; ++i)
      ZV_TRY_STATUS(tx.Exec("INSERT INTO secrets_audit (id, created_at_ms, ref, project, "
                            "agent_fingerprint, purpose, decision, source) VALUES (?, ?, 'r', '', "
                            "'', '', 'deny', 'cli')",
                            {fmt::format("id-{:03}", i), int64_t{i + 1}})
                        .error());
    return Error();
  }));
  auto listed = s().Readers().SecretsAudit(Bg(), {});
  ASSERT_EQ(listed->size(), 100u);
  EXPECT_EQ(listed->front().CreatedAtMS, 150);
}

TEST_F(Writer, PruneDeletesAtMostItsCapOldestFirst) {
  ASSERT_FALSE(s().Mutate(Bg(), [](const ctx::Context&, DBTX& tx) -> Error {
    ZV_TRY_STATUS(tx.Exec("INSERT INTO tenants (id, kind, name, created_at_ms, updated_at_ms) "
                          "VALUES ('t', 'team', 'T', 1, 1)")
                      .error());
    // Times fall from 10000 to 4801 as i grows, so the oldest rows are inserted last and insertion
    // order can't pass for age order.
    for (int i = 0; i < 5200; ++i)
      ZV_TRY_STATUS(tx.Exec("INSERT INTO outbox (id, tenant_id, entity_type, entity_id, payload, "
                            "payload_bytes, created_at_ms) VALUES (?, 't', 'e', 'e', '', 0, ?)",
                            {fmt::format("o{}", i), int64_t{10000 - i}})
                        .error());
    return Error();
  }));
  // The cutoff is exclusive: the row at exactly 10000 is not eligible, which leaves 5199 of the
  // 5200.
  EXPECT_EQ(*s().CountEligible(Bg(), "outbox", 10000), 5199);
  // The request for 10000 rows is cut to 5000. Those are the times 4801 to 9800, so the smallest
  // one left is 9801.
  auto pruned = s().PruneEligible(Bg(), "outbox", 10000, 10000);
  ASSERT_TRUE(pruned.ok()) << pruned.error().Message();
  EXPECT_EQ(*pruned, 5000);
  // The youngest eligible rows are the ones left.
  EXPECT_EQ(RawInt(h_.db(), "SELECT min(created_at_ms) FROM outbox"), 10000 - 5199 + 5000);
  // A limit of 0 does not mean "delete nothing": the remaining 199 eligible rows all go.
  EXPECT_EQ(*s().PruneEligible(Bg(), "outbox", 10000, 0), 199);
  EXPECT_EQ(*s().CountEligible(Bg(), "outbox", 10000), 0);

  // Existing tables that may not be pruned and names that don't exist get the same message, from
  // counting as well as from pruning.
  const std::pair<const char*, const char*> refused[] = {
      {"sessions", "operationalstore: table \"sessions\" is not retention-prunable"},
      {"tenants", "operationalstore: table \"tenants\" is not retention-prunable"},
      {"no_such", "operationalstore: table \"no_such\" is not retention-prunable"},
  };
  for (const auto& [table, msg] : refused) {
    EXPECT_EQ(s().PruneEligible(Bg(), table, 5, 5).error().Message(), msg);
    EXPECT_EQ(s().CountEligible(Bg(), table, 5).error().Message(), msg);
  }
  // A cutoff of 0 is refused instead of being treated as a cutoff that matches no rows.
  EXPECT_EQ(s().PruneEligible(Bg(), "outbox", 0, 5).error().Message(),
            "operationalstore: cutoff required");
}

TEST_F(Writer, RollupsAgeByTheirDayKey) {
  Sql("INSERT INTO session_metric_rollups_daily (day_ms, runtime_id) VALUES (100, 'a'), (200, "
      "'a'), (300, 'a')");
  // This table is aged by day_ms, so the days 100 and 200 fall before 250 and 300 does not.
  EXPECT_EQ(*s().CountEligible(Bg(), "session_metric_rollups_daily", 250), 2);
  // Policies and required tables must stay equal in number, so adding a table to one list alone
  // fails here.
  EXPECT_EQ(TablePolicies().size(), RequiredTables().size());
}

TEST_F(Writer, ReadersListLiveRowsAndPageSessions) {
  auto tenant = s().Readers().Tenants(Bg())->front();
  auto actor = s().Readers().Actors(Bg())->front();
  // The actor and the membership are inserted already soft-deleted, through deleted_at_ms, and
  // must not show up in the reads below.
  Sql(fmt::format(
      "INSERT INTO actors (id, tenant_id, kind, display_name, created_at_ms, updated_at_ms, "
      "deleted_at_ms) VALUES ('gone', '{0}', 'service', 'Old', 1, 1, 5); "
      "INSERT INTO projects (id, tenant_id, name, authority_mode, created_at_ms, updated_at_ms, "
      "created_by_actor_id, updated_by_actor_id) VALUES ('00000000-0000-7000-8000-00000000000a', "
      "'{0}', 'p', 'file_authoritative', 1, 1, '{1}', '{1}'); "
      "INSERT INTO memberships (id, tenant_id, project_id, actor_id, role, created_at_ms, "
      "updated_at_ms, created_by_actor_id, updated_by_actor_id, deleted_at_ms) VALUES ('m', "
      "'{0}', '00000000-0000-7000-8000-00000000000a', '{1}', 'owner', 1, 1, '{1}', '{1}', 9);",
      tenant.ID, actor.ID));
  EXPECT_EQ(s().Readers().Actors(Bg())->size(), 1u);
  // A deleted membership yields an empty role, not an error. Clearing deleted_at_ms brings the
  // same row back as "owner".
  EXPECT_EQ(*s().Readers().MembershipRole(Bg(), "00000000-0000-7000-8000-00000000000a", actor.ID),
            "");
  Sql("UPDATE memberships SET deleted_at_ms = NULL");
  EXPECT_EQ(*s().Readers().MembershipRole(Bg(), "00000000-0000-7000-8000-00000000000a", actor.ID),
            "owner");
  // "p" is the project's name, not an id, and is rejected as malformed instead of being looked up.
  EXPECT_TRUE(errors::Is(s().Readers().MembershipRole(Bg(), "p", actor.ID).error(),
                         ErrInvalidID()));

  // Sessions c(30), b(20), a(20) and d without a start; a has no metrics.
  Sql(fmt::format(
      "INSERT INTO runtimes VALUES ('codex', 1, 1, 1); "
      "INSERT INTO runtime_sources (id, tenant_id, runtime_id, logical_key, created_at_ms, "
      "updated_at_ms) VALUES ('s1', '{0}', 'codex', 'proj/a_b', 1, 1), ('s2', '{0}', 'codex', "
      "'proj/axb', 1, 1); "
      "INSERT INTO sessions (id, tenant_id, source_id, session_key, runtime_id, started_at_ms, "
      "message_count, parser_version, created_at_ms, updated_at_ms) VALUES "
      "('c', '{0}', 's1', 'c', 'codex', 30, 3, 1, 1, 1), ('b', '{0}', 's1', 'b', 'codex', 20, 2, "
      "1, 1, 1), ('a', '{0}', 's1', 'a', 'codex', 20, 1, 1, 1, 1), ('d', '{0}', 's1', 'd', "
      "'codex', NULL, 0, 1, 1, 1), ('x', '{0}', 's2', 'x', 'codex', 40, 0, 1, 1, 1); "
      "INSERT INTO session_metrics (session_id, input_tokens, tool_calls, updated_at_ms) VALUES "
      "('c', 7, 2, 1);",
      tenant.ID));
  // The two logical keys differ only where one has an underscore, which is a wildcard in SQL LIKE.
  // If the key were matched as a pattern, session x with start 40 would lead the first page.
  Readers rd = s().Readers();
  auto ids = [](const std::vector<RuntimeSessionRow>& rows) {
    std::string out;
    for (const auto& r : rows) out += r.ID;
    return out;
  };
  // Sessions are ordered by start and then id, both descending, so b precedes a at the shared
  // start of 20.
  auto p1 = rd.RuntimeSessionPage(Bg(), "codex", "proj/a_b", std::nullopt, 2, "");
  ASSERT_TRUE(p1.ok()) << p1.error().Message();
  EXPECT_EQ(ids(*p1), "cb");
  EXPECT_EQ(p1->front().InputTokens, 7);
  // The cursor is the last row's start and id. After (20, "b") comes a, with the same start and a
  // smaller id, and then d, since sessions without a start sort last.
  auto p2 = rd.RuntimeSessionPage(Bg(), "codex", "proj/a_b", 20, 2, "b");
  EXPECT_EQ(ids(*p2), "ad");
  // A session without a metrics row is still listed, with zero tokens.
  EXPECT_EQ(p2->front().InputTokens, 0);
  EXPECT_FALSE(p2->back().StartedAtMS.has_value());
  // Without a start, a cursor id of "d" means a position among the sessions that have none, so
  // nothing follows. An empty id means the first page.
  EXPECT_EQ(ids(*rd.RuntimeSessionPage(Bg(), "codex", "proj/a_b", std::nullopt, 2, "d")), "");
  // An empty logical key covers both sources, and a limit of 0 still returns all five sessions.
  EXPECT_EQ(ids(*rd.RuntimeSessionPage(Bg(), "codex", "", std::nullopt, 0, "")), "xcbad");
  EXPECT_EQ(rd.RuntimeSessions(Bg(), "codex")->size(), 5u);
}

TEST_F(Writer, TheLatestRunOfEachRuntime) {
  Sql("INSERT INTO runtimes VALUES ('a', 1, 1, 1), ('b', 1, 1, 1); "
      "INSERT INTO ingestion_runs (id, runtime_id, status, started_at_ms, created_at_ms) VALUES "
      "('z1', 'b', 'completed', 5, 1), ('y2', 'b', 'failed', 5, 1), ('x', 'a', 'running', 1, 1)");
  // Both runs of b tie on start and creation time. The failed y2 wins because it was inserted
  // later, although its id sorts before z1.
  auto runs = s().Readers().LatestIngestionRuns(Bg());
  ASSERT_TRUE(runs.ok()) << runs.error().Message();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].RuntimeID, "a");
  EXPECT_EQ((*runs)[1].Status, "failed");
  Sql("INSERT INTO maintenance_runs VALUES ('m1', 'k', 1, NULL, 'success', NULL, 1), ('m2', 'k', "
      "2, 3, 'failed', 'E', 1)");
  // A limit of 0 again returns rows rather than none, with the later m2 first.
  auto m = s().Readers().MaintenanceRuns(Bg(), 0);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->front().ID, "m2");
  EXPECT_EQ(m->front().ErrorCode, std::optional<std::string>("E"));
}

}  // namespace
}  // namespace zv::operationalstore

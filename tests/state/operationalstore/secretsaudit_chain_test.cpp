// The secrets ledger's chain: what SQL does to the ledger behind zv's back
// shows, and no row is written onto a broken chain.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "support/operational_fixture.h"
#include "support/testenv.h"

namespace zv::operationalstore {
namespace {

using namespace zv::operationalstore::testing;

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    opened_ = Open(Bg(), h_.z(), kShort);
    ASSERT_EQ(opened_.health, Health::kReady) << opened_.err.Message();
  }
  Service& s() { return *opened_.service; }
  SecretsAuditEvent Event(int64_t at, std::string purpose = "release") {
    SecretsAuditEvent e;
    e.CreatedAtMS = at;
    e.Ref = "API_KEY";
    e.AgentFingerprint = "fp";
    e.Purpose = std::move(purpose);
    e.Decision = "allow";
    e.Source = "cli";
    return e;
  }
  // SQL as another program would run it on the database.
  void Raw(const std::string& sql) { RawExec(h_.db(), sql); }
  int64_t Rows() { return RawInt(h_.db(), "SELECT count(*) FROM secrets_audit"); }
  SecretsAuditChainState State() {
    auto st = s().CheckSecretsAuditChain(Bg());
    EXPECT_TRUE(st.ok()) << st.error().Message();
    return st.ok() ? *st : SecretsAuditChainState{};
  }
  void Record(int n) {
    for (int i = 0; i < n; ++i) ASSERT_FALSE(s().RecordSecretsAudit(Bg(), Event(1000 + i, fmt::format("r{}", i))));
  }

  StoreHome h_;
  OpenResult opened_;
};

TEST_F(Chain, EditsBehindZvBreakTheChainAndStopEveryWrite) {
  struct Case {
    std::string name, sql, problem;
  } cases[] = {
      {"all rows deleted", "DELETE FROM secrets_audit",
       "the ledger holds 0 rows where its chain records 3 (rows were removed or added)"},
      {"the newest row deleted", "DELETE FROM secrets_audit WHERE purpose = 'r2'",
       "the ledger holds 2 rows where its chain records 3"},
      {"a middle row deleted", "DELETE FROM secrets_audit WHERE purpose = 'r1'",
       "the ledger holds 2 rows where its chain records 3"},
      {"a row added", "INSERT INTO secrets_audit (id, created_at_ms, ref, project, agent_fingerprint, purpose, "
                      "decision, source) VALUES ('zz', 5, 'API_KEY', '', 'fp', 'x', 'allow', 'cli')",
       "the ledger holds 4 rows where its chain records 3"},
      {"a decision changed", "UPDATE secrets_audit SET decision = 'deny' WHERE purpose = 'r0'",
       "a row no longer matches its chain digest"},
      {"a trigger that deletes each new row",
       "CREATE TRIGGER hide AFTER INSERT ON secrets_audit BEGIN DELETE FROM secrets_audit WHERE id = NEW.id; END",
       "the database holds a trigger zv did not make (hide on secrets_audit)"},
  };
  for (const Case& c : cases) {
    opened_ = {};
    std::filesystem::remove_all(h_.root());
    opened_ = Open(Bg(), h_.z(), kShort);
    ASSERT_EQ(opened_.health, Health::kReady);
    Record(3);
    EXPECT_TRUE(State().intact) << c.name;
    Raw(c.sql);
    int64_t before = Rows();
    SecretsAuditChainState st = State();
    EXPECT_FALSE(st.intact) << c.name;
    EXPECT_NE(st.problem.find(c.problem), std::string::npos) << c.name << ": " << st.problem;
    Error refused = s().RecordSecretsAudit(Bg(), Event(2000));
    EXPECT_TRUE(errors::Is(refused, ErrSecretsAuditChainBroken())) << c.name << ": " << refused.Message();
    EXPECT_NE(refused.Message().find("nothing is released while it is"), std::string::npos) << c.name;
    EXPECT_EQ(Rows(), before) << c.name << ": nothing was written";
    EXPECT_TRUE(errors::Is(s().PruneEligible(Bg(), "secrets_audit", 5000, 10).error(), ErrSecretsAuditChainBroken()))
        << c.name;
  }
}

TEST_F(Chain, PruningKeepsTheChainAndAKilledWriteStillMatches) {
  Record(5);
  auto pruned = s().PruneEligible(Bg(), "secrets_audit", 1002, 100);
  ASSERT_TRUE(pruned.ok()) << pruned.error().Message();
  EXPECT_EQ(*pruned, 2);
  EXPECT_TRUE(State().intact) << State().problem;
  Record(1);
  EXPECT_TRUE(State().intact);
  // A deletion of the oldest row that is not a prune is still a gap.
  std::string head = h_.z() + "/operational/secrets-audit.chain";
  Raw("DELETE FROM secrets_audit WHERE purpose = 'r2'");
  EXPECT_FALSE(State().intact);
  EXPECT_NE(State().problem.find("the ledger holds 3 rows where its chain records 4"), std::string::npos)
      << State().problem;

  // A write killed after it proposed its head (before or after its commit)
  // leaves a ledger that matches one of the two heads the file holds.
  opened_ = {};
  std::filesystem::remove_all(h_.root());
  opened_ = Open(Bg(), h_.z(), kShort);
  ASSERT_EQ(opened_.health, Health::kReady);
  Record(2);
  std::string two = zv::testing::ReadFile(head);
  Record(1);
  std::string three = zv::testing::ReadFile(head);
  auto member = [](const std::string& text) {
    auto v = json::Decode(text);
    return json::Compact(*v->Get("committed"));
  };
  // Killed after the commit, before the head was made committed.
  zv::testing::WriteFile(head, R"({"version":1,"committed":)" + member(two) + R"(,"proposed":)" + member(three) + "}\n");
  EXPECT_TRUE(State().intact) << State().problem;
  Record(1);
  EXPECT_TRUE(State().intact);
  EXPECT_EQ(Rows(), 4);
}

TEST_F(Chain, ALedgerFromBeforeTheChainStartsOneAndAMissingHeadIsThenRefused) {
  Raw("INSERT INTO secrets_audit (id, created_at_ms, ref, project, agent_fingerprint, purpose, decision, source) "
      "VALUES ('a', 1, 'API_KEY', '', 'fp', 'old', 'allow', 'cli')");
  SecretsAuditChainState st = State();
  EXPECT_TRUE(st.intact);
  EXPECT_TRUE(st.started) << "no chain was kept yet";
  Record(1);
  EXPECT_TRUE(State().intact);
  EXPECT_FALSE(State().started);
  std::filesystem::remove(h_.z() + "/operational/secrets-audit.chain");
  EXPECT_FALSE(State().intact);
  EXPECT_NE(State().problem.find("the chain head file is missing"), std::string::npos);
  EXPECT_TRUE(errors::Is(s().RecordSecretsAudit(Bg(), Event(3000)), ErrSecretsAuditChainBroken()));
}

TEST_F(Chain, TheOperatorRestartsABrokenChainButNotPastATrigger) {
  Record(3);
  Raw("DELETE FROM secrets_audit WHERE purpose = 'r1'");
  Raw("CREATE TRIGGER hide AFTER INSERT ON secrets_audit BEGIN DELETE FROM secrets_audit WHERE id = NEW.id; END");
  SecretsAuditEvent restart = Event(4000, "restart the ledger chain");
  restart.ErrorCode = "chain_restarted";
  restart.Decision = "deny";
  EXPECT_TRUE(errors::Is(s().RestartSecretsAuditChain(Bg(), restart), ErrSecretsAuditChainBroken()));
  Raw("DROP TRIGGER hide");
  ASSERT_FALSE(s().RestartSecretsAuditChain(Bg(), restart));
  EXPECT_TRUE(State().intact) << State().problem;
  auto rows = s().Readers().SecretsAudit(Bg(), {});
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->front().ErrorCode, "chain_restarted");
  Record(1);
  EXPECT_TRUE(State().intact);
}

}  // namespace
}  // namespace zv::operationalstore

// The secrets ledger's chain: what SQL does to the ledger behind zv's back
// shows, and no row is written onto a broken chain; a write on a long
// ledger folds only its own row while the sealed checkpoint holds, and every
// row once it does not.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>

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


TEST_F(Chain, ABatchGoesInWholeOrNotAtAll) {
  std::vector<SecretsAuditEvent> three = {Event(1000, "a"), Event(1000, "b"), Event(1001, "c")};
  auto head = s().RecordSecretsAudit(Bg(), three, std::nullopt);
  ASSERT_TRUE(head.ok()) << head.error().Message();
  EXPECT_EQ(head->count, 3);
  EXPECT_TRUE(State().intact) << State().problem;
  auto rows = s().Readers().SecretsAudit(Bg(), {});
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_LT((*rows)[1].ID, (*rows)[0].ID) << "ids follow the order of the batch";

  // The second row's insert fails (its id is taken): the first goes too,
  // and the chain still matches the rows.
  std::vector<SecretsAuditEvent> clash = {Event(2000, "d"), Event(2001, "e")};
  clash[1].ID = (*rows)[0].ID;
  EXPECT_FALSE(s().RecordSecretsAudit(Bg(), clash, std::nullopt).ok());
  EXPECT_EQ(Rows(), 3);
  EXPECT_TRUE(State().intact) << State().problem;
  Record(1);
  EXPECT_TRUE(State().intact) << State().problem;
}

// A long ledger made in one statement, as a ledger from before the chain:
// the first write folds it whole and leaves the checkpoint.
class Checkpointed : public Chain {
 protected:
  static constexpr int64_t kRows = 3000;
  void Fill() {
    opened_ = {};
    std::filesystem::remove_all(h_.root());
    opened_ = Open(Bg(), h_.z(), kShort);
    ASSERT_EQ(opened_.health, Health::kReady);
    s().SetSecretsAuditCheckpointKey(std::string(kKey));
    Raw(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                    "INSERT INTO secrets_audit (id, created_at_ms, ref, project, agent_fingerprint, purpose, "
                    "decision, source) SELECT printf('row%06d', i), 1000 + i, 'API_KEY', '', 'fp', 'r' || i, "
                    "'allow', 'cli' FROM n",
                    kRows));
    EXPECT_EQ(Folded([&] { Record(1); }), kRows);
  }
  // How many rows fn made the store fold.
  int64_t Folded(const std::function<void()>& fn) {
    int64_t before = s().SecretsAuditRowsFolded();
    fn();
    return s().SecretsAuditRowsFolded() - before;
  }
  std::string HeadPath() { return h_.z() + "/operational/secrets-audit.chain"; }
  json::Value HeadFile() { return json::Decode(zv::testing::ReadFile(HeadPath())).value(); }
  void PutHeadFile(const json::Value& v) { zv::testing::WriteFile(HeadPath(), json::Encode(v)); }
  static constexpr std::string_view kKey = "a key only the ledger's writer holds";
};

TEST_F(Checkpointed, AWriteFoldsOnlyItsOwnRowWhileTheCheckpointHolds) {
  Fill();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Folded([&] { Record(1); }), 1) << "write " << i;
  // A listing trusts it too, and a full check still folds every row.
  EXPECT_EQ(Folded([&] { EXPECT_TRUE(s().CheckSecretsAuditChain(Bg(), SecretsAuditCheck::kFromCheckpoint)->intact); }),
            1);
  EXPECT_EQ(Folded([&] { EXPECT_TRUE(State().intact); }), kRows + 4);
  EXPECT_EQ(Rows(), kRows + 4);

  // Under another key the checkpoint vouches for nothing: every row is
  // folded once, and the checkpoint is sealed afresh under that key.
  s().SetSecretsAuditCheckpointKey("another key");
  EXPECT_EQ(Folded([&] { Record(1); }), kRows + 4);
  EXPECT_EQ(Folded([&] { Record(1); }), 1);

  // Without its checkpoint (a head file an earlier build wrote) a listing
  // folds every row and leaves one.
  json::Value file = HeadFile();
  file.as_object().Erase("checkpoint");
  PutHeadFile(file);
  EXPECT_EQ(Folded([&] { EXPECT_TRUE(s().CheckSecretsAuditChain(Bg(), SecretsAuditCheck::kFromCheckpoint)->intact); }),
            kRows + 6);
  EXPECT_EQ(Folded([&] { Record(1); }), 1);
}

TEST_F(Checkpointed, ACheckpointThatNoLongerMatchesFoldsEveryRowAndFindsTheDamage) {
  // Each change leaves a checkpoint that does not match the ledger: the
  // next write folds every row and refuses.
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string problem;
  } cases[] = {
      {"a row removed", [&] { Raw("DELETE FROM secrets_audit WHERE purpose = 'r1500'"); },
       fmt::format("the ledger holds {} rows where its chain records {}", kRows, kRows + 1)},
      {"a row moved to the end",
       [&] { Raw("UPDATE secrets_audit SET rowid = (SELECT MAX(rowid) + 1 FROM secrets_audit) WHERE purpose = 'r10'"); },
       "a row no longer matches its chain digest (rows were changed or reordered)"},
      {"the newest row changed", [&] { Raw("UPDATE secrets_audit SET decision = 'deny' WHERE purpose = 'r0'"); },
       "a row no longer matches its chain digest"},
      {"a row changed and the checkpoint removed",
       [&] {
         Raw("UPDATE secrets_audit SET decision = 'deny' WHERE purpose = 'r7'");
         json::Value file = HeadFile();
         file.as_object().Erase("checkpoint");
         PutHeadFile(file);
       },
       "a row no longer matches its chain digest"},
      // The count lowered in both heads to pass for the shorter ledger: the
      // checkpoint's seal no longer matches it.
      {"a row removed and both heads edited to match",
       [&] {
         Raw("DELETE FROM secrets_audit WHERE purpose = 'r20'");
         json::Value file = HeadFile();
         json::Value* committed = file.as_object().Find("committed");
         json::Value* sealed = file.as_object().Find("checkpoint")->as_object().Find("head");
         for (json::Value* head : {committed, sealed}) head->as_object().Set("count", static_cast<long long>(kRows));
         PutHeadFile(file);
       },
       "a row no longer matches its chain digest"},
  };
  for (const Case& c : cases) {
    Fill();
    c.change();
    int64_t rows = Rows();
    Error refused;
    EXPECT_EQ(Folded([&] { refused = s().RecordSecretsAudit(Bg(), Event(9000)); }), rows) << c.name;
    EXPECT_TRUE(errors::Is(refused, ErrSecretsAuditChainBroken())) << c.name << ": " << refused.Message();
    EXPECT_NE(refused.Message().find(c.problem), std::string::npos) << c.name << ": " << refused.Message();
    EXPECT_EQ(Rows(), rows) << c.name << ": nothing was written";
  }
}

TEST_F(Checkpointed, AnOlderRowChangedInPlaceIsFoundByAFullCheckWhichStopsTheWrites) {
  Fill();
  Raw("UPDATE secrets_audit SET purpose = 'elsewhere' WHERE purpose = 'r42'");
  // The checkpoint does not see an older row; the full check does, and
  // takes the checkpoint away with it.
  EXPECT_TRUE(s().CheckSecretsAuditChain(Bg(), SecretsAuditCheck::kFromCheckpoint)->intact);
  SecretsAuditChainState full = State();
  EXPECT_FALSE(full.intact);
  EXPECT_NE(full.problem.find("a row no longer matches its chain digest"), std::string::npos) << full.problem;
  EXPECT_FALSE(HeadFile().as_object().Find("checkpoint"));
  EXPECT_TRUE(errors::Is(s().RecordSecretsAudit(Bg(), Event(9000)), ErrSecretsAuditChainBroken()));
  EXPECT_FALSE(s().CheckSecretsAuditChain(Bg(), SecretsAuditCheck::kFromCheckpoint)->intact);
}

}  // namespace
}  // namespace zv::operationalstore

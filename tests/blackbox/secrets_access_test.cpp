// Black-box tests of the secret access commands. The agent side runs under
// a fake adapter: a copy of bash named claude, so the parent-process walk
// finds a program called claude above zv. The operator side runs with no
// adapter above it.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "secrets/secrets/approvals.h"
#include "secrets/secrets/audit.h"
#include "secrets/secrets/trust.h"
#include "support/keyring_standin.h"
#include "support/pty_session.h"
#include "support/testenv.h"

namespace {

using zv::json::Value;
using zv::testing::PtySession;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::ScopedHome;
using zv::testing::StandIn;

const std::string kToken = "sk_live_Rk27pQx9Vb4Ln8Tz1Wc6";
const std::string kFp = "sha256:" + std::string(64, 'c');

// The integer a JSON member holds; -1 when it holds none.
int64_t Int(const Value* v) {
  int64_t n = -1;
  if (!v || !v->GetInt64(&n)) return -1;
  return n;
}

std::string ShellWord(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class SecretsAccess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = new StandIn(); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    if (!bus_->missing().empty()) GTEST_SKIP() << "needs " << bus_->missing();
    std::filesystem::create_directories(home.home() + "/tmp");
    claude = agent_dir.Join("claude");
    std::filesystem::copy_file("/bin/bash", claude);
    ::chmod(claude.c_str(), 0755);
  }
  RunOptions Opts(RunOptions o = {}) {
    o.env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    o.env.emplace("NO_COLOR", "1");
    o.env.emplace("TMPDIR", home.home() + "/tmp");
    return o;
  }
  // The operator, in a terminal of their own (no adapter above zv).
  RunResult Op(std::vector<std::string> args, RunOptions o = {}) {
    args.insert(args.begin(), "secrets");
    return zv::testing::RunZv(home.home(), args, Opts(std::move(o)));
  }
  // An agent: zv started by the program named claude.
  RunResult AsAgent(const std::vector<std::string>& args, RunOptions o = {}) {
    std::string line = ShellWord(zv::testing::ZvBinary()) + " secrets";
    for (const std::string& a : args) line += " " + ShellWord(a);
    o.program = claude;
    return zv::testing::RunZv(home.home(), {"-c", line + "; exit $?"}, Opts(o));
  }
  // The same, with `depth` shells nested between the agent and the command
  // line (which may be a wrapper such as script(1) around zv).
  RunResult AsAgentDeep(int depth, const std::string& line, RunOptions o = {}) {
    std::string deep = agent_dir.Join("deep.sh");
    std::ofstream(deep) << "n=$1; shift\n"
                           "if [ \"$n\" -gt 0 ]; then sh \"$0\" $((n - 1)) \"$@\"; else sh -c \"$*; exit \\$?\"; fi\n"
                           "exit $?\n";
    o.program = claude;
    return zv::testing::RunZv(home.home(),
                              {"-c", "sh " + ShellWord(deep) + " " + std::to_string(depth) + " " + ShellWord(line) +
                                         "; exit $?"},
                              Opts(o));
  }
  std::string ZvLine(const std::vector<std::string>& args) {
    std::string line = ShellWord(zv::testing::ZvBinary()) + " secrets";
    for (const std::string& a : args) line += " " + ShellWord(a);
    return line;
  }
  Value Json(const std::string& text) {
    auto v = zv::json::Decode(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : Value();
  }
  // A copy: the envelope it comes from is often a temporary.
  Value Data(const Value& v) {
    const Value* d = v.Get("data");
    return d ? *d : Value();
  }
  void Store(const std::string& ref, const std::string& value) {
    RunOptions o;
    o.stdin_data = value;
    RunResult r = Op({"set", ref, "--value=-"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string Grants() const { return home.zolvane_home() + "/secrets/grants.json"; }
  std::string FileText(const std::string& path) const {
    return std::filesystem::exists(path) ? zv::testing::ReadFile(path) : std::string("(none)");
  }
  // The ledger rows, oldest first, as `secrets audit --json` gives them.
  std::vector<Value> LedgerRows(std::vector<std::string> filter = {}) {
    filter.insert(filter.begin(), {"audit", "--json", "--limit", "500"});
    RunResult r = Op(filter);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Value> rows;
    Value data = Data(Json(r.out));
    if (const Value* e = data.Get("entries"); e && e->is_array()) rows = e->as_array();
    std::reverse(rows.begin(), rows.end());
    return rows;
  }
  std::vector<Value> GrantRows() {
    RunResult r = Op({"grants", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const Value& d = Data(Json(r.out));
    return d.is_array() ? d.as_array() : std::vector<Value>{};
  }
  std::vector<Value> Waiting(std::vector<std::string> filter = {}) {
    filter.insert(filter.begin(), {"approve", "--json"});
    RunResult r = Op(filter);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Value data = Data(Json(r.out));
    const Value* q = data.Get("requests");
    return q && q->is_array() ? q->as_array() : std::vector<Value>{};
  }
  static StandIn* bus_;
  ScopedHome home;
  zv::testing::TempDir agent_dir;
  zv::testing::TempDir files;
  std::string claude;
};
StandIn* SecretsAccess::bus_ = nullptr;

TEST_F(SecretsAccess, TheReleaseRoad) {
  Store("DB_URL", kToken);
  std::vector<std::string> resolve = {"resolve", "DB_URL", "--json", "--project", "default"};
  RunResult first = AsAgent(resolve);
  EXPECT_EQ(first.exit_code, 8) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_NE(first.err.find("waiting for an operator to approve this scope"), std::string::npos) << first.err;
  RunResult again = AsAgent(resolve);
  EXPECT_EQ(again.exit_code, 8) << again.err;
  std::vector<Value> waiting = Waiting();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].GetString("ref"), "DB_URL");
  EXPECT_EQ(waiting[0].GetString("agentLabel"), "claude");
  const Value* count = waiting[0].Get("count");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(Int(count), 2);
  std::string fp = waiting[0].GetString("fingerprint");

  RunResult approved = Op({"approve", "DB_URL", "--state", "once"});
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_NE(approved.out.find("[OK] DB_URL allowed once"), std::string::npos) << approved.out;
  std::vector<Value> grants = GrantRows();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].GetString("state"), "allow");
  EXPECT_EQ(grants[0].GetString("fingerprint"), fp);
  ASSERT_NE(grants[0].Get("usesRemaining"), nullptr);
  EXPECT_EQ(Int(grants[0].Get("usesRemaining")), 1);
  EXPECT_TRUE(Waiting().empty());

  std::vector<std::string> with_session = resolve;
  with_session.insert(with_session.end(), {"--session", "s1"});
  RunResult released = AsAgent(with_session);
  ASSERT_EQ(released.exit_code, 0) << released.err;
  Value env = Json(released.out);
  EXPECT_EQ(env.GetString("kind"), "secrets.resolve");
  EXPECT_EQ(Data(env).GetString("value"), kToken);
  EXPECT_EQ(Data(env).GetString("agentLabel"), "claude");
  EXPECT_EQ(Data(env).GetString("fingerprint"), fp);
  std::string manifest = home.zolvane_home() + "/diagnostics/manifests/s1.json";
  ASSERT_TRUE(std::filesystem::exists(manifest));
  EXPECT_EQ(zv::testing::ReadFile(manifest).find(kToken), std::string::npos);

  RunResult spent = AsAgent(resolve);
  EXPECT_EQ(spent.exit_code, 8) << spent.err;
  EXPECT_EQ(spent.out.find(kToken), std::string::npos);

  std::vector<Value> rows = LedgerRows({"--source", "adapter"});
  std::vector<std::string> seen;
  for (const Value& row : rows) seen.push_back(row.GetString("decision") + "/" + row.GetString("errorCode"));
  EXPECT_EQ(seen, (std::vector<std::string>{"deny/approval_pending", "deny/approval_pending", "allow/",
                                            "deny/approval_pending"}));
}

// What an agent running as the user can do to the records behind zv's back:
// empty or blind the ledger with SQL, or edit a grant. Each stops the
// release, and `audit` says why.
TEST_F(SecretsAccess, ALedgerOrGrantEditedBehindZvReleasesNothing) {
  if (!std::filesystem::exists("/usr/bin/sqlite3")) GTEST_SKIP() << "needs sqlite3";
  std::string db = home.zolvane_home() + "/operational/operational.db";
  auto sql = [&](const std::string& text) {
    RunOptions o = Opts();
    o.program = "/usr/bin/sqlite3";
    RunResult r = zv::testing::RunZv(home.home(), {db, text}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  std::vector<std::string> resolve = {"resolve", "DB_URL", "--json", "--project", "default"};
  struct Case {
    std::string name;
    std::function<void()> attack;
    std::string message;  // in the refusal
    bool ledger_broken;
  } cases[] = {
      {"ledger emptied", [&] { sql("DELETE FROM secrets_audit"); }, "the secrets audit ledger's chain is broken", true},
      {"a trigger deletes each new row",
       [&] {
         sql("CREATE TRIGGER hide AFTER INSERT ON secrets_audit BEGIN DELETE FROM secrets_audit WHERE id = NEW.id; "
             "END");
       },
       "the database holds a trigger zv did not make (hide on secrets_audit)", true},
      {"a grant's expiry moved",
       [&] {
         std::string text = zv::testing::ReadFile(Grants());
         size_t at = text.find("\"state\": \"allow\"");
         ASSERT_NE(at, std::string::npos) << text;
         text.insert(at, "\"expiresAt\": \"2099-01-01T00:00:00Z\", ");
         zv::testing::WriteFile(Grants(), text);
       },
       "(the grants) was changed outside zv", false},
      // The ledger removed whole, or emptied with the chain's own records of
      // it: the head kept beside the seal key still counts its rows.
      {"ledger and its head removed",
       [&] {
         for (const char* f : {"operational.db", "operational.db-wal", "operational.db-shm", "secrets-audit.chain"})
           std::filesystem::remove(home.zolvane_home() + "/operational/" + f);
       },
       "the ledger is not the one zv last wrote", true},
      {"ledger emptied with its chain records",
       [&] {
         sql("DELETE FROM secrets_audit; DELETE FROM store_metadata WHERE key = 'secrets_audit_chain'");
         std::filesystem::remove(home.zolvane_home() + "/operational/secrets-audit.chain");
       },
       "rows were removed, and its head with them", true},
      // An older sealed copy put back would undo the revoke.
      {"an older copy of the grants put back",
       [&] {
         std::string allowed = zv::testing::ReadFile(Grants());
         ASSERT_EQ(Op({"revoke", "DB_URL", "--agent", kFp, "--project", "default"}).exit_code, 0);
         zv::testing::WriteFile(Grants(), allowed);
       },
       "(the grants) is an older copy", false},
      // The seal key deleted and the allow planted back without a seal.
      {"the seal key deleted and a grant planted",
       [&] {
         zv::json::Value allowed = zv::json::Decode(zv::testing::ReadFile(Grants())).value();
         ASSERT_EQ(Op({"revoke", "DB_URL", "--agent", kFp, "--project", "default"}).exit_code, 0);
         allowed.as_object().Erase("integrity");
         allowed.as_object().Erase("generation");
         std::filesystem::remove(home.zolvane_home() + "/secrets/state.key");
         zv::testing::WriteFile(Grants(), zv::json::Encode(allowed));
       },
       "the seal key is gone; ", false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(home.zolvane_home());
    Store("DB_URL", kToken);
    ASSERT_EQ(AsAgent(resolve).exit_code, 8);
    ASSERT_EQ(Op({"approve", "DB_URL", "--state", "persist"}).exit_code, 0);
    RunResult released = AsAgent(resolve);
    ASSERT_EQ(released.exit_code, 0) << c.name << ": " << released.err;
    c.attack();
    RunResult refused = AsAgent(resolve);
    EXPECT_NE(refused.exit_code, 0) << c.name;
    EXPECT_EQ((refused.out + refused.err).find(kToken), std::string::npos) << c.name << ": nothing is released";
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << c.name << ": " << refused.err;
    RunResult audit = Op({"audit", "--json"});
    if (c.ledger_broken) {
      ASSERT_EQ(audit.exit_code, 0) << c.name << ": " << audit.err;
      Value data = Data(Json(audit.out));
      const Value* chain = data.Get("chain");
      ASSERT_NE(chain, nullptr) << audit.out;
      ASSERT_NE(chain->Get("intact"), nullptr) << audit.out;
      EXPECT_FALSE(chain->Get("intact")->as_bool()) << c.name;
      EXPECT_NE(chain->GetString("problem"), "") << c.name;
      RunResult text = Op({"audit"});
      EXPECT_NE(text.out.find("the ledger's chain is broken: "), std::string::npos) << c.name << ": " << text.out;
      // The agent cannot accept the ledger it emptied; the operator can,
      // once any trigger is gone, and releases go on.
      RunResult by_agent = AsAgent({"audit", "--restart-chain"});
      EXPECT_EQ(by_agent.exit_code, 6) << c.name << ": " << by_agent.err;
      EXPECT_EQ(Op({"audit", "--restart-chain"}).exit_code, 2) << "not at a terminal";
      sql("DROP TRIGGER IF EXISTS hide");
      PtySession pty(home.home(), {"secrets", "audit", "--restart-chain"}, Opts());
      ASSERT_TRUE(pty.WaitFor("Restart the ledger's chain? [y/N] ")) << pty.Seen();
      pty.Type("y\r");
      RunResult restarted = pty.Finish();
      EXPECT_EQ(restarted.exit_code, 0) << c.name << ": " << restarted.out;
      // A trigger refused every write before it could hide one: with it
      // gone, the chain is whole again and nothing needs restarting.
      bool rows_lost = c.name != "a trigger deletes each new row";
      EXPECT_NE(restarted.out.find(rows_lost ? "restarted the ledger's chain"
                                             : "the ledger's chain is intact; nothing changed"),
                std::string::npos)
          << c.name << ": " << restarted.out;
      RunResult again = AsAgent(resolve);
      EXPECT_EQ(again.exit_code, 0) << c.name << ": " << again.err;
      std::vector<Value> rows = LedgerRows();
      ASSERT_GE(rows.size(), 2u) << c.name;
      EXPECT_EQ(rows[rows.size() - 2].GetString("errorCode"), rows_lost ? "chain_restarted" : "") << c.name;
      EXPECT_EQ(rows.back().GetString("decision"), "allow") << c.name;
    }
  }
}

// An older row changed in place leaves the row count and the newest row as
// they were, so writes go on from the sealed checkpoint; `audit --verify`
// folds every row, finds it, and from then on nothing is released.
TEST_F(SecretsAccess, AFullVerificationFindsAnOlderRowChangedInPlace) {
  if (!std::filesystem::exists("/usr/bin/sqlite3")) GTEST_SKIP() << "needs sqlite3";
  std::string db = home.zolvane_home() + "/operational/operational.db";
  std::vector<std::string> resolve = {"resolve", "DB_URL", "--json", "--project", "default"};
  Store("DB_URL", kToken);
  ASSERT_EQ(AsAgent(resolve).exit_code, 8);
  ASSERT_EQ(Op({"approve", "DB_URL", "--state", "persist"}).exit_code, 0);
  ASSERT_EQ(AsAgent(resolve).exit_code, 0);
  ASSERT_EQ(AsAgent(resolve).exit_code, 0);
  RunResult whole = Op({"audit", "--verify"});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_NE(whole.out.find("[ok] the ledger's chain is intact: "), std::string::npos) << whole.out;

  RunOptions o = Opts();
  o.program = "/usr/bin/sqlite3";
  RunResult edit = zv::testing::RunZv(
      home.home(), {db, "UPDATE secrets_audit SET purpose = 'edited' WHERE rowid = (SELECT MIN(rowid) FROM secrets_audit)"},
      o);
  ASSERT_EQ(edit.exit_code, 0) << edit.err;
  auto chain_of = [&](const std::vector<std::string>& args) {
    RunResult r = Op(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Value data = Data(Json(r.out));
    const Value* c = data.Get("chain");
    return c && c->Get("intact") ? *c : Value(zv::json::Object{});
  };
  auto intact = [](const Value& chain) {
    const Value* v = chain.Get("intact");
    return v != nullptr && v->as_bool();
  };
  Value listed = chain_of({"audit", "--json"});
  EXPECT_TRUE(intact(listed));
  EXPECT_EQ(listed.GetString("verified"), "from checkpoint");
  Value verified = chain_of({"audit", "--verify", "--json"});
  EXPECT_FALSE(intact(verified));
  EXPECT_NE(verified.Get("intact"), nullptr);
  EXPECT_EQ(verified.GetString("verified"), "every row");
  EXPECT_NE(verified.GetString("problem").find("a row no longer matches its chain digest"), std::string::npos)
      << verified.GetString("problem");

  RunResult refused = AsAgent(resolve);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_EQ((refused.out + refused.err).find(kToken), std::string::npos) << "nothing is released";
  EXPECT_NE(refused.err.find("the secrets audit ledger's chain is broken"), std::string::npos) << refused.err;
  Value after = chain_of({"audit", "--json"});
  EXPECT_NE(after.Get("intact"), nullptr);
  EXPECT_FALSE(intact(after)) << "the listing no longer trusts the checkpoint";
}

TEST_F(SecretsAccess, AnAgentCannotGrantOrApproveAndTheOperatorIsNoCaller) {
  Store("DB_URL", kToken);
  ASSERT_EQ(AsAgent({"resolve", "DB_URL", "--json", "--project", "default"}).exit_code, 8);
  std::string grants_before = FileText(Grants());
  std::string pending_before = FileText(home.zolvane_home() + "/secrets/pending.json");
  size_t rows_before = LedgerRows().size();

  RunResult grant = AsAgent({"grant", "DB_URL", "--agent", kFp, "--project", "default"});
  EXPECT_EQ(grant.exit_code, 6) << grant.err;
  EXPECT_NE(grant.err.find("claude is running above this process"), std::string::npos) << grant.err;
  RunResult approve = AsAgent({"approve", "DB_URL", "--state", "persist"});
  EXPECT_EQ(approve.exit_code, 6) << approve.err;
  EXPECT_EQ(FileText(Grants()), grants_before);
  EXPECT_EQ(FileText(home.zolvane_home() + "/secrets/pending.json"), pending_before);
  std::vector<Value> rows = LedgerRows();
  ASSERT_EQ(rows.size(), rows_before + 2);
  EXPECT_EQ(rows[rows.size() - 2].GetString("errorCode"), "self_approval");
  EXPECT_EQ(rows[rows.size() - 2].GetString("context"), "secrets grant");
  EXPECT_EQ(rows.back().GetString("errorCode"), "self_approval");
  EXPECT_EQ(rows.back().GetString("context"), "secrets approve");
  EXPECT_EQ(rows.back().GetString("agentLabel"), "claude");

  // A terminal is no proof of the operator: a pty wrapper gives an agent
  // one, and a reveal is refused before the value is read.
  RunOptions pty;
  pty.pty = true;
  pty.stdin_data = "y\n";
  RunResult reveal = AsAgent({"get", "DB_URL", "--reveal"}, pty);
  EXPECT_EQ(reveal.exit_code, 6) << reveal.out;
  EXPECT_EQ(reveal.out.find(kToken), std::string::npos) << reveal.out;
  rows = LedgerRows();
  ASSERT_EQ(rows.size(), rows_before + 3);
  EXPECT_EQ(rows.back().GetString("context"), "secrets get");
  std::string out = files.Join("values.age");
  RunResult exported = AsAgent({"export", "--include-values", "--out", out}, pty);
  EXPECT_EQ(exported.exit_code, 6) << exported.out;
  EXPECT_FALSE(std::filesystem::exists(out));
  rows = LedgerRows();
  ASSERT_EQ(rows.size(), rows_before + 4);
  EXPECT_EQ(rows.back().GetString("context"), "secrets export");
  rows_before += 2;

  // The operator is nobody's agent: a resolve from this side names no
  // caller and leaves no row.
  RunResult op = Op({"resolve", "DB_URL", "--json", "--project", "default"});
  EXPECT_EQ(op.exit_code, 6) << op.err;
  EXPECT_EQ(op.out.find(kToken), std::string::npos);
  EXPECT_EQ(LedgerRows().size(), rows_before + 2);
  // Without --json nothing is tried at all.
  RunResult bare = AsAgent({"resolve", "DB_URL", "--project", "default"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_NE(bare.err.find("--json is required"), std::string::npos) << bare.err;
  EXPECT_EQ(LedgerRows().size(), rows_before + 2);
}

// However many shells an agent nests between itself and zv, and with a
// pty wrapper to pass the terminal test, it is still the agent: it cannot
// approve its own request or reveal a value. The operator's own reveal
// writes its ledger row.
TEST_F(SecretsAccess, AnAgentBehindDeepShellsIsStillAnAgentAndEveryRevealIsRecorded) {
  Store("DB_URL", kToken);
  ASSERT_EQ(AsAgent({"resolve", "DB_URL", "--json", "--project", "default"}).exit_code, 8);
  std::string grants_before = FileText(Grants());
  size_t rows_before = LedgerRows().size();

  RunResult approve = AsAgentDeep(12, ZvLine({"approve", "DB_URL", "--state", "persist"}));
  EXPECT_EQ(approve.exit_code, 6) << approve.out << approve.err;
  EXPECT_NE(approve.err.find("claude is running above this process"), std::string::npos) << approve.err;
  EXPECT_EQ(FileText(Grants()), grants_before);
  EXPECT_EQ(AsAgent({"resolve", "DB_URL", "--json", "--project", "default"}).exit_code, 8);

  RunOptions yes;
  yes.stdin_data = "y\n";
  RunResult reveal =
      AsAgentDeep(12, "script -qec " + ShellWord(ZvLine({"get", "DB_URL", "--reveal"})) + " /dev/null", yes);
  EXPECT_EQ(reveal.out.find(kToken), std::string::npos) << reveal.out;
  EXPECT_NE(reveal.out.find("claude is running above this process"), std::string::npos) << reveal.out;

  std::vector<Value> rows = LedgerRows();
  ASSERT_EQ(rows.size(), rows_before + 3);  // the refused approve, the second resolve, the refused reveal
  EXPECT_EQ(rows[rows_before].GetString("context"), "secrets approve");
  EXPECT_EQ(rows[rows_before].GetString("errorCode"), "self_approval");
  EXPECT_EQ(rows[rows_before].GetString("agentLabel"), "claude");
  EXPECT_EQ(rows.back().GetString("context"), "secrets get");
  EXPECT_EQ(rows.back().GetString("errorCode"), "self_approval");

  RunOptions pty;
  pty.pty = true;
  pty.stdin_data = "y\n";
  RunResult own = Op({"get", "DB_URL", "--reveal"}, pty);
  EXPECT_EQ(own.exit_code, 0) << own.out;
  EXPECT_NE(own.out.find(kToken), std::string::npos) << own.out;
  rows = LedgerRows();
  ASSERT_EQ(rows.size(), rows_before + 4);
  EXPECT_EQ(rows.back().GetString("context"), "secrets get --reveal");
  EXPECT_EQ(rows.back().GetString("decision"), "allow");
  EXPECT_EQ(rows.back().GetString("ref"), "DB_URL");
}

// Held before and kept: an ungranted agent learns nothing about which refs
// exist, and neither --yes nor ZV_YES answers for the operator.
TEST_F(SecretsAccess, AnUngrantedAgentLearnsNoRefAndYesIsNoOperator) {
  Store("DB_URL", kToken);
  RunResult stored = AsAgent({"resolve", "DB_URL", "--json", "--project", "default"});
  RunResult missing = AsAgent({"resolve", "NO_SUCH_REF", "--json", "--project", "default"});
  EXPECT_EQ(stored.exit_code, 8) << stored.err;
  EXPECT_EQ(missing.exit_code, stored.exit_code) << missing.err;
  std::string shown = missing.err;
  for (size_t at; (at = shown.find("NO_SUCH_REF")) != std::string::npos;) shown.replace(at, 11, "DB_URL");
  EXPECT_EQ(shown, stored.err);

  std::string grants_before = FileText(Grants());
  RunOptions yes;
  yes.env["ZV_YES"] = "1";
  RunResult approve = AsAgentDeep(2, ZvLine({"approve", "DB_URL", "--state", "persist", "--yes"}), yes);
  EXPECT_EQ(approve.exit_code, 6) << approve.out << approve.err;
  EXPECT_EQ(FileText(Grants()), grants_before);
}

// An agent running as root hides above a PID namespace it makes itself,
// with or without a /proc of its own, and under script's new session: zv
// cannot see past that namespace's first process, and it is not the one the
// home was set up in, so the agent is refused as an unreadable tree. So it
// is on a home whose record is gone or of the earlier key form: the
// agent's namespace is never recorded in its place.
TEST_F(SecretsAccess, AnAgentInAPIDNamespaceOfItsOwnCannotApproveOrReveal) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root makes a PID namespace without a user namespace of its own";
  RunOptions probe = Opts();
  probe.program = "/usr/bin/unshare";
  if (zv::testing::RunZv(home.home(), {"-pf", "--mount-proc", "true"}, probe).exit_code != 0)
    GTEST_SKIP() << "this host does not let root make a PID namespace";
  const std::string key = home.zolvane_home() + "/secrets/state.key";
  struct Home {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Home> homes = {
      {"as set leaves it", [] {}},
      {"state.key deleted, nothing sealed", [&] { std::filesystem::remove(key); }},
      {"state.key of the earlier form",
       [&] {
         zv::testing::WriteFile(key, std::string(32, 'k'));
         ::chmod(key.c_str(), 0600);
       }},
  };
  for (const Home& h : homes) {
    SCOPED_TRACE(h.name);
    std::filesystem::remove_all(home.zolvane_home() + "/secrets");
    Store("DB_URL", kToken);
    std::string recorded = FileText(key);
    EXPECT_NE(recorded.find("\"pidNamespace\""), std::string::npos) << "the store's maker records it: " << recorded;
    EXPECT_NE(recorded.find("\"mountNamespace\""), std::string::npos) << recorded;
    h.make();
    ASSERT_EQ(AsAgent({"resolve", "DB_URL", "--json", "--project", "default"}).exit_code, 8);
    std::string grants_before = FileText(Grants());
    for (const std::string unshare : {"unshare -pf --mount-proc ", "unshare -pf "}) {
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"approve", "DB_URL", "--state", "persist"},
            {"grant", "DB_URL", "--agent", kFp, "--project", "default", "--persist"}}) {
        RunResult r = AsAgentDeep(0, unshare + ZvLine(args));
        EXPECT_EQ(r.exit_code, 6) << unshare << args[0] << ": " << r.out << r.err;
        EXPECT_NE(r.err.find("parent walk could not finish"), std::string::npos) << unshare << ": " << r.err;
        EXPECT_EQ(FileText(Grants()), grants_before) << unshare << args[0];
      }
      EXPECT_EQ(AsAgent({"resolve", "DB_URL", "--json", "--project", "default"}).exit_code, 8) << unshare;

      RunOptions yes;
      yes.stdin_data = "y\n";
      RunResult reveal = AsAgentDeep(
          0, unshare + "script -qec " + ShellWord(ZvLine({"get", "DB_URL", "--reveal"})) + " /dev/null", yes);
      EXPECT_EQ(reveal.out.find(kToken), std::string::npos) << unshare << ": " << reveal.out;
      EXPECT_NE(reveal.out.find("parent walk could not finish"), std::string::npos) << unshare << ": " << reveal.out;
    }
    // Whatever the agent ran, no namespace but the system's is recorded.
    std::string after = FileText(key);
    auto doc = zv::json::Decode(after);
    if (doc.ok() && doc->is_object() && doc->Get("pidNamespace")) {
      EXPECT_EQ(doc->Get("pidNamespace")->GetString("ino"), "4026531836") << after;
    }
  }
}

// An agent that binds a copy of its shell's /proc stat entry over it, with
// init named as the parent, in a mount namespace of its own: the walk would
// end at init and take it for the operator. The mount namespace is not the
// home's, and zv reads /proc with mount crossings refused besides, so
// approve and reveal are refused and nothing is granted.
TEST_F(SecretsAccess, AnAgentThatRewritesWhatTheWalkReadsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root binds over /proc without a user namespace of its own";
  RunOptions probe = Opts();
  probe.program = "/usr/bin/unshare";
  if (zv::testing::RunZv(home.home(), {"-m", "true"}, probe).exit_code != 0)
    GTEST_SKIP() << "this host does not let root make a mount namespace";
  Store("DB_URL", kToken);
  ASSERT_EQ(AsAgent({"resolve", "DB_URL", "--json", "--project", "default"}).exit_code, 8);
  const std::string grants_before = FileText(Grants());
  auto bound = [&](const std::string& line) {
    return "unshare -m --propagation private sh -c " +
           ShellWord("f=$(mktemp); awk '{ $4 = 1; print }' /proc/$$/stat > \"$f\"; mount --bind \"$f\" /proc/$$/stat; " +
                     line + "; exit $?");
  };
  RunResult approve = AsAgentDeep(0, bound(ZvLine({"approve", "DB_URL", "--state", "persist"})));
  EXPECT_EQ(approve.exit_code, 6) << approve.out << approve.err;
  EXPECT_NE(approve.err.find("parent walk could not finish"), std::string::npos) << approve.err;
  EXPECT_EQ(FileText(Grants()), grants_before);
  EXPECT_EQ(AsAgent({"resolve", "DB_URL", "--json", "--project", "default"}).exit_code, 8);
  RunOptions yes;
  yes.stdin_data = "y\n";
  RunResult reveal =
      AsAgentDeep(0, bound("script -qec " + ShellWord(ZvLine({"get", "DB_URL", "--reveal"})) + " /dev/null"), yes);
  EXPECT_EQ(reveal.out.find(kToken), std::string::npos) << reveal.out;
  EXPECT_NE(reveal.out.find("parent walk could not finish"), std::string::npos) << reveal.out;
}

TEST_F(SecretsAccess, RevokeAgentsLeaveBlocksOperatorsClearThemExecByPath) {
  std::vector<std::string> scope = {"--agent", kFp, "--project", "default"};
  auto with = [&](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  ASSERT_EQ(Op(with({"grant", "DB_URL"}, scope)).exit_code, 0);
  RunResult blocked = Op(with({"grant", "DB_URL", "--block"}, scope));
  ASSERT_EQ(blocked.exit_code, 0) << blocked.err;
  RunResult allow_again = Op(with({"grant", "DB_URL", "--json"}, scope));
  ASSERT_EQ(allow_again.exit_code, 0) << allow_again.err;
  EXPECT_EQ(Data(Json(allow_again.out)).Get("blockedByExistingBlock")->as_bool(), true);
  std::string before = FileText(Grants());

  RunResult agent = AsAgent(with({"revoke", "DB_URL"}, scope));
  EXPECT_EQ(agent.exit_code, 6) << agent.err;
  EXPECT_NE(agent.err.find("may not lift a block"), std::string::npos) << agent.err;
  EXPECT_EQ(FileText(Grants()), before);
  EXPECT_EQ(LedgerRows().back().GetString("errorCode"), "self_approval");

  RunResult op = Op(with({"revoke", "DB_URL", "--json"}, scope));
  ASSERT_EQ(op.exit_code, 0) << op.err;
  EXPECT_EQ(Int(Data(Json(op.out)).Get("removed")), 2);
  EXPECT_TRUE(GrantRows().empty());

  // An agent may still drop an allow it holds: that only narrows.
  ASSERT_EQ(Op(with({"grant", "DB_URL"}, scope)).exit_code, 0);
  RunResult narrowed = AsAgent(with({"revoke", "DB_URL", "--json"}, scope));
  EXPECT_EQ(narrowed.exit_code, 0) << narrowed.err;
  EXPECT_TRUE(GrantRows().empty());

  // Two exec grants on one program path with different hashes: the program
  // changed between them. A revoke by path removes both.
  std::string tool = files.Join("tool");
  std::filesystem::copy_file("/usr/bin/true", tool);
  ::chmod(tool.c_str(), 0755);
  std::vector<std::string> exec = {"--exec", tool, "--env", "API_KEY"};
  ASSERT_EQ(Op(with(with({"grant", "DB_URL"}, scope), exec)).exit_code, 0);
  { std::ofstream(tool, std::ios::app) << "changed"; }
  RunResult second = Op(with(with({"grant", "DB_URL"}, scope), exec));
  ASSERT_EQ(second.exit_code, 0) << second.err;
  ASSERT_EQ(Op(with({"grant", "DB_URL"}, scope)).exit_code, 0);  // an ordinary allow beside them
  std::vector<Value> rows = GrantRows();
  ASSERT_EQ(rows.size(), 3u);
  RunResult ordinary = Op(with({"revoke", "DB_URL", "--json"}, scope));
  ASSERT_EQ(ordinary.exit_code, 0) << ordinary.err;
  EXPECT_EQ(Int(Data(Json(ordinary.out)).Get("removed")), 1);
  EXPECT_EQ(Int(Data(Json(ordinary.out)).Get("execRemaining")), 2);
  RunResult by_path = Op(with(with({"revoke", "DB_URL", "--json"}, scope), exec));
  ASSERT_EQ(by_path.exit_code, 0) << by_path.err;
  EXPECT_EQ(Int(Data(Json(by_path.out)).Get("removed")), 2);
  EXPECT_TRUE(GrantRows().empty());

  RunResult nothing = Op(with({"revoke", "DB_URL"}, scope));
  EXPECT_EQ(nothing.exit_code, 0);
  EXPECT_NE(nothing.out.find("no grants matched DB_URL for cccccccccccc"), std::string::npos) << nothing.out;

  // --all takes only a fingerprint, even for an adapter with one pin.
  std::map<std::string, zv::secrets::TrustEntry> pins;
  pins["claude"] = {"claude", {{"/opt/claude/claude", kFp, "", {}}}};
  std::string trust = home.zolvane_home() + "/trust.json";
  zv::testing::WriteFile(trust, zv::secrets::SealedTrustFile(trust, pins).value());
  RunResult all = Op({"revoke", "--all", "--agent", "claude"});
  EXPECT_EQ(all.exit_code, 2) << all.err;
  EXPECT_NE(all.err.find("--all needs the exact sha256:<64 hex> fingerprint, not an adapter name"),
            std::string::npos)
      << all.err;
}

TEST_F(SecretsAccess, ApproveListsWithoutATerminalAndNarrowsExactly) {
  Store("DB_URL", kToken);
  for (const char* purpose : {"", "deploy"})
    ASSERT_EQ(AsAgent({"resolve", "DB_URL", "--json", "--project", "default", "--purpose", purpose}).exit_code, 8);

  RunResult listed = Op({"approve"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("DB_URL"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(" deploy 1 "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(" - 1 "), std::string::npos) << listed.out;
  EXPECT_FALSE(std::filesystem::exists(Grants()));

  RunResult two = Op({"approve", "DB_URL", "--state", "once"});
  EXPECT_EQ(two.exit_code, 2);
  EXPECT_NE(two.err.find("2 waiting requests match; narrow it with --agent, --project, --purpose or --env"),
            std::string::npos)
      << two.err;
  RunResult none = Op({"approve", "OTHER", "--state", "once"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_NE(none.err.find("nothing matching is waiting for approval"), std::string::npos) << none.err;
  EXPECT_FALSE(std::filesystem::exists(Grants()));

  RunResult empty_purpose = Op({"approve", "DB_URL", "--state", "ttl", "--purpose", "", "--json"});
  ASSERT_EQ(empty_purpose.exit_code, 0) << empty_purpose.err;
  Value answered = Data(Json(empty_purpose.out));
  const Value* answers = answered.Get("answers");
  ASSERT_TRUE(answers && answers->is_array() && answers->as_array().size() == 1) << empty_purpose.out;
  EXPECT_EQ(answers->as_array()[0].GetString("purpose"), "");
  std::vector<Value> grants = GrantRows();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].GetString("purpose"), "");
  std::vector<Value> left = Waiting();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].GetString("purpose"), "deploy");

  RunResult persist_ttl = Op({"approve", "DB_URL", "--state", "persist", "--ttl", "30d"});
  EXPECT_EQ(persist_ttl.exit_code, 2);
  EXPECT_NE(persist_ttl.err.find("--ttl has no meaning with --state persist"), std::string::npos) << persist_ttl.err;
}

TEST_F(SecretsAccess, EachKeyAtThePromptAppliesItsAnswer) {
  Store("DB_URL", kToken);
  const std::vector<std::string> purposes = {"p-deny", "p-once", "p-ttl", "p-persist", "p-skip"};
  for (const std::string& p : purposes)
    { RunResult r = AsAgent({"resolve", "DB_URL", "--json", "--project", "default", "--purpose", p});
      ASSERT_EQ(r.exit_code, 8) << r.err << r.out; }
  // A request a synced policy marks for fresh approval takes only once or
  // deny; its "p" is a skip.
  {
    // ScopedHome points this process's ZOLVANE_HOME at the test home.
    auto pending = zv::secrets::PendingStore::Open();
    ASSERT_TRUE(pending.ok());
    zv::secrets::PendingRequest fresh;
    fresh.Scope = {"DB_URL", "default", kFp, "p-fresh", {}};
    fresh.AgentLabel = "claude";
    fresh.FreshApproval = true;
    ASSERT_FALSE(pending->Record(zv::ctx::Context::Background(), fresh));
  }
  PtySession s(home.home(), {"secrets", "approve", "DB_URL"}, Opts());
  // In the inbox's order: first asked first.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"p-deny", "d"}, {"p-once", "o"}, {"p-ttl", ""}, {"p-persist", "p"}, {"p-skip", "s"}, {"p-fresh", "p"}};
  for (const auto& [purpose, key] : keys) {
    ASSERT_TRUE(s.WaitFor("purpose  " + purpose)) << s.Seen();
    ASSERT_TRUE(s.WaitFor(purpose == "p-fresh" ? "Answer [d/o/S]: " : "Answer [d/o/T/p/s]: ")) << s.Seen();
    s.Type(key + "\r");
  }
  RunResult done = s.Finish();
  EXPECT_EQ(done.exit_code, 0) << done.out;
  EXPECT_NE(done.out.find("a synced vault policy accepts only an allow once used within 10m0s"), std::string::npos)
      << done.out;

  std::map<std::string, Value> by_purpose;
  for (const Value& g : GrantRows()) by_purpose[g.GetString("purpose")] = g;
  ASSERT_EQ(by_purpose.size(), 3u);
  EXPECT_EQ(Int(by_purpose["p-once"].Get("usesRemaining")), 1);
  EXPECT_NE(by_purpose["p-ttl"].Get("expiresAt"), nullptr);
  EXPECT_EQ(by_purpose["p-ttl"].Get("usesRemaining"), nullptr);
  EXPECT_EQ(by_purpose["p-persist"].Get("expiresAt"), nullptr);
  std::set<std::string> waiting;
  for (const Value& q : Waiting()) waiting.insert(q.GetString("purpose"));
  EXPECT_EQ(waiting, (std::set<std::string>{"p-skip", "p-fresh"}));
  std::vector<Value> rows = LedgerRows({"--source", "cli"});
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().GetString("errorCode"), "approval_denied");
  EXPECT_EQ(rows.back().GetString("purpose"), "p-deny");
}

TEST_F(SecretsAccess, AuditPagesResumeExactlyAndRefuseUnknownWords) {
  auto sink = zv::secrets::HomeAuditSink::New();
  ASSERT_TRUE(sink.ok()) << sink.error().Message();
  std::vector<zv::secrets::AuditRecord> recs;
  auto start = std::chrono::system_clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 501; ++i) {
    zv::secrets::AuditRecord r;
    r.At = start + std::chrono::milliseconds(i * 3);
    r.Ref = "REF_" + std::to_string(i);
    r.Project = "default";
    r.Fingerprint = kFp;
    r.Decision = i % 2 ? "allow" : "deny";
    r.Source = "adapter";
    recs.push_back(r);
  }
  auto [written, err] = sink->RecordAll(zv::ctx::Context::Background(), recs);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(written, 501);

  RunResult first = Op({"audit", "--json", "--limit", "1000"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const Value& page = Data(Json(first.out));
  ASSERT_EQ(page.Get("entries")->as_array().size(), 500u);
  EXPECT_EQ(Int(page.Get("limit")), 500);
  EXPECT_TRUE(page.Get("hasMore")->as_bool());
  std::string cursor = page.GetString("nextCursor");
  ASSERT_FALSE(cursor.empty());
  std::set<std::string> ids;
  for (const Value& e : page.Get("entries")->as_array()) ids.insert(e.GetString("id"));
  EXPECT_EQ(page.Get("entries")->as_array().back().GetString("ref"), "REF_1");

  RunResult rest = Op({"audit", "--json", "--limit", "1000", "--cursor", cursor});
  ASSERT_EQ(rest.exit_code, 0) << rest.err;
  const Value& next = Data(Json(rest.out));
  ASSERT_EQ(next.Get("entries")->as_array().size(), 1u);
  EXPECT_EQ(next.Get("entries")->as_array()[0].GetString("ref"), "REF_0");
  EXPECT_FALSE(next.Get("hasMore")->as_bool());
  EXPECT_EQ(next.GetString("nextCursor"), "");
  ids.insert(next.Get("entries")->as_array()[0].GetString("id"));
  EXPECT_EQ(ids.size(), 501u);

  RunResult plain = Op({"audit", "--since", "24h", "--limit", "2"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_NE(plain.out.find("[!] more rows exist; re-run with the same filters plus --cursor "), std::string::npos)
      << plain.out;
  EXPECT_NE(plain.out.find("(pin --since "), std::string::npos) << plain.out;

  struct Bad {
    std::vector<std::string> args;
    std::string message;
  } bad[] = {
      {{"--decision", "Allow"}, "secrets audit: decision \"Allow\" is not one of allow, block, deny"},
      {{"--source", "agent"}, "source \"agent\" is not one of adapter, cli, desktop"},
      {{"--limit", "-1"}, "secrets audit: a page cannot hold -1 rows"},
      {{"--since", "7d"}, "is not an RFC3339 timestamp or a duration like 24h, 30m"},
      {{"--since", "0s"}, "--since must be a positive duration"},
      {{"--since", "1970-01-01T00:00:00Z"}, "pass a later timestamp"},
      {{"--cursor", "0:x"}, "is not a page cursor"},
      {{"--cursor", "12: "}, "is not a page cursor"},
      {{"--agent", "sha256:" + std::string(63, 'c')}, "--agent must be a full sha256:<64 hex> fingerprint"},
  };
  for (const Bad& b : bad) {
    std::vector<std::string> args = {"audit"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    RunResult r = Op(args);
    EXPECT_EQ(r.exit_code, 2) << b.args[1];
    EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
  }
  RunResult epoch_ms = Op({"audit", "--since", "1970-01-01T00:00:00.001Z", "--json", "--limit", "1"});
  EXPECT_EQ(epoch_ms.exit_code, 0) << epoch_ms.err;
}

TEST_F(SecretsAccess, GrantRecordsWhatItSaysAndRefusesBadFlagsWithoutWriting) {
  std::vector<std::string> scope = {"--agent", kFp, "--project", "default"};
  auto grant = [&](std::vector<std::string> more) {
    std::vector<std::string> a = {"grant", "DB_URL"};
    a.insert(a.end(), scope.begin(), scope.end());
    a.insert(a.end(), more.begin(), more.end());
    return Op(a);
  };
  struct Bad {
    std::vector<std::string> flags;
    std::string message;
  } bad[] = {
      {{"--persist", "--ttl", "2h"}, "secrets grant: --persist and --ttl are mutually exclusive"},
      {{"--once", "--block"}, "--once records a single-use allow; it cannot be combined with --persist or --block"},
      {{"--once", "--persist"}, "--once records a single-use allow"},
      {{"--ttl", "1.5d"}, "secrets grant: --ttl must be a positive duration like 12h, 30d, or 2w, got \"1.5d\""},
      {{"--allow-host", "*.example.com"}, "secrets grant: --allow-host: "},
      {{"--allow-host", "api.example.com", "--exec", "/usr/bin/true", "--env", "API_KEY"},
       "--allow-host cannot restrict an --exec grant"},
      {{"--exec", "/usr/bin/true"}, "secrets grant: --exec and --env go together"},
      {{"--block", "--allow-host", "api.example.com"}, "secrets grant: secrets: invalid grant"},
  };
  for (const Bad& b : bad) {
    RunResult r = grant(b.flags);
    EXPECT_EQ(r.exit_code, 2) << b.flags[0];
    EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(Grants())) << b.flags[0];
  }
  RunResult repo = grant({"--repo"});
  EXPECT_EQ(repo.exit_code, 2);
  EXPECT_NE(repo.err.find("--repo needs an ZV project inside a git repository"), std::string::npos) << repo.err;

  RunResult once = grant({"--once", "--allow-host", "API.Example.COM.", "--allow-host", "api.example.com:443"});
  ASSERT_EQ(once.exit_code, 0) << once.err;
  EXPECT_NE(once.out.find("[OK] granted DB_URL cccccccccccc default (none) "), std::string::npos) << once.out;
  EXPECT_NE(once.out.find(" api.example.com\nuses 1\n"), std::string::npos) << once.out;
  RunResult block = grant({"--block", "--purpose", " spaced ", "--json"});
  ASSERT_EQ(block.exit_code, 0) << block.err;
  const Value& d = Data(Json(block.out));
  EXPECT_EQ(d.GetString("state"), "block");
  EXPECT_EQ(d.GetString("purpose"), " spaced ");
  EXPECT_EQ(d.Get("expiresAt"), nullptr);
  // A plain allow on a scope whose allow lists hosts keeps the list.
  RunResult plain = grant({"--json"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  Value recorded = Data(Json(plain.out));
  const Value* hosts = recorded.Get("allowedHosts");
  ASSERT_TRUE(hosts && hosts->is_array() && hosts->as_array().size() == 1) << plain.out;
  EXPECT_EQ(hosts->as_array()[0].as_string(), "api.example.com");
  EXPECT_EQ(GrantRows().size(), 3u);
}


TEST_F(SecretsAccess, RequestFilesAScopeAndNeverSpendsAGrant) {
  Store("DB_URL", kToken);
  RunResult too_long = AsAgent({"request", "DB_URL", "--purpose", std::string(201, 'x')});
  EXPECT_EQ(too_long.exit_code, 2);
  EXPECT_NE(too_long.err.find("--purpose is longer than 200 characters"), std::string::npos) << too_long.err;
  // 200 code points of two bytes each are within the limit.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\u00e9";
  RunResult at_limit = AsAgent({"request", "DB_URL", "--purpose", wide, "--project", "default", "--json"});
  EXPECT_EQ(at_limit.exit_code, 0) << at_limit.err;
  RunResult half = AsAgent({"request", "DB_URL", "--env", "API_KEY", "--project", "default"});
  EXPECT_EQ(half.exit_code, 2);
  EXPECT_NE(half.err.find("secrets request: --exec and --env go together"), std::string::npos) << half.err;

  RunResult pending = AsAgent({"request", "DB_URL", "--project", "default"});
  ASSERT_EQ(pending.exit_code, 0) << pending.err;
  EXPECT_NE(pending.out.find("pending DB_URL\n"), std::string::npos) << pending.out;
  EXPECT_NE(pending.out.find("  purpose  (none)\n"), std::string::npos) << pending.out;
  EXPECT_NE(pending.out.find("  next     waiting for the operator to answer with `zv secrets approve`"),
            std::string::npos)
      << pending.out;
  RunResult again = AsAgent({"request", "DB_URL", "--project", "default", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  Value filed = Data(Json(again.out));
  EXPECT_EQ(filed.GetString("status"), "pending");
  EXPECT_EQ(filed.GetString("purpose"), "");
  std::string fp = filed.GetString("fingerprint");
  std::vector<Value> waiting = Waiting({"--purpose", ""});
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(Int(waiting[0].Get("count")), 2);

  ASSERT_EQ(Op({"grant", "DB_URL", "--agent", fp, "--project", "default", "--once"}).exit_code, 0);
  RunResult granted = AsAgent({"request", "DB_URL", "--project", "default", "--json"});
  ASSERT_EQ(granted.exit_code, 0) << granted.err;
  EXPECT_EQ(Data(Json(granted.out)).GetString("status"), "granted");
  std::vector<Value> grants = GrantRows();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(Int(grants[0].Get("usesRemaining")), 1);
  RunResult listed = Op({"grants"});
  EXPECT_NE(listed.out.find("DB_URL " + fp.substr(7, 12) + " allow 1 default - "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(" any -\n"), std::string::npos) << listed.out;

  RunResult missing = AsAgent({"request", "NO_SUCH", "--project", "default"});
  EXPECT_EQ(missing.exit_code, 3) << missing.err;
  RunResult op = Op({"request", "DB_URL", "--project", "default"});
  EXPECT_EQ(op.exit_code, 6) << op.err;
}

}  // namespace

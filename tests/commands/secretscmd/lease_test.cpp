// `secrets lease` and `secrets run --lease` as a user meets them: the
// command tree in this process, the sandbox and the approving device on one
// stand-in vault with its lease routes. The sandbox's tokens are a stand-in
// (the vault stand-in checks none); everything else is the real path:
// sealing, signing, the state file, the ledger, the child run.
#include "commands/secretscmd/lease_common.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "commands/secretscmd/access.h"
#include "commands/secretscmd/inprocess.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secrets/aliases.h"
#include "secrets/secrets/audit.h"
#include "secrets/secrets/caller.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/leases.h"
#include "secrets/secretsync/remote_fixture.h"
#include "secrets/zvvhttp/errors.h"
#include "state/operationalstore/store.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::secretscmd {
namespace {

namespace fs = std::filesystem;
using secretsync::remotefix::Bg;
using secretsync::remotefix::kNow;
using Clock = std::chrono::system_clock;

const std::string kApiValue = "k-live-9f8e7d6c5b4a";
const std::string kDbValue = "postgres://user:pw-31415@db.internal/prod";

json::Value JSONOf(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}
const json::Value& DataOf(const json::Value& doc) { return *doc.Get("data"); }

// Tokens nobody checks, for the stand-in vault.
class OpenLeaseTokens : public LeaseTokens {
 public:
  OpenLeaseTokens(std::string audience, int* revokes, const std::string* renewed)
      : audience_(std::move(audience)), revokes_(revokes), renewed_(renewed) {}
  std::string Audience() const override { return audience_; }
  std::string Issuer() const override { return zv::testing::kStandinRegistryOrigin; }
  void Invalidate(std::string_view, std::string_view) override {}
  Result<std::string> Token(const ctx::Context&, std::string_view) override { return std::string("tok"); }
  Result<std::string> Account(const ctx::Context&) override { return std::string("ada@example.com"); }
  // The device session it holds: the one a renewal made, when the test says so.
  auth::Session Session() override {
    auth::Session s;
    s.Token = *renewed_;
    return s;
  }
  void Revoke(const ctx::Context&) override { ++*revokes_; }

 private:
  std::string audience_;
  int* revokes_;
  const std::string* renewed_;
};

class LeaseCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Ops();
    vars_.Set("ZOLVANE_REGISTRY_URL", "http://127.0.0.1:9");
    vars_.Unset("GITHUB_ACTIONS");
    vars_.Unset("GITHUB_EVENT_NAME");
    home_ = std::make_unique<secretsync::remotefix::RemoteHome>(env_.zolvane_home());
    home_->PublishSealKey();
    Ops().openEngine = [this](const ctx::Context&, const OpenRequest&,
                              SyncEnv&) -> Result<OpenedSync> {
      OpenedSync o;
      o.engine = home_->OpenEngine();
      if (actAs_) {
        o.engine->cfg.DeviceID = actAs_->Record.DeviceID;
        o.engine->dev.SignSeed = actAs_->SignSeed;
        o.engine->dev.KxSecret = actAs_->KxSecret;
      }
      return o;
    };
    auto clock = home_->clock;
    Ops().now = [clock] { return Clock::time_point(std::chrono::milliseconds(clock->load())); };
    Ops().waitOrCancel = [this, clock](const ctx::Context&, std::chrono::nanoseconds d) -> Error {
      ++waits_;
      if (onWait_) onWait_();
      clock->fetch_add(std::chrono::duration_cast<std::chrono::milliseconds>(d).count() * stretch_);
      return {};
    };
    LeaseTokensHook() = [this](const LeaseTokenArgs& a) -> Result<std::shared_ptr<LeaseTokens>> {
      ++tokensOpened_;
      return std::shared_ptr<LeaseTokens>(std::make_shared<OpenLeaseTokens>(a.vaultOrigin, &revokes_, &renewedToken_));
    };
    CallerHook() = [](const ctx::Context&) -> Result<secrets::Identity> {
      return secrets::ErrParentWalkEnded();
    };
    // The engine's store: what the approving device reads.
    secrets::Store& store = *home_->v.store;
    ASSERT_FALSE(store.Set(Bg(), "API_KEY", kApiValue, "test"));
    ASSERT_FALSE(store.Set(Bg(), "DB_URL", kDbValue, "test"));
    ASSERT_FALSE(store.Set(Bg(), "SMTP_PASS", "smtp-2718", "test"));
  }
  void TearDown() override {
    Ops() = saved_;
    LeaseTokensHook() = NewLeaseTokens;
    CallerHook() = savedCaller_;
  }

  std::string fingerprint() { return secretsync::LeaseSealKey(Bg(), *home_->e)->Fingerprint; }
  std::string self() const { return home_->v.self.Record.DeviceID; }
  std::vector<std::string> requestArgs(bool pins = true) {
    std::vector<std::string> a = {"lease", "request", "--vault", home_->v.vaultID, "--vault-origin",
                                  home_->v.vault->url(), "--ttl", "1h"};
    if (pins) a.insert(a.end(), {"--seal-key-fp", fingerprint(), "--approver", self()});
    return a;
  }
  struct Requested {
    std::string id, code;
  };
  // A request for the given pairs, pinned to this vault and this device.
  Requested request(std::vector<std::string> pairs, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = requestArgs(extra.empty());
    for (const std::string& p : pairs) args.insert(args.end(), {"--secret", p});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--json");
    Ran r = RunCmd(args);
    EXPECT_EQ(r.code(), 0) << r.err_text;
    json::Value doc = JSONOf(r.out);
    if (!doc.is_object()) return {};
    return {DataOf(doc).GetString("lease_id"), DataOf(doc).GetString("lease_code")};
  }
  Ran approve(const Requested& q, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"lease", "approve", q.id, "--code", q.code, "--yes"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunCmd(args);
  }
  Ran run(const Requested& q, const std::string& script) {
    return RunCmd({"run", "--lease=" + q.id, "--", "/bin/sh", "-c", script});
  }
  std::string statePath(const std::string& id) const {
    return env_.zolvane_home() + "/secrets/leases/" + id + ".json";
  }
  std::vector<operationalstore::SecretsAuditEvent> ledger() {
    auto page = secrets::QueryAudit(Bg(), env_.zolvane_home(), 500, {});
    EXPECT_TRUE(page.ok()) << page.error().Message();
    std::vector<operationalstore::SecretsAuditEvent> rows = page.ok() ? page->rows : decltype(rows){};
    std::reverse(rows.begin(), rows.end());  // oldest first
    std::vector<operationalstore::SecretsAuditEvent> lease;
    for (auto& r : rows)
      if (r.Purpose == "lease") lease.push_back(r);
    return lease;
  }
  // The id of the last lease request posted to the vault.
  std::string postedLeaseID() const {
    std::string id;
    for (const auto& req : home_->v.vault->requests())
      if (req.method == "POST" && strutil::HasSuffix(req.path, "/leases"))
        id = JSONOf(req.body).Get("request")->GetString("lease_id");
    return id;
  }
  size_t leaseCalls() const {
    size_t n = 0;
    for (const auto& r : home_->v.vault->requests()) n += r.path.find("/leases") != std::string::npos;
    return n;
  }

  zv::testing::ScopedHome env_;
  zv::testing::ScopedEnv vars_;
  std::unique_ptr<secretsync::remotefix::RemoteHome> home_;
  const zvv1::DeviceKeys* actAs_ = nullptr;
  std::function<void()> onWait_;
  int64_t stretch_ = 1;
  int waits_ = 0, tokensOpened_ = 0, revokes_ = 0;
  std::string renewedToken_;

 private:
  SyncOps saved_;
  CallerIdentifier savedCaller_ = CallerHook();
};

TEST(LeaseErrors, ClassificationTable) {
  auto wrapped = [](const std::string& text) { return Errorf("open: {}", Error::New(text)); };
  zvvhttp::APIError forbidden;
  forbidden.Status = 403;
  forbidden.Code = "forbidden";
  struct Case {
    Error err;
    int code;
    const char* reason;
    const char* message;
  };
  const Case cases[] = {
      {wrapped("secretsync: the vault server has no seal key for leases (leases are off, or no owner device has "
               "published one: run `zv secrets sync now` on an owner device)"),
       1, "lease_seal_key_unavailable", ""},
      {wrapped("secretsync: the vault's seal key does not match --seal-key-fp; nothing was sent"), 6,
       "lease_seal_key_mismatch", ""},
      {wrapped("secretsync: the vault server does not serve sandbox leases"), 1, "leases_off", ""},
      {wrapped("secretsync: no pending lease of this account has that id"), 3, "", ""},
      {wrapped("secretsync: the lease cannot be fetched (still pending, already fetched, revoked or expired)"), 3,
       "", ""},
      {wrapped("secretsync: the lease lifetime is longer than the sandbox asked for"), 2, "", ""},
      {zvvhttp::APIErrorValue(forbidden), 6, "lease_identity_refused",
       "secrets lease request: the vault server refused this sandbox (a removed device key, another account, or a "
       "session kind it does not admit): "},
      // The command is named once even when the cause already names it.
      {Errorf("secrets lease request: {}", Error::New("secretsync: the vault server does not serve sandbox leases")),
       1, "leases_off", "secrets lease request: secretsync: the vault server does not serve sandbox leases"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    Error got = ClassifyLeaseError("secrets lease request", c.err);
    const SyncFailure* f = AsSyncFailure(got);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code, c.code);
    EXPECT_EQ(f->reason, c.reason);
    if (*c.message) {
      EXPECT_EQ(got.Message().rfind(c.message, 0), 0u) << got.Message();
    }
    EXPECT_EQ(got.Message().find("secrets lease request: secrets lease request"), std::string::npos);
  }
}

TEST(LeaseGroup, IsHiddenAndListsItsSixChildren) {
  zv::testing::TempDir home;
  auto group = zv::testing::RunZv(home.path(), {"secrets", "lease", "--help"});
  EXPECT_EQ(group.exit_code, 0) << group.err;
  for (const char* child : {"  request ", "  approve ", "  deny ", "  list ", "  revoke ", "  seal-key "})
    EXPECT_NE(group.out.find(child), std::string::npos) << child << "\n" << group.out;
  EXPECT_NE(group.out.find("A lease is fetched once"), std::string::npos);
  auto secrets = zv::testing::RunZv(home.path(), {"secrets", "--help"});
  EXPECT_EQ(secrets.out.find("  lease "), std::string::npos) << secrets.out;
  EXPECT_NE(secrets.out.find("  remote "), std::string::npos) << secrets.out;
}

// --- lease request ---

TEST_F(LeaseCommands, EveryRequestRefusalIsExitTwoWithNothingWrittenOrSent) {
  const std::string fp = fingerprint();
  struct Case {
    std::vector<std::string> args;  // after the pinned request words
    const char* message;            // after "secrets lease request: "
  };
  std::vector<std::string> many;
  for (int i = 0; i < 33; ++i) many.insert(many.end(), {"--secret", "V" + std::to_string(i) + "=r"});
  std::string nonascii200, nonascii201;
  for (int i = 0; i < 200; ++i) nonascii200 += "\xc3\xa9";
  nonascii201 = nonascii200 + "\xc3\xa9";
  const Case cases[] = {
      {{"--vault", " "}, "--vault ID is required"},
      {{}, "at least one --secret VAR=REF is required"},
      {many, "at most 32 --secret pairs"},
      {{"--secret", "API_KEY"}, "--secret takes VAR=REF"},
      {{"--secret", "API_KEY= "}, "--secret takes VAR=REF"},
      {{"--secret", "DB_URL=a", "--secret", "db_url=b"}, "--secret names db_url twice"},
      {{"--secret", "db_url=a"}, "--secret db_url: a lease variable is upper case letters, digits and _"},
      {{"--secret", "A=r", "--purpose", nonascii201}, "--purpose is longer than 200 characters"},
      {{"--secret", "A=r", "--ttl", "59s"}, "--ttl must be whole seconds from 1m to 24h, e.g. 30m or 2h"},
      {{"--secret", "A=r", "--ttl", "24h1s"}, "--ttl must be whole seconds from 1m to 24h, e.g. 30m or 2h"},
      {{"--secret", "A=r", "--ttl", "90.5s"}, "--ttl must be whole seconds from 1m to 24h, e.g. 30m or 2h"},
      {{"--secret", "A=r", "--ttl", ""}, "--ttl must be whole seconds from 1m to 24h, e.g. 30m or 2h"},
      {{"--secret", "A=r", "--seal-key-fp", "SHA256:" + fp.substr(7)}, "--seal-key-fp takes sha256:<64 lowercase hex>"},
      {{"--secret", "A=r", "--seal-key-fp", "sha256:" + std::string(64, 'A')},
       "--seal-key-fp takes sha256:<64 lowercase hex>"},
      {{"--secret", "A=r", "--approver", "dev\x01"}, "--approver \"dev\\x01\" is not a device id"},
      // Labelled once, though the origin check labels it too.
      {{"--secret", "A=r", "--vault-origin", "ftp://vault.example.com"}, "zvvhttp: invalid origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = requestArgs();
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--json");
    Ran r = RunCmd(args);
    EXPECT_EQ(r.code(), 2) << r.err_text;
    EXPECT_EQ(r.out, "");
    json::Value env = JSONOf(r.err_text);
    EXPECT_EQ(env.GetString("error").rfind(std::string("secrets lease request: ") + c.message, 0), 0u)
        << r.err_text;
  }
  EXPECT_FALSE(fs::exists(env_.zolvane_home() + "/secrets/leases"));
  EXPECT_EQ(leaseCalls(), 0u);
  EXPECT_EQ(tokensOpened_, 0);

  // The boundaries that pass: 90s, 1m30s, and 200 characters of more than 200 bytes.
  for (const std::string ttl : {"90s", "1m30s"}) {
    std::vector<std::string> args = requestArgs();
    args.insert(args.end(), {"--secret", "A=r", "--ttl", ttl, "--purpose", nonascii200, "--json"});
    Ran r = RunCmd(args);
    EXPECT_EQ(r.code(), 0) << ttl << r.err_text;
    int64_t ttl_s = 0;
    ASSERT_TRUE(DataOf(JSONOf(r.out)).Get("ttl_s")->GetInt64(&ttl_s));
    EXPECT_EQ(ttl_s, 90);
  }
}

TEST_F(LeaseCommands, ARequestPrintsItsLinesAndKeepsOnePrivateState) {
  std::vector<std::string> args = requestArgs();
  args.insert(args.end(), {"--secret", "API_KEY=API_KEY", "--secret", "DB_URL=DB_URL"});
  Ran r = RunCmd(args);
  ASSERT_EQ(r.code(), 0) << r.err_text;
  EXPECT_EQ(r.err_text, "") << "both pins given: no warning";
  auto lines = zv::testing::OutputLines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  const std::string id = lines[0].substr(6, 22);
  EXPECT_EQ(lines[0], "Lease " + id + " requested for API_KEY, DB_URL (collectable for 1h0m0s once approved).");
  const std::string code = lines[1].substr(std::string("Lease code: ").size());
  EXPECT_EQ(lines[2], "On one of your devices, before 2027-01-15T08:30:00Z, run:");
  EXPECT_EQ(lines[3], "  zv secrets lease approve " + id + " --code " + code);
  EXPECT_EQ(lines[4], "Then here: zv secrets run --lease=" + id + " -- PROGRAM");
  EXPECT_EQ(lines[5], "Seal key: " + fingerprint());

  struct stat st {};
  ASSERT_EQ(::stat(statePath(id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((env_.zolvane_home() + "/secrets/leases").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  json::Value state = JSONOf(zv::testing::ReadFile(statePath(id)));
  EXPECT_EQ(state.GetString("vault_origin"), home_->v.vault->url());
  EXPECT_EQ(state.GetString("registry"), "http://127.0.0.1:9");
  EXPECT_EQ(state.GetString("account"), "ada@example.com");
  EXPECT_EQ(state.GetString("seal_key_fp"), fingerprint());
  EXPECT_EQ(json::Compact(*state.Get("approvers")), "[\"" + self() + "\"]");
  EXPECT_EQ(state.Get("session"), nullptr);
  // The keys stay in the file and nowhere else.
  EXPECT_EQ(r.out.find(state.GetString("lease_secret")), std::string::npos);
  EXPECT_EQ(r.out.find(state.GetString("request_seed")), std::string::npos);
  EXPECT_EQ(home_->remote.Lease(id)->state, "pending");
}

TEST_F(LeaseCommands, UnpinnedRequestsWarnOnStandardErrorEvenUnderJSON) {
  for (const char* quiet : {"--json", "--quiet"}) {
    std::vector<std::string> args = requestArgs(false);
    args.insert(args.end(), {"--secret", "API_KEY=API_KEY", "--json"});
    if (std::string(quiet) == "--quiet") args.push_back("--quiet");
    Ran r = RunCmd(args);
    ASSERT_EQ(r.code(), 0) << r.err_text;
    auto err = zv::testing::OutputLines(r.err_text);
    ASSERT_EQ(err.size(), 2u) << r.err_text;
    EXPECT_EQ(err[0].rfind("warning: secrets lease request: no --seal-key-fp, so the seal key the vault server "
                           "returns is trusted",
                           0),
              0u);
    EXPECT_EQ(err[1].rfind("warning: secrets lease request: no --approver, so a grant signed by any device", 0), 0u);
    const json::Value doc = JSONOf(r.out);
    const json::Value& data = DataOf(doc);
    EXPECT_EQ(data.Get("approvers"), nullptr);
    EXPECT_EQ(json::Compact(*data.Get("vars")), R"(["API_KEY"])");
    EXPECT_EQ(data.GetString("state"), "pending");
    EXPECT_EQ(data.GetString("vault_id"), home_->v.vaultID);
  }
}

TEST_F(LeaseCommands, WaitEndsApprovedDeniedOrUnansweredAtTheWindowsEnd) {
  struct Case {
    const char* name;
    const char* answer;  // the state the vault reaches during the wait, "" for none
    int code;
    const char* line;
    bool stateKept;
  };
  const Case cases[] = {
      {"approved", "allowed", 0, "was approved; run: zv secrets run --lease=", true},
      {"denied", "denied", 6, "was denied.", true},
      {"unanswered", "", 3, "is pending and was not answered.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id;
    waits_ = revokes_ = 0;
    stretch_ = 60;  // each 5-second poll interval passes five minutes of the window
    std::vector<std::string> args = requestArgs();
    args.insert(args.end(), {"--secret", "API_KEY=API_KEY", "--wait"});
    onWait_ = [&] {
      id = postedLeaseID();
      if (*c.answer) home_->remote.SetLeaseState(id, c.answer);
    };
    Ran r = RunCmd(args);
    EXPECT_EQ(r.code(), c.code) << r.err_text << (r.err ? r.err.Message() : "");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(r.out, "Lease " + id + " " + c.line + (c.code == 0 ? id + " -- PROGRAM\n" : "\n"));
    // The six request lines went to standard error first; no error box.
    EXPECT_EQ(zv::testing::OutputLines(r.err_text).size(), 6u) << r.err_text;
    EXPECT_EQ(fs::exists(statePath(id)), c.stateKept);
    EXPECT_EQ(revokes_, c.stateKept ? 0 : 1);
    if (c.code != 0) {
      const SyncFailure* f = AsSyncFailure(r.err);
      ASSERT_NE(f, nullptr);
      EXPECT_TRUE(f->quiet);
      EXPECT_EQ(f->reason, "lease_denied");
    }
  }
}

TEST_F(LeaseCommands, ALeaseTheVaultNoLongerKnowsEndsTheWaitAndItsState) {
  std::string id;
  onWait_ = [&] {
    id = postedLeaseID();
    home_->remote.ForgetLease(id);
  };
  std::vector<std::string> args = requestArgs();
  args.insert(args.end(), {"--secret", "API_KEY=API_KEY", "--wait", "--json"});
  Ran r = RunCmd(args);
  EXPECT_EQ(r.code(), 3) << r.err_text;
  EXPECT_EQ(r.out, "") << "a failed wait renders no view";
  EXPECT_EQ(JSONOf(r.err_text).GetString("error"),
            "secrets lease request: secretsync: the vault server has no lease with that id for this sandbox");
  EXPECT_FALSE(fs::exists(statePath(id)));
  EXPECT_EQ(revokes_, 1);
}

TEST_F(LeaseCommands, WaitUnderJSONPrintsOnlyTheEnvelopeWithTheFinalState) {
  std::string id;
  onWait_ = [&] {
    id = postedLeaseID();
    home_->remote.SetLeaseState(id, "denied");
  };
  std::vector<std::string> args = requestArgs();
  args.insert(args.end(), {"--secret", "API_KEY=API_KEY", "--wait", "--json"});
  Ran r = RunCmd(args);
  EXPECT_EQ(r.code(), 6);
  EXPECT_EQ(r.err_text, "") << "pinned, so no warning; quiet, so no error envelope";
  EXPECT_EQ(DataOf(JSONOf(r.out)).GetString("state"), "denied");
}

// --- lease approve, deny, list, revoke, seal-key ---

TEST_F(LeaseCommands, ApproveUnderJSONWithoutYesIsRefusedBeforeAnySecretIsRead) {
  // MISSING_REF is in no store: a read would end with 3.
  Requested q = request({"API_KEY=MISSING_REF"});
  Ran r = RunCmd({"lease", "approve", q.id, "--code", q.code, "--json"});
  EXPECT_EQ(r.code(), 2) << r.err_text;
  EXPECT_EQ(JSONOf(r.err_text).GetString("error"), "secrets lease approve: confirm on a terminal or pass --yes");
  EXPECT_TRUE(ledger().empty());
  EXPECT_EQ(home_->remote.grantPosts(), 0);
  Ran yes = RunCmd({"lease", "approve", q.id, "--code", q.code, "--json", "--yes"});
  EXPECT_EQ(yes.code(), 3) << yes.err_text;
  EXPECT_EQ(JSONOf(yes.err_text).GetString("error").rfind("secrets lease approve: read the secret for API_KEY: ", 0),
            0u)
      << yes.err_text;
  EXPECT_EQ(home_->remote.grantPosts(), 0);
}

TEST_F(LeaseCommands, ApproveWritesOneRowPerSecretAndSealsOnlyTheSelection) {
  Requested q = request({"API_KEY=API_KEY", "DB_URL=DB_URL", "SMTP=SMTP_PASS"}, {"--purpose", "deploy\x1b[2J"});
  Ran r = RunCmd({"lease", "approve", q.id, "--code", q.code, "--yes", "--only", "DB_URL",
                  "--ttl", "15m"});
  ASSERT_EQ(r.code(), 0) << r.err_text << (r.err ? r.err.Message() : "");
  const std::string sandbox = home_->remote.Lease(q.id)->requester;
  EXPECT_EQ(r.err_text, "Lease " + q.id + " from sandbox key " + sandbox +
                            ", purpose deploy\\x1b[2J, collectable for 15m0s:\n  DB_URL <- DB_URL\n");
  EXPECT_EQ(r.out, "Approved lease " + q.id + ": DB_URL sealed to the sandbox, collectable until "
                                              "2027-01-15T08:15:00Z.\n");
  auto rows = ledger();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Ref, "DB_URL");
  EXPECT_EQ(rows[0].Decision, "allow");
  EXPECT_EQ(rows[0].Project, "default");
  EXPECT_EQ(rows[0].Source, "cli");
  EXPECT_EQ(rows[0].Context, "secrets lease approve lease:" + q.id + " var:DB_URL sandbox:" + sandbox);
  EXPECT_EQ(home_->remote.Lease(q.id)->state, "allowed");
  EXPECT_EQ(home_->remote.Lease(q.id)->grant.find(kDbValue), std::string::npos) << "the value travels sealed";

  Ran again = RunCmd({"lease", "deny", q.id, "--code", q.code, "--json"});
  EXPECT_EQ(again.code(), 3) << "the first answer won: " << again.err_text;
}

TEST_F(LeaseCommands, ASecretNamedThroughAnAliasIsReadAndRecordedAsItsTarget) {
  auto aliases = secrets::AliasStore::Open();
  ASSERT_TRUE(aliases.ok()) << aliases.error().Message();
  ASSERT_TRUE(aliases->Set(Bg(), "PROD_DB", "DB_URL").ok());
  Requested q = request({"DB_URL=PROD_DB"});
  { Ran a = approve(q); ASSERT_EQ(a.code(), 0) << a.err.Message() << a.out; }
  auto rows = ledger();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Ref, "DB_URL");
  EXPECT_TRUE(strutil::HasSuffix(rows[0].Context, " var:DB_URL sandbox:" + home_->remote.Lease(q.id)->requester +
                                                      " alias:PROD_DB"))
      << rows[0].Context;
  Ran ran = run(q, "test \"$DB_URL\" = '" + kDbValue + "' && echo delivered");
  EXPECT_EQ(ran.out, "delivered\n") << ran.err_text;
}

TEST_F(LeaseCommands, ApproveJSONListsEveryRequestedVariableAndTheApprovedOnes) {
  Requested q = request({"API_KEY=API_KEY", "DB_URL=DB_URL"});
  Ran r = RunCmd({"lease", "approve", q.id, "--code", q.code, "--yes", "--json", "--ttl", "1h"});
  ASSERT_EQ(r.code(), 0) << r.err_text;
  EXPECT_EQ(r.err_text, "") << "no summary under --json";
  json::Value doc = JSONOf(r.out);
  EXPECT_EQ(doc.GetString("kind"), "secrets.lease.approve");
  const json::Value& d = DataOf(doc);
  EXPECT_EQ(json::Compact(*d.Get("requested")),
            R"([{"var":"API_KEY","ref":"API_KEY"},{"var":"DB_URL","ref":"DB_URL"}])");
  EXPECT_EQ(json::Compact(*d.Get("approved")), R"(["API_KEY","DB_URL"])");
  EXPECT_EQ(d.GetString("decision"), "allow");
  EXPECT_EQ(d.GetString("state"), "allowed");
  EXPECT_EQ(d.GetString("expires_at"), "2027-01-15T09:00:00Z");
  EXPECT_EQ(d.Get("purpose"), nullptr);
}

TEST_F(LeaseCommands, ApproveAndDenyRefusals) {
  Requested q = request({"API_KEY=API_KEY", "DB_URL=DB_URL"});
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
    const char* reason;
  };
  const Case cases[] = {
      {{"approve", q.id, "--yes"}, 2, "secrets lease approve: --code is required: the full lease code the sandbox printed", ""},
      {{"approve", q.id, "--code", q.code, "--yes", "--ttl", "500ms"}, 2,
       "secrets lease approve: --ttl must be a positive duration such as 15m", ""},
      {{"approve", q.id, "--code", q.code, "--yes", "--ttl", "1h1s"}, 2,
       "secrets lease approve: --ttl is longer than the 1h0m0s the sandbox asked for", ""},
      {{"approve", q.id, "--code", q.code, "--yes", "--only", "db_url"}, 2,
       "secrets lease approve: --only db_url: the sandbox did not ask for that variable", ""},
      {{"approve", q.id, "--code", q.code.substr(1), "--yes"}, 6,
       "secrets lease approve: secretsync: the lease code does not match this lease request", "lease_code_mismatch"},
      {{"approve", "a", "b"}, 2, "accepts 1 arg(s), received 2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"lease"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = RunCmd(args);
    EXPECT_EQ(r.code(), c.code) << r.err_text;
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Message().find(c.message), std::string::npos) << r.err.Message();
    if (*c.reason) {
      ASSERT_NE(AsSyncFailure(r.err), nullptr);
      EXPECT_EQ(AsSyncFailure(r.err)->reason, c.reason);
    }
  }
  EXPECT_EQ(home_->remote.grantPosts(), 0);
  EXPECT_TRUE(ledger().empty());

  actAs_ = &home_->agent;  // a machine device may not answer
  Ran machine = approve(q);
  EXPECT_EQ(machine.code(), 6);
  EXPECT_EQ(machine.err.Message().rfind(
                "secrets lease approve: secretsync: only a human owner or editor device can answer an approval "
                "request",
                0),
            0u)
      << machine.err.Message();
  EXPECT_EQ(AsSyncFailure(machine.err)->reason, "approver_not_allowed");
  actAs_ = nullptr;
  // A deny has no --ttl at all.
  auto deny = zv::testing::RunZv(env_.home(), {"secrets", "lease", "deny", q.id, "--code", q.code, "--ttl", "1m"});
  EXPECT_EQ(deny.exit_code, 2) << deny.err;
  EXPECT_NE(deny.err.find("--ttl"), std::string::npos) << deny.err;
  // An override equal to the request's lifetime is accepted.
  EXPECT_EQ(approve(q, {"--ttl", "1h"}).code(), 0);
}

TEST_F(LeaseCommands, AGrantRefusedWithA409IsNotedAsNotSentAndALostAnswerIsNot) {
  Requested q = request({"API_KEY=API_KEY", "DB_URL=DB_URL"});
  home_->remote.QueueGrantAnswers({secretsync::remotefix::Refusal(409, "conflict")});
  Ran refused = approve(q);
  EXPECT_NE(refused.code(), 0);
  auto rows = ledger();
  ASSERT_EQ(rows.size(), 4u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rows[i].Decision, "allow");
    EXPECT_EQ(rows[i + 2].Decision, "deny");
    EXPECT_EQ(rows[i + 2].ErrorCode, "lease_not_sent");
    EXPECT_EQ(rows[i + 2].Context, rows[i].Context);
  }

  // The connection closes halfway through the answer: the grant may have
  // arrived, so the release rows stand alone.
  zv::testing::StandinResponse cut;
  cut.raw = true;
  cut.body = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"lease";
  home_->remote.QueueGrantAnswers({cut, cut, cut, cut});
  Ran lost = approve(q);
  EXPECT_NE(lost.code(), 0);
  rows = ledger();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[4].Decision, "allow");
  EXPECT_EQ(rows[5].Decision, "allow");
}

TEST_F(LeaseCommands, ListRevokeAndSealKey) {
  Ran empty = RunCmd({"lease", "list"});
  ASSERT_EQ(empty.code(), 0) << empty.err_text;
  EXPECT_EQ(empty.out, "No lease requests.\n");
  Ran emptyJSON = RunCmd({"lease", "list", "--json"});
  EXPECT_EQ(json::Compact(DataOf(JSONOf(emptyJSON.out))), R"({"leases":[]})");

  Requested q = request({"API_KEY=API_KEY"});
  const std::string sandbox = home_->remote.Lease(q.id)->requester;
  Ran listed = RunCmd({"lease", "list"});
  EXPECT_EQ(listed.out, q.id + "  pending  from " + sandbox +
                            "  created 2027-01-15T08:00:00Z  expires 2027-01-15T08:30:00Z\n");
  Ran revoked = RunCmd({"lease", "revoke", " " + q.id + " "});
  ASSERT_EQ(revoked.code(), 0) << revoked.err_text;
  EXPECT_EQ(revoked.out, "Lease " + q.id + " is revoked.\n");
  EXPECT_EQ(RunCmd({"lease", "list"}).out, "No lease requests.\n");
  Ran again = RunCmd({"lease", "revoke", q.id, "--json"});
  EXPECT_EQ(again.code(), 3) << again.err_text;

  // A state text from the vault is escaped in the lines and kept in JSON.
  home_->remote.SetLeaseState(q.id, "gone\u202e");
  Ran all = RunCmd({"lease", "list", "--all"});
  EXPECT_EQ(all.out.find("\u202e"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("  gone\\u202e  "), std::string::npos) << all.out;
  Ran allJSON = RunCmd({"lease", "list", "--all", "--json"});
  EXPECT_EQ(DataOf(JSONOf(allJSON.out)).Get("leases")->At(0)->GetString("state"), "gone\u202e");

  // Any device of the vault prints the pins, whether or not it may answer.
  actAs_ = &home_->agent;
  Ran pins = RunCmd({"lease", "seal-key"});
  ASSERT_EQ(pins.code(), 0) << pins.err_text;
  auto lines = zv::testing::OutputLines(pins.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Vault: " + home_->v.vaultID);
  EXPECT_EQ(lines[1], "Seal key (epoch 1): " + fingerprint());
  EXPECT_EQ(lines[2], "This device (--approver): " + home_->agent.Record.DeviceID);
  EXPECT_EQ(lines[3], "In the sandbox: zv secrets lease request --vault " + home_->v.vaultID + " --seal-key-fp " +
                          fingerprint() + " --approver " + home_->agent.Record.DeviceID +
                          " --secret VAR=REF --ttl 30m");
  Ran pinsJSON = RunCmd({"lease", "seal-key", "--json"});
  EXPECT_EQ(JSONOf(pinsJSON.out).GetString("kind"), "secrets.lease.seal_key");
}

TEST_F(LeaseCommands, ALeaseOfAVaultWithoutLeasesOrSealKeyExitsOneWithItsReason) {
  home_->v.vault->SetSealKey(std::nullopt);
  std::vector<std::string> args = requestArgs(false);
  args.insert(args.end(), {"--secret", "A=r", "--json"});
  Ran r = RunCmd(args);
  EXPECT_EQ(r.code(), 1) << r.err_text;
  EXPECT_EQ(AsSyncFailure(r.err)->reason, "lease_seal_key_unavailable");
  EXPECT_EQ(revokes_, 1) << "the session is ended when the request fails";
  home_->PublishSealKey();
  args = requestArgs(false);
  args.insert(args.end(), {"--secret", "A=r", "--seal-key-fp", "sha256:" + std::string(64, 'a')});
  Ran mismatch = RunCmd(args);
  EXPECT_EQ(mismatch.code(), 6);
  EXPECT_EQ(AsSyncFailure(mismatch.err)->reason, "lease_seal_key_mismatch");
  EXPECT_EQ(home_->remote.grantPosts(), 0);
}

// --- secrets run --lease ---

TEST_F(LeaseCommands, ALeasedRunEndToEnd) {
  vars_.Set("api_key", "inherited-old");
  Requested q = request({"API_KEY=API_KEY"});
  Ran pending = run(q, "true");
  EXPECT_EQ(pending.code(), 8);
  EXPECT_EQ(pending.err.Message(), "secrets run: lease " + q.id + " is waiting for approval: zv secrets lease approve " +
                                       q.id + " --code " + q.code);
  EXPECT_TRUE(fs::exists(statePath(q.id)));

  { Ran a = approve(q); ASSERT_EQ(a.code(), 0) << a.err.Message() << a.out; }
  Ran ok = run(q, "test \"$API_KEY\" = '" + kApiValue + "' && echo match; echo \"${api_key-unset}\"; echo \"$API_KEY\"");
  ASSERT_EQ(ok.code(), 0) << ok.err_text << (ok.err ? ok.err.Message() : "");
  auto lines = zv::testing::OutputLines(ok.out);
  ASSERT_EQ(lines.size(), 3u) << ok.out;
  EXPECT_EQ(lines[0], "match");
  EXPECT_EQ(lines[1], "unset") << "the inherited entry differing only in case is dropped";
  EXPECT_EQ(ok.out.find(kApiValue), std::string::npos) << "printed values are redacted";
  EXPECT_FALSE(lines[2].empty());
  EXPECT_FALSE(fs::exists(statePath(q.id))) << "deleted at the fetch";
  EXPECT_EQ(home_->remote.Lease(q.id)->state, "fetched");
  EXPECT_GE(revokes_, 1);

  Ran second = run(q, "true");
  EXPECT_EQ(second.code(), 3);
  EXPECT_EQ(second.err.Message(),
            "secrets run: secretsync: no lease with that id was requested on this machine (or it was already used or "
            "expired)");
}

TEST_F(LeaseCommands, APendingRunKeepsASessionTheTokenSourceRenewed) {
  Requested q = request({"API_KEY=API_KEY"});
  EXPECT_EQ(JSONOf(zv::testing::ReadFile(statePath(q.id))).Get("session"), nullptr);
  renewedToken_ = "renewed-device-session";
  EXPECT_EQ(run(q, "true").code(), 8);
  const json::Value state = JSONOf(zv::testing::ReadFile(statePath(q.id)));
  ASSERT_NE(state.Get("session"), nullptr);
  EXPECT_NE(json::Compact(*state.Get("session")).find("renewed-device-session"), std::string::npos);
  EXPECT_EQ(revokes_, 0);
}

TEST_F(LeaseCommands, AGrantFromOutsideThePinnedApproversDeliversNothing) {
  std::vector<std::string> extra = {"--seal-key-fp", fingerprint(), "--approver", home_->other.Record.DeviceID};
  Requested q = request({"API_KEY=API_KEY"}, extra);
  { Ran a = approve(q); ASSERT_EQ(a.code(), 0) << a.err.Message() << a.out; }
  Ran r = run(q, "echo \"$API_KEY\"");
  EXPECT_EQ(r.code(), 6);
  EXPECT_NE(r.err.Message().find("the lease grant did not verify (forbidden), so nothing was delivered"),
            std::string::npos)
      << r.err.Message();
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(statePath(q.id))) << "already deleted at the fetch";
}

TEST_F(LeaseCommands, ADeniedLeaseNamesTheApprover) {
  Requested q = request({"API_KEY=API_KEY"});
  ASSERT_EQ(RunCmd({"lease", "deny", q.id, "--code", q.code}).code(), 0);
  Ran r = run(q, "true");
  EXPECT_EQ(r.code(), 6);
  EXPECT_EQ(r.err.Message(), "secrets run: lease " + q.id + " was denied by device " + self());
  EXPECT_FALSE(fs::exists(statePath(q.id)));
}

TEST_F(LeaseCommands, RunRefusalsBeforeTheLeaseIsTouched) {
  Requested q = request({"API_KEY=API_KEY"});
  { Ran a = approve(q); ASSERT_EQ(a.code(), 0) << a.err.Message() << a.out; }
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {{"run", "--lease=" + q.id, "--env", "A=B", "--", "true"}, 2,
       "secrets run: --lease is not combined with --env or --bundle: the lease names the variables"},
      {{"run", "--lease=short", "--", "true"}, 2, "secrets run: secretsync: \"short\" is not a lease id"},
      {{"run", "--lease=" + q.id, "--", "no-such-program-zv"}, 2,
       "secrets run: program \"no-such-program-zv\" not found on PATH"},
  };
  for (const Case& c : cases) {
    Ran r = RunCmd(c.args);
    EXPECT_EQ(r.code(), c.code) << c.message;
    EXPECT_EQ(r.err.Message(), c.message);
  }
  EXPECT_TRUE(fs::exists(statePath(q.id)));
  EXPECT_EQ(home_->remote.Lease(q.id)->state, "allowed") << "not fetched";

  // The CI guard, before any state is read: an unknown lease would be 3.
  const std::string unknown = zvv1::B64Encode(std::string(16, '\x07'));
  struct Guard {
    const char* actions;
    const char* event;
    int code;
  };
  for (const Guard g : {Guard{"true", "pull_request_target", 6}, Guard{"TRUE", "pull_request_target", 3},
                        Guard{"true", "pull_request", 3}}) {
    vars_.Set("GITHUB_ACTIONS", g.actions);
    vars_.Set("GITHUB_EVENT_NAME", g.event);
    Ran r = RunCmd({"run", "--lease=" + unknown, "--", "true"});
    EXPECT_EQ(r.code(), g.code) << g.actions << " " << g.event << ": " << r.err.Message();
    if (g.code == 6) {
      EXPECT_EQ(r.err.Message(),
                "secrets run: refusing to open a lease under the pull_request_target event: it runs with secrets "
                "while the code may come from an untrusted pull request");
    }
  }
  vars_.Set("GITHUB_ACTIONS", "true");
  vars_.Set("GITHUB_EVENT_NAME", "pull_request_target");
  EXPECT_EQ(run(q, "true").code(), 6);
  EXPECT_TRUE(fs::exists(statePath(q.id))) << "the guard reads no state";
}

TEST_F(LeaseCommands, ARunOfALeaseInAnUnusableStateOrUnknownToTheVaultRetiresIt) {
  Requested gone = request({"API_KEY=API_KEY"});
  home_->remote.ForgetLease(gone.id);
  Ran missing = run(gone, "true");
  EXPECT_EQ(missing.code(), 3);
  EXPECT_EQ(missing.err.Message(),
            "secrets run: secretsync: the vault server has no lease with that id for this sandbox");
  EXPECT_FALSE(fs::exists(statePath(gone.id)));

  Requested revoked = request({"API_KEY=API_KEY"});
  home_->remote.SetLeaseState(revoked.id, "revoked");
  Ran r = run(revoked, "true");
  EXPECT_EQ(r.code(), 3);
  EXPECT_EQ(r.err.Message(),
            "secrets run: lease " + revoked.id + " is revoked and cannot be used; request a new one");
  EXPECT_FALSE(fs::exists(statePath(revoked.id)));
  EXPECT_EQ(revokes_, 2);
}

TEST_F(LeaseCommands, AnExpiredLeaseIsDeletedWithoutAskingTheVault) {
  Requested q = request({"API_KEY=API_KEY"});
  const size_t calls = leaseCalls();
  home_->SetNow(kNow + 30 * 60'000 + 3600'000);  // the window and the lifetime are over
  Ran r = run(q, "true");
  EXPECT_EQ(r.code(), 3);
  EXPECT_EQ(r.err.Message(), "secrets run: lease " + q.id + " expired");
  EXPECT_FALSE(fs::exists(statePath(q.id)));
  EXPECT_EQ(leaseCalls(), calls);
  EXPECT_EQ(tokensOpened_, 1) << "the request's own only";
}

}  // namespace
}  // namespace zv::secretscmd

// `secrets approvals` as a user meets it: the built zv for refusals that
// need no vault, and the command tree in this process over an engine on the
// stand-in vault with its approval routes for listing and answering.
#include "commands/secretscmd/approvals.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "base/json/json.h"
#include "commands/secretscmd/access.h"
#include "commands/secretscmd/inprocess.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secrets/caller.h"
#include "secrets/secretsync/approvals.h"
#include "secrets/secretsync/remote_fixture.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1approval/approval.h"
#include "support/testenv.h"

namespace zv::secretscmd {
namespace {

namespace fs = std::filesystem;
namespace ap = zvv1approval;
using secretsync::remotefix::kNow;

// Text that does not decode marks the test as failed but still returns a default value, so the
// caller goes on.
json::Value JSONOf(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}
// Request ids as the engine makes them; the two of Twin share their first
// 20 characters.
std::string Id(char fill) { return zvv1::B64Encode(std::string(16, fill)); }
// Fifteen equal bytes are 120 bits, which fill exactly 20 characters of 6 bits, so only the last
// byte sets twins apart. Character 21 holds its top six bits: 000000 for 0x01 and 100000 for 0x81.
// A prefix of 20 characters is therefore ambiguous and one of 21 is unique.
std::string Twin(char last) { return zvv1::B64Encode(std::string(15, '\x33') + last); }

// The key must be there, as the result of Find is used unchecked. The reference points into v, so
// a temporary may be passed only when the result is used within the same statement.
const json::Object& Obj(const json::Value& v, const char* key) {
  return v.as_object().Find(key)->as_object();
}

// The home is empty, so sync was never set up. Wrong arguments still exit with 2 and not 10, which
// shows that the command line, including the form of --ttl, is checked before the sync state.
TEST(ApprovalsCommands, RefusalsBeforeAnyVaultUseThroughTheBinary) {
  testing::TempDir home;
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {{"list"}, 10, "sync is not set up on this device."},
      {{"approve", "3f2a"}, 10, "sync is not set up on this device."},
      {{"approve"}, 2, "accepts 1 arg(s), received 0"},
      {{"deny", "a", "b"}, 2, "accepts 1 arg(s), received 2"},
      {{"deny", "3f2a", "--ttl", "1h"}, 2, "--ttl"},
      {{"approve", "3f2a", "--ttl", "soon"}, 2,
       "secrets approvals approve: --ttl must be a positive duration like 12h, 30d, or 2w"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"secrets", "approvals"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.text);
    auto r = testing::RunZv(home.path(), args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
  auto j = testing::RunZv(home.path(), {"secrets", "approvals", "list", "--json"});
  EXPECT_EQ(j.exit_code, 10);
  EXPECT_EQ(Obj(JSONOf(j.err), "sync").Find("reason")->as_string(), "not_enabled");
  // Being refused must not leave a half-made sync folder behind.
  EXPECT_FALSE(fs::exists(home.path() + "/.zolvane/secrets/sync"));
}

TEST(ApprovalsCommands, TheGroupIsListedAndItsHelpNamesTheSubcommands) {
  testing::TempDir home;
  auto r = testing::RunZv(home.path(), {"secrets", "approvals", "--help"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* word : {"list ", "approve ", "deny ", "answered with `zv"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word << "\n" << r.out;
}

// --- on the stand-in vault ---

class ApprovalsOnStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ops() is shared by the process, so the whole set is saved before one entry is replaced, and
    // TearDown puts it back.
    saved_ = Ops();
    // Built inside the folder of env_, which is declared earlier and so is destroyed after it.
    home_ = std::make_unique<secretsync::remotefix::RemoteHome>(env_.zolvane_home());
    Ops().openEngine = [this](const ctx::Context&, const OpenRequest&,
                              SyncEnv&) -> Result<OpenedSync> {
      // Counts how often a command opened the engine, so a test can prove that a refusal came
      // before the vault was touched.
      ++opened_;
      OpenedSync o;
      o.engine = home_->OpenEngine();
      // Read at each opening, so a test may choose the device after SetUp. The id, the signing
      // seed and the exchange secret are replaced together, since they belong to one device.
      if (actAs_) {
        o.engine->cfg.DeviceID = actAs_->Record.DeviceID;
        o.engine->dev.SignSeed = actAs_->SignSeed;
        o.engine->dev.KxSecret = actAs_->KxSecret;
      }
      return o;
    };
    // No agent above this test.
    CallerHook() = [](const ctx::Context&) -> Result<secrets::Identity> {
      return secrets::ErrParentWalkEnded();
    };
  }
  void TearDown() override {
    Ops() = saved_;
    CallerHook() = savedCaller_;
  }

  // A request of device d, sealed and posted as that device would.
  void AddRow(const zvv1::DeviceKeys& d, const std::string& id, const std::string& purpose,
              int64_t key_epoch = 1) {
    auto& v = home_->v;
    ap::ApprovalRequestInput in;
    in.VaultKey = v.vaultKey;
    // The seed and the requester id below come from the same device d, as the request is signed in
    // that device's name.
    in.SignSeed = d.SignSeed;
    in.VaultID = v.vaultID;
    // Callers pass 7 to get a request that fails the reader's check: it is listed as skipped
    // instead of shown.
    in.KeyEpoch = key_epoch;
    in.Requester = d.Record.DeviceID;
    in.RequestID = id;
    in.TS = kNow;
    // Ten minutes in milliseconds. The list test sees this as created at 08:00:00 and expiring at
    // 08:10:00.
    in.ExpiresAt = kNow + 600'000;
    secretsync::AccessScope s;
    s.Ref = "API_KEY";
    // Holds a terminal colour sequence, so that the list test can tell escaped output from raw.
    s.Project = "proj\x1b[31m";
    s.Fingerprint = "sha256:" + std::string(64, 'b');
    s.Purpose = purpose;
    s.Agent = "claude-code";
    // This becomes 86400 in max_ttl_s, and the upper bound in the "(60s..86400s)" refusals.
    s.MaxTTL = std::chrono::hours(24);
    in.Subject = secretsync::ApprovalSubjectFor(s).value();
    auto req = ap::SealApprovalRequest(in).value();
    home_->remote.AddApproval(id, {d.Record.DeviceID, "pending",
                                   secretsync::remotefix::CJ(req.JSONValue()), "", key_epoch, kNow,
                                   kNow + 600'000});
  }
  const zvv1::DeviceKeys& Other() { return home_->other; }

  zv::testing::ScopedHome env_;
  std::unique_ptr<secretsync::remotefix::RemoteHome> home_;
  // Not owned. Null keeps the engine's own device; a test may point it at a key set inside home_.
  const zvv1::DeviceKeys* actAs_ = nullptr;
  int opened_ = 0;

 private:
  SyncOps saved_;
  CallerIdentifier savedCaller_ = CallerHook();
};

TEST_F(ApprovalsOnStandin, ListShowsEscapedLinesAndKeepsJSONAsServed) {
  AddRow(Other(), Id('\x41'), "");
  AddRow(Other(), Id('\x42'), "deploy", 7);  // an epoch it lacks
  Ran plain = RunCmd({"approvals", "list"});
  ASSERT_EQ(plain.code(), 0) << plain.err_text << (plain.err ? plain.err.Message() : "");
  auto lines = testing::OutputLines(plain.out);
  ASSERT_EQ(lines.size(), 2u) << plain.out;
  EXPECT_EQ(lines[0].rfind(Id('\x41') + "  API_KEY  project proj", 0), 0u)
      << lines[0];
  // The escape byte from the project name must not reach a terminal, where it would change how the
  // line is shown.
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("  purpose (none)  from "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("  expires 2027-01-15T08:10:00Z"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "1 request(s) failed a check and are not shown.");

  Ran js = RunCmd({"approvals", "list", "--json"});
  ASSERT_EQ(js.code(), 0) << js.err_text;
  json::Value doc = JSONOf(js.out);
  EXPECT_EQ(doc.as_object().Find("kind")->as_string(), "secrets.approvals.list");
  const json::Object& data = Obj(doc, "data");
  int64_t skipped = 0;
  ASSERT_TRUE(data.Find("skipped")->GetInt64(&skipped));
  EXPECT_EQ(skipped, 1);
  const json::Object& row = data.Find("approvals")->as_array().at(0).as_object();
  // The JSON output decodes to the name with its escape byte intact, since it is meant for
  // programs and not for a terminal.
  EXPECT_EQ(row.Find("project")->as_string(), "proj\x1b[31m");
  EXPECT_EQ(row.Find("requester")->as_string(), Other().Record.DeviceID);
  EXPECT_FALSE(row.Has("reason"));
  int64_t max_ttl = 0;
  ASSERT_TRUE(row.Find("max_ttl_s")->GetInt64(&max_ttl));
  EXPECT_EQ(max_ttl, 86400);
  EXPECT_EQ(row.Find("created_at")->as_string(), "2027-01-15T08:00:00Z");
}

TEST_F(ApprovalsOnStandin, AnEmptyListSaysSoAndCountsSkippedOnlyInJSON) {
  AddRow(Other(), Id('\x41'), "x", 7);
  Ran plain = RunCmd({"approvals", "list"});
  ASSERT_EQ(plain.code(), 0) << plain.err_text;
  // The whole output is compared, so the plain text may not mention the request that failed its
  // check; only the JSON below counts it.
  EXPECT_EQ(plain.out, "No requests from your other devices are waiting.\n");
  Ran js = RunCmd({"approvals", "list", "--json"});
  int64_t skipped = 0;
  ASSERT_TRUE(Obj(JSONOf(js.out), "data").Find("skipped")->GetInt64(&skipped));
  EXPECT_EQ(skipped, 1);
}

TEST_F(ApprovalsOnStandin, ExitCodesAndReasonsOfTheAnsweringSide) {
  // The first two differ only from character 21 on, while c is unrelated and serves the cases
  // about durations.
  const std::string a = Twin('\x01'), b = Twin('\x81'), c = Id('\x44');
  AddRow(Other(), a, "one");
  AddRow(Other(), b, "two");
  AddRow(Other(), c, "three");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* message_has;
  };
  const Case cases[] = {
      {"ambiguous prefix", {"approvals", "approve", a.substr(0, 20)}, 2,
       "secrets approvals approve: secretsync: that id prefix names more than one pending"},
      {"unknown id", {"approvals", "deny", "zzz"}, 3,
       "secrets approvals deny: secretsync: no pending approval request has that id"},
      {"duration below a minute", {"approvals", "approve", c, "--ttl", "30s"}, 2, "(60s..86400s)"},
      {"duration above the request's", {"approvals", "approve", c, "--ttl", "2w"}, 2,
       "(60s..86400s)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> args = k.args;
    // With --json the error arrives as an object on the error stream, which is what the checks
    // below decode.
    args.push_back("--json");
    Ran r = RunCmd(args);
    // Both bad durations are usage errors: 30s is below the 60 second minimum, and 2w is 1209600
    // seconds against a maximum of 86400. An id that matches nothing gives 3.
    EXPECT_EQ(r.code(), k.code) << r.err_text;
    json::Value env = JSONOf(r.err_text);
    EXPECT_NE(env.as_object().Find("error")->as_string().find(k.message_has), std::string::npos)
        << r.err_text;
  }
  // Nothing was decided by the refusals.
  for (const std::string& id : home_->remote.ApprovalIDs())
    EXPECT_EQ(home_->remote.Approval(id)->state, "pending") << id;

  // A unique prefix names its request.
  Ran once = RunCmd({"approvals", "approve", b.substr(0, 21), "--json"});
  ASSERT_EQ(once.code(), 0) << once.err_text;
  json::Value doc = JSONOf(once.out);
  EXPECT_EQ(doc.as_object().Find("kind")->as_string(), "secrets.approvals.approve");
  const json::Object& data = Obj(doc, "data");
  EXPECT_EQ(data.Find("request")->as_object().Find("request_id")->as_string(), b);
  // Without --ttl an approval is good for one release, so no lifetime is reported.
  EXPECT_EQ(data.Find("decision")->as_string(), "allow_once");
  EXPECT_FALSE(data.Has("ttl_s"));
  EXPECT_EQ(data.Find("state")->as_string(), "allowed");
  // The twin shares the first 20 characters and must be untouched by the answer to b.
  EXPECT_EQ(home_->remote.Approval(a)->state, "pending");

  // Answered meanwhile: 3.
  Ran again = RunCmd({"approvals", "deny", b});
  // The request was allowed above and is no longer pending, so it gives the same code as an
  // unknown id.
  EXPECT_EQ(again.code(), 3) << again.err_text;
}

TEST_F(ApprovalsOnStandin, ATTLAllowAndADenyPrintTheirLines) {
  AddRow(Other(), Id('\x41'), "deploy");
  AddRow(Other(), Id('\x51'), "");
  Ran ttl = RunCmd({"approvals", "approve", Id('\x41'), "--ttl", " 2h "});
  ASSERT_EQ(ttl.code(), 0) << ttl.err_text << (ttl.err ? ttl.err.Message() : "");
  // The blanks around " 2h " are dropped, and the lifetime is printed in its long form.
  EXPECT_EQ(ttl.out.rfind("Allowed for 2h0m0s: " + Id('\x41') + "  API_KEY  ", 0), 0u)
      << ttl.out;
  // Blanks around the id are dropped as well.
  Ran js = RunCmd({"approvals", "deny", " " + Id('\x51') + " ", "--json"});
  ASSERT_EQ(js.code(), 0) << js.err_text;
  json::Value doc = JSONOf(js.out);
  EXPECT_EQ(doc.as_object().Find("kind")->as_string(), "secrets.approvals.deny");
  EXPECT_EQ(Obj(doc, "data").Find("decision")->as_string(), "deny");
  EXPECT_FALSE(Obj(doc, "data").Has("ttl_s"));
  EXPECT_EQ(home_->remote.Approval(Id('\x51'))->state, "denied");
  Ran approveTTL = RunCmd({"approvals", "list", "--json"});
  // Both requests have been answered by now, one allowed and one denied, so nothing is left to
  // list.
  EXPECT_EQ(Obj(JSONOf(approveTTL.out), "data").Find("approvals")->as_array().size(), 0u);
}

TEST_F(ApprovalsOnStandin, AReaderDeviceMayNotAnswer) {
  AddRow(Other(), Id('\x41'), "");
  // Set before the command runs, because the keys are swapped when the engine is opened. Listing
  // alone is enough to be refused.
  actAs_ = &home_->v.reader;
  Ran r = RunCmd({"approvals", "list", "--json"});
  EXPECT_EQ(r.code(), 6) << r.err_text;
  EXPECT_EQ(Obj(JSONOf(r.err_text), "sync").Find("reason")->as_string(), "approver_not_allowed");
}

TEST_F(ApprovalsOnStandin, AVaultWithoutApprovalsIsOneWithItsReason) {
  home_->remote.approvalsServed = false;
  Ran r = RunCmd({"approvals", "list", "--json"});
  EXPECT_EQ(r.code(), 1) << r.err_text;
  EXPECT_EQ(Obj(JSONOf(r.err_text), "sync").Find("reason")->as_string(), "remote_approvals_off");
}

TEST_F(ApprovalsOnStandin, AnAgentAboveIsRefusedBeforeTheVaultButMayDeny) {
  AddRow(Other(), Id('\x41'), "");
  CallerHook() = [](const ctx::Context&) -> Result<secrets::Identity> {
    secrets::Identity id;
    id.PID = static_cast<int>(::getpid());
    id.Path = "/opt/claude/claude";
    id.Fingerprint = "sha256:" + std::string(64, 'a');
    id.Adapter = "claude";
    return id;
  };
  Ran r = RunCmd({"approvals", "approve", Id('\x41'), "--json"});
  EXPECT_EQ(r.code(), 6) << r.err_text;
  // The engine was never opened, so the approval was refused on the caller alone and nothing was
  // read from the vault.
  EXPECT_EQ(opened_, 0);
  EXPECT_TRUE(JSONOf(r.err_text).as_object().Has("error")) << r.err_text;
  // The same agent may deny, because a denial releases nothing. This command does reach the vault,
  // where the request ends up denied.
  Ran deny = RunCmd({"approvals", "deny", Id('\x41')});
  EXPECT_EQ(deny.code(), 0) << deny.err_text;
  EXPECT_EQ(home_->remote.Approval(Id('\x41'))->state, "denied");
}

}  // namespace
}  // namespace zv::secretscmd

// The devices and members commands as a user meets them: the built zv for
// the refusals that come before anything opens, and the command tree in
// this process over an engine on the stand-in vault for listings and role
// changes (the engine opening is the one seam).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "base/json/json.h"
#include "commands/secretscmd/access.h"
#include "commands/secretscmd/devices_frame.h"
#include "commands/secretscmd/devices_list.h"
#include "commands/secretscmd/inprocess.h"
#include "commands/secretscmd/members_cmd.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secretsync/membership.h"
#include "secrets/syncstate/store.h"
#include "support/pty_session.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretscmd {
namespace {

namespace fs = std::filesystem;

// Text that does not decode fails the test but still yields a default value, so the caller does
// not dereference an error.
json::Value JSONOf(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The result is a reference into doc. Callers must keep the document in a named variable, as
// same_doc and up_doc do below; a temporary would be gone at the end of the statement.
const json::Object& DataOf(const json::Value& doc) {
  return doc.as_object().Find("data")->as_object();
}

// Returns a copy of the string, so unlike DataOf it can be used on a document that lives only for
// this call.
std::string ErrorOf(const std::string& envelope) {
  return JSONOf(envelope).as_object().Find("error")->as_string();
}

// --- refusals of the built zv ---

TEST(SharingCommands, RefusalsComeBeforeAnythingIsOpened) {
  testing::TempDir home;
  const std::string kRange = "--wait-lock must be more than 0 and at most 10m0s";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;  // the whole envelope text; empty: only the code
  };
  // The cases sit on both sides of the range: 0s, -1s, 10m1s and 11m are refused with 2, while 10m
  // is let through and ends in 10 because this home has no sync state.
  const Case cases[] = {
      {{"devices", "list", "--wait-lock", "0s"}, 2, "secrets devices list: " + kRange},
      {{"devices", "list", "--wait-lock", "-1s"}, 2, "secrets devices list: " + kRange},
      {{"devices", "list", "--wait-lock", "10m1s", "--refresh"}, 2,
       "secrets devices list: " + kRange},
      {{"members", "list", "--wait-lock", "11m"}, 2, "secrets members list: " + kRange},
      {{"members", "role", "bob@example.com", "reader", "--wait-lock", "0s"}, 2,
       "secrets members role: " + kRange},
      {{"devices", "list", "extra"}, 2, ""},
      {{"devices", "approve", "zvj1-x"}, 2,
       "secrets devices approve: approval is interactive only and --json never prompts; run it "
       "on a terminal without --json"},
      {{"devices", "approve"}, 2, ""},
      {{"members", "role", "bob@example.com"}, 2, ""},
      // Exactly ten minutes passes the check and meets the home's state.
      {{"devices", "list", "--wait-lock", "10m"}, 10, ""},
      {{"members", "list"}, 10, ""},
      {{"members", "role", "bob@example.com", "reader"}, 10, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"secrets"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Every case runs with --json, so errors arrive as an envelope that ErrorOf can read. It is
    // also what makes the approve case meet the --json refusal.
    args.push_back("--json");
    SCOPED_TRACE(args[1] + " " + args[2] + " " + args.back());
    auto r = testing::RunZv(home.path(), args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.out, "");
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(r.err), c.error);
    }
  }
  // Checked after all the runs, so even the commands that got past their arguments and looked at
  // the home's state must not have created the sync folder.
  EXPECT_FALSE(fs::exists(home.path() + "/.zolvane/secrets/sync"));
}

TEST(SharingCommands, ApproveOnARealTerminal) {
  testing::TempDir home;
  // --yes never stands in for the person comparing the codes.
  testing::PtySession yes(home.path(), {"secrets", "devices", "approve", "zvj1-x", "--yes"});
  auto refused = yes.Finish();
  EXPECT_EQ(refused.exit_code, 2) << refused.out;
  EXPECT_NE(refused.out.find("approval needs you at a terminal"),
            std::string::npos)
      << refused.out;
  // At a terminal the code is read from "-", and the home's state stops it.
  testing::PtySession pty(home.path(), {"secrets", "devices", "approve", "-"});
  // A carriage return is what the Enter key sends on a terminal.
  pty.Type("zvj1-typed\r");
  auto done = pty.Finish();
  // Exit code 10 instead of 2 shows that this run passed the terminal check which stopped the
  // --yes run above.
  EXPECT_EQ(done.exit_code, 10) << done.out;
  EXPECT_NE(done.out.find("sync is not set up on this device"), std::string::npos) << done.out;
}

// --- views ---

TEST(SharingViews, DeviceLinesAndJSON) {
  // The fields go by position: device id, short id, label, says it is a browser, role, kind, this
  // device, membership number, added by recovery. The booleans are easy to swap without a compile
  // error.
  secretsync::DeviceInfo plain{"1a2b3c4dXXXXXXXXXXXXXX", "1a2b3c4d", "laptop", false, "owner",
                               "human", true, 3, false};
  secretsync::DeviceInfo browser{"5e6f7a8bYYYYYYYYYYYYYY", "5e6f7a8b", "Browser", true, "editor",
                                 "human", false, 4, true};
  // An empty label drops out of the text line altogether, while the JSON gives null for it.
  secretsync::DeviceInfo bare{"9c0d1e2fZZZZZZZZZZZZZZ", "9c0d1e2f", "", false, "reader", "agent",
                              false, 0, false};
  // A label is text chosen by another device. This one carries an escape sequence and a newline,
  // which could clear the screen or fake a further row if printed raw.
  secretsync::DeviceInfo sly{"aaaaaaaaWWWWWWWWWWWWWW", "aaaaaaaa", "evil\x1b[2Jname\n", false,
                             "reader", "human", false, 5, false};
  DevicesListVM vm;
  for (const auto& d : {plain, browser, bare, sly}) vm.devices.push_back(DeviceRow::From(d));
  auto lines = vm.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "1a2b3c4d  laptop  owner/human, added at membership 3  (this device)");
  EXPECT_EQ(lines[1],
            "5e6f7a8b  Browser  editor/human (says it is a web browser), added at membership 4 "
            "by recovery");
  EXPECT_EQ(lines[2], "9c0d1e2f  reader/agent, added at membership 0");
  // Only the absence of raw control characters is required, together with the start of the line,
  // so the exact escaped form is left open here.
  EXPECT_EQ(lines[3].find('\x1b'), std::string::npos) << lines[3];
  EXPECT_EQ(lines[3].find('\n'), std::string::npos) << lines[3];
  EXPECT_EQ(lines[3].rfind("aaaaaaaa  evil", 0), 0u) << lines[3];

  std::string js = json::Encode(vm.Data());
  EXPECT_NE(js.find(R"({"device_id":"9c0d1e2fZZZZZZZZZZZZZZ","short_id":"9c0d1e2f","label":null,)"
                    R"("role":"reader","kind":"agent","says_browser":false,"this_device":false,)"
                    R"("added_seq":0,"added_by_recovery":false})"),
            std::string::npos)
      << js;
  // JSON keeps the label as the vault gave it.
  EXPECT_NE(js.find(R"("label":"evil\u001b[2Jname\n")"), std::string::npos) << js;
  // An empty list must encode as an array, not as null, so that readers can loop over it without a
  // special case.
  EXPECT_EQ(json::Encode(DevicesListVM().Data()), "[]");
}

TEST(SharingViews, NeedsRotateAndAttentionLines) {
  // The count decides, not the names: with 0 the reassuring line appears although a name is
  // passed.
  EXPECT_EQ(NeedsRotateLines(0, {"A"}),
            std::vector<std::string>{"no synced secret needs rotating at its provider"});
  // Five secrets are affected but only three names are known here, so the last line reports 5 - 3
  // = 2. The control character in the second name is printed as visible text.
  EXPECT_EQ(NeedsRotateLines(5, {"A", "B\x07", "C"}),
            (std::vector<std::string>{
                "rotate these 5 secret(s) at their provider; the removed device could read them:",
                "  A", "  B\\x07", "  C", "  and 2 not stored on this device"}));
  // One heading and two names make three lines; the remainder is 2 - 2 = 0 and is left out.
  EXPECT_EQ(NeedsRotateLines(2, {"A", "B"}).size(), 3u) << "no remainder line when all are stored";

  // The fields are the state, a reason, a name and an item id. The three entries cover the ways a
  // line names its subject: by name, by item id with the reason in brackets, and as the vault when
  // neither is given.
  std::vector<SyncItem> items = {{"conflict", "", "API_KEY", ""},
                                 {"quarantined", "bad\x1b[0m sig", "", "it_1"},
                                 {"rekey_pending", "", "", ""}};
  EXPECT_EQ(AttentionLines(items),
            (std::vector<std::string>{"needs attention: conflict API_KEY",
                                      "needs attention: quarantined item it_1 (bad\\x1b[0m sig)",
                                      "needs attention: rekey_pending (vault)"}));
  EXPECT_TRUE(AttentionLines({}).empty());
}

TEST(SharingViews, MembersLines) {
  secretsync::MembersView v;
  v.VaultKind = "shared";
  v.OwnerAccount = "ada@example.com";
  v.KeyEpoch = 3;
  v.RekeyRequired = true;
  // The second member has no devices and a control character in the account, so the line must cope
  // with an empty list and escape the account as well.
  v.Members = {{"ada@example.com", "owner", {"1a2b3c4d", "5e6f7a8b"}, true},
               {"eve\x1b@example.com", "reader", {}, false}};
  MembersListVM vm(v);
  EXPECT_EQ(vm.Lines(),
            (std::vector<std::string>{
                "shared vault, key epoch 3",
                "a removal is waiting for its key rotation; finish it with `zv secrets members "
                "remove --resume`",
                "ada@example.com  owner, 2 device(s): 1a2b3c4d 5e6f7a8b  (this account)",
                "eve\\x1b@example.com  reader, 0 device(s)"}));
  v.VaultKind = "personal";
  // The vault kind decides which command finishes a pending removal: members remove for a shared
  // vault, devices remove for a personal one.
  EXPECT_EQ(MembersListVM(v).Lines()[1],
            "a removal is waiting for its key rotation; finish it with `zv secrets devices "
            "remove --resume`");
  EXPECT_EQ(json::Encode(MembersListVM(v).Data()),
            R"({"vault_kind":"personal","owner_account":"ada@example.com","key_epoch":3,)"
            R"("rekey_required":true,"members":[{"account":"ada@example.com","role":"owner",)"
            R"("devices":["1a2b3c4d","5e6f7a8b"],"this_account":true},)"
            R"({"account":"eve\u001b@example.com","role":"reader","devices":[],)"
            R"("this_account":false}]})");
}

// --- on the stand-in vault ---

class SharingOnStandin : public ::testing::Test {
 protected:
  // Only the saving happens here. The hook is installed by Start, which each test calls itself
  // because the vault kind differs.
  void SetUp() override { saved_ = Ops(); }
  // sub: a folder of its own for each start of one test.
  void Start(const std::string& kind = "shared", const std::string& sub = "") {
    // The new vault is built before the old one is released by the assignment, so a second Start
    // within one test needs a different sub.
    vault_ = std::make_unique<testing::SeededVault>(home_.zolvane_home() + sub, kind);
    Ops().openEngine = [this](const ctx::Context& c, const OpenRequest&,
                              SyncEnv&) -> Result<OpenedSync> {
      OpenedSync o;
      // The hook looks up vault_ when a command runs, so it follows the vault of the latest Start.
      ZV_ASSIGN_OR_RETURN(o.engine, vault_->Open(c));
      return o;
    };
  }
  void TearDown() override { Ops() = saved_; }
  // Writes the label straight into this device's local state through an engine of its own, and
  // closes that engine again before a command opens the next one. An ASSERT here ends only this
  // helper, not the calling test.
  void Label(const std::string& device_id, const std::string& label) {
    auto e = vault_->Open(ctx::Context::Background());
    ASSERT_TRUE(e.ok());
    // An Error converts to true when something went wrong, so ASSERT_FALSE means the update
    // succeeded.
    ASSERT_FALSE((*e)->state->Update(ctx::Context::Background(), [&](syncstate::Tx& tx) {
      return tx.SetDeviceLabel(ctx::Context::Background(), device_id, label);
    }));
    (void)(*e)->Close();
  }
  size_t Posted(const std::string& type) const {
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise; tests use the count to prove that a
    // refused change posted nothing.
    for (const auto& ev : vault_->vault->membershipEvents()) n += ev.Type == type;
    return n;
  }

  // Declared before vault_ so that it is destroyed after it; the vault's files lie below this
  // home.
  testing::ScopedHome home_;
  std::unique_ptr<testing::SeededVault> vault_;

 private:
  SyncOps saved_;
};

TEST_F(SharingOnStandin, DevicesListNeedsAVerifiedMembershipAndRefreshGetsIt) {
  Start();
  // No refresh has run yet, so there is no membership to list. The command must say so with 3
  // instead of printing an empty list.
  Ran before = RunCmd({"devices", "list", "--json"});
  EXPECT_EQ(before.code(), 3) << before.err_text;
  EXPECT_EQ(before.out, "");
  EXPECT_NE(ErrorOf(before.err_text).rfind("secrets devices list: ", 0), std::string::npos);

  Ran refreshed = RunCmd({"devices", "list", "--refresh"});
  ASSERT_EQ(refreshed.code(), 0) << refreshed.err_text;
  auto lines = testing::OutputLines(refreshed.out);
  ASSERT_EQ(lines.size(), 3u) << refreshed.out;
  const std::string self = vault_->self.Record.DeviceID.substr(0, 8);
  // No label is stored yet, so the role follows the short id directly.
  EXPECT_EQ(lines[0], self + "  owner/human, added at membership 0  (this device)");

  Label(vault_->reader.Record.DeviceID, "Browser");
  // This run has no --refresh and still works: the membership fetched by the earlier run is kept
  // in local state.
  Ran js = RunCmd({"devices", "list", "--json"});
  ASSERT_EQ(js.code(), 0) << js.err_text;
  json::Value doc = JSONOf(js.out);
  EXPECT_EQ(doc.as_object().Find("kind")->as_string(), "secrets.devices.list");
  const json::Array& rows = doc.as_object().Find("data")->as_array();
  ASSERT_EQ(rows.size(), 3u);
  // Without this flag the loop would also pass if the reader's row were missing.
  bool saw_reader = false;
  for (const json::Value& row : rows) {
    const json::Object& o = row.as_object();
    if (o.Find("device_id")->as_string() != vault_->reader.Record.DeviceID) {
      EXPECT_TRUE(o.Find("label")->is_null());
      continue;
    }
    saw_reader = true;
    EXPECT_EQ(o.Find("label")->as_string(), "Browser");
    // Nothing but the label was changed, so it is the label "Browser" that makes the row say it is
    // a web browser.
    EXPECT_TRUE(o.Find("says_browser")->as_bool());
    EXPECT_EQ(o.Find("role")->as_string(), "reader");
  }
  EXPECT_TRUE(saw_reader);
}

TEST_F(SharingOnStandin, ARefreshThatLeavesAttentionListsThenExitsTwelveQuietly) {
  for (const std::string verb : {"devices", "members"}) {
    SCOPED_TRACE(verb);
    // Each round starts from a fresh vault in its own folder, so the conflict left by the first
    // verb cannot reach the second.
    Start("shared", "/" + verb);
    vault_->SeedItems(1);
    // This clean refresh brings the seeded item onto the device, so that the edit below changes a
    // known revision.
    ASSERT_EQ(RunCmd({verb, "list", "--refresh"}).code(), 0);
    // A peer's write lands before ours: the next cycle opens a conflict.
    const auto [item, revision] = *vault_->revisions.begin();
    const std::string name = testing::SeededVault::SeedName(item);
    (void)vault_->store->Set(ctx::Context::Background(), name, "mine", "cli");
    // The peer's record builds on the same revision that was just edited here. It is logged right
    // before our next put, so neither write has seen the other and the refresh must report a
    // conflict.
    vault_->vault->LogBeforeNextPut(vault_->Record(vault_->peer, item, revision, name, "theirs"));
    Ran r = RunCmd({verb, "list", "--refresh", "--json"});
    // The listing is complete even though the exit code is not 0, so the output is checked as well
    // as the code.
    EXPECT_EQ(r.code(), 12) << r.err_text;
    EXPECT_EQ(AsSyncFailure(r.err)->reason, "conflicts_open");
    EXPECT_EQ(JSONOf(r.out).as_object().Find("kind")->as_string(), "secrets." + verb + ".list");
    EXPECT_EQ(r.err_text, "") << "quiet: no error envelope";
    // Without --refresh the open conflict is no business of the listing.
    EXPECT_EQ(RunCmd({verb, "list"}).code(), 0);
  }
}

TEST_F(SharingOnStandin, AnAlarmOnRefreshListsNothing) {
  Start();
  testing::VaultFaults f;
  // A forked head is an alarm, unlike the open conflict in the test above: the command exits with
  // 13 and must print no rows, because the membership can't be relied on.
  f.forkHead = true;
  vault_->vault->SetFaults(f);
  Ran r = RunCmd({"devices", "list", "--refresh", "--json"});
  EXPECT_EQ(r.code(), 13) << r.err_text;
  EXPECT_EQ(r.out, "");
}

TEST_F(SharingOnStandin, MembersListOfSharedAndPersonalVaults) {
  Start();
  // As with the devices, nothing can be listed before the first refresh.
  ASSERT_EQ(RunCmd({"members", "list"}).code(), 3);
  Ran shared = RunCmd({"members", "list", "--refresh"});
  ASSERT_EQ(shared.code(), 0) << shared.err_text;
  auto lines = testing::OutputLines(shared.out);
  // One line for the vault and one for each account: ada with two devices, bob with one.
  ASSERT_EQ(lines.size(), 3u) << shared.out;
  EXPECT_EQ(lines[0], "shared vault, key epoch 1");
  EXPECT_EQ(lines[1].rfind("ada@example.com  owner, 2 device(s): ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("  (this account)"), std::string::npos);
  EXPECT_EQ(lines[2], "bob@example.com  reader, 1 device(s): " +
                          vault_->reader.Record.DeviceID.substr(0, 8));
}

TEST_F(SharingOnStandin, APersonalVaultListsItsOwnerAndRefusesRoleChanges) {
  Start("personal");
  Ran list = RunCmd({"members", "list", "--refresh"});
  ASSERT_EQ(list.code(), 0) << list.err_text;
  auto lines = testing::OutputLines(list.out);
  // The vault line and the single owner; a personal vault has no other accounts here.
  ASSERT_EQ(lines.size(), 2u) << list.out;
  EXPECT_EQ(lines[0], "personal vault, key epoch 1");
  // ada already is the owner, so in a shared vault this would be a harmless no-op. Here it must
  // fail with 2, which shows that the vault kind is what refuses it.
  Ran role = RunCmd({"members", "role", "ada@example.com", "owner", "--json"});
  EXPECT_EQ(role.code(), 2) << role.err_text;
  EXPECT_NE(ErrorOf(role.err_text).find("this vault is not shared"), std::string::npos);
  EXPECT_EQ(Posted("role_set"), 0u);
}

TEST_F(SharingOnStandin, RoleChangesAndTheirRefusals) {
  Start();
  // The role commands below pass no --refresh, so the membership is fetched once up front.
  ASSERT_EQ(RunCmd({"members", "list", "--refresh"}).code(), 0);

  Ran same = RunCmd({"members", "role", "bob@example.com", "reader"});
  ASSERT_EQ(same.code(), 0) << same.err_text;
  EXPECT_EQ(same.out, "bob@example.com is already reader; nothing changed\n");
  // An unchanged role reports the chain head as it stands.
  Ran same_js = RunCmd({"members", "role", "bob@example.com", "reader", "--json"});
  ASSERT_EQ(same_js.code(), 0) << same_js.err_text;
  const json::Value same_doc = JSONOf(same_js.out);
  const json::Object& unchanged = DataOf(same_doc);
  EXPECT_FALSE(unchanged.Find("changed")->as_bool());
  int64_t head = -1;
  ASSERT_TRUE(unchanged.Find("membership_seq")->GetInt64(&head));
  // Membership events are numbered from 0, so the head is the count less one: with three events it
  // is 2.
  EXPECT_EQ(head, static_cast<int64_t>(vault_->vault->membershipEvents().size()) - 1);

  // An account that is not a member gives 3, while a role that does not exist, tried next, is a
  // usage error and gives 2.
  Ran stranger = RunCmd({"members", "role", "eve@example.com", "editor", "--json"});
  EXPECT_EQ(stranger.code(), 3) << stranger.err_text;
  Ran bad = RunCmd({"members", "role", "bob@example.com", "admin", "--json"});
  EXPECT_EQ(bad.code(), 2) << bad.err_text;
  EXPECT_EQ(Posted("role_set"), 0u);

  // Demoting this device's own owner account asks first; without a
  // terminal only --yes confirms.
  Ran unasked = RunCmd({"members", "role", "ada@example.com", "editor", "--json"});
  EXPECT_EQ(unasked.code(), 2) << unasked.err_text;
  EXPECT_EQ(ErrorOf(unasked.err_text),
            "secrets members role: confirm on a terminal or pass --yes");
  // With --yes it reaches the engine, which keeps the last owner account.
  Ran last = RunCmd({"members", "role", "ada@example.com", "editor", "--yes", "--json"});
  EXPECT_EQ(last.code(), 2) << last.err_text;
  EXPECT_NE(ErrorOf(last.err_text).find("needs another owner account"), std::string::npos);
  // Confirming with --yes only answers the question; the rule about the last owner still holds and
  // nothing is posted.
  EXPECT_EQ(Posted("role_set"), 0u);

  // Promoting never asks; then ada may step down.
  Ran up = RunCmd({"members", "role", "bob@example.com", "owner", "--json"});
  ASSERT_EQ(up.code(), 0) << up.err_text;
  const json::Value up_doc = JSONOf(up.out);
  const json::Object& data = DataOf(up_doc);
  EXPECT_TRUE(data.Find("changed")->as_bool());
  EXPECT_EQ(data.Find("previous_role")->as_string(), "reader");
  int64_t seq = 0;
  ASSERT_TRUE(data.Find("membership_seq")->GetInt64(&seq));
  // The events are counted after the command, so the count includes the new role change and the
  // reported number must be that of this very event.
  EXPECT_EQ(seq, static_cast<int64_t>(vault_->vault->membershipEvents().size()) - 1);
  Ran down = RunCmd({"members", "role", "ada@example.com", "editor", "--yes"});
  ASSERT_EQ(down.code(), 0) << down.err_text;
  EXPECT_EQ(down.out, "ada@example.com is now editor (was owner)\n");
  // One event is bob's promotion and the other is ada's demotion; the refusals and the unchanged
  // role added none.
  EXPECT_EQ(Posted("role_set"), 2u);

  // This device's account is no owner any more: it changes nothing now.
  Ran again = RunCmd({"members", "role", "bob@example.com", "editor", "--json"});
  EXPECT_EQ(again.code(), 2) << again.err_text;
  // The count staying at 2 proves that the refused change was not posted before the error came
  // back.
  EXPECT_EQ(Posted("role_set"), 2u);
}

TEST_F(SharingOnStandin, AnAgentIsRefusedARoleChangeBeforeTheEngineOpens) {
  Start();
  bool opened = false;
  // Replaces the hook that Start installed. It only records that it was reached and then fails, so
  // no engine is ever opened in this test.
  Ops().openEngine = [&](const ctx::Context&, const OpenRequest&,
                         SyncEnv&) -> Result<OpenedSync> {
    opened = true;
    return Error::New("not reached");
  };
  // TearDown restores Ops() but not this hook, so the test has to save it and put it back itself.
  CallerIdentifier saved = CallerHook();
  CallerHook() = [](const ctx::Context&) -> Result<secrets::Identity> {
    secrets::Identity id;
    id.PID = static_cast<int>(::getpid());
    id.Path = "/opt/claude/claude";
    id.Fingerprint = std::string(64, 'a');
    // The adapter name is filled in so that the caller is taken for an agent and not for a person
    // at the keyboard.
    id.Adapter = "claude";
    return id;
  };
  Ran r = RunCmd({"members", "role", "bob@example.com", "editor", "--json"});
  // Must be checked before the listing below runs, since that sets the same flag.
  EXPECT_FALSE(opened);
  // The listing itself fails, because the hook returns an error. Its exit code is therefore not
  // checked; what counts is that it got as far as opening the engine.
  Ran list = RunCmd({"devices", "list"});
  // Restored as soon as both commands have run and before the remaining checks, so a failure there
  // can't leave the agent identity behind for other tests.
  CallerHook() = saved;
  EXPECT_EQ(r.code(), 6) << r.err_text;
  EXPECT_EQ(AsSyncFailure(r.err)->reason, "agent_refused");
  EXPECT_TRUE(opened) << "listing stays open to agents";
}

}  // namespace
}  // namespace zv::secretscmd

/*
 * Pins the exact text and JSON that the sync commands show for a given engine state. Each test
 * fills status, report or config structs by hand, builds a view from them with a fixed time, and
 * compares the terminal lines with the JSON data. Both come from the same view but treat stored
 * text differently: the lines turn control characters into visible escapes, while the JSON keeps
 * the original value. Many assertions use line positions, so adding or moving a line in a view
 * breaks them even when the wording is unchanged.
 */
#include "commands/secretscmd/sync_views.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "commands/secretscmd/sync_errors.h"

namespace zv::secretscmd {
namespace {

using namespace std::chrono_literals;

// Compact output has no optional spaces, so the tests can look for exact fragments, key order
// included.
std::string DataJSON(const SyncLinesVM& vm) { return json::Compact(vm.Data()); }

// The views are given the current time instead of reading a clock, so ages and stale limits can be
// tested to the second.
SyncTime At(int64_t unix_seconds) { return SyncTime{} + std::chrono::seconds(unix_seconds); }

TEST(SyncViews, FormatAge) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Ages are cut down, not rounded, and show at most two units. 59min 59s stays "59m", and 26h
  // 30min becomes "1d 2h" with the minutes dropped. A whole day leaves out its zero hours ("1d"),
  // while a whole hour keeps its zero minutes ("1h 0m").
  const Case cases[] = {{24h, "1d"},         {25h, "1d 1h"},  {1h, "1h 0m"}, {59min + 59s, "59m"},
                        {30s, "0m"},         {168h, "7d"},    {26h + 30min, "1d 2h"},
                        {3h + 5min, "3h 5m"}};
  for (const Case& c : cases) EXPECT_EQ(FormatAge(c.d), c.want);
}

TEST(SyncViews, NotEnabledStatusHasTheFixedShapeAndTwoLines) {
  SyncStatusVM vm(false, At(1700000000), {}, {});
  // The sign-in part is set on the finished view, not passed to the constructor, so a caller has
  // to fill it in separately.
  vm.signIn.method = "none";
  vm.signIn.reason = "not_logged_in";
  // Every key is present even when sync was never enabled: unknown values are null, lists are []
  // and counts are 0. Readers of the JSON can rely on one shape.
  EXPECT_EQ(DataJSON(vm),
            R"({"enabled":false,"store_target_ok":true,"cursor":0,"last_pull_at":null,)"
            R"("last_push_at":null,"last_error":null,"alarm":null,"pending_outbox":0,)"
            R"("pending_audit":0,"pending_applies":0,"items":0,"conflicts":[],"quarantined":[],)"
            R"("sign_in":{"can_sync":false,"method":"none","step_up":false,"reason":"not_logged_in"},)"
            R"("peer_checkpoint":null})");
  EXPECT_EQ(vm.Lines(), (std::vector<std::string>{
                            "sync: not enabled on this device",
                            "sign-in: cannot sync: not signed in to this registry; run `zv login "
                            "--email <email>`"}));
}

// A healthy baseline with no failure, alarm, peers or pending work. Tests change just the fields
// they are about, so each extra line or warning can be traced to one change.
secretsync::Status EnabledStatus() {
  secretsync::Status st;
  st.Enabled = true;
  st.SetupState = "complete";
  st.VaultID = "vault1";
  st.DeviceID = "device-abcdefghij";
  st.MembershipKnown = true;
  return st;
}

TEST(SyncViews, StatusLinesEscapeTheStoredFailureText) {
  secretsync::Status st = EnabledStatus();
  st.LastError = "bad\x1b[31m";
  st.Alarm = "invalid_signature";
  st.StoreTargetField = "index_path";
  st.Conflicts = {{"item1", {"c1", "c2"}}};
  st.Quarantined = {"item9"};
  st.PendingAudit = 2;
  secretsync::Config cfg;
  cfg.VaultOrigin = "https://vault.example.com";
  SyncStatusVM vm(true, At(1700000000), cfg, st);
  auto lines = vm.Lines();
  // The size is asserted first so that a missing line stops the test instead of letting the
  // indexing below run past the end.
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(lines[0], "sync: enabled");
  EXPECT_EQ(lines[1], "vault: vault1 at https://vault.example.com");
  EXPECT_EQ(lines[3], "store: differs from the one sync was enabled with (index_path)");
  // The engine's code "invalid_signature" is shown as "bad_signature". The JSON check further down
  // expects both, the public word as the reason and the stored one as the code.
  EXPECT_EQ(lines[4], "ALARM: integrity alarm (bad_signature); sync is halted");
  EXPECT_EQ(lines[5], "last pull: never, last push: never");
  EXPECT_EQ(lines[7], "audit batches waiting to send: 2");
  // The escape byte becomes the four visible characters \x1b, so stored failure text cannot change
  // the colours of the user's terminal.
  EXPECT_EQ(lines[8], "last cycle failed: bad\\x1b[31m");
  EXPECT_EQ(lines[9], "conflict: item item1, branches c1, c2");
  EXPECT_EQ(lines[10], "quarantined: item item9");
  // JSON keeps the stored text as it is.
  EXPECT_NE(DataJSON(vm).find(R"("last_error":{"reason":"last_cycle_failed","code":"bad\u001b[31m"})"),
            std::string::npos);
  EXPECT_NE(DataJSON(vm).find(R"("alarm":{"reason":"bad_signature","code":"invalid_signature"})"),
            std::string::npos);
}

TEST(SyncViews, SetupStateLines) {
  secretsync::Status st = EnabledStatus();
  st.Enabled = false;
  // The first argument separates two states that both have sync off. With true, as here, a
  // finished setup reads "disabled"; the earlier test passes false and gets "not enabled on this
  // device".
  EXPECT_EQ(SyncStatusVM(true, At(0), {}, st).Lines()[0], "sync: disabled");
  st.SetupState = "bundle_uploaded";
  // Sync is still off, but an unfinished setup state wins over "disabled", and the line names the
  // step reached and how to resume.
  EXPECT_EQ(SyncStatusVM(true, At(0), {}, st).Lines()[0],
            "sync: setup incomplete (bundle_uploaded); run `zv secrets sync enable --resume`");
}

TEST(SyncViews, PeerCheckpointClockAheadAndStaleEdges) {
  const SyncTime now = At(1700000000);
  secretsync::Status st = EnabledStatus();
  st.CurrentPeers = 2;
  // Exactly five minutes ahead counts; one second more is set aside.
  st.PeerCheckpoints = {{"peerAAAAAAAAAA", now + 5min}, {"peerBBBBBBBBBB", now + 5min + 1s}};
  auto v = SyncPeerCheckpointView::From(now, st);
  EXPECT_EQ(v.checkpoints, 1);
  EXPECT_EQ(v.clockAhead, std::vector<std::string>{"peerBBBBBBBBBB"});
  // The accepted checkpoint lies 300 seconds in the future, so its plain age would be -300. The
  // view reports 0 instead of a negative age.
  EXPECT_EQ(v.ageSeconds, 0);
  ASSERT_EQ(v.warnings.size(), 1u);
  EXPECT_NE(v.warnings[0].find("from device peerBBBB is signed more than 5m0s ahead"),
            std::string::npos);
  // Device ids are cut to eight characters. 1700000000 is 22:13:20Z, and five minutes more gives
  // the 22:18:20Z shown. The checkpoint set aside is counted as ignored and cannot become the
  // newest.
  EXPECT_EQ(v.Line(), "peer checkpoints: newest from peerAAAA, signed 2023-11-14T22:18:20Z (0m ago; "
                      "1 held; 1 ignored)");

  // The limit is exclusive: exactly 168 hours is still fresh, and one second more is stale. The
  // warning still says "7d old" because the age is cut down to whole units.
  st.PeerCheckpoints = {{"p", now - 168h}};
  v = SyncPeerCheckpointView::From(now, st);
  EXPECT_FALSE(v.stale);
  EXPECT_TRUE(v.warnings.empty());
  st.PeerCheckpoints = {{"p", now - 168h - 1s}};
  v = SyncPeerCheckpointView::From(now, st);
  EXPECT_TRUE(v.stale);
  ASSERT_EQ(v.warnings.size(), 1u);
  // rfind with position 0 matches only at the start of the string, so this tests the prefix and
  // leaves the rest of the warning free to change.
  EXPECT_EQ(v.warnings[0].rfind("the newest checkpoint from another current device is 7d old (warns "
                                "after 7d)",
                                0),
            0u);
  EXPECT_EQ(v.Line().substr(v.Line().size() - 7), ", stale");
}

TEST(SyncViews, PeerCheckpointWithoutAnyHeld) {
  secretsync::Status st = EnabledStatus();
  st.CurrentPeers = 2;
  auto v = SyncPeerCheckpointView::From(At(0), st);
  EXPECT_EQ(v.Line(),
            "peer checkpoints: 2 other current device(s), none of their checkpoints held yet (no "
            "age to report)");
  ASSERT_EQ(v.warnings.size(), 1u);
  EXPECT_EQ(v.warnings[0].rfind("no checkpoint from the other 2 current device(s)", 0), 0u);
  // An alarm silences the freshness warnings.
  st.Alarm = "rollback";
  EXPECT_TRUE(SyncPeerCheckpointView::From(At(0), st).warnings.empty());
  // The changes to st add up from here on: the alarm stays set while membership becomes unknown.
  // Unknown membership replaces the peer count, since that count can't be relied on before a sync
  // completes.
  st.MembershipKnown = false;
  EXPECT_EQ(SyncPeerCheckpointView::From(At(0), st).Line(),
            "peer checkpoints: unknown until this device completes a sync (no age to report)");
  // Membership is still unknown at this point, so this also shows that a removed device gets its
  // own message ahead of the "unknown" one.
  st.LastError = "device_removed";
  EXPECT_EQ(SyncPeerCheckpointView::From(At(0), st).Line(),
            "peer checkpoints: none, this device was removed from the vault (no age to report)");
}

TEST(SyncViews, CycleSortsItemsAndEscapesVaultTexts) {
  secretsync::Report r;
  r.Pulled = 2;
  r.Applied = 1;
  // The entries hold a code, a reason, an item id and a display name. Quarantined items get lines
  // of their own near the top; the other five entries follow under "needs attention" in the order
  // given.
  r.Attention = {{"conflict", "", "item1", "A"},
                 {"conflict", "", "item2", "B\nC"},
                 {"alias_shadowed", "", "", "D"},
                 {"alias_shadowed", "", "", "E"},
                 {"item_quarantined", "bad\x07sig", "item3", ""},
                 {"odd", "", "", ""}};
  r.Sealed = {{"s1", "cli\x1b", "applied", "item4", ""}};
  SyncNowVM vm(1500ms, {}, r);
  std::string data = DataJSON(vm);
  EXPECT_NE(data.find(R"("conflicts_open":2)"), std::string::npos);
  EXPECT_NE(data.find(R"("quarantined":[{"code":"item_quarantined","reason":"bad\u0007sig","item_id":"item3"}])"),
            std::string::npos);
  EXPECT_NE(data.find(R"("discarded":[])"), std::string::npos);
  // The error passed in was empty, and then the key is left out entirely instead of being written
  // as null.
  EXPECT_EQ(data.find("\"error\""), std::string::npos);
  auto lines = vm.Lines();
  EXPECT_EQ(lines[0], "pulled 2, applied 1, pushed 0 in 1500ms");
  EXPECT_EQ(lines[1], "quarantined: item item3 (bad\\x07sig)");
  EXPECT_EQ(lines[2], "sealed write s1 from cli\\x1b: applied (item item4)");
  EXPECT_EQ(lines[4], "needs attention: conflict B\\x0aC");
  // With neither a name nor an item id to show, the line falls back to "(vault)".
  EXPECT_EQ(lines[7], "needs attention: odd (vault)");
  EXPECT_EQ(lines[8],
            "resolve conflicts with `zv secrets sync settle <ref> --keep local|remote|branch:<id>`");
  // One summary, one quarantined, one sealed write, five attention lines and two hints make ten.
  ASSERT_EQ(lines.size(), 10u);  // one alias hint however many items
  EXPECT_EQ(lines[9].rfind("a pulled secret now has the name of a local alias", 0), 0u);
}

TEST(SyncViews, CycleErrorCarriesTheSyncCodes) {
  // The exit code, reason and server code travel inside the error and come out as separate JSON
  // keys. The command name is put in front of the cause, giving "secrets sync now: slow down".
  Error e = SyncError("secrets sync now", 11, "rate_limited", Error::New("slow down"), "rate_limited");
  SyncNowVM vm(0ms, e, {});
  EXPECT_NE(DataJSON(vm).find(R"("error":{"exit_code":11,"reason":"rate_limited","server_code":"rate_limited","message":"secrets sync now: slow down"})"),
            std::string::npos);
  EXPECT_EQ(vm.Lines().back(), "cycle failed: secrets sync now: slow down");
  SyncNowVM plain(0ms, Error::New("boom"), {});
  // An error without sync codes falls back to exit code 1, and the reason and server_code keys are
  // left out.
  EXPECT_NE(DataJSON(plain).find(R"("error":{"exit_code":1,"message":"boom"})"), std::string::npos);
}

TEST(SyncViews, EnableSettleAndDisableLines) {
  secretsync::Config cfg;
  cfg.VaultID = "v";
  cfg.VaultOrigin = "https://o";
  cfg.DeviceID = "d";
  secretsync::Report r;
  // Entries that stay on this device are counted per reason and listed in reason order, so b, a, b
  // gives "(a): 1" and then "(b): 2". They are not repeated in the JSON attention list, which
  // stays empty.
  r.Attention = {{"local_only", "b", "", "X"}, {"local_only", "a", "", "Y"},
                 {"local_only", "b", "", "Z"}};
  SyncEnableVM en("", false, cfg, r);
  EXPECT_EQ(en.Lines(), (std::vector<std::string>{"sync enabled: vault v at https://o",
                                                  "this device: d", "secrets uploaded: 0",
                                                  "kept on this device only (a): 1",
                                                  "kept on this device only (b): 2"}));
  EXPECT_NE(DataJSON(en).find(R"("attention":[],"recovery_unsealed":false,"warnings":[])"),
            std::string::npos);
  // With this flag set, the second line reports the sealed-writes setting in place of the device
  // id.
  en.settingOnly = true;
  EXPECT_EQ(en.Lines()[1], "sealed remote writes: refused");

  SyncSettleVM st;
  st.ref = "OPENAI_API_KEY";
  st.resolved = {"c1", "c2"};
  st.recordsWritten = 1;
  // The first number is the size of the resolved list, here two branches, and the second is
  // recordsWritten.
  EXPECT_EQ(st.Lines()[0],
            "settled OPENAI_API_KEY: 2 conflict branch(es) resolved, 1 record(s) written");
  SyncDisableVM d;
  d.purged = true;
  EXPECT_EQ(d.Lines()[0],
            "sync disabled; this device's sync keys and state were deleted (local secrets kept)");
}

TEST(SyncViews, SignInLines) {
  struct Case {
    SyncSignInView v;
    const char* want;
  };
  // The first two rows differ in how an API-key sign-in came to sync: a step-up reads as an email
  // sign-in kept beside it, while "enrolled" without a step-up reads as a device session. When
  // sync is not possible, the reason picks the text.
  const Case cases[] = {
      {{true, "api_key", false, "enrolled", ""},
       "sign-in: can sync (API-key device session kept beside the API-key sign-in)"},
      {{true, "api_key", true, "", ""},
       "sign-in: can sync (email sign-in kept beside the API-key sign-in)"},
      {{true, "email_otp", false, "", ""}, "sign-in: can sync (email)"},
      {{false, "api_key_device", false, "", "session_without_sid"},
       "sign-in: cannot sync: the API-key device sign-in cannot get vault tokens; run a sync "
       "command in a terminal to add an email sign-in, or `zv login --email <email>`"},
      {{false, "none", false, "", "offline"},
       "sign-in: cannot sync: the session file could not be read"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.Line(), c.want);
}

}  // namespace
}  // namespace zv::secretscmd

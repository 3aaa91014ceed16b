/*
 * Checks the bridge that offers secrets sync actions by method name, and the provider helpers
 * behind it. A bridge test looks a method up by name and calls it with JSON arguments; the bridge
 * gets its provider from SyncFactory, here a Recorder, and the test compares the recorded calls or
 * the exact error text. Two tests pin when the factory runs: not at all for unconfirmed actions,
 * and once for a whole run of accepted ones. The provider tests use no bridge and check the error
 * suffix, the agent refusal and the expiry format directly.
 */
#include "gui/api/secretsync.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "commands/secretscmd/desktop_sync.h"
#include "gui/api/vault_standins.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

using namespace std::chrono_literals;

// An ok result gives an empty string, so comparing with an expected error text also fails when the
// call unexpectedly succeeds.
std::string ErrOf(const Result<json::Value>& r) { return r.ok() ? "" : r.error().Message(); }

// A provider that records what reached it; `fault` makes one operation throw.
struct Recorder : SecretsSyncActions {
  std::vector<std::string> calls;
  // Matched as a prefix of the recorded text, so "Settle" would hit both Settle and SettleItem.
  // Empty means no fault.
  std::string fault;
  Result<json::Value> Note(std::string what) {
    // The throw comes before the push, so a faulted operation leaves nothing in `calls`. The empty
    // check is needed because an empty prefix matches every string.
    if (!fault.empty() && what.rfind(fault, 0) == 0) throw std::runtime_error("boom");
    calls.push_back(std::move(what));
    return json::Value(json::Object{{"ok", true}});
  }
  // Pushes directly instead of going through Note, so `fault` cannot make it throw.
  void CancelApproval() override { calls.push_back("CancelApproval"); }
  Result<json::Value> ConfirmApproval(const ctx::Context&, const std::string& h) override {
    return Note("ConfirmApproval " + h);
  }
  Result<json::Value> PrepareApproval(const ctx::Context&, const std::string& c) override {
    return Note("PrepareApproval " + c);
  }
  Result<json::Value> Recover(const ctx::Context&, const json::Object& o) override {
    return Note("Recover " + json::Compact(json::Value(o)));
  }
  Result<json::Value> RemoveDevice(const ctx::Context&, const json::Object& o) override {
    return Note("RemoveDevice " + json::Compact(json::Value(o)));
  }
  Result<json::Value> RequestSignInCode(const ctx::Context&) override { return Note("RequestSignInCode"); }
  // The options are dropped, so the recorded entry proves only that the call arrived, not what it
  // carried.
  Result<json::Value> RotateDeviceKeys(const ctx::Context&, const json::Object&) override {
    return Note("RotateDeviceKeys");
  }
  Result<json::Value> RotateRecovery(const ctx::Context&, const json::Object&) override {
    return Note("RotateRecovery");
  }
  Result<json::Value> Settle(const ctx::Context&, const std::string& r, const std::string& k) override {
    return Note("Settle " + r + " " + k);
  }
  Result<json::Value> SettleItem(const ctx::Context&, const std::string& i, const std::string& k) override {
    return Note("SettleItem " + i + " " + k);
  }
  // Returns a bare Error where the others return a JSON result; the default Error means success.
  // It also bypasses Note, so `fault` has no effect here.
  Error SubmitSignInCode(const ctx::Context&, const std::string& c) override {
    calls.push_back("SubmitSignInCode " + c);
    return {};
  }
  Result<json::Value> SyncNow(const ctx::Context&) override { return Note("SyncNow"); }
};

struct Bridge {
  // Declared first because `api` is built from its path; members are destroyed in reverse, so the
  // home also outlives the API object.
  zv::testing::ScopedHome home;
  std::shared_ptr<SecretsAPI> api = std::make_shared<SecretsAPI>(home.zolvane_home());
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  // Counts runs of the factory, not calls on the provider.
  int made = 0;
  std::shared_ptr<BoundObject> obj;
  explicit Bridge(bool factory) {
    if (factory) {
      // The lambda holds a plain pointer to this Bridge, so the Bridge must stay where it was
      // built while `api` can still call it. Every run hands back the same `rec`, so only `made`
      // reveals a second creation.
      api->SyncFactory = [this](const std::string&, std::function<Result<secrets::Config>()>, SecretsSyncAgentCheck) {
        ++made;
        return rec;
      };
    }
    obj = NewSecretsAPIObject(api);
  }
  // at() throws std::out_of_range for an unknown name, so a misspelt method breaks the test
  // instead of looking like an ordinary error result.
  Result<json::Value> Call(const std::string& m, json::Array args = {}) { return obj->Methods.at(m)(args); }
};

// The actions, with arguments that confirm what needs confirming.
const std::vector<std::pair<std::string, json::Array>>& Actions() {
  // The order matters: ConfirmedActionsReachTheProviderOnceMade compares the recorded calls in
  // this order, so a new row needs its entry at the same place there.
  static const std::vector<std::pair<std::string, json::Array>> all = {
      {"SyncSecretsNow", {}},
      {"SettleSecretsSyncConflict", {json::Object{{"ref", "A"}, {"keep", "local"}, {"confirmed", true}}}},
      {"SettleSecretsSyncItem", {json::Object{{"itemId", "i1"}, {"keep", "remote"}, {"confirmed", true}}}},
      {"PrepareSecretsDeviceApproval", {"JOIN-CODE"}},
      {"ConfirmSecretsDeviceApproval", {"handle"}},
      {"RemoveSecretsSyncDevice", {json::Object{{"deviceId", "d1"}, {"reason", "lost"}, {"confirmed", true}}}},
      {"RequestSecretsSyncSignInCode", {}},
      {"SubmitSecretsSyncSignInCode", {"123456"}},
      {"RotateSecretsRecoveryKey", {json::Object{{"confirmed", true}}}},
      {"RotateSecretsDeviceKeys", {json::Object{{"confirmed", true}}}},
      {"RecoverSecretsSyncVault", {json::Object{{"use", "password"}, {"keep", json::Array{}}, {"confirmed", true}}}},
  };
  return all;
}

TEST(SecretsSyncBridge, WithoutAFactoryEveryActionIsUnavailable) {
  Bridge b(false);
  for (const auto& [method, args] : Actions()) {
    EXPECT_EQ(ErrOf(b.Call(method, args)),
              "sync actions are not available in this build; use the `zv secrets sync` commands "
              "[reason=unavailable code=1]")
        << method;
  }
  EXPECT_TRUE(b.Call("CancelSecretsDeviceApproval").ok());
  b.api->LockVault();  // cancels nothing, quietly
  // The overview must still answer without a provider, with false flags and lists that are present
  // but empty.
  auto overview = b.Call("GetSecretsSyncOverview");
  ASSERT_TRUE(overview.ok()) << ErrOf(overview);
  EXPECT_FALSE(overview->Get("configured")->as_bool());
  EXPECT_FALSE(overview->Get("storeTargetOk")->as_bool());
  for (const char* list : {"conflicts", "quarantined", "devices"}) {
    EXPECT_EQ(json::Compact(*overview->Get(list)), "[]") << list;
  }
}

TEST(SecretsSyncBridge, UnconfirmedDestructiveActionsNeverMakeTheProvider) {
  // The factory is set on purpose: without one, `made` would stay zero whatever the bridge did.
  Bridge b(true);
  struct Case {
    const char* method;
    const char* error;
  } cases[] = {
      {"SettleSecretsSyncConflict",
       "settling a conflict overwrites the other values; confirm the choice first [reason=confirmation_required "
       "code=2]"},
      {"SettleSecretsSyncItem",
       "settling a conflict overwrites the other values; confirm it first [reason=confirmation_required code=2]"},
      {"RemoveSecretsSyncDevice",
       "removing a device rotates the vault key; confirm the removal first [reason=confirmation_required code=2]"},
      {"RotateSecretsRecoveryKey",
       "a new recovery key makes the current recovery kit stop working; confirm it first "
       "[reason=confirmation_required code=2]"},
      {"RotateSecretsDeviceKeys",
       "rotating this device's keys rotates the vault key on every device; confirm it first "
       "[reason=confirmation_required code=2]"},
      {"RecoverSecretsSyncVault",
       "recovery issues a new recovery kit and, by default, removes the other devices; confirm it first "
       "[reason=confirmation_required code=2]"},
  };
  for (const Case& c : cases) {
    // One object serves all six methods, though it has no deviceId or itemId. The confirmation
    // error is still expected, so that check must come before any complaint about other members.
    EXPECT_EQ(ErrOf(b.Call(c.method, {json::Object{{"confirmed", false}, {"ref", "A"}}})), c.error) << c.method;
    EXPECT_EQ(ErrOf(b.Call(c.method, {})), c.error) << c.method;  // a missing member is not a yes
  }
  EXPECT_EQ(b.made, 0);
}

TEST(SecretsSyncBridge, ConfirmedActionsReachTheProviderOnceMade) {
  Bridge b(true);
  for (const auto& [method, args] : Actions()) {
    auto r = b.Call(method, args);
    ASSERT_TRUE(r.ok()) << method << ": " << ErrOf(r);
  }
  // Eleven actions, one factory run: the provider is kept between calls.
  EXPECT_EQ(b.made, 1);
  // Settling passes its members on as separate strings, while removal and recovery pass the whole
  // object, `confirmed` included and in the order written.
  EXPECT_EQ(b.rec->calls, (std::vector<std::string>{
                              "SyncNow",
                              "Settle A local",
                              "SettleItem i1 remote",
                              "PrepareApproval JOIN-CODE",
                              "ConfirmApproval handle",
                              R"(RemoveDevice {"deviceId":"d1","reason":"lost","confirmed":true})",
                              "RequestSignInCode",
                              "SubmitSignInCode 123456",
                              "RotateRecovery",
                              "RotateDeviceKeys",
                              R"(Recover {"use":"password","keep":[],"confirmed":true})",
                          }));
  // A successful sign-in answers null, not an empty error.
  EXPECT_TRUE(b.Call("SubmitSecretsSyncSignInCode", {"1"})->is_null());
  // Cleared so that the next comparison sees only what LockVault itself causes.
  b.rec->calls.clear();
  b.api->LockVault();
  EXPECT_EQ(b.rec->calls, (std::vector<std::string>{"CancelApproval"}));
}

TEST(SecretsSyncBridge, AFaultInTheProviderIsTheGuardsText) {
  Bridge b(true);
  // The fault names the provider's operation, while the expected text names the bridge's method,
  // RotateSecretsDeviceKeys.
  b.rec->fault = "RotateDeviceKeys";
  auto r = b.Call("RotateSecretsDeviceKeys", {json::Object{{"confirmed", true}}});
  EXPECT_EQ(ErrOf(r), "secrets: RotateSecretsDeviceKeys failed unexpectedly: boom");
  b.rec->fault = "SyncNow";
  EXPECT_EQ(ErrOf(b.Call("SyncSecretsNow")), "secrets: SyncSecretsNow failed unexpectedly: boom");
}

TEST(SecretsSyncProvider, ErrorsCarryTheirReasonAndCode) {
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Error::Typed("secrets sync settle: name the secret to settle", secretscmd::DesktopSyncError{2, ""}),
       "secrets sync settle: name the secret to settle [reason=failed code=2]"},
      {Error::Typed("secrets sync: vault unreachable", secretscmd::DesktopSyncError{11, "offline"}),
       "secrets sync: vault unreachable [reason=offline code=11]"},
      {Error::New("plain"), "plain"},
  };
  // An empty reason becomes "failed" and the code is kept, so {2, ""} ends in [reason=failed
  // code=2]. An untyped error gets no suffix.
  for (const Case& c : cases) EXPECT_EQ(SyncActionError(c.err).Message(), c.want);
  // No error must stay no error, rather than become one with a suffix.
  EXPECT_FALSE(SyncActionError(Error()));
}

TEST(SecretsSyncProvider, TheAgentCheckRefusesWithItsCode) {
  zv::testing::ScopedHome home;
  testing::StandInTree agent(true);
  CallerIdentifier caller = agent.Caller();
  // The config callback succeeds, so the refusal expected below comes from the agent check and not
  // from loading the config.
  auto actions = NewSecretsSyncActions(
      home.zolvane_home(), [] { return Result<secrets::Config>(secrets::Config{}); },
      [caller](const ctx::Context& c) { return RefuseDesktopSyncAgent(c, caller); });
  auto r = actions->SyncNow(ctx::Context::Background());
  EXPECT_EQ(ErrOf(r),
            "secrets sync now: secrets: an agent may not answer its own request; do it from a desktop app or "
            "terminal you opened yourself [reason=agent_refused code=6]");
}

TEST(SecretsSyncProvider, ApprovalExpiryIsWrittenInUTC) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  secretscmd::DesktopApprovalPrompt p;
  p.Handle = std::string(32, 'f');
  // Asia/Kolkata is 5:30 ahead of UTC, so local formatting would show 10:36:07 instead of
  // 05:06:07. The extra 800 ms check that the fraction is cut off and not rounded up to 08.
  p.ExpiresAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s + 800ms;
  // Converted while the changed zone is in force; resetting the zone first could hide a use of
  // local time.
  json::Value v = DeviceApprovalToDTO(p);
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(v.GetString("expiresAt"), "2026-03-04T05:06:07Z");
  EXPECT_EQ(v.GetString("handle"), p.Handle);
}

}  // namespace
}  // namespace zv::api

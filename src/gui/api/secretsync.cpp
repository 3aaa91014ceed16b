/*
 * Binds the secret-sync methods of the page to a provider and turns its results and errors into
 * JSON. An action goes from a lambda made by `doc` or `plain` through RunAction, which adds the
 * exception guard, the confirmation check and the time limit, to DesktopSyncActions, which reads
 * the request members and calls DesktopSync. Convert then builds the reply or tags the error with
 * its reason and code. Two methods take another way: cancelling an approval goes through
 * SecretsAPI, and the overview is read without a provider.
 */
#include "gui/api/secretsync.h"

#include <chrono>

#include "commands/secretscmd/desktop_sync.h"
#include "gui/api/vaultdocs.h"

namespace zv::api {
namespace {

using namespace std::chrono_literals;

json::Array Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return a;
}

std::string UTC(std::chrono::system_clock::time_point t) { return FormatSecretTime(t); }

// Used for SyncNow, Settle and SettleItem, so the page reads one kind of document after each of
// them. The two lists are present even when empty.
json::Value ResultDTO(const secretscmd::DesktopSyncResult& r) {
  json::Array attention;
  for (const secretscmd::DesktopAttention& a : r.Attention) {
    attention.emplace_back(json::Object{{"code", a.Code}, {"reason", a.Reason}, {"itemId", a.ItemID}});
  }
  return json::Object{{"pulled", r.Pulled},
                      {"pushed", r.Pushed},
                      {"applied", r.Applied},
                      {"attention", json::Value(std::move(attention))},
                      {"resolved", json::Value(Strings(r.Resolved))}};
}

// Lets each DesktopSync call bring its own result type and converter. The converter runs only on
// success; a failure goes through SyncActionError, so the page finds the reason and code in its
// text.
template <typename T, typename F>
Result<json::Value> Convert(Result<T> r, F to_dto) {
  if (!r.ok()) return SyncActionError(r.error());
  return to_dto(*r);
}

// Request members as the provider hands them on; the bridge has checked
// `confirmed` already.
struct Members {
  // A reference, not a copy: a Members must not outlive the request, which is why the actions make
  // it as a local.
  const json::Object& Doc;
  // Keeps the first failure only; later reads still run. An action can therefore read its members
  // in a row and test this once, before it calls d_. If `vaultId` and then `use` fail, the caller
  // hears about `vaultId`.
  Error Failed;
  // A failed read gives an empty string, so the value means nothing until Failed has been tested.
  std::string Str(std::string_view key) {
    auto v = MemberString(Doc, key);
    if (!v.ok() && !Failed) Failed = v.error();
    return v.ok() ? *v : std::string();
  }
  // False stands for a false member and for a failed read alike; only Failed tells them apart.
  bool Bool(std::string_view key) {
    auto v = MemberBool(Doc, key);
    if (!v.ok() && !Failed) Failed = v.error();
    return v.ok() && *v;
  }
  std::vector<std::string> List(std::string_view key) {
    auto v = MemberStrings(Doc, key);
    if (!v.ok() && !Failed) Failed = v.error();
    return v.ok() ? *v : std::vector<std::string>{};
  }
};

// Adapts JSON requests to DesktopSync. The one d_ serves all calls, so the handle that
// PrepareApproval gives out comes back to the same object in ConfirmApproval.
class DesktopSyncActions : public SecretsSyncActions {
 public:
  DesktopSyncActions(const std::string& home, std::function<Result<secrets::Config>()> config,
                     SecretsSyncAgentCheck check)
      : d_(home, std::move(config), std::move(check), [] { return std::chrono::system_clock::now(); }) {}

  void CancelApproval() override { d_.CancelApproval(); }

  // `handle` is the member of that name in the document from PrepareApproval, sent back by the
  // page.
  Result<json::Value> ConfirmApproval(const ctx::Context& ctx, const std::string& handle) override {
    return Convert(d_.ConfirmApproval(ctx, handle), [](const secretscmd::DesktopApproved& a) {
      return json::Value(json::Object{{"deviceId", a.DeviceID}, {"shortId", a.ShortID}, {"membershipSeq", a.MembershipSeq}});
    });
  }

  // The first of two steps: the reply carries the handle for ConfirmApproval and the time at which
  // the prompt expires.
  Result<json::Value> PrepareApproval(const ctx::Context& ctx, const std::string& code) override {
    return Convert(d_.PrepareApproval(ctx, code), DeviceApprovalToDTO);
  }

  // recoveryPassword fills Password and newPassword fills NewPassword. Both are plain strings, so
  // the compiler wouldn't notice if they were swapped.
  Result<json::Value> Recover(const ctx::Context& ctx, const json::Object& o) override {
    Members m{o, {}};
    secretscmd::DesktopRecoverRequest req;
    req.RecoveryKitFile = m.Str("recoveryKitFile");
    req.VaultID = m.Str("vaultId");
    req.Use = m.Str("use");
    req.Password = m.Str("recoveryPassword");
    req.RecoveryKey = m.Str("recoveryKey");
    req.NewPassword = m.Str("newPassword");
    req.KitPath = m.Str("kitPath");
    req.RemoveOthers = m.Bool("removeOthers");
    req.Keep = m.List("keep");
    // Must come before the call: a member that failed to decode holds a default by now, so a bad
    // `removeOthers` would be taken for false and a bad `keep` for an empty list.
    if (m.Failed) return m.Failed;
    return Convert(d_.Recover(ctx, req), [](const secretscmd::DesktopRecovered& r) {
      return json::Value(json::Object{{"vaultId", r.VaultID},
                                      {"deviceId", r.DeviceID},
                                      {"removedDevices", json::Value(Strings(r.RemovedDevices))},
                                      {"keyEpoch", r.KeyEpoch},
                                      {"itemsRestored", r.ItemsRestored},
                                      {"needsRotateCount", r.NeedsRotateCount},
                                      {"needsRotateRefs", json::Value(Strings(r.NeedsRotateRefs))},
                                      {"kitPath", r.KitPath},
                                      {"changesSent", r.ChangesSent}});
    });
  }

  Result<json::Value> RemoveDevice(const ctx::Context& ctx, const json::Object& o) override {
    Members m{o, {}};
    // Filled by position, so the order here must follow the order of the fields in
    // DesktopRemoveRequest. A braced list is evaluated from left to right, so Failed holds the
    // first bad member in this order.
    secretscmd::DesktopRemoveRequest req{m.Str("deviceId"), m.Str("reason"), m.Str("recoveryPassword"),
                                         m.Str("recoveryKey")};
    if (m.Failed) return m.Failed;
    return Convert(d_.RemoveDevice(ctx, req), [](const secretscmd::DesktopRemoved& r) {
      return json::Value(json::Object{{"deviceId", r.DeviceID},
                                      {"keyEpoch", r.KeyEpoch},
                                      {"needsRotateCount", r.NeedsRotateCount},
                                      {"needsRotateRefs", json::Value(Strings(r.NeedsRotateRefs))}});
    });
  }

  Result<json::Value> RequestSignInCode(const ctx::Context& ctx) override {
    return Convert(d_.RequestSignInCode(ctx),
                   [](const std::string& email) { return json::Value(json::Object{{"email", email}}); });
  }

  // The reply carries the old and the new device id side by side, so the page can replace the one
  // it holds.
  Result<json::Value> RotateDeviceKeys(const ctx::Context& ctx, const json::Object& o) override {
    Members m{o, {}};
    secretscmd::DesktopRotateDeviceRequest req;
    req.Password = m.Str("recoveryPassword");
    req.RecoveryKey = m.Str("recoveryKey");
    req.NewRecoveryKey = m.Bool("newRecoveryKey");
    req.KitPath = m.Str("kitPath");
    req.Resume = m.Bool("resume");
    if (m.Failed) return m.Failed;
    return Convert(d_.RotateDeviceKeys(ctx, req), [](const secretscmd::DesktopRotatedDevice& r) {
      return json::Value(json::Object{{"oldDeviceId", r.OldDeviceID},
                                      {"deviceId", r.DeviceID},
                                      {"keyEpoch", r.KeyEpoch},
                                      {"needsRotateCount", r.NeedsRotateCount},
                                      {"needsRotateRefs", json::Value(Strings(r.NeedsRotateRefs))},
                                      {"kitPath", r.KitPath}});
    });
  }

  // changePassword and newPassword are two separate members, and this layer passes both on without
  // comparing them.
  Result<json::Value> RotateRecovery(const ctx::Context& ctx, const json::Object& o) override {
    Members m{o, {}};
    secretscmd::DesktopRotateRecoveryRequest req;
    req.Password = m.Str("recoveryPassword");
    req.ChangePassword = m.Bool("changePassword");
    req.NewPassword = m.Str("newPassword");
    req.KitPath = m.Str("kitPath");
    req.Resume = m.Bool("resume");
    if (m.Failed) return m.Failed;
    return Convert(d_.RotateRecovery(ctx, req), [](const secretscmd::DesktopRotatedRecovery& r) {
      return json::Value(json::Object{{"bundleSeq", r.BundleSeq},
                                      {"membershipSeq", r.MembershipSeq},
                                      {"firstBundle", r.FirstBundle},
                                      {"kitPath", r.KitPath}});
    });
  }

  // Names the conflict by secret ref, where SettleItem takes an item id; the replies have the same
  // form. Both parameters are strings, so mind their order.
  Result<json::Value> Settle(const ctx::Context& ctx, const std::string& ref, const std::string& keep) override {
    return Convert(d_.Settle(ctx, ref, keep), ResultDTO);
  }

  Result<json::Value> SettleItem(const ctx::Context& ctx, const std::string& item, const std::string& keep) override {
    return Convert(d_.SettleItem(ctx, item, keep), ResultDTO);
  }

  // Convert needs a result to turn into a document and there is none here, so the error is tagged
  // directly.
  Error SubmitSignInCode(const ctx::Context& ctx, const std::string& code) override {
    Error err = d_.SubmitSignInCode(ctx, code);
    return err ? SyncActionError(err) : Error();
  }

  Result<json::Value> SyncNow(const ctx::Context& ctx) override { return Convert(d_.SyncNow(ctx), ResultDTO); }

 private:
  secretscmd::DesktopSync d_;
};

// The tail is written by hand in the form that SyncActionError produces, so the page can read the
// reason and code in the same way from both.
constexpr const char* kUnavailable =
    "sync actions are not available in this build; use the `zv secrets sync` commands [reason=unavailable code=1]";

// One action: the guard, the confirmation, the provider, the time limit.
Result<json::Value> RunAction(SecretsAPI& api, std::string_view name, const char* unconfirmed, bool confirmed,
                              std::chrono::seconds limit,
                              const std::function<Result<json::Value>(SecretsSyncActions&, const ctx::Context&)>& op) {
  return GuardVaultPanic<json::Value>(name, [&]() -> Result<json::Value> {
    // Tested before the provider is asked for, so an unconfirmed call doesn't create one. A null
    // text marks an action that needs no confirmation.
    if (unconfirmed != nullptr && !confirmed) return Error::New(unconfirmed);
    SecretsSyncActions* s = api.SyncActions();
    // Null means that no SyncFactory was set when the provider was first asked for.
    if (s == nullptr) return Error::New(kUnavailable);
    // The limit works through the context alone: op runs on this thread and nothing here
    // interrupts it, so a provider has to watch the context to stop in time.
    ctx::Cancellable c = ctx::WithTimeout(ctx::Context::Background(), limit);
    Result<json::Value> r = op(*s, c.ctx);
    // Ends the context as soon as op is done, instead of leaving it open until a limit of up to
    // ten minutes runs out.
    c.cancel();
    return r;
  });
}

// A missing argument or one that isn't a string gives an empty string, not an error, so methods
// without a parameter can share the wrapper of those that take one.
std::string ArgOr(const json::Array& a, size_t i) {
  return i < a.size() && a[i].is_string() ? a[i].as_string() : std::string();
}

}  // namespace

// Has the signature of SecretsSyncActionsFactory, so it can be assigned to SecretsAPI::SyncFactory
// as it is.
std::shared_ptr<SecretsSyncActions> NewSecretsSyncActions(const std::string& home,
                                                          std::function<Result<secrets::Config>()> config,
                                                          SecretsSyncAgentCheck agent_check) {
  return std::make_shared<DesktopSyncActions>(home, std::move(config), std::move(agent_check));
}

json::Value DeviceApprovalToDTO(const secretscmd::DesktopApprovalPrompt& p) {
  return json::Object{{"handle", p.Handle},
                      {"deviceId", p.DeviceID},
                      {"shortId", p.ShortID},
                      {"description", p.Description},
                      {"saysBrowser", p.SaysBrowser},
                      {"offerCode", p.OfferCode},
                      {"sas", p.SAS},
                      {"expiresAt", UTC(p.ExpiresAt)}};
}

// Puts the reason and code at the end of the message: "no answer" with the reason "offline" and
// code 3 becomes "no answer [reason=offline code=3]", and a blank reason is written as "failed".
// No error, or one of another kind, comes back unchanged.
Error SyncActionError(const Error& err) {
  if (!err) return err;
  const secretscmd::DesktopSyncError* d = secretscmd::AsDesktopSyncError(err);
  if (d == nullptr) return err;
  return Errorf("{} [reason={} code={}]", err.Message(), d->Reason.empty() ? "failed" : d->Reason, d->Code);
}

// The document has the same members whether sync is configured or not. When it isn't, whatever
// Status holds is replaced by blanks, zeros, false or empty arrays; only vaultOrigin and
// alarmReason are passed on regardless. A new member taken from Status needs the same test.
json::Value SyncOverviewToDTO(const secretsync::Overview& o) {
  const secretsync::Status& st = o.Status;
  json::Array conflicts;
  for (const secretsync::ConflictStatus& c : st.Conflicts) {
    conflicts.emplace_back(json::Object{{"itemId", c.ItemID}, {"conflictIds", json::Value(Strings(c.ConflictIDs))}});
  }
  json::Array devices;
  // thisDevice also requires that the own id is known, so two empty ids don't count as a match.
  for (const zvv1::DeviceRecord& d : o.Devices) {
    devices.emplace_back(json::Object{{"deviceId", d.DeviceID},
                                      {"shortId", secretscmd::ShortDeviceID(d.DeviceID)},
                                      {"label", ""},
                                      {"role", d.Role},
                                      {"kind", d.Kind},
                                      {"saysBrowser", false},
                                      {"thisDevice", !st.DeviceID.empty() && d.DeviceID == st.DeviceID},
                                      {"addedSeq", int64_t{0}},
                                      {"addedByRecovery", false}});
  }
  bool configured = o.Configured;
  // A blank StoreTargetField means that the target is fine. On an unconfigured host storeTargetOk
  // is false although storeTargetField is blank, so a reader has to look at `configured` first.
  return json::Object{{"configured", configured},
                      {"enabled", configured && st.Enabled},
                      {"setupState", configured ? st.SetupState : ""},
                      {"vaultId", configured ? st.VaultID : ""},
                      {"vaultOrigin", o.VaultOrigin},
                      {"deviceId", configured ? st.DeviceID : ""},
                      {"storeTargetOk", configured && st.StoreTargetField.empty()},
                      {"storeTargetField", configured ? st.StoreTargetField : ""},
                      {"cursor", configured ? st.Cursor : 0},
                      {"lastPullAt", configured ? UTC(st.LastPullAt) : ""},
                      {"lastPushAt", configured ? UTC(st.LastPushAt) : ""},
                      {"lastError", configured ? st.LastError : ""},
                      {"alarm", configured ? st.Alarm : ""},
                      {"alarmReason", o.AlarmReason},
                      {"pendingOutbox", configured ? st.PendingPushes : 0},
                      {"pendingAudit", configured ? st.PendingAudit : 0},
                      {"pendingApplies", configured ? st.PendingApplies : 0},
                      {"items", configured ? st.Items : 0},
                      {"conflicts", configured ? json::Value(std::move(conflicts)) : json::Value(json::Array{})},
                      {"quarantined", configured ? json::Value(Strings(st.Quarantined)) : json::Value(json::Array{})},
                      {"canSync", configured && o.SignIn.CanSync},
                      {"signInReason", configured ? o.SignIn.Reason : ""},
                      {"devicesVerified", configured && o.DevicesVerified},
                      {"devices", configured ? json::Value(std::move(devices)) : json::Value(json::Array{})}};
}

void AddSecretsSyncMethods(BoundObject& obj, std::shared_ptr<SecretsAPI> api) {
  auto& m = obj.Methods;
  // A request-document action: `unconfirmed` is its refusal text.
  auto doc = [api](const char* name, const char* unconfirmed, std::chrono::seconds limit,
                   std::function<Result<json::Value>(SecretsSyncActions&, const ctx::Context&, const json::Object&)>
                       op) {
    // `name` and `unconfirmed` are kept as bare pointers for as long as the method is bound, so
    // pass string literals.
    return [api, name, unconfirmed, limit, op](const json::Array& a) -> Result<json::Value> {
      ZV_ASSIGN_OR_RETURN(const json::Object* req, RequestArg(a, 0, name));
      ZV_ASSIGN_OR_RETURN(bool confirmed, MemberBool(*req, "confirmed"));
      // Capturing by reference works because RunAction calls this before it returns.
      return RunAction(*api, name, unconfirmed, confirmed, limit,
                       [&](SecretsSyncActions& s, const ctx::Context& c) { return op(s, c, *req); });
    };
  };
  // For actions with at most one string argument and no confirmation: the null text makes
  // RunAction skip that check.
  auto plain = [api](const char* name, std::chrono::seconds limit,
                     std::function<Result<json::Value>(SecretsSyncActions&, const ctx::Context&, std::string)> op) {
    return [api, name, limit, op](const json::Array& a) -> Result<json::Value> {
      std::string arg = ArgOr(a, 0);
      return RunAction(*api, name, nullptr, true, limit,
                       [&](SecretsSyncActions& s, const ctx::Context& c) { return op(s, c, arg); });
    };
  };
  m["SyncSecretsNow"] = plain("SyncSecretsNow", 120s, [](SecretsSyncActions& s, const ctx::Context& c, std::string) {
    return s.SyncNow(c);
  });
  // Settling by ref and by item are separate methods that differ in the member that names the
  // conflict; `keep` says in both which value stays.
  m["SettleSecretsSyncConflict"] = doc(
      "SettleSecretsSyncConflict",
      "settling a conflict overwrites the other values; confirm the choice first [reason=confirmation_required "
      "code=2]",
      120s, [](SecretsSyncActions& s, const ctx::Context& c, const json::Object& o) -> Result<json::Value> {
        // Settle takes strings, not the document, so the members are read here, and one that fails
        // to decode ends the action before Settle is called.
        ZV_ASSIGN_OR_RETURN(std::string ref, MemberString(o, "ref"));
        ZV_ASSIGN_OR_RETURN(std::string keep, MemberString(o, "keep"));
        return s.Settle(c, ref, keep);
      });
  m["SettleSecretsSyncItem"] = doc(
      "SettleSecretsSyncItem",
      "settling a conflict overwrites the other values; confirm it first [reason=confirmation_required code=2]", 120s,
      [](SecretsSyncActions& s, const ctx::Context& c, const json::Object& o) -> Result<json::Value> {
        ZV_ASSIGN_OR_RETURN(std::string item, MemberString(o, "itemId"));
        ZV_ASSIGN_OR_RETURN(std::string keep, MemberString(o, "keep"));
        return s.SettleItem(c, item, keep);
      });
  // Preparing and confirming are separate calls, each with its own 120 seconds, so the time the
  // user spends comparing between them isn't counted.
  m["PrepareSecretsDeviceApproval"] =
      plain("PrepareSecretsDeviceApproval", 120s,
            [](SecretsSyncActions& s, const ctx::Context& c, std::string code) { return s.PrepareApproval(c, code); });
  m["ConfirmSecretsDeviceApproval"] =
      plain("ConfirmSecretsDeviceApproval", 120s, [](SecretsSyncActions& s, const ctx::Context& c, std::string h) {
        return s.ConfirmApproval(c, h);
      });
  // Doesn't go through RunAction: without a provider there is nothing to cancel, and the call
  // still succeeds instead of reporting that sync is unavailable.
  m["CancelSecretsDeviceApproval"] = [api](const json::Array&) -> Result<json::Value> {
    api->CancelSecretsDeviceApproval();
    return json::Value();
  };
  // The document is passed on whole, `confirmed` included; RemoveDevice reads just its own four
  // members from it.
  m["RemoveSecretsSyncDevice"] =
      doc("RemoveSecretsSyncDevice",
          "removing a device rotates the vault key; confirm the removal first [reason=confirmation_required code=2]",
          120s, [](SecretsSyncActions& s, const ctx::Context& c, const json::Object& o) { return s.RemoveDevice(c, o); });
  // The string that `plain` supplies is ignored, as the request has no argument. The code the user
  // receives goes to SubmitSecretsSyncSignInCode.
  m["RequestSecretsSyncSignInCode"] =
      plain("RequestSecretsSyncSignInCode", 120s,
            [](SecretsSyncActions& s, const ctx::Context& c, std::string) { return s.RequestSignInCode(c); });
  m["SubmitSecretsSyncSignInCode"] =
      plain("SubmitSecretsSyncSignInCode", 120s,
            [](SecretsSyncActions& s, const ctx::Context& c, std::string code) -> Result<json::Value> {
              // SubmitSignInCode gives only an Error, so success becomes an empty value to fit the
              // signature that `plain` expects.
              if (Error err = s.SubmitSignInCode(c, code); err) return err;
              return json::Value();
            });
  // This method, the device key rotation and the recovery get 600 seconds, five times the limit of
  // the other actions.
  m["RotateSecretsRecoveryKey"] = doc(
      "RotateSecretsRecoveryKey",
      "a new recovery key makes the current recovery kit stop working; confirm it first "
      "[reason=confirmation_required code=2]",
      600s, [](SecretsSyncActions& s, const ctx::Context& c, const json::Object& o) { return s.RotateRecovery(c, o); });
  m["RotateSecretsDeviceKeys"] = doc(
      "RotateSecretsDeviceKeys",
      "rotating this device's keys rotates the vault key on every device; confirm it first "
      "[reason=confirmation_required code=2]",
      600s, [](SecretsSyncActions& s, const ctx::Context& c, const json::Object& o) { return s.RotateDeviceKeys(c, o); });
  m["RecoverSecretsSyncVault"] = doc(
      "RecoverSecretsSyncVault",
      "recovery issues a new recovery kit and, by default, removes the other devices; confirm it first "
      "[reason=confirmation_required code=2]",
      600s, [](SecretsSyncActions& s, const ctx::Context& c, const json::Object& o) { return s.Recover(c, o); });
  // Needs no provider and creates none, so the overview can be read where the actions are
  // unavailable. The context is the background one, so no time limit applies here, and the
  // configuration is passed as a getter over the replaceable Config.
  m["GetSecretsSyncOverview"] = [api](const json::Array&) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(secretsync::Overview o, secretsync::ReadOverview(ctx::Context::Background(), api->Home(),
                                                                         [api] { return api->Config(); }));
    return SyncOverviewToDTO(o);
  };
}

}  // namespace zv::api

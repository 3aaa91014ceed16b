/*
 * Turns a failure of a sync command into one labelled error with an exit code, a reason and the
 * server's code. ClassifySyncError lets a finished error through; otherwise SyncExitFor picks the
 * exit, SyncError adds the command name and Build attaches payload and abilities. Many failures
 * are recognised by exact message text, so rewording one where it is raised changes its exit here.
 * AttentionExit reports a run that finished with open items, and HoldAttention sets that outcome
 * aside. The presenter slot is shared and read at each Build, so errors built while it is unset
 * lack what it adds.
 */
#include "secrets/secretsync/syncerror.h"

#include <fmt/format.h>

#include <map>
#include <vector>

#include "platform/fsutil/errors.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/status.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::secretsync {

namespace {

// Whether some error of the chain has exactly this message.
bool Holds(const Error& err, std::string_view text) {
  return errors::Walk(err, [&](const Error& e) { return e.Message() == text; });
}
bool HoldsAny(const Error& err, std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts)
    if (Holds(err, t)) return true;
  return false;
}

// Any one of the texts selects the rule. An empty reason is allowed: the error then carries the
// exit code alone.
struct Rule {
  std::vector<std::string_view> texts;  // NOLINT(readability-identifier-naming)
  int code;                             // NOLINT(readability-identifier-naming)
  const char* reason;                   // NOLINT(readability-identifier-naming)
};

// The engine's fixed failures, in the order they are tried.
const std::vector<Rule>& EngineRules() {
  static const std::vector<Rule> rules = {
      {{"secretsync: sync is not enabled", "secretsync: sync setup is incomplete; resume it",
        "secretsync: there is no sync setup to resume"},
       10,
       "not_enabled"},
      {{"secretsync: sync is already enabled"}, 4, ""},
      {{"secretsync: the vault server has sync turned off"}, 11, "server_disabled"},
      {{"secretsync: the vault membership kept changing during the pull; retry",
        "lockhome: home directory is locked by another Zolvane process"},
       11,
       "busy"},
      {{"secretsync: this device was removed from the vault"}, 14, "device_removed"},
      {{"secretsync: the vault server refused a write over quota"}, 1, "quota"},
      {{"secretsync: the vault server did not publish a required limit"}, 1,
       "protocol_unsupported"},
      {{"secretsync: too many deletions in one cycle; nothing was pushed"}, 12,
       "mass_delete_blocked"},
      {{"secretsync: the vault server refused a record"}, 12, "push_refused"},
      {{"secretsync: the secret has changes not yet sent; sync, then settle"}, 12,
       "settle_pending"},
      {{"secretsync: this device holds no vault key for the needed key epoch"}, 12,
       "rekey_pending"},
      {{"secretsync: invalid options"}, 2, ""},
  };
  return rules;
}

// Tried after EngineRules. The long texts are adjacent literals joined into one string, so the
// space at each break is part of the match.
const std::vector<Rule>& DeviceRules() {
  static const std::vector<Rule> rules = {
      {{"secretsync: a device join or recovery did not finish; run it again"}, 10,
       "enrollment_incomplete"},
      {{"secretsync: a device key rotation was stopped; resume it first",
        "secretsync: a recovery-key rotation was stopped; resume it first"},
       4,
       "operation_pending"},
      {{"secretsync: that device is or was already a member of this vault",
        "secretsync: this recovery already turned sync on here; run `zv secrets sync recover` again "
        "to finish it"},
       4,
       ""},
      {{"secretsync: the enrollment code is malformed",
        "secretsync: the offer code does not match this device's join request",
        "secretsync: the device id prefix matches more than one device",
        "secretsync: this device cannot remove itself; remove it from another device",
        "secretsync: member accounts exist only in shared vaults; this vault is not shared",
        "secretsync: only a human owner device can change vault membership",
        "secretsync: this device cannot remove its own account; remove it from a device of "
        "another owner account",
        "secretsync: the vault needs another owner account with a human device before this one "
        "can be demoted"},
       2,
       ""},
      {{"secretsync: no current device matches that id",
        "secretsync: that account is not a member of this vault",
        "secretsync: there is no join request in progress; run devices add again",
        "secretsync: there is no stopped operation to resume",
        "secretsync: the vault server holds no recovery bundle",
        "secretsync: there is no recovery in progress on this device"},
       3,
       ""},
      {{"secretsync: another device replaced the recovery bundle, so a recovery kit shown for "
        "this change is not in effect; run the command again with the kit in effect"},
       11,
       "busy"},
      {{"secretsync: the confirmation code does not match",
        "secretsync: the device was not added before the wait ended",
        "secretsync: the recovery password or recovery key is wrong",
        "secretsync: the pending recovery rotation is out of date and was dropped, so the "
        "recovery kit it showed is not in effect; run it again",
        "secretsync: there are changes not yet sent; sync first",
        "secretsync: the recovery bundle predates the vault's current key; finish the stopped "
        "removal on a device that still syncs (`zv secrets devices remove --resume`), then "
        "recover again; if no device still syncs, this bundle cannot recover the vault"},
       1,
       ""},
  };
  return rules;
}

// Rule order decides, not depth in the chain: each text is looked for through the whole chain
// before the next is tried, so an inner error matching an early rule beats an outer one matching a
// later rule.
const Rule* FirstRule(const std::vector<Rule>& rules, const Error& err) {
  for (const Rule& r : rules)
    for (std::string_view t : r.texts)
      if (Holds(err, t)) return &r;
  return nullptr;
}

// The payload lets AsSyncFailure find the failure later, while the abilities carry what is shown
// and the exit code.
Error Build(std::string message, SyncFailure f, std::vector<Error> causes) {
  Error e = Error::Typed(std::move(message), f, std::move(causes));
  errors::Abilities a;
  a.exit_code = f.code;
  a.suppress_box = f.quiet;
  a.sync = errors::SyncInfo{f.reason, f.serverCode};
  // The presenter runs after the defaults are set and gets them by reference, so it can replace
  // the exit code or the quiet mark as well as add to them. The error it sees does not have the
  // abilities yet.
  if (const SyncErrorPresenter& present = SyncErrorPresenterSlot()) present(e, f, a);
  return e.WithAbilities(a);
}

}  // namespace

SyncErrorPresenter& SyncErrorPresenterSlot() {
  // Created on first use, so the slot can be filled during static initialisation of another file.
  static SyncErrorPresenter present;
  return present;
}

Error SyncError(std::string_view command, int code, std::string reason, const Error& cause,
                std::string server_code) {
  // A cause this command already labelled (an agent refusal, a checked
  // vault origin) keeps its one label.
  std::string message = cause.Message();
  // The size test keeps the second compare inside the string and asks for at least the two
  // characters ": " after the command. With command "sync", "sync: offline" counts as labelled,
  // but "syncing: offline" does not, because "in" follows the first four letters.
  const bool labelled = message.size() > command.size() + 1 && message.compare(0, command.size(), command) == 0 &&
                        message.compare(command.size(), 2, ": ") == 0;
  // The original stays on as the cause even when its text is reused, so later searches of the
  // chain still find its type.
  return Build(labelled ? std::move(message) : fmt::format("{}: {}", command, message),
               SyncFailure{code, std::move(reason), std::move(server_code), false}, {cause});
}

Error SyncErrorText(std::string_view command, int code, std::string reason, std::string text) {
  return SyncError(command, code, std::move(reason), Error::New(std::move(text)));
}

const SyncFailure* AsSyncFailure(const Error& err) { return errors::As<SyncFailure>(err); }

// The order is by type, not by depth: a vault refusal anywhere in the chain is preferred to a
// token refusal that wraps it.
std::string ServerCodeOf(const Error& err) {
  if (const auto* api = zvvhttp::AsAPIError(err)) return api->Code;
  if (const auto* tok = zvvhttp::AsTokenError(err)) return tok->Code;
  if (const auto* dev = zvvhttp::AsDeviceSessionError(err)) return dev->Code;
  return "";
}

// SyncExitFor asks this only when zvvhttp gives no reason, and turns a yes into exit 5.
bool IsLocalStorageError(const Error& err) {
  static const std::initializer_list<std::string_view> kTexts = {
      "keystore: no device keys",
      "keystore: stored keys do not match the pinned keystore",
      "keystore: stored keys cannot be read",
      "keystore: invalid key material",
      "keystore: invalid configuration",
      "keystore: not a keystore backend",
      "syncstate: unsupported sync database schema",
      "syncstate: unsafe sync state path",
      "syncstate: invalid input",
      "secrets: index file is corrupt",
      "secrets: unknown backend",
      "secrets: vault is older than the last one recorded for this host",
      "secretsync: the recovery kit could not be written; nothing was uploaded",
      "secretsync: sync config is unreadable",
      "secretsync: sync state is corrupt; purge it and re-enroll",
  };
  if (HoldsAny(err, kTexts)) return true;
  return errors::As<fsutil::PathError>(err) != nullptr;
}

// The order of the tests is the priority when a chain matches several. Alarms come first, so a
// verification alarm is never reported as a milder failure it wraps or is wrapped in.
SyncExit SyncExitFor(const Error& err) {
  if (const auto* alarm = AsAlarmError(err)) {
    std::string reason = AlarmReason(alarm->Code);
    // An alarm code without a reason of its own still gets the reason "alarm", so exit 13 always
    // comes with one.
    return {13, reason.empty() ? "alarm" : reason, ""};
  }
  if (errors::As<StoreTargetError>(err)) return {2, "store_target_changed", ""};
  if (const Rule* r = FirstRule(EngineRules(), err)) return {r->code, r->reason, ""};
  if (const Rule* r = FirstRule(DeviceRules(), err)) return {r->code, r->reason, ""};
  if (HoldsAny(err, {"secretsync: the secret is not synced",
                     "secretsync: the secret has no open conflict",
                     "secretsync: the secret has no such conflict branch"}))
    return {3, "", ""};
  if (Holds(err, "secrets: no terminal to enter the vault passphrase on")) return {7, "", ""};
  // Tested before ReasonOf, so a cancelled or timed-out run ends with 1 and no reason, whatever
  // reason the request error might give.
  if (errors::Is(err, errors::ErrCanceled()) || errors::Is(err, errors::ErrDeadlineExceeded()))
    return {1, "", ""};
  std::string reason = zvvhttp::ReasonOf(err);
  if (reason.empty()) {
    if (IsLocalStorageError(err)) return {5, "", ""};
    return {1, "", ServerCodeOf(err)};
  }
  // A reason not listed below keeps exit 1 but is still passed on. For example "rate_limited"
  // gives 11 and "token_refused" gives 14, both with the server's code.
  int code = 1;
  if (reason == "busy" || reason == "offline" || reason == "rate_limited" ||
      reason == "server_disabled")
    code = 11;
  else if (reason == "not_logged_in" || reason == "token_refused" || reason == "device_removed" ||
           reason == "session_without_sid" || reason == "recovery_needs_email_sign_in")
    code = 14;
  return {code, reason, ServerCodeOf(err)};
}

Error ClassifySyncError(std::string_view command, const Error& err) {
  if (!err) return {};
  // Makes a second call harmless: the exit and label given first are kept, even if the second call
  // names another command. For a fresh error, "secretsync: invalid options" under command "pull"
  // becomes "pull: secretsync: invalid options" with exit 2 and no reason.
  if (AsSyncFailure(err) || errors::ExitCode(err)) return err;
  SyncExit x = SyncExitFor(err);
  return SyncError(command, x.code, x.reason, err, x.serverCode);
}

Error AttentionExit(std::string_view command, const Report& report) {
  if (!report.NeedsAttention()) return {};
  // The number is only a rank for choosing the reason; the exit code is 12 whatever wins.
  static const std::map<std::string, std::pair<int, const char*>, std::less<>> kRanks = {
      {"conflict", {5, "conflicts_open"}},
      {"rekey_pending", {4, "rekey_pending"}},
      {"item_quarantined", {3, "item_quarantined"}},
      {"mass_delete_blocked", {2, "mass_delete_blocked"}},
  };
  int best = 0;
  std::string reason;
  for (const auto& a : report.Attention) {
    auto it = kRanks.find(a.Code);
    // A code outside the table ranks 1, below the listed ones, and is reported as "attention".
    int rank = it == kRanks.end() ? 1 : it->second.first;
    // The strict comparison keeps the first of equal ranks. With item_quarantined (3) followed by
    // conflict (5), the reason ends as "conflicts_open"; in the other order the 3 does not replace
    // the 5.
    if (rank > best) {
      best = rank;
      reason = it == kRanks.end() ? "attention" : it->second.second;
    }
  }
  return Build(fmt::format("{}: finished with items that need attention", command),
               SyncFailure{12, reason, "", true}, {});
}

Error HoldAttention(const Error& classified, Error& held) {
  // Only the exit code is tested, so a failure such as "push_refused", which also has 12, is held
  // too. On the other paths held is left untouched.
  if (!classified || SyncExitCode(classified) != 12) return classified;
  held = Quietly(classified);
  return {};
}

// Rebuilds the error instead of changing it, so the presenter runs again and sees quiet set.
Error Quietly(const Error& err) {
  Error found;
  errors::Walk(err, [&](const Error& e) {
    // Looks at the node's own payload, because errors::As would also succeed on a wrapper, and the
    // wrapper's message would then be taken for the sync error's.
    if (e.node()->payload_type && *e.node()->payload_type == typeid(SyncFailure)) {
      found = e;
      return true;
    }
    return false;
  });
  if (!found) return err;
  SyncFailure f = *AsSyncFailure(found);
  f.quiet = true;
  // Goes straight to Build, since the message already has its label, and hands over the old causes
  // so the chain below stays searchable.
  return Build(found.Message(), f, found.Causes());
}

int SyncExitCode(const Error& err) { return errors::ExitCode(err).value_or(1); }

}  // namespace zv::secretsync

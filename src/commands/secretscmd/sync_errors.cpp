#include "commands/secretscmd/sync_errors.h"

#include <fmt/format.h>

#include <map>
#include <vector>

#include "base/strutil/strutil.h"
#include "cli/render/error_envelope.h"
#include "platform/fsutil/errors.h"
#include "platform/lockhome/lockhome.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/status.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::secretscmd {

namespace {

using Table = std::map<std::string, SyncGuidance, std::less<>>;

constexpr const char* kStatusNext = "Run `zv secrets sync status` to see what needs attention.";
constexpr const char* kLoginNext = "Run `zv login`, then re-run this command.";
constexpr const char* kWaitNext = "Wait a moment, then re-run this command.";
constexpr const char* kLaterNext = "Try again later.";
constexpr const char* kStartOverNext =
    "Set sync up again on this device: `zv secrets sync disable --purge --yes`, then `zv secrets "
    "sync enable`. Local secrets stay.";

const Table& ServerTable() {
  static const Table t = {
      {"device_conflict",
       {"this device's sync key is registered to a different Zolvane account than the one you are "
        "signed in to",
        "Sign in with the account that set up sync on this computer (`zv login --email <email>`), "
        "or start sync over for the current account: `zv secrets sync disable --purge --yes`, then "
        "`zv secrets sync enable`. Local secrets stay."}},
      {"device_mismatch",
       {"the current sign-in belongs to a different sync key than this device's", kLoginNext}},
      {"device_limit",
       {"this account already has the most vault devices it allows",
        "Remove an unused device with `zv secrets devices list` and `zv secrets devices remove "
        "<device-prefix>`, then re-run this command."}},
      {"device_revoked",
       {"this device's sync key was revoked in your Zolvane account", kStartOverNext}},
      {"not_authenticated", {"the registry says your sign-in has ended", kLoginNext}},
      {"stale_request",
       {"the registry refused the vault token request as outside its time window",
        "Check that this computer's clock is correct, then re-run this command."}},
      {"invalid_signature",
       {"the server refused this device's request signature",
        "Update zv (`zv update`), then re-run this command. Run `zv secrets sync status` to see "
        "what needs attention."}},
      {"unauthorized",
       {"the vault server refused this device's request, even with a freshly issued token (the "
        "vault server restarted moments ago, the sign-in or device was revoked, or this "
        "computer's clock is off)",
        "Wait a minute and re-run this command. If it still fails, check that this computer's "
        "clock is correct, run `zv login`, then re-run it."}},
      {"forbidden", {"the vault server refused this device's access", kStatusNext}},
      {"sync_disabled", {"vault sync is turned off on the server", kLaterNext}},
      {"not_found", {"vault sync is turned off on this registry", kLaterNext}},
      {"vault_unavailable", {"vault sync is temporarily unavailable on the registry", kWaitNext}},
  };
  return t;
}

const Table& ReasonTable() {
  static const Table t = {
      {"offline",
       {"the vault server or the registry could not be reached",
        "Check the network connection, then re-run this command."}},
      {"server_disabled", {"vault sync is turned off on the server", kLaterNext}},
      {"rate_limited", {"the server is rate limiting this device", kWaitNext}},
      {"busy", {"the vault server or the registry is busy", kWaitNext}},
      {"quota",
       {"the vault is over its storage quota",
        "Remove secrets you no longer need, then re-run this command."}},
      {"protocol_unsupported",
       {"the server answered in a form this zv version does not understand",
        "Update zv (`zv update`), then re-run this command."}},
      // The article is kept as the texts other tools quote it.
      {"not_logged_in", {"sync needs an Zolvane sign-in", kLoginNext}},
      {"token_refused",
       {"the registry or vault server refused this device's vault token", kLoginNext}},
      {"device_removed", {"this device was removed from the vault", kStartOverNext}},
      {"not_enabled",
       {"sync is not set up on this device",
        "Run `zv secrets sync enable` to set sync up on this device."}},
      {"enrollment_incomplete",
       {"this device's enrollment did not finish", "Run `zv secrets devices add` to finish it."}},
      {"store_target_changed", {"the secrets store this device syncs has changed", kStatusNext}},
      {"conflicts_open", {"conflicting changes need a decision", kStatusNext}},
      {"rekey_pending", {"the vault key is being rotated", kStatusNext}},
      {"mass_delete_blocked",
       {"a sync that would delete many secrets was held back", kStatusNext}},
      {"push_refused", {"the server refused local changes", kStatusNext}},
      {"settle_pending", {"an earlier sync has not settled yet", kWaitNext}},
      {"item_quarantined",
       {"an item failed its integrity check and was set aside", kStatusNext}},
      {"operation_pending", {"another device operation is still in progress", kStatusNext}},
  };
  return t;
}

// The keystore names the remedy for keys the index lists but the keychain
// lost; the guidance adds the way back.
bool KeysIndexedButMissing(const Error& err) {
  return errors::Walk(err, [](const Error& e) {
    return e.Message().find("is indexed but missing") != std::string::npos;
  });
}
constexpr const char* kKeysMissingNext =
    "Start sync over on this device: `zv secrets sync disable --purge`, then enrol it again "
    "(`zv secrets sync enable`, or `zv secrets devices add` when the account already syncs "
    "elsewhere). Local secrets stay.";

// Whether some error of the chain has exactly this message.
bool Holds(const Error& err, std::string_view text) {
  return errors::Walk(err, [&](const Error& e) { return e.Message() == text; });
}
bool HoldsAny(const Error& err, std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts)
    if (Holds(err, t)) return true;
  return false;
}

struct Rule {
  std::vector<std::string_view> texts;
  int code;
  const char* reason;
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

const Rule* FirstRule(const std::vector<Rule>& rules, const Error& err) {
  for (const Rule& r : rules)
    for (std::string_view t : r.texts)
      if (Holds(err, t)) return &r;
  return nullptr;
}

// The frame's message words, over the message without the vault client's
// package name, whose "http" would make every sign-in failure a network one.
std::string WordCode(const Error& err) {
  std::string text = strutil::ToLower(err.Message());
  for (size_t at; (at = text.find("zvvhttp: ")) != std::string::npos;) text.erase(at, 9);
  for (const render::ClassificationRule& rule : render::ClassificationRules())
    for (const std::string& w : rule.words)
      if (text.find(w) != std::string::npos) return rule.code;
  return render::kCodeUnknown;
}

Error Build(std::string message, SyncFailure f, std::vector<Error> causes);

std::string SummaryOf(const Error& err, const SyncFailure& f) {
  auto g = GuidanceFor(err, f);
  if (!g) return "";
  std::string command = CommandOfMessage(err.Message());
  if (!f.serverCode.empty()) return fmt::format("{}: {} ({}).", command, g->cause, f.serverCode);
  return fmt::format("{}: {}.", command, g->cause);
}

Error Build(std::string message, SyncFailure f, std::vector<Error> causes) {
  Error e = Error::Typed(std::move(message), f, std::move(causes));
  errors::Abilities a;
  a.exit_code = f.code;
  a.json_error_code = SyncJSONErrorCode(e, f);
  a.suppress_box = f.quiet;
  a.sync = errors::SyncInfo{f.reason, f.serverCode};
  a.public_summary = SummaryOf(e, f);
  auto g = GuidanceFor(e, f);
  a.public_hint = g ? g->next : std::string();
  return e.WithAbilities(a);
}

}  // namespace

Error SyncError(std::string_view command, int code, std::string reason, const Error& cause,
                std::string server_code) {
  // A cause this command already labelled (an agent refusal, a checked
  // vault origin) keeps its one label.
  std::string message = cause.Message();
  const bool labelled = message.size() > command.size() + 1 && message.compare(0, command.size(), command) == 0 &&
                        message.compare(command.size(), 2, ": ") == 0;
  return Build(labelled ? std::move(message) : fmt::format("{}: {}", command, message),
               SyncFailure{code, std::move(reason), std::move(server_code), false}, {cause});
}

Error SyncErrorText(std::string_view command, int code, std::string reason, std::string text) {
  return SyncError(command, code, std::move(reason), Error::New(std::move(text)));
}

const SyncFailure* AsSyncFailure(const Error& err) { return errors::As<SyncFailure>(err); }

std::string ServerCodeOf(const Error& err) {
  if (const auto* api = zvvhttp::AsAPIError(err)) return api->Code;
  if (const auto* tok = zvvhttp::AsTokenError(err)) return tok->Code;
  if (const auto* dev = zvvhttp::AsDeviceSessionError(err)) return dev->Code;
  return "";
}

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

SyncExit SyncExitFor(const Error& err) {
  if (const auto* alarm = secretsync::AsAlarmError(err)) {
    std::string reason = secretsync::AlarmReason(alarm->Code);
    return {13, reason.empty() ? "alarm" : reason, ""};
  }
  if (errors::As<secretsync::StoreTargetError>(err)) return {2, "store_target_changed", ""};
  if (const Rule* r = FirstRule(EngineRules(), err)) return {r->code, r->reason, ""};
  if (const Rule* r = FirstRule(DeviceRules(), err)) return {r->code, r->reason, ""};
  if (HoldsAny(err, {"secretsync: the secret is not synced",
                     "secretsync: the secret has no open conflict",
                     "secretsync: the secret has no such conflict branch"}))
    return {3, "", ""};
  if (Holds(err, "secrets: no terminal to enter the vault passphrase on")) return {7, "", ""};
  if (errors::Is(err, errors::ErrCanceled()) || errors::Is(err, errors::ErrDeadlineExceeded()))
    return {1, "", ""};
  std::string reason = zvvhttp::ReasonOf(err);
  if (reason.empty()) {
    if (IsLocalStorageError(err)) return {5, "", ""};
    return {1, "", ServerCodeOf(err)};
  }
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
  if (AsSyncFailure(err) || errors::ExitCode(err)) return err;
  SyncExit x = SyncExitFor(err);
  return SyncError(command, x.code, x.reason, err, x.serverCode);
}

Error AttentionExit(std::string_view command, const secretsync::Report& report) {
  if (!report.NeedsAttention()) return {};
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
    int rank = it == kRanks.end() ? 1 : it->second.first;
    if (rank > best) {
      best = rank;
      reason = it == kRanks.end() ? "attention" : it->second.second;
    }
  }
  return Build(fmt::format("{}: finished with items that need attention", command),
               SyncFailure{12, reason, "", true}, {});
}

Error HoldAttention(const Error& classified, Error& held) {
  if (!classified || SyncExitCode(classified) != 12) return classified;
  held = Quietly(classified);
  return {};
}

Error Quietly(const Error& err) {
  Error found;
  errors::Walk(err, [&](const Error& e) {
    if (e.node()->payload_type && *e.node()->payload_type == typeid(SyncFailure)) {
      found = e;
      return true;
    }
    return false;
  });
  if (!found) return err;
  SyncFailure f = *AsSyncFailure(found);
  f.quiet = true;
  return Build(found.Message(), f, found.Causes());
}

int SyncExitCode(const Error& err) { return errors::ExitCode(err).value_or(1); }

Error EmitSyncError(render::Renderer& r, const flags::UniversalFlags& uf, std::string_view command,
                    const Error& err) {
  Error classified = ClassifySyncError(command, err);
  if (!classified) return classified;
  const SyncFailure* f = AsSyncFailure(classified);
  if (uf.JSON && !(f && f->quiet)) r.Error(classified);
  return classified;
}

std::optional<SyncGuidance> GuidanceFor(const Error& err, const SyncFailure& f) {
  if (zvvhttp::AsDeviceSessionError(err)) return std::nullopt;
  if (auto it = ServerTable().find(f.serverCode); !f.serverCode.empty() && it != ServerTable().end())
    return it->second;
  if (auto it = ReasonTable().find(f.reason); !f.reason.empty() && it != ReasonTable().end())
    return it->second;
  if (KeysIndexedButMissing(err))
    return SyncGuidance{"this device's sync keys are listed but cannot be read", kKeysMissingNext};
  return std::nullopt;
}

std::string CommandOfMessage(std::string_view message) {
  size_t at = message.find(": ");
  return std::string(at == std::string_view::npos ? message : message.substr(0, at));
}

std::string SyncJSONErrorCode(const Error& err, const SyncFailure& f) {
  switch (f.code) {
    case 2:
    case 10: return render::kCodeValidationFailed;
    case 3: return render::kCodeNotFound;
    case 4:
    case 12: return render::kCodeConflict;
    case 5: return "internal_error";
    case 6:
    case 13: return render::kCodeSecurityViolation;
    case 11:
      if (f.reason == "rate_limited") return render::kCodeRateLimited;
      if (errors::Is(err, lockhome::ErrLocked())) return "lock_held";
      return render::kCodeNetworkError;
    default: return WordCode(err);
  }
}

}  // namespace zv::secretscmd

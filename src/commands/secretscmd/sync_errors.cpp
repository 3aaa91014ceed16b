/*
 * Turns a sync failure into what the user reads: a plain cause, a next step and a JSON error code.
 * Two fixed tables hold the wording, one keyed by the server's code and one by the failure's
 * reason, and GuidanceFor decides which row applies. Present copies the results into an error's
 * abilities and is handed to the secretsync layer through a slot filled during static
 * initialization, so that layer can show errors without calling this one by name. Command code
 * enters through EmitSyncError, which classifies first, because the guidance and the code both
 * depend on the SyncFailure that classification yields.
 */
#include "commands/secretscmd/sync_errors.h"

#include <fmt/format.h>

#include <map>
#include <vector>

#include "base/strutil/strutil.h"
#include "cli/render/error_envelope.h"
#include "platform/lockhome/lockhome.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::secretscmd {

namespace {

using Table = std::map<std::string, SyncGuidance, std::less<>>;

// Next steps shared by several rows, so one remedy reads the same wherever it is given. As
// constexpr pointers they are ready before static initialization runs code.
constexpr const char* kStatusNext = "Run `zv secrets sync status` to see what needs attention.";
constexpr const char* kLoginNext = "Run `zv login`, then re-run this command.";
constexpr const char* kWaitNext = "Wait a moment, then re-run this command.";
constexpr const char* kLaterNext = "Try again later.";
constexpr const char* kStartOverNext =
    "Set sync up again on this device: `zv secrets sync disable --purge --yes`, then `zv secrets "
    "sync enable`. Local secrets stay.";

// Keyed by the code the server sent. The table is built on the first call, so a lookup made while
// other static objects are still being set up finds it complete.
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

// Keyed by the failure's own reason, and consulted only when the server code has no row. A server
// code of device_revoked with the reason token_refused therefore tells the user to start over, not
// just to log in.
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
  // The match is on wording, so this phrase must stay equal to the one in the message that reports
  // the lost keys. If the two drift apart, GuidanceFor finds no advice for the case.
  return errors::Walk(err, [](const Error& e) {
    return e.Message().find("is indexed but missing") != std::string::npos;
  });
}
constexpr const char* kKeysMissingNext =
    "Start sync over on this device: `zv secrets sync disable --purge`, then enrol it again "
    "(`zv secrets sync enable`, or `zv secrets devices add` when the account already syncs "
    "elsewhere). Local secrets stay.";

// The frame's message words, over the message without the vault client's
// package name, whose "http" would make every sign-in failure a network one.
std::string WordCode(const Error& err) {
  std::string text = strutil::ToLower(err.Message());
  // The 9 is the length of "zvvhttp: ", and each occurrence goes: "sync: zvvhttp: denied" becomes
  // "sync: denied". The text is lower case by now, so the prefix matches however it was written.
  for (size_t at; (at = text.find("zvvhttp: ")) != std::string::npos;) text.erase(at, 9);
  // The first rule with a matching word wins, so the order of the rules decides for a message that
  // fits several. Words are compared with lowered text, so one holding a capital letter could not
  // match.
  for (const render::ClassificationRule& rule : render::ClassificationRules())
    for (const std::string& w : rule.words)
      if (text.find(w) != std::string::npos) return rule.code;
  return render::kCodeUnknown;
}

// Empty when there is no guidance. Otherwise a message "secrets sync enable: refused" with the
// server code device_limit gives "secrets sync enable: this account already has the most vault
// devices it allows (device_limit)." The server code is appended even when the cause came from the
// reason table.
std::string SummaryOf(const Error& err, const SyncFailure& f) {
  auto g = GuidanceFor(err, f);
  if (!g) return "";
  std::string command = CommandOfMessage(err.Message());
  if (!f.serverCode.empty()) return fmt::format("{}: {} ({}).", command, g->cause, f.serverCode);
  return fmt::format("{}: {}.", command, g->cause);
}

// Its signature must fit the presenter slot. Without guidance both the summary and the hint are
// empty strings, while the JSON code is still set.
void Present(const Error& e, const SyncFailure& f, errors::Abilities& a) {
  a.json_error_code = SyncJSONErrorCode(e, f);
  a.public_summary = SummaryOf(e, f);
  auto g = GuidanceFor(e, f);
  a.public_hint = g ? g->next : std::string();
}

// Every binary that holds the sync commands shows their errors this way
// from its start.
[[maybe_unused]] const bool kPresenterInstalled = (InstallSyncErrorPresenter(), true);

}  // namespace

void InstallSyncErrorPresenter() { secretsync::SyncErrorPresenterSlot() = Present; }

Error EmitSyncError(render::Renderer& r, const flags::UniversalFlags& uf, std::string_view command,
                    const Error& err) {
  Error classified = ClassifySyncError(command, err);
  // An Error that tests false means success, so there is nothing to write.
  if (!classified) return classified;
  const SyncFailure* f = AsSyncFailure(classified);
  // A classified error that carries no SyncFailure is still written; only a failure marked quiet
  // is held back.
  if (uf.JSON && !(f && f->quiet)) r.Error(classified);
  return classified;
}

// An unknown server code is not the end of the search: it falls through to the reason, so an
// unlisted code with the reason busy still yields the busy row.
std::optional<SyncGuidance> GuidanceFor(const Error& err, const SyncFailure& f) {
  if (zvvhttp::AsDeviceSessionError(err)) return std::nullopt;
  if (auto it = ServerTable().find(f.serverCode); !f.serverCode.empty() && it != ServerTable().end())
    return it->second;
  if (auto it = ReasonTable().find(f.reason); !f.reason.empty() && it != ReasonTable().end())
    return it->second;
  // Comes last because it rests on message text, which is weaker evidence than a code or a reason.
  if (KeysIndexedButMissing(err))
    return SyncGuidance{"this device's sync keys are listed but cannot be read", kKeysMissingNext};
  return std::nullopt;
}

// "secrets sync enable: open x: denied" gives "secrets sync enable", since the first separator
// counts. A message without one is returned whole.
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
    // Exit code 11 covers three cases. The rate limit is tested first, then a held lock, and what
    // remains, such as the reason offline, is reported as a network error.
    case 11:
      if (f.reason == "rate_limited") return render::kCodeRateLimited;
      if (errors::Is(err, lockhome::ErrLocked())) return "lock_held";
      return render::kCodeNetworkError;
    // Codes without a case, 7 among them, are judged by the message words, and end as kCodeUnknown
    // when no word matches.
    default: return WordCode(err);
  }
}

}  // namespace zv::secretscmd

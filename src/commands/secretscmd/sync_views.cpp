/*
 * Turns the sync engine's status, configuration and cycle reports into records that the sync
 * commands print as text or JSON. The constructors and From functions copy the engine's fields
 * once and work out the derived ones; printing then reads only the stored record, so both forms
 * describe the same moment. SyncLinesVM supplies the shared envelope and line writing, and a
 * concrete view supplies its kind, data and lines. SyncStatusVM's constructor does not fill
 * signIn, so the caller must set it before printing. The peer checkpoint view also prepares
 * warnings, which WriteSyncStatusWarnings prints apart from the status lines.
 */
#include "commands/secretscmd/sync_views.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/render/envelope.h"
#include "commands/secretscmd/sync_errors.h"
#include "secrets/secrets/remediation.h"

namespace zv::secretscmd {

namespace {

using std::chrono::duration_cast;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// An empty vector gives an empty array, not null, so JSON readers can iterate the key without a
// check.
json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

// Keeps the order of the report; an empty list is still an array.
json::Value Items(const std::vector<SyncItem>& v) {
  json::Array a;
  for (const SyncItem& i : v) a.push_back(i.ToJSON());
  return json::Value(std::move(a));
}

// A missing value becomes an explicit null and its key stays, unlike SetIfNotEmpty, which drops
// the key. A present but empty string stays "".
json::Value OptString(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

// Leaves the key out when the value is empty, so readers must treat these keys as optional.
void SetIfNotEmpty(json::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}

// Cuts by bytes for display only: "0123456789ab" gives "01234567", and an id of 8 bytes or fewer
// is returned whole. Two ids can share the short form, so do not compare by it.
std::string First8(const std::string& id) { return id.size() <= 8 ? id : id.substr(0, 8); }

// Without a SyncFailure inside err, the exit code keeps its default of 1 and the reason and server
// code stay empty, which Data() then leaves out.
SyncCycleError CycleErrorOf(const Error& err) {
  SyncCycleError e;
  e.message = err.Message();
  if (const SyncFailure* f = AsSyncFailure(err)) {
    e.exitCode = f->code;
    e.reason = f->reason;
    e.serverCode = f->serverCode;
  }
  return e;
}

// Returns raw text: the caller escapes the whole suffix before printing it.
std::string ReasonSuffix(const SyncItem& i) { return i.reason.empty() ? "" : " (" + i.reason + ")"; }

}  // namespace

// Stops at the first failed write and returns that error; the lines before it have already been
// written.
Error WriteLines(io::Writer& out, const std::vector<std::string>& lines) {
  for (const std::string& l : lines)
    if (Error e = out.Write(l + "\n")) return e;
  return {};
}

// Shows at most two units and cuts the rest off without rounding. A negative age counts as zero,
// so a clock difference cannot print a minus sign. 45 seconds gives "0m", and 25 hours gives "1d
// 1h".
std::string FormatAge(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds(0)) d = std::chrono::nanoseconds(0);
  if (d >= hours(24)) {
    int64_t days = duration_cast<hours>(d).count() / 24;
    // The hours left after the whole days: for 49h 30m, days is 49 / 24 = 2 and h is 1, so the
    // result is "2d 1h" and the 30 minutes are dropped. Zero hours are left out, while the hour
    // form below keeps zero minutes.
    int64_t h = duration_cast<hours>(d - hours(24 * days)).count();
    return h ? fmt::format("{}d {}h", days, h) : fmt::format("{}d", days);
  }
  if (d >= hours(1)) {
    int64_t h = duration_cast<hours>(d).count();
    return fmt::format("{}h {}m", h, duration_cast<minutes>(d - hours(h)).count());
  }
  return fmt::format("{}m", duration_cast<minutes>(d).count());
}

// --- items ---

SyncItem SyncItem::From(const secretsync::Attention& a) {
  // The braces fill the fields by declaration order, so reordering SyncItem's members would put
  // values under the wrong names.
  return SyncItem{a.Code, a.Reason, a.Ref, a.ItemID};
}

std::string SyncItem::Label() const {
  // The ref may have been written by a peer, so it is escaped here and callers print the label as
  // it is.
  if (!ref.empty()) return secrets::EscapeDisplayText(ref);
  if (!itemID.empty()) return "item " + itemID;
  return "(vault)";
}

// Each of the four keys is present only when it has a value, so a note about the vault as a whole
// may carry no ref and no item_id.
json::Value SyncItem::ToJSON() const {
  json::Object o;
  SetIfNotEmpty(o, "code", code);
  SetIfNotEmpty(o, "reason", reason);
  SetIfNotEmpty(o, "ref", ref);
  SetIfNotEmpty(o, "item_id", itemID);
  return o;
}

// Kind() and Data() resolve to the concrete view, so a new view gets its envelope without
// overriding this.
Result<json::Value> SyncLinesVM::ToJSON() const { return render::WrapJSON(Kind(), Data()).ToValue(); }

// --- sign-in ---

std::string MethodLabel(const std::string& method) {
  // Only an empty method is "unknown"; a name with no label here passes through, so a new method
  // still shows up in the sentence.
  if (method.empty()) return "unknown";
  if (method == "api_key") return "API-key";
  if (method == "email_otp") return "email";
  if (method == "api_key_device") return "API-key device";
  return method;
}

// Filled by position: the order must follow the member order of SyncSignInView.
SyncSignInView SyncSignInView::From(const secretsync::SignIn& s) {
  return SyncSignInView{s.CanSync, s.Method, s.StepUp, s.APIKeyDevice, s.Reason};
}

// The method is written raw, not through MethodLabel, and stays in the object even when it is
// empty.
json::Value SyncSignInView::ToJSON() const {
  json::Object o;
  o.Set("can_sync", canSync);
  o.Set("method", method);
  o.Set("step_up", stepUp);
  SetIfNotEmpty(o, "api_key_device", apiKeyDevice);
  SetIfNotEmpty(o, "reason", reason);
  return o;
}

std::string SyncSignInView::Line() const {
  // The device state is tested before stepUp, so a sign-in that has both is described by its
  // API-key device.
  if (canSync) {
    if (apiKeyDevice == "enrolled")
      return "sign-in: can sync (API-key device session kept beside the API-key sign-in)";
    if (apiKeyDevice == "pending")
      return "sign-in: can sync with the API key once it has vault sync turned on; the next sync "
             "run enrolls this device";
    if (stepUp)
      return fmt::format("sign-in: can sync (email sign-in kept beside the {} sign-in)",
                         MethodLabel(method));
    // Reached when sync works with neither a device session nor a step-up beside the sign-in, so
    // the sign-in itself is the email one.
    return "sign-in: can sync (email)";
  }
  if (reason == "session_without_sid")
    return fmt::format(
        "sign-in: cannot sync: the {} sign-in cannot get vault tokens; run a sync command in a "
        "terminal to add an email sign-in, or `zv login --email <email>`",
        MethodLabel(method));
  if (reason == "not_logged_in")
    return "sign-in: cannot sync: not signed in to this registry; run `zv login --email <email>`";
  // Also the answer for any reason not matched above, including the empty reason of a view that
  // was never filled.
  return "sign-in: cannot sync: the session file could not be read";
}

// --- peer checkpoints ---

SyncPeerCheckpointView SyncPeerCheckpointView::From(SyncTime now, const secretsync::Status& st) {
  SyncPeerCheckpointView v;
  // Removal is known either from the flag or from the last error code, so it is still reported
  // when only one of them was recorded.
  v.deviceRemoved = st.DeviceRemoved || st.LastError == "device_removed";
  v.membershipKnown = st.MembershipKnown;
  v.ignoredRemoved = st.RemovedPeerCheckpoints;
  // Without a known membership nothing can be said about peers: the count and age stay unset,
  // which prints as null in JSON, and no warning is made.
  if (!v.membershipKnown) return v;
  v.currentPeers = st.CurrentPeers;
  secretsync::PeerAge age = st.PeerCheckpointAge(now);
  v.clockAhead = age.ClockAhead;
  // Checkpoints signed ahead of this clock are held but not counted: 3 held with 1 ahead gives 2.
  // ClockAhead must name only held checkpoints, because the subtraction happens in an unsigned
  // type before the cast.
  v.checkpoints = static_cast<int64_t>(st.PeerCheckpoints.size() - age.ClockAhead.size());
  // These fields are set together or not at all; Line() takes a present ageSeconds to mean that
  // the author and signing time are there too.
  if (age.Found) {
    v.ageSeconds = duration_cast<seconds>(age.Age).count();
    v.newestAuthor = age.Newest.Author;
    v.newestSignedAt = TimeJSON(age.Newest.SignedAt);
    v.stale = age.Stale;
  }
  // With sync off the figures are still reported, but advice to run a sync would not apply.
  if (!st.Enabled) return v;
  // Added before the alarm test below, so a clock problem is reported even while an alarm is
  // raised.
  for (const std::string& a : v.clockAhead)
    v.warnings.push_back(fmt::format(
        "the checkpoint held from device {} is signed more than {} ahead of this device's clock "
        "and is left out of the age; check the clock on both devices",
        First8(a), timefmt::FormatDuration(secretsync::kPeerClockSkew)));
  // An alarm or a removed device already explains why nothing new arrives, so the stale and
  // missing-checkpoint warnings are held back.
  if (!st.Alarm.empty() || v.deviceRemoved) return v;
  if (v.stale) {
    v.warnings.push_back(fmt::format(
        "the newest checkpoint from another current device is {} old (warns after {}): no other "
        "device has confirmed a newer vault state to this one. A vault nobody changed ages too "
        "and needs nothing, and so does a peer whose clock runs behind. If secrets, devices or "
        "keys changed on another device since, run `zv secrets sync now` on that device and then "
        "here; if this warning stays, the server may be holding this device at an old state",
        FormatAge(age.Age), FormatAge(secretsync::kPeerStaleAfter)));
  } else if (!age.Found && st.CurrentPeers > 0 && v.clockAhead.empty()) {
    // Given only when no checkpoint is ahead of the clock; otherwise the warnings above already
    // name the devices concerned.
    v.warnings.push_back(fmt::format(
        "no checkpoint from the other {} current device(s) has reached this device yet. A newly "
        "added device signs one on its first sync, so this is expected right after an add; run "
        "`zv secrets sync now` on another device and then here. If this warning stays, the "
        "server may be withholding newer state from this device",
        st.CurrentPeers));
  }
  return v;
}

// Every key is always present, with null for values that are not known, so readers can tell "no
// age" from an age of 0.
json::Value SyncPeerCheckpointView::ToJSON() const {
  json::Object o;
  o.Set("membership_known", membershipKnown);
  o.Set("device_removed", deviceRemoved);
  o.Set("current_peers", currentPeers ? json::Value(*currentPeers) : json::Value(nullptr));
  o.Set("checkpoints", checkpoints);
  o.Set("ignored_removed", ignoredRemoved);
  o.Set("clock_ahead", Strings(clockAhead));
  o.Set("newest_author", OptString(newestAuthor));
  o.Set("newest_signed_at", OptString(newestSignedAt));
  o.Set("age_seconds", ageSeconds ? json::Value(*ageSeconds) : json::Value(nullptr));
  o.Set("stale", stale);
  o.Set("stale_after_seconds", static_cast<int64_t>(secretsync::kPeerStaleAfter.count()));
  o.Set("warnings", Strings(warnings));
  return o;
}

std::string SyncPeerCheckpointView::Line() const {
  if (!membershipKnown)
    return deviceRemoved
               ? "peer checkpoints: none, this device was removed from the vault (no age to report)"
               : "peer checkpoints: unknown until this device completes a sync (no age to report)";
  // Counts both kinds left out of the age: 2 from removed devices and 1 signed ahead print as "; 3
  // ignored".
  int64_t ignored = ignoredRemoved + static_cast<int64_t>(clockAhead.size());
  std::string suffix = ignored > 0 ? fmt::format("; {} ignored", ignored) : "";
  if (ageSeconds) {
    std::string line = fmt::format("peer checkpoints: newest from {}, signed {} ({} ago; {} held{})",
                                   First8(newestAuthor.value_or("")), newestSignedAt.value_or(""),
                                   FormatAge(seconds(*ageSeconds)), checkpoints, suffix);
    return stale ? line + ", stale" : line;
  }
  // An unset count is read as 0 and takes the last wording below, of a vault with no other current
  // device.
  int64_t peers = currentPeers.value_or(0);
  if (peers != 0) {
    if (!clockAhead.empty())
      return fmt::format(
          "peer checkpoints: {} other current device(s), every checkpoint held from them signed "
          "ahead of this device's clock (no age to report{})",
          peers, suffix);
    return fmt::format(
        "peer checkpoints: {} other current device(s), none of their checkpoints held yet (no age "
        "to report{})",
        peers, suffix);
  }
  return fmt::format("peer checkpoints: no other current device in this vault (no age to report{})",
                     suffix);
}

// --- status ---

SyncStatusVM::SyncStatusVM(bool known, SyncTime now, const secretsync::Config& cfg,
                           const secretsync::Status& st) {
  // Leaves every default in place: the empty vaultID makes Lines() print "not enabled", and the
  // unset peerCheckpoint gives null in JSON and no warnings.
  if (!known) return;
  enabled = st.Enabled;
  setupState = st.SetupState;
  vaultID = st.VaultID;
  deviceID = st.DeviceID;
  vaultOrigin = cfg.VaultOrigin;
  // The engine names only the field that differs, so an empty name means that the store still
  // matches.
  storeTargetOK = st.StoreTargetField.empty();
  storeTargetField = st.StoreTargetField;
  cursor = st.Cursor;
  lastPullAt = TimeJSON(st.LastPullAt);
  lastPushAt = TimeJSON(st.LastPushAt);
  // Left unset for an empty error, so JSON shows null and the text leaves the line out.
  if (!st.LastError.empty()) lastErrorCode = st.LastError;
  // First the derived reason, then the raw alarm code; the text prints only the reason, while JSON
  // carries both.
  if (!st.Alarm.empty()) alarm = std::make_pair(secretsync::AlarmReason(st.Alarm), st.Alarm);
  pendingOutbox = st.PendingPushes;
  pendingAudit = st.PendingAudit;
  pendingApplies = st.PendingApplies;
  items = st.Items;
  conflicts = st.Conflicts;
  quarantined = st.Quarantined;
  peerCheckpoint = SyncPeerCheckpointView::From(now, st);
}

// Identity strings drop out when empty, whereas last_error, alarm and peer_checkpoint stay as null
// when there is nothing to report. The object is built in full even when sync was never enabled.
json::Value SyncStatusVM::Data() const {
  json::Object o;
  o.Set("enabled", enabled);
  SetIfNotEmpty(o, "setup_state", setupState);
  SetIfNotEmpty(o, "vault_id", vaultID);
  SetIfNotEmpty(o, "vault_origin", vaultOrigin);
  SetIfNotEmpty(o, "device_id", deviceID);
  o.Set("store_target_ok", storeTargetOK);
  SetIfNotEmpty(o, "store_target_field", storeTargetField);
  o.Set("cursor", cursor);
  o.Set("last_pull_at", OptString(lastPullAt));
  o.Set("last_push_at", OptString(lastPushAt));
  if (lastErrorCode)
    o.Set("last_error", json::Object().Set("reason", "last_cycle_failed").Set("code", *lastErrorCode));
  else
    o.Set("last_error", nullptr);
  if (alarm) {
    json::Object a;
    a.Set("reason", alarm->first);
    SetIfNotEmpty(a, "code", alarm->second);
    o.Set("alarm", std::move(a));
  } else {
    o.Set("alarm", nullptr);
  }
  o.Set("pending_outbox", pendingOutbox);
  o.Set("pending_audit", pendingAudit);
  o.Set("pending_applies", pendingApplies);
  o.Set("items", items);
  json::Array cs;
  for (const auto& c : conflicts)
    cs.push_back(json::Object().Set("item_id", c.ItemID).Set("conflict_ids", Strings(c.ConflictIDs)));
  o.Set("conflicts", json::Value(std::move(cs)));
  o.Set("quarantined", Strings(quarantined));
  o.Set("sign_in", signIn.ToJSON());
  o.Set("peer_checkpoint", peerCheckpoint ? peerCheckpoint->ToJSON() : json::Value(nullptr));
  return o;
}

std::vector<std::string> SyncStatusVM::Lines() const {
  // The test is on the vault id, not on enabled: a device that has sync switched off but still
  // knows its vault gets the full report.
  if (vaultID.empty()) return {"sync: not enabled on this device", signIn.Line()};
  std::vector<std::string> out;
  // With enabled false, a setupState of "complete" reads as "disabled"; any other state means that
  // setup stopped partway, so it is named together with the resume command.
  std::string state = enabled ? "enabled"
                      : setupState == "complete"
                          ? "disabled"
                          : "setup incomplete (" + setupState +
                                "); run `zv secrets sync enable --resume`";
  out.push_back("sync: " + state);
  out.push_back(fmt::format("vault: {} at {}", vaultID, vaultOrigin));
  out.push_back("this device: " + deviceID);
  if (!storeTargetOK)
    out.push_back(
        fmt::format("store: differs from the one sync was enabled with ({})", storeTargetField));
  if (alarm)
    out.push_back(fmt::format("ALARM: integrity alarm ({}); sync is halted", alarm->first));
  out.push_back(fmt::format("last pull: {}, last push: {}", lastPullAt.value_or("never"),
                            lastPushAt.value_or("never")));
  out.push_back(fmt::format("items: {}, log position: {}, waiting to send: {}, waiting to apply: {}",
                            items, cursor, pendingOutbox, pendingApplies));
  if (pendingAudit > 0) out.push_back(fmt::format("audit batches waiting to send: {}", pendingAudit));
  // The stored failure text may have come from the vault service.
  if (lastErrorCode) out.push_back("last cycle failed: " + secrets::EscapeDisplayText(*lastErrorCode));
  for (const auto& c : conflicts)
    out.push_back(fmt::format("conflict: item {}, branches {}", c.ItemID,
                              strutil::Join(c.ConflictIDs, ", ")));
  for (const auto& q : quarantined) out.push_back("quarantined: item " + q);
  if (peerCheckpoint) out.push_back(peerCheckpoint->Line());
  out.push_back(signIn.Line());
  return out;
}

void WriteSyncStatusWarnings(io::Writer& err, bool quiet, const SyncStatusVM& vm) {
  // Quiet mode silences the warnings only here; they stay in the JSON data. Write failures are
  // ignored, so a warning that cannot be printed does not fail the command.
  if (quiet || !vm.peerCheckpoint) return;
  for (const std::string& w : vm.peerCheckpoint->warnings)
    (void)err.Write("warning: secrets sync status: " + w + "\n");
}

// --- one cycle ---

SyncNowVM::SyncNowVM(std::chrono::nanoseconds elapsed, const Error& err,
                     const secretsync::Report& report) {
  pulled = report.Pulled;
  applied = report.Applied;
  pushed = report.Pushed;
  legacyRewrite = report.LegacyRewrite;
  // Whole milliseconds, cut off: 1.9 ms is stored as 1.
  durationMS = duration_cast<std::chrono::milliseconds>(elapsed).count();
  sealed = report.Sealed;
  // Each note lands in exactly one list, so the lists can be added up without counting an item
  // twice. Codes without a list of their own go to attention.
  for (const auto& a : report.Attention) {
    SyncItem i = SyncItem::From(a);
    if (a.Code == "discarded_deleted_remotely") discarded.push_back(i);
    else if (a.Code == "repaired_vanished") repaired.push_back(i);
    else if (a.Code == "skipped_repair") skippedRepair.push_back(i);
    else if (a.Code == "item_quarantined") quarantinedItems.push_back(i);
    else {
      // A conflict is counted and also listed: two conflicts and one quarantined item give
      // conflictsOpen 2, two attention entries and one quarantined entry.
      if (a.Code == "conflict") ++conflictsOpen;
      attention.push_back(i);
    }
  }
  // Stored beside the counts, so a cycle that failed partway still reports what it had done by
  // then.
  if (err) error = CycleErrorOf(err);
}

json::Value SyncNowVM::Data() const {
  json::Object o;
  o.Set("pulled", pulled);
  o.Set("applied_locally", applied);
  o.Set("pushed", pushed);
  o.Set("conflicts_open", conflictsOpen);
  o.Set("discarded", Items(discarded));
  o.Set("repaired", Items(repaired));
  o.Set("skipped_repair", Items(skippedRepair));
  o.Set("quarantined", Items(quarantinedItems));
  o.Set("attention", Items(attention));
  o.Set("legacy_rewrite", legacyRewrite);
  json::Array s;
  for (const auto& r : sealed) {
    json::Object so;
    so.Set("sealed_id", r.SealedID);
    SetIfNotEmpty(so, "client_id", r.ClientID);
    so.Set("outcome", r.Outcome);
    SetIfNotEmpty(so, "item_id", r.ItemID);
    SetIfNotEmpty(so, "reason", r.Reason);
    s.push_back(std::move(so));
  }
  o.Set("sealed", json::Value(std::move(s)));
  o.Set("duration_ms", durationMS);
  // The error key exists only after a failed cycle; a reader tests for its presence, not for null.
  if (error) {
    json::Object e;
    e.Set("exit_code", error->exitCode);
    SetIfNotEmpty(e, "reason", error->reason);
    SetIfNotEmpty(e, "server_code", error->serverCode);
    e.Set("message", error->message);
    o.Set("error", std::move(e));
  }
  return o;
}

std::vector<std::string> SyncNowVM::Lines() const {
  using secrets::EscapeDisplayText;
  std::vector<std::string> out;
  out.push_back(fmt::format("pulled {}, applied {}, pushed {} in {}ms", pulled, applied, pushed,
                            durationMS));
  // Reasons come from the vault or a peer: escaped like every such text.
  auto listed = [&](const char* head, const std::vector<SyncItem>& v) {
    // Label() has already escaped the ref, so only the suffix is escaped here; escaping the joined
    // line would treat the ref twice.
    for (const SyncItem& i : v)
      out.push_back(head + i.Label() + EscapeDisplayText(ReasonSuffix(i)));
  };
  listed("discarded, deleted on another device: ", discarded);
  listed("restored: ", repaired);
  listed("restore skipped, kept this device's value: ", skippedRepair);
  listed("quarantined: ", quarantinedItems);
  for (const auto& s : sealed) {
    std::string l = "sealed write " + EscapeDisplayText(s.SealedID);
    if (!s.ClientID.empty()) l += " from " + EscapeDisplayText(s.ClientID);
    l += ": " + EscapeDisplayText(s.Outcome);
    if (!s.ItemID.empty()) l += " (item " + EscapeDisplayText(s.ItemID) + ")";
    if (!s.Reason.empty()) l += " (" + EscapeDisplayText(s.Reason) + ")";
    out.push_back(l);
  }
  // Remembered across the loop so that the long advice below is printed once, however many items
  // are shadowed.
  bool aliasShadowed = false;
  for (const SyncItem& i : attention) {
    std::string l = "needs attention: " + EscapeDisplayText(i.code) + " " + i.Label();
    if (!i.reason.empty()) l += " (" + EscapeDisplayText(i.reason) + ")";
    out.push_back(l);
    aliasShadowed = aliasShadowed || i.code == "alias_shadowed";
  }
  if (conflictsOpen > 0)
    out.push_back(
        "resolve conflicts with `zv secrets sync settle <ref> --keep local|remote|branch:<id>`");
  if (aliasShadowed)
    out.push_back(
        "a pulled secret now has the name of a local alias and wins over it; a release of that "
        "name hands over the synced secret, not the alias target: check `zv secrets alias list`, "
        "move the alias to a name of its own, and deny approvals for that name you did not "
        "expect");
  if (error) out.push_back("cycle failed: " + error->message);
  return out;
}

// --- settle, enable, disable ---

json::Value SyncSettleVM::Data() const {
  // The ref is raw here and escaped in Lines().
  return json::Object()
      .Set("ref", ref)
      .Set("resolved", Strings(resolved))
      .Set("records_written", recordsWritten);
}

std::vector<std::string> SyncSettleVM::Lines() const {
  return {fmt::format("settled {}: {} conflict branch(es) resolved, {} record(s) written",
                      secrets::EscapeDisplayText(ref), resolved.size(), recordsWritten)};
}

SyncEnableVM::SyncEnableVM(std::string kit_path, bool resumed_run, const secretsync::Config& cfg,
                           const secretsync::Report& report)
    : vaultID(cfg.VaultID),
      vaultOrigin(cfg.VaultOrigin),
      deviceID(cfg.DeviceID),
      itemsUploaded(report.Pushed),
      recoveryKitPath(std::move(kit_path)),
      resumed(resumed_run),
      acceptSealed(cfg.AcceptSealed),
      recoveryUnsealed(report.RecoveryUnsealed) {
  // Secrets that stay on this device are counted by reason, not listed: reasons a, a, b give {a:
  // 2, b: 1}. Every other note is kept as an item.
  for (const auto& a : report.Attention) {
    if (a.Code == "local_only") ++itemsLocalOnly[a.Reason];
    else attention.push_back(SyncItem::From(a));
  }
  // Data() carries this text but Lines() does not print it, so a command that wants it in text
  // output must write warnings itself.
  if (recoveryUnsealed)
    warnings.push_back(
        "this vault has no recovery bundle: an API-key sign-in cannot seal one, so if every device "
        "is lost the vault cannot be recovered. Seal it from an email sign-in with `zv secrets "
        "sync rotate-recovery` (in a terminal it asks for an emailed code)");
}

json::Value SyncEnableVM::Data() const {
  json::Object o;
  o.Set("vault_id", vaultID);
  o.Set("vault_origin", vaultOrigin);
  o.Set("device_id", deviceID);
  o.Set("items_uploaded", itemsUploaded);
  json::Object local;
  for (const auto& [reason, n] : itemsLocalOnly) local.Set(reason, n);
  o.Set("items_local_only", std::move(local));
  SetIfNotEmpty(o, "recovery_kit_path", recoveryKitPath);
  o.Set("resumed", resumed);
  o.Set("accept_sealed", acceptSealed);
  // The constructor does not set settingOnly; the caller does, and the key is left out otherwise.
  if (settingOnly) o.Set("setting_only", true);
  o.Set("attention", Items(attention));
  o.Set("recovery_unsealed", recoveryUnsealed);
  o.Set("warnings", Strings(warnings));
  return o;
}

std::vector<std::string> SyncEnableVM::Lines() const {
  const char* sealedLine = acceptSealed ? "sealed remote writes: applied by this device"
                                        : "sealed remote writes: refused";
  // Here the sealed-writes line is shown for both settings, as it is the news of such a run; the
  // full report below prints it only when such writes are accepted.
  if (settingOnly)
    return {fmt::format("sync already enabled: vault {} at {}", vaultID, vaultOrigin), sealedLine};
  std::vector<std::string> out;
  out.push_back(fmt::format("sync {}: vault {} at {}", resumed ? "resumed" : "enabled", vaultID,
                            vaultOrigin));
  out.push_back("this device: " + deviceID);
  out.push_back(fmt::format("secrets uploaded: {}", itemsUploaded));
  for (const auto& [reason, n] : itemsLocalOnly)  // std::map: ascending byte order
    out.push_back(fmt::format("kept on this device only ({}): {}", reason, n));
  if (!recoveryKitPath.empty()) out.push_back("recovery kit: " + recoveryKitPath);
  if (acceptSealed) out.push_back(sealedLine);
  for (const SyncItem& i : attention)
    out.push_back("needs attention: " + secrets::EscapeDisplayText(i.code) + " " + i.Label());
  return out;
}

json::Value SyncDisableVM::Data() const {
  return json::Object()
      .Set("enabled", enabled)
      .Set("purged", purged)
      .Set("vault_id", vaultID)
      .Set("device_id", deviceID);
}

std::vector<std::string> SyncDisableVM::Lines() const {
  // Purging deletes the sync state that a resume needs, so only the other answer offers the resume
  // command.
  if (purged) return {"sync disabled; this device's sync keys and state were deleted (local secrets kept)"};
  return {"sync disabled on this device (local secrets and sync state kept); re-enable with `zv "
          "secrets sync enable --resume`"};
}

}  // namespace zv::secretscmd

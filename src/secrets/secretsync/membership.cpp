/*
 * Loads, extends, verifies and stores the vault's membership log. StoredMembership fills a view
 * from the local rows, FetchMembership appends the pages that follow, and VerifyMembershipView
 * checks the chain as a whole. The view's values, events and hashes grow together and their index
 * is the event's seq; newFrom marks the first event not yet stored, where FetchRekeyKeys and the
 * writes of PersistMembership begin. RecheckMembershipAlarm runs the same fetch and check again to
 * decide whether a stored alarm still stands.
 */
#include "secrets/secretsync/membership.h"

#include <functional>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/steps.h"
#include "secrets/secretsync/errors.h"
#include "secrets/syncstate/errors.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/chain.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::secretsync {

namespace {

// A single shared object, so that callers can compare against it. It is an ordinary error and not
// an alarm.
const Error& CorruptMembership() {
  static const Error e = Error::Sentinel("secretsync: stored membership event is corrupt");
  return e;
}

// A missing member and one that is not a string both give an empty string, so callers must treat
// empty as invalid.
std::string TextMember(const zvv1::Object& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || !it->second.is_string()) return "";
  return it->second.as_string();
}

}  // namespace

// Only the store's rollback error is turned into an alarm. Success and other errors pass through
// unchanged, so the result of a store call can be wrapped directly.
Error RollbackAlarm(const Error& err) {
  if (err && errors::Is(err, syncstate::ErrRollback())) return alarm("rollback");
  return err;
}

Result<zvv1::MembershipState> MembershipView::Prefix(int64_t seq) const {
  // With 5 events held, 4 is the last seq that can be answered; 5 raises the alarm.
  if (seq < 0 || seq >= static_cast<int64_t>(values.size())) return alarm("withheld");
  // An empty Head means the view has not been verified yet, so its state must not be handed out.
  if (seq == state.Seq && !state.Head.empty()) return state;
  if (auto it = prefixes.find(seq); it != prefixes.end()) return it->second;
  // Seq 2 copies events 0 to 2, hence the + 1. Each miss verifies the chain from its start, so the
  // result is cached; because this const method writes that cache, threads sharing a view need a
  // lock of their own.
  zvv1::Array chain(values.begin(), values.begin() + seq + 1);
  auto st = zvv1::VerifyMembershipChain(chain, "", std::nullopt, state.VaultID);
  if (!st.ok()) return alarm("membership");
  prefixes.emplace(seq, *st);
  return std::move(st).value();
}

// Only parses the rows and takes over their hashes; view.state stays unset until
// VerifyMembershipView has run.
Result<MembershipView> StoredMembership(const ctx::Context& ctx, syncstate::Tx& tx) {
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::MembershipEvent> rows, tx.MembershipEvents(ctx, 0));
  MembershipView view;
  for (const syncstate::MembershipEvent& row : rows) {
    auto value = zvv1::CJSONParse(row.EventJSON);
    if (!value.ok()) return CorruptMembership();
    auto ev = zvv1::ParseMembershipEvent(*value);
    if (!ev.ok()) return CorruptMembership();
    view.values.push_back(std::move(value).value());
    view.events.push_back(std::move(ev).value());
    view.hashes.push_back(row.Hash);
  }
  // With 7 rows stored, newFrom is 7, which is also the seq the next fetched event must carry.
  view.newFrom = view.values.size();
  return view;
}

Error FetchMembership(const ctx::Context& ctx, Engine& e, MembershipView& view,
                      const std::string& anchor, const std::optional<zvv1::Checkpoint>& witnessed,
                      int64_t page_limit) {
  // Each page starts at the number of events held so far, so the view itself is the cursor. The
  // round limit ends a log that keeps claiming more.
  for (int round = 0; round < kMembershipPageRounds; ++round) {
    const std::string path = "/v1/vaults/" + e.cfg.VaultID +
                             "/membership?from=" + std::to_string(view.values.size()) +
                             "&limit=" + std::to_string(page_limit);
    auto page = e.GetJson(ctx, path);
    if (!page.ok()) {
      // For this request, a forbidden answer is read as this device having been removed from the
      // vault.
      if (HasCode(page.error(), "forbidden")) return ErrDeviceRemoved();
      return page.error();
    }
    const json::Value* events = page->Get("events");
    const json::Value* more = page->Get("has_more");
    if (events == nullptr || !events->is_array() || more == nullptr || !more->is_bool()) {
      return Errorf("{}: membership page has no events or has_more",
                    zvvhttp::ErrMalformedResponse());
    }
    if (static_cast<int64_t>(events->as_array().size()) > page_limit) return alarm("malformed");
    for (const json::Value& raw : events->as_array()) {
      // Encoded and parsed again to get the zvv1 value that the chain check and the stored form
      // are built from.
      auto value = zvv1::ParseJSON(json::Compact(raw));
      if (!value.ok()) return alarm("malformed");
      auto ev = zvv1::ParseMembershipEvent(*value);
      if (!ev.ok()) return alarm("membership");
      // The seq must equal the next free index, so a gap, a repeat or an older event stops here
      // and index and seq cannot drift apart.
      if (ev->Seq != static_cast<int64_t>(view.values.size())) return alarm("rollback");
      auto hash = zvv1::MembershipEventHash(*ev);
      if (!hash.ok()) return alarm("membership");
      view.values.push_back(std::move(value).value());
      view.events.push_back(std::move(ev).value());
      view.hashes.push_back(std::move(hash).value());
    }
    // The chain is checked once, after the last page, and also when no new event arrived. Until
    // then the appended events are unverified.
    if (!more->as_bool()) return VerifyMembershipView(e, view, anchor, witnessed);
    // An empty page leaves the cursor where it was, so the next round would only ask the same
    // question again.
    if (events->as_array().empty()) {
      return Errorf("{}: membership page is empty but has more", zvvhttp::ErrMalformedResponse());
    }
  }
  return Errorf("{}: membership paging did not end", zvvhttp::ErrMalformedResponse());
}

Error VerifyMembershipView(Engine& e, MembershipView& view, const std::string& anchor,
                           const std::optional<zvv1::Checkpoint>& witnessed) {
  // Even a new vault has a first event, so an empty log is an alarm and not an empty membership.
  if (view.values.empty()) return alarm("membership");
  std::optional<zvv1::WitnessedMembership> w;
  if (witnessed) w = zvv1::WitnessedMembership{witnessed->VaultID, witnessed->MembershipSeq,
                                               witnessed->MembershipHead};
  auto st = zvv1::VerifyMembershipChain(view.values, anchor, w, e.cfg.VaultID);
  if (!st.ok()) {
    return alarm(zvv1::CodeOf(st.error()) == zvv1::kRollback ? "rollback" : "membership");
  }
  // Ties the collected hashes, which PersistMembership will store, to the chain that was just
  // verified.
  if (st->Head != view.hashes.back()) return alarm("membership");
  // Set before the device check, so the verified state is available even when ErrDeviceRemoved is
  // returned.
  view.state = std::move(st).value();
  // The chain grew: states remembered for earlier seqs still hold, since a
  // verified prefix never changes.
  if (view.state.FindDevice(e.cfg.DeviceID) == nullptr) return ErrDeviceRemoved();
  return {};
}

// Ids are only added: after a recovery_rotate the earlier recovery id stays in the set, so events
// it signed before are still recognised.
Error TrackRecoveryAuthor(std::set<std::string>& ids, const zvv1::MembershipEvent& ev) {
  if (ev.Type != "genesis" && ev.Type != "recovery_rotate") return {};
  auto id = zvv1::DeviceIDFromSignPubB64(TextMember(ev.Body, "recovery_sign_pub"));
  if (!id.ok() || id->empty()) return alarm("membership");
  ids.insert(std::move(id).value());
  return {};
}

Error RecordNeedsRotate(const ctx::Context& ctx, syncstate::Tx& tx,
                        const std::vector<zvv1::MembershipEvent>& events) {
  auto scanned = tx.MetaInt(ctx, "needs_rotate_seq");
  if (!scanned.ok()) return RollbackAlarm(scanned.error());
  // The marker holds the number of events already scanned, not the last seq. With 10 stored and 12
  // events, seqs 10 and 11 are read and the marker becomes 12.
  const int64_t from = scanned->value_or(0);
  if (from >= static_cast<int64_t>(events.size())) return {};
  for (size_t i = static_cast<size_t>(from); i < events.size(); ++i) {
    const zvv1::MembershipEvent& ev = events[i];
    if (ev.Type != "rekey") continue;
    auto it = ev.Body.find("needs_rotate");
    if (it == ev.Body.end() || !it->second.is_array()) continue;
    for (const zvv1::Value& item : it->second.as_array()) {
      if (!item.is_string()) continue;
      Error err = tx.MarkNeedsRotate(ctx, item.as_string(), ev.KeyEpoch);
      if (!err) continue;
      // An item id the store rejects is skipped, or one bad entry in the log would keep the marker
      // from ever moving on.
      if (errors::Is(err, syncstate::ErrInvalidInput())) continue;
      return RollbackAlarm(err);
    }
  }
  // Written after the loop, so an error above leaves the marker unmoved and the same events are
  // scanned again.
  return RollbackAlarm(
      tx.SetMetaInt(ctx, "needs_rotate_seq", static_cast<int64_t>(events.size())));
}

Result<std::vector<Attention>> PersistMembership(const ctx::Context& ctx, syncstate::Tx& tx,
                                                 const MembershipView& view,
                                                 const std::string& device_id) {
  std::vector<Attention> attention;
  std::set<std::string> recoveryIDs;
  for (size_t seq = 0; seq < view.events.size(); ++seq) {
    const zvv1::MembershipEvent& ev = view.events[seq];
    // Runs before the skip on purpose: a new event may be signed by a recovery key that an already
    // stored event announced.
    ZV_TRY_STATUS(TrackRecoveryAuthor(recoveryIDs, ev));
    if (seq < view.newFrom) continue;
    auto enc = zvv1::CJSONString(view.values[seq]);
    if (!enc.ok()) return alarm("membership");
    ZV_TRY_STATUS(RollbackAlarm(
        tx.AppendMembershipEvent(ctx, static_cast<int64_t>(seq), view.hashes[seq], *enc)));
    auto added = zvv1::AddedDevices(ev);
    if (!added.ok()) return alarm("membership");
    const bool byRecovery = recoveryIDs.count(ev.Author) > 0;
    for (const zvv1::DeviceRecord& d : *added) {
      syncstate::DeviceHistoryRow row;
      row.DeviceID = d.DeviceID;
      row.SignPub = d.SignPub;
      row.AddedSeq = static_cast<int64_t>(seq);
      row.AddedByRecovery = byRecovery;
      ZV_TRY_STATUS(RollbackAlarm(tx.PutDeviceAdded(ctx, row)));
      // Other devices added by recovery each raise an attention entry; this device's own recovery
      // does not.
      if (byRecovery && d.DeviceID != device_id) attention.push_back({"recovery_enrollment"});
    }
    // Removals are matched to the seq at which they happened, which keeps history in log order: a
    // device removed at 5 and added again at 8 is marked removed before its new row is written.
    for (const zvv1::DeviceRemoval& r : view.state.Removals) {
      if (r.RemovedSeq != static_cast<int64_t>(seq)) continue;
      ZV_TRY_STATUS(RollbackAlarm(
          tx.MarkDeviceRemoved(ctx, r.DeviceID, r.RemovedSeq, r.LogFence, r.LogHead)));
    }
  }
  ZV_TRY_STATUS(RecordNeedsRotate(ctx, tx, view.events));
  auto state = zvv1::CJSONString(zvv1::Value::Of(view.state));
  if (!state.ok()) return alarm("membership");
  ZV_TRY_STATUS(RollbackAlarm(tx.PutMembershipState(ctx, *state)));
  return attention;
}

// Uses the first wrap addressed to this device and does not try another if it fails to open. No
// wrap at all is an alarm too, because FetchRekeyKeys calls this only for events at which the
// device was a member.
Result<std::string> UnwrapOwn(Engine& e, const std::vector<zvv1::X25519Wrap>& wraps) {
  for (const zvv1::X25519Wrap& w : wraps) {
    if (w.Rcpt != e.cfg.DeviceID) continue;
    zvv1::Object wire{{"v", 1},           {"alg", "x25519-xc20p"}, {"rcpt", w.Rcpt},
                      {"key_epoch", w.KeyEpoch}, {"epk", w.Epk},            {"n", w.N},
                      {"ct", w.Ct}};
    auto key = zvv1::UnwrapFromDevice(zvv1::Value(std::move(wire)), e.cfg.VaultID,
                                      e.cfg.DeviceID, e.dev.KxSecret);
    if (!key.ok()) return alarm("wrap_substituted");
    return std::move(key).value();
  }
  return alarm("wrap_substituted");
}

Result<std::map<int64_t, std::string>> FetchRekeyKeys(const ctx::Context& ctx, Engine& e,
                                                      const MembershipView& view,
                                                      const std::map<int64_t, std::string>& held) {
  std::map<int64_t, std::string> found;
  // Events before newFrom are not looked at, so their keys must already be in held.
  for (size_t seq = view.newFrom; seq < view.events.size(); ++seq) {
    const zvv1::MembershipEvent& ev = view.events[seq];
    if (ev.Type != "rekey") continue;
    if (held.count(ev.KeyEpoch) > 0 || found.count(ev.KeyEpoch) > 0) continue;
    // Membership is judged as of the rekey itself, not as of today. A device that joined at 9 is
    // skipped for a rekey at 6 and is not expected to have a wrap there.
    ZV_ASSIGN_OR_RETURN(zvv1::MembershipState at, view.Prefix(static_cast<int64_t>(seq)));
    if (at.FindDevice(e.cfg.DeviceID) == nullptr) continue;
    auto set = e.GetJson(ctx, "/v1/vaults/" + e.cfg.VaultID +
                                  "/wraps?membership_seq=" + std::to_string(seq));
    if (!set.ok()) {
      if (HasCode(set.error(), "not_found")) return alarm("wrap_substituted");
      return set.error();
    }
    // Starts at -1, which no seq equals; the answer must name exactly the seq that was asked for.
    int64_t answered = -1;
    const json::Value* ms = set->Get("membership_seq");
    const json::Value* list = set->Get("wraps");
    if (ms == nullptr || !ms->GetInt64(&answered) || answered != static_cast<int64_t>(seq) ||
        list == nullptr || !list->is_array()) {
      return alarm("wrap_substituted");
    }
    zvv1::Array wraps;
    for (const json::Value& raw : list->as_array()) {
      auto w = zvv1::ParseJSON(json::Compact(raw));
      if (!w.ok()) return alarm("wrap_substituted");
      wraps.push_back(std::move(w).value());
    }
    // The set is checked against the rekey event and the membership at that point before any wrap
    // is opened.
    auto verified = zvv1::VerifyRekeyWraps(view.values[seq], wraps, &at);
    if (!verified.ok()) return alarm("wrap_substituted");
    ZV_ASSIGN_OR_RETURN(std::string key, UnwrapOwn(e, *verified));
    found.emplace(ev.KeyEpoch, std::move(key));
  }
  return found;
}

Result<bool> MembershipAlarmRecheckDue(const ctx::Context& ctx, syncstate::Tx& tx) {
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> code, tx.MetaString(ctx, "alarm"));
  if (!code || *code != "membership") return false;
  ZV_ASSIGN_OR_RETURN(std::optional<int64_t> gen, tx.MetaInt(ctx, "alarm_verifier_gen"));
  // A missing generation reads as 0 and is due; once a positive one is recorded, the alarm is not
  // checked again.
  return gen.value_or(0) <= 0;
}

Error RecheckMembershipAlarm(const ctx::Context& ctx, Engine& e, std::chrono::nanoseconds wait,
                             const Error& stored) {
  const AlarmError* a = AsAlarmError(stored);
  if (a == nullptr || a->Code != "membership") return stored;
  bool due = false;
  // A first look without the lock, so the usual case of an alarm that is not due never waits for a
  // running cycle.
  Error read = e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(due, MembershipAlarmRecheckDue(ctx, tx));
    return {};
  });
  if (read) return JoinErrors({stored, read});
  // Raised by the current verifiers: it stands until the state is purged.
  if (!due) return stored;

  ZV_ASSIGN_OR_RETURN(std::function<void()> unlock, LockCycle(ctx, e, wait));
  // Unlocks on each return below, including those inside the macros.
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release{unlock};
  // Sync may have been turned off while this call waited for the lock.
  ZV_TRY_STATUS(StillEnabled(e));
  ZV_ASSIGN_OR_RETURN(ServerLimits limits, CheckMeta(ctx, e));

  std::string anchor;
  std::optional<zvv1::Checkpoint> witnessed;
  MembershipView view;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    // Read again under the lock, since the first answer may be out of date by now.
    ZV_ASSIGN_OR_RETURN(due, MembershipAlarmRecheckDue(ctx, tx));
    if (!due) return {};
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> t, tx.MetaString(ctx, "trust_anchor"));
    anchor = t.value_or("");
    ZV_ASSIGN_OR_RETURN(witnessed, tx.WitnessedCheckpoint(ctx));
    ZV_ASSIGN_OR_RETURN(view, StoredMembership(ctx, tx));
    return {};
  }));
  // Another process re-checked meanwhile: what it left stands.
  if (!due) return StoredAlarm(ctx, *e.state);

  // The stored log and what followed it, by today's verifiers from the
  // pinned anchor; nothing fetched here is stored.
  Error verified = anchor.empty() ? alarm("membership")
                                  : FetchMembership(ctx, e, view, anchor, witnessed,
                                                    limits.membership_page_max);
  // The network and the like decide nothing: the next cycle asks again.
  if (verified && AsAlarmError(verified) == nullptr) return JoinErrors({stored, verified});
  // The verdict is already reached, so cancelling the caller must not stop it from being recorded.
  const ctx::Context keep = ctx::WithoutCancel(ctx);
  // The generation and the clearing of the alarm belong to one update. The generation is marked
  // for either verdict, which is what makes the recheck happen once; the alarm is cleared only if
  // the chain verified.
  Error marked = e.state->Update(keep, [&](syncstate::Tx& tx) -> Error {
    ZV_TRY_STATUS(MarkAlarmVerifierGen(keep, tx));
    if (verified) return {};
    return tx.ClearMeta(keep, "alarm");
  });
  if (marked) return JoinErrors({stored, marked});
  // A confirmed failure returns the stored alarm, even if this check raised a different code.
  return verified ? stored : Error();
}

// Only the value 1 counts as set; a missing entry or another number reads as false.
Result<bool> LoadReplayFromStart(const ctx::Context& ctx, syncstate::Tx& tx) {
  ZV_ASSIGN_OR_RETURN(std::optional<int64_t> v, tx.MetaInt(ctx, "replay_from_start"));
  return v && *v == 1;
}

Error ClearReplayFromStart(const ctx::Context& ctx, syncstate::Tx& tx) {
  ZV_ASSIGN_OR_RETURN(std::optional<int64_t> v, tx.MetaInt(ctx, "replay_from_start"));
  // Writes nothing when the flag is absent or already 0; another value, not just 1, is reset.
  if (!v || *v == 0) return {};
  return tx.SetMetaInt(ctx, "replay_from_start", 0);
}

}  // namespace zv::secretsync

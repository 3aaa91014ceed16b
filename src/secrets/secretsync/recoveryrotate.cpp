/*
 * Replaces a vault's recovery key in two stages joined by one outbox row: QueueRotation seals the
 * bundle, signs the event and stores both, and SendRotation posts what PendingRotation reads back.
 * RotateRecovery runs them inside LockedOp and goes straight to the second stage when it resumes.
 * A send refused as stale is settled against a fresh pull: FindRotation looks for the rotation in
 * the log, RotationStale decides whether it can still land, and ResignRotation rewrites the row
 * for the next attempt. What sending needs is in the row, so a stop between the stages can be
 * continued.
 */
#include "secrets/secretsync/recoveryrotate.h"

#include <algorithm>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/membershipaudit.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/transport.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/sign.h"

namespace zv::secretsync {

namespace {

// Rotations share this row kind with other membership events, so a reader of these rows has to
// check the event type as well.
constexpr std::string_view kMembershipRowKind = "membership";
constexpr int kSendAttempts = 4;

// Event and bundle travel in one request body, so neither is posted without the other.
// PendingRotation reads the same two fields back, so the names must match there.
Result<std::string> RotationBody(const zvv1::MembershipEvent& ev, const zvv1::Value& bundle) {
  return zvv1::CJSONString(zvv1::Value(zvv1::Object{{"event", ev.JSONValue()}, {"bundle", bundle}}));
}

// A missing or non-string recovery_sign_pub gives an empty string rather than an error.
std::string SignPubOf(const zvv1::MembershipEvent& ev) {
  auto it = ev.Body.find("recovery_sign_pub");
  if (it == ev.Body.end() || !it->second.is_string()) return {};
  return it->second.as_string();
}

// Both fields can be set at once, when another rotation came first and this one landed after it.
// SendRotation looks at landedAt first, so a landed rotation is not dropped as overtaken.
struct LogVerdict {
  std::optional<int64_t> landedAt;  // this rotation's index in the log
  bool overtaken = false;
};

// Where the queued rotation stands in the pulled log: from the seq it was
// signed for on, the same recovery_sign_pub is this rotation; another
// rotation seen before it took its place.
LogVerdict FindRotation(const MembershipView& mv, const QueuedRotation& q) {
  LogVerdict v;
  const std::string mine = SignPubOf(q.event);
  // An event's seq is its index in the log. A rotation signed for seq 7 against a log of 9 events
  // is looked for at 7 and 8; a log of 7 events or fewer leaves nothing to scan. The floor of 0
  // keeps a negative seq from turning into a huge index.
  const size_t from = static_cast<size_t>(std::max<int64_t>(q.event.Seq, 0));
  for (size_t i = from; i < mv.events.size(); ++i) {
    const zvv1::MembershipEvent& ev = mv.events[i];
    if (ev.Type != kRecoveryRotateKind) continue;
    if (SignPubOf(ev) == mine) {
      v.landedAt = static_cast<int64_t>(i);
    } else if (!v.landedAt) {
      v.overtaken = true;
    }
  }
  return v;
}

// Whether the queued rotation can no longer land as it is: overtaken, made
// for another key epoch, or older than the vault's bundle.
Result<bool> RotationStale(const ctx::Context& ctx, Engine& e, const PullState& ps,
                           const QueuedRotation& q, bool overtaken) {
  // Signing again keeps the sealed bundle as it is, so a rotation made for another key epoch
  // cannot be carried over to this one.
  if (overtaken || q.event.KeyEpoch != ps.mv.state.KeyEpoch) return true;
  auto held = FetchBundle(ctx, e);
  // A first bundle that has not landed meets no bundle at all: that does
  // not make it stale.
  if (!held.ok() && errors::Is(held.error(), ErrNoRecoveryBundle())) return false;
  if (!held.ok()) return held.error();
  auto parsed = zvv1::ParseRecoveryBundle(*held);
  if (!parsed.ok()) return alarm("malformed");
  // Bundle seqs must grow: with 5 queued, a stored bundle at 5 or 6 makes the rotation stale, and
  // one at 4 does not. The caller has already ruled out that the stored bundle is this rotation's
  // own.
  return parsed->BundleSeq >= q.bundleSeq;
}

// The queued rotation signed again on the pulled head, under a fresh key
// of the same kind; the sealed bundle stays as it is.
Error ResignRotation(const ctx::Context& ctx, Engine& e, const PullState& ps,
                     const QueuedRotation& q) {
  EventPlan plan;
  plan.typ = std::string(kRecoveryRotateKind);
  // The body keeps the same recovery_sign_pub, which still matches the kit already handed out and
  // is what FindRotation recognises the rotation by.
  plan.body = q.event.Body;
  ZV_ASSIGN_OR_RETURN(SignedPlan sp, SignPlan(e, ps, plan));
  syncstate::OutboxRow row = q.row;
  ZV_ASSIGN_OR_RETURN(row.Body, RotationBody(sp.event, q.bundle));
  // The signed body has changed, so it gets a new idempotency key. The prefix is kept because it
  // records why the rotation was queued: "reseal.x" becomes "reseal." with a new random id.
  row.IdempotencyKey = KeyPrefixOf(q.row.IdempotencyKey) + "." + zvv1::RandomID();
  row.CreatedAtMS = e.NowMs();
  return e.state->Update(ctx, [&](syncstate::Tx& tx) { return tx.RebuildOutbox(ctx, q.row.ID, row); });
}

}  // namespace

std::string KeyPrefixOf(std::string_view key) {
  return std::string(key.substr(0, key.find('.')));
}

Error RequireNoBundle(const ctx::Context& ctx, Engine& e) {
  auto held = FetchBundle(ctx, e);
  // Finding a bundle is the failure here; RecoveryBundleStored relies on this exact error to
  // answer true.
  if (held.ok()) return ErrBundleReplaced();
  if (!errors::Is(held.error(), ErrNoRecoveryBundle())) return held.error();
  ZV_ASSIGN_OR_RETURN(bool never, NoBundleUploaded(ctx, e));
  // This device saw a bundle land: the vault serving none now is not a
  // vault without one.
  if (!never) return ErrNoRecoveryBundle();
  return {};
}

Result<bool> RecoveryBundleStored(const ctx::Context& ctx, Engine& e) {
  Error err = RequireNoBundle(ctx, e);
  if (!err) return false;
  if (errors::Is(err, ErrBundleReplaced())) return true;
  return err;
}

Error QueueRotation(const ctx::Context& ctx, Engine& e, const PullState& ps,
                    std::string_view password, const KitWriter& write_kit, std::string_view kind,
                    const zvv1::OpenedRecoveryBundle* opened, bool& kit_written) {
  kit_written = false;
  // Recovery rows queued earlier are flushed before the next bundle seq is chosen.
  // ErrBundleReplaced from them is tolerated, since this rotation puts a new bundle in place
  // anyway.
  if (Error err = FlushRecoveryRows(ctx, e); err && !errors::Is(err, ErrBundleReplaced())) {
    return err;
  }
  ZV_ASSIGN_OR_RETURN(zvv1::Checkpoint cp, OwnCheckpoint(ctx, e, ps));
  ZV_ASSIGN_OR_RETURN(keystore::VaultKeys keys, BundleKeySet(ps, opened));
  ZV_ASSIGN_OR_RETURN(int64_t seq,
                      NextBundleSeq(ctx, e, opened == nullptr ? 0 : opened->BundleSeq));
  std::string seed = RandomKey();
  std::string recoveryKey = RandomKey();
  // Declared after the two secrets, so it is destroyed before them and wipes them on the early
  // returns too.
  WipeOnExit wipeFresh{{&seed, &recoveryKey}};
  ZV_ASSIGN_OR_RETURN(zvv1::Bytes pub, zvv1::SignPublicKey(seed));
  ZV_ASSIGN_OR_RETURN(zvv1::RecoveryBundle sealed,
                      SealBundleFor(e, seq, keys, seed, cp, password, recoveryKey));
  EventPlan plan;
  plan.typ = std::string(kRecoveryRotateKind);
  plan.body = zvv1::Object{{"recovery_sign_pub", zvv1::B64Encode(pub)}};
  // Signing and encoding come before the kit is handed out, so a failure in either does not leave
  // the user with a kit for a rotation that was never queued.
  ZV_ASSIGN_OR_RETURN(SignedPlan sp, SignPlan(e, ps, plan));
  ZV_ASSIGN_OR_RETURN(std::string body, RotationBody(sp.event, sealed.JSONValue()));

  // The user holds the kit before anything can make it the one in effect.
  ZV_TRY_STATUS(HandOutKit(e, recoveryKey, write_kit));
  // Set before the row is stored: if the update below fails, the caller still learns that the user
  // holds a new kit.
  kit_written = true;
  syncstate::OutboxRow row;
  row.Kind = std::string(kMembershipRowKind);
  row.Method = "POST";
  row.Path = "/v1/vaults/" + e.cfg.VaultID + "/membership";
  row.Body = std::move(body);
  row.IdempotencyKey = std::string(kind) + "." + zvv1::RandomID();
  row.CreatedAtMS = e.NowMs();
  ZV_TRY_STATUS(e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    auto id = tx.EnqueueOutbox(ctx, row);
    return id.ok() ? Error() : id.error();
  }));
  return e.Crash("after_rotation_queued");
}

Result<std::optional<QueuedRotation>> PendingRotation(const ctx::Context& ctx, Engine& e) {
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> rows,
                      PendingRows(ctx, e, kMembershipRowKind));
  for (syncstate::OutboxRow& row : rows) {
    auto doc = zvv1::ParseJSON(row.Body);
    const zvv1::Value* ev = doc.ok() ? doc->Find("event") : nullptr;
    // An unreadable membership row stops the search, even if it is not a rotation, because
    // skipping it could hide one that is queued.
    if (ev == nullptr) return ErrCorruptState();
    auto event = zvv1::ParseMembershipEventAs(*ev, "membership event");
    if (!event.ok()) return ErrCorruptState();
    if (event->Type != kRecoveryRotateKind) continue;
    const zvv1::Value* bundle = doc->Find("bundle");
    if (bundle == nullptr) return ErrCorruptState();
    auto parsed = zvv1::ParseRecoveryBundle(*bundle);
    if (!parsed.ok()) return ErrCorruptState();
    QueuedRotation q;
    q.row = std::move(row);
    q.event = std::move(event).value();
    // Copied out because the pointer leads into doc, which ends with this pass of the loop.
    q.bundle = *bundle;
    q.bundleSeq = parsed->BundleSeq;
    return std::optional<QueuedRotation>(std::move(q));
  }
  return std::optional<QueuedRotation>();
}

Error CompleteRotation(const ctx::Context& ctx, Engine& e, const QueuedRotation& q) {
  // One transaction records the bundle seq and completes the row, so a stop cannot leave one done
  // without the other.
  return e.state->Update(ctx, [&](syncstate::Tx& tx) {
    return CompleteBundleRow(ctx, tx, q.row.ID, q.bundleSeq);
  });
}

Result<SentRotation> SendRotation(const ctx::Context& ctx, Engine& e, Report& report,
                                  const ServerLimits& limits) {
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    // Read again on each attempt, because ResignRotation has replaced the row's body and
    // idempotency key since the last one.
    ZV_ASSIGN_OR_RETURN(std::optional<QueuedRotation> q, PendingRotation(ctx, e));
    if (!q) return ErrNothingToResume();
    auto sent = e.tr->Do(ctx, q->row.Method, q->row.Path, q->row.Body, zvvhttp::kScopeWrite,
                         q->row.IdempotencyKey);
    if (sent.ok()) {
      ZV_TRY_STATUS(CompleteRotation(ctx, e, *q));
      return SentRotation{q->bundleSeq, q->event.Seq};
    }
    // Other failures leave the row queued as it was, so a later resume sends the same body under
    // the same idempotency key.
    if (!HasCode(sent.error(), "bad_request") && !HasCode(sent.error(), "conflict")) {
      return sent.error();
    }
    ZV_ASSIGN_OR_RETURN(PullState ps, PullWithRetry(ctx, e, report, limits));
    const LogVerdict v = FindRotation(ps.mv, *q);
    if (v.landedAt) {
      // It landed before: only its answer was lost.
      ZV_TRY_STATUS(CompleteRotation(ctx, e, *q));
      return SentRotation{q->bundleSeq, *v.landedAt};
    }
    ZV_ASSIGN_OR_RETURN(bool stale, RotationStale(ctx, e, ps, *q, v.overtaken));
    if (stale) {
      // The row is completed without recording its bundle seq, unlike in CompleteRotation, because
      // this bundle did not land.
      ZV_TRY_STATUS(e.state->Update(ctx, [&](syncstate::Tx& tx) {
        return tx.CompleteOutbox(ctx, q->row.ID);
      }));
      return ErrRecoveryRotationOutOfDate();
    }
    // The fourth refusal passes through here too, so the row left behind by ErrMembershipChurn is
    // already signed on the newest head pulled and can be resumed.
    ZV_TRY_STATUS(ResignRotation(ctx, e, ps, *q));
  }
  return ErrMembershipChurn();
}

Error RotateRecovery(const ctx::Context& ctx, Engine& e, const RotateRecoveryOptions& opts,
                     RotateRecoveryResult& result) {
  result = RotateRecoveryResult{};
  // A resume needs neither password nor kit writer: the bundle is already sealed and its kit was
  // handed out before the row was queued.
  if (!opts.Resume && (opts.Password.empty() || !opts.WriteKit)) {
    return Errorf("{}: the recovery password and a kit writer are required", ErrInvalidOptions());
  }
  Report report;
  return LockedOp(ctx, e, opts.LockWait, report,
                  [&](Report& r, const ServerLimits& limits) -> Error {
    ZV_ASSIGN_OR_RETURN(std::optional<QueuedRotation> queued, PendingRotation(ctx, e));
    // Starting over would hand out a second kit while the first rotation may still land, so the
    // caller has to resume explicitly.
    if (queued && !opts.Resume) return ErrRecoveryRotationStopped();
    if (!queued) {
      if (opts.Resume) return ErrNothingToResume();
      ZV_ASSIGN_OR_RETURN(PullState ps, PullWithRetry(ctx, e, r, limits));
      std::optional<zvv1::OpenedRecoveryBundle> opened;
      if (opts.FirstBundle) {
        ZV_TRY_STATUS(RequireNoBundle(ctx, e));
      } else {
        ZV_ASSIGN_OR_RETURN(opened, OpenStoredBundle(ctx, e, ps, opts.Password, std::nullopt));
      }
      const std::string& password = opts.NewPassword.empty() ? opts.Password : opts.NewPassword;
      // The error is held back so that the opened bundle's vault keys and signing secret are wiped
      // on failure as well.
      Error queuedErr = QueueRotation(ctx, e, ps, password, opts.WriteKit, kRecoveryRotateKind,
                                      opened ? &*opened : nullptr, result.KitWritten);
      if (opened) {
        for (auto& [epoch, key] : opened->VaultKeys) wipe(key);
        wipe(opened->RecoverySignSecret);
      }
      ZV_TRY_STATUS(queuedErr);
    }
    ZV_ASSIGN_OR_RETURN(SentRotation sent, SendRotation(ctx, e, r, limits));
    // Filled before the closing pull, so a caller that gets an error from there on can still see
    // that the rotation landed.
    result.BundleSeq = sent.bundleSeq;
    result.MembershipSeq = sent.membershipSeq;
    auto after = PullWithRetry(ctx, e, r, limits);
    if (!after.ok()) return FatalAfterLanding(after.error());
    return RecordMembershipAudit(ctx, e, *after, limits);
  });
}

}  // namespace zv::secretsync

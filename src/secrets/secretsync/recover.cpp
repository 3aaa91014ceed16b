/*
 * Brings a new device into an existing vault with nothing but the recovery password or the
 * recovery key. The recovery identity signs the device's addition, a first cycle fills the local
 * store, then other devices may be removed and the recovery key is rotated. Recover enrols while
 * no config exists and resumes the finish once there is one; both ways meet in FinishRecovery. The
 * pending enrolment record in sync.db links the runs: its mode, checkpoint and verified mark say
 * how far an earlier run came. It is written before the device keys and dropped after the rotation
 * has landed, so an interrupted recovery can be called again.
 */
#include "secrets/secretsync/recover.h"

#include <algorithm>
#include <utility>

#include "base/errors/error.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/approve.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/joincomplete.h"
#include "secrets/secretsync/membershipaudit.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/recoveryrotate.h"
#include "secrets/secretsync/rekey.h"
#include "secrets/secretsync/removal.h"
#include "secrets/secretsync/transport.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/chain.h"
#include "secrets/zvv1/checkpoint.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvv1/wraps.h"

namespace zv::secretsync {

namespace {

constexpr std::string_view kRecoverMode = "recover";
// Recovery records are stored under the joiner role, so the mode is what tells them from other
// pending enrolments.
constexpr std::string_view kJoinerRole = "joiner";
// Additions posted before the log must show this device.
constexpr int kAddAttempts = 4;

int64_t MsOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Error Invalid(std::string_view detail) {
  return Errorf("{}: {}", ErrInvalidOptions(), detail);
}

// Zeroes the secrets of an opened bundle when it goes.
struct WipeBundle {
  // Held by reference: the bundle must outlive the guard, and whatever is needed from it later
  // must be copied out first.
  zvv1::OpenedRecoveryBundle& b;
  ~WipeBundle() {
    for (auto& [epoch, key] : b.VaultKeys) wipe(key);
    wipe(b.RecoverySignSecret);
  }
};

// What the enrolment hands to the finish.
struct enrolled {
  std::unique_ptr<Engine> engine;
  zvv1::Checkpoint checkpoint;
  // True while no earlier run had recorded a checkpoint. An alarm in the first cycle then makes
  // FinishRecovery refuse the home instead of handing out the engine.
  bool fresh = false;
};

// ---- device keys ----

Result<PendingEnrollDoc> NewRecoveryKeys(const ctx::Context& ctx, const RecoverOptions& opts,
                                         syncstate::Store& st, int64_t now_ms) {
  std::string seed = RandomKey();
  std::string kx = RandomKey();
  WipeOnExit wipeFresh{{&seed, &kx}};
  std::string account = opts.Account;
  // An account given in the options wins. The resolver is needed only without one, and Validate
  // has checked that it is set in that case.
  if (account.empty()) {
    ZV_ASSIGN_OR_RETURN(account, ResolveAccountVia(ctx, opts.ResolveAccount, seed));
  }
  ZV_ASSIGN_OR_RETURN(zvv1::DeviceRecord d, OwnerDeviceRecord(account, seed, kx));
  PendingEnrollDoc doc;
  doc.Mode = std::string(kRecoverMode);
  doc.InstallID = opts.InstallID;
  doc.VaultOrigin = opts.VaultOrigin;
  doc.RegistryURL = opts.RegistryURL;
  doc.Account = account;
  doc.DeviceID = d.DeviceID;
  doc.SignPub = d.SignPub;
  doc.KxPub = d.KxPub;
  doc.VaultID = opts.VaultID;
  // The record goes first: keys saved without it would be keys nobody
  // knows to clean up.
  ZV_TRY_STATUS(st.Update(ctx, [&](syncstate::Tx& tx) {
    return PutPendingEnrollTx(ctx, tx, now_ms, doc);
  }));
  keystore::DeviceSecrets dev;
  dev.SignSeed = seed;
  dev.KxSecret = kx;
  dev.LSK = RandomKey();
  // dev holds its own copies of the seed and the key, so wipeFresh does not cover them.
  WipeOnExit wipeDev{{&dev.SignSeed, &dev.KxSecret, &dev.LSK}};
  // A failure here leaves the record without keys. Either the caller's undo removes it, or the
  // next run finds no device keys and comes back here to make new ones.
  if (Error err = opts.Keys->SaveDevice(ctx, dev)) {
    return Errorf("secretsync: save device keys: {}", err);
  }
  return doc;
}

// Reuses the keys of a pending record while the keystore still has them, so that a resumed run
// keeps the device id the vault may already know. A record without keys, left by a stop between
// the two writes of NewRecoveryKeys, leads to a new device.
Result<PendingEnrollDoc> RecoveryDeviceKeys(const ctx::Context& ctx, const RecoverOptions& opts,
                                            syncstate::Store& st, int64_t now_ms,
                                            const std::optional<PendingEnrollDoc>& pending) {
  if (pending) {
    auto dev = opts.Keys->LoadDevice(ctx);
    if (dev.ok()) {
      ZV_ASSIGN_OR_RETURN(zvv1::Bytes pub, zvv1::SignPublicKey(dev->SignSeed));
      // The device id is derived from the signing public key, so the comparison shows whether the
      // stored keys are the ones the record names.
      if (zvv1::Kid(pub) != pending->DeviceID) return keystore::ErrStoredKeysMismatch();
      return *pending;
    }
    // Only a plain "no keys" answer may lead to new ones. After another keystore error the old
    // keys may still exist, and saving new ones would lose the device the record names.
    if (!errors::Is(dev.error(), keystore::ErrNoDeviceKeys())) return dev.error();
  }
  return NewRecoveryKeys(ctx, opts, st, now_ms);
}

// ---- reading as the recovery identity ----

Result<std::string> GetAsRecovery(const ctx::Context& ctx, Engine& e, std::string_view path) {
  auto* reader = dynamic_cast<RecoveryReader*>(e.tr.get());
  if (reader == nullptr) return Invalid("the transport cannot read as the recovery identity");
  ZV_ASSIGN_OR_RETURN(zvvhttp::Response resp, reader->GetAsRecoveryIdentity(ctx, path, e.signPub));
  return std::move(resp.Body);
}

// Returns the bundle still closed; EnrollAsRecovered opens it. An absent bundle gets an error of
// its own, while a body without a usable bundle raises an alarm, on which a fresh attempt is
// undone.
Result<zvv1::Value> FetchBundleAsRecovery(const ctx::Context& ctx, Engine& e) {
  auto raw = GetAsRecovery(ctx, e, "/v1/vaults/" + e.cfg.VaultID + "/recovery");
  if (!raw.ok()) {
    if (HasCode(raw.error(), "not_found")) return ErrNoRecoveryBundle();
    return raw.error();
  }
  ZV_ASSIGN_OR_RETURN(json::Value body, DecodeBody(*raw));
  const json::Value* bundle = body.Get("bundle");
  if (bundle == nullptr) return alarm("malformed");
  // Written out and parsed again, because the response decoder and the bundle code use different
  // value types.
  auto v = ParseValue(json::Compact(*bundle));
  if (!v.ok()) return alarm("malformed");
  return std::move(v).value();
}

// ---- the device addition ----

Error PostRecoveryAdd(const ctx::Context& ctx, Engine& e, const zvv1::MembershipState& s,
                      const zvv1::OpenedRecoveryBundle& b, const zvv1::DeviceRecord& d) {
  // The recovery identity can pass on only the keys it holds. With a bundle for epochs 1 and 2 and
  // a log at epoch 3, the new device could not be given the current key.
  if (b.VaultKeys.count(s.KeyEpoch) == 0) return ErrBundlePredates();
  keystore::VaultKeys held;
  held.insert(b.VaultKeys.begin(), b.VaultKeys.end());
  ZV_ASSIGN_OR_RETURN(std::vector<zvv1::X25519Wrap> wraps,
                      WrapEpochsTo(held, s.KeyEpoch, e.cfg.VaultID, d));
  // The wraps are sent beside the event, so their digest goes into the signed body and ties them
  // to it.
  ZV_ASSIGN_OR_RETURN(std::string digest, zvv1::WrapsDigest(wraps));
  EventPlan plan;
  plan.typ = "device_add";
  plan.body = zvv1::Object{{"device", d.JSONValue()}, {"sas", ""}, {"wraps_digest", digest}};
  plan.wraps = std::move(wraps);
  // The event is signed with the secret from the bundle, as the recovery author: the device itself
  // is not in the log yet and cannot author its own addition.
  plan.author = s.RecoveryAuthor;
  plan.seed = b.RecoverySignSecret;
  // SignPlan takes a whole pull state, but before enrolment only the membership state is known, so
  // nothing else is filled in.
  PullState at;
  at.mv.state = s;
  ZV_ASSIGN_OR_RETURN(SignedPlan sp, SignPlan(e, at, plan));
  auto resp = e.tr->Do(ctx, "POST", "/v1/vaults/" + e.cfg.VaultID + "/membership", sp.body,
                       zvvhttp::kScopeWrite, "recovery_enroll." + zvv1::RandomID());
  return resp.ok() ? Error() : resp.error();
}

Error PinRecoveredVault(const ctx::Context& ctx, Engine& e, const zvv1::MembershipState& s,
                        const zvv1::OpenedRecoveryBundle& b) {
  // The keys are saved before the pins, so a failed save leaves no pins behind that speak of a
  // vault whose keys are missing. Repeating the step after such a stop writes the same epochs
  // again.
  for (const auto& [epoch, key] : b.VaultKeys) {
    if (Error err = e.keys->SaveVaultKey(ctx, e.cfg.VaultID, epoch, key)) {
      return Errorf("secretsync: save vault key: {}", err);
    }
  }
  // One transaction, so that the anchor, the recovery key, the checkpoint and the bundle seq in
  // sync.db describe the same bundle.
  return RollbackAlarm(e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.SetMetaString(ctx, "trust_anchor", s.TrustAnchor));
    ZV_TRY_STATUS(tx.SetMetaString(ctx, "recovery_sign_pub", s.RecoverySignPub));
    ZV_TRY_STATUS(tx.SetWitnessedCheckpoint(ctx, b.Checkpoint_));
    return tx.SetMetaInt(ctx, "highest_bundle_seq", b.BundleSeq);
  }));
}

// posted is set before the first addition is sent: from then on the vault
// may know this device, whatever the answer.
Result<zvv1::OpenedRecoveryBundle> EnrollAsRecovered(const ctx::Context& ctx, Engine& e,
                                                     const RecoverOptions& opts,
                                                     const zvv1::DeviceRecord& d, bool& posted) {
  // GetAsRecovery checks this too; asking up front makes an unsuitable transport fail before any
  // other work.
  if (dynamic_cast<RecoveryReader*>(e.tr.get()) == nullptr) {
    return Invalid("the transport cannot read as the recovery identity");
  }
  ZV_ASSIGN_OR_RETURN(ServerLimits limits, CheckMeta(ctx, e));
  ZV_ASSIGN_OR_RETURN(zvv1::Value wire, FetchBundleAsRecovery(ctx, e));
  ZV_ASSIGN_OR_RETURN(zvv1::OpenedRecoveryBundle b,
                      OpenBundleWith(wire, e.cfg.VaultID, 0, "", opts.Password, opts.RecoveryKey));
  const GetFunc get = [&](std::string_view path) { return GetAsRecovery(ctx, e, path); };
  // The log decides, not the answer to a post: every turn reads and verifies the whole chain, and
  // only a chain that lists the device ends in success. A resumed run whose addition had landed
  // therefore returns without posting. Attempts 0 to 3 may post; attempt 4 only looks for the
  // result of the last post and then gives up.
  for (int attempt = 0;; ++attempt) {
    ZV_ASSIGN_OR_RETURN(std::vector<zvv1::Value> events,
                        ReadMembershipChain(ctx, get, e.cfg.VaultID, limits.membership_page_max));
    ZV_ASSIGN_OR_RETURN(zvv1::MembershipState s, VerifyRecoveredChain(events, b));
    if (s.FindDevice(d.DeviceID) != nullptr) {
      ZV_TRY_STATUS(PinRecoveredVault(ctx, e, s, b));
      return b;
    }
    if (attempt >= kAddAttempts) return ErrMembershipChurn();
    // A device that was added by an earlier run and removed since must not be put back by a retry.
    if (std::find(s.RemovedDeviceIDs.begin(), s.RemovedDeviceIDs.end(), d.DeviceID) !=
        s.RemovedDeviceIDs.end()) {
      return ErrDeviceRemoved();
    }
    posted = true;
    Error added = PostRecoveryAdd(ctx, e, s, b, d);
    if (!added) {
      ZV_TRY_STATUS(e.Crash("after_recover_enroll"));
    } else if (!HasCode(added, "bad_request") && !HasCode(added, "conflict")) {
      // A bad_request or conflict can mean that the log moved between the read and the post, so
      // those go round again on a fresh chain. Other errors end the call, and a later run learns
      // from the log whether the addition landed.
      return added;
    }
  }
}

// ---- enrolment ----

Config RecoveredConfig(const RecoverOptions& opts, const PendingEnrollDoc& doc,
                       Clock::time_point started) {
  Config cfg;
  cfg.Enabled = true;
  cfg.InstallID = opts.InstallID;
  cfg.VaultOrigin = opts.VaultOrigin;
  cfg.RegistryURL = opts.RegistryURL;
  cfg.VaultID = opts.VaultID;
  cfg.DeviceID = doc.DeviceID;
  cfg.Account = doc.Account;
  cfg.EnabledAt = Rfc3339Seconds(started);
  // Marked complete although the membership phase is still ahead: the pending record, not this
  // field, tells a later run that work is left.
  cfg.SetupState = std::string(kSetupComplete);
  cfg.Target = opts.Target;
  return cfg;
}

// The config decides which way Recover goes: once it exists, calls resume instead of enrolling and
// CancelRecovery refuses. It must therefore come after the checkpoint is in the pending record,
// which ResumeRecovery demands.
Error WriteRecoveredConfig(const ctx::Context& ctx, Engine& e, Config cfg) {
  auto snap = e.store->Snapshot(ctx);
  if (!snap.ok()) return Errorf("secretsync: read the secrets index: {}", snap.error());
  cfg.Target.IndexGeneration = snap->Generation;
  ZV_TRY_STATUS(WriteConfig(e.dir, cfg));
  // The engine takes the config over only after the write succeeded, so the two do not differ.
  e.cfg = std::move(cfg);
  return {};
}

// A fresh attempt that ends on the vault's word or a secret that does not
// open the bundle was never enrolled: its keys and state are worthless.
bool UndoesFreshAttempt(const Error& err) {
  // ErrBundlePredates is listed because posted is already set when PostRecoveryAdd returns it,
  // before it sends anything. Without this entry such an attempt would stay pending.
  return AsAlarmError(err) != nullptr || errors::Is(err, ErrRecoverySecretWrong()) ||
         errors::Is(err, ErrBundlePredates());
}

// What a fresh attempt made: its device keys, any vault keys and sync.db.
void UndoFreshAttempt(const ctx::Context& ctx, const RecoverOptions& opts) {
  // The attempt may have failed because ctx was cancelled; the clean-up must still run.
  const ctx::Context keep = ctx::WithoutCancel(ctx);
  (void)opts.Keys->DeleteVault(keep, opts.VaultID);
  (void)opts.Keys->DeleteDevice(keep);
  RemoveSyncDb(opts.Dir);
}

// Each stage leaves something the next call recognises. A record without a checkpoint leads back
// here with the same keys, a record with one but no config finds the device in the log and goes
// on, and a config leads to ResumeRecovery.
Result<enrolled> EnrollByRecovery(const ctx::Context& ctx, const RecoverOptions& opts) {
  const Clock::time_point now = opts.CurrentTime();
  const int64_t nowMS = MsOf(now);
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<syncstate::Store> st, syncstate::Open(ctx, opts.Dir));
  std::optional<PendingEnrollDoc> pending;
  bool read = false, elsewhere = false;
  Result<PendingEnrollDoc> doc = [&]() -> Result<PendingEnrollDoc> {
    ZV_ASSIGN_OR_RETURN(pending, PendingEnrollDocIn(ctx, *st, nowMS));
    // pending is empty both when there is no record and when reading failed; this flag keeps the
    // second case from passing for a fresh home.
    read = true;
    // A record of another mode, vault or install belongs to a different enrolment, whose keys must
    // be neither reused nor deleted here.
    if (pending && (pending->Mode != kRecoverMode || pending->VaultID != opts.VaultID ||
                    pending->InstallID != opts.InstallID)) {
      elsewhere = true;
      return PendingElsewhere(*pending);
    }
    return RecoveryDeviceKeys(ctx, opts, *st, nowMS, pending);
  }();
  // Closed on success and failure alike, before the undo may delete sync.db or OpenEngine opens
  // the state again.
  Error closed = st->Close();
  // A fresh attempt that stops before this device was posted to the vault
  // leaves nothing the vault knows of, so nothing of it stays pending: a
  // mistyped vault id or an unreachable server must not block the home.
  // Once an addition was sent the device may be in the vault, and the same
  // call resumes it instead (or `sync recover --cancel` throws it away).
  // A record that could not be read may be another enrolment's: kept.
  const bool fresh_here = read && !pending && !elsewhere;
  bool posted = false;
  auto undoUnposted = [&](const Error& err) {
    // For a fresh attempt, a server that cannot be reached before the post is undone, a timeout
    // during the post is kept for a resume, and an alarm is undone even after the post.
    if (fresh_here && (!posted || UndoesFreshAttempt(err))) UndoFreshAttempt(ctx, opts);
    return err;
  };
  if (!doc.ok()) return undoUnposted(doc.error());
  if (closed) return undoUnposted(closed);
  // Wider than fresh_here: a resumed record without a checkpoint counts too, since no run has yet
  // recorded what the vault was accepted at.
  bool fresh = !pending || pending->Checkpoint.empty();

  Config cfg = RecoveredConfig(opts, *doc, now);
  auto opened = OpenEngine(ctx, opts.MakeOpenOptions(), cfg);
  if (!opened.ok()) return undoUnposted(opened.error());
  std::unique_ptr<Engine> e = std::move(opened).value();
  auto bundle = EnrollAsRecovered(ctx, *e, opts, doc->device(), posted);
  Error failed = bundle.ok() ? Error() : bundle.error();
  std::optional<zvv1::Checkpoint> cp;
  if (bundle.ok()) {
    WipeBundle wipeOpened{*bundle};
    // The checkpoint is all that is still needed once the guard has wiped the bundle; the vault
    // keys are in the keystore by now.
    cp = bundle->Checkpoint_;
    auto accepted = doc->WithCheckpoint(opts.VaultID, *cp);
    failed = accepted.ok() ? e->state->Update(ctx,
                                              [&](syncstate::Tx& tx) {
                                                return PutPendingEnrollTx(ctx, tx, nowMS,
                                                                          *accepted);
                                              })
                           : accepted.error();
  }
  // The engine has the state open, so it is closed before the undo may delete sync.db.
  if (failed) {
    (void)e->Close();
    return undoUnposted(failed);
  }
  // From here on errors undo nothing: the device is in the log and the record carries its
  // checkpoint, so the next call goes on from there.
  if (Error err = WriteRecoveredConfig(ctx, *e, cfg)) {
    (void)e->Close();
    return err;
  }
  if (Error err = e->Crash("after_recover_config")) {
    (void)e->Close();
    return err;
  }
  return enrolled{std::move(e), *cp, fresh};
}

// ---- the membership phase ----

Error CheckRecoveredSelf(const ctx::Context& ctx, Engine& e) {
  return e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::vector<syncstate::DeviceHistoryRow> rows,
                        tx.DeviceHistory(ctx, e.cfg.DeviceID));
    // A device can have several history rows and the last one counts: only a device whose latest
    // addition came from a recovery may go on to the removals and the rotation.
    if (rows.empty() || !rows.back().AddedByRecovery) return ErrNothingToResume();
    return {};
  });
}

// Closes the recovery: the pending record goes, in the transaction that
// reads the bundle seq in effect.
Error DropRecoveryRecord(const ctx::Context& ctx, Engine& e, int64_t* bundle_seq) {
  return e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    // Null when the caller has just sent the rotation and knows the seq from SendRotation. A
    // missing value reads as 0.
    if (bundle_seq != nullptr) {
      ZV_ASSIGN_OR_RETURN(std::optional<int64_t> seq, tx.MetaInt(ctx, "highest_bundle_seq"));
      *bundle_seq = seq.value_or(0);
    }
    // Without the record ResumeRecovery answers ErrAlreadyEnabled, so this must not run before the
    // rotation has landed.
    return tx.DeletePendingEnroll(ctx, kJoinerRole, e.NowMs());
  });
}

// Removes the devices of the pulled state other than this one and those in opts.Keep.
// result.Removed grows after each success, so on an error it still names the devices already
// removed.
Error removeOthers(const ctx::Context& ctx, Engine& e, const RecoverOptions& opts,
                   const PullState& ps, Report& report, const ServerLimits& limits,
                   RecoverResult& result) {
  for (const zvv1::DeviceRecord& d : ps.mv.state.Devices) {
    if (d.DeviceID == e.cfg.DeviceID ||
        std::find(opts.Keep.begin(), opts.Keep.end(), d.DeviceID) != opts.Keep.end()) {
      continue;
    }
    ZV_TRY_STATUS(PostRemoval(ctx, e, report, d.DeviceID, "lost", limits));
    result.Removed.push_back(d.DeviceID);
  }
  return {};
}

Error RotateRecoveredKey(const ctx::Context& ctx, Engine& e, const RecoverOptions& opts,
                         const PullState& ps, Report& report, const ServerLimits& limits,
                         RecoverResult& result) {
  // A rotation queued by an earlier run is only sent, one already in the log needs just the
  // closing steps, and otherwise a new one is queued and sent. Without the first two checks a
  // rerun would rotate once more and replace the kit the earlier run wrote.
  ZV_ASSIGN_OR_RETURN(std::optional<QueuedRotation> queued, PendingRotation(ctx, e));
  if (!queued && RotatedSinceAdd(ps.mv, e.cfg.DeviceID)) {
    // The rotation landed in an earlier run: its kit is the one in effect.
    result.KeyEpoch = ps.mv.state.KeyEpoch;
    ZV_TRY_STATUS(DropRecoveryRecord(ctx, e, &result.BundleSeq));
    return RecordMembershipAudit(ctx, e, ps, limits);
  }
  if (!queued) {
    // Opened again because the enrolment wiped its copy and a resumed run never had one.
    ZV_ASSIGN_OR_RETURN(zvv1::OpenedRecoveryBundle opened,
                        OpenStoredBundle(ctx, e, ps, opts.Password, opts.RecoveryKey));
    WipeBundle wipeOpened{opened};
    // Only a recovery by password may leave the new password empty and keep the old one; with the
    // recovery key Password is empty and Validate insists on a new one.
    const std::string& password = opts.NewPassword.empty() ? opts.Password : opts.NewPassword;
    bool kitWritten = false;
    ZV_TRY_STATUS(QueueRotation(ctx, e, ps, password, opts.WriteKit, kRecoveryRotateKind, &opened,
                                kitWritten));
  }
  ZV_ASSIGN_OR_RETURN(SentRotation sent, SendRotation(ctx, e, report, limits));
  result.BundleSeq = sent.bundleSeq;
  // Pulled once more so that the epoch reported and the audit take in the rotation just sent.
  ZV_ASSIGN_OR_RETURN(PullState after, PullWithRetry(ctx, e, report, limits));
  result.KeyEpoch = after.mv.state.KeyEpoch;
  ZV_TRY_STATUS(DropRecoveryRecord(ctx, e, nullptr));
  return RecordMembershipAudit(ctx, e, after, limits);
}

// Removals come first, then the rekey they may call for, then the rotation. A bundle made before
// the rekey would lack the key of the new epoch, the very case PostRecoveryAdd turns down. The
// pulls in between give each step the log as the previous one left it.
Error RecoveredMembership(const ctx::Context& ctx, Engine& e, const RecoverOptions& opts,
                          RecoverResult& result) {
  Report report;
  Error err = LockedOp(ctx, e, {}, report, [&](Report& r, const ServerLimits& limits) -> Error {
    ZV_ASSIGN_OR_RETURN(PullState ps, PullWithRetry(ctx, e, r, limits));
    ZV_TRY_STATUS(CheckRecoveredSelf(ctx, e));
    if (opts.RemoveOthers) ZV_TRY_STATUS(removeOthers(ctx, e, opts, ps, r, limits, result));
    ZV_ASSIGN_OR_RETURN(ps, PullWithRetry(ctx, e, r, limits));
    if (auto own = OwnCheckpoint(ctx, e, ps); !own.ok()) return own.error();
    ZV_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> rotated,
                        RekeyIfRequired(ctx, e, r, false, limits));
    if (rotated) ZV_TRY_STATUS(e.Crash("after_rekey_posted"));
    ZV_ASSIGN_OR_RETURN(ps, PullWithRetry(ctx, e, r, limits));
    if (auto queued = QueueMembershipAuditEvents(ctx, e, ps, limits); !queued.ok()) {
      // The rekey may have landed already, so only an error that FatalAfterLanding passes on stops
      // the run.
      ZV_TRY_STATUS(FatalAfterLanding(queued.error()));
    }
    // rotated is empty when this run posted no rekey, for instance because an earlier run did. The
    // list then comes from the newest rekey after this device's addition, so a rerun can still
    // report those items.
    result.NeedsRotate =
        rotated ? *rotated : RekeyListSince(ps.mv, OwnAddSeq(ps.mv, e.cfg.DeviceID));
    return RotateRecoveredKey(ctx, e, opts, ps, r, limits, result);
  });
  if (err) return err;
  ZV_ASSIGN_OR_RETURN(result.NeedsRotateRefs, RefsOfItems(ctx, e, result.NeedsRotate));
  return {};
}

// ---- the finish ----

Error MarkRecoveryVerified(const ctx::Context& ctx, Engine& e, syncstate::Tx& tx) {
  ZV_ASSIGN_OR_RETURN(std::optional<syncstate::PendingEnroll> row,
                      tx.PendingEnrollment(ctx, kJoinerRole, e.NowMs()));
  if (!row) return ErrCorruptState();
  auto doc = PendingEnrollDoc::Decode(row->JSON);
  if (!doc.ok()) return ErrCorruptState();
  // Set through the transaction the first cycle hands in. ResumeRecovery reads it and then no
  // longer passes the checkpoint on.
  doc->Verified = true;
  return PutPendingEnrollTx(ctx, tx, e.NowMs(), *doc);
}

// Adds the closing cycle to the first one's report: attention once each.
void MergeClosing(RecoverResult& result, const Report& closing) {
  Report& r = result.Report_;
  r.Attention.insert(r.Attention.end(), closing.Attention.begin(), closing.Attention.end());
  DedupeAttention(r);
  r.Pushed += closing.Pushed;
  // The closing cycle's writes count towards Restored only: 5 entries in the first cycle and 2 in
  // the closing one give Restored 7, while the report's own Applied stays 5.
  result.Restored += closing.Applied;
}

// The engine goes to the caller right after the first cycle, so a later error still leaves the
// caller with an open engine. Completed is set before the closing cycle: an error returned
// together with Completed means that only this last cycle failed.
Error FinishRecovery(const ctx::Context& ctx, std::unique_ptr<Engine> e,
                     const std::optional<zvv1::Checkpoint>& cp, bool fresh,
                     const RecoverOptions& opts, std::unique_ptr<Engine>& engine,
                     RecoverResult& result) {
  result.VaultID = e->cfg.VaultID;
  result.DeviceID = e->cfg.DeviceID;
  result.Removed.clear();
  // Still valid after e is moved into engine, since the move hands over the pointer and leaves the
  // object where it is.
  Engine& eng = *e;
  Error cycled = FirstCycle(
      ctx, eng, cp, false, [&](syncstate::Tx& tx) { return MarkRecoveryVerified(ctx, eng, tx); },
      result.Report_);
  result.Restored = result.Report_.Applied;
  // An alarm on a fresh enrolment refuses the home and hands out no engine; a resumed one returns
  // the alarm and keeps both.
  if (AsAlarmError(cycled) != nullptr && fresh) return RefuseJoinedHome(ctx, eng, cycled);
  engine = std::move(e);
  if (cycled) return cycled;
  ZV_TRY_STATUS(RecoveredMembership(ctx, eng, opts, result));
  result.Completed = true;
  Report closing;
  Error err = eng.SyncOnce(ctx, SyncOptions{}, closing);
  MergeClosing(result, closing);
  return err;
}

// The config shows that the enrolment is done, and the pending record says whether a recovery is
// left to finish. ErrAlreadyEnabled covers another vault, no record, another mode, no checkpoint
// and a record for another device id.
Error ResumeRecovery(const ctx::Context& ctx, const RecoverOptions& opts, const Config& cfg,
                     std::unique_ptr<Engine>& engine, RecoverResult& result) {
  if (!cfg.Enabled) return ErrSetupIncomplete();
  if (cfg.VaultID != opts.VaultID) return ErrAlreadyEnabled();
  ZV_ASSIGN_OR_RETURN(std::optional<PendingEnrollDoc> doc,
                      ReadPendingEnroll(ctx, opts.Dir, MsOf(opts.CurrentTime())));
  std::optional<zvv1::Checkpoint> cp;
  if (doc) {
    ZV_ASSIGN_OR_RETURN(cp, doc->GivenCheckpoint());
  }
  if (!doc || doc->Mode != kRecoverMode || !cp || doc->DeviceID != cfg.DeviceID) {
    return ErrAlreadyEnabled();
  }
  ZV_TRY_STATUS(CheckStoreTarget(cfg.Target, opts.Target));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Engine> e, OpenEngine(ctx, opts.MakeOpenOptions(), cfg));
  // The first cycle has already been completed against this checkpoint, so it is not asked for a
  // second time.
  if (doc->Verified) cp.reset();
  return FinishRecovery(ctx, std::move(e), cp, false, opts, engine, result);
}

}  // namespace

Status RecoverOptions::Validate() const {
  if (Store == nullptr || !Keys || !NewTransport) {
    return Invalid("store, keystore and transport factory are required");
  }
  // Equal sides mean both or neither: no password and no key gives true == true, a password along
  // with a key gives false == false, and both are refused.
  if (Password.empty() == !RecoveryKey.has_value()) {
    return Invalid("give exactly one of the recovery password and the recovery key");
  }
  if (RecoveryKey && NewPassword.empty()) {
    return Invalid("a new password is required when recovering with the recovery key");
  }
  if (!WriteKit) return Invalid("a recovery kit writer is required");
  if (zvv1::ValidateID(InstallID) || zvv1::ValidateID(VaultID)) {
    return Invalid("malformed install or vault id");
  }
  if (VaultOrigin.empty() || (Account.empty() && !ResolveAccount)) {
    return Invalid("vault origin and account are required");
  }
  return Target.Validate();
}

OpenOptions RecoverOptions::MakeOpenOptions() const { return OpenOptionsOf(*this); }

// Both outputs are reset before the options are checked, so a refused call leaves nothing of an
// earlier one in them. On an error engine may be set or empty, depending on how far FinishRecovery
// came.
Error Recover(const ctx::Context& ctx, const RecoverOptions& opts, std::unique_ptr<Engine>& engine,
              RecoverResult& result) {
  engine.reset();
  result = RecoverResult{};
  ZV_TRY_STATUS(opts.Validate());
  ZV_ASSIGN_OR_RETURN(std::optional<Config> cfg, ReadConfig(opts.Dir));
  if (cfg) return ResumeRecovery(ctx, opts, *cfg, engine, result);
  ZV_ASSIGN_OR_RETURN(enrolled en, EnrollByRecovery(ctx, opts));
  return FinishRecovery(ctx, std::move(en.engine), en.checkpoint, en.fresh, opts, engine, result);
}

Result<std::optional<PendingRecovery>> ReadPendingRecovery(const ctx::Context& ctx,
                                                           const std::string& dir,
                                                           Clock::time_point now) {
  ZV_ASSIGN_OR_RETURN(std::optional<PendingEnrollDoc> doc, ReadPendingEnroll(ctx, dir, MsOf(now)));
  if (!doc || doc->Mode != kRecoverMode) return std::optional<PendingRecovery>();
  // The last field is true once a checkpoint is recorded, which happens only after the device was
  // seen in the verified log.
  return std::optional<PendingRecovery>(
      PendingRecovery{doc->InstallID, doc->VaultID, doc->DeviceID, !doc->Checkpoint.empty()});
}

Error CancelRecovery(const ctx::Context& ctx, const std::string& dir, keystore::Keystore& keys,
                     Clock::time_point now, PendingRecovery& cancelled) {
  ZV_ASSIGN_OR_RETURN(std::optional<PendingRecovery> pending, ReadPendingRecovery(ctx, dir, now));
  if (!pending) return ErrNoRecovery();
  ZV_ASSIGN_OR_RETURN(std::optional<Config> cfg, ReadConfig(dir));
  // With a config the device is enrolled and its keys are in use, so only an attempt that has not
  // come that far can be thrown away.
  if (cfg) return ErrRecoveryConfigured();
  // The keys go before sync.db: should a deletion fail, the record that
  // names them is still there for the next try.
  ZV_TRY_STATUS(keys.DeleteVault(ctx, pending->VaultID));
  ZV_TRY_STATUS(keys.DeleteDevice(ctx));
  RemoveSyncDb(dir);
  cancelled = *pending;
  return {};
}

// Checks the log against the bundle, as this device has no pins of its own yet. The whole chain
// must contain the head named by the checkpoint. The part up to that point is then verified by
// itself, because the checkpoint has to be judged by the membership of its time: its author may
// have been removed since.
Result<zvv1::MembershipState> VerifyRecoveredChain(const std::vector<zvv1::Value>& events,
                                                   const zvv1::OpenedRecoveryBundle& bundle) {
  const zvv1::Checkpoint& cp = bundle.Checkpoint_;
  const zvv1::Array all(events.begin(), events.end());
  auto whole = zvv1::VerifyMembershipChain(
      all, "", zvv1::WitnessedMembership{cp.VaultID, cp.MembershipSeq, cp.MembershipHead},
      cp.VaultID);
  if (!whole.ok()) return ChainAlarm(whole.error());
  // Sequence numbers start at 0: for a checkpoint at 7 the prefix is events 0 to 7, eight in all.
  // The chain must be longer than MembershipSeq here.
  const zvv1::Array upto(all.begin(), all.begin() + cp.MembershipSeq + 1);
  auto atCheckpoint = zvv1::VerifyMembershipChain(upto, "", std::nullopt, "");
  if (!atCheckpoint.ok()) return ChainAlarm(atCheckpoint.error());
  if (auto ok = zvv1::VerifyCheckpoint(cp.JSONValue(), *atCheckpoint); !ok.ok()) {
    return alarm(zvv1::CodeOf(ok.error()) == zvv1::kInvalidSignature ? "invalid_signature"
                                                                      : "forbidden_author");
  }
  // The log rotated the recovery key past this bundle: an older bundle
  // served as the current one.
  if (whole->RecoverySignPub != bundle.RecoverySignPub) return alarm("membership");
  return std::move(whole).value();
}

// Only a rotation by this device after its own addition counts; one by another device says nothing
// about this recovery's kit. With the addition at 5 the search starts at 6, and a negative seq, no
// addition found, gives false.
bool RotatedSinceAdd(const MembershipView& view, std::string_view device_id) {
  const int64_t added = OwnAddSeq(view, device_id);
  if (added < 0) return false;
  for (size_t i = static_cast<size_t>(added) + 1; i < view.events.size(); ++i) {
    const zvv1::MembershipEvent& ev = view.events[i];
    if (ev.Type == kRecoveryRotateKind && ev.Author == device_id) return true;
  }
  return false;
}

// Looks backwards for the newest rekey after seq and cuts the log right behind it, so that later
// events play no part in the list. With seq 6 and rekeys at 8 and 4, the cut holds events 0 to 8.
// No rekey after seq gives an empty list.
std::vector<std::string> RekeyListSince(const MembershipView& view, int64_t seq) {
  for (size_t i = view.events.size(); i > 0; --i) {
    const size_t at = i - 1;
    // Compared as signed numbers: against an unsigned index a seq of -1 would become huge and end
    // the search at once, instead of letting it cover the whole log.
    if (static_cast<int64_t>(at) <= seq) break;
    if (view.events[at].Type != "rekey") continue;
    MembershipView cut;
    cut.events.assign(view.events.begin(), view.events.begin() + static_cast<long>(at) + 1);
    return LastRekeyList(cut);
  }
  return {};
}

}  // namespace zv::secretsync

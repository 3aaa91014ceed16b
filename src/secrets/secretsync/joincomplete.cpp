/*
 * Takes a new device from an approved offer to a syncing home. CompleteJoin drives the steps: it
 * waits for the membership chain, has VerifyJoinChain prove it, and passes the index of the adding
 * event on to FetchAddedWraps, which opens the vault keys. Only then does it write durable state,
 * in a fixed order: the pending record with its checkpoint, the vault keys, the pinned metadata,
 * config.json. A run stopped before config.json starts again from the offer, while one stopped
 * after it is finished by ResumeJoin from the pending record, which FirstCycle deletes once the
 * pulled state matches the checkpoint.
 */
#include "secrets/secretsync/joincomplete.h"

#include <utility>

#include "base/errors/error.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/enable.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/membership.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/steps.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/chain.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/wraps.h"

namespace zv::secretsync {

namespace {

// Bounds a vault that keeps answering has_more: with pages of 100 events, reading gives up after
// 100,000 events instead of looping on.
constexpr int kMaxChainPages = 1000;

int64_t MsOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Errors pass through unchanged, because callers still test them for the codes "forbidden" and
// "not_found".
Result<std::string> GetBody(const ctx::Context& ctx, Transport& tr, std::string_view path) {
  ZV_ASSIGN_OR_RETURN(zvvhttp::Response resp, tr.Do(ctx, "GET", path, "", zvvhttp::kScopeRead, ""));
  return std::move(resp.Body);
}

// A join whose verification found the vault lying leaves nothing behind:
// the device was never enrolled, so its keys are worthless.
Error UndoOnAlarm(const ctx::Context& ctx, const JoinOptions& opts, std::string_view vault_id,
                  const Error& err) {
  // Any other error, such as a lost connection, keeps the keys and the pending record, so the same
  // join can be tried again.
  if (AsAlarmError(err) == nullptr) return err;
  // The cleanup must run even if the caller's context is cancelled by now. Failures to delete are
  // dropped so that the alarm itself reaches the caller.
  const ctx::Context keep = ctx::WithoutCancel(ctx);
  (void)opts.Keys->DeleteVault(keep, vault_id);
  (void)opts.Keys->DeleteDevice(keep);
  // The pending record lives in sync.db, so after this a new BeginJoin is needed.
  RemoveSyncDb(opts.Dir);
  return err;
}

}  // namespace

Error ChainAlarm(const Error& err) {
  return alarm(zvv1::CodeOf(err) == zvv1::kRollback ? "rollback" : "membership");
}

// Pages through the log using the number of events read so far as the next start: with a limit of
// 100 and 250 events it asks for from=0, 100 and 200. Position in the result therefore stands for
// the sequence number, which VerifyJoinChain relies on when it slices. Nothing is proved here
// beyond the shape of the pages.
Result<std::vector<zvv1::Value>> ReadMembershipChain(const ctx::Context& ctx, const GetFunc& get,
                                                     std::string_view vault_id,
                                                     int64_t page_limit) {
  std::vector<zvv1::Value> events;
  for (int page = 0; page < kMaxChainPages; ++page) {
    ZV_TRY_STATUS(ctx.Err());
    ZV_ASSIGN_OR_RETURN(std::string raw,
                        get("/v1/vaults/" + std::string(vault_id) + "/membership?from=" +
                            std::to_string(events.size()) + "&limit=" + std::to_string(page_limit)));
    ZV_ASSIGN_OR_RETURN(json::Value body, DecodeBody(raw));
    const json::Value* list = body.Get("events");
    const json::Value* more = body.Get("has_more");
    if (list == nullptr || !list->is_array()) {
      return Errorf("{}: membership page has no events", zvvhttp::ErrMalformedResponse());
    }
    if (static_cast<int64_t>(list->as_array().size()) > page_limit) return alarm("malformed");
    for (const json::Value& ev : list->as_array()) {
      // The chain verifier works on zvv1 values rather than json ones, so each event is written
      // out compactly and parsed again.
      auto v = ParseValue(json::Compact(ev));
      if (!v.ok()) return alarm("malformed");
      events.push_back(std::move(v).value());
    }
    // A missing or non-boolean has_more ends the reading. A chain cut short this way fails later
    // in VerifyJoinChain, which needs both the checkpoint's event and the adding event.
    if (more == nullptr || !more->is_bool() || !more->as_bool()) return events;
    // An empty page would leave the next start unchanged, and the same request would repeat until
    // the page cap.
    if (list->as_array().empty()) {
      return Errorf("{}: membership page is empty but has more", zvvhttp::ErrMalformedResponse());
    }
  }
  return Errorf("{}: membership paging did not end", zvvhttp::ErrMalformedResponse());
}

// Each poll reads the chain again from event 0, so the result comes from one complete pass. Only
// "forbidden" means keep waiting; every other error ends the wait at once.
Result<std::vector<zvv1::Value>> WaitForMembership(const ctx::Context& ctx, Transport& tr,
                                                   std::string_view vault_id, int64_t page_limit,
                                                   std::chrono::nanoseconds wait,
                                                   std::chrono::nanoseconds poll,
                                                   const ClockFunc& now) {
  if (wait <= std::chrono::nanoseconds::zero()) wait = kDefaultJoinWait;
  if (poll <= std::chrono::nanoseconds::zero()) poll = kDefaultJoinPoll;
  const auto deadline = now() + wait;
  const GetFunc get = [&](std::string_view path) { return GetBody(ctx, tr, path); };
  for (;;) {
    auto chain = ReadMembershipChain(ctx, get, vault_id, page_limit);
    if (chain.ok()) return chain;
    // The vault answers "forbidden" to a device that is not a member yet.
    if (!HasCode(chain.error(), "forbidden")) return chain.error();
    // No sleep is begun that would reach the deadline. With 600 s and a 3 s poll, a refusal at 596
    // s still waits once more, but one at 597 s gives up, since 597 + 3 is not below 600.
    if (!(now() + poll < deadline)) return ErrNotAddedInTime();
    ZV_TRY_STATUS(waitFor(ctx, poll));
  }
}

// Proves the approval in stages: the whole chain against the offer's anchor and checkpoint, the
// initiator's rights as of the checkpoint, the checkpoint itself, and last the one event that
// added this device. The returned state is the one at the end of the chain, not at the checkpoint.
Result<JoinChain> VerifyJoinChain(const std::vector<zvv1::Value>& events,
                                  std::string_view sas_digest, const Offer& offer,
                                  const zvv1::DeviceRecord& joiner) {
  const zvv1::Checkpoint& cp = offer.Checkpoint;
  const zvv1::Array all(events.begin(), events.end());
  auto whole = zvv1::VerifyMembershipChain(
      all, offer.TrustAnchor,
      zvv1::WitnessedMembership{cp.VaultID, cp.MembershipSeq, cp.MembershipHead}, offer.VaultID);
  if (!whole.ok()) return ChainAlarm(whole.error());
  // Keeps the slice below in range. For a chain of 6 events, a checkpoint at 4 gives a slice of
  // events 0 to 4, while one at 6 is a rollback alarm.
  if (cp.MembershipSeq < 0 || static_cast<size_t>(cp.MembershipSeq) >= all.size()) {
    return alarm("rollback");
  }
  const zvv1::Array upto(all.begin(), all.begin() + cp.MembershipSeq + 1);
  // The initiator is judged by the membership at the checkpoint, not by later changes. The anchor
  // and vault ID are left out because the pass over the whole chain has already been given them.
  auto atCheckpoint = zvv1::VerifyMembershipChain(upto, "", std::nullopt, "");
  if (!atCheckpoint.ok()) return ChainAlarm(atCheckpoint.error());

  const zvv1::DeviceRecord* initiator = atCheckpoint->FindDevice(offer.Initiator);
  if (initiator == nullptr || initiator->Role != "owner" || initiator->Kind != "human" ||
      cp.Author != offer.Initiator) {
    return alarm("forbidden_author");
  }
  if (auto ok = zvv1::VerifyCheckpoint(cp.JSONValue(), *atCheckpoint); !ok.ok()) {
    return alarm(zvv1::CodeOf(ok.error()) == zvv1::kInvalidSignature ? "invalid_signature"
                                                                      : "forbidden_author");
  }

  // The loop does not stop at a match: every event that adds this device ID has to pass, so an
  // addition before the checkpoint or a second one later raises the alarm too.
  std::optional<size_t> adding;
  for (size_t i = 0; i < all.size(); ++i) {
    auto ev = zvv1::ParseMembershipEvent(all[i]);
    if (!ev.ok()) return alarm("membership");
    auto added = zvv1::AddedDevices(*ev);
    if (!added.ok()) return alarm("membership");
    for (const zvv1::DeviceRecord& d : *added) {
      if (d.DeviceID != joiner.DeviceID) continue;
      auto sasIt = ev->Body.find("sas");
      const zvv1::Value* sas = sasIt == ev->Body.end() ? nullptr : &sasIt->second;
      // The digest ties the event to the digits the user compared, and comparing the full record
      // stops a vault from enrolling other keys or another role under this device's ID. With a
      // checkpoint at 4, only an event at 5 or later can be the approval. Requiring adding to be
      // unset refuses a repeat.
      const bool approved = !adding && ev->Type == "device_add" &&
                            ev->Author == offer.Initiator && sas != nullptr &&
                            sas->is_string() && sas->as_string() == sas_digest &&
                            ev->Seq > cp.MembershipSeq &&
                            SameJson(d.JSONValue(), joiner.JSONValue());
      if (!approved) return alarm("membership");
      adding = i;
    }
  }
  // The device must also be a member at the end of the chain, so an addition followed by a removal
  // does not count.
  if (!adding || whole->FindDevice(joiner.DeviceID) == nullptr) return alarm("membership");
  return JoinChain{*adding, std::move(whole).value()};
}

// Asks for the wraps belonging to the adding event, checks them against that event, and opens
// those addressed to this device. The result maps key epoch to key and may hold several epochs.
Result<keystore::VaultKeys> FetchAddedWraps(const ctx::Context& ctx, Transport& tr,
                                                       std::string_view vault_id,
                                                       const zvv1::Value& adding_event,
                                                       std::string_view device_id,
                                                       std::string_view kx_secret) {
  auto ev = zvv1::ParseMembershipEvent(adding_event);
  if (!ev.ok()) return alarm("membership");
  auto raw = GetBody(ctx, tr,
                     "/v1/vaults/" + std::string(vault_id) +
                         "/wraps?membership_seq=" + std::to_string(ev->Seq));
  if (!raw.ok()) {
    // The chain already shows the adding event, so a vault without wraps for it contradicts
    // itself. Other failures are returned as they are and do not undo the join.
    if (HasCode(raw.error(), "not_found")) return alarm("wrap_substituted");
    return raw.error();
  }
  ZV_ASSIGN_OR_RETURN(json::Value body, DecodeBody(*raw));
  int64_t seq = -1;
  const json::Value* s = body.Get("membership_seq");
  const json::Value* list = body.Get("wraps");
  // The answer has to name the sequence number that was asked for; the starting value of -1 is not
  // taken for one, because a missing number fails first.
  if (s == nullptr || !s->GetInt64(&seq) || seq != ev->Seq || list == nullptr ||
      !list->is_array()) {
    return alarm("wrap_substituted");
  }
  zvv1::Array wraps;
  for (const json::Value& w : list->as_array()) {
    auto v = ParseValue(json::Compact(w));
    if (!v.ok()) return alarm("wrap_substituted");
    wraps.push_back(std::move(v).value());
  }
  auto verified = zvv1::VerifyDeviceWraps(adding_event, wraps);
  if (!verified.ok()) return alarm("wrap_substituted");
  keystore::VaultKeys keys;
  for (const zvv1::X25519Wrap& w : *verified) {
    if (w.Rcpt != device_id) continue;
    auto key = zvv1::UnwrapFromDevice(w.JSONValue(), vault_id, device_id, kx_secret);
    if (!key.ok()) return alarm("wrap_substituted");
    // The map now holds its own copy, so the temporary one is wiped at once.
    keys[w.KeyEpoch] = *key;
    wipe(*key);
  }
  // Older epochs alone are not enough. If the event names epoch 3 and only wraps for 1 and 2 were
  // opened, the device could not read current data, and that is an alarm.
  if (keys.find(ev->KeyEpoch) == keys.end()) return alarm("wrap_substituted");
  return keys;
}

// Writes anchor, recovery key and witnessed checkpoint in one transaction, so later opens do not
// find one without the others. The store is closed before the result is returned, whether or not
// the update worked.
Error PinJoinedVault(const ctx::Context& ctx, const std::string& dir, std::string_view anchor,
                     std::string_view recovery_pub, const zvv1::Checkpoint& cp,
                     const PendingEnrollDoc& doc) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<syncstate::Store> st, syncstate::Open(ctx, dir));
  Error err = st->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_TRY_STATUS(tx.SetMetaString(ctx, "trust_anchor", anchor));
    ZV_TRY_STATUS(tx.SetMetaString(ctx, "recovery_sign_pub", recovery_pub));
    ZV_TRY_STATUS(tx.SetWitnessedCheckpoint(ctx, cp));
    if (!doc.Label.empty()) ZV_TRY_STATUS(tx.SetDeviceLabel(ctx, doc.DeviceID, doc.Label));
    return {};
  });
  (void)st->Close();
  return RollbackAlarm(err);
}

// Writing config.json is the turning point of a join: from then on CompleteJoin goes through
// ResumeJoin rather than the offer. The index generation is read first so that the config records
// the store as it stood when sync was turned on.
Result<std::unique_ptr<Engine>> EnableJoinedHome(const ctx::Context& ctx, const JoinOptions& opts,
                                                 Config cfg) {
  auto snap = opts.Store->Snapshot(ctx);
  if (!snap.ok()) return Errorf("secretsync: read the secrets index: {}", snap.error());
  cfg.Target = opts.Target;
  cfg.Target.IndexGeneration = snap->Generation;
  ZV_TRY_STATUS(WriteConfig(opts.Dir, cfg));
  return OpenEngine(ctx, opts.MakeOpenOptions(), cfg);
}

// Takes the caller's transaction so that the record goes in the same commit as FirstCycle's
// checkpoint comparison.
Error DropPendingEnroll(const ctx::Context& ctx, Engine& e, syncstate::Tx& tx) {
  return tx.DeletePendingEnroll(ctx, "joiner", e.NowMs());
}

// Finishes applies left over from an earlier run before looking for local changes, and detects
// those before pulling, because reconciling needs both sides.
Error PullAndApplyBody(const ctx::Context& ctx, Engine& e, Report& report,
                       const ServerLimits& limits) {
  ZV_TRY_STATUS(ReplayApplyPending(ctx, e, report));
  SyncOptions opts;
  opts.AllowMassDelete = true;
  ZV_ASSIGN_OR_RETURN(detection det, detect(ctx, e, opts));
  report.Attention.insert(report.Attention.end(), det.attention.begin(), det.attention.end());
  if (det.mode == "legacy") report.LegacyRewrite = true;
  ZV_ASSIGN_OR_RETURN(PullState ps, PullWithRetry(ctx, e, report, limits));
  return ReconcileWithPull(ctx, e, det, ps, report);
}

// Pulls first, because the digest to compare is the one recorded while pulling. Without a
// checkpoint neither the comparison nor on_tx runs.
Error FirstCycle(const ctx::Context& ctx, Engine& e, const std::optional<zvv1::Checkpoint>& cp,
                 bool full, const std::function<Error(syncstate::Tx&)>& on_tx, Report& report) {
  return LockedOp(ctx, e, {}, report, [&](Report& r, const ServerLimits& limits) -> Error {
    ZV_ASSIGN_OR_RETURN(PullState ps, PullWithRetry(ctx, e, r, limits));
    if (cp) {
      ZV_TRY_STATUS(e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
        // The digest is looked up at the checkpoint's own log position, since the vault may have
        // moved on: a checkpoint at 40 is compared with the state at 40 even if the pull reached
        // 45.
        ZV_ASSIGN_OR_RETURN(std::string digest, RecordedDigestAt(ctx, tx, cp->LogSeq));
        // The approver signed this state: a vault that shows the new device
        // anything else forked it.
        if (digest != cp->StateDigest) return alarm("fork");
        // Reached only after the digests match, so a join with a mismatch keeps its pending
        // record.
        return on_tx ? on_tx(tx) : Error();
      }));
    }
    if (full) return RunCycle(ctx, e, r, std::nullopt, SyncOptions{});
    return CheckAliasShadows(ctx, e, r, [&] { return PullAndApplyBody(ctx, e, r, limits); });
  });
}

// Recognises a stopped join by a pending record lying beside an enabled config. FirstCycle deletes
// that record, so its presence means the checkpoint comparison has not been committed yet.
Error ResumeJoin(const ctx::Context& ctx, const JoinOptions& opts, bool& handled,
                 std::unique_ptr<Engine>& engine, JoinResult& result) {
  handled = false;
  ZV_ASSIGN_OR_RETURN(std::optional<Config> cfg, ReadConfig(opts.Dir));
  if (!cfg) return {};
  Error configured = RefuseConfigured(opts.Dir);
  // Being enabled is the expected answer here; a different refusal, such as a setup under way,
  // goes back to the caller.
  if (!errors::Is(configured, ErrAlreadyEnabled())) return configured;
  ZV_ASSIGN_OR_RETURN(std::optional<PendingEnrollDoc> doc,
                      ReadPendingEnroll(ctx, opts.Dir, MsOf(opts.CurrentTime())));
  std::optional<zvv1::Checkpoint> cp;
  if (doc) {
    ZV_ASSIGN_OR_RETURN(cp, doc->GivenCheckpoint());
  }
  // The record must be a join with an accepted checkpoint, for the same device and vault as the
  // config. Otherwise this is simply a home that already syncs.
  if (!doc || doc->Mode != "join" || !cp || doc->DeviceID != cfg->DeviceID ||
      doc->VaultID != cfg->VaultID) {
    return ErrAlreadyEnabled();
  }
  ZV_TRY_STATUS(CheckStoreTarget(cfg->Target, opts.Target));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Engine> e, OpenEngine(ctx, opts.MakeOpenOptions(), *cfg));
  // Set before the cycle runs, so that CompleteJoin returns its outcome, good or bad, and does not
  // go on to the offer.
  handled = true;
  result = JoinResult{cfg->VaultID, cfg->DeviceID, -1, {}};
  Engine& eng = *e;
  Error err = FirstCycle(
      ctx, eng, cp, true, [&](syncstate::Tx& tx) { return DropPendingEnroll(ctx, eng, tx); },
      result.Report_);
  engine = std::move(e);
  return err;
}

// When a stopped join is resumed, the offer code and typed digits are not looked at. Otherwise
// nothing durable is written until the digits, the chain and the wraps have all been checked.
Error CompleteJoin(const ctx::Context& ctx, std::string_view offer_code, std::string_view typed_sas,
                   std::chrono::nanoseconds wait, const JoinOptions& opts,
                   std::unique_ptr<Engine>& engine, JoinResult& result) {
  engine.reset();
  result = JoinResult{};
  if (opts.Store == nullptr || !opts.Keys || !opts.NewTransport) {
    return Errorf("{}: store, keystore and transport factory are required", ErrInvalidOptions());
  }
  ZV_TRY_STATUS(opts.Target.Validate());
  bool handled = false;
  if (Error err = ResumeJoin(ctx, opts, handled, engine, result); err || handled) return err;

  ZV_ASSIGN_OR_RETURN(Offer offer, ParseOfferCode(offer_code));
  const ClockFunc now = [&opts] { return opts.CurrentTime(); };
  ZV_ASSIGN_OR_RETURN(std::optional<PendingEnrollDoc> pending,
                      ReadPendingEnroll(ctx, opts.Dir, MsOf(now())));
  if (!pending) return ErrNoJoin();
  ZV_TRY_STATUS(CheckOffer(MsOf(now()), *pending, offer));

  const zvv1::Value joiner = pending->device().JSONValue();
  // Computed here from this device's own record and the offer's nonces, so wrong digits end the
  // join before the vault is contacted.
  ZV_ASSIGN_OR_RETURN(std::string sas, zvv1::SASCode(offer.VaultID, offer.Initiator, joiner,
                                                     offer.NonceI, offer.NonceJ));
  if (!SasMatches(typed_sas, sas)) return ErrSASMismatch();
  // Same inputs as the digits; VerifyJoinChain expects this digest in the adding event.
  ZV_ASSIGN_OR_RETURN(std::string digest, zvv1::SASDigest(offer.VaultID, offer.Initiator, joiner,
                                                          offer.NonceI, offer.NonceJ));

  auto dev = opts.Keys->LoadDevice(ctx);
  if (!dev.ok()) return Errorf("secretsync: load device keys: {}", dev.error());
  auto tr = opts.NewTransport(dev->SignSeed, pending->DeviceID);
  if (!tr.ok()) return Errorf("secretsync: build vault transport: {}", tr.error());
  ZV_ASSIGN_OR_RETURN(zvvhttp::Meta meta, (*tr)->Meta(ctx));
  if (!meta.SyncEnabled) return ErrServerSyncOff();
  ZV_ASSIGN_OR_RETURN(ServerLimits limits, LimitsFromMeta(meta));

  ZV_ASSIGN_OR_RETURN(std::vector<zvv1::Value> events,
                      WaitForMembership(ctx, **tr, offer.VaultID, limits.membership_page_max,
                                        wait, opts.PollInterval, now));
  auto chain = VerifyJoinChain(events, digest, offer, pending->device());
  if (!chain.ok()) return UndoOnAlarm(ctx, opts, offer.VaultID, chain.error());
  auto keys = FetchAddedWraps(ctx, **tr, offer.VaultID, events[chain->addIndex],
                              pending->DeviceID, dev->KxSecret);
  if (!keys.ok()) return UndoOnAlarm(ctx, opts, offer.VaultID, keys.error());
  const keystore::VaultKeys held = std::move(keys).value();

  // An earlier attempt may have accepted an offer for another vault. Its keys go now, because the
  // record written next replaces the only vault ID kept here that leads to them.
  if (!pending->VaultID.empty() && pending->VaultID != offer.VaultID) {
    ZV_TRY_STATUS(opts.Keys->DeleteVault(ctx, pending->VaultID));
  }
  ZV_ASSIGN_OR_RETURN(PendingEnrollDoc accepted,
                      pending->WithCheckpoint(offer.VaultID, offer.Checkpoint));
  // Written before the keys, so that a run stopped between the two still leaves the vault ID on
  // disk for the cleanup above, and the checkpoint for ResumeJoin.
  ZV_TRY_STATUS(WritePendingEnroll(ctx, opts.Dir, MsOf(now()), accepted));
  for (const auto& [epoch, key] : held) {
    if (Error err = opts.Keys->SaveVaultKey(ctx, offer.VaultID, epoch, key)) {
      return Errorf("secretsync: save vault key: {}", err);
    }
  }
  ZV_TRY_STATUS(PinJoinedVault(ctx, opts.Dir, offer.TrustAnchor, chain->state.RecoverySignPub,
                               offer.Checkpoint, accepted));

  Config cfg;
  cfg.Enabled = true;
  cfg.InstallID = accepted.InstallID;
  cfg.VaultOrigin = accepted.VaultOrigin;
  cfg.RegistryURL = accepted.RegistryURL;
  cfg.VaultID = offer.VaultID;
  cfg.DeviceID = accepted.DeviceID;
  cfg.Account = accepted.Account;
  cfg.EnabledAt = Rfc3339Seconds(now());
  cfg.SetupState = std::string(kSetupComplete);
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Engine> e, EnableJoinedHome(ctx, opts, cfg));

  result.VaultID = offer.VaultID;
  result.DeviceID = accepted.DeviceID;
  // The chain is read from event 0, so the index is also the event's sequence number.
  result.MembershipSeq = static_cast<int64_t>(chain->addIndex);
  Engine& eng = *e;
  Error err = FirstCycle(
      ctx, eng, offer.Checkpoint, true,
      [&](syncstate::Tx& tx) { return DropPendingEnroll(ctx, eng, tx); }, result.Report_);
  // After an alarm the engine is not handed out. Any other failure returns it beside the error,
  // because the home is already enabled and can sync later.
  if (AsAlarmError(err) != nullptr) return RefuseJoinedHome(ctx, eng, err);
  engine = std::move(e);
  return err;
}

}  // namespace zv::secretsync

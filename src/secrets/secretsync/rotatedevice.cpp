#include "secrets/secretsync/rotatedevice.h"

#include <utility>

#include "base/errors/error.h"
#include "secrets/secretsync/approve.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/enable.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/membershipaudit.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/reseal.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvv1/wraps.h"

namespace zv::secretsync {

namespace {

constexpr std::string_view kStagingLabel = "zolvane/rotate-staging\n";

// A live keystore read for the repair; nothing else in it is looked at.
Result<std::string> StoredDeviceId(const ctx::Context& ctx, keystore::Keystore& ks) {
  ZV_ASSIGN_OR_RETURN(keystore::DeviceSecrets s, ks.LoadDevice(ctx));
  return DeviceIdOf(s);
}

// The device that added this identity: the old identity after a rotation.
std::string AddedBy(const MembershipView& view, std::string_view device_id) {
  const int64_t seq = OwnAddSeq(view, device_id);
  if (seq < 0 || static_cast<size_t>(seq) >= view.events.size()) return "";
  return view.events[static_cast<size_t>(seq)].Author;
}

}  // namespace

std::string StagingInstallID(std::string_view install_id) {
  const std::string digest = zvv1::SHA256(std::string(kStagingLabel) + std::string(install_id));
  return zvv1::B64Encode(digest.substr(0, 16));
}

Result<std::string> DeviceIdOf(const keystore::DeviceSecrets& s) {
  auto pub = zvv1::SignPublicKey(s.SignSeed);
  if (!pub.ok()) return keystore::ErrInvalidKeyMaterial();
  return zvv1::Kid(*pub);
}

Result<zvv1::DeviceRecord> DeviceRecordOf(const keystore::DeviceSecrets& s,
                                          std::string_view account) {
  auto rec = OwnerDeviceRecord(account, s.SignSeed, s.KxSecret);
  if (!rec.ok()) return keystore::ErrInvalidKeyMaterial();
  return std::move(rec).value();
}

Result<std::optional<keystore::DeviceSecrets>> LoadStaged(const ctx::Context& ctx,
                                                          keystore::Keystore& staging) {
  auto got = staging.LoadDevice(ctx);
  if (!got.ok()) {
    if (errors::Is(got.error(), keystore::ErrNoDeviceKeys())) {
      return std::optional<keystore::DeviceSecrets>();
    }
    return got.error();
  }
  return std::optional<keystore::DeviceSecrets>(std::move(got).value());
}

Result<keystore::DeviceSecrets> StageNewKeys(const ctx::Context& ctx, Engine& e,
                                             keystore::Keystore& staging) {
  keystore::DeviceSecrets fresh;
  fresh.SignSeed = RandomKey();
  fresh.KxSecret = RandomKey();
  // The same local key keeps every local MAC in sync.db valid.
  fresh.LSK = e.dev.LSK;
  if (Error err = staging.SaveDevice(ctx, fresh)) {
    return Errorf("secretsync: save new device keys: {}", err);
  }
  return fresh;
}

Error EnrollRotated(const ctx::Context& ctx, Engine& e, Report& report, const ServerLimits& limits,
                    const keystore::DeviceSecrets& fresh) {
  ZV_ASSIGN_OR_RETURN(zvv1::DeviceRecord rec, DeviceRecordOf(fresh, e.cfg.Account));
  auto posted = AppendMembership(
      ctx, e, report, limits, [&](const PullState& ps) -> Result<std::optional<EventPlan>> {
        // Added already: an earlier attempt's add landed.
        if (ps.mv.state.FindDevice(rec.DeviceID) != nullptr) return std::optional<EventPlan>();
        ZV_ASSIGN_OR_RETURN(std::vector<zvv1::X25519Wrap> wraps,
                            WrapEpochsTo(ps.vks, ps.mv.state.KeyEpoch, e.cfg.VaultID, rec));
        ZV_ASSIGN_OR_RETURN(std::string digest, zvv1::WrapsDigest(wraps));
        const std::string nonce_i = zvv1::RandomID();
        const std::string nonce_j = zvv1::RandomID();
        ZV_ASSIGN_OR_RETURN(std::string sas, zvv1::SASDigest(e.cfg.VaultID, e.cfg.DeviceID,
                                                             rec.JSONValue(), nonce_i, nonce_j));
        EventPlan p;
        p.typ = "device_add";
        p.body = zvv1::Object{{"device", rec.JSONValue()}, {"sas", sas}, {"wraps_digest", digest}};
        p.wraps = std::move(wraps);
        return std::optional<EventPlan>(std::move(p));
      });
  if (!posted.ok()) return posted.error();
  return e.Crash("after_rotate_add");
}

Error SwitchDevice(const ctx::Context& ctx, Engine& e, const TransportFactory& factory,
                   const keystore::DeviceSecrets& fresh) {
  ZV_ASSIGN_OR_RETURN(std::string id, DeviceIdOf(fresh));
  auto pub = zvv1::SignPublicKey(fresh.SignSeed);
  if (!pub.ok()) return keystore::ErrInvalidKeyMaterial();
  auto tr = factory(fresh.SignSeed, id);
  if (!tr.ok()) return Errorf("secretsync: build vault transport: {}", tr.error());
  if (!*tr) {
    return Errorf("secretsync: build vault transport: {}",
                  Error::New("the factory gave no transport"));
  }
  std::string label;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(auto labels, tx.DeviceLabels(ctx));
    if (auto it = labels.find(e.cfg.DeviceID); it != labels.end()) label = it->second;
    return {};
  }));
  if (Error err = e.keys->SaveDevice(ctx, fresh)) {
    return Errorf("secretsync: save device keys: {}", err);
  }
  ZV_TRY_STATUS(e.Crash("after_rotate_switch"));
  Config cfg = e.cfg;
  cfg.DeviceID = id;
  ZV_TRY_STATUS(WriteConfig(e.dir, cfg));
  // From here on the engine acts as the new device.
  e.cfg = std::move(cfg);
  e.dev.SignSeed = fresh.SignSeed;
  e.dev.KxSecret = fresh.KxSecret;
  e.dev.LSK = fresh.LSK;
  e.signPub = zvv1::B64Encode(*pub);
  e.tr = std::move(tr).value();
  if (label.empty()) return {};
  return e.state->Update(ctx, [&](syncstate::Tx& tx) { return tx.SetDeviceLabel(ctx, id, label); });
}

Error RepairRotation(const ctx::Context& ctx, const std::string& sync_dir, keystore::Keystore& live,
                     keystore::Keystore& staging) {
  ZV_ASSIGN_OR_RETURN(std::optional<Config> cfg, ReadConfig(sync_dir));
  if (!cfg) return {};
  ZV_ASSIGN_OR_RETURN(std::optional<keystore::DeviceSecrets> staged, LoadStaged(ctx, staging));
  if (!staged) return {};
  ZV_ASSIGN_OR_RETURN(std::string staged_id, DeviceIdOf(*staged));
  ZV_ASSIGN_OR_RETURN(std::string live_id, StoredDeviceId(ctx, live));
  // Only a stop between saving the new live keys and writing config.json
  // is mended here; a rotation stopped earlier is finished by a resume.
  if (live_id != staged_id || staged_id == cfg->DeviceID) return {};
  cfg->DeviceID = staged_id;
  return WriteConfig(sync_dir, *cfg);
}

Error RefusePendingItems(const ctx::Context& ctx, Engine& e) {
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> rows, PendingRows(ctx, e, "item"));
  return rows.empty() ? Error() : ErrUnsentItems();
}

Result<StagedState> StagedRotation(const ctx::Context& ctx, Engine& e, const PullState& ps,
                                   keystore::Keystore& staging, bool flushed,
                                   const zvv1::OpenedRecoveryBundle& bundle) {
  StagedState out;
  ZV_ASSIGN_OR_RETURN(out.secrets, LoadStaged(ctx, staging));
  if (!out.secrets) return out;
  ZV_ASSIGN_OR_RETURN(std::string staged_id, DeviceIdOf(*out.secrets));
  out.inProgress = true;
  if (staged_id != e.cfg.DeviceID) return out;
  out.switched = true;
  const zvv1::MembershipState& s = ps.mv.state;
  const std::string old_id = AddedBy(ps.mv, staged_id);
  const bool finished = (old_id.empty() || s.FindDevice(old_id) == nullptr) && !s.RekeyRequired &&
                        bundle.VaultKeys.count(s.KeyEpoch) > 0;
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> rows,
                      PendingRows(ctx, e, kRecoveryRowKind));
  if (!finished || !rows.empty() || flushed) return out;
  // A finished rotation's leftover copy.
  ZV_TRY_STATUS(staging.DeleteDevice(ctx));
  return StagedState{};
}

namespace {

// Steps 7 and on of a rotation: add, switch, retire, finish.
Error RotateBody(const ctx::Context& ctx, Engine& e, const RotateDeviceOptions& opts, Report& r,
                 const ServerLimits& limits, RotateDeviceResult& res) {
  keystore::Keystore& staging = *opts.Staging;
  ZV_ASSIGN_OR_RETURN(PullState ps, PullWithRetry(ctx, e, r, limits));
  ZV_ASSIGN_OR_RETURN(std::optional<keystore::DeviceSecrets> staged, LoadStaged(ctx, staging));
  bool flushed = false;
  if (opts.Resume || !staged) {
    ZV_ASSIGN_OR_RETURN(QueuedFlush flush, FlushQueuedBundles(ctx, e, r, limits));
    flushed = flush.flushed;
    if (flushed) {
      ZV_ASSIGN_OR_RETURN(ps, PullWithRetry(ctx, e, r, limits));
    }
  }
  RemovalPlan plan;
  plan.Password = opts.Password;
  plan.RecoveryKey = opts.RecoveryKey;
  plan.WriteKit = opts.WriteKit;
  plan.NewRecoveryKey = opts.NewRecoveryKey;
  plan.LockWait = opts.LockWait;
  ZV_ASSIGN_OR_RETURN(plan.bundle, OpenStoredBundle(ctx, e, ps, opts.Password, opts.RecoveryKey));
  ZV_ASSIGN_OR_RETURN(StagedState st, StagedRotation(ctx, e, ps, staging, flushed, plan.bundle));
  if (opts.Resume && !st.inProgress) return ErrNothingToResume();
  if (!opts.Resume && st.inProgress) return ErrRotationStopped();
  if (!st.switched) {
    ZV_TRY_STATUS(RefusePendingItems(ctx, e));
    keystore::DeviceSecrets fresh;
    if (st.inProgress) {
      fresh = *st.secrets;
    } else {
      ZV_ASSIGN_OR_RETURN(fresh, StageNewKeys(ctx, e, staging));
    }
    ZV_TRY_STATUS(EnrollRotated(ctx, e, r, limits, fresh));
    ZV_ASSIGN_OR_RETURN(ps, PullWithRetry(ctx, e, r, limits));
    ZV_TRY_STATUS(AuditBeforeKeySwitch(ctx, e, ps, limits));
    ZV_TRY_STATUS(SwitchDevice(ctx, e, opts.NewTransport, fresh));
  }
  ZV_ASSIGN_OR_RETURN(ps, PullWithRetry(ctx, e, r, limits));
  res.DeviceID = e.cfg.DeviceID;
  res.OldDeviceID = AddedBy(ps.mv, res.DeviceID);
  if (!res.OldDeviceID.empty() && res.OldDeviceID != res.DeviceID &&
      ps.mv.state.FindDevice(res.OldDeviceID) != nullptr) {
    ZV_TRY_STATUS(PostRemoval(ctx, e, r, res.OldDeviceID, "retired", limits));
  }
  ZV_ASSIGN_OR_RETURN(RemovalOutcome out, FinishRemoval(ctx, e, r, true, limits, plan));
  res.KeyEpoch = out.keyEpoch;
  res.NeedsRotate = std::move(out.needsRotate);
  res.BundleSeq = out.bundleSeq;
  res.KitWritten = out.kitWritten;
  return staging.DeleteDevice(ctx);
}

}  // namespace

Error RotateDevice(const ctx::Context& ctx, Engine& e, const RotateDeviceOptions& opts,
                   RotateDeviceResult& res) {
  res = RotateDeviceResult{};
  if (!opts.Staging || !opts.NewTransport) {
    return Errorf("{}: a staging keystore and a transport factory are required",
                  ErrInvalidOptions());
  }
  ZV_TRY_STATUS(
      ValidateBundleSecrets(opts.Password, opts.RecoveryKey, opts.NewRecoveryKey, opts.WriteKit));
  Report report;
  RotateDeviceResult got;
  ZV_TRY_STATUS(LockedOp(ctx, e, opts.LockWait, report, [&](Report& r, const ServerLimits& limits) {
    return RotateBody(ctx, e, opts, r, limits, got);
  }));
  res = std::move(got);
  ZV_ASSIGN_OR_RETURN(res.NeedsRotateRefs, RefsOfItems(ctx, e, res.NeedsRotate));
  return {};
}

}  // namespace zv::secretsync

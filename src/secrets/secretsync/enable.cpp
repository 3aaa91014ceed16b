/*
 * Creates a new vault from this device, or carries on a setup that stopped part way. Enable
 * decides between the two, SealNewVault makes the keys and signed documents, queues them in
 * sync.db and writes the config last, and ResumeEnable then walks the setup states, uploading the
 * queued rows and running two sync cycles. Progress lives in the config's SetupState and in the
 * outbox, which is what lets a later run continue. Each step must therefore tolerate being run
 * again after its work was done but not yet recorded.
 */
#include "secrets/secretsync/enable.h"

#include <ctime>
#include <utility>

#include "base/errors/error.h"
#include "platform/fsutil/file.h"
#include "secrets/secrets/store.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/join.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/pull.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/bundle.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/itemstate.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/recoverykey.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvv1/wraps.h"

namespace zv::secretsync {

namespace {

// These kinds are stored in sync.db and matched again on resume, so changing one would hide rows
// queued by an earlier run.
constexpr std::string_view kMembershipRow = "membership";
constexpr std::string_view kRecoveryRow = "recovery";

Error Invalid(std::string_view detail) { return Errorf("{}: {}", ErrInvalidOptions(), detail); }

int64_t MsOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The local half's keys, zeroed on every way out of SealNewVault.
struct FreshKeys {
  std::string seed, kx, lsk, vaultKey, recoverySeed;
  ~FreshKeys() {
    for (std::string* s : {&seed, &kx, &lsk, &vaultKey, &recoverySeed}) wipe(*s);
  }
};

// The next setup state after state, or empty for an unknown one.
std::string_view NextSetupState(std::string_view state) {
  // Must keep step with RunSetupStep, which does the work of leaving each state. The empty result
  // makes ResumeEnable stop with an error instead of looping on a state it cannot leave.
  if (state == kSetupSealed) return kSetupGenesisUploaded;
  if (state == kSetupGenesisUploaded) return kSetupBundleUploaded;
  if (state == kSetupBundleUploaded) return kSetupItemsUploaded;
  if (state == kSetupItemsUploaded) return kSetupComplete;
  return {};
}

// The state names what is already done, so each branch does the piece after it: "sealed" sends the
// genesis row. Nothing is advanced here; ResumeEnable records the next state once the step
// succeeds.
Error RunSetupStep(const ctx::Context& ctx, Engine& e, Report& report) {
  const std::string& state = e.cfg.SetupState;
  if (state == kSetupSealed) return UploadSetupRow(ctx, e, kMembershipRow, "after_genesis_send");
  if (state == kSetupGenesisUploaded) {
    return UploadSetupRow(ctx, e, kRecoveryRow, "after_bundle_send");
  }
  SyncOptions opts;
  if (state == kSetupBundleUploaded) {
    // The first push may carry every local deletion at once: there is
    // nothing synced yet that a bulk delete could wrongly remove.
    opts.AllowMassDelete = true;
    return RunCycle(ctx, e, report, std::nullopt, opts);
  }
  // The allowance for bulk deletions is not carried into this second cycle, which runs with
  // default options.
  if (state == kSetupItemsUploaded) return RunCycle(ctx, e, report, std::nullopt, opts);
  return ErrUnknownSetupState();
}

Result<std::optional<syncstate::OutboxRow>> FirstPending(const ctx::Context& ctx, Engine& e,
                                                         std::string_view kind) {
  std::optional<syncstate::OutboxRow> found;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> rows, tx.PendingOutbox(ctx));
    for (syncstate::OutboxRow& r : rows) {
      if (r.Kind == kind) {
        found = std::move(r);
        break;
      }
    }
    return {};
  }));
  // Empty when no such row is pending, either because it was completed or because it was never
  // queued; UploadSetupRow treats both as done.
  return found;
}

// Falls back to 1, the sequence SealGenesisBundle seals with. The failed-response case is a real
// path: after a conflict that ConfirmStored has accepted, the response is still an error.
int64_t BundleSeqOf(const Result<zvvhttp::Response>& resp) {
  if (!resp.ok()) return 1;
  auto body = DecodeBody(resp->Body);
  if (!body.ok()) return 1;
  int64_t seq = 0;
  const json::Value* v = body->Get("bundle_seq");
  if (v == nullptr || !v->GetInt64(&seq) || seq <= 0) return 1;
  return seq;
}

}  // namespace

std::string Rfc3339Seconds(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm utc{};
  // gmtime_r fills the caller's own struct, so concurrent calls share no buffer. The text has 20
  // characters for a four-digit year, such as 1970-01-01T00:00:00Z, and fits the 32 bytes.
  gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

Result<zvv1::DeviceRecord> OwnerDeviceRecord(std::string_view account, std::string_view sign_seed,
                                             std::string_view kx_secret) {
  ZV_ASSIGN_OR_RETURN(zvv1::Bytes sign_pub, zvv1::SignPublicKey(sign_seed));
  ZV_ASSIGN_OR_RETURN(zvv1::Bytes kx_pub, zvv1::KxPublicKey(kx_secret));
  zvv1::DeviceRecord rec;
  rec.DeviceID = zvv1::Kid(sign_pub);
  rec.SignPub = zvv1::B64Encode(sign_pub);
  rec.KxPub = zvv1::B64Encode(kx_pub);
  rec.Account = std::string(account);
  rec.Role = "owner";
  rec.Kind = "human";
  // Passing the finished record through the parser makes a rejected field fail here, before
  // SealNewVault signs anything that contains it.
  return zvv1::ParseDevice(rec.JSONValue());
}

Status EnableOptions::Validate(bool fresh) const {
  if (Store == nullptr || !Keys || !NewTransport) {
    return Invalid("store, keystore and transport factory are required");
  }
  ZV_TRY_STATUS(Target.Validate());
  // A resume needs no more than this, because install id, origin and account were fixed in the
  // config when the vault was sealed.
  if (!fresh) return {};
  // ValidateID returns an error, so a true result means the id is malformed.
  if (zvv1::ValidateID(InstallID)) return Invalid("malformed install id");
  // The account may be left empty if a resolver is given; SealNewVault then asks it.
  if (VaultOrigin.empty() || (Account.empty() && !ResolveAccount)) {
    return Invalid("vault origin and account are required");
  }
  // An API-key session gets no recovery bundle, so neither a password nor a kit writer has a use
  // there.
  if (!APIKeySession) {
    if (Password.empty()) return Invalid("a recovery password is required");
    if (!WriteKit) return Invalid("a recovery kit writer is required");
  }
  return {};
}

OpenOptions EnableOptions::MakeOpenOptions() const { return OpenOptionsOf(*this); }

// Makes a random recovery key, seals the bundle with it and the password, and returns the key only
// as text in keyText. That text is secret, and wiping it is left to the caller.
Result<GenesisBundle> SealGenesisBundle(std::string_view vault_id, std::string_view vault_key,
                                        std::string_view owner_sign_pub,
                                        std::string_view password,
                                        std::string_view recovery_seed,
                                        const zvv1::Checkpoint& genesis_cp) {
  std::string rk = RandomKey();
  WipeOnExit wipeRK{{&rk}};
  zvv1::RecoveryBundleInput in;
  in.VaultID = std::string(vault_id);
  in.BundleSeq = 1;
  in.VaultKeys[1] = std::string(vault_key);
  in.OwnerSignPub = std::string(owner_sign_pub);
  in.RecoverySignSecret = std::string(recovery_seed);
  in.Checkpoint_ = genesis_cp;
  in.Password = std::string(password);
  in.RecoveryKey = rk;
  // Declared after the fields are filled and after the input itself: it holds their addresses, and
  // being destroyed first it wipes the strings while they still exist.
  WipeOnExit WipeIn{{&in.VaultKeys[1], &in.RecoverySignSecret, &in.Password, &in.RecoveryKey}};
  ZV_ASSIGN_OR_RETURN(zvv1::RecoveryBundle bundle, zvv1::SealRecoveryBundle(in));
  GenesisBundle out;
  // The membership sequence 0 is that of the genesis event, matching the checkpoint sealed into
  // the bundle.
  ZV_ASSIGN_OR_RETURN(out.doc, zvv1::CJSONString(zvv1::Value(
                                   zvv1::Object{{"bundle", bundle.JSONValue()},
                                                {"membership_seq", 0}})));
  ZV_ASSIGN_OR_RETURN(out.keyText, zvv1::EncodeRecoveryKey(rk));
  return out;
}

Error QueueGenesis(const ctx::Context& ctx, const std::string& dir, int64_t event_ms,
                   const std::string& genesis_doc, const GenesisQueue& q) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<syncstate::Store> st, syncstate::Open(ctx, dir));
  // The rows, the trust anchor, the recovery public key and the checkpoint go in as one
  // transaction, so a failure cannot leave queued uploads without the anchor they belong to.
  Error err = st->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    syncstate::OutboxRow g;
    g.Kind = std::string(kMembershipRow);
    g.Method = "PUT";
    g.Path = "/v1/vaults/" + q.vaultID;
    g.Body = genesis_doc;
    // The key is stored with the row and not made at sending time, so a repeated upload carries
    // the same one.
    g.IdempotencyKey = "genesis." + zvv1::RandomID();
    g.CreatedAtMS = event_ms;
    if (auto id = tx.EnqueueOutbox(ctx, g); !id.ok()) return id.error();
    if (q.recoveryDoc) {
      syncstate::OutboxRow r;
      r.Kind = std::string(kRecoveryRow);
      r.Method = "PUT";
      r.Path = "/v1/vaults/" + q.vaultID + "/recovery";
      r.Body = *q.recoveryDoc;
      r.IdempotencyKey = "recovery." + zvv1::RandomID();
      r.CreatedAtMS = event_ms;
      if (auto id = tx.EnqueueOutbox(ctx, r); !id.ok()) return id.error();
    }
    ZV_TRY_STATUS(tx.SetMetaString(ctx, "trust_anchor", q.trustAnchor));
    ZV_TRY_STATUS(tx.SetMetaString(ctx, "recovery_sign_pub", q.recoverySignPub));
    return tx.SetWitnessedCheckpoint(ctx, q.checkpoint);
  });
  Error closed = st->Close();
  // The store is closed on both paths, and the update's error wins because it is the earlier
  // cause.
  return err ? err : closed;
}

// The order keeps failure cheap: the server checks, account lookup, signing and sealing all come
// before the first local write, so an error up to there leaves nothing behind. The vault is not
// uploaded here; its documents are only queued.
Result<Config> SealNewVault(const ctx::Context& ctx, const EnableOptions& opts) {
  const ClockFunc now = opts.Now ? opts.Now : ClockFunc([] { return Clock::now(); });
  auto snap = opts.Store->Snapshot(ctx);
  if (!snap.ok()) return Errorf("secretsync: read the secrets index: {}", snap.error());

  FreshKeys k;
  k.seed = RandomKey();
  k.kx = RandomKey();
  // The device id derives from the signing key, and the transport needs both, so this key pair has
  // to exist before the server can be asked anything.
  ZV_ASSIGN_OR_RETURN(zvv1::Bytes signPub, zvv1::SignPublicKey(k.seed));
  const std::string deviceID = zvv1::Kid(signPub);

  auto tr = opts.NewTransport(k.seed, deviceID);
  if (!tr.ok()) return Errorf("secretsync: build vault transport: {}", tr.error());
  ZV_ASSIGN_OR_RETURN(zvvhttp::Meta meta, (*tr)->Meta(ctx));
  if (!meta.SyncEnabled) return ErrServerSyncOff();
  if (auto limits = LimitsFromMeta(meta); !limits.ok()) return limits.error();

  std::string account = opts.Account;
  if (account.empty()) {
    ZV_ASSIGN_OR_RETURN(account, opts.ResolveAccount(ctx, k.seed, deviceID));
  }
  // Checked again because a resolver can succeed and still return an empty account.
  if (account.empty()) return Invalid("the vault token names no account");

  ZV_ASSIGN_OR_RETURN(zvv1::DeviceRecord owner, OwnerDeviceRecord(account, k.seed, k.kx));
  k.lsk = RandomKey();
  k.vaultKey = RandomKey();
  k.recoverySeed = RandomKey();
  const std::string vaultID = zvv1::RandomID();
  ZV_ASSIGN_OR_RETURN(zvv1::Bytes recoveryPub, zvv1::SignPublicKey(k.recoverySeed));
  ZV_ASSIGN_OR_RETURN(zvv1::Bytes kxPub, zvv1::KxPublicKey(k.kx));

  // Epoch 1 must agree in three places: this wrap, the checkpoint's KeyEpoch and the number under
  // which the keystore saves the vault key.
  ZV_ASSIGN_OR_RETURN(zvv1::X25519Wrap wrap,
                      zvv1::WrapToDevice(k.vaultKey, vaultID, 1, deviceID, kxPub));
  ZV_ASSIGN_OR_RETURN(std::string wrapsDigest, zvv1::WrapsDigest({wrap}));

  // One reading of the clock dates the event, the checkpoint and the queued rows alike.
  const int64_t eventMS = MsOf(now());
  zvv1::Object body{{"vault_kind", opts.Shared ? "shared" : "personal"},
                    {"owner_account", account},
                    {"recovery_sign_pub", zvv1::B64Encode(recoveryPub)},
                    {"devices", zvv1::Array{owner.JSONValue()}},
                    {"wraps_digest", wrapsDigest}};
  // The order from here is forced: the event contains the wraps digest, the checkpoint contains
  // the event's hash, and the recovery bundle contains the signed checkpoint.
  ZV_ASSIGN_OR_RETURN(zvv1::MembershipEvent genesis,
                      zvv1::BuildGenesisEvent(vaultID, eventMS, deviceID, body, k.seed));
  ZV_ASSIGN_OR_RETURN(std::string head, zvv1::MembershipEventHash(genesis));
  // The vault has no items yet, so the checkpoint pairs log sequence 0 with the digest of an empty
  // state.
  ZV_ASSIGN_OR_RETURN(std::string emptyDigest, zvv1::ComputeStateDigest({}));

  zvv1::Checkpoint cp;
  cp.VaultID = vaultID;
  cp.MembershipSeq = 0;
  cp.MembershipHead = head;
  cp.LogSeq = 0;
  cp.StateDigest = emptyDigest;
  cp.KeyEpoch = 1;
  cp.TS = eventMS;
  cp.Author = deviceID;
  ZV_ASSIGN_OR_RETURN(cp, zvv1::SignCheckpoint(k.seed, cp));

  ZV_ASSIGN_OR_RETURN(std::string genesisDoc,
                      zvv1::CJSONString(zvv1::Value(zvv1::Object{
                          {"event", genesis.JSONValue()},
                          {"wraps", zvv1::Array{wrap.JSONValue()}}})));
  std::optional<GenesisBundle> bundle;
  if (!opts.APIKeySession) {
    ZV_ASSIGN_OR_RETURN(bundle, SealGenesisBundle(vaultID, k.vaultKey, owner.SignPub,
                                                  opts.Password, k.recoverySeed, cp));
  }
  // Declared outside the condition so that it lasts until the function returns; the kit further
  // down still needs the key text.
  WipeOnExit wipeKit;
  if (bundle) wipeKit.bufs.push_back(&bundle->keyText);

  Config cfg;
  // Stays false until ResumeEnable writes the final state, so a half-finished setup does not pass
  // for an enabled one.
  cfg.Enabled = false;
  cfg.InstallID = opts.InstallID;
  cfg.VaultOrigin = opts.VaultOrigin;
  cfg.RegistryURL = opts.RegistryURL;
  cfg.VaultID = vaultID;
  cfg.DeviceID = deviceID;
  cfg.Account = account;
  cfg.EnabledAt = Rfc3339Seconds(now());
  cfg.SetupState = std::string(kSetupSealed);
  cfg.Target = opts.Target;
  // Overrides whatever the options carried with the generation of the snapshot read at the start.
  cfg.Target.IndexGeneration = snap->Generation;

  {
    keystore::DeviceSecrets dev;
    dev.SignSeed = k.seed;
    dev.KxSecret = k.kx;
    dev.LSK = k.lsk;
    if (Error err = opts.Keys->SaveDevice(ctx, dev)) {
      return Errorf("secretsync: save device keys: {}", err);
    }
  }
  // A cancelled context may be the very reason a step failed, so the cleanup runs on one that
  // cannot be cancelled.
  const ctx::Context keep = ctx::WithoutCancel(ctx);
  auto purge = [&] { PurgeLocal(keep, opts.Dir, *opts.Keys, vaultID); };
  if (Error err = opts.Keys->SaveVaultKey(ctx, vaultID, 1, k.vaultKey)) {
    purge();
    return Errorf("secretsync: save vault key: {}", err);
  }
  GenesisQueue q;
  if (bundle) q.recoveryDoc = bundle->doc;
  q.trustAnchor = owner.SignPub;
  q.recoverySignPub = zvv1::B64Encode(recoveryPub);
  q.vaultID = vaultID;
  q.checkpoint = cp;
  if (Error err = QueueGenesis(ctx, opts.Dir, eventMS, genesisDoc, q)) {
    purge();
    return err;
  }
  // The kit comes before the config because a resume could not produce it again: the recovery key
  // is not kept in the config or the outbox. If writing fails, the whole local setup is purged and
  // a new attempt starts with new keys.
  if (bundle) {
    RecoveryKit kit{vaultID, deviceID, account, opts.VaultOrigin, bundle->keyText};
    WipeOnExit wipeKitKey{{&kit.RecoveryKey}};
    if (Error err = opts.WriteKit(kit)) {
      // The writer's own error may quote what it was given; only the fact
      // that the kit is not safe reaches the caller.
      purge();
      return ErrKitNotWritten();
    }
  }
  // This is the commit point. Enable reads a present config as a setup to resume and an absent one
  // as a fresh start, so everything a resume needs must already be stored.
  if (Error err = WriteConfig(opts.Dir, cfg)) {
    purge();
    return err;
  }
  return cfg;
}

// One trace of a vault is enough for false: a trust anchor, a cursor, a membership head or a
// stored item.
Result<bool> BlankSyncState(const ctx::Context& ctx, syncstate::Tx& tx) {
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> anchor, tx.MetaString(ctx, "trust_anchor"));
  if (anchor) return false;
  ZV_ASSIGN_OR_RETURN(std::optional<int64_t> cursor, tx.MetaInt(ctx, kCursorKey));
  if (cursor) return false;
  ZV_ASSIGN_OR_RETURN(std::optional<syncstate::MembershipEvent> head, tx.MembershipHead(ctx));
  if (head) return false;
  ZV_ASSIGN_OR_RETURN(std::vector<syncstate::ItemRow> items, tx.ListItems(ctx));
  return items.empty();
}

// Called when there is no config, to decide whether an existing sync.db may be deleted. True also
// covers the case where there is no such file.
Result<bool> UnsentEnableLeftover(const ctx::Context& ctx, const std::string& dir) {
  ZV_ASSIGN_OR_RETURN(std::optional<fsutil::FileInfo> info,
                      fsutil::LstatIfPresent(dir + "/sync.db"));
  if (!info) return true;
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<syncstate::Store> st, syncstate::Open(ctx, dir));
  bool safe = false;
  Error err = st->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::vector<syncstate::OutboxRow> rows, tx.PendingOutbox(ctx));
    for (const syncstate::OutboxRow& r : rows) {
      // QueueGenesis queues this row and UploadSetupRow completes it after the upload, so one
      // still pending marks an enable that stopped before its config was written.
      if (r.Kind == kMembershipRow) {
        safe = true;
        return {};
      }
    }
    // Other queued rows without a membership row do not come from such an enable, so the answer
    // stays false and the database is kept.
    if (!rows.empty()) return {};
    // An empty outbox proves nothing by itself, since a vault in regular use can have one too; the
    // remaining state must be blank as well.
    ZV_ASSIGN_OR_RETURN(safe, BlankSyncState(ctx, tx));
    return {};
  });
  Error closed = st->Close();
  if (err) return err;
  if (closed) return closed;
  return safe;
}

// Used when an upload met a conflict. It fetches what the server holds and compares it with the
// queued body: equal content means an earlier send arrived and only its answer was lost, so the
// row can be completed.
Error ConfirmStored(const ctx::Context& ctx, Engine& e, std::string_view kind,
                    std::string_view body) {
  auto queued = zvv1::ParseJSON(body);
  if (!queued.ok() || !queued->is_object()) return ErrCorruptState();
  const std::string base = "/v1/vaults/" + e.cfg.VaultID;
  if (kind == kRecoveryRow) {
    ZV_ASSIGN_OR_RETURN(json::Value got, e.GetJson(ctx, base + "/recovery"));
    const json::Value* b = got.Get("bundle");
    auto stored = ParseValue(b == nullptr ? "" : json::Compact(*b));
    if (!stored.ok()) return alarm("malformed");
    const zvv1::Value* mine = queued->Find("bundle");
    if (mine != nullptr && SameJson(*stored, *mine)) return {};
    return alarm("fork");
  }
  if (kind == kMembershipRow) {
    // Only the first event is fetched, because the genesis event is the one this setup queued.
    ZV_ASSIGN_OR_RETURN(json::Value got, e.GetJson(ctx, base + "/membership?from=0&limit=1"));
    const json::Value* events = got.Get("events");
    if (events == nullptr || !events->is_array() || events->as_array().empty()) {
      return alarm("membership");
    }
    auto first = ParseValue(json::Compact(events->as_array().front()));
    if (!first.ok()) return alarm("malformed");
    const zvv1::Value* mine = queued->Find("event");
    if (mine != nullptr && SameJson(*first, *mine)) return {};
    // A different genesis under this id belongs to another vault, which is reported as a taken id
    // and not as an alarm.
    return ErrVaultIDTaken();
  }
  return {};
}

Error UploadSetupRow(const ctx::Context& ctx, Engine& e, std::string_view kind,
                     std::string_view crash_point) {
  ZV_ASSIGN_OR_RETURN(std::optional<syncstate::OutboxRow> row, FirstPending(ctx, e, kind));
  // Either an earlier run completed the row but stopped before the config advanced, or an API-key
  // setup never queued a recovery row. Both count as success, or the setup could not move on.
  if (!row) return {};
  auto resp = e.tr->Do(ctx, row->Method, row->Path, row->Body, zvvhttp::kScopeWrite,
                       row->IdempotencyKey);
  // Sits between the send and the recording of its result. Stopping here leaves the row pending,
  // so the next run sends it again and may meet the conflict handled below.
  ZV_TRY_STATUS(e.Crash(crash_point));
  const bool recovery = kind == kRecoveryRow;
  if (!resp.ok()) {
    if (recovery && e.apiKeySession && HasCode(resp.error(), "forbidden")) {
      // An API-key session may not hold a recovery bundle: the vault simply
      // has none, and no bundle seq is recorded.
      return e.state->Update(ctx, [&](syncstate::Tx& tx) { return tx.CompleteOutbox(ctx, row->ID); });
    }
    // Other errors are returned with the row still pending, so a resumed setup tries it again.
    if (!HasCode(resp.error(), "conflict")) return resp.error();
    ZV_TRY_STATUS(ConfirmStored(ctx, e, kind, row->Body));
  }
  const int64_t seq = recovery ? BundleSeqOf(resp) : 0;
  // Sequence and completion are written together. If the row were completed alone, a stop in
  // between would leave an uploaded bundle that NoBundleUploaded reports as absent.
  return e.state->Update(ctx, [&](syncstate::Tx& tx) -> Error {
    if (recovery) ZV_TRY_STATUS(tx.SetMetaInt(ctx, "highest_bundle_seq", seq));
    return tx.CompleteOutbox(ctx, row->ID);
  });
}

Result<bool> NoBundleUploaded(const ctx::Context& ctx, Engine& e) {
  bool none = true;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::optional<int64_t> seq, tx.MetaInt(ctx, "highest_bundle_seq"));
    // UploadSetupRow sets this value only once a bundle is stored on the server, so its absence
    // covers both a bundle that was never made and one the server refused.
    none = !seq.has_value();
    return {};
  }));
  return none;
}

Error ResumeEnable(const ctx::Context& ctx, Engine& e, Report& report) {
  ZV_ASSIGN_OR_RETURN(std::function<void()> unlock, LockCycle(ctx, e, {}));
  // Gives the cycle lock back on each return path, errors included; the lock spans all steps so
  // that no other cycle runs between two of them.
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release{unlock};
  if (Error stored = StoredAlarm(ctx, *e.state)) return stored;
  ZV_TRY_STATUS(SetupUnchanged(e));
  while (e.cfg.SetupState != kSetupComplete) {
    const std::string_view next = NextSetupState(e.cfg.SetupState);
    if (next.empty()) return ErrUnknownSetupState();
    if (Error err = RunSetupStep(ctx, e, report)) return FinishCycle(ctx, e, err);
    Config cfg = e.cfg;
    cfg.SetupState = std::string(next);
    cfg.Enabled = next == kSetupComplete;
    // The file is written before the copy in memory changes, so memory never runs ahead of disk. A
    // stop just before the write repeats the step, which is harmless for an upload: its row is no
    // longer pending and the step passes.
    ZV_TRY_STATUS(WriteConfig(e.dir, cfg));
    e.cfg = std::move(cfg);
  }
  return {};
}

// A config on disk decides the path: enabled is refused, unfinished needs Resume, and none needs
// Resume unset. On failure after the engine is open, the config stays, so a later call with Resume
// continues from the step that failed.
Result<std::unique_ptr<Engine>> Enable(const ctx::Context& ctx, const EnableOptions& opts,
                                       Report& report) {
  report = Report{};
  ZV_ASSIGN_OR_RETURN(std::optional<Config> existing, ReadConfig(opts.Dir));
  if (existing && existing->Enabled) return ErrAlreadyEnabled();
  if (existing && !opts.Resume) return ErrSetupIncomplete();
  if (!existing && opts.Resume) return ErrNoSetupToResume();
  const bool fresh = !existing;
  ZV_TRY_STATUS(opts.Validate(fresh));

  Config cfg;
  if (!fresh) {
    // A resume must face the same store the vault was sealed for; the rest of the config is taken
    // from disk, not from the options.
    ZV_TRY_STATUS(CheckStoreTarget(existing->Target, opts.Target));
    cfg = *existing;
  } else {
    // A join or recovery in progress keeps its device keys and record in
    // this very directory; a new vault would silently throw them away.
    const ClockFunc now = opts.Now ? opts.Now : ClockFunc([] { return Clock::now(); });
    ZV_ASSIGN_OR_RETURN(std::optional<PendingEnrollDoc> pending,
                        ReadPendingEnroll(ctx, opts.Dir, MsOf(now())));
    if (pending) return PendingElsewhere(*pending);
    ZV_ASSIGN_OR_RETURN(bool safe, UnsentEnableLeftover(ctx, opts.Dir));
    if (!safe) return ErrCorruptState();
    // Allowed only after the leftover check above. An old database left in place would mix its
    // queued rows and trust anchor with those of the new vault.
    RemoveSyncDb(opts.Dir);
    ZV_ASSIGN_OR_RETURN(cfg, SealNewVault(ctx, opts));
  }

  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Engine> e, OpenEngine(ctx, opts.MakeOpenOptions(), cfg));
  e->apiKeySession = opts.APIKeySession;
  Error err = ResumeEnable(ctx, *e, report);
  // Done before the error check, because the caller sees the report on failure too.
  DedupeAttention(report);
  if (err) {
    (void)e->Close();
    return err;
  }
  auto none = NoBundleUploaded(ctx, *e);
  if (!none.ok()) {
    (void)e->Close();
    return none.error();
  }
  report.RecoveryUnsealed = *none;
  return e;
}

}  // namespace zv::secretsync

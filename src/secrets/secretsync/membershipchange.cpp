/*
 * Appends signed events to the vault's membership log and holds the helpers such operations share
 * for keys, recovery bundles and local cleanup. LockedOp runs an operation under the cycle lock
 * and hands it a report and the service's limits. AppendMembership pulls, asks the builder for a
 * plan, has SignPlan sign it against the pulled state and posts it, starting over when a newer
 * pull may cure the refusal. The bundle functions lead from fetching to opening, with
 * BundleOpenErr turning protocol codes into the errors callers see. The local removal functions
 * ignore their own failures.
 */
#include "secrets/secretsync/membershipchange.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/errors/error.h"
#include "platform/fsutil/root.h"
#include "secrets/secretsync/checkpoint.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/pull.h"
#include "secrets/secretsync/transport.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/errors.h"

namespace zv::secretsync {

namespace {

constexpr int kAppendAttempts = 4;

// Joins a fixed value and the error behind it as "<value>: <err>", matching
// both.
Error Behind(const Error& value, const Error& err) {
  // Both errors are wrapped, so a caller can test for the fixed value and still find the service's
  // code behind it.
  return Error::Wrapping(value.Message() + ": " + err.Message(), {value, err});
}

}  // namespace

// The random part keeps devices that collided from retrying in step. Attempt 0 waits from 250 ms
// to just under 500 ms, attempt 3 from 2 s to just under 4 s. The jitter bound is in microseconds
// and must fit 32 bits, which holds up to attempt 14 (4,096,000,000); a larger attempt number
// would be cut off by the cast.
std::function<std::chrono::nanoseconds(int)> membershipRetryDelay = [](int attempt) {
  const auto d = std::chrono::milliseconds(250) * (int64_t{1} << attempt);
  const auto jitter = std::chrono::microseconds(
      randombytes_uniform(static_cast<uint32_t>(std::chrono::microseconds(d).count())));
  return std::chrono::nanoseconds(d) + std::chrono::nanoseconds(jitter);
};

std::function<Error(const ctx::Context&, std::chrono::nanoseconds)> waitFor = SleepCtx;

Error SleepCtx(const ctx::Context& ctx, std::chrono::nanoseconds d) {
  // Even with no time to wait, a context that has already ended is reported, so a retry loop
  // stops.
  if (d <= std::chrono::nanoseconds::zero()) return ctx.Err();
  return ctx.SleepFor(d);
}

Error LockedOp(const ctx::Context& ctx, Engine& e, std::chrono::nanoseconds lock_wait,
               Report& report,
               const std::function<Error(Report&, const ServerLimits&)>& op) {
  report = Report{};
  // Checked before the lock so that a stored alarm fails at once, without waiting for another
  // cycle to finish.
  if (Error stored = StoredAlarm(ctx, *e.state)) return stored;
  ZV_ASSIGN_OR_RETURN(std::function<void()> unlock, LockCycle(ctx, e, lock_wait));
  // Unlocks on every return below. It is declared after unlock, which it refers to, and so is
  // destroyed first; the lock is still held while FinishCycle records the outcome.
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release{unlock};
  // Another cycle may have stored an alarm while this one waited for the lock.
  if (Error stored = StoredAlarm(ctx, *e.state)) return stored;

  Report run;
  Error err;
  auto limits = CheckMeta(ctx, e);
  if (!limits.ok()) {
    err = limits.error();
  } else {
    err = op(run, *limits);
  }
  DedupeAttention(run);
  // Runs for a failed vault meta check or a failed op as well as for success. The caller gets what
  // the run reported in each of these cases, even when an error is returned.
  Error outcome = FinishCycle(ctx, e, err);
  report = std::move(run);
  return outcome;
}

// The event is built on the state in ps, so a signed plan fits that pull only and must be made
// again after a newer one. A plan that names an author must also bring that author's seed.
Result<SignedPlan> SignPlan(const Engine& e, const PullState& ps, const EventPlan& plan) {
  const bool self = plan.author.empty();
  const std::string author = self ? e.cfg.DeviceID : plan.author;
  const std::string& seed = self ? e.dev.SignSeed : plan.seed;
  ZV_ASSIGN_OR_RETURN(zvv1::MembershipEvent ev,
                      zvv1::NextMembershipEvent(plan.typ, e.NowMs(), author, plan.body, seed,
                                                ps.mv.state));
  zvv1::Object wire{{"event", ev.JSONValue()}};
  // The wraps travel beside the event in the body, not inside the event that was signed.
  if (plan.wraps) {
    zvv1::Array wraps;
    for (const zvv1::X25519Wrap& w : *plan.wraps) wraps.push_back(w.JSONValue());
    wire["wraps"] = zvv1::Value(std::move(wraps));
  }
  ZV_ASSIGN_OR_RETURN(std::string body, zvv1::CJSONString(zvv1::Value(std::move(wire))));
  return SignedPlan{std::move(body), std::move(ev)};
}

// A conflict or bad_request starts the next attempt, while any other refusal ends the call. Errors
// from the pull, the builder or the signing return at once and are not retried.
Result<int64_t> AppendMembership(const ctx::Context& ctx, Engine& e, Report& report,
                                 const ServerLimits& limits, const PlanBuilder& build) {
  const std::string path = "/v1/vaults/" + e.cfg.VaultID + "/membership";
  Error last;
  std::string kind;
  for (int attempt = 0; attempt < kAppendAttempts; ++attempt) {
    // The pull is inside the loop because each attempt needs the log's newest state: the builder
    // may now decide that nothing is left to do, and the event must follow the last one.
    ZV_ASSIGN_OR_RETURN(PullState ps, PullWithRetry(ctx, e, report, limits));
    ZV_ASSIGN_OR_RETURN(std::optional<EventPlan> plan, build(ps));
    if (!plan) return int64_t{-1};
    kind = plan->typ;
    ZV_ASSIGN_OR_RETURN(SignedPlan sp, SignPlan(e, ps, *plan));
    auto resp = e.tr->Do(ctx, "POST", path, sp.body, zvvhttp::kScopeWrite,
                         plan->typ + "." + zvv1::RandomID());
    if (resp.ok()) return sp.event.Seq;
    last = resp.error();
    if (HasCode(last, "conflict")) {
      // Another device appended first: the next attempt re-pulls and
      // rebuilds against its event.
      if (Error w = waitFor(ctx, membershipRetryDelay(attempt))) return w;
      continue;
    }
    // Tried again without a wait, since the plan may have been refused for resting on a state that
    // has since changed.
    if (HasCode(last, "bad_request")) continue;
    if (HasCode(last, "forbidden")) {
      // When this device signed, forbidden is taken to mean it is no longer a member. An event
      // signed by another author says nothing about this device, so the service's error is passed
      // on.
      if (plan->author.empty()) return ErrDeviceRemoved();
      return last;
    }
    return last;
  }
  // The last attempt decides: a role_set that ends in bad_request was refused as such, while one
  // that ends in a conflict counts as churn like the other kinds.
  if (kind == "role_set" && HasCode(last, "bad_request")) {
    return Behind(ErrRoleChangeRefused(), last);
  }
  return Behind(ErrMembershipChurn(), last);
}

// The key for upto must be held, but a gap below it is skipped without an error: with keys 1, 3
// and 4 and upto = 3, the device gets wraps for 1 and 3.
Result<std::vector<zvv1::X25519Wrap>> WrapEpochsTo(const keystore::VaultKeys& vks, int64_t upto,
                                                   std::string_view vault_id,
                                                   const zvv1::DeviceRecord& device) {
  if (vks.find(upto) == vks.end()) return ErrVaultKeyMissing();
  ZV_ASSIGN_OR_RETURN(zvv1::Bytes kx, zvv1::B64DecodeLength(device.KxPub, 32, "kx_pub"));
  std::vector<zvv1::X25519Wrap> out;
  for (const auto& [epoch, key] : vks) {
    if (epoch < 1 || epoch > upto) continue;
    ZV_ASSIGN_OR_RETURN(zvv1::X25519Wrap w,
                        zvv1::WrapToDevice(key, vault_id, epoch, device.DeviceID, kx));
    out.push_back(std::move(w));
  }
  return out;
}

Result<zvv1::Checkpoint> OwnCheckpoint(const ctx::Context& ctx, Engine& e, PullState ps) {
  // A checkpoint by another device must not stand in for this device's own. ps is a copy, so the
  // caller's pull keeps its witnessed value.
  if (ps.witnessed && ps.witnessed->Author != e.cfg.DeviceID) ps.witnessed.reset();
  ZV_TRY_STATUS(RecordCheckpoint(ctx, e, CheckpointInputOf(ps)));
  std::optional<zvv1::Checkpoint> cp;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(cp, tx.WitnessedCheckpoint(ctx));
    return {};
  }));
  // RecordCheckpoint succeeded, so the stored checkpoint has to be this device's; a missing or
  // foreign one means the local state cannot be relied on.
  if (!cp || cp->Author != e.cfg.DeviceID) return ErrCorruptState();
  return *cp;
}

Result<zvv1::Value> FetchBundle(const ctx::Context& ctx, Engine& e) {
  auto got = e.GetJson(ctx, "/v1/vaults/" + e.cfg.VaultID + "/recovery");
  if (!got.ok()) {
    if (HasCode(got.error(), "not_found")) return ErrNoRecoveryBundle();
    return got.error();
  }
  const json::Value* bundle = got->Get("bundle");
  if (bundle == nullptr) return alarm("malformed");
  // The transport's JSON type differs from the protocol's, so the bundle is written out as text
  // and parsed again.
  auto v = ParseValue(json::Compact(*bundle));
  if (!v.ok()) return alarm("malformed");
  return std::move(v).value();
}

// Only a failed decryption is put down to the user's secret. Codes not listed here become the
// malformed alarm.
Error BundleOpenErr(const Error& err) {
  const std::string code = zvv1::CodeOf(err);
  if (code == zvv1::kRollback) return alarm("rollback");
  if (code == zvv1::kForbidden) return alarm("fork");
  if (code == zvv1::kDecryptFailed) return ErrRecoverySecretWrong();
  if (code == zvv1::kInvalidSignature) return alarm("invalid_signature");
  return alarm("malformed");
}

// An empty password counts as not given. When both secrets are given, both must open the bundle: a
// wrong key fails the call even after the password worked. The result of the key is the one
// returned.
Result<zvv1::OpenedRecoveryBundle> OpenBundleWith(const zvv1::Value& bundle,
                                                  std::string_view vault_id, int64_t known_seq,
                                                  std::string_view recovery_pub,
                                                  std::string_view password,
                                                  const std::optional<std::string>& key) {
  std::optional<zvv1::OpenedRecoveryBundle> opened;
  if (!password.empty()) {
    auto r = zvv1::OpenRecoveryBundle(bundle, vault_id, password, std::nullopt, known_seq,
                                      recovery_pub);
    if (!r.ok()) return BundleOpenErr(r.error());
    opened = std::move(r).value();
  }
  if (key) {
    auto r = zvv1::OpenRecoveryBundle(bundle, vault_id, "", key, known_seq, recovery_pub);
    if (!r.ok()) return BundleOpenErr(r.error());
    opened = std::move(r).value();
  }
  if (!opened) return Errorf("{}: a recovery password or recovery key is required",
                             ErrInvalidOptions());
  return std::move(*opened);
}

Result<zvv1::OpenedRecoveryBundle> OpenStoredBundle(const ctx::Context& ctx, Engine& e,
                                                    const PullState& ps,
                                                    std::string_view password,
                                                    const std::optional<std::string>& key) {
  // OpenBundleWith makes the same check, but here it comes before the request to the service.
  if (password.empty() && !key) {
    return Errorf("{}: a recovery password or recovery key is required", ErrInvalidOptions());
  }
  ZV_ASSIGN_OR_RETURN(zvv1::Value bundle, FetchBundle(ctx, e));
  // With no sequence stored yet, 0 is passed as the known one. The recovery key comes from the
  // pulled membership state, not from the bundle.
  int64_t known = 0;
  ZV_TRY_STATUS(e.state->View(ctx, [&](syncstate::Tx& tx) -> Error {
    ZV_ASSIGN_OR_RETURN(std::optional<int64_t> seq, tx.MetaInt(ctx, "highest_bundle_seq"));
    known = seq.value_or(0);
    return {};
  }));
  return OpenBundleWith(bundle, e.cfg.VaultID, known, ps.mv.state.RecoverySignPub, password,
                        key);
}

Error RefuseJoinedHome(const ctx::Context& ctx, Engine& e, const Error& err) {
  // The cleanup must go on when the caller's context was cancelled, which may be the very reason
  // for the refusal. The engine is closed first, before its database files are removed.
  const ctx::Context keep = ctx::WithoutCancel(ctx);
  (void)e.Close();
  if (auto root = fsutil::Root::Open(e.dir); root.ok()) (void)root->Remove(kConfigName);
  if (e.keys) {
    (void)e.keys->DeleteVault(keep, e.cfg.VaultID);
    (void)e.keys->DeleteDevice(keep);
  }
  RemoveSyncDb(e.dir);
  return err;
}

// A network failure after the change landed thus becomes success, since reporting it would make a
// finished change look failed. An empty error stays empty.
Error FatalAfterLanding(const Error& err) {
  if (AsAlarmError(err) != nullptr || errors::Is(err, ErrDeviceRemoved()) ||
      errors::Is(err, ErrCorruptState())) {
    return err;
  }
  return {};
}

// sodium_init returns 1 when the library is already running, so only a negative result is a
// failure and repeated calls are fine.
std::string RandomKey() {
  std::string k(keystore::kKeyBytes, '\0');
  // libsodium aborts the process itself when the system source fails, so
  // a key is never made of anything weaker.
  if (sodium_init() < 0) {
    std::fputs("secretsync: no system randomness: libsodium did not start\n", stderr);
    std::abort();
  }
  randombytes_buf(k.data(), k.size());
  return k;
}

void RemoveSyncDb(const std::string& dir) {
  auto root = fsutil::Root::Open(dir);
  if (!root.ok()) return;
  // The -wal and -shm files are SQLite's own and may not exist. They go too, so that a new sync.db
  // does not start beside the old one's leftovers.
  for (const char* name : {"sync.db", "sync.db-wal", "sync.db-shm"}) (void)root->Remove(name);
}

// Comparing canonical text makes member order irrelevant. Two values that both fail to encode are
// unequal, even if they are the same.
bool SameJson(const zvv1::Value& a, const zvv1::Value& b) {
  auto x = zvv1::CJSON(a);
  auto y = zvv1::CJSON(b);
  return x.ok() && y.ok() && *x == *y;
}

// Each step runs whatever became of the one before, so a keystore failure does not keep the files
// on disk.
void PurgeLocal(const ctx::Context& ctx, const std::string& dir, keystore::Keystore& keys,
                std::string_view vault_id) {
  (void)keys.DeleteVault(ctx, vault_id);
  (void)keys.DeleteDevice(ctx);
  if (auto root = fsutil::Root::Open(dir); root.ok()) (void)root->Remove(kConfigName);
  RemoveSyncDb(dir);
}

void wipe(std::string& s) {
  // clear alone would leave the bytes in memory, and a plain memset before it could be optimised
  // away; sodium_memzero is not. The zeroing must come first, while size still covers the key.
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace zv::secretsync

/*
 * Opening runs as a chain of checks in which the first failure ends the call. Open judges the home
 * by its configuration, options and store target, then has OpenEngine load the device keys, match
 * them to the configured device id, build the transport and open sync.db. The finished engine is
 * then held against the stored state, because an alarm or a pending enrolment can be read only
 * once sync.db is open. OpenEngine alone skips the checks on the home, so its callers must make
 * their own.
 */
#include "secrets/secretsync/engine.h"

#include <utility>

#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/join.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/sign.h"

namespace zv::secretsync {

namespace {

Error DeviceKeysError() {
  return Errorf("secretsync: device keys: {}", keystore::ErrInvalidKeyMaterial());
}

}  // namespace

// The text is built before code is moved into the AlarmError; the other order would read a
// moved-from string.
Error alarm(std::string code) {
  std::string text = "secretsync: integrity alarm, sync halted: " + code;
  return Error::Typed(std::move(text), AlarmError{std::move(code)});
}

const AlarmError* AsAlarmError(const Error& err) { return errors::As<AlarmError>(err); }

Status OpenOptions::Validate() const {
  if (Store == nullptr || !Keys || !NewTransport) {
    return Errorf("{}: store, keystore and transport factory are required", ErrInvalidOptions());
  }
  return {};
}

// The state is dropped even when closing it fails, so a second call returns no error and cannot
// retry. Code that dereferences state must not run afterwards.
Error Engine::Close() {
  if (!state) return {};
  Error err = state->Close();
  state.reset();
  return err;
}

int64_t Engine::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

Error Engine::Crash(std::string_view point) const {
  if (!crashAt) return {};
  return crashAt(point);
}

Result<json::Value> Engine::GetJson(const ctx::Context& ctx, std::string_view path) {
  ZV_ASSIGN_OR_RETURN(zvvhttp::Response resp,
                      tr->Do(ctx, "GET", path, "", zvvhttp::kScopeRead, ""));
  return DecodeBody(resp.Body);
}

Result<std::unique_ptr<Engine>> OpenEngine(const ctx::Context& ctx, const OpenOptions& opts,
                                           const Config& cfg) {
  auto e = std::make_unique<Engine>();
  {
    auto dev = opts.Keys->LoadDevice(ctx);
    if (!dev.ok()) return Errorf("secretsync: load device keys: {}", dev.error());
    e->dev = std::move(dev).value();
  }
  auto pub = zvv1::SignPublicKey(e->dev.SignSeed);
  if (!pub.ok()) return DeviceKeysError();
  // The id is derived again from the loaded seed, so a keystore holding another device's keys is
  // caught before the transport is built with that seed under this id.
  if (zvv1::Kid(*pub) != cfg.DeviceID) {
    return Errorf("secretsync: the keystore holds keys of another device: {}",
                  keystore::ErrStoredKeysMismatch());
  }
  if (e->dev.LSK.size() != keystore::kKeyBytes) return DeviceKeysError();

  auto tr = opts.NewTransport(e->dev.SignSeed, cfg.DeviceID);
  if (!tr.ok()) return Errorf("secretsync: build vault transport: {}", tr.error());
  // A factory can succeed and still hand over a null pointer, which GetJson would later
  // dereference.
  if (!*tr) {
    return Errorf("secretsync: build vault transport: {}",
                  Error::New("the factory gave no transport"));
  }
  // sync.db is opened after the other steps that can fail, so none of their error returns leaves
  // it open.
  ZV_ASSIGN_OR_RETURN(e->state, syncstate::Open(ctx, opts.Dir));

  e->dir = opts.Dir;
  e->cfg = cfg;
  e->store = opts.Store;
  e->keys = opts.Keys;
  e->tr = std::move(tr).value();
  e->signPub = zvv1::B64Encode(*pub);
  e->now = opts.Now ? opts.Now : ClockFunc([] { return Clock::now(); });
  e->crashAt = opts.CrashAt;
  return e;
}

Error StoredAlarm(const ctx::Context& ctx, syncstate::Store& state) {
  std::optional<std::string> code;
  Error err = state.View(ctx, [&](syncstate::Tx& tx) -> Error {
    // The macro returns from the lambda, so a failed read leaves through View's result.
    ZV_ASSIGN_OR_RETURN(code, tx.MetaString(ctx, "alarm"));
    return {};
  });
  if (err) return err;
  if (code && !code->empty()) return alarm(*code);
  return {};
}

Result<bool> PendingEnrollIn(const ctx::Context& ctx, syncstate::Store& state, int64_t now_ms) {
  ZV_ASSIGN_OR_RETURN(std::optional<PendingEnrollDoc> doc, PendingEnrollDocIn(ctx, state, now_ms));
  return doc.has_value();
}

Error RefuseUnfinishedEnrollment(const ctx::Context& ctx, Engine& e) {
  if (Error err = StoredAlarm(ctx, *e.state)) {
    // An integrity alarm stops every cycle by itself; only a failed read
    // stops the open.
    if (AsAlarmError(err) != nullptr) return {};
    return err;
  }
  ZV_ASSIGN_OR_RETURN(bool pending, PendingEnrollIn(ctx, *e.state, e.NowMs()));
  if (pending) return ErrUnfinishedEnrollment();
  return {};
}

Result<std::unique_ptr<Engine>> Open(const ctx::Context& ctx, const OpenOptions& opts) {
  // The configuration is judged before the options, so a home without sync gets ErrNotEnabled even
  // when the options are incomplete.
  ZV_ASSIGN_OR_RETURN(std::optional<Config> cfg, ReadConfig(opts.Dir));
  if (!cfg) return ErrNotEnabled();
  if (!cfg->Enabled) return ErrSetupIncomplete();
  ZV_TRY_STATUS(opts.Validate());
  ZV_TRY_STATUS(CheckStoreTarget(cfg->Target, opts.Target));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Engine> e, OpenEngine(ctx, opts, *cfg));
  if (Error err = RefuseUnfinishedEnrollment(ctx, *e)) {
    // The refusal is what the caller needs; a failing close adds nothing
    // it could act on.
    (void)e->Close();
    return err;
  }
  return e;
}

}  // namespace zv::secretsync

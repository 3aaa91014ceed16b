/*
 * Opens a sync engine for one command, in stages that refuse as early as they can. Configuration,
 * store target and sign-in are checked first; then the local store opens and fills in the
 * environment's sealer and passphrase cache, which the keystore opening after it reads. An
 * optional preparation step may run on the keystore before the engine is created with a transport
 * factory that shares token sources per device id. The result owns store, keystore and engine
 * together, because the engine is given a bare pointer to the store.
 */
#include "secrets/secretsync/open.h"

#include "platform/registryurl/registryurl.h"
#include "secrets/auth/reauth.h"
#include "secrets/auth/store.h"
#include "secrets/secrets/errors.h"
#include "secrets/secretsync/status.h"
#include "secrets/secretsync/syncerror.h"
#include "secrets/zvvhttp/client.h"

namespace zv::secretsync {

namespace {

// Used when there is no configuration at all, so it also names the way in for an account that
// syncs elsewhere. The text below is for a configuration that exists but is disabled, where
// --resume applies.
constexpr const char* kNoConfigText =
    "sync is not enabled on this device; run `zv secrets sync enable`, or `zv secrets devices "
    "add` if the account already syncs on another device";
constexpr const char* kNotEnabledText =
    "sync is not enabled on this device; run `zv secrets sync enable --resume` to continue or "
    "re-enable it";

}  // namespace

ZV_DEFINE_SENTINEL(ErrNoSignInCheck, "secretsync: no sign-in check was given; nothing was opened")
ZV_DEFINE_SENTINEL(ErrNoKeystoreService, "secretsync: no keystore service was given")
ZV_DEFINE_SENTINEL(ErrNoTokenService, "secretsync: no vault token service was given")

OpenedSync::~OpenedSync() {
  // Runs before the members are destroyed, so the store and keystore still exist while the engine
  // closes. After a move the pointer is null and nothing is closed. A destructor cannot return the
  // close error, so it is dropped.
  if (engine) (void)engine->Close();
}

secrets::PassphrasePrompt PromptOf(const OpenRequest& req) {
  if (req.Prompt) return req.Prompt;
  // A prompt that fails stands in for a missing one, so that a cache can be built around it
  // without testing for an empty function.
  return [](const ctx::Context&, secrets::PassphrasePurpose) -> Result<age::SecretBytes> {
    return secrets::ErrNoTerminal();
  };
}

Result<secretsync::Config> ReadSyncConfig(std::string_view command, const SyncEnv& env) {
  // There are three outcomes: a read error (code 5), no configuration (code 10) and a
  // configuration. A disabled one is still returned; OpenSyncEngine tests Enabled itself.
  auto cfg = secretsync::ReadConfig(env.dir);
  if (!cfg.ok()) return SyncError(command, 5, "", cfg.error());
  if (!*cfg) return SyncErrorText(command, 10, "not_enabled", kNoConfigText);
  return **cfg;
}

Result<secretsync::Config> RelockedConfig(std::string_view command, const std::string& dir,
                                          const secretsync::Config& earlier) {
  auto cfg = secretsync::ReadConfig(dir);
  if (!cfg.ok()) return SyncError(command, 5, "", cfg.error());
  if (!*cfg)
    return SyncErrorText(command, 10, "not_enabled",
                         "sync was turned off on this device while this command waited");
  // Only a different vault or device id counts as a new setup. Other fields may differ from the
  // earlier read, and the fresh values are returned, so the caller should go on with these.
  if ((*cfg)->VaultID != earlier.VaultID || (*cfg)->DeviceID != earlier.DeviceID)
    return SyncErrorText(command, 10, "not_enabled",
                         "sync state changed while this command waited; run it again");
  return **cfg;
}

Result<std::unique_ptr<secrets::Store>> OpenSyncStore(const ctx::Context& ctx,
                                                      const OpenRequest& req, SyncEnv& env) {
  const std::string_view command = req.Command;
  bool file = env.target.Backend == "file";
  if (file) {
    // The first cache available wins: one already in env, then the request's, then a new one
    // around the prompt. env takes only a bare pointer to the request's cache, so the request must
    // outlive the use of env.
    if (!env.passphrase && req.Passphrase) env.passphrase = req.Passphrase.get();
    if (!env.passphrase) {
      env.ownPassphrase = std::make_shared<secrets::PassphraseCache>(secretsync::PromptOf(req));
      env.passphrase = env.ownPassphrase.get();
    }
    // Has to be set before Store::Open below. OpenInstallKeystore later passes the same cache on,
    // so store and keystore share it.
    env.store.Passphrase = env.passphrase;
  }
  auto store = secrets::Store::Open(env.store);
  if (!store.ok()) return SyncError(command, 5, "", store.error());
  env.sealer = (*store)->Sealer();
  // Only the file backend is probed, so that a vault never created is reported here, with advice
  // on how to create it.
  if (!file) return store;
  if (Error e = (*store)->Probe(ctx)) {
    if (errors::Is(e, secrets::ErrVaultNotInitialized()))
      return SyncErrorText(command, 2, "",
                           "the file backend has no vault yet; create it with `zv secrets "
                           "recovery init` first");
    return ClassifySyncError(command, e);
  }
  return store;
}

Result<std::shared_ptr<keystore::Keystore>> OpenPinnedKeystore(
    const secretsync::KeystoreOpener& open, std::string_view command, const SyncEnv& env,
    const secretsync::Config& cfg) {
  // The backend comes from the saved configuration and not from env.target, so a command keeps to
  // the keystore that the configuration names.
  return OpenInstallKeystore(open, command, env, cfg.Target.KeystoreBackend, cfg.InstallID,
                             env.dir);
}

Result<std::shared_ptr<keystore::Keystore>> OpenInstallKeystore(
    const secretsync::KeystoreOpener& open, std::string_view command, const SyncEnv& env,
    const std::string& backend, const std::string& install_id, const std::string& dir) {
  if (!open) return SyncError(command, 5, "", secretsync::ErrNoKeystoreService());
  keystore::Config kc;
  kc.Backend = backend;
  kc.InstallID = install_id;
  kc.Dir = dir;
  // The sealer and the passphrase cache are filled in by OpenSyncStore, so that must have run on
  // this env first.
  kc.Vault = env.sealer;
  kc.Passphrase = env.store.Passphrase;
  auto keys = open(kc);
  if (!keys.ok()) return SyncError(command, 5, "", keys.error());
  return keys;
}

// --- transports ---

Result<std::shared_ptr<zvvhttp::WebTokenSource>> NewWebVaultTokenSource(const std::string& registry,
                                                                        const std::string& audience,
                                                                        const std::string& seed) {
  ZV_ASSIGN_OR_RETURN(auth::Store sessions, auth::DefaultStore());
  auto renewer =
      std::make_shared<auth::ClientRenewer>(auth::NewClient(registryurl::Resolve(registry)));
  return zvvhttp::WebTokenSource::New(registry, audience, seed, sessions, renewer);
}

Result<std::shared_ptr<zvvhttp::WebTokenSource>> SyncTransports::Source(std::string_view seed,
                                                                        std::string_view device_id) {
  // The lock is held while a source is made, so two threads asking for the same device id get one
  // source. A failed attempt is not stored, and the next call tries again.
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = sources_.find(device_id); it != sources_.end()) return it->second;
  if (!make_) return secretsync::ErrNoTokenService();
  auto made = make_(registry_, origin_, std::string(seed));
  if (!made.ok()) return made.error();
  sources_.emplace(std::string(device_id), *made);
  return made;
}

size_t SyncTransports::SourceCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return sources_.size();
}

Result<std::shared_ptr<secretsync::Transport>> SyncTransports::Factory(std::string_view seed,
                                                                       std::string_view device_id) {
  // A new client is made on each call, but clients of one device id share the token source found
  // here.
  ZV_ASSIGN_OR_RETURN(auto tokens, Source(seed, device_id));
  ZV_ASSIGN_OR_RETURN(auto client,
                      zvvhttp::Client::New(origin_, "", tokens, seed, device_id, {}, 0));
  return std::shared_ptr<secretsync::Transport>(
      std::make_shared<secretsync::HttpTransport>(std::move(client)));
}

Result<std::string> SyncTransports::Account(const ctx::Context& ctx, std::string_view seed,
                                            std::string_view device_id) {
  ZV_ASSIGN_OR_RETURN(auto tokens, Source(seed, device_id));
  return tokens->Account(ctx);
}

// --- the engine ---

Result<OpenedSync> OpenSyncEngine(const ctx::Context& ctx, const OpenRequest& req, SyncEnv& env) {
  const std::string_view command = req.Command;
  OpenedSync o;
  ZV_ASSIGN_OR_RETURN(o.cfg, ReadSyncConfig(command, env));
  if (!o.cfg.Enabled) return SyncErrorText(command, 10, "not_enabled", kNotEnabledText);
  // This check and the sign-in come before the store opens, so a command that cannot go on is
  // refused before the store needs a passphrase.
  if (Error e = secretsync::CheckStoreTarget(o.cfg.Target, env.target))
    return ClassifySyncError(command, e);
  if (!req.EnsureSignIn) return ClassifySyncError(command, secretsync::ErrNoSignInCheck());
  if (Error e = req.EnsureSignIn(o.cfg.RegistryURL)) return ClassifySyncError(command, e);
  ZV_ASSIGN_OR_RETURN(o.store, OpenSyncStore(ctx, req, env));
  ZV_ASSIGN_OR_RETURN(o.keys, OpenPinnedKeystore(req.OpenKeystore, command, env, o.cfg));
  if (req.Prepare) {
    if (Error e = req.Prepare(ctx, req, *o.keys, o.cfg, env))
      return ClassifySyncError(command, e);
    // The step may have mended config.json (the device id of a rotation).
    ZV_ASSIGN_OR_RETURN(o.cfg, ReadSyncConfig(command, env));
  }
  auto transports =
      std::make_shared<SyncTransports>(o.cfg.RegistryURL, o.cfg.VaultOrigin, req.NewTokenSource);
  secretsync::OpenOptions opts;
  opts.Dir = env.dir;
  // Moving o keeps this pointer good: the store object stays in place on the heap and only its
  // unique_ptr moves.
  opts.Store = o.store.get();
  opts.Target = env.target;
  opts.Keys = o.keys;
  // The lambda holds a share of transports, so the token sources live on with the factory after
  // this function has returned.
  opts.NewTransport = [transports](std::string_view seed, std::string_view device_id) {
    return transports->Factory(seed, device_id);
  };
  auto engine = secretsync::Open(ctx, opts);
  if (!engine.ok()) return ClassifySyncError(command, engine.error());
  o.engine = std::move(engine).value();
  return o;
}

}  // namespace zv::secretsync

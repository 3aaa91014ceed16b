#include "commands/secretscmd/sync_open.h"

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "commands/secretscmd/access.h"
#include "commands/secretscmd/devices_staging.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_signin.h"
#include "platform/env/env.h"
#include "platform/registryurl/registryurl.h"
#include "secrets/auth/reauth.h"
#include "secrets/auth/store.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/resolver.h"
#include "secrets/secretsync/policygate.h"
#include "secrets/secretsync/status.h"
#include "secrets/zvvhttp/client.h"
#include "state/autoupdate/spawn.h"

namespace zv::secretscmd {

namespace {

constexpr const char* kNoConfigText =
    "sync is not enabled on this device; run `zv secrets sync enable`, or `zv secrets devices "
    "add` if the account already syncs on another device";
constexpr const char* kNotEnabledText =
    "sync is not enabled on this device; run `zv secrets sync enable --resume` to continue or "
    "re-enable it";

Error WaitOrCancel(const ctx::Context& ctx, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds(0)) return ctx.Err();
  return ctx.SleepFor(d);
}

// The passphrase prompt of the file backend for a sync command: without a
// terminal it fails with the error the sync exit codes know (7).
secrets::PassphrasePrompt SyncPassphrasePrompt(Command& cmd) {
  secrets::PassphrasePrompt terminal = PassphrasePrompt(cmd);
  return [terminal](const ctx::Context& ctx,
                    secrets::PassphrasePurpose purpose) -> Result<age::SecretBytes> {
    if (!IsPassphraseTerminal())
      return Errorf("{}; run this command from a terminal, or use the keychain backend for "
                    "scripted runs",
                    secrets::ErrNoTerminal());
    return terminal(ctx, purpose);
  };
}

}  // namespace

bool IsAPIKeySignIn(const std::string& registry) {
  auto store = auth::DefaultStore();
  if (!store.ok()) return false;
  zvvhttp::LoadedSession loaded = zvvhttp::LoadSession(*store, registry);
  if (!loaded.Err) return loaded.Session.AuthMethod == "api_key_device";
  return zvvhttp::CanEnrollWithAPIKey(*store, registry);
}

namespace {

secretsync::TokenSourceMaker OpsTokenSource() {
  return [](const std::string& registry, const std::string& audience, const std::string& seed) {
    return Ops().newVaultTokenSource(registry, audience, seed);
  };
}

secretsync::KeystoreOpener OpsKeystore() {
  return [](const keystore::Config& c) { return Ops().openKeystore(c); };
}

}  // namespace

VaultLink NewVaultLink(const std::string& registry, const std::string& origin) {
  auto transports = std::make_shared<SyncTransports>(registry, origin, OpsTokenSource());
  VaultLink link;
  link.factory = [transports](std::string_view seed, std::string_view device_id) {
    return transports->Factory(seed, device_id);
  };
  link.account = [transports](const ctx::Context& ctx, std::string_view seed,
                              std::string_view device_id) {
    return transports->Account(ctx, seed, device_id);
  };
  return link;
}

SyncOps DefaultSyncOps() {
  InstallSyncErrorPresenter();
  SyncOps o;
  o.ensureSignIn = EnsureSyncSignIn;
  o.ensureRecoverySignIn = EnsureRecoverySignIn;
  o.openKeystore = [](const keystore::Config& c) { return keystore::Open(c); };
  o.newVaultTokenSource = NewWebVaultTokenSource;
  o.spawnPush = [](const std::string& exe, const std::vector<std::string>& args,
                   const std::string& cwd) {
    return autoupdate::SpawnDetached(exe, args, env::Environ(), cwd);
  };
  o.waitOrCancel = WaitOrCancel;
  o.now = [] { return std::chrono::system_clock::now(); };
  o.openEngine = OpenSyncEngine;
  o.interactiveTerminal = IsInteractiveTerminal;
  o.isAPIKeySignIn = IsAPIKeySignIn;
  o.vaultLink = NewVaultLink;
  return o;
}

SyncOps& Ops() {
  static SyncOps ops = DefaultSyncOps();
  return ops;
}

Result<secretsync::StoreTarget> StoreTargetFor(const std::string& home, const secrets::Config& cfg) {
  if (cfg.Backend == "memory")
    return CommandError(Error::New("the memory backend keeps values only until this process "
                                   "exits and cannot be synced; use the keychain or file backend"),
                        2);
  auto t = secretsync::StoreTargetFor(home, false, cfg);
  if (!t.ok()) {
    bool unknown = errors::Is(t.error(), secrets::ErrUnknownBackend());
    return CommandError(t.error(), unknown ? 2 : 5);
  }
  return t;
}

Result<SyncEnv> ResolveSyncEnv(Command& cmd) {
  SyncEnv env;
  auto home = secrets::ZolvaneHome();
  if (!home.ok()) return CommandError(home.error(), 5);
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(*home + "/secrets/sync", ec);
  if (ec) return CommandError(Errorf("secrets sync: {}", Error::New(ec.message())), 5);
  env.home = *home;
  env.dir = dir.lexically_normal().string();
  auto cfg = StoreConfig(cmd, nullptr);
  if (!cfg.ok()) return CommandError(cfg.error(), 2);
  env.store = *cfg;
  ZV_ASSIGN_OR_RETURN(env.target, StoreTargetFor(env.home, env.store));
  return env;
}

OpenRequest SyncRequest(Command& cmd, std::string_view command) {
  OpenRequest req;
  req.Command = std::string(command);
  req.EnsureSignIn = [&cmd](const std::string& registry) { return Ops().ensureSignIn(cmd, registry); };
  req.Prompt = SyncPassphrasePrompt(cmd);
  req.Passphrase = Ops().passphrase;
  req.OpenKeystore = OpsKeystore();
  req.NewTokenSource = OpsTokenSource();
  // A device-key rotation stopped after the keystore switch but before
  // config.json was written leaves a home the engine cannot open in.
  req.Prepare = RepairStoppedRotation;
  return req;
}

Result<secretsync::Config> ReadSyncConfig(std::string_view command, const SyncEnv& env) {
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
    if (!env.passphrase && req.Passphrase) env.passphrase = req.Passphrase.get();
    if (!env.passphrase) {
      env.ownPassphrase = std::make_shared<secrets::PassphraseCache>(secretsync::PromptOf(req));
      env.passphrase = env.ownPassphrase.get();
    }
    env.store.Passphrase = env.passphrase;
  }
  auto store = secrets::Store::Open(env.store);
  if (!store.ok()) return SyncError(command, 5, "", store.error());
  env.sealer = (*store)->Sealer();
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
  opts.Store = o.store.get();
  opts.Target = env.target;
  opts.Keys = o.keys;
  opts.NewTransport = [transports](std::string_view seed, std::string_view device_id) {
    return transports->Factory(seed, device_id);
  };
  auto engine = secretsync::Open(ctx, opts);
  if (!engine.ok()) return ClassifySyncError(command, engine.error());
  o.engine = std::move(engine).value();
  return o;
}

Result<std::unique_ptr<secrets::PolicyGate>> NewSyncedPolicyGate(secrets::Store* store) {
  ZV_ASSIGN_OR_RETURN(std::string home, secrets::ZolvaneHome());
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(home + "/secrets/sync", ec);
  if (ec) return Errorf("secrets: the sync directory: {}", Error::New(ec.message()));
  // The store's own passphrase cache is not reachable from here; a file
  // keystore then cannot be opened and a synced secret is refused, never
  // released unchecked.
  auto gate = secretsync::NewStorePolicyGate(
      dir.lexically_normal().string(), store, nullptr,
      OpsKeystore());
  if (!gate.ok()) return gate.error();
  return std::unique_ptr<secrets::PolicyGate>(std::move(gate).value());
}

Error RefuseAgent(Command& cmd, std::string_view command) {
  Error refused = RefuseSelfApproval(cmd, std::string(command), "");
  if (!refused) return {};
  return SyncError(command, 6, "agent_refused", refused);
}

}  // namespace zv::secretscmd

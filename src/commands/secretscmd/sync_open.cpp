/*
 * Joins the sync commands to the secretsync engine through one process-wide table, Ops(). Small
 * closures turn entries of that table into the function types the engine expects. ResolveSyncEnv
 * settles the home, the sync directory and the store, while SyncRequest starts from
 * SilentSyncRequest and replaces the two steps that may talk to a terminal. Failures leave the
 * environment step as command errors with an exit code: 2 for a store choice or option that cannot
 * be used, 5 for a home or path that cannot be resolved.
 */
#include "commands/secretscmd/sync_open.h"

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "commands/secretscmd/access.h"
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
#include "secrets/secretsync/rotatestaging.h"
#include "secrets/secretsync/status.h"
#include "secrets/zvvhttp/client.h"
#include "state/autoupdate/spawn.h"

namespace zv::secretscmd {

namespace {

// A zero or negative wait does not sleep but still reports a context that has already ended, so a
// loop with no delay can be cancelled.
Error WaitOrCancel(const ctx::Context& ctx, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds(0)) return ctx.Err();
  return ctx.SleepFor(d);
}

// The passphrase asked for without a terminal: the error the sync exit
// codes know (7).
Error NoPassphraseTerminal() {
  return Errorf("{}; run this command from a terminal, or use the keychain backend for "
                "scripted runs",
                secrets::ErrNoTerminal());
}

// The passphrase prompt of the file backend for a sync command.
secrets::PassphrasePrompt SyncPassphrasePrompt(Command& cmd) {
  // The inner prompt is built once and copied into the closure, but the terminal check runs when a
  // passphrase is asked for. A run that never needs one therefore works without a terminal.
  secrets::PassphrasePrompt terminal = PassphrasePrompt(cmd);
  return [terminal](const ctx::Context& ctx,
                    secrets::PassphrasePurpose purpose) -> Result<age::SecretBytes> {
    if (!IsPassphraseTerminal()) return NoPassphraseTerminal();
    return terminal(ctx, purpose);
  };
}

}  // namespace

// A saved session that loads decides the answer by its AuthMethod alone. Only when loading fails
// does the possibility of enrolling with an API key count. A credential store that cannot be
// opened gives false, not an error.
bool IsAPIKeySignIn(const std::string& registry) {
  auto store = auth::DefaultStore();
  if (!store.ok()) return false;
  zvvhttp::LoadedSession loaded = zvvhttp::LoadSession(*store, registry);
  if (!loaded.Err) return loaded.Session.AuthMethod == "api_key_device";
  return zvvhttp::CanEnrollWithAPIKey(*store, registry);
}

namespace {

// Ops() is looked up when the closure runs, not when it is made, so an entry replaced in between
// takes effect. OpsKeystore works the same way.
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
  // Both closures hold the same shared_ptr, so the factory and the account lookup use one
  // SyncTransports, which lives until the last copy of either is gone.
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
  // Building the table also installs the error presenter, so the first call of Ops() has this side
  // effect.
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
  // C++ runs this initialiser once, even when first calls race. Later assignments through the
  // returned reference have no lock, so replace entries before other threads use them.
  static SyncOps ops = DefaultSyncOps();
  return ops;
}

Result<secretsync::StoreTarget> StoreTargetFor(const std::string& home, const secrets::Config& cfg) {
  // Checked before the general lookup, so a memory store is refused with exit 2 whatever the home
  // holds.
  if (cfg.Backend == "memory")
    return CommandError(Error::New("the memory backend keeps values only until this process "
                                   "exits and cannot be synced; use the keychain or file backend"),
                        2);
  auto t = secretsync::StoreTargetFor(home, false, cfg);
  if (!t.ok()) {
    // An unknown backend name is a mistake in the options and exits 2; other failures to find the
    // target exit 5.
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
  // The path is made absolute and then normalised as text, so a home of /a/b/../c gives
  // /a/c/secrets/sync. Symbolic links are not resolved, and env.home keeps the spelling it came
  // with.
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

OpenRequest SilentSyncRequest(const ctx::Context& ctx, std::string_view command) {
  OpenRequest req;
  req.Command = std::string(command);
  // The context is captured by value because the engine calls this after the function has
  // returned. The empty SignInRequest has neither Note nor ReadCode, which rules out a step-up.
  req.EnsureSignIn = [ctx](const std::string& registry) {
    return Ops().ensureSignIn(ctx, SignInRequest{}, registry);
  };
  // Nothing is read from a terminal, so the answer is the one a command
  // gets without a terminal.
  req.Prompt = [](const ctx::Context&, secrets::PassphrasePurpose) -> Result<age::SecretBytes> {
    return NoPassphraseTerminal();
  };
  // Copied when the request is built, unlike the keystore and token source closures; a cache put
  // into Ops() afterwards does not reach this request.
  req.Passphrase = Ops().passphrase;
  req.OpenKeystore = OpsKeystore();
  req.NewTokenSource = OpsTokenSource();
  // A device-key rotation stopped after the keystore switch but before
  // config.json was written leaves a home the engine cannot open in.
  req.Prepare = secretsync::RepairStoppedRotation;
  return req;
}

OpenRequest SyncRequest(Command& cmd, std::string_view command) {
  OpenRequest req = SilentSyncRequest(cmd.Context(), command);
  // The command is captured by reference, so the request must not outlive cmd.
  req.EnsureSignIn = [&cmd](const std::string& registry) {
    return Ops().ensureSignIn(cmd.Context(), SignInFor(cmd), registry);
  };
  req.Prompt = SyncPassphrasePrompt(cmd);
  return req;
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
  return RefuseAgent(cmd.Context(), command);
}

// RefuseSelfApproval returns an error when it refuses, so an empty result means the command may go
// on. The refusal is kept as the cause inside the exit 6 error.
Error RefuseAgent(const ctx::Context& ctx, std::string_view command) {
  Error refused = RefuseSelfApproval(ctx, std::string(command), "");
  if (!refused) return {};
  return SyncError(command, 6, "agent_refused", refused);
}

}  // namespace zv::secretscmd

// The steps every sync command takes before it touches the vault: where
// sync state lives and which store is in use (ResolveSyncEnv), the sync
// configuration, the store and the pinned keystore, the vault transports
// and the engine; the agent refusal; and the replaceable operations of the
// sync commands (SyncOps), set once before commands run and swapped only
// by tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secrets/resolver.h"
#include "secrets/secrets/store.h"
#include "secrets/secrets/vault.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/enable.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/open.h"
#include "secrets/zvvhttp/tokensource.h"

namespace zv::secretscmd {

using cmdtree::Command;

using secretsync::NewWebVaultTokenSource;
using secretsync::OpenedSync;
using secretsync::OpenInstallKeystore;
using secretsync::OpenPinnedKeystore;
using secretsync::OpenRequest;
using secretsync::OpenSyncEngine;
using secretsync::OpenSyncStore;
using secretsync::PrepareStep;
using secretsync::ReadSyncConfig;
using secretsync::RelockedConfig;
using secretsync::SyncEnv;
using secretsync::SyncTransports;

struct VaultLink {
  secretsync::TransportFactory factory;
  secretsync::AccountResolver account;
};

// How a sign-in check may repair a sign-in that cannot sync: a code mailed
// to the account's address is read back, with notes on the way. A command
// fills both from its terminal when it may step up (SignInFor); with either
// unset nothing is mailed, read or written, and the check answers from the
// saved sign-in alone, as the desktop window's always does.
struct SignInRequest {
  std::function<void(const std::string& line)> Note;
  std::function<Result<std::string>()> ReadCode;
};

struct SyncOps {
  // Makes sure the sign-in can get vault tokens (stepping up when the
  // request allows it).
  using SignInCheck = std::function<Error(const ctx::Context&, const SignInRequest& req,
                                          const std::string& registry)>;
  SignInCheck ensureSignIn;          // NOLINT(readability-identifier-naming)
  SignInCheck ensureRecoverySignIn;  // NOLINT(readability-identifier-naming)
  std::function<Result<std::shared_ptr<keystore::Keystore>>(const keystore::Config&)> openKeystore;
  std::function<Result<std::shared_ptr<zvvhttp::WebTokenSource>>(
      const std::string& registry, const std::string& audience, const std::string& seed)>
      newVaultTokenSource;
  // Starts a detached process, not waited for.
  std::function<Error(const std::string& exe, const std::vector<std::string>& args,
                      const std::string& cwd)>
      spawnPush;
  // Waits d or until the context ends (its error then).
  std::function<Error(const ctx::Context&, std::chrono::nanoseconds d)> waitOrCancel;
  std::function<std::chrono::system_clock::time_point()> now;
  // The engine opening of the commands (OpenSyncEngine by default); tests
  // put an engine over a stand-in vault in its place.
  std::function<Result<OpenedSync>(const ctx::Context&, const OpenRequest& req, SyncEnv& env)>
      openEngine;
  // Whether standard input and output are both terminals.
  std::function<bool()> interactiveTerminal;
  // Whether the sign-in for the registry is an API-key sign-in (it holds,
  // or would get, an API-key device session).
  std::function<bool(const std::string& registry)> isAPIKeySignIn;
  // The vault transports and account source of a registry and vault
  // origin, shared by every device id the run uses.
  std::function<VaultLink(const std::string& registry, const std::string& origin)> vaultLink;
  // When set, the file backend's passphrase cache of every sync run (a
  // caller that holds the passphrase already, such as a test).
  std::shared_ptr<secrets::PassphraseCache> passphrase;
};
// The process-wide operations, holding the defaults until replaced.
SyncOps& Ops();
SyncOps DefaultSyncOps();

Result<SyncEnv> ResolveSyncEnv(Command& cmd);
// The request of an engine opening for this command: its sign-in step-up
// and passphrase prompt on the command's terminal, the services of Ops(),
// and the repair of a stopped device-key rotation.
OpenRequest SyncRequest(Command& cmd, std::string_view command);
// The same request with no terminal: the sign-in is checked but never
// stepped up, and the file backend's passphrase is never asked for.
OpenRequest SilentSyncRequest(const ctx::Context& ctx, std::string_view command);
// The store target of the options; memory is refused.
Result<secretsync::StoreTarget> StoreTargetFor(const std::string& home, const secrets::Config& cfg);

// The synced policy gate of a release from this store: a synced vault
// policy governs the release once sync is set up on this home.
Result<std::unique_ptr<secrets::PolicyGate>> NewSyncedPolicyGate(secrets::Store* store);

// Exit 6, reason "agent_refused", when an agent runs above this process.
Error RefuseAgent(Command& cmd, std::string_view command);
Error RefuseAgent(const ctx::Context& ctx, std::string_view command);

}  // namespace zv::secretscmd

namespace zv::secretscmd {

// The defaults of SyncOps::isAPIKeySignIn and SyncOps::vaultLink.
bool IsAPIKeySignIn(const std::string& registry);
VaultLink NewVaultLink(const std::string& registry, const std::string& origin);

}  // namespace zv::secretscmd

// What opening the engine of one sync command takes from that command: the
// label its errors start with, the sign-in check (which may step up on the
// command's terminal), the file backend's passphrase prompt (the terminal
// again), and the services it reaches the keystore and the vault through.
// The command fills an OpenRequest; the opening never reads flags or a
// terminal itself. An unset member refuses: no sign-in check means no
// opening, no prompt means no passphrase, no keystore or token service
// means no keys and no vault.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secrets/resolver.h"
#include "secrets/secrets/store.h"
#include "secrets/secrets/vault.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/engine.h"
#include "secrets/zvvhttp/tokensource.h"

namespace zv::secretsync {

// Where sync state lives and which store is in use, for one command run.
struct SyncEnv {
  std::string home;  // NOLINT(readability-identifier-naming)
  std::string dir;   // NOLINT(readability-identifier-naming) <home>/secrets/sync, absolute
  secrets::Config store;  // NOLINT(readability-identifier-naming)
  StoreTarget target;     // NOLINT(readability-identifier-naming)
  // Set by the store opening for the file backend.
  secrets::VaultSealer* sealer = nullptr;  // NOLINT(readability-identifier-naming)
  // A cache to reuse for the file backend; the one this run made
  // otherwise (owned here, so it lives as long as the environment).
  secrets::PassphraseCache* passphrase = nullptr;          // NOLINT(readability-identifier-naming)
  std::shared_ptr<secrets::PassphraseCache> ownPassphrase;  // NOLINT(readability-identifier-naming)
};

// An engine and everything it borrows, closed together.
struct OpenedSync {
  Config cfg;                               // NOLINT(readability-identifier-naming)
  std::unique_ptr<secrets::Store> store;    // NOLINT(readability-identifier-naming)
  std::shared_ptr<keystore::Keystore> keys;  // NOLINT(readability-identifier-naming)
  std::unique_ptr<Engine> engine;           // NOLINT(readability-identifier-naming)
  OpenedSync() = default;
  OpenedSync(OpenedSync&&) = default;
  OpenedSync& operator=(OpenedSync&&) = default;
  ~OpenedSync();
};

using KeystoreOpener =
    std::function<Result<std::shared_ptr<keystore::Keystore>>(const keystore::Config&)>;
using TokenSourceMaker = std::function<Result<std::shared_ptr<zvvhttp::WebTokenSource>>(
    const std::string& registry, const std::string& audience, const std::string& seed)>;
struct OpenRequest;
// A step run over the pinned keystore before the engine opens (the repair
// of a stopped device-key rotation); it may rewrite config.json.
using PrepareStep = std::function<Error(const ctx::Context&, const OpenRequest& req,
                                        keystore::Keystore& keys, const Config& cfg,
                                        SyncEnv& env)>;

struct OpenRequest {
  std::string Command;  // "secrets sync now": the label of every error
  // Makes sure the sign-in of the registry can get vault tokens.
  std::function<Error(const std::string& registry)> EnsureSignIn;
  // The file backend's passphrase prompt; unset, the passphrase cannot be
  // asked for (the no-terminal error).
  secrets::PassphrasePrompt Prompt;
  // A cache that already holds the passphrase (a caller such as a test).
  std::shared_ptr<secrets::PassphraseCache> Passphrase;
  KeystoreOpener OpenKeystore;
  TokenSourceMaker NewTokenSource;
  PrepareStep Prepare;  // optional
};

// The refusals of an unset request member.
const Error& ErrNoSignInCheck();
const Error& ErrNoKeystoreService();
const Error& ErrNoTokenService();

// The request's passphrase prompt, or one that fails with the no-terminal
// error when it has none.
secrets::PassphrasePrompt PromptOf(const OpenRequest& req);

// The configuration; none (no config.json) is exit 10 "not_enabled".
Result<secretsync::Config> ReadSyncConfig(std::string_view command, const SyncEnv& env);
// The configuration read again after a lock wait, refused when sync was
// turned off or set up anew meanwhile.
Result<secretsync::Config> RelockedConfig(std::string_view command, const std::string& dir,
                                          const secretsync::Config& earlier);

Result<std::unique_ptr<secrets::Store>> OpenSyncStore(const ctx::Context& ctx,
                                                      const OpenRequest& req, SyncEnv& env);
Result<std::shared_ptr<keystore::Keystore>> OpenPinnedKeystore(
    const secretsync::KeystoreOpener& open, std::string_view command, const SyncEnv& env,
    const secretsync::Config& cfg);
// The keystore of an install kept in dir on the given backend, sealed and
// unlocked as the environment's store is; a failure is exit 5.
Result<std::shared_ptr<keystore::Keystore>> OpenInstallKeystore(
    const secretsync::KeystoreOpener& open, std::string_view command, const SyncEnv& env,
    const std::string& backend, const std::string& install_id, const std::string& dir);

// One token source per device id for the life of the engine.
class SyncTransports {
 public:
  SyncTransports(std::string registry, std::string origin, secretsync::TokenSourceMaker make)
      : registry_(std::move(registry)), origin_(std::move(origin)), make_(std::move(make)) {}
  Result<std::shared_ptr<zvvhttp::WebTokenSource>> Source(std::string_view seed,
                                                          std::string_view device_id);
  Result<std::shared_ptr<secretsync::Transport>> Factory(std::string_view seed,
                                                         std::string_view device_id);
  Result<std::string> Account(const ctx::Context& ctx, std::string_view seed,
                              std::string_view device_id);
  size_t SourceCount();

 private:
  std::string registry_, origin_;
  secretsync::TokenSourceMaker make_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<zvvhttp::WebTokenSource>, std::less<>> sources_;
};

Result<std::shared_ptr<zvvhttp::WebTokenSource>> NewWebVaultTokenSource(const std::string& registry,
                                                                        const std::string& audience,
                                                                        const std::string& seed);

Result<OpenedSync> OpenSyncEngine(const ctx::Context& ctx, const OpenRequest& req, SyncEnv& env);


}  // namespace zv::secretsync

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
#include <memory>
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

}  // namespace zv::secretsync

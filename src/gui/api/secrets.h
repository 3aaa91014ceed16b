// SecretsAPI: the page's way into the local secrets store of the window's
// home: list and search metadata, store, rotate and delete values, import a
// dotenv file, reveal one value, report the backend's health, and unlock or
// lock the file vault for the window's lifetime.
//
// Nothing is cached but the vault passphrase: every call opens the store
// afresh from config.yaml, so an edit takes effect at the next call. The
// passphrase prompt of the window never asks (there is no terminal); it
// tells the page to unlock first. A reveal writes its audit row before the
// value leaves: no row, no value. Its result carries a one-shot token, so
// the value goes out in the first serialisation (the reply) only, and any
// later one (a log, a cache) is redacted. A guarded method turns an
// exception into the error "secrets: <method> failed unexpectedly: ...",
// so a fault in one call never takes the window down.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "gui/api/dispatch.h"
#include "secrets/secrets/age/age.h"
#include "secrets/secrets/audit.h"
#include "secrets/secrets/caller.h"
#include "secrets/secrets/store.h"
#include "secrets/secrets/vault.h"

namespace zv::api {

class SecretsSyncActions;
using SecretsSyncAgentCheck = std::function<Error(const ctx::Context&)>;
// Makes the sync-action provider from the home, the store-configuration
// getter and the agent check; called at most once per bridge object.
using SecretsSyncActionsFactory = std::function<std::shared_ptr<SecretsSyncActions>(
    const std::string& home, std::function<Result<secrets::Config>()> config, SecretsSyncAgentCheck agent_check)>;

// Spent by the first serialisation of the reveal that holds it.
class RevealToken {
 public:
  // True exactly once.
  bool Spend();

 private:
  std::mutex mu_;
  bool spent_ = false;
};

struct RevealResult {
  std::string Ref;
  age::SecretBytes Value;
  bool Redacted = false;
  std::shared_ptr<RevealToken> Token;  // copies share it
};
// {"ref","value","redacted"}: the value only while the token is unspent.
json::Value RevealWire(const RevealResult& r);

// "secrets: <method> failed unexpectedly: <what>" for an exception out of
// body; its result otherwise.
template <typename T>
Result<T> GuardVaultPanic(std::string_view method, const std::function<Result<T>()>& body);
Error GuardVaultPanicErr(std::string_view method, const std::function<Error()>& body);

class SecretsAPI {
 public:
  using ConfigFn = std::function<Result<secrets::Config>()>;
  using AuditFn = std::function<Result<std::unique_ptr<secrets::AuditSink>>()>;
  using ManifestsFn = std::function<Result<std::string>()>;

  explicit SecretsAPI(std::string home);
  SecretsAPI(const SecretsAPI&) = delete;
  SecretsAPI& operator=(const SecretsAPI&) = delete;

  // The store configuration of the window, from <home>/config.yaml only.
  Result<secrets::Config> HostConfig();
  // A new store over Config().
  Result<std::unique_ptr<secrets::Store>> OpenStore();

  Result<json::Value> ListSecrets();
  Result<json::Value> SearchSecrets(const json::Object& req);
  Result<json::Value> SetSecret(const json::Object& req);
  Result<json::Value> RotateSecret(const json::Object& req);
  Error DeleteSecret(std::string_view ref);
  Result<json::Value> ImportSecretsEnv(const json::Object& req);
  // Never fails: trouble is in the document.
  json::Value GetSecretsBackendHealth();
  Result<json::Value> UnlockVault(std::string_view passphrase);
  void LockVault();
  Result<RevealResult> RevealSecret(std::string_view ref, std::string_view reason);

  void AddLockListener(std::function<void()> f);

  // The sync-action provider, made on first use; none without a factory.
  SecretsSyncActions* SyncActions();
  // Drops a pending device approval; nothing without a provider.
  void CancelSecretsDeviceApproval();

  const std::string& Home() const { return home_; }
  secrets::PassphraseCache& Passphrase() { return passphrase_; }

  // Replaceable for the window's own parts and the tests: the
  // configuration, the audit sink and the manifests folder.
  ConfigFn Config;
  AuditFn Audit;
  ManifestsFn Manifests;
  // Set before the first sync action; none leaves every action unavailable.
  SecretsSyncActionsFactory SyncFactory;
  // Who is above the window, for the sync actions' agent check.
  std::function<Result<secrets::Identity>(const ctx::Context&)> SyncCaller;

 private:
  Result<json::Value> Write(const json::Object& req, bool rotate);

  std::string home_;
  secrets::PassphraseCache passphrase_;
  std::mutex unlockMu_;
  std::mutex lockListenersMu_;
  std::vector<std::function<void()>> lockListeners_;
  std::once_flag syncOnce_;
  std::shared_ptr<SecretsSyncActions> syncer_;
};

// The bound object "SecretsAPI", the secret-sync methods included.
std::shared_ptr<BoundObject> NewSecretsAPIObject(std::shared_ptr<SecretsAPI> api);

// One secret's metadata document; grantCount as given.
json::Value SecretMetaToDTO(const secrets::Metadata& m, int64_t grant_count, secrets::Time now);

template <typename T>
Result<T> GuardVaultPanic(std::string_view method, const std::function<Result<T>()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return Errorf("secrets: {} failed unexpectedly: {}", method, e.what());
  } catch (...) {
    return Errorf("secrets: {} failed unexpectedly: unknown fault", method);
  }
}

}  // namespace zv::api

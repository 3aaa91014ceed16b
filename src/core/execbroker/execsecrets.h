// The secret source of a command-line run: the broker's three questions
// answered by the secrets subsystem's own grants file, resolver, audit sink
// and policy gate, scoped to the run (the tree digest as the agent
// fingerprint, "skill-exec:<identity>@<digest>#<entrypoint>" as the
// purpose). The secrets store is opened only when a value is needed, so a
// dry run never asks for a vault passphrase; refusals come back as the
// broker's sentinels.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/execbroker/secretdelivery.h"
#include "secrets/secrets/audit.h"
#include "secrets/secrets/grants.h"
#include "secrets/secrets/resolver.h"
#include "secrets/secrets/store.h"

namespace zv::execbroker {

using StoreOpener = std::function<zv::Result<std::unique_ptr<secrets::Store>>(const ctx::Context&)>;

class ExecSecrets : public SecretSource {
 public:
  // The grants file at <home>/secrets/grants.json; its failure is returned.
  static zv::Result<std::unique_ptr<ExecSecrets>> New(const std::string& home, const std::string& cwd,
                                                      StoreOpener open);

  Status Check(const ctx::Context& ctx, const SecretRequest& req) override;
  Status Prepare(const ctx::Context& ctx, const SecretRequest& req) override;
  zv::Result<std::string> Release(const ctx::Context& ctx, const SecretRequest& req) override;

 private:
  ExecSecrets(std::string home, std::string cwd, StoreOpener open, secrets::GrantsStore grants)
      : home_(std::move(home)), cwd_(std::move(cwd)), open_(std::move(open)), grants_(std::move(grants)) {}
  zv::Result<std::string> project(const ctx::Context& ctx, const SecretRequest& req) const;
  zv::Result<secrets::Store*> Vault(const ctx::Context& ctx);
  struct Resolving {
    std::unique_ptr<secrets::RedactorSet> redactor;
    std::unique_ptr<secrets::Resolver> resolver;
    secrets::ResolveRequest request;
    std::string stem;
  };
  zv::Result<Resolving> resolver(const ctx::Context& ctx, const SecretRequest& req);

  std::string home_;
  std::string cwd_;
  StoreOpener open_;
  secrets::GrantsStore grants_;
  std::unique_ptr<secrets::Store> store_;
  std::unique_ptr<secrets::PolicyGate> gate_;
  std::optional<secrets::HomeAuditSink> sink_;
};

// The synced-vault policy gate of a store. The sync engine's gate is not
// built yet, so this is the gate `zv secrets` uses while sync is off.
zv::Result<std::unique_ptr<secrets::PolicyGate>> ExecPolicyGate(const std::string& home, secrets::Store* store);
// A release failure of the secrets subsystem as the broker's sentinels.
zv::Error ReleaseError(const zv::Error& err);

}  // namespace zv::execbroker

/*
 * Answers for one run whether a secret is granted, whether it could be released, and finally hands
 * out its value. Check reads only the grants store, while Prepare and Release go through Vault,
 * which opens the secrets store on first use and keeps it with the policy gate and audit sink for
 * later calls. Both build a fresh resolver per request over that shared state, and their resolver
 * failures pass through ReleaseError.
 */
#include "core/execbroker/execsecrets.h"

#include <fmt/core.h>
#include <sodium.h>

#include "base/strutil/strutil.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/grantscope.h"
#include "secrets/secrets/manifest.h"
#include "secrets/secrets/redactor.h"
#include "secrets/secrets/vault.h"

namespace zv::execbroker {

zv::Result<std::unique_ptr<ExecSecrets>> ExecSecrets::New(const std::string& home, const std::string& cwd,
                                                          StoreOpener open) {
  ZV_ASSIGN_OR_RETURN(secrets::GrantsStore grants, secrets::GrantsStore::Open(home + "/secrets/grants.json"));
  return std::unique_ptr<ExecSecrets>(new ExecSecrets(home, cwd, std::move(open), std::move(grants)));
}

// A blank or whitespace-only project in the request falls back to discovery from the working
// directory given to New.
zv::Result<std::string> ExecSecrets::project(const ctx::Context& ctx, const SecretRequest& req) const {
  const std::string_view p = strutil::TrimSpace(req.Project);
  if (!p.empty()) return secrets::ResolveGrantProject(ctx, p);
  return secrets::DiscoverGrantProject(ctx, cwd_);
}

Status ExecSecrets::Check(const ctx::Context& ctx, const SecretRequest& req) {
  ZV_ASSIGN_OR_RETURN(std::string slot, project(ctx, req));
  secrets::GrantScope scope{req.Name, slot, req.Fingerprint, req.Purpose, {}};
  ZV_ASSIGN_OR_RETURN(secrets::Decision d, grants_.CheckAccepting(ctx, nullptr, scope));
  if (d == secrets::Decision::kAllow) return {};
  // Only an allow passes. An ask is refused here like a block, and the decision's name ends the
  // message, as in "(ask)".
  const char* name = d == secrets::Decision::kBlock ? "block" : d == secrets::Decision::kAsk ? "ask" : "host-blocked";
  return Errorf("{} ({})", ErrSecretNotGranted(), name);
}

zv::Result<secrets::Store*> ExecSecrets::Vault(const ctx::Context& ctx) {
  if (store_) return store_.get();
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<secrets::Store> store, open_(ctx));
  ZV_TRY_STATUS(store->Probe(ctx));
  if (!gate_) {
    ZV_ASSIGN_OR_RETURN(gate_, ExecPolicyGate(home_, store.get()));
  }
  ZV_ASSIGN_OR_RETURN(secrets::HomeAuditSink sink, secrets::HomeAuditSink::New(home_));
  // Stored only after the probe, the gate and the sink have succeeded, so a failed attempt is
  // retried in full by the next call and a set store_ implies a set sink_, which resolver
  // dereferences.
  store_ = std::move(store);
  sink_.emplace(std::move(sink));
  return store_.get();
}

zv::Result<ExecSecrets::Resolving> ExecSecrets::resolver(const ctx::Context& ctx, const SecretRequest& req) {
  ZV_ASSIGN_OR_RETURN(secrets::Store * store, Vault(ctx));
  ZV_ASSIGN_OR_RETURN(std::string slot, project(ctx, req));
  Resolving r;
  r.stem = secrets::SafeManifestStem("skill-exec-", req.Purpose);
  // Held on the heap because the resolver keeps a raw pointer to it: the address must survive
  // moving Resolving out of this function.
  r.redactor = std::make_unique<secrets::RedactorSet>();
  ZV_ASSIGN_OR_RETURN(r.resolver, secrets::Resolver::New(store, &grants_, &*sink_, nullptr, nullptr, r.redactor.get(),
                                                         gate_.get(), "", r.stem));
  r.request.Ref = req.Name;
  r.request.Project = slot;
  r.request.Fingerprint = req.Fingerprint;
  r.request.Purpose = req.Purpose;
  r.request.AgentLabel = "zv skills exec";
  return r;
}

// Reads the value only to learn that it exists and is long enough, then asks the resolver whether
// it would admit the request. The value itself is not returned.
Status ExecSecrets::Prepare(const ctx::Context& ctx, const SecretRequest& req) {
  const ctx::Context unlock = secrets::WithVaultUnlock(ctx);
  ZV_ASSIGN_OR_RETURN(secrets::Store * store, Vault(unlock));
  auto got = store->Get(unlock, req.Name);
  if (!got.ok()) {
    if (errors::Is(got.error(), secrets::ErrRefNotFound())) return Errorf("{}: {}", ErrSecretNoValue(), got.error());
    return got.error();
  }
  std::string& value = got->first;
  // Measured before the wipe below, which would leave nothing to measure. Surrounding whitespace
  // does not count towards the minimum.
  const bool tooShort = strutil::TrimSpace(value).size() < kMinSecretBytes;
  sodium_memzero(value.data(), value.size());
  if (tooShort) return ErrSecretTooShort();
  ZV_ASSIGN_OR_RETURN(Resolving r, resolver(unlock, req));
  if (Status st = r.resolver->Admits(unlock, r.request)) return ReleaseError(st);
  return {};
}

zv::Result<std::string> ExecSecrets::Release(const ctx::Context& ctx, const SecretRequest& req) {
  ZV_ASSIGN_OR_RETURN(Resolving r, resolver(ctx, req));
  auto value = r.resolver->Resolve(ctx, r.request);
  if (!value.ok()) return ReleaseError(value.error());
  // The redaction manifest must be on disk before the value leaves; if it cannot be written, the
  // value is wiped and withheld.
  if (r.redactor->Len() > 0) {
    auto written = secrets::PersistManifest(r.redactor.get(), home_ + "/diagnostics/manifests", r.stem);
    if (!written.ok()) {
      sodium_memzero(value->data(), value->size());
      return Errorf("the redaction manifest cannot be written, so the value was withheld: {}", written.error());
    }
  }
  return value;
}

zv::Result<std::unique_ptr<secrets::PolicyGate>> ExecPolicyGate(const std::string&, secrets::Store*) {
  return std::unique_ptr<secrets::PolicyGate>(std::make_unique<secrets::SyncDisabledPolicyGate>());
}

zv::Error ReleaseError(const zv::Error& err) {
  // Tested first so that this case carries both sentinels, the single-use one and the general
  // not-granted one. An error that matches none of the tests is returned unchanged.
  if (errors::Is(err, secrets::ErrFreshApprovalWindow()))
    return Errorf("{}: {}: {}", ErrSingleUseGrantRequired(), ErrSecretNotGranted(), err);
  if (errors::Is(err, secrets::ErrNoGrantCovers()) || errors::Is(err, secrets::ErrBlocked()) ||
      errors::Is(err, secrets::ErrHostNotAllowed()))
    return Errorf("{}: {}", ErrSecretNotGranted(), err);
  if (errors::Is(err, secrets::ErrPolicyRefused())) return Errorf("{}: {}", ErrSecretPolicyRefused(), err);
  return err;
}

}  // namespace zv::execbroker

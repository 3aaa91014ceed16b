// Secret delivery: the broker holds no secrets. A secret source in front of
// the secrets store checks, prepares and releases each declared secret for
// one run; the broker writes each value to a private file of the run
// snapshot (and to the declared environment variable), arms the redaction
// of every form of every value, and wipes its own copies.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/execbroker/execbroker.h"
#include "core/execbroker/secretforms.h"
#include "install/sandbox/sandbox.h"

namespace zv::execbroker {

class Snapshot;

inline constexpr std::string_view kCodePolicyRefused = "exec.policy_refused";
inline constexpr std::string_view kCodeSecretUnavailable = "exec.secret_unavailable";

// What a source reports, found by identity anywhere in its error's chain.
const zv::Error& ErrSingleUseGrantRequired();  // a synced vault policy needs a fresh single-use grant
const zv::Error& ErrSecretNotGranted();        // no secrets grant covers this run
const zv::Error& ErrSecretPolicyRefused();     // the synced vault policy refuses this secret
const zv::Error& ErrSecretNoValue();           // the vault holds no value for this secret
const zv::Error& ErrSecretTooShort();          // the secret value is too short to redact

struct SecretRequest {
  std::string Name;         // the grant name
  std::string Purpose;      // "skill-exec:<identity>@<digest>#<entrypoint>"
  std::string Fingerprint;  // the tree digest
  std::string Project;      // "" without one
};

class SecretSource {
 public:
  virtual ~SecretSource() = default;
  // Does a grant cover the request? Nothing is released or consumed.
  virtual Status Check(const ctx::Context& ctx, const SecretRequest& req) = 0;
  // Would a release succeed now? Nothing is released or consumed.
  virtual Status Prepare(const ctx::Context& ctx, const SecretRequest& req) = 0;
  // The value; the caller wipes the bytes when done.
  virtual zv::Result<std::string> Release(const ctx::Context& ctx, const SecretRequest& req) = 0;
};

// What delivery leaves on the run.
struct DeliveredSecrets {
  std::shared_ptr<const SecretForms> forms;
  Redactor errorRedactor;             // strikes only the forms
  std::vector<std::string> delivered;  // grant names, in declaration order
};

// One request per declared secret, in declaration order.
std::vector<SecretRequest> SecretRequests(const Entrypoint& ep, const std::string& identity,
                                          const std::string& digest, const std::string& project);
// The checks before any input is bound (backendKind: "" when none chosen).
Status CheckSecrets(const ctx::Context& ctx, SecretSource* source, const std::string& backendKind,
                    const std::vector<SecretRequest>& requests, const Entrypoint& ep);
Status CheckSecretDelivery(const std::string& backendKind, const Entrypoint& ep);
// A source's failure as the broker reports it.
zv::Error SecretError(const SecretRequest& req, const zv::Error& err);
// Prepares and releases every request, writes the files and environment,
// and extends *outputRedactor with the forms.
Status ReleaseSecrets(const ctx::Context& ctx, SecretSource* source, Snapshot& snap,
                      const std::vector<SecretRequest>& requests, const Entrypoint& ep, sandbox::Spec* spec,
                      Redactor* outputRedactor, DeliveredSecrets* out);

}  // namespace zv::execbroker

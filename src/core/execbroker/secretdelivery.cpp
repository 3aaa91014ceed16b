/*
 * Turns an entrypoint's declared secrets into grant requests and, for one run, into private files
 * in the snapshot and variables in the sandbox spec. Control passes through it twice: CheckSecrets
 * refuses a run early without fetching a value, and ReleaseSecrets later fetches the values and
 * delivers them. Failures of the source go through SecretError, which picks the code and the
 * advice to the user. The release arms the redactors before it writes the first file. It does not
 * repeat the delivery check, so CheckSecrets must have passed first.
 */
#include "core/execbroker/secretdelivery.h"

#include <fmt/core.h>
#include <sodium.h>

#include <map>

#include "base/strutil/strutil.h"
#include "core/execbroker/snapshot.h"

namespace zv::execbroker {
namespace {

std::string Q(std::string_view s) { return strutil::Quote(s); }

// Wipes every value on every way out of the release.
struct Wiped {
  // Keyed by grant name, so the delivery loop finds a value by s.Grant and two requests for one
  // name share an entry.
  std::map<std::string, std::string> values;
  ~Wiped() {
    // A compiler may drop a plain memset of memory that is about to be freed; sodium_memzero is
    // not dropped.
    for (auto& [name, v] : values) sodium_memzero(v.data(), v.size());
  }
};

}  // namespace

ZV_DEFINE_SENTINEL(ErrSingleUseGrantRequired, "execbroker: a synced vault policy needs a fresh single-use grant")
ZV_DEFINE_SENTINEL(ErrSecretNotGranted, "execbroker: no secrets grant covers this run")
ZV_DEFINE_SENTINEL(ErrSecretPolicyRefused, "execbroker: the synced vault policy refuses this secret")
ZV_DEFINE_SENTINEL(ErrSecretNoValue, "execbroker: the vault holds no value for this secret")
ZV_DEFINE_SENTINEL(ErrSecretTooShort, "execbroker: the secret value is too short to redact")

std::vector<SecretRequest> SecretRequests(const Entrypoint& ep, const std::string& identity,
                                          const std::string& digest, const std::string& project) {
  std::vector<SecretRequest> out;
  // The purpose ties identity, digest and entrypoint together: identity tools/fmt, digest
  // sha256:ab and entrypoint run give skill-exec:tools/fmt@sha256:ab#run. A changed tree has a new
  // digest and so a new purpose.
  for (const Secret& s : ep.Capabilities.Secrets)
    out.push_back({s.Grant, "skill-exec:" + identity + "@" + digest + "#" + ep.Name, digest, project});
  return out;
}

Status CheckSecretDelivery(const std::string& backendKind, const Entrypoint& ep) {
  for (const Secret& s : ep.Capabilities.Secrets) {
    if (s.Delivery != "file")
      return MakeError(kCodeSandboxUnsupported,
                       fmt::format("secret {} asks for {} delivery, which no backend proves; declare file delivery",
                                   Q(s.Grant), s.Delivery));
    // An empty backendKind passes here; the rule applies once the kind is known to be container.
    if (!s.Env.empty() && backendKind == "container")
      return MakeError(kCodeSandboxUnsupported,
                       fmt::format("secret {} maps to ${}, which a container engine would record in the container's "
                                   "configuration; read the secret file instead",
                                   Q(s.Grant), s.Env));
  }
  return {};
}

// Tests the source's sentinels in turn and passes err on as the cause. The suggested commands are
// filled from the request itself, so the user grants exactly the fingerprint and purpose the run
// asks for.
zv::Error SecretError(const SecretRequest& req, const zv::Error& err) {
  const std::string name = Q(req.Name);
  if (errors::Is(err, ErrSingleUseGrantRequired()))
    return MakeError(kCodeNotGranted,
                     fmt::format("secret {} is governed by a synced vault policy that accepts only a single-use grant "
                                 "recorded in the last 10 minutes; grant one with `zv secrets grant {} --agent {} "
                                 "--purpose '{}' --once` and run again",
                                 name, req.Name, req.Fingerprint, req.Purpose),
                     err);
  if (errors::Is(err, ErrSecretNotGranted()))
    return MakeError(kCodeNotGranted,
                     fmt::format("secret {} is not granted to this run; grant it with `zv secrets grant {} --agent {} "
                                 "--purpose '{}'`",
                                 name, req.Name, req.Fingerprint, req.Purpose),
                     err);
  if (errors::Is(err, ErrSecretPolicyRefused()))
    return MakeError(kCodePolicyRefused,
                     fmt::format("secret {} is refused by the synced vault policy ({}); nothing ran", name, err.Message()),
                     err);
  if (errors::Is(err, ErrSecretNoValue()))
    return MakeError(kCodeSecretUnavailable,
                     fmt::format("secret {} has no value in the vault; set it with `zv secrets set {}`; nothing ran",
                                 name, req.Name),
                     err);
  if (errors::Is(err, ErrSecretTooShort()))
    return MakeError(kCodeSecretUnavailable,
                     fmt::format("secret {} is shorter than {} bytes, too short to strike from the output; nothing ran",
                                 name, kMinSecretBytes),
                     err);
  // A failure that matches no sentinel still stops the run, under the same code as a missing
  // value.
  return MakeError(kCodeSecretUnavailable, fmt::format("secret {} cannot be released; nothing ran", name), err);
}

Status CheckSecrets(const ctx::Context& ctx, SecretSource* source, const std::string& backendKind,
                    const std::vector<SecretRequest>& requests, const Entrypoint& ep) {
  if (requests.empty()) return {};
  // The declaration is judged before the source is asked, so an unsupported delivery is reported
  // even where no grant exists.
  ZV_TRY_STATUS(CheckSecretDelivery(backendKind, ep));
  if (source == nullptr)
    return MakeError(kCodeNotGranted, "the entrypoint declares secrets and no secrets grant store is available");
  for (const SecretRequest& r : requests)
    if (Status st = source->Check(ctx, r)) return SecretError(r, st);
  return {};
}

namespace {

// Builds one set of forms and shares it. errorRedactor wraps no earlier redactor; outputRedactor
// keeps its earlier one, which then runs on the struck text.
void Arm(const std::map<std::string, std::string>& values, Redactor* outputRedactor, DeliveredSecrets* out) {
  auto forms = std::make_shared<const SecretForms>(SecretFormsOf(values));
  out->errorRedactor = WithSecretForms(nullptr, forms);
  if (!forms->empty()) *outputRedactor = WithSecretForms(*outputRedactor, forms);
  out->forms = std::move(forms);
}

}  // namespace

Status ReleaseSecrets(const ctx::Context& ctx, SecretSource* source, Snapshot& snap,
                      const std::vector<SecretRequest>& requests, const Entrypoint& ep, sandbox::Spec* spec,
                      Redactor* outputRedactor, DeliveredSecrets* out) {
  if (requests.empty()) return {};
  if (source == nullptr)
    return MakeError(kCodeNotGranted, "the entrypoint declares secrets and no secrets grant store is available");
  // All requests are prepared before the first release, so a refusal of the third secret is found
  // before a single-use grant for the first can be spent.
  for (const SecretRequest& r : requests)
    if (Status st = source->Prepare(ctx, r)) return SecretError(r, st);
  Wiped held;
  for (const SecretRequest& r : requests) {
    auto value = source->Release(ctx, r);
    if (!value.ok()) return SecretError(r, value.error());
    // v refers to the map's copy, which held wipes. The copy inside the result is cleared
    // separately, since held does not cover it.
    std::string& v = held.values[r.Name] = *value;
    sodium_memzero(value->data(), value->size());
    // Measured after trimming because the trimmed value is itself a form: seven characters and a
    // newline make 8 bytes but leave a 7-byte form, which SecretFormsOf drops.
    if (strutil::TrimSpace(v).size() < kMinSecretBytes) {
      // Arms with what was released so far, so longer values released earlier are struck even
      // though the run is refused.
      Arm(held.values, outputRedactor, out);
      return MakeError(kCodeSecretUnavailable,
                       fmt::format("secret {} is shorter than {} bytes, too short to strike from the output; nothing ran",
                                   Q(r.Name), kMinSecretBytes));
    }
  }
  Arm(held.values, outputRedactor, out);
  for (const Secret& s : ep.Capabilities.Secrets) {
    const std::string& v = held.values[s.Grant];
    // A failed write also takes away the files of the secrets written before it.
    if (Status st = snap.AddSecret(s.Grant, v)) {
      (void)snap.RemoveSecrets();
      return st;
    }
    if (!s.Env.empty()) spec->Env[s.Env] = v;
    out->delivered.push_back(s.Grant);
  }
  spec->Secrets = snap.Dir + "/secrets";
  return {};
}

}  // namespace zv::execbroker

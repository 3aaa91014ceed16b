/*
 * Turns the user's policy into a ready decider by checking configuration, consent and credential
 * in that order and stopping at the first obstacle, whose reason is returned in place of the
 * decider.
 */
#include "core/testimpact/semanticclient.h"

#include <memory>

#include "install/configprefs/consent.h"
#include "install/providers/providers.h"
#include "platform/userenv/userenv.h"

namespace zv::testimpact {

namespace {
constexpr std::chrono::milliseconds kDefaultTimeout{5000};
}  // namespace

SemanticClient SemanticClientWithFactory(const std::string& root, std::string_view consumer,
                                         const semanticdecision::ProviderFactory& factory) {
  SemanticClient out;
  Result<std::string> home = userenv::Home();
  if (!home.ok()) {
    out.Reason = "config_unavailable";
    return out;
  }
  configprefs::SemanticResult resolved = configprefs::ResolveSemanticDecision(*home, root);
  if (resolved.err) {
    out.Reason = "config_unavailable";
    return out;
  }
  const configprefs::SemanticDecision& policy = resolved.decision;
  // Set before the remaining checks, so a refused consumer or missing credential still reports the
  // policy's timeout; a configuration failure leaves it at 0.
  out.Timeout = policy.TimeoutMS > 0 ? std::chrono::milliseconds(policy.TimeoutMS) : kDefaultTimeout;
  if (!policy.Allows(consumer)) {
    out.Reason = "consumer_disabled";
    return out;
  }
  if (!providers::CredentialAvailable(policy.Provider, *home)) {
    out.Reason = "credential_missing";
    return out;
  }
  // Shared ownership keeps the service alive as long as any copy of the decider exists, and all
  // copies use the same one.
  auto service = std::make_shared<const semanticdecision::Service>(
      providers::NewService(providers::ConfigFromPolicy(policy), *home, factory));
  out.Decider = [service](const ctx::Context& ctx, const semanticdecision::Request& request) {
    return service->Decide(ctx, request);
  };
  return out;
}

}  // namespace zv::testimpact

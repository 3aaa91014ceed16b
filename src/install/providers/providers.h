// The provider registry of semantic decisions: from the configured provider
// id to the credential source and the provider factory a decision Service
// needs.
//
// Four ids are known, matched exactly: redirezi (the typed-decision
// service), cloudflare (Workers AI, an account id and a token),
// openrouter and openai-compatible (chat completions). Credentials are read
// through the home's environment view each time the source is called: the
// trimmed process value when not blank, else the home's .env file. The
// provider hosts are constants: no environment variable may move them,
// since credentials travel with every request; Hosts is the seam through
// which tests put a loopback stand-in in their place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "install/configprefs/consent.h"
#include "install/semanticdecision/service.h"
#include "install/systemone/systemone.h"
#include "platform/userenv/userenv.h"

namespace zv::providers {

struct Hosts {
  std::string Redirezi;
  std::string Cloudflare;
  std::string OpenRouter;  // the API base, with its /api/v1 path
  systemone::Transport Transport;  // empty: the real HTTP client
};
// The real hosts over HTTPS.
Hosts DefaultHosts();

struct Resolved {
  semanticdecision::CredentialFunc Credential;  // empty for an unknown id
  semanticdecision::ProviderFactory Factory;    // empty for an unknown id
};

// The service settings of a resolved semantic decision policy: the
// switch, the provider, model and base address, the time limit, and the
// consumer grants (absent when the policy names none).
semanticdecision::Config ConfigFromPolicy(const configprefs::SemanticDecision& policy);

// The env must outlive the functions returned.
Resolved ResolveConfig(const semanticdecision::Config& config, std::shared_ptr<const userenv::Env> env,
                       const Hosts& hosts = DefaultHosts());

// A Service over the home's environment view; a given factory replaces
// only the resolved factory, never the credential source.
semanticdecision::Service NewService(const semanticdecision::Config& config, const std::string& home,
                                     semanticdecision::ProviderFactory factory = nullptr,
                                     const Hosts& hosts = DefaultHosts());

// Whether the provider's credential is set under the home.
bool CredentialAvailable(const std::string& provider, const std::string& home);

// The offline size check of each provider family in turn: typed-decision
// service, Workers AI, chat completions.
Error ValidatePayload(const std::string& consumer, const std::string& state,
                      const std::vector<semanticdecision::Question>& questions);

}  // namespace zv::providers

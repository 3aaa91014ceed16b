#include "install/providers/providers.h"

#include <memory>
#include <utility>

#include "install/chatcompletions/chatcompletions.h"
#include "install/cloudflare/cloudflare.h"
#include "install/redirezi/redirezi.h"

namespace zv::providers {
namespace {

namespace sd = semanticdecision;

constexpr std::string_view kOpenRouterBase = "https://openrouter.ai/api/v1";

}  // namespace

Hosts DefaultHosts() {
  return Hosts{std::string(redirezi::kAPIBase), std::string(cloudflare::kAPIBase), std::string(kOpenRouterBase), {}};
}

sd::Config ConfigFromPolicy(const configprefs::SemanticDecision& policy) {
  sd::Config c;
  c.Enabled = policy.Enabled;
  c.Provider = policy.Provider;
  c.Model = policy.Model;
  c.BaseURL = policy.BaseURL;
  c.Timeout = std::chrono::milliseconds(policy.TimeoutMS);
  c.Consumers = policy.Consumers;
  return c;
}

Resolved ResolveConfig(const sd::Config& config, std::shared_ptr<const userenv::Env> env, const Hosts& hosts) {
  auto get = [env](std::string_view name) { return userenv::Get(env.get(), name); };
  const std::string& id = config.Provider;
  Resolved r;
  if (id == "redirezi") {
    r.Credential = [get] { return get("REDIREZI_API_KEY"); };
    r.Factory = [hosts](const std::string& key) -> std::unique_ptr<sd::Provider> {
      return std::make_unique<redirezi::Client>(key, hosts.Transport, hosts.Redirezi);
    };
  } else if (id == "cloudflare") {
    r.Credential = [get]() -> std::string {
      if (!cloudflare::ValidAccountID(get("CLOUDFLARE_ACCOUNT_ID"))) return {};
      return get("CLOUDFLARE_API_TOKEN");
    };
    r.Factory = [get, hosts](const std::string& token) -> std::unique_ptr<sd::Provider> {
      return std::make_unique<cloudflare::Client>(get("CLOUDFLARE_ACCOUNT_ID"), token, hosts.Transport,
                                                  hosts.Cloudflare);
    };
  } else if (id == "openrouter") {
    r.Credential = [get] { return get("OPENROUTER_API_KEY"); };
    r.Factory = [hosts, model = config.Model](const std::string& key) -> std::unique_ptr<sd::Provider> {
      return chatcompletions::New(hosts.OpenRouter, key, model, hosts.Transport);
    };
  } else if (id == "openai-compatible") {
    r.Credential = [get] { return get("OPENAI_COMPATIBLE_API_KEY"); };
    r.Factory = [hosts, model = config.Model, base = config.BaseURL](
                    const std::string& key) -> std::unique_ptr<sd::Provider> {
      return chatcompletions::New(base, key, model, hosts.Transport);
    };
  }
  return r;
}

sd::Service NewService(const sd::Config& config, const std::string& home, sd::ProviderFactory factory,
                       const Hosts& hosts) {
  std::shared_ptr<const userenv::Env> env = userenv::New(home);
  Resolved r = ResolveConfig(config, env, hosts);
  return sd::Service(config, r.Credential, factory ? std::move(factory) : r.Factory);
}

bool CredentialAvailable(const std::string& provider, const std::string& home) {
  sd::Config c;
  c.Provider = provider;
  Resolved r = ResolveConfig(c, userenv::New(home));
  if (!r.Credential) return false;
  return !r.Credential().empty();
}

Error ValidatePayload(const std::string& consumer, const std::string& state,
                      const std::vector<sd::Question>& questions) {
  ZV_TRY_STATUS(redirezi::ValidatePayload(consumer, state, questions));
  ZV_TRY_STATUS(cloudflare::ValidatePayload(consumer, state, questions));
  return chatcompletions::ValidatePayload(consumer, state, questions);
}

}  // namespace zv::providers

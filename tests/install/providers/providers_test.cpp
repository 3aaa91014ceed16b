/*
 * Checks how a provider id is turned into a credential and a way to build the provider, and how
 * the decision service behaves with the result. Keys come from the process environment or from the
 * .env file in a temporary home, and the fixture controls both. Local HTTP servers take the place
 * of the providers, so the tests can see which address was called and with which key. The refused
 * cases read the fallback reason, which shows at what step the service stopped.
 */
#include "install/providers/providers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/registry_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::providers {
namespace {

namespace sd = semanticdecision;
using testing::RegistryStandin;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::StandinRequest;
using testing::StandinResponse;

// Every variable that the tests set or expect to be absent. Real keys on the machine running the
// tests would otherwise turn "unset" rows into passes.
const char* kVars[] = {"REDIREZI_API_KEY", "CLOUDFLARE_ACCOUNT_ID", "CLOUDFLARE_API_TOKEN", "OPENROUTER_API_KEY",
                       "OPENAI_COMPATIBLE_API_KEY"};

// Gives a test an empty home and an environment without provider keys. Both members are scoped, so
// a fixture made inside a loop undoes its changes at the end of each round.
struct Fixture {
  ScopedHome home;
  ScopedEnv env;
  Fixture() {
    for (const char* v : kVars) env.Unset(v);
  }
  std::string Home() const { return home.zolvane_home(); }
  void DotEnv(const std::string& text) { testing::WriteFile(Home() + "/.env", text); }
};

// Exactly 32 hex digits, in both upper and lower case, so a check that took just one case would
// fail the good rows.
const std::string kAccount32 = "0123456789abcdefABCDEF0123456789";

// Provider ids match by exact case. A blank process value counts as unset, so the .env value is
// used. Cloudflare needs a token and an account id of 32 hex digits: substr(1) leaves 31, and "g"
// put before those 31 restores the length but not the digits.
TEST(CredentialAvailable, Table) {
  struct C {
    std::string name;
    std::map<std::string, std::string> process;
    std::string dotenv;
    std::string provider;
    bool want;
  } cases[] = {
      {"unknown id", {{"OPENROUTER_API_KEY", "k"}}, "", "elsewhere", false},
      {"id in another case", {{"CLOUDFLARE_ACCOUNT_ID", kAccount32}, {"CLOUDFLARE_API_TOKEN", "t"}}, "", "Cloudflare",
       false},
      {"process value", {{"OPENROUTER_API_KEY", "k"}}, "", "openrouter", true},
      {"unset", {}, "", "openrouter", false},
      {"only in the home's .env", {}, "REDIREZI_API_KEY=from-file\n", "redirezi", true},
      {"blank process value does not hide the file", {{"OPENAI_COMPATIBLE_API_KEY", "  "}},
       "OPENAI_COMPATIBLE_API_KEY=file\n", "openai-compatible", true},
      {"cloudflare with 32 digits and a token", {{"CLOUDFLARE_ACCOUNT_ID", kAccount32}, {"CLOUDFLARE_API_TOKEN", "t"}},
       "", "cloudflare", true},
      {"cloudflare with 31 digits", {{"CLOUDFLARE_ACCOUNT_ID", kAccount32.substr(1)}, {"CLOUDFLARE_API_TOKEN", "t"}},
       "", "cloudflare", false},
      {"cloudflare with a non-hex digit",
       {{"CLOUDFLARE_ACCOUNT_ID", "g" + kAccount32.substr(1)}, {"CLOUDFLARE_API_TOKEN", "t"}}, "", "cloudflare", false},
      {"cloudflare without a token", {{"CLOUDFLARE_ACCOUNT_ID", kAccount32}}, "", "cloudflare", false},
  };
  for (const C& c : cases) {
    Fixture f;
    for (const auto& [k, v] : c.process) f.env.Set(k, v);
    if (!c.dotenv.empty()) f.DotEnv(c.dotenv);
    EXPECT_EQ(CredentialAvailable(c.provider, f.Home()), c.want) << c.name;
  }
}

// Trimming happens in the resolved credential function itself, so its callers get "spaced-key"
// without the blanks. An id that is not known, here just by its capitals, leaves both functions
// empty, and callers must test them before a call.
TEST(ResolveConfig, CredentialsTrimmedAndUnknownIdsEmpty) {
  Fixture f;
  f.env.Set("OPENROUTER_API_KEY", "  spaced-key \t");
  sd::Config cfg;
  cfg.Provider = "openrouter";
  std::shared_ptr<const userenv::Env> env = userenv::New(f.Home());
  Resolved r = ResolveConfig(cfg, env);
  ASSERT_TRUE(r.Credential && r.Factory);
  EXPECT_EQ(r.Credential(), "spaced-key");
  cfg.Provider = "OpenRouter";
  Resolved none = ResolveConfig(cfg, env);
  EXPECT_FALSE(none.Credential);
  EXPECT_FALSE(none.Factory);
}

// The smallest valid request: consumer, state and one boolean question with the id "b". Tests
// change the consumer to reach another rule.
sd::Request OneBool() {
  return sd::Request{"domain-routing", "facts", {sd::Question{"b", "boolean", "Is it?", {{"true", "y"}, {"false", "n"}}, {}}}};
}

// The content field is a string that holds JSON of its own, so it is parsed a second time. Its
// answer is keyed "q0", not by the question's id "b", and has to be mapped back.
std::string ChatReply() {
  return json::Compact(json::Object{
      {"model", "m-1"},
      {"choices", json::Array{json::Object{{"message", json::Object{{"content", R"({"answers":{"q0":{"probability_true":0.8}}})"}}}}}},
      {"usage", json::Object{{"prompt_tokens", 1}, {"completion_tokens", 2}}}});
}

// Two servers run, one as the OpenRouter host and one at the configured base URL. The key must go
// just to the first, so the second has to end with no requests.
TEST(NewService, OpenRouterIgnoresTheConfiguredBaseURL) {
  Fixture f;
  f.env.Set("OPENROUTER_API_KEY", "or-key");
  RegistryStandin openrouter([](const StandinRequest&) {
    StandinResponse r;
    r.body = ChatReply();
    return r;
  });
  RegistryStandin configured([](const StandinRequest&) { return StandinResponse{}; });
  Hosts hosts = DefaultHosts();
  // The host already carries "/api/v1", and the provider adds "/chat/completions" to it.
  hosts.OpenRouter = openrouter.url() + "/api/v1";
  sd::Config cfg;
  cfg.Enabled = true;
  cfg.Provider = "openrouter";
  cfg.Model = "m-1";
  cfg.BaseURL = configured.url();
  // A null factory makes the service use the one that belongs to the provider id.
  sd::Service svc = NewService(cfg, f.Home(), nullptr, hosts);
  sd::DecisionResult r = svc.Decide(ctx::Context::Background(), OneBool());
  EXPECT_EQ(r.Status, "completed") << r.FallbackReason;
  ASSERT_EQ(openrouter.requests().size(), 1u);
  EXPECT_EQ(openrouter.requests()[0].path, "/api/v1/chat/completions");
  EXPECT_EQ(openrouter.requests()[0].Header("authorization"), "Bearer or-key");
  EXPECT_TRUE(configured.requests().empty());
}

// Here the configured base URL is the one called. The fixture cleared the process variable, so the
// bearer value can come just from .env. The trailing slash of "/v1/" must not double in the
// request path.
TEST(NewService, OpenAICompatibleUsesTheConfiguredBaseURLFromDotEnvCredential) {
  Fixture f;
  f.DotEnv("OPENAI_COMPATIBLE_API_KEY=file-key\n");
  RegistryStandin stub([](const StandinRequest&) {
    StandinResponse r;
    r.body = ChatReply();
    return r;
  });
  sd::Config cfg;
  cfg.Enabled = true;
  cfg.Provider = "openai-compatible";
  cfg.Model = "m-1";
  cfg.BaseURL = stub.url() + "/v1/";
  sd::DecisionResult r = NewService(cfg, f.Home()).Decide(ctx::Context::Background(), OneBool());
  EXPECT_EQ(r.Status, "completed") << r.FallbackReason;
  ASSERT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(stub.requests()[0].path, "/v1/chat/completions");
  EXPECT_EQ(stub.requests()[0].Header("authorization"), "Bearer file-key");
}

// The credential is looked up before the factory runs, so a caller's own factory does not get
// round a missing key. An unknown provider reports the same "credential_missing" reason, as it has
// no credential to offer.
TEST(NewService, GivenFactoryStillNeedsTheCredential) {
  Fixture f;
  bool built = false;
  sd::Config cfg;
  cfg.Enabled = true;
  cfg.Provider = "redirezi";
  sd::Service svc = NewService(cfg, f.Home(), [&built](const std::string&) {
    built = true;
    return std::unique_ptr<sd::Provider>();
  });
  sd::DecisionResult r = svc.Decide(ctx::Context::Background(), OneBool());
  EXPECT_EQ(r.FallbackReason, "credential_missing");
  EXPECT_FALSE(built);
  cfg.Provider = "nobody";
  EXPECT_EQ(NewService(cfg, f.Home()).Decide(ctx::Context::Background(), OneBool()).FallbackReason,
            "credential_missing");
}

// Follows a policy from config.yaml through resolving and conversion into the service, with no key
// set.
TEST(ConfigFromPolicy, ResolvedPolicyDrivesTheService) {
  Fixture f;
  testing::WriteFile(f.Home() + "/config.yaml",
                     "semantic_decision:\n  enabled: true\n  provider: openrouter\n  model: vendor/m-1\n"
                     "  timeout_ms: 250\n  consumers:\n    test-impact: true\n");
  configprefs::SemanticResult policy = configprefs::ResolveSemanticDecision(f.Home(), f.home.home());
  ASSERT_FALSE(policy.err) << policy.err.Message();
  sd::Config cfg = ConfigFromPolicy(policy.decision);
  EXPECT_TRUE(cfg.Enabled);
  EXPECT_EQ(cfg.Provider, "openrouter");
  EXPECT_EQ(cfg.Model, "vendor/m-1");
  // The plain number 250 in the file arrives as a duration in milliseconds.
  EXPECT_EQ(cfg.Timeout, std::chrono::milliseconds(250));
  ASSERT_TRUE(cfg.Consumers.has_value());
  // The grants are the whole allow-list: a default consumer left out is off.
  sd::Service svc = NewService(cfg, f.Home());
  EXPECT_EQ(svc.Decide(ctx::Context::Background(), OneBool()).FallbackReason, "consumer_disabled");
  sd::Request ti = OneBool();
  ti.Consumer = "test-impact";
  // "test-impact" is granted and gets as far as the missing key, while the request above stopped
  // earlier. The consumer is therefore checked before the credential.
  EXPECT_EQ(svc.Decide(ctx::Context::Background(), ti).FallbackReason, "credential_missing");
}

// A payload can be checked without a service or a key. A state of 40000 bytes is over the wire
// limit, and the error carries the reason a provider would give.
TEST(ValidatePayload, FirstFailureOfTheFamilies) {
  std::vector<sd::Question> qs = OneBool().Questions;
  EXPECT_FALSE(ValidatePayload("domain-routing", "small", qs));
  Error over = ValidatePayload("domain-routing", std::string(40000, 's'), qs);
  ASSERT_TRUE(over);
  EXPECT_EQ(sd::ProviderErrorOf(over)->Reason, "wire_request_too_large");
}

}  // namespace
}  // namespace zv::providers

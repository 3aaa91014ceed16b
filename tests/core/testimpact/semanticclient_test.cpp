/*
 * Checks how configuration, credentials and the consumer's name decide whether a caller gets a
 * decider or only a reason for its absence. Each test writes configuration files and sets
 * environment variables, then asks for a client through Get, which passes a factory for a fake
 * provider. Two counters in the fixture show whether that provider was built and how often it was
 * asked. Files and variables must be in place before Get is called.
 */
#include "core/testimpact/semanticclient.h"

#include <gtest/gtest.h>

#include <memory>

#include "install/semanticdecision/profiles.h"
#include "support/decision_answers.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::testimpact {
namespace {

namespace sd = semanticdecision;

// A provider that serves one model and answers every question fittingly.
class FakeProvider : public sd::Provider {
 public:
  // The counter belongs to the test fixture, because the provider itself is handed over to the
  // client and cannot be inspected afterwards. The fixture must outlive it.
  explicit FakeProvider(int* calls) : calls_(calls) {}
  Result<sd::ProviderResult> Decide(const ctx::Context&, const std::string& model, const sd::Request& r) override {
    ++*calls_;
    // The requested model is returned as the one that answered, which is how "m-1" reaches the
    // provenance checked at the end.
    return sd::ProviderResult{model, testing::FittingAnswers(r), std::nullopt};
  }
  Result<std::vector<std::string>> Models(const ctx::Context&) override { return std::vector<std::string>{"m-1"}; }

 private:
  int* calls_;
};

class SemanticClientTest : public ::testing::Test {
 protected:
  // Credentials from the developer's own environment would change the reasons, so each test starts
  // without them. Writing the README also gives the repository root a file.
  void SetUp() override {
    for (const char* v : {"REDIREZI_API_KEY", "OPENROUTER_API_KEY", "OPENAI_COMPATIBLE_API_KEY", "CLOUDFLARE_API_TOKEN",
                          "CLOUDFLARE_ACCOUNT_ID"}) {
      env_.Unset(v);
    }
    root_ = home_.home() + "/repo";
    testing::WriteFile(root_ + "/README", "r\n");
  }
  void UserConfig(const std::string& body) { testing::WriteFile(home_.zolvane_home() + "/config.yaml", body); }
  // Each call makes a new client, so a test can change the configuration and ask again. The
  // factory captures the fixture, so a client must not be used after the test ends.
  SemanticClient Get(std::string_view consumer) {
    return SemanticClientWithFactory(root_, consumer, [this](const std::string&) {
      ++built_;
      return std::make_unique<FakeProvider>(&calls_);
    });
  }

  testing::ScopedHome home_;
  testing::ScopedEnv env_;
  std::string root_;
  int built_ = 0;
  int calls_ = 0;
};

TEST_F(SemanticClientTest, ReasonsWhenNoDeciderIsAtHand) {
  // Nothing configured: semantic decisions are off for every consumer.
  for (std::string_view consumer : {"test-impact", "e2e-classification"}) {
    SemanticClient c = Get(consumer);
    EXPECT_FALSE(c.Decider);
    EXPECT_EQ(c.Reason, "consumer_disabled") << consumer;
    // The default timeout is filled in even when the consumer is disabled; unreadable
    // configuration leaves it at 0 instead.
    EXPECT_EQ(c.Timeout.count(), 5000);
  }

  // Switched on without a consumer list: only the default consumers.
  env_.Set("REDIREZI_API_KEY", "k");
  UserConfig("semantic_decision:\n  enabled: true\n  provider: redirezi\n  timeout_ms: 1200\n");
  EXPECT_EQ(Get("test-impact").Reason, "consumer_disabled");
  EXPECT_EQ(Get("e2e-classification").Reason, "consumer_disabled");
  EXPECT_EQ(Get("test-impact").Timeout.count(), 1200);
  // This consumer is on by default, unlike the two above.
  SemanticClient routing = Get("domain-routing");
  EXPECT_TRUE(routing.Decider);
  EXPECT_EQ(routing.Reason, "");

  // Named, but without a credential: nobody is contacted.
  env_.Unset("REDIREZI_API_KEY");
  UserConfig("semantic_decision:\n  enabled: true\n  provider: redirezi\n  consumers:\n    e2e-classification: true\n");
  SemanticClient missing = Get("e2e-classification");
  EXPECT_FALSE(missing.Decider);
  EXPECT_EQ(missing.Reason, "credential_missing");
  // No credential is set here either, yet the reason is the disabled consumer, so that check takes
  // precedence over the missing credential.
  EXPECT_EQ(Get("test-impact").Reason, "consumer_disabled");
  // Still zero although domain-routing received a decider above: obtaining a client does not build
  // the provider.
  EXPECT_EQ(built_, 0);

  // A project may narrow what the user granted.
  env_.Set("REDIREZI_API_KEY", "k");
  UserConfig("semantic_decision:\n  enabled: true\n  provider: redirezi\n  consumers:\n    test-impact: true\n");
  EXPECT_TRUE(Get("test-impact").Decider);
  // The user's file still grants test-impact, so the project's setting alone turns it off.
  testing::WriteFile(root_ + "/.zolvane/config.yaml", "semantic_decision:\n  enabled: false\n");
  EXPECT_EQ(Get("test-impact").Reason, "consumer_disabled");
}

TEST_F(SemanticClientTest, UnreadableConfigurationIsConfigUnavailable) {
  UserConfig("semantic_decision:\n  enabled: true\n  provider: nobody\n");
  SemanticClient c = Get("test-impact");
  EXPECT_FALSE(c.Decider);
  EXPECT_EQ(c.Reason, "config_unavailable");
  EXPECT_EQ(c.Timeout.count(), 0);

  // A relative home directory gives the same result as an unknown provider: a reason and no
  // timeout, not a fallback to defaults.
  env_.Set("ZOLVANE_HOME", "relative/home");
  c = Get("test-impact");
  EXPECT_EQ(c.Reason, "config_unavailable");
  EXPECT_EQ(c.Timeout.count(), 0);
}

TEST_F(SemanticClientTest, TheDeciderAsksTheConfiguredProvider) {
  // The credential may come from the home's .env file alone.
  testing::WriteFile(home_.zolvane_home() + "/.env", "REDIREZI_API_KEY=from-file\n");
  UserConfig(
      "semantic_decision:\n  enabled: true\n  provider: redirezi\n  model: m-1\n  consumers:\n    test-impact: true\n");
  SemanticClient c = Get("test-impact");
  ASSERT_TRUE(c.Decider) << c.Reason;
  EXPECT_EQ(c.Reason, "");

  // One group in the request leads to four answers, and all of them come from a single call to the
  // provider.
  auto request = sd::BuildTestImpactProfile(
      R"({"changed_paths":["a.c"],"groups":[{"id":"a","owned_paths":["a.c"],"mandatory":false,"critical":false,)"
      R"("class":"parallel-hermetic"}]})");
  ASSERT_TRUE(request.ok()) << request.error().Message();
  sd::DecisionResult got = c.Decider(ctx::Context::Background(), *request);
  EXPECT_EQ(got.Status, "completed") << got.FallbackReason;
  EXPECT_EQ(got.Answers.size(), 4u);
  EXPECT_EQ(got.Provenance.Provider, "redirezi");
  EXPECT_EQ(got.Provenance.ResolvedModel, "m-1");
  EXPECT_EQ(calls_, 1);
}

}  // namespace
}  // namespace zv::testimpact

/*
 * Exercises the report on the optional semantic decision feature, from user and project policy
 * through credentials to an online model listing. The fixture supplies a home, a project folder
 * and an environment without provider credentials; UserPolicy writes the config, Serve starts a
 * loopback server with a given model list, and Run builds the check from that state. Serve has to
 * come before Run, because Run redirects the provider's address only when the server exists.
 * Requests recorded by the server show whether a listing was really asked for.
 */
#include "install/checks/semanticdecision.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "support/registry_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::checks {
namespace {

using zv::testing::RegistryStandin;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::StandinRequest;
using zv::testing::StandinResponse;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

// One value serves as the credential throughout, so Run can search each report for it.
const std::string kKey = "rdz-secret-credential-77";

// Builds the listing the loopback server returns. Names are inserted without escaping, so they
// must not contain quotes or backslashes; an empty list gives {"models":[]}.
std::string ModelsBody(const std::vector<std::string>& names) {
  std::string s = R"({"models":[)";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ",";
    s += R"({"name":")" + names[i] + R"(","description":"d","release_date":"2026-01-01"})";
  }
  return s + "]}";
}

class SemanticDecisionCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = scoped_.zolvane_home();
    project_ = scoped_.home() + "/work/app";
    fs::create_directories(project_);
    // Credentials set on the host would otherwise reach the check and upset the cases that expect
    // a missing one.
    for (const char* v : {"REDIREZI_API_KEY", "CLOUDFLARE_ACCOUNT_ID", "CLOUDFLARE_API_TOKEN",
                          "OPENROUTER_API_KEY", "OPENAI_COMPATIBLE_API_KEY"})
      env_.Unset(v);
  }
  void UserPolicy(const std::string& body) { WriteFile(home_ + "/config.yaml", body); }
  doctor::CheckResult Run(bool online, const ctx::Context& ctx = ctx::Context::Background()) {
    SemanticDecisionCheck c;
    c.Home = home_;
    c.ProjectDir = project_;
    c.Online = online;
    // Only the redirezi address is replaced. Without a server, Hosts is not assigned and the check
    // keeps its own default.
    if (standin_) {
      providers::Hosts h = providers::DefaultHosts();
      h.Redirezi = standin_->url();
      c.Hosts = h;
    }
    doctor::CheckResult r;
    EXPECT_FALSE(c.Run(ctx, r));
    EXPECT_EQ(r.Name, "semantic_decision");
    // The credential never reaches the report.
    EXPECT_EQ(r.Evidence.find(kKey), std::string::npos) << r.Evidence;
    // The JSON form also covers what lies outside the evidence text, such as Details and the fix
    // command.
    EXPECT_EQ(json::Encode(r.ToJSON()).find(kKey), std::string::npos);
    return r;
  }
  // The body is copied into the lambda because the server outlives this call. Calling it again
  // replaces the server and thereby starts an empty request list, which is why a loop can expect
  // exactly one request per case.
  void Serve(const std::vector<std::string>& names) {
    const std::string body = ModelsBody(names);
    standin_ = std::make_unique<RegistryStandin>([body](const StandinRequest&) {
      StandinResponse r;
      r.body = body;
      return r;
    });
  }

  // Members are destroyed last to first: the server goes before env_, and env_ before scoped_.
  ScopedHome scoped_;
  ScopedEnv env_;
  std::string home_, project_;
  std::unique_ptr<RegistryStandin> standin_;
};

// Ends in a newline with the block still open, so tests can append indented lines such as "
// model: b-2" that belong to the same section.
const char* kRedirezi = "semantic_decision:\n  enabled: true\n  provider: redirezi\n";

TEST_F(SemanticDecisionCheckTest, DisabledByDefaultAndByProject) {
  // No config has been written yet, and even an online run must end in skip.
  doctor::CheckResult r = Run(true);
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "disabled (default); no provider calls are made");
  EXPECT_EQ(r.Details.size(), 5u);
  EXPECT_EQ(json::Encode(r.Details.at("enabled")), "false");
  EXPECT_EQ(r.Details.at("policy_reason").as_string(), "user_disabled");
  EXPECT_EQ(r.Details.count("consumers"), 0u);

  UserPolicy(kRedirezi);
  // The user policy enables the feature and the project file turns it off; the project's answer
  // wins and project_restricted records it.
  WriteFile(project_ + "/.zolvane/config.yaml", "semantic_decision:\n  enabled: false\n");
  r = Run(true);
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "disabled for this project by project policy; no provider calls are made here");
  EXPECT_EQ(r.Details.at("policy_reason").as_string(), "project_disabled");
  EXPECT_EQ(json::Encode(r.Details.at("project_restricted")), "true");
}

TEST_F(SemanticDecisionCheckTest, InvalidPolicyPointsAtValidate) {
  // A provider name that is not accepted invalidates the policy. That gives warn with a command to
  // run, not the skip of a disabled feature, though Details has five entries in both cases.
  UserPolicy("semantic_decision:\n  enabled: true\n  provider: nobody\n");
  doctor::CheckResult r = Run(false);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence,
            "semantic_decision policy is invalid (invalid_user_policy); provider calls stay disabled");
  EXPECT_EQ(r.FixCmd, "zv config prefs validate");
  EXPECT_EQ(r.Details.size(), 5u);
}

TEST_F(SemanticDecisionCheckTest, ProblemsWithoutAProbe) {
  // Problems are joined by semicolons, the credential before the model, and evidence_tail is
  // compared only with the end of the text. The fix command belongs to the model problem: a
  // missing credential alone, as in the redirezi row, leaves it empty.
  struct Case {
    const char* name;
    std::string policy;
    std::map<std::string, std::string> vars;
    std::string status, evidence_tail, fix;
  } cases[] = {
      {"cloudflare without credential or model",
       "semantic_decision:\n  enabled: true\n  provider: cloudflare\n", {}, "warn",
       "; requests go directly to Workers AI, not through AI Gateway; credential missing: set "
       "CLOUDFLARE_ACCOUNT_ID and CLOUDFLARE_API_TOKEN in the environment or the Zolvane home .env; "
       "model required: choose clef or clef-flash",
       "zv config prefs set semantic_decision.model clef-flash --scope user"},
      {"cloudflare with credential, no model",
       "semantic_decision:\n  enabled: true\n  provider: cloudflare\n",
       {{"CLOUDFLARE_ACCOUNT_ID", std::string(32, 'a')}, {"CLOUDFLARE_API_TOKEN", kKey}}, "warn",
       "; requests go directly to Workers AI, not through AI Gateway; model required: choose clef or clef-flash",
       "zv config prefs set semantic_decision.model clef-flash --scope user"},
      {"openrouter without model",
       "semantic_decision:\n  enabled: true\n  provider: openrouter\n", {{"OPENROUTER_API_KEY", kKey}},
       "warn", "; model required: set the provider's model id",
       "zv config prefs set semantic_decision.model <model-id> --scope user"},
      {"openai-compatible with model: no probe",
       "semantic_decision:\n  enabled: true\n  provider: openai-compatible\n  model: m-1\n  base_url: "
       "https://llm.example/v1\n",
       {{"OPENAI_COMPATIBLE_API_KEY", kKey}}, "ok",
       "consumer runs; requests go to https://llm.example/v1", ""},
      {"redirezi without credential",
       kRedirezi, {}, "warn",
       "; credential missing: set REDIREZI_API_KEY in the environment or the Zolvane home .env", ""},
  };
  for (const Case& c : cases) {
    // Lives for one iteration, so the credentials of one case are gone before the next.
    ScopedEnv vars;
    for (const auto& [k, v] : c.vars) vars.Set(k, v);
    UserPolicy(c.policy);
    // The run is online, yet model_check must be missing in each row. Four rows lack a credential
    // or a model, and the openai-compatible row is complete but still gets no probe.
    doctor::CheckResult r = Run(true);
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_TRUE(strutil::HasSuffix(r.Evidence, c.evidence_tail)) << c.name << "\n" << r.Evidence;
    EXPECT_EQ(r.FixCmd, c.fix) << c.name;
    EXPECT_EQ(r.Details.count("model_check"), 0u) << c.name;
    // Rows that set variables supply a full credential, which for cloudflare means both the
    // account id and the token.
    EXPECT_EQ(json::Encode(r.Details.at("credential_available")), c.vars.empty() ? "false" : "true")
        << c.name;
  }
}

TEST_F(SemanticDecisionCheckTest, SummaryNamesProviderModelAndConsumers) {
  env_.Set("REDIREZI_API_KEY", kKey);
  // With no consumers section, the three consumers named below are permitted by default.
  UserPolicy(std::string(kRedirezi) + "  model: r-1\n");
  doctor::CheckResult r = Run(false);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence,
            "enabled: provider redirezi, model r-1, consumers domain-routing, fix-complexity, "
            "orchestration-risk; decision calls happen only when a permitted consumer runs");
  EXPECT_EQ(json::Encode(r.Details.at("consumers")),
            R"(["domain-routing","fix-complexity","orchestration-risk"])");
}

TEST_F(SemanticDecisionCheckTest, OnlineListingAgainstALoopbackProvider) {
  env_.Set("REDIREZI_API_KEY", kKey);
  // Seven names exceed the five that are printed, leaving "2 more". The alias stands second, which
  // shows that the suggested fix prefers mini-latest to the first name, a-1; a list without an
  // alias suggests its first entry, x-1.
  const std::vector<std::string> seven = {"a-1", "mini-latest", "b-2", "c-3", "d-4", "e-5", "f-6"};
  // A configured model is verified when the list contains it, and pinned when the list has a
  // -latest alias of the same stem, as mini-1.2 has in mini-latest. With none configured, a single
  // offered model is selected and several require a choice.
  struct Case {
    const char* name;
    std::string model;  // empty: none configured
    std::vector<std::string> listed;
    // In the last row the provider returns the credential as a model name. The listing is then
    // rejected as invalid_response although it contains b-2, and the status stays ok because the
    // model was not shown to be wrong.
    std::string status, model_check, evidence_tail, fix;
  } cases[] = {
      {"verified", "b-2", {"a-1", "b-2"}, "ok", "verified", "; model verified with the provider", ""},
      {"pinned", "mini-1.2", {"mini-latest"}, "ok", "pinned",
       "; model pins a version of a listed -latest alias; each call reports the model the provider served",
       ""},
      {"unavailable", "gone-9", seven, "warn", "model_unavailable",
       "; model gone-9 is not offered by provider redirezi and is not a version pin of a listed "
       "-latest alias, so every call falls back (model_unavailable); offered: a-1, mini-latest, "
       "b-2, c-3, d-4, and 2 more",
       "zv config prefs set semantic_decision.model mini-latest --scope user"},
      {"unavailable, nothing listed", "gone-9", {}, "warn", "model_unavailable",
       "; model gone-9 unavailable: provider offers no models to this credential (model_unavailable)", ""},
      {"auto-selects", "", {"only-one"}, "ok", "verified", "; model auto-selects only-one", ""},
      {"several, none configured", "", {"x-1", "y-2"}, "warn", "model_required",
       "; model required: provider offers x-1, y-2 (model_required)",
       "zv config prefs set semantic_decision.model x-1 --scope user"},
      {"listing echoes the credential", "b-2", {"b-2", kKey}, "ok", "invalid_response",
       "; model not verified (invalid_response)", ""},
  };
  for (const Case& c : cases) {
    UserPolicy(std::string(kRedirezi) + (c.model.empty() ? "" : "  model: " + c.model + "\n"));
    Serve(c.listed);
    doctor::CheckResult r = Run(true);
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Details.at("model_check").as_string(), c.model_check) << c.name;
    EXPECT_TRUE(strutil::HasSuffix(r.Evidence, c.evidence_tail)) << c.name << "\n" << r.Evidence;
    EXPECT_EQ(r.FixCmd, c.fix) << c.name;
    // This has to be an ASSERT, since the next line reads the first request and would go out of
    // range on an empty list.
    ASSERT_EQ(standin_->requests().size(), 1u) << c.name;
    EXPECT_EQ(standin_->requests()[0].path, "/v1/models");
  }
}

TEST_F(SemanticDecisionCheckTest, ListingThatRunsOutOfTimeOrIsRefused) {
  env_.Set("REDIREZI_API_KEY", kKey);
  UserPolicy(std::string(kRedirezi) + "  model: b-2\n");
  Serve({"b-2"});
  // A limit already passed: the listing cannot finish in time.
  ctx::Cancellable expired = ctx::WithTimeout(ctx::Context::Background(), std::chrono::nanoseconds(0));
  // The server does offer b-2, so only the expired limit prevents a verified result. Running out
  // of time proves nothing against the model, and the status stays ok.
  doctor::CheckResult r = Run(true, expired.ctx);
  expired.cancel();
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Details.at("model_check").as_string(), "timeout");
  EXPECT_TRUE(strutil::HasSuffix(r.Evidence, "; model not verified (timeout)")) << r.Evidence;

  // Unlike a timeout, a 401 is an answer: the credential was turned down, so the status drops to
  // warn and the evidence names the variable to replace.
  standin_ = std::make_unique<RegistryStandin>([](const StandinRequest&) {
    StandinResponse resp;
    resp.status = 401;
    resp.body = R"({"error":"bad key"})";
    return resp;
  });
  r = Run(true);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Details.at("model_check").as_string(), "authentication_failed");
  EXPECT_TRUE(strutil::HasSuffix(
      r.Evidence, "; provider refused the credential (authentication_failed): replace REDIREZI_API_KEY"))
      << r.Evidence;
}

TEST_F(SemanticDecisionCheckTest, NoListingOfflineOrWithoutConsumers) {
  env_.Set("REDIREZI_API_KEY", kKey);
  UserPolicy(std::string(kRedirezi) + "  model: b-2\n");
  Serve({"b-2"});
  doctor::CheckResult r = Run(false);
  EXPECT_EQ(r.Status, "ok");
  // An offline run leaves model_check out altogether, whereas the run without consumers below
  // records it as skipped.
  EXPECT_EQ(r.Details.count("model_check"), 0u);
  EXPECT_TRUE(standin_->requests().empty());

  // A consumers section replaces the default set. Only domain-routing is named and it is false, so
  // none remains, although the other two are permitted when the section is absent.
  UserPolicy(std::string(kRedirezi) + "  model: b-2\n  consumers:\n    domain-routing: false\n");
  r = Run(true);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Details.at("model_check").as_string(), "skipped");
  EXPECT_TRUE(r.Details.at("consumers").is_null());
  EXPECT_TRUE(strutil::HasSuffix(r.Evidence, "consumers none; decision calls happen only when a "
                                             "permitted consumer runs; model not verified (no_permitted_consumer)"))
      << r.Evidence;
  // The server has been the same since the start of the test, so an empty list covers the online
  // run as well as the offline one.
  EXPECT_TRUE(standin_->requests().empty());
}

// Five names fit in full; a sixth is not printed but counted, so a to f ends in "and 1 more".
TEST(SemanticModelList, FiveThenACount) {
  EXPECT_EQ(SemanticModelList({}), "");
  EXPECT_EQ(SemanticModelList({"a", "b", "c", "d", "e"}), "a, b, c, d, e");
  EXPECT_EQ(SemanticModelList({"a", "b", "c", "d", "e", "f"}), "a, b, c, d, e, and 1 more");
}

}  // namespace
}  // namespace zv::checks

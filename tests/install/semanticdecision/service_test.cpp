#include "install/semanticdecision/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "install/semanticdecision/semanticdecision.h"

namespace zv::semanticdecision {
namespace {

constexpr const char* kKey = "sk-test-credential-123";

Request ChoiceRequest(std::string consumer = "domain-routing") {
  Question q;
  q.ID = "domain";
  q.Kind = "choice";
  q.Instructions = "Pick one.";
  q.Criteria = {{"a", "first"}, {"b", "second"}};
  return Request{std::move(consumer), R"({"summary":"x"})", {q}};
}

Answers GoodAnswers() {
  Answer a;
  a.Kind = "choice";
  a.Choice = "a";
  a.Confidence = 0.9;
  a.Probabilities = {{"a", 0.7}, {"b", 0.3}};
  return {{"domain", a}};
}

// A provider whose two calls the case scripts.
struct Script {
  std::function<Result<std::vector<std::string>>(const ctx::Context&)> models = [](const ctx::Context&) {
    return Result<std::vector<std::string>>(std::vector<std::string>{"m-1"});
  };
  std::function<Result<ProviderResult>(const ctx::Context&, const std::string& model)> decide =
      [](const ctx::Context&, const std::string& model) {
        return Result<ProviderResult>(ProviderResult{model, GoodAnswers(), Usage{10, 5}});
      };
  std::vector<std::string>* asked = nullptr;
};

class FakeProvider : public Provider {
 public:
  explicit FakeProvider(Script s) : s_(std::move(s)) {}
  Result<ProviderResult> Decide(const ctx::Context& ctx, const std::string& model, const Request&) override {
    if (s_.asked) s_.asked->push_back(model);
    return s_.decide(ctx, model);
  }
  Result<std::vector<std::string>> Models(const ctx::Context& ctx) override { return s_.models(ctx); }

 private:
  Script s_;
};

ProviderFactory FactoryOf(Script s) {
  return [s](const std::string& cred) -> std::unique_ptr<Provider> {
    EXPECT_EQ(cred, kKey);
    return std::make_unique<FakeProvider>(s);
  };
}

Config EnabledConfig() {
  Config c;
  c.Enabled = true;
  c.Provider = "openrouter";
  c.Model = "m-1";
  return c;
}

Result<std::vector<std::string>> List(std::vector<std::string> m) { return m; }

struct Case {
  std::string name;
  std::function<void(Config&)> config = [](Config&) {};
  std::function<void(Script&)> script = [](Script&) {};
  Request request = ChoiceRequest();
  std::string credential = kKey;
  bool no_factory = false;
  bool null_provider = false;
  std::string status;
  std::string reason;
  std::string provider;
  std::string requested_model;
  int question_count = 0;
  bool digest = false;
  bool attempted = false;
  std::string resolved_model;
};

TEST(Decide, EveryStepAsOneTable) {
  const std::vector<Case> cases = {
      {.name = "disabled", .config = [](Config& c) { c.Enabled = false; }, .status = "disabled",
       .reason = "not_enabled"},
      {.name = "provider id of 65 characters",
       .config = [](Config& c) { c.Provider = std::string(65, 'p'); }, .status = "disabled", .reason = "not_enabled"},
      {.name = "opt-in consumer without switches", .request = ChoiceRequest("review-triage"), .status = "disabled",
       .reason = "consumer_disabled"},
      {.name = "default consumer left out of a present allow-list",
       .config = [](Config& c) { c.Consumers = std::map<std::string, bool>{{"review-triage", true}}; },
       .status = "disabled", .reason = "consumer_disabled"},
      {.name = "unknown consumer", .request = ChoiceRequest("elsewhere"), .status = "disabled",
       .reason = "consumer_disabled"},
      {.name = "malformed model", .config = [](Config& c) { c.Model = "bad model"; }, .status = "unavailable",
       .reason = "invalid_config", .provider = "openrouter"},
      {.name = "credential missing", .credential = "   ", .status = "unavailable", .reason = "credential_missing",
       .provider = "openrouter"},
      {.name = "credential inside the model",
       .config = [](Config& c) { c.Model = std::string("x-") + kKey; }, .status = "unavailable",
       .reason = "invalid_config", .provider = "openrouter"},
      {.name = "request refused by preparation", .request = Request{"domain-routing", "state", {}},
       .status = "unavailable", .reason = "invalid_request", .provider = "openrouter", .requested_model = "m-1"},
      {.name = "no factory", .no_factory = true, .status = "unavailable", .reason = "provider_unavailable",
       .provider = "openrouter", .requested_model = "m-1", .question_count = 1, .digest = true},
      {.name = "time limit of 50 ms",
       .config = [](Config& c) { c.Timeout = std::chrono::milliseconds(50); }, .status = "unavailable",
       .reason = "invalid_config", .provider = "openrouter", .requested_model = "m-1", .question_count = 1,
       .digest = true},
      {.name = "time limit of 31 s",
       .config = [](Config& c) { c.Timeout = std::chrono::seconds(31); }, .status = "unavailable",
       .reason = "invalid_config", .provider = "openrouter", .requested_model = "m-1", .question_count = 1,
       .digest = true},
      {.name = "negative time limit",
       .config = [](Config& c) { c.Timeout = std::chrono::milliseconds(-1); }, .status = "unavailable",
       .reason = "invalid_config", .provider = "openrouter", .requested_model = "m-1", .question_count = 1,
       .digest = true},
      {.name = "factory builds nothing", .null_provider = true, .status = "unavailable",
       .reason = "provider_unavailable", .provider = "openrouter", .requested_model = "m-1", .question_count = 1,
       .digest = true},
      {.name = "model list fails",
       .script = [](Script& s) {
         s.models = [](const ctx::Context&) { return Result<std::vector<std::string>>(MakeProviderError("rate_limited")); };
       },
       .status = "unavailable", .reason = "rate_limited", .provider = "openrouter", .requested_model = "m-1",
       .question_count = 1, .digest = true, .attempted = true},
      {.name = "duplicate models",
       .script = [](Script& s) { s.models = [](const ctx::Context&) { return List({"m-1", "m-1"}); }; },
       .status = "unavailable", .reason = "invalid_response", .provider = "openrouter", .requested_model = "m-1",
       .question_count = 1, .digest = true, .attempted = true},
      {.name = "listed model holds the credential",
       .script = [](Script& s) { s.models = [](const ctx::Context&) { return List({"m-1", std::string("a") + kKey}); }; },
       .status = "unavailable", .reason = "invalid_response", .provider = "openrouter", .requested_model = "m-1",
       .question_count = 1, .digest = true, .attempted = true},
      {.name = "configured model not offered",
       .script = [](Script& s) { s.models = [](const ctx::Context&) { return List({"other"}); }; },
       .status = "unavailable", .reason = "model_unavailable", .provider = "openrouter", .requested_model = "m-1",
       .question_count = 1, .digest = true, .attempted = true},
      {.name = "no model and nothing offered", .config = [](Config& c) { c.Model.clear(); },
       .script = [](Script& s) { s.models = [](const ctx::Context&) { return List({}); }; },
       .status = "unavailable", .reason = "model_unavailable", .provider = "openrouter", .question_count = 1,
       .digest = true, .attempted = true},
      {.name = "no model and two offered", .config = [](Config& c) { c.Model.clear(); },
       .script = [](Script& s) { s.models = [](const ctx::Context&) { return List({"a-1", "b-1"}); }; },
       .status = "unavailable", .reason = "model_required", .provider = "openrouter", .question_count = 1,
       .digest = true, .attempted = true},
      {.name = "no model and one offered", .config = [](Config& c) { c.Model.clear(); },
       .script = [](Script& s) { s.models = [](const ctx::Context&) { return List({"only-1"}); }; },
       .status = "completed", .provider = "openrouter", .question_count = 1, .digest = true, .attempted = true,
       .resolved_model = "only-1"},
      {.name = "alias: same version reported", .config = [](Config& c) { c.Model = "fam-2.1"; },
       .script = [](Script& s) { s.models = [](const ctx::Context&) { return List({"fam-latest"}); }; },
       .status = "completed", .provider = "openrouter", .requested_model = "fam-2.1", .question_count = 1,
       .digest = true, .attempted = true, .resolved_model = "fam-2.1"},
      {.name = "alias: another version reported", .config = [](Config& c) { c.Model = "fam-2.1"; },
       .script =
           [](Script& s) {
             s.models = [](const ctx::Context&) { return List({"fam-latest"}); };
             s.decide = [](const ctx::Context&, const std::string&) {
               return Result<ProviderResult>(ProviderResult{"fam-2.2", GoodAnswers(), Usage{1, 1}});
             };
           },
       .status = "unavailable", .reason = "model_unavailable", .provider = "openrouter", .requested_model = "fam-2.1",
       .question_count = 1, .digest = true, .attempted = true},
      {.name = "alias: provider rejects", .config = [](Config& c) { c.Model = "fam-2.1"; },
       .script =
           [](Script& s) {
             s.models = [](const ctx::Context&) { return List({"fam-latest"}); };
             s.decide = [](const ctx::Context&, const std::string&) {
               return Result<ProviderResult>(MakeProviderError("provider_unavailable", true));
             };
           },
       .status = "unavailable", .reason = "model_unavailable", .provider = "openrouter", .requested_model = "fam-2.1",
       .question_count = 1, .digest = true, .attempted = true},
      {.name = "listed model rejected stays provider_unavailable",
       .script =
           [](Script& s) {
             s.decide = [](const ctx::Context&, const std::string&) {
               return Result<ProviderResult>(MakeProviderError("provider_unavailable", true));
             };
           },
       .status = "unavailable", .reason = "provider_unavailable", .provider = "openrouter", .requested_model = "m-1",
       .question_count = 1, .digest = true, .attempted = true},
      {.name = "reported model with a space",
       .script =
           [](Script& s) {
             s.decide = [](const ctx::Context&, const std::string&) {
               return Result<ProviderResult>(ProviderResult{"m 1", GoodAnswers(), Usage{1, 1}});
             };
           },
       .status = "unavailable", .reason = "invalid_response", .provider = "openrouter", .requested_model = "m-1",
       .question_count = 1, .digest = true, .attempted = true},
      {.name = "answers that do not fit",
       .script =
           [](Script& s) {
             s.decide = [](const ctx::Context&, const std::string& m) {
               Answers a = GoodAnswers();
               a["domain"].Choice = "b";  // lower probability than "a"
               return Result<ProviderResult>(ProviderResult{m, a, Usage{1, 1}});
             };
           },
       .status = "unavailable", .reason = "invalid_response", .provider = "openrouter", .requested_model = "m-1",
       .question_count = 1, .digest = true, .attempted = true},
      {.name = "provider text never reaches the result",
       .script =
           [](Script& s) {
             s.decide = [](const ctx::Context&, const std::string&) {
               return Result<ProviderResult>(Error::New("upstream said: secret detail"));
             };
           },
       .status = "unavailable", .reason = "provider_unavailable", .provider = "openrouter", .requested_model = "m-1",
       .question_count = 1, .digest = true, .attempted = true},
      {.name = "timeout", .config = [](Config& c) { c.Timeout = std::chrono::milliseconds(100); },
       .script =
           [](Script& s) {
             s.decide = [](const ctx::Context& c, const std::string&) {
               Error e = c.SleepFor(std::chrono::seconds(20));
               return Result<ProviderResult>(e ? e : Error::New("woke"));
             };
           },
       .status = "unavailable", .reason = "timeout", .provider = "openrouter", .requested_model = "m-1",
       .question_count = 1, .digest = true, .attempted = true},
      {.name = "completed", .status = "completed", .provider = "openrouter", .requested_model = "m-1",
       .question_count = 1, .digest = true, .attempted = true, .resolved_model = "m-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = EnabledConfig();
    c.config(cfg);
    Script s;
    c.script(s);
    ProviderFactory factory = FactoryOf(s);
    if (c.no_factory) factory = nullptr;
    if (c.null_provider) factory = [](const std::string&) { return std::unique_ptr<Provider>(); };
    const std::string cred = c.credential;
    Service svc(cfg, [cred] { return cred; }, factory);
    DecisionResult r = svc.Decide(ctx::Context::Background(), c.request);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.FallbackReason, c.reason);
    EXPECT_EQ(r.Provenance.Provider, c.provider);
    EXPECT_EQ(r.Provenance.RequestedModel, c.requested_model);
    EXPECT_EQ(r.Provenance.QuestionCount, c.question_count);
    EXPECT_EQ(!r.Provenance.RequestDigest.empty(), c.digest);
    EXPECT_EQ(r.Provenance.ProviderAttempted, c.attempted);
    EXPECT_EQ(r.Provenance.ResolvedModel, c.resolved_model);
    EXPECT_EQ(r.Answers.empty(), c.status != "completed");
    EXPECT_EQ(r.Provenance.Usage.has_value(), c.status == "completed");
    const std::string text = json::Compact(ResultJSON(r));
    EXPECT_EQ(text.find("secret detail"), std::string::npos);
    EXPECT_EQ(text.find(kKey), std::string::npos);
  }
}

TEST(Decide, AliasSendsTheConfiguredId) {
  std::vector<std::string> asked;
  Script s;
  s.models = [](const ctx::Context&) { return List({"fam-latest"}); };
  s.asked = &asked;
  Config cfg = EnabledConfig();
  cfg.Model = "fam-2.1";
  Service svc(cfg, [] { return std::string(kKey); }, FactoryOf(s));
  DecisionResult r = svc.Decide(ctx::Context::Background(), ChoiceRequest());
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(asked, std::vector<std::string>{"fam-2.1"});
}

TEST(Decide, ZeroTimeLimitRunsWithFiveSeconds) {
  std::optional<ctx::Clock::time_point> deadline;
  ctx::Clock::time_point before = ctx::Clock::now();
  Script s;
  s.models = [&deadline](const ctx::Context& c) {
    deadline = c.Deadline();
    return List({"m-1"});
  };
  Service svc(EnabledConfig(), [] { return std::string(kKey); }, FactoryOf(s));
  DecisionResult r = svc.Decide(ctx::Context::Background(), ChoiceRequest());
  EXPECT_EQ(r.Status, "completed");
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline - before, std::chrono::milliseconds(5000));
  EXPECT_LE(*deadline - ctx::Clock::now(), std::chrono::milliseconds(5000));
}

TEST(Decide, CallerCancelsMidCall) {
  ctx::Cancellable caller = ctx::WithCancel(ctx::Context::Background());
  Script s;
  s.decide = [&caller](const ctx::Context&, const std::string& m) {
    caller.cancel();
    return Result<ProviderResult>(ProviderResult{m, GoodAnswers(), Usage{1, 1}});
  };
  Service svc(EnabledConfig(), [] { return std::string(kKey); }, FactoryOf(s));
  DecisionResult r = svc.Decide(caller.ctx, ChoiceRequest());
  EXPECT_EQ(r.Status, "unavailable");
  EXPECT_EQ(r.FallbackReason, "cancelled");
}

TEST(Decide, CredentialRedactedBeforeTheProviderSeesIt) {
  Request seen;
  struct Capture : Provider {
    Request* out;
    explicit Capture(Request* o) : out(o) {}
    Result<ProviderResult> Decide(const ctx::Context&, const std::string& m, const Request& r) override {
      *out = r;
      return ProviderResult{m, GoodAnswers(), Usage{1, 1}};
    }
    Result<std::vector<std::string>> Models(const ctx::Context&) override { return List({"m-1"}); }
  };
  Service svc(EnabledConfig(), [] { return std::string(kKey); },
              [&seen](const std::string&) { return std::make_unique<Capture>(&seen); });
  Request req = ChoiceRequest();
  req.State = std::string(R"({"note":"key is )") + kKey + R"("})";
  req.Questions[0].Instructions = std::string("Use ") + kKey + " wisely";
  DecisionResult r = svc.Decide(ctx::Context::Background(), req);
  ASSERT_EQ(r.Status, "completed");
  EXPECT_EQ(seen.State, R"({"note":"key is [redacted]"})");
  EXPECT_EQ(seen.Questions[0].Instructions, "Use [redacted] wisely");
}

TEST(Decide, ResultJSONOrderAndOmissions) {
  DecisionResult r;
  r.Status = "unavailable";
  r.FallbackReason = "timeout";
  r.Provenance.Provider = "openrouter";
  r.Provenance.QuestionCount = 2;
  EXPECT_EQ(json::Compact(ResultJSON(r)),
            R"({"status":"unavailable","fallback_reason":"timeout","provenance":{"question_count":2,)"
            R"("provider_attempted":false,"provider":"openrouter","latency_ms":0}})");
}

TEST(SafeReason, Cases) {
  ctx::Cancellable cancelled = ctx::WithCancel(ctx::Context::Background());
  cancelled.cancel();
  ctx::Cancellable expired = ctx::WithTimeout(ctx::Context::Background(), std::chrono::nanoseconds(0));
  const ctx::Context bg = ctx::Context::Background();
  struct C {
    const ctx::Context* c;
    Error err;
    std::string want;
  } cases[] = {
      {nullptr, MakeProviderError("rate_limited"), "rate_limited"},
      {nullptr, Errorf("wrapped: {}", MakeProviderError("authentication_failed")), "authentication_failed"},
      {nullptr, MakeProviderError("quota_exceeded"), "provider_unavailable"},
      {nullptr, Error::New("timeout"), "provider_unavailable"},
      {nullptr, Errorf("dial: {}", errors::ErrDeadlineExceeded()), "timeout"},
      {nullptr, Errorf("dial: {}", errors::ErrCanceled()), "cancelled"},
      {&cancelled.ctx, MakeProviderError("rate_limited"), "cancelled"},
      {&expired.ctx, MakeProviderError("rate_limited"), "timeout"},
      {&bg, MakeProviderError("redirect_refused"), "redirect_refused"},
  };
  for (const C& c : cases) EXPECT_EQ(SafeReason(c.c, c.err), c.want) << c.err.Message();
  EXPECT_EQ(MakeProviderError("quota_exceeded").Message(), "provider_unavailable");
  EXPECT_EQ(MakeProviderError("response_too_large").Message(), "response_too_large");
}

TEST(ModelAvailability, Cases) {
  struct C {
    std::vector<std::string> models;
    std::string model;
    bool listed, aliased;
  } cases[] = {
      {{"fam-2.1"}, "fam-2.1", true, false},
      {{"fam-latest"}, "fam-2.1", false, true},
      {{"fam-latest"}, "fam-2.1.3", false, true},
      {{"fam-latest"}, "fam-2", false, false},        // one number is not a version
      {{"fam-latest"}, "fam-2.1.3.4", false, false},  // nor are four
      {{"vendor/fam-latest"}, "vendor/fam-1.0", false, true},
      {{"fam-latest"}, "", false, false},
      {{"bad model"}, "bad model", false, false},
  };
  for (const C& c : cases) {
    Availability a = ModelAvailability(c.models, c.model);
    EXPECT_EQ(a.Listed, c.listed) << c.model;
    EXPECT_EQ(a.Aliased, c.aliased) << c.model;
  }
}

TEST(ConsumerEnabled, Table) {
  std::optional<std::map<std::string, bool>> none;
  std::optional<std::map<std::string, bool>> some = std::map<std::string, bool>{{"test-impact", true}, {"fix-complexity", false}};
  EXPECT_TRUE(ConsumerEnabled("domain-routing", none));
  EXPECT_FALSE(ConsumerEnabled("test-impact", none));
  EXPECT_TRUE(ConsumerEnabled("test-impact", some));
  EXPECT_FALSE(ConsumerEnabled("fix-complexity", some));
  EXPECT_FALSE(ConsumerEnabled("orchestration-risk", some));
  EXPECT_FALSE(ConsumerEnabled("other", std::map<std::string, bool>{{"other", true}}));
}

TEST(NormalizeBaseURL, TrimsTrailingSlashes) {
  EXPECT_EQ(NormalizeBaseURL("https://api.example.com/v1///"), "https://api.example.com/v1");
  EXPECT_EQ(NormalizeBaseURL("http://127.0.0.2:8080/"), "http://127.0.0.2:8080");
  EXPECT_EQ(NormalizeBaseURL("http://10.0.0.1/"), "");
  EXPECT_EQ(NormalizeBaseURL("http://[::ffff:127.0.0.1]/"), "");
  EXPECT_EQ(NormalizeBaseURL("https://example.com/?"), "");
}

}  // namespace
}  // namespace zv::semanticdecision

/*
 * Puts a consumer's request to a configured provider and reports either checked answers or a
 * reason for falling back. Service::Decide passes a row of gates: settings, credential, redaction,
 * size, model choice and answer validation. The status moves from disabled to unavailable to
 * completed, and the provenance is filled on the way, so a fallback shows how far the request
 * came. Provider errors reach the result only through SafeReason, which reduces them to a fixed
 * set of words.
 */
#include "install/semanticdecision/service.h"

#include <algorithm>
#include <set>
#include <utility>

#include <re2/re2.h>

#include "base/strutil/strutil.h"

namespace zv::semanticdecision {
namespace {

using Clock = std::chrono::steady_clock;

// A configured timeout of zero means this default. Other values outside 100 to 30000 ms make
// Decide fall back with "invalid_config"; they are not clamped.
constexpr std::chrono::milliseconds kDefaultTimeout{5000};
constexpr std::chrono::milliseconds kMinTimeout{100};
constexpr std::chrono::milliseconds kMaxTimeout{30000};

int64_t ElapsedMS(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

const std::vector<std::string>& SafeReasons() {
  static const std::vector<std::string> words = {
      "timeout",           "cancelled",          "rate_limited",         "invalid_response",     "redirect_refused",
      "request_too_large", "response_too_large", "provider_unavailable", "authentication_failed"};
  return words;
}

namespace {
bool IsSafeWord(std::string_view w) {
  const auto& words = SafeReasons();
  return std::find(words.begin(), words.end(), w) != words.end();
}
}  // namespace

// The message is limited to a safe word, while the payload keeps the reason as given; SafeReason
// therefore tests the payload again.
Error MakeProviderError(std::string reason, bool rejected) {
  std::string text = IsSafeWord(reason) ? reason : "provider_unavailable";
  return Error::Typed(std::move(text), ProviderError{std::move(reason), rejected});
}

const ProviderError* ProviderErrorOf(const Error& err) { return errors::As<ProviderError>(err); }

std::string SafeReason(const ctx::Context* ctx, const Error& err) {
  Error e = err;
  // A finished context outranks the error passed in, because a call cut off by the deadline may
  // fail with some unrelated error. It also covers a call that succeeded too late and has no
  // error.
  if (ctx != nullptr && ctx->Done()) e = ctx->Err();
  if (errors::Is(e, errors::ErrDeadlineExceeded())) return "timeout";
  if (errors::Is(e, errors::ErrCanceled())) return "cancelled";
  if (const ProviderError* pe = ProviderErrorOf(e); pe != nullptr && IsSafeWord(pe->Reason)) return pe->Reason;
  return "provider_unavailable";
}

json::Value ProvenanceJSON(const Provenance& p) {
  json::Object o;
  if (!p.RequestDigest.empty()) o.Set("request_digest", p.RequestDigest);
  o.Set("question_count", p.QuestionCount);
  o.Set("provider_attempted", p.ProviderAttempted);
  o.Set("provider", p.Provider);
  if (!p.RequestedModel.empty()) o.Set("requested_model", p.RequestedModel);
  if (!p.ResolvedModel.empty()) o.Set("resolved_model", p.ResolvedModel);
  o.Set("latency_ms", static_cast<long long>(p.LatencyMS));
  if (p.Usage) o.Set("usage", UsageJSON(*p.Usage));
  return o;
}

json::Value ResultJSON(const DecisionResult& r) {
  json::Object o;
  o.Set("status", r.Status);
  if (!r.Answers.empty()) {
    json::Object a;
    for (const auto& [id, ans] : r.Answers) a.Set(id, AnswerJSON(ans));
    o.Set("answers", std::move(a));
  }
  if (!r.FallbackReason.empty()) o.Set("fallback_reason", r.FallbackReason);
  o.Set("provenance", ProvenanceJSON(r.Provenance));
  return o;
}

// A consumer map replaces the defaults and does not add to them: with only {"test-impact": true},
// test-impact is on and domain-routing is off. A name in neither set stays off even if the map
// says true.
bool ConsumerEnabled(std::string_view consumer, const std::optional<std::map<std::string, bool>>& consumers) {
  static const std::set<std::string, std::less<>> by_default = {"domain-routing", "fix-complexity",
                                                                "orchestration-risk"};
  static const std::set<std::string, std::less<>> opt_in = {
      "skill-routing-eval", "review-triage", "workflow-controller", "ui-regression", "test-impact",
      "e2e-classification"};
  const bool is_default = by_default.count(consumer) != 0;
  if (!is_default && opt_in.count(consumer) == 0) return false;
  if (!consumers) return is_default;
  auto it = consumers->find(std::string(consumer));
  return it != consumers->end() && it->second;
}

Availability ModelAvailability(const std::vector<std::string>& models, std::string_view model) {
  Availability a;
  if (model.empty() || !ValidModelID(model)) return a;
  if (std::find(models.begin(), models.end(), model) != models.end()) {
    a.Listed = true;
    return a;
  }
  // Needs a version of two or three numbers after the last "-": "m-1.2" has the family "m" and is
  // Aliased when "m-latest" is listed, while "m-2" does not match.
  static const RE2 versioned("^([A-Za-z0-9][A-Za-z0-9._:/-]*)-[0-9]+(?:\\.[0-9]+){1,2}$");
  std::string family;
  if (RE2::FullMatch(model, versioned, &family)) {
    const std::string alias = family + "-latest";
    a.Aliased = std::find(models.begin(), models.end(), alias) != models.end();
  }
  return a;
}

Service::Service(Config config, CredentialFunc credential, ProviderFactory factory)
    : config_(std::move(config)), credential_(std::move(credential)), factory_(std::move(factory)) {}

DecisionResult Service::Decide(const ctx::Context& ctx, const Request& request) const {
  DecisionResult res;
  res.Status = std::string(kStatusDisabled);
  // Returns a copy of the result as filled so far. Answers are set only at the very end, so a
  // fallback carries none.
  auto fallback = [&res](std::string reason) {
    res.FallbackReason = std::move(reason);
    return res;
  };
  if (!config_.Enabled || !ValidIdentifier(config_.Provider)) return fallback("not_enabled");
  if (!ConsumerEnabled(request.Consumer, config_.Consumers)) return fallback("consumer_disabled");

  res.Status = std::string(kStatusUnavailable);
  res.Provenance.Provider = config_.Provider;
  if (!config_.Model.empty() && !ValidModelID(config_.Model)) return fallback("invalid_config");
  std::string credential;
  if (credential_) credential = std::string(strutil::TrimSpace(credential_()));
  if (credential.empty()) return fallback("credential_missing");
  // Tested before the model is copied into the provenance, so the credential cannot get into the
  // result that way.
  if (strutil::Contains(config_.Model, credential)) return fallback("invalid_config");
  res.Provenance.RequestedModel = config_.Model;

  // From here on only the redacted copy is used; the size limit, the digest and the provider all
  // see the same text.
  Result<Request> prepared = Normalize(request, credential);
  if (!prepared.ok()) return fallback("invalid_request");
  const Request& req = *prepared;
  res.Provenance.QuestionCount = static_cast<int>(req.Questions.size());
  if (!WithinSizeLimit(req)) return fallback("request_too_large");
  res.Provenance.RequestDigest = RequestDigest(req);
  if (!factory_) return fallback("provider_unavailable");

  std::chrono::milliseconds limit = config_.Timeout.count() == 0 ? kDefaultTimeout : config_.Timeout;
  if (limit < kMinTimeout || limit > kMaxTimeout) return fallback("invalid_config");

  // One deadline covers both the model list and the decision. The guard cancels it on each return
  // path and refers to limited, which must therefore be declared first.
  ctx::Cancellable limited = ctx::WithTimeout(ctx, limit);
  struct Release {
    const std::function<void()>& Cancel;
    ~Release() { Cancel(); }
  } release{limited.cancel};
  const ctx::Context& lctx = limited.ctx;
  const Clock::time_point start = Clock::now();

  std::unique_ptr<Provider> provider = factory_(credential);
  if (!provider) return fallback("provider_unavailable");
  res.Provenance.ProviderAttempted = true;
  Result<std::vector<std::string>> models = provider->Models(lctx);
  // Set here so that a failed listing still reports its time; after the decision it is overwritten
  // with the total since start.
  res.Provenance.LatencyMS = ElapsedMS(start);
  if (!models.ok()) return fallback(SafeReason(&lctx, models.error()));

  std::set<std::string> seen;
  for (const std::string& m : *models) {
    // One malformed, repeated or credential-bearing id discards the whole list.
    if (!ValidModelID(m) || !seen.insert(m).second || strutil::Contains(m, credential))
      return fallback("invalid_response");
  }

  std::string model;
  bool via_alias = false;
  if (!config_.Model.empty()) {
    Availability a = ModelAvailability(*models, config_.Model);
    if (!a.Listed && !a.Aliased) return fallback("model_unavailable");
    // The alias only shows that the family is served. The provider is still asked for the exact
    // configured version, and the checks below confirm that it answered with it.
    via_alias = !a.Listed;
    model = config_.Model;
  } else {
    if (models->empty()) return fallback("model_unavailable");
    // Without a configured model the choice must be unambiguous, so more than one listed model is
    // refused.
    if (models->size() > 1) return fallback("model_required");
    model = models->front();
  }

  Result<ProviderResult> answered = provider->Decide(lctx, model, req);
  res.Provenance.LatencyMS = ElapsedMS(start);
  // An answer that arrives after the deadline is dropped, even if it is well formed.
  if (!answered.ok() || lctx.Done()) {
    if (!answered.ok() && via_alias && !lctx.Done()) {
      const ProviderError* pe = ProviderErrorOf(answered.error());
      // A rejection after an alias match means that this version is not offered; for a listed
      // model the provider's own reason is reported.
      if (pe != nullptr && pe->Rejected) return fallback("model_unavailable");
    }
    return fallback(SafeReason(&lctx, answered.ok() ? Error() : answered.error()));
  }
  const ProviderResult& pr = *answered;
  if (!ValidModelID(pr.Model) || strutil::Contains(pr.Model, credential)) return fallback("invalid_response");
  if (!ValidateAnswers(req, pr.Model, pr.Answers, pr.Usage)) return fallback("invalid_response");
  // After an alias match another model's answer is refused. For a listed model a different name is
  // accepted and recorded as ResolvedModel.
  if (via_alias && pr.Model != config_.Model) return fallback("model_unavailable");

  res.Status = std::string(kStatusCompleted);
  res.Answers = pr.Answers;
  res.Provenance.ResolvedModel = pr.Model;
  res.Provenance.Usage = pr.Usage;
  return res;
}

}  // namespace zv::semanticdecision

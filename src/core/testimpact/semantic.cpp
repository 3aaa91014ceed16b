/*
 * Takes a change from its deterministic plan to a plan informed by model advice. SelectSemantic
 * copies the baseline into all three plan slots, so a later failure still leaves a usable
 * selection, and then fills the observation's header fields. ObserveSemantic sends the groups to
 * the decider batch by batch, SemanticEvidence turns the recorded answers into one evidence
 * record, and ApplySemantic runs Select again with that record added. The JSON functions only
 * render these structures.
 */
#include "core/testimpact/semantic.h"

#include <algorithm>
#include <utility>

namespace zv::testimpact {

namespace {

namespace sd = semanticdecision;

// Both bounds count as decided: 0.2 denies and 0.8 affirms. semanticbench.cpp repeats the pair and
// kSemanticThresholdVersion spells it out, so a change has to reach all three.
constexpr double kLow = 0.2;
constexpr double kHigh = 0.8;
constexpr std::chrono::seconds kDefaultTimeout{5};
constexpr std::string_view kRelevantReason = "affirmative semantic relevance; advisory only";

json::Value Strings(const std::vector<std::string>& list) {
  json::Array out;
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// Only these names may label an evidence record; SemanticEvidence falls back to "typesafe" for
// others.
bool KnownProvider(std::string_view p) {
  return p == "redirezi" || p == "cloudflare" || p == "openrouter" || p == "openai-compatible";
}

// A value strictly inside the band where the advice neither affirms nor
// denies.
bool Undecided(double x) { return x > kLow && x < kHigh; }

// An absent answer and an answer without a probability give the same empty result, and the caller
// treats both as missing.
std::optional<double> ProbabilityOf(const sd::Answers& answers, const std::string& id) {
  auto it = answers.find(id);
  return it == answers.end() ? std::nullopt : it->second.ProbabilityTrue;
}

}  // namespace

json::Value SemanticBatchJSON(const SemanticBatch& b) {
  return json::Object{{"group_ids", Strings(b.GroupIDs)}, {"result", sd::ResultJSON(b.Result)}};
}

json::Value SemanticObservationJSON(const SemanticObservation& o) {
  json::Array batches;
  for (const SemanticBatch& b : o.Batches) batches.push_back(SemanticBatchJSON(b));
  json::Object v{{"schema_version", o.SchemaVersion},
                 {"mode", o.Mode},
                 {"capture_kind", o.CaptureKind},
                 {"fingerprint", o.Fingerprint},
                 {"facts_digest", o.FactsDigest},
                 {"manifest_digest", o.ManifestDigest},
                 {"profile_version", o.ProfileVersion},
                 {"threshold_version", o.ThresholdVersion},
                 {"status", o.Status}};
  // An empty reason is left out altogether, whereas an unknown cost or billable time below is
  // written as null.
  if (!o.FallbackReason.empty()) v.Append("fallback_reason", o.FallbackReason);
  v.Append("complete", o.Complete);
  v.Append("timeout_ms", static_cast<long long>(o.TimeoutMS));
  v.Append("batch_limit", o.BatchLimit);
  v.Append("batches", std::move(batches));
  v.Append("unscored", Strings(o.Unscored));
  v.Append("provider_latency_ms", static_cast<long long>(o.ProviderLatencyMS));
  v.Append("cost_micros", o.CostMicros ? json::Value(static_cast<long long>(*o.CostMicros)) : json::Value());
  v.Append("cost_source", o.CostSource);
  v.Append("billable_minutes", o.BillableMinutes ? json::Value(*o.BillableMinutes) : json::Value());
  return v;
}

json::Value SemanticSelectionJSON(const SemanticSelection& s) {
  json::Object v{{"baseline", PlanJSON(s.Baseline)},
                 {"effective", PlanJSON(s.Effective)},
                 {"hypothetical", PlanJSON(s.Hypothetical)},
                 {"observation", SemanticObservationJSON(s.Observation)}};
  if (s.Execution) v.Append("execution", ReceiptJSON(*s.Execution));
  return v;
}

// Walks the groups in order with pos as the first group not yet answered. Whatever ends the loop,
// the groups from pos onward become Unscored, and an empty group list comes back completed with no
// batches.
SemanticObservation ObserveSemantic(const ctx::Context& ctx, const sd::TestImpactFacts& facts,
                                    const sd::Decider& decider, std::chrono::nanoseconds timeout) {
  SemanticObservation o;
  o.Status = std::string(sd::kStatusCompleted);
  o.Complete = true;
  // One deadline covers the whole loop, so a slow early batch leaves less time for the later ones.
  ctx::Cancellable child = ctx::WithTimeout(ctx, timeout);
  // Cancels the child context on every way out. It refers to child.cancel, so it must be declared
  // after child and thereby be destroyed first.
  struct Release {
    std::function<void()>& Cancel;
    ~Release() {
      if (Cancel) Cancel();
    }
  } release{child.cancel};

  const std::vector<sd::TestGroupFacts>& groups = facts.Groups;
  size_t pos = 0;
  // Eight pairs cover at most 16 groups: with 20 groups, the last 4 stay unscored even if every
  // call succeeds.
  while (pos < groups.size() && o.Batches.size() < static_cast<size_t>(kSemanticBatchLimit) && !child.ctx.Done()) {
    size_t end = std::min(pos + 2, groups.size());
    Result<sd::Request> request = SemanticBatchRequest(facts, pos, end);
    // When no request can be built for a pair, the first group is tried alone and the second opens
    // the next batch. A lone group that fails as well ends the loop.
    if (!request.ok() && end - pos == 2) {
      end = pos + 1;
      request = SemanticBatchRequest(facts, pos, end);
    }
    if (!request.ok()) {
      o.FallbackReason = "facts_exceed_limits";
      break;
    }
    sd::DecisionResult result = decider ? decider(child.ctx, *request) : sd::DecisionResult{};
    // The deadline is checked again after the call, so answers that arrive once the time is up are
    // dropped even if they are complete.
    if (child.ctx.Done()) {
      result.Status = std::string(sd::kStatusUnavailable);
      result.Answers.clear();
      result.FallbackReason = "invocation_deadline_exceeded";
    }
    if (result.Status == sd::kStatusCompleted &&
        !sd::ValidateAnswers(*request, result.Provenance.ResolvedModel, result.Answers, result.Provenance.Usage)) {
      // Starting from a fresh result discards the provenance along with the answers, so nothing
      // from a rejected response is kept.
      result = sd::DecisionResult{};
      result.Status = std::string(sd::kStatusUnavailable);
      result.FallbackReason = "invalid_response";
    }
    SemanticBatch batch;
    // The position in GroupIDs matters: SemanticEvidence looks up the answers of entry 0 under
    // "g0-" and of entry 1 under "g1-".
    for (size_t i = pos; i < end; ++i) batch.GroupIDs.push_back(groups[i].ID);
    batch.Result = std::move(result);
    o.ProviderLatencyMS += batch.Result.Provenance.LatencyMS;
    const bool completed = batch.Result.Status == sd::kStatusCompleted;
    const std::string reason = batch.Result.FallbackReason;
    // A failed batch is recorded too, but pos does not move past it, so its groups also appear in
    // Unscored.
    o.Batches.push_back(std::move(batch));
    if (!completed) {
      o.FallbackReason = reason.empty() ? "provider_unavailable" : reason;
      break;
    }
    pos = end;
  }
  for (size_t i = pos; i < groups.size(); ++i) o.Unscored.push_back(groups[i].ID);
  if (!o.Unscored.empty()) {
    o.Status = "incomplete";
    o.Complete = false;
    // No reason is set yet when the loop stopped at the batch limit or found the context done
    // before a new call.
    if (o.FallbackReason.empty()) o.FallbackReason = "invocation_budget_exhausted";
  }
  return o;
}

// Doubt is expressed through Complete and Uncertainty, while Candidates holds the groups to add.
// One group can contribute to both.
Evidence SemanticEvidence(const SemanticObservation& observation, const Request& request) {
  std::string provider = "typesafe";
  for (const SemanticBatch& b : observation.Batches) {
    if (KnownProvider(b.Result.Provenance.Provider)) {
      provider = b.Result.Provenance.Provider;
      break;
    }
  }
  Evidence e;
  e.SchemaVersion = 1;
  e.Provider = "semantic-" + provider;
  e.ProviderVersion = observation.ProfileVersion;
  e.Fingerprint = request.Fingerprint;
  e.CoveredPaths = ChangedPaths(request);
  e.Complete = observation.Complete;
  e.Confidence = 1.0;
  if (!observation.Complete || observation.Status != sd::kStatusCompleted) {
    e.Uncertainty.push_back("semantic observation incomplete: " + observation.FallbackReason);
  }
  for (const SemanticBatch& b : observation.Batches) {
    if (b.Result.Status != sd::kStatusCompleted) continue;
    for (size_t n = 0; n < b.GroupIDs.size(); ++n) {
      const std::string& id = b.GroupIDs[n];
      // The number is the place within this batch, not among all groups, so it starts again at 0
      // for each batch.
      const std::string prefix = "g" + std::to_string(n);
      const std::optional<double> r = ProbabilityOf(b.Result.Answers, prefix + "-relevance");
      const std::optional<double> broaden = ProbabilityOf(b.Result.Answers, prefix + "-broaden");
      std::optional<double> s, c;
      auto risk = b.Result.Answers.find(prefix + "-risk");
      if (risk != b.Result.Answers.end()) {
        s = risk->second.Score;
        c = risk->second.Confidence;
      }
      // One missing value drops the whole group: a relevance of 0.9 without a risk confidence
      // yields no candidate, only uncertainty.
      if (!r || !broaden || !s || !c) {
        e.Uncertainty.emplace_back("missing typed semantic answer");
        continue;
      }
      if (Undecided(*r) || Undecided(*broaden) || *c < kHigh) e.Uncertainty.push_back("semantic abstention for " + id);
      // The risk score is the expected rubric index, 0 to 2; half of it is
      // the risk on the same 0..1 scale as the probabilities.
      if (*broaden >= kHigh || (*c >= kHigh && *s * 0.5 >= kHigh)) {
        e.Uncertainty.push_back("semantic risk requires broadening for " + id);
      }
      // A low relevance adds nothing and removes nothing, so a group the baseline selected is not
      // argued away here.
      if (*r >= kHigh) {
        e.Candidates.push_back(Candidate{id, *r, std::string(kRelevantReason),
                                         {observation.ProfileVersion, observation.FactsDigest}});
      }
    }
  }
  return e;
}

SemanticSelected ApplySemantic(const std::vector<Evidence>& evidence, const SemanticSelection& selection,
                               const Request& request, const Manifest& manifest, const policy::Decision& active) {
  // Starting from the given selection means a failed Select returns the earlier plans next to the
  // error.
  SemanticSelected out{selection, {}};
  if (selection.Observation.Status == sd::kStatusDisabled) return out;
  std::vector<Evidence> with = evidence;
  with.push_back(SemanticEvidence(selection.Observation, request));
  Result<Plan> plan = Select(request, manifest, active, with);
  if (!plan.ok()) {
    out.Err = plan.error();
    return out;
  }
  // The plan is copied here before the next line may move it away.
  out.Selection.Hypothetical = *plan;
  if (selection.Observation.Mode == kSemanticAdvisory) out.Selection.Effective = *std::move(plan);
  return out;
}

SemanticSelected SelectSemantic(const ctx::Context& ctx, const std::vector<Evidence>& evidence,
                                const Request& request, const Manifest& manifest, const policy::Decision& active,
                                std::string_view mode, const sd::Decider& decider, std::chrono::nanoseconds timeout,
                                std::string_view unavailable, const SemanticContext& context) {
  SemanticSelected out;
  Result<Plan> baseline = Select(request, manifest, active, evidence);
  if (!baseline.ok()) {
    out.Err = baseline.error();
    return out;
  }
  SemanticSelection& s = out.Selection;
  // The two copies must come before the move that fills Hypothetical.
  s.Baseline = *baseline;
  s.Effective = *baseline;
  s.Hypothetical = *std::move(baseline);

  if (mode.empty()) mode = kSemanticOff;
  if (mode != kSemanticOff && mode != kSemanticShadow && mode != kSemanticAdvisory) {
    out.Err = Error::New("semantic mode must be off, shadow or advisory");
    return out;
  }
  SemanticObservation& o = s.Observation;
  o.SchemaVersion = 1;
  o.Mode = std::string(mode);
  o.CaptureKind = "provider_observation";
  o.Fingerprint = request.Fingerprint;
  o.ManifestDigest = ManifestDigest(manifest);
  o.ProfileVersion = std::string(kSemanticProfileVersion);
  o.ThresholdVersion = std::string(kSemanticThresholdVersion);
  o.Status = std::string(sd::kStatusDisabled);
  o.BatchLimit = kSemanticBatchLimit;
  o.CostSource = "unknown";
  // A given unavailable reason wins even if a decider was passed. The status stays disabled and
  // all three plans remain the baseline.
  if (mode == kSemanticOff || !unavailable.empty() || !decider) {
    o.FallbackReason = std::string(unavailable);
    return out;
  }

  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultTimeout;
  // Only the recorded value is cut to whole milliseconds; ObserveSemantic gets the full timeout.
  o.TimeoutMS = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  Result<sd::TestImpactFacts> facts = SemanticFacts(context, request, manifest);
  if (!facts.ok()) {
    // The cause is not returned: facts that cannot be built are doubt, and
    // doubt broadens the hypothetical plan.
    o.Status = std::string(sd::kStatusUnavailable);
    o.FallbackReason = "invalid_facts";
  } else {
    o.FactsDigest = SemanticFactsDigest(*facts);
    // The fields are moved over one by one because assigning the whole result would wipe the mode,
    // fingerprint and digests set above.
    SemanticObservation asked = ObserveSemantic(ctx, *facts, decider, timeout);
    o.Status = std::move(asked.Status);
    o.FallbackReason = std::move(asked.FallbackReason);
    o.Complete = asked.Complete;
    o.Batches = std::move(asked.Batches);
    o.Unscored = std::move(asked.Unscored);
    o.ProviderLatencyMS = asked.ProviderLatencyMS;
    // Only the end of the caller's own context is an error. When just the inner timeout expires,
    // the observation records it and selection goes on.
    if (Error e = ctx.Err()) {
      out.Err = e;
      return out;
    }
  }
  // After invalid facts Complete is still false, so the evidence built here carries an uncertainty
  // entry.
  return ApplySemantic(evidence, s, request, manifest, active);
}

}  // namespace zv::testimpact

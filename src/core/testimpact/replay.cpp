/*
 * Reads a recorded set of semantic observations and checks it against a benchmark corpus, so that
 * earlier provider answers can be used again without asking the provider. ParseSemanticReplay only
 * decodes; ValidateSemanticReplay then matches each record to its fixture, rebuilds the request
 * and facts from that fixture, and has ValidateSemanticObservation compare the recorded batches
 * with them. What comes out is a map from fixture ID to an observation relabelled for the rebuilt
 * request. One bad record fails the whole replay, so a caller never gets a partial map.
 */
#include "core/testimpact/replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

namespace zv::testimpact {

namespace {

namespace sd = semanticdecision;
using SR = sd::StrictReader;
using Field = SR::Field;

constexpr size_t kRecordsMax = 100;
// In bytes, applied to the requested and the resolved model name.
constexpr size_t kModelMax = 128;

// Starting n from *out means the field keeps its earlier value if SR::Int succeeds without storing
// one.
Error ReadIntAs(const json::Value& v, const std::string& path, int* out) {
  int64_t n = *out;
  ZV_TRY_STATUS(SR::Int(v, path, &n));
  *out = static_cast<int>(n);
  return {};
}

Error ReadBatch(const json::Value& v, const std::string& path, SemanticBatch* b) {
  return SR::Object(v, path,
                    {Field{"group_ids", [b](const json::Value& x, const std::string& p) {
                             return SR::StringList(x, p, &b->GroupIDs);
                           }},
                     Field{"result", [b](const json::Value& x, const std::string& p) {
                             return sd::ReadResult(x, p, &b->Result);
                           }}});
}

// An exact, case-sensitive match; a provider missing from this list makes its recorded batches
// fail validation, so a newly supported one has to be added here.
bool KnownProvider(std::string_view p) {
  return p == "redirezi" || p == "cloudflare" || p == "openrouter" || p == "openai-compatible";
}

bool Listed(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// Unscored is a plain list and cannot tell a missing or null member from []. unscored_absent
// carries that difference out: it is set to true before reading and cleared only when the member
// holds something other than null.
Error ReadSemanticObservation(const json::Value& v, const std::string& path, SemanticObservation* o,
                              bool* unscored_absent) {
  *unscored_absent = true;
  return SR::Object(
      v, path,
      {Field{"schema_version", [o](const json::Value& x, const std::string& p) { return ReadIntAs(x, p, &o->SchemaVersion); }},
       Field{"mode", [o](const json::Value& x, const std::string& p) { return SR::String(x, p, &o->Mode); }},
       Field{"capture_kind", [o](const json::Value& x, const std::string& p) { return SR::String(x, p, &o->CaptureKind); }},
       Field{"fingerprint", [o](const json::Value& x, const std::string& p) { return SR::String(x, p, &o->Fingerprint); }},
       Field{"facts_digest", [o](const json::Value& x, const std::string& p) { return SR::String(x, p, &o->FactsDigest); }},
       Field{"manifest_digest",
             [o](const json::Value& x, const std::string& p) { return SR::String(x, p, &o->ManifestDigest); }},
       Field{"profile_version",
             [o](const json::Value& x, const std::string& p) { return SR::String(x, p, &o->ProfileVersion); }},
       Field{"threshold_version",
             [o](const json::Value& x, const std::string& p) { return SR::String(x, p, &o->ThresholdVersion); }},
       Field{"status", [o](const json::Value& x, const std::string& p) { return SR::String(x, p, &o->Status); }},
       Field{"fallback_reason",
             [o](const json::Value& x, const std::string& p) { return SR::String(x, p, &o->FallbackReason); }},
       Field{"complete", [o](const json::Value& x, const std::string& p) { return SR::Bool(x, p, &o->Complete); }},
       Field{"timeout_ms", [o](const json::Value& x, const std::string& p) { return SR::Int(x, p, &o->TimeoutMS); }},
       Field{"batch_limit", [o](const json::Value& x, const std::string& p) { return ReadIntAs(x, p, &o->BatchLimit); }},
       Field{"batches",
             [o](const json::Value& x, const std::string& p) {
               // Each batch is read in full before it is appended, so a failing element leaves no
               // half-filled entry in Batches.
               return SR::List(x, p, "object", [o](const json::Value& e, const std::string& ep) {
                 SemanticBatch b;
                 ZV_TRY_STATUS(ReadBatch(e, ep, &b));
                 o->Batches.push_back(std::move(b));
                 return Error();
               });
             }},
       Field{"unscored",
             [o, unscored_absent](const json::Value& x, const std::string& p) {
               // The flag is cleared before the list is read; for null it stays true, whatever
               // StringList makes of the value.
               if (!x.is_null()) *unscored_absent = false;
               return SR::StringList(x, p, &o->Unscored);
             }},
       Field{"provider_latency_ms",
             [o](const json::Value& x, const std::string& p) { return SR::Int(x, p, &o->ProviderLatencyMS); }},
       Field{"cost_micros",
             [o](const json::Value& x, const std::string& p) -> Error {
               // Null is accepted and leaves CostMicros as it was, while a number, 0 included, is
               // stored.
               if (x.is_null()) return {};
               int64_t n = 0;
               ZV_TRY_STATUS(SR::Int(x, p, &n));
               o->CostMicros = n;
               return {};
             }},
       Field{"cost_source", [o](const json::Value& x, const std::string& p) { return SR::String(x, p, &o->CostSource); }},
       Field{"billable_minutes", [o](const json::Value& x, const std::string& p) {
               return SR::Number(x, p, &o->BillableMinutes);
             }}});
}

// Every failure, from size to a wrong member type, gives the same error, without the path or
// cause. The result is decoded but not checked, so pass it to ValidateSemanticReplay before using
// it.
Result<SemanticReplay> ParseSemanticReplay(std::string_view data) {
  const Error invalid = Error::New("invalid semantic replay document");
  // Tested before decoding, so an oversized document costs no parsing.
  if (data.size() > kSemanticReplayMax) return invalid;
  Result<json::Value> doc = sd::DecodeStrict(data);
  if (!doc.ok()) return invalid;
  SemanticReplay r;
  Error err = SR::Object(
      *doc, "",
      {Field{"e2e_advice",
             [&r](const json::Value& x, const std::string& p) -> Error {
               // Null counts as no advice and leaves the member untouched; otherwise the advice is
               // read into a local first and stored only when complete.
               if (x.is_null()) return {};
               E2EAdvice a;
               ZV_TRY_STATUS(ReadE2EAdvice(x, p, &a));
               r.E2EAdvice = std::move(a);
               return {};
             }},
       Field{"schema_version", [&r](const json::Value& x, const std::string& p) { return SR::Int(x, p, &r.SchemaVersion); }},
       Field{"dataset", [&r](const json::Value& x, const std::string& p) { return SR::String(x, p, &r.Dataset); }},
       Field{"split", [&r](const json::Value& x, const std::string& p) { return SR::String(x, p, &r.Split); }},
       Field{"excluded_fixture_ids",
             [&r](const json::Value& x, const std::string& p) { return SR::StringList(x, p, &r.ExcludedFixtureIDs); }},
       Field{"excluded_source_digests",
             [&r](const json::Value& x, const std::string& p) { return SR::StringList(x, p, &r.ExcludedSourceDigests); }},
       Field{"records", [&r](const json::Value& x, const std::string& p) {
               return SR::List(x, p, "object", [&r](const json::Value& e, const std::string& ep) {
                 SemanticReplayRecord rec;
                 ZV_TRY_STATUS(SR::Object(
                     e, ep,
                     {Field{"fixture", [&rec](const json::Value& y, const std::string& q) { return SR::String(y, q, &rec.Fixture); }},
                      Field{"source_digest",
                            [&rec](const json::Value& y, const std::string& q) { return SR::String(y, q, &rec.SourceDigest); }},
                      Field{"policy_digest",
                            [&rec](const json::Value& y, const std::string& q) { return SR::String(y, q, &rec.PolicyDigest); }},
                      Field{"original_fingerprint",
                            [&rec](const json::Value& y, const std::string& q) {
                              return SR::String(y, q, &rec.OriginalFingerprint);
                            }},
                      Field{"context",
                            [&rec](const json::Value& y, const std::string& q) {
                              return ReadSemanticContext(y, q, &rec.Context);
                            }},
                      Field{"observation", [&rec](const json::Value& y, const std::string& q) {
                              // UnscoredAbsent is kept in the record because
                              // ValidateSemanticObservation needs it later, when the JSON is no
                              // longer at hand.
                              return ReadSemanticObservation(y, q, &rec.Observation, &rec.UnscoredAbsent);
                            }}}));
                 r.Records.push_back(std::move(rec));
                 return Error();
               });
             }}});
  if (err) return invalid;
  return r;
}

// Replays the bookkeeping of the original run. The batches must cover facts.Groups from the front,
// in order and without gaps; completeness, unscored groups and total latency are worked out again
// from them and must equal what was recorded. manifest_digest and facts come from the caller,
// which has to build them from the fixture and not from the record.
Error ValidateSemanticObservation(const sd::TestImpactFacts& facts, const SemanticObservation& o,
                                  std::string_view manifest_digest, bool unscored_absent) {
  // These tie the observation to the profile, thresholds, manifest and facts in force now:
  // changing one of those versions or the batch limit makes older recordings fail here. There may
  // be fewer batches than the limit, even none.
  if (o.SchemaVersion != 1 || o.ProfileVersion != kSemanticProfileVersion ||
      o.ThresholdVersion != kSemanticThresholdVersion || o.ManifestDigest != manifest_digest ||
      o.FactsDigest != SemanticFactsDigest(facts) || o.BatchLimit != kSemanticBatchLimit ||
      o.Batches.size() > static_cast<size_t>(kSemanticBatchLimit) || o.TimeoutMS < 1 || o.ProviderLatencyMS < 0) {
    return Error::New("invalid replay versions, facts or budgets");
  }
  if (o.CaptureKind != "provider_observation" && o.CaptureKind != "synthetic_contract_fixture") {
    return Error::New("replay must retain original observation capture kind");
  }
  if (o.Mode != kSemanticShadow && o.Mode != kSemanticAdvisory) {
    return Error::New("replay requires an opted-in original invocation");
  }
  // Cost and billable minutes must be left unreported and the source must read "unknown"; a
  // recording that claims figures is refused.
  if (o.CostMicros || o.BillableMinutes || o.CostSource != "unknown") {
    return Error::New("no authenticated accounting source is supported");
  }
  if (o.Status != sd::kStatusCompleted && o.Status != "incomplete") {
    return Error::New("replay requires captured completed or incomplete observation");
  }
  const std::vector<sd::TestGroupFacts>& groups = facts.Groups;
  // The number of groups scored so far, and so the index in facts.Groups where the next batch must
  // start.
  size_t cursor = 0;
  int64_t latency = 0;
  bool after_unavailable = false;
  std::string provider;
  for (size_t i = 0; i < o.Batches.size(); ++i) {
    const SemanticBatch& b = o.Batches[i];
    const size_t n = b.GroupIDs.size();
    // With three groups, batches of 2 and 1 move cursor from 0 to 2 to 3; another batch of 1 would
    // need 4 and fails. This bound also keeps the groups[cursor + k] lookups below in range.
    if (after_unavailable || n < 1 || n > 2 || cursor + n > groups.size()) {
      return Error::New("invalid replay batch sequence");
    }
    for (size_t k = 0; k < n; ++k) {
      if (b.GroupIDs[k] != groups[cursor + k].ID) return Error::New("replay group IDs differ from rebuilt facts");
    }
    // The request is rebuilt for exactly this batch's groups, since the question count and the
    // answers can only be judged against the questions that were put.
    Result<sd::Request> request = SemanticBatchRequest(facts, cursor, cursor + n);
    if (!request.ok()) return request.error();
    const sd::Provenance& pv = b.Result.Provenance;
    const int questions = static_cast<int>(request->Questions.size());
    // A question count of 0 is let through at this point because an unavailable batch may not have
    // recorded one; a completed batch has to match exactly further down. A batch whose provider
    // was not attempted cannot have taken any time.
    if (pv.LatencyMS < 0 || (pv.QuestionCount != 0 && pv.QuestionCount != questions) || !KnownProvider(pv.Provider) ||
        (!pv.ProviderAttempted && pv.LatencyMS != 0) || pv.RequestedModel.size() > kModelMax ||
        pv.ResolvedModel.size() > kModelMax) {
      return Error::New("invalid replay provenance");
    }
    // The first batch sets the provider, and the later ones must name the same.
    if (i == 0) provider = pv.Provider;
    if (pv.Provider != provider) return Error::New("replay batches name different providers");
    if (pv.Usage && (pv.Usage->InputTokens < 0 || pv.Usage->OutputTokens < 0)) {
      return Error::New("invalid replay usage");
    }
    if (b.Result.Status == sd::kStatusCompleted) {
      // Completed means the provider was really asked, all questions were counted, and the answers
      // fit the rebuilt request under the resolved model.
      if (!pv.ProviderAttempted || pv.QuestionCount != questions || !sd::ValidModelID(pv.ResolvedModel) ||
          !sd::ValidateAnswers(*request, pv.ResolvedModel, b.Result.Answers, pv.Usage)) {
        return Error::New("invalid replay answers");
      }
      // Only a completed batch moves cursor.
      cursor += n;
      latency += pv.LatencyMS;
    } else if (b.Result.Status == sd::kStatusUnavailable && !b.Result.FallbackReason.empty() &&
               b.Result.Answers.empty()) {
      // It must be the last: a batch after it breaks the sequence.
      latency += pv.LatencyMS;
      // cursor stays where it is, so the groups of this batch count as unscored in the tally
      // below. Its latency is still added, since the attempt took time.
      after_unavailable = true;
    } else {
      return Error::New("invalid replay unavailable outcome");
    }
  }
  // Whatever lies past cursor was not scored. For groups a, b, c with a and b completed and c
  // unavailable, rest is {c}: Unscored must be exactly that list, Complete false and Status
  // "incomplete". With no batches at all, rest holds every group.
  std::vector<std::string> rest;
  for (size_t i = cursor; i < groups.size(); ++i) rest.push_back(groups[i].ID);
  const bool none_left = rest.empty();
  // An absent list is refused even when nothing is left over; a complete run has to write [].
  // Batch latencies of 120 and 80 require a recorded total of 200.
  if (unscored_absent || o.Unscored != rest || o.ProviderLatencyMS != latency || o.Complete != none_left ||
      o.Complete != (o.Status == sd::kStatusCompleted)) {
    return Error::New("replay completion or accounting mismatch");
  }
  if (!o.Complete && o.FallbackReason.empty()) return Error::New("incomplete replay requires fallback reason");
  return Error();
}

// Checks the replay as a whole first, then each record against its fixture. The returned
// observations are changed copies; the replay itself is left as it was read.
Result<std::map<std::string, SemanticObservation>> ValidateSemanticReplay(const Corpus& corpus,
                                                                         const SemanticReplay& replay) {
  const Error split = Error::New("invalid replay dataset or split");
  if (replay.SchemaVersion != 1 || replay.Dataset.empty() || replay.Dataset.size() > 128 ||
      (replay.Split != "regression" && replay.Split != "holdout")) {
    return split;
  }
  // Equal counts, unique fixture IDs and the refusal of repeated records below together mean that
  // every fixture has exactly one record.
  if (replay.Records.size() != corpus.Fixtures.size() || replay.Records.size() > kRecordsMax) return split;
  // A holdout has to state which regression fixtures and sources it leaves out; both lists must be
  // nonempty.
  if (replay.Split == "holdout" && (replay.ExcludedFixtureIDs.empty() || replay.ExcludedSourceDigests.empty())) {
    return Error::New("holdout requires frozen regression exclusions");
  }
  // Holds pointers into corpus.Fixtures, which is not modified while they are in use.
  std::map<std::string, const BenchmarkFixture*> by_id;
  for (const BenchmarkFixture& f : corpus.Fixtures) {
    if (!by_id.emplace(f.ID, &f).second) return Error::New("duplicate fixture ID");
  }
  std::map<std::string, SemanticObservation> out;
  std::set<std::string> seen;
  for (const SemanticReplayRecord& rec : replay.Records) {
    auto it = by_id.find(rec.Fixture);
    // The lookup result is tested first, so an unknown ID is not added to seen. insert reports
    // false on a repeat, which catches a second record for the same fixture. The exclusion lists
    // apply to both splits.
    if (it == by_id.end() || !seen.insert(rec.Fixture).second || Listed(replay.ExcludedFixtureIDs, rec.Fixture) ||
        Listed(replay.ExcludedSourceDigests, rec.SourceDigest)) {
      return Error::New("unknown, duplicate or overlapping replay fixture");
    }
    const BenchmarkFixture& f = *it->second;
    const Request request = FixtureRequest(f);
    // Source and policy digests are computed afresh from the fixture, so editing it makes its
    // record stale. The original fingerprint is only compared with the one inside the observation,
    // not with the rebuilt request's.
    if (rec.SourceDigest != FixtureSourceDigest(f) || rec.PolicyDigest != FixturePolicyDigest(f) ||
        rec.OriginalFingerprint.empty() || rec.Observation.Fingerprint != rec.OriginalFingerprint) {
      return Error::New("stale replay source, policy or request identity");
    }
    SemanticContext context = rec.Context;
    // The context was recorded under the original fingerprint. Once that is confirmed, the copy
    // takes the rebuilt request's, so that SemanticFacts gets a context and a request that agree.
    // An empty fingerprint is passed on unchanged.
    if (!context.Fingerprint.empty()) {
      if (context.Fingerprint != rec.OriginalFingerprint) return Error::New("stale replay context");
      context.Fingerprint = request.Fingerprint;
    }
    Result<sd::TestImpactFacts> facts = SemanticFacts(context, request, f.Manifest);
    if (!facts.ok()) return facts.error();
    // The manifest digest comes from the fixture's manifest, so a recording made for a different
    // manifest fails. The fixture ID is put in front of the message to show which record broke.
    if (Error e = ValidateSemanticObservation(*facts, rec.Observation, ManifestDigest(f.Manifest), rec.UnscoredAbsent)) {
      return Error::Wrapping(fmt::format("fixture {}: {}", f.ID, e.Message()), {e});
    }
    SemanticObservation o = rec.Observation;
    // Relabelled only after validation, which compared the recorded fingerprint with the original
    // one. A recording made in shadow mode comes out as advisory too, and carries the fingerprint
    // of the request rebuilt here.
    o.Mode = std::string(kSemanticAdvisory);
    o.Fingerprint = request.Fingerprint;
    out[f.ID] = std::move(o);
  }
  return out;
}

}  // namespace zv::testimpact

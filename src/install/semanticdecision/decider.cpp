/*
 * Turns recorded decision JSON back into structs and holds small helpers for evaluator runs.
 * ReadResult is the top of the reader: it passes each answer to ReadAnswer and the provenance to
 * ReadProvenance, which in turn uses ReadUsage. Each level extends the path it was given, so a
 * type error names the exact member. The readers write into the caller's struct as they go, so
 * after an error its contents may be partly filled and should be dropped.
 */
#include "install/semanticdecision/decider.h"

#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"

namespace zv::semanticdecision {

namespace {

using Field = StrictReader::Field;

// Null leaves the map as it was, while an object replaces its contents.
Error ReadNumberMap(const json::Value& v, const std::string& path, std::map<std::string, double>* out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return StrictReader::TypeError(path, "object", v);
  out->clear();
  for (const json::Member& m : v.as_object()) {
    // Declared inside the loop so that each member starts unset. If the reader accepts a value
    // without producing a number, the check below refuses it, and the map never gains an entry
    // with an invented 0.
    std::optional<double> d;
    ZV_TRY_STATUS(StrictReader::Number(m.second, StrictReader::Join(path, m.first), &d));
    if (!d) return StrictReader::TypeError(StrictReader::Join(path, m.first), "number", m.second);
    (*out)[m.first] = *d;
  }
  return {};
}

}  // namespace

// A value out of range is replaced, not clamped: 30 s stays 30 s, but 31 s becomes 5 s, and so
// does 0.
std::chrono::nanoseconds RunTimeout(std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::nanoseconds(1) || timeout > std::chrono::seconds(30)) return std::chrono::seconds(5);
  return timeout;
}

// The lambda holds a reference, so the service must outlive every copy of the returned Decider.
Decider ServiceDecider(const Service& service) {
  return [&service](const ctx::Context& ctx, const Request& request) { return service.Decide(ctx, request); };
}

// Checks member types only; whether the filled members suit the answer's kind is not examined
// here.
Error ReadAnswer(const json::Value& v, const std::string& path, Answer* out) {
  return StrictReader::Object(
      v, path,
      {Field{"kind", [out](const json::Value& e, const std::string& p) { return StrictReader::String(e, p, &out->Kind); }},
       Field{"choice",
             [out](const json::Value& e, const std::string& p) { return StrictReader::String(e, p, &out->Choice); }},
       Field{"probability_true",
             [out](const json::Value& e, const std::string& p) {
               return StrictReader::Number(e, p, &out->ProbabilityTrue);
             }},
       Field{"score",
             [out](const json::Value& e, const std::string& p) { return StrictReader::Number(e, p, &out->Score); }},
       Field{"confidence",
             [out](const json::Value& e, const std::string& p) {
               return StrictReader::Number(e, p, &out->Confidence);
             }},
       Field{"probabilities",
             [out](const json::Value& e, const std::string& p) { return ReadNumberMap(e, p, &out->Probabilities); }},
       Field{"rubric", [out](const json::Value& e, const std::string& p) {
               return StrictReader::StringList(e, p, &out->Rubric);
             }}});
}

Error ReadUsage(const json::Value& v, const std::string& path, Usage* out) {
  return StrictReader::Object(
      v, path,
      {Field{"input_tokens",
             [out](const json::Value& e, const std::string& p) { return StrictReader::Int(e, p, &out->InputTokens); }},
       Field{"output_tokens", [out](const json::Value& e, const std::string& p) {
               return StrictReader::Int(e, p, &out->OutputTokens);
             }}});
}

Error ReadProvenance(const json::Value& v, const std::string& path, Provenance* out) {
  return StrictReader::Object(
      v, path,
      {Field{"request_digest",
             [out](const json::Value& e, const std::string& p) {
               return StrictReader::String(e, p, &out->RequestDigest);
             }},
       Field{"question_count",
             [out](const json::Value& e, const std::string& p) {
               // Starts from the present count, so a read that succeeds without storing a number
               // leaves the field unchanged.
               int64_t n = out->QuestionCount;
               ZV_TRY_STATUS(StrictReader::Int(e, p, &n));
               // Checked before the cast to int: 2147483648 is reported as a type error instead of
               // being narrowed to another number.
               if (n < INT32_MIN || n > INT32_MAX) return StrictReader::TypeError(p, "integer", e);
               out->QuestionCount = static_cast<int>(n);
               return Error();
             }},
       Field{"provider_attempted",
             [out](const json::Value& e, const std::string& p) {
               return StrictReader::Bool(e, p, &out->ProviderAttempted);
             }},
       Field{"provider",
             [out](const json::Value& e, const std::string& p) { return StrictReader::String(e, p, &out->Provider); }},
       Field{"requested_model",
             [out](const json::Value& e, const std::string& p) {
               return StrictReader::String(e, p, &out->RequestedModel);
             }},
       Field{"resolved_model",
             [out](const json::Value& e, const std::string& p) {
               return StrictReader::String(e, p, &out->ResolvedModel);
             }},
       Field{"latency_ms",
             [out](const json::Value& e, const std::string& p) { return StrictReader::Int(e, p, &out->LatencyMS); }},
       Field{"usage", [out](const json::Value& e, const std::string& p) {
               if (e.is_null()) return Error();
               // Read into a local first, so out->Usage is assigned only after the whole object
               // was accepted. A null leaves it untouched.
               Usage u;
               ZV_TRY_STATUS(ReadUsage(e, p, &u));
               out->Usage = u;
               return Error();
             }}});
}

Error ReadResult(const json::Value& v, const std::string& path, DecisionResult* out) {
  return StrictReader::Object(
      v, path,
      {Field{"status",
             [out](const json::Value& e, const std::string& p) { return StrictReader::String(e, p, &out->Status); }},
       Field{"answers",
             [out](const json::Value& e, const std::string& p) {
               if (e.is_null()) return Error();
               if (!e.is_object()) return StrictReader::TypeError(p, "object", e);
               // Cleared only once the value is known to be an object; the answers then come from
               // this record alone.
               out->Answers.clear();
               for (const json::Member& m : e.as_object()) {
                 // A fresh Answer for each member keeps fields of one answer from showing up in
                 // the next.
                 Answer a;
                 ZV_TRY_STATUS(ReadAnswer(m.second, StrictReader::Join(p, m.first), &a));
                 out->Answers[m.first] = std::move(a);
               }
               return Error();
             }},
       Field{"fallback_reason",
             [out](const json::Value& e, const std::string& p) {
               return StrictReader::String(e, p, &out->FallbackReason);
             }},
       Field{"provenance", [out](const json::Value& e, const std::string& p) {
               return ReadProvenance(e, p, &out->Provenance);
             }}});
}

// Known secrets are replaced before the general redactor runs, while the text still holds them in
// their original form. Order matters when one secret contains another, and the longer belongs
// first: with "abcdef" ahead of "abc", the text "abcdef" becomes "[redacted]" as a whole.
std::string ScrubText(std::string_view text, const std::vector<std::string>& secrets) {
  std::string s(text);
  for (const std::string& secret : secrets) {
    // An empty entry identifies nothing to hide, and as a search text it has no meaningful match.
    if (!secret.empty()) s = strutil::ReplaceAll(s, secret, "[redacted]");
  }
  return RedactText(s, "");
}

// The digest covers the encoded text, so the same members in another order give another digest.
// Digests are comparable only between values built in the same way.
std::string DigestOfJSON(const json::Value& v) { return digest::Sha256Hex(CompactJSON(v)); }

}  // namespace zv::semanticdecision

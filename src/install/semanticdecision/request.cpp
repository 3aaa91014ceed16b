/*
 * Brings a decision request into a bounded, redacted form, writes requests and answers as JSON,
 * and checks answers against the questions asked. PrepareRequest runs Normalize, which decodes the
 * state strictly, rebuilds it without sensitive members and checks each question, and then
 * measures the compact JSON of the whole. RequestDigest hashes that same compact form, so requests
 * that differ just in state layout share a digest once both have been normalized. StrictReader
 * serves the step before: it copies decoded JSON into a caller's record and reports a failure with
 * its dotted path.
 */
#include "install/semanticdecision/request.h"

#include <cmath>
#include <set>
#include <utility>

#include <re2/re2.h>

#include "base/strutil/strutil.h"
#include "platform/diagnostics/redact.h"
#include "platform/digest/sha256.h"

namespace zv::semanticdecision {
namespace {

// Counted from the root at depth 0: a number inside 32 nested arrays sits at depth 32 and passes,
// inside 33 it fails.
constexpr int kMaxDepth = 32;
// In bytes, for each instruction text, rubric label and criterion description.
constexpr size_t kTextLimit = 2048;
constexpr size_t kMaxQuestions = 8;

const RE2& IdentifierPattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9_.:-]{0,63}$");
  return re;
}

// Searched anywhere in a member name, so "max_tokens" matches through "token", and "api_key" and
// "apikey" both match.
const RE2& SensitiveKeyPattern() {
  static const RE2 re("(?i)(api.?key|token|secret|password|passwd|credential|authorization|private.?key)");
  return re;
}

Error InvalidRequest() { return Error::New("invalid_request"); }

bool DepthWithin(const json::Value& v, int depth) {
  if (depth > kMaxDepth) return false;
  if (v.is_array()) {
    for (const json::Value& e : v.as_array())
      if (!DepthWithin(e, depth + 1)) return false;
  } else if (v.is_object()) {
    for (const json::Member& m : v.as_object())
      if (!DepthWithin(m.second, depth + 1)) return false;
  }
  return true;
}

// Numbers of a state read back as doubles, as every reader of the engine
// sees them; nullopt when one is outside the double range.
std::optional<json::Value> NormalizeStateValue(const json::Value& v, std::string_view credential) {
  switch (v.type()) {
    case json::Type::Null:
    case json::Type::Bool:
      return v;
    case json::Type::Number: {
      double d = 0;
      if (!v.GetDouble(&d) || !std::isfinite(d)) return std::nullopt;
      return json::Value(d);
    }
    // String values are redacted in place, whereas a member whose name is at issue is dropped
    // whole below.
    case json::Type::String:
      return json::Value(RedactText(v.as_string(), credential));
    case json::Type::Array: {
      json::Array out;
      for (const json::Value& e : v.as_array()) {
        std::optional<json::Value> n = NormalizeStateValue(e, credential);
        if (!n) return std::nullopt;
        out.push_back(std::move(*n));
      }
      return json::Value(std::move(out));
    }
    case json::Type::Object: {
      json::Object out;
      for (const json::Member& m : v.as_object()) {
        // The value under a sensitive name is skipped before it is looked at, so an out-of-range
        // number there does not make the state fail.
        if (RE2::PartialMatch(m.first, SensitiveKeyPattern())) continue;
        // A name that redaction would change is dropped, not rewritten, since two rewritten names
        // could collide. RedactText also trims, so a name with leading or trailing spaces goes
        // too.
        if (RedactText(m.first, credential) != m.first) continue;
        std::optional<json::Value> n = NormalizeStateValue(m.second, credential);
        if (!n) return std::nullopt;
        out.Set(m.first, std::move(*n));
      }
      // Sorting makes the text independent of the input's member order: {"b":1,"a":2} and
      // {"a":2,"b":1} give the same state and so the same digest.
      out.SortKeys();
      return json::Value(std::move(out));
    }
  }
  return std::nullopt;
}

// R(text) within 1..2048 bytes, the raw text at most 2048.
bool RedactBounded(const std::string& raw, std::string_view credential, std::string* out) {
  if (raw.size() > kTextLimit) return false;
  std::string r = RedactText(raw, credential);
  // Measured again because redaction can change the length: a 3-byte credential grows to the 10
  // bytes of "[redacted]", and a text of spaces trims to nothing and is refused.
  if (r.empty() || r.size() > kTextLimit) return false;
  *out = std::move(r);
  return true;
}

bool ValidProbability(const std::optional<double>& p) {
  return p.has_value() && std::isfinite(*p) && *p >= 0 && *p <= 1;
}
bool ValidProbability(double p) { return std::isfinite(p) && p >= 0 && p <= 1; }

}  // namespace

// Bytes of the state after normalization; Normalize lets the raw state be up to four times as
// long.
size_t StateLimit(std::string_view consumer) {
  return consumer == kRoutingEvalConsumer ? 65536 : 16384;
}

// Twice the state limit, which leaves room for the questions and for the escaping of the state
// inside the request.
size_t RequestLimit(std::string_view consumer) {
  return consumer == kRoutingEvalConsumer ? 131072 : 32768;
}

// One to 64 characters, the first a letter or digit. Question IDs and criteria keys must both
// pass.
bool ValidIdentifier(std::string_view text) { return RE2::FullMatch(text, IdentifierPattern()); }

bool ValidModelID(std::string_view text) {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._:/-]{0,127}$");
  return RE2::FullMatch(text, re);
}

json::Value QuestionJSON(const Question& q) {
  json::Object o;
  o.Set("id", q.ID);
  o.Set("kind", q.Kind);
  o.Set("instructions", q.Instructions);
  // Empty criteria and rubrics are left out, not written as empty values, which affects both the
  // measured size and the digest.
  if (!q.Criteria.empty()) {
    json::Object c;
    for (const auto& [k, d] : q.Criteria) c.Set(k, d);
    o.Set("criteria", std::move(c));
  }
  if (!q.Rubric.empty()) {
    json::Array r;
    for (const std::string& l : q.Rubric) r.emplace_back(l);
    o.Set("rubric", std::move(r));
  }
  return o;
}

json::Value RequestJSON(const Request& r) {
  json::Object o;
  o.Set("Consumer", r.Consumer);
  // The state goes in as a JSON string, not as nested JSON, so its quotes are escaped: the 7 bytes
  // of {"a":1} take 11 here.
  o.Set("State", r.State);
  json::Array qs;
  for (const Question& q : r.Questions) qs.push_back(QuestionJSON(q));
  // A request without questions writes null, as an unset list does.
  o.Set("Questions", r.Questions.empty() ? json::Value() : json::Value(std::move(qs)));
  return o;
}

json::Value AnswerJSON(const Answer& a) {
  json::Object o;
  o.Set("kind", a.Kind);
  if (!a.Choice.empty()) o.Set("choice", a.Choice);
  // Presence is tested, not the value, so a probability or score of 0 is still written.
  if (a.ProbabilityTrue) o.Set("probability_true", *a.ProbabilityTrue);
  if (a.Score) o.Set("score", *a.Score);
  if (a.Confidence) o.Set("confidence", *a.Confidence);
  if (!a.Probabilities.empty()) {
    json::Object p;
    for (const auto& [k, v] : a.Probabilities) p.Set(k, v);
    o.Set("probabilities", std::move(p));
  }
  if (!a.Rubric.empty()) {
    json::Array r;
    for (const std::string& l : a.Rubric) r.emplace_back(l);
    o.Set("rubric", std::move(r));
  }
  return o;
}

json::Value UsageJSON(const Usage& u) {
  return json::Object{{"input_tokens", json::Value(static_cast<long long>(u.InputTokens))},
                      {"output_tokens", json::Value(static_cast<long long>(u.OutputTokens))}};
}

std::string CompactJSON(const json::Value& v) { return json::Compact(v); }

Result<json::Value> DecodeStrict(std::string_view bytes) {
  json::DecodeOptions opts;
  opts.reject_duplicate_keys = true;
  opts.max_depth = kMaxDepth + 2;
  Result<json::Value> v = json::Decode(bytes, opts);
  // The decoder's own limit is set a little higher, and DepthWithin then applies the exact rule.
  // Bad syntax, a duplicate key and too much depth all come back as the same kSyntax failure.
  if (!v.ok() || !DepthWithin(*v, 0)) {
    return Error::Typed("invalid_json", DecodeFailure{DecodeFailure::Type::kSyntax, "", ""});
  }
  return v;
}

const DecodeFailure* DecodeFailureOf(const Error& err) { return errors::As<DecodeFailure>(err); }

// The root has an empty path, so a top-level name stands alone: "" and "groups" give "groups",
// then "id" gives "groups.id".
std::string StrictReader::Join(const std::string& path, const std::string& name) {
  return path.empty() ? name : path + "." + name;
}

Error StrictReader::TypeError(const std::string& path, const std::string& expected, const json::Value& got) {
  std::string msg = "json: cannot read " + std::string(json::TypeName(got)) + " into ";
  msg += path.empty() ? "the document" : "field " + path;
  msg += " of type " + expected;
  return Error::Typed(msg, DecodeFailure{DecodeFailure::Type::kType, path, expected});
}

// Null counts as an empty object. Members that are absent raise no error and leave their targets
// as the caller set them. Reading stops at the first failure, with earlier members already stored,
// so the record should be discarded on error.
Error StrictReader::Object(const json::Value& v, const std::string& path, const std::vector<Field>& fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(path, "object", v);
  for (const json::Member& m : v.as_object()) {
    const Field* f = nullptr;
    for (const Field& cand : fields) {
      if (cand.Name == m.first) {
        f = &cand;
        break;
      }
    }
    if (f == nullptr) {
      return Error::Typed("json: unknown field " + json::Quote(m.first, false),
                          DecodeFailure{DecodeFailure::Type::kUnknownField, Join(path, m.first), ""});
    }
    ZV_TRY_STATUS(f->Read(m.second, Join(path, m.first)));
  }
  return {};
}

Error StrictReader::String(const json::Value& v, const std::string& path, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(path, "string", v);
  *out = v.as_string();
  return {};
}

Error StrictReader::Bool(const json::Value& v, const std::string& path, bool* out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return TypeError(path, "boolean", v);
  *out = v.as_bool();
  return {};
}

Error StrictReader::Int(const json::Value& v, const std::string& path, int64_t* out) {
  if (v.is_null()) return {};
  // Read into a local first, so a failed conversion leaves the caller's value alone.
  int64_t n = 0;
  if (!v.is_number() || !v.GetInt64(&n)) return TypeError(path, "integer", v);
  *out = n;
  return {};
}

// Unlike the other readers, null clears the target here, because an optional can express "no
// value".
Error StrictReader::Number(const json::Value& v, const std::string& path, std::optional<double>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  double d = 0;
  if (!v.is_number() || !v.GetDouble(&d) || !std::isfinite(d)) return TypeError(path, "number", v);
  *out = d;
  return {};
}

Error StrictReader::StringList(const json::Value& v, const std::string& path, std::vector<std::string>* out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(path, "array of string", v);
  std::vector<std::string> list;
  for (const json::Value& e : v.as_array()) {
    if (!e.is_string() && !e.is_null()) return TypeError(path, "string", e);
    // A null element becomes an empty string and keeps its place: ["a",null] reads as "a" and "".
    // The finished list replaces the old one, and a bad element leaves the old one untouched.
    list.push_back(e.is_string() ? e.as_string() : std::string());
  }
  *out = std::move(list);
  return {};
}

Error StrictReader::List(const json::Value& v, const std::string& path, const std::string& element_type,
                         const std::function<Error(const json::Value& e, const std::string& path)>& read) {
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(path, "array of " + element_type, v);
  // Elements get the list's own path without an index, so a bad "id" in the third group is
  // reported as "groups.id".
  for (const json::Value& e : v.as_array()) ZV_TRY_STATUS(read(e, path));
  return {};
}

std::string RedactText(std::string_view text, std::string_view credential) {
  std::string s(text);
  // The literal credential is replaced before trimming and the general rules, which could
  // otherwise alter part of it and defeat the exact match. The guard skips the search when no
  // credential is given.
  if (!credential.empty()) s = strutil::ReplaceAll(s, credential, "[redacted]");
  s = std::string(strutil::TrimSpace(s));
  diagnostics::RedactionOptions opts;
  opts.RedactEmails = true;
  opts.RedactPaths = true;
  return diagnostics::RedactSecrets(s, opts);
}

Result<Request> Normalize(const Request& r, std::string_view credential) {
  const size_t limit = StateLimit(r.Consumer);
  // Bounds the parsing work while allowing for whitespace and dropped members that normalization
  // removes: 65536 bytes for a limit of 16384.
  if (r.State.size() > 4 * limit) return InvalidRequest();
  if (r.Questions.empty() || r.Questions.size() > kMaxQuestions) return InvalidRequest();

  Request out;
  out.Consumer = r.Consumer;
  std::optional<json::Value> normalized;
  // A state that is not strict JSON, or holds a number outside the double range, is not refused:
  // it is redacted as plain text and must then meet the same size limit.
  if (Result<json::Value> doc = DecodeStrict(r.State); doc.ok()) normalized = NormalizeStateValue(*doc, credential);
  out.State = normalized ? CompactJSON(*normalized) : RedactText(r.State, credential);
  if (out.State.empty() || out.State.size() > limit) return InvalidRequest();

  const size_t max_criteria = r.Consumer == kRoutingEvalConsumer ? 128 : 16;
  std::set<std::string> seen;
  for (const Question& q : r.Questions) {
    // The insert fails on a repeated ID; answers are looked up by ID, so two questions may not
    // share one.
    if (!ValidIdentifier(q.ID) || !seen.insert(q.ID).second) return InvalidRequest();
    Question p;
    p.ID = q.ID;
    p.Kind = q.Kind;
    if (!RedactBounded(q.Instructions, credential, &p.Instructions)) return InvalidRequest();
    if (q.Kind == kKindScore) {
      // A score question has 2 to 10 ordered labels and no criteria; boolean and choice questions
      // have criteria and no rubric.
      if (!q.Criteria.empty() || q.Rubric.size() < 2 || q.Rubric.size() > 10) return InvalidRequest();
      for (const std::string& label : q.Rubric) {
        std::string l;
        if (!RedactBounded(label, credential, &l)) return InvalidRequest();
        p.Rubric.push_back(std::move(l));
      }
    } else if (q.Kind == kKindBoolean || q.Kind == kKindChoice) {
      if (!q.Rubric.empty() || q.Criteria.empty() || q.Criteria.size() > max_criteria) return InvalidRequest();
      // The keys must be exactly "true" and "false"; with the size fixed at 2, finding both rules
      // out others.
      if (q.Kind == kKindBoolean &&
          (q.Criteria.size() != 2 || !q.Criteria.count("true") || !q.Criteria.count("false"))) {
        return InvalidRequest();
      }
      for (const auto& [key, desc] : q.Criteria) {
        if (!ValidIdentifier(key)) return InvalidRequest();
        std::string d;
        if (!RedactBounded(desc, credential, &d)) return InvalidRequest();
        p.Criteria.emplace(key, std::move(d));
      }
    } else {
      return InvalidRequest();
    }
    out.Questions.push_back(std::move(p));
  }
  return out;
}

// Measures the escaped compact form, so a state within its own limit can still make the request
// too large.
bool WithinSizeLimit(const Request& r) { return CompactJSON(RequestJSON(r)).size() <= RequestLimit(r.Consumer); }

Result<Request> PrepareRequest(const Request& r) {
  // With an empty credential just the general redaction rules apply. Size is checked on the
  // normalized request and has its own error, apart from invalid_request.
  ZV_ASSIGN_OR_RETURN(Request p, Normalize(r, ""));
  if (!WithinSizeLimit(p)) return Error::New("request_too_large");
  return p;
}

// Returns the normalized request, not the caller's input, so callers should go on with the result.
Result<Request> ValidateRequest(const Request& r) { return PrepareRequest(r); }

std::string RequestDigest(const Request& r) { return digest::Sha256Hex(CompactJSON(RequestJSON(r))); }

bool ValidateAnswers(const Request& r, std::string_view /*model*/, const Answers& answers,
                     const std::optional<Usage>& usage) {
  // Equal counts plus a match for each question's ID leave no room for extra answers, provided the
  // request's IDs are unique, as Normalize ensures.
  if (answers.size() != r.Questions.size()) return false;
  if (usage && (usage->InputTokens < 0 || usage->OutputTokens < 0)) return false;
  constexpr double kTolerance = 0.001;
  for (const Question& q : r.Questions) {
    auto it = answers.find(q.ID);
    if (it == answers.end()) return false;
    const Answer& a = it->second;
    if (a.Kind != q.Kind) return false;
    if (q.Kind == kKindBoolean) {
      if (!ValidProbability(a.ProbabilityTrue)) return false;
      if (a.Confidence || a.Score || !a.Choice.empty() || !a.Probabilities.empty() || !a.Rubric.empty())
        return false;
      // A boolean answer has a single probability and no distribution, so it must skip the sum
      // check at the end of the loop.
      continue;
    }
    if (a.ProbabilityTrue || !ValidProbability(a.Confidence)) return false;
    double sum = 0;
    if (q.Kind == kKindScore) {
      // Labels are compared exactly and in order, so the request must hold them in the form in
      // which they were asked.
      if (a.Rubric != q.Rubric || !a.Choice.empty()) return false;
      if (a.Probabilities.size() != q.Rubric.size()) return false;
      double expected = 0;
      for (size_t i = 0; i < q.Rubric.size(); ++i) {
        // Probabilities are keyed by the label's position as text, "0" upwards.
        auto p = a.Probabilities.find(std::to_string(i));
        if (p == a.Probabilities.end() || !ValidProbability(p->second)) return false;
        expected += static_cast<double>(i) * p->second;
        sum += p->second;
      }
      // The score must be the mean position under the probabilities: 0.2, 0.5 and 0.3 give 0*0.2 +
      // 1*0.5 + 2*0.3 = 1.1, so 1.1005 passes and 1.2 fails.
      if (!a.Score || !std::isfinite(*a.Score) || *a.Score < 0 ||
          *a.Score > static_cast<double>(q.Rubric.size() - 1) || std::fabs(*a.Score - expected) > kTolerance) {
        return false;
      }
    } else if (q.Kind == kKindChoice) {
      if (!a.Rubric.empty() || a.Score) return false;
      if (a.Probabilities.size() != q.Criteria.size()) return false;
      for (const auto& [key, desc] : q.Criteria) {
        auto p = a.Probabilities.find(key);
        if (p == a.Probabilities.end() || !ValidProbability(p->second)) return false;
        sum += p->second;
      }
      auto chosen = a.Probabilities.find(a.Choice);
      if (chosen == a.Probabilities.end()) return false;
      // The choice must have the highest probability, but ties are accepted: with 0.4, 0.4 and
      // 0.2, either of the first two may be chosen.
      for (const auto& [key, p] : a.Probabilities)
        if (p > chosen->second) return false;
    } else {
      return false;
    }
    // Allows for rounding: a sum of 0.9995 passes, 0.998 does not.
    if (std::fabs(sum - 1) > kTolerance) return false;
  }
  return true;
}

}  // namespace zv::semanticdecision

// The typed decision request and its answers, and the checks around them.
//
// A consumer asks one to eight typed questions (boolean, score, choice)
// about a bounded state text. Before any provider sees a request it is
// prepared: the state is bounded, JSON states lose their sensitive members
// and are rewritten in one compact form, and every text is redacted (the
// provider credential, known token shapes, e-mail addresses, local paths).
// The prepared request has a size limit and a digest over its JSON form,
// which recorded answers are bound to. A provider's answers are accepted
// only when they fit the questions exactly (ValidateAnswers).
//
// DecodeStrict is the one strict JSON reader of the decision engine: one
// document, no repeated key, at most 32 levels of nesting; the typed reads
// built on it (StrictReader) refuse members a record does not define. All
// functions here are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::semanticdecision {

// "boolean", "score" or "choice"; any other text is carried and refused by
// preparation.
using Kind = std::string;
inline constexpr std::string_view kKindBoolean = "boolean";
inline constexpr std::string_view kKindScore = "score";
inline constexpr std::string_view kKindChoice = "choice";

struct Question {
  std::string ID;
  ::zv::semanticdecision::Kind Kind;
  std::string Instructions;
  std::map<std::string, std::string> Criteria;  // option key to description
  std::vector<std::string> Rubric;              // score labels, lowest first
};

struct Request {
  std::string Consumer;
  std::string State;
  std::vector<Question> Questions;
};

struct Answer {
  ::zv::semanticdecision::Kind Kind;
  std::string Choice;
  std::optional<double> ProbabilityTrue;
  std::optional<double> Score;
  std::optional<double> Confidence;
  std::map<std::string, double> Probabilities;
  std::vector<std::string> Rubric;
};

struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
};

using Answers = std::map<std::string, Answer>;

// The consumer whose states and catalogues are four times larger.
inline constexpr std::string_view kRoutingEvalConsumer = "skill-routing-eval";

// The prepared state's limit L for a consumer (raw state: 4 × L).
size_t StateLimit(std::string_view consumer);
// The limit of a prepared request's JSON form.
size_t RequestLimit(std::string_view consumer);

// Identifier rule of question ids, option keys and provider ids.
bool ValidIdentifier(std::string_view text);
// Model-id rule: 1 to 128 characters, letters, digits and "._:/-".
bool ValidModelID(std::string_view text);

// JSON forms (members in declared order, empty optional members left out).
json::Value QuestionJSON(const Question& q);
json::Value RequestJSON(const Request& r);
json::Value AnswerJSON(const Answer& a);
json::Value UsageJSON(const Usage& u);

// The compact form every digest and size limit is taken over: no white
// space, map keys in byte order, "<", ">", "&", U+2028 and U+2029 escaped,
// invalid UTF-8 as U+FFFD, numbers in their shortest round-trip text.
std::string CompactJSON(const json::Value& v);

// Strict first pass: one document, no repeated key in an object, no value
// deeper than 32 levels below the top. Fails with "invalid_json".
Result<json::Value> DecodeStrict(std::string_view bytes);

// What a typed read reports. A type error names the dotted member path
// (array positions left out; empty for the whole document) and the type
// expected there; an unknown member gives the message
// `json: unknown field "name"`.
struct DecodeFailure {
  enum class Type { kSyntax, kUnknownField, kType };
  Type What = Type::kSyntax;
  std::string Path;
  std::string Expected;
};
// The failure record behind an error of a typed read, or nullptr.
const DecodeFailure* DecodeFailureOf(const Error& err);

// Typed reads over a decoded value. Null leaves the target as it is, like
// an absent member; every other mismatch is a type error at the path.
class StrictReader {
 public:
  using FieldFn = std::function<Error(const json::Value& v, const std::string& path)>;
  struct Field {
    std::string Name;
    FieldFn Read;
  };
  static Error Object(const json::Value& v, const std::string& path, const std::vector<Field>& fields);
  static Error String(const json::Value& v, const std::string& path, std::string* out);
  static Error Bool(const json::Value& v, const std::string& path, bool* out);
  static Error Int(const json::Value& v, const std::string& path, int64_t* out);
  static Error Number(const json::Value& v, const std::string& path, std::optional<double>* out);
  static Error StringList(const json::Value& v, const std::string& path, std::vector<std::string>* out);
  // Reads each element with read (the path stays the list's own).
  static Error List(const json::Value& v, const std::string& path, const std::string& element_type,
                    const std::function<Error(const json::Value& e, const std::string& path)>& read);
  static Error TypeError(const std::string& path, const std::string& expected, const json::Value& got);
  static std::string Join(const std::string& path, const std::string& name);
};

// Redaction of one text: the credential (when not empty) becomes
// "[redacted]", surrounding white space goes, then the diagnostics
// redactor masks token shapes, e-mail addresses and local paths.
std::string RedactText(std::string_view text, std::string_view credential);

// Bounds and redacts a request with the credential as the text to redact.
// Fails with "invalid_request" (no detail).
Result<Request> Normalize(const Request& r, std::string_view credential);
// Normalize with no credential plus the size limit; "invalid_request" or
// "request_too_large". ValidateRequest is the same operation.
Result<Request> PrepareRequest(const Request& r);
Result<Request> ValidateRequest(const Request& r);
// The JSON form of r is within its consumer's limit.
bool WithinSizeLimit(const Request& r);

// 64 lower-case hex digits of SHA-256 over the request's JSON form.
std::string RequestDigest(const Request& r);

// Whether answers and the optional usage fit the request's questions. The
// model is not examined here.
bool ValidateAnswers(const Request& r, std::string_view model, const Answers& answers,
                     const std::optional<Usage>& usage);

}  // namespace zv::semanticdecision

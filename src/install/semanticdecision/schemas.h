// Consumer schemas and located request errors.
//
// Six consumers can be driven from a request file: domain-routing,
// e2e-classification, fix-complexity, orchestration-risk,
// skill-routing-eval and test-impact. Each has a schema: the shape of its
// state, every state field with its JSON type and a rule written for
// people, and the legacy answer keys under which a request file carries
// the program's own decision for comparison. The help of the decision
// command prints them; the profile builders use them to turn a bad state
// into a RequestError that says where the fault is, what would be
// accepted, and how to put it right (two remediation steps).
//
// Schemas are rebuilt on every call from fixed tables filled once, so
// every operation here is safe from several tasks.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::semanticdecision {

struct FieldSchema {
  std::string Path;
  std::string Type;
  std::string Rule;  // empty: none
};

struct LegacySchema {
  std::string Key;
  std::string Allowed;
};

struct ConsumerSchema {
  std::string Consumer;
  std::string Shape;  // "object" or "array of 1 to 8 objects"
  std::vector<FieldSchema> State;
  std::vector<LegacySchema> Legacy;

  // The key to report and its allowed answers.
  std::pair<std::string, std::string> LegacyFor(std::string_view key) const;
  // The schema path for a reader's dotted member path (catalog.id gives
  // catalog[].id), or the member path itself when no field has it.
  std::string PathFor(std::string_view member_path) const;
  // The field's type and rule, its type alone, or the shape.
  std::string ExpectedFor(std::string_view field_path) const;
};

json::Value ConsumerSchemaJSON(const ConsumerSchema& s);

// The six schemas in the order above.
std::vector<ConsumerSchema> DecisionSchemas();
// The consumer's schema and true; for another name a schema with only the
// name and the shape "object", and false.
std::pair<ConsumerSchema, bool> SchemaFor(std::string_view consumer);

// "one of domain-routing|e2e-classification|...".
std::string ConsumerList();

struct RequestError {
  std::string Reason;
  std::string Location;
  std::string Expected;

  // The problem sentence, then the help line.
  std::string Message() const;
  // The reason and the two steps: what to set, then the help line.
  errors::Remediation RemediationInfo() const;
};

// The RequestError as an Error (message, remediation, payload).
Error ToError(const RequestError& e);
// The RequestError behind err, or nullptr.
const RequestError* RequestErrorOf(const Error& err);

// "state" followed by the path (with a "." unless it starts with "[").
std::string StateLocation(std::string_view field_path);

// Strict read of a state into the consumer's record by read; failures
// become located RequestErrors.
Error DecodeState(std::string_view consumer, std::string_view bytes,
                  const std::function<Error(const json::Value& v)>& read);
// A decision_field_value error at the field.
Error FieldError(std::string_view consumer, std::string_view field_path);

}  // namespace zv::semanticdecision

// A JSON Schema (draft-07) validator for the keywords zv's own schemas use.
//
// Compile refuses a schema that uses a keyword outside the supported set,
// so a schema can never silently rely on a check that is not made.
// Supported: type (a name or a list), enum, const, properties,
// patternProperties, additionalProperties, propertyNames, required,
// minProperties, maxProperties, items (one schema or a list),
// additionalItems, minItems, maxItems, uniqueItems, contains, minimum,
// maximum, exclusiveMinimum, exclusiveMaximum, multipleOf, minLength,
// maxLength, pattern, allOf, anyOf, oneOf, not, if/then/else, $ref to
// "#..." JSON pointers within the schema, and the annotations $schema, $id,
// $comment, title, description, default, examples, definitions (and its
// 2020-12 name $defs, so "#/$defs/x" resolves), format (not checked) and
// readOnly/writeOnly.
//
// Patterns are RE2 expressions (linear time); a string longer than the
// size limit is refused before any pattern runs.
//
// Messages name the place in the document first, in dotted form
// ("usage_limits.refresh_interval_seconds is 10, below the minimum 30"), and
// never contain ": ", so callers may prefix them freely.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::jsonschema {

struct Options {
  // Strings longer than this many bytes fail validation without being
  // matched; 0 means no limit.
  size_t max_string_bytes = 64 * 1024;
};

struct Violation {
  // Where in the document: JSON pointer ("/hooks/Simplify_Gate") and the
  // same as path segments (array indices in decimal).
  std::string pointer;
  std::vector<std::string> path;
  // The keyword that failed ("type", "additionalProperties", ...).
  std::string keyword;
  std::string message;
};

class Schema {
 public:
  // Compiles a schema document. Errors read
  // "jsonschema: <where in the schema>: <what is wrong>".
  static Result<Schema> Compile(const json::Value& schema, const Options& opts = {});

  // All violations, in document order (empty when the document is valid).
  // For anyOf/oneOf/not and if/then, one violation stands for the failed
  // alternative.
  std::vector<Violation> Validate(const json::Value& doc) const;
  // The first violation as an error ("<message>"), or no error.
  Error Check(const json::Value& doc) const;

  Schema(Schema&&) noexcept;
  Schema& operator=(Schema&&) noexcept;
  ~Schema();

 private:
  struct Impl;
  explicit Schema(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::jsonschema

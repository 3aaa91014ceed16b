/*
 * Pins down what the schema compiler accepts and the exact wording of what the validator reports.
 * Text is decoded to a JSON value, compiled into a Schema, and documents are run against it, with
 * the messages gathered in the order Validate returns them. One large schema serves the tests of
 * valid documents, messages, pointers and length limits; the others bring small schemas of their
 * own. The wording is compared literally, so a changed message needs a changed table here.
 */
#include "platform/jsonschema/jsonschema.h"

#include <gtest/gtest.h>

namespace zv::jsonschema {
namespace {

// Uses EXPECT because ASSERT returns without a value and does not fit a function that returns one.
// On bad text the failure is recorded and a default Value lets the test go on.
json::Value J(std::string_view text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

Schema MustCompile(std::string_view text, const Options& opts = {}) {
  auto s = Schema::Compile(J(text), opts);
  // The message is built only when the check fails, so error() is not called on a good result.
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return std::move(s).value();
}

std::vector<std::string> Messages(const Schema& s, std::string_view doc) {
  std::vector<std::string> out;
  for (const Violation& v : s.Validate(J(doc))) out.push_back(v.message);
  return out;
}

// The properties are independent and optional, so a document can break one rule at a time and get
// a single message. In this raw string the pattern's double backslash is JSON's own escape and
// decodes to \S.
const char kSchema[] = R"({
  "type": "object",
  "additionalProperties": false,
  "definitions": {"model": {"type": "string", "minLength": 1, "pattern": "^\\S+$"}},
  "properties": {
    "name": {"type": "string", "maxLength": 5},
    "level": {"type": "integer", "minimum": -1, "maximum": 5},
    "ratio": {"type": "number", "exclusiveMinimum": 0, "multipleOf": 0.5},
    "channel": {"enum": ["stable", "beta"]},
    "root": {"type": ["string", "null"]},
    "hooks": {"type": "object", "propertyNames": {"pattern": "^[a-z0-9]+(?:-[a-z0-9]+)*$"},
              "additionalProperties": {"type": "boolean"}},
    "tags": {"type": "array", "items": {"type": "string"}, "uniqueItems": true, "maxItems": 3},
    "agent": {"type": "object", "additionalProperties": false, "minProperties": 1,
              "properties": {"model": {"$ref": "#/definitions/model"}}},
    "sd": {"type": "object",
           "properties": {"provider": {"type": "string"}, "model": {"type": "string"}},
           "if": {"required": ["provider"], "properties": {"provider": {"const": "cloudflare"}}},
           "then": {"properties": {"model": {"enum": ["clef", "clef-flash"]}}}},
    "url": {"anyOf": [{"pattern": "^https://"}, {"pattern": "^http://localhost"}]},
    "fixed": {"const": 3},
    "req": {"type": "object", "required": ["id"]}
  }
})";

TEST(JSONSchema, ValidDocumentsPass) {
  Schema s = MustCompile(kSchema);
  // With no "required" at the top level, an empty object breaks nothing.
  EXPECT_TRUE(s.Validate(J(R"({})")).empty());
  // Several values sit on a limit or test equality: level 5 equals its inclusive maximum, ratio
  // 1.5 is three times 0.5, and 3.0 equals the constant 3.
  EXPECT_TRUE(s.Validate(J(R"({"name": "abc", "level": 5, "ratio": 1.5, "channel": "beta",
      "root": null, "hooks": {"simplify-gate": true}, "tags": ["a", "b"],
      "agent": {"model": "gpt-5"}, "sd": {"provider": "cloudflare", "model": "clef"},
      "url": "http://localhost:8080", "fixed": 3.0, "req": {"id": 1}})"))
                  .empty());
  // Draft-07 counts 30.0 as an integer.
  EXPECT_TRUE(s.Validate(J(R"({"level": 3.0})")).empty());
}

TEST(JSONSchema, MessagesNameThePlaceFirst) {
  Schema s = MustCompile(kSchema);
  // The inputs are picked so that no second rule fires. A ratio of 0 is a multiple of 0.5 and
  // breaks just the exclusive minimum, while 0.7 is above 0 but is 1.4 times 0.5. The name 5
  // breaks its type, and maxLength says nothing about a number.
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"({"opted_in": true})", "opted_in is not an allowed key"},
      {R"({"name": 5})", "name must be a string, not an integer"},
      {R"({"name": "toolong"})", "name must be at most 5 characters long"},
      {R"({"level": 10})", "level is 10, above the maximum 5"},
      {R"({"level": -2})", "level is -2, below the minimum -1"},
      {R"({"level": 1.5})", "level must be an integer, not a number"},
      {R"({"ratio": 0})", "ratio is 0; it must be above 0"},
      {R"({"ratio": 0.7})", "ratio is 0.7, not a multiple of 0.5"},
      {R"({"channel": "nightly"})", R"(channel must be one of "stable", "beta"; got "nightly")"},
      {R"({"root": 1})", "root must be a string or null, not an integer"},
      {R"({"hooks": {"Simplify_Gate": true}})",
       R"(hooks key "Simplify_Gate" does not match the pattern ^[a-z0-9]+(?:-[a-z0-9]+)*$)"},
      {R"({"hooks": {"gate": "no"}})", "hooks.gate must be a boolean, not a string"},
      {R"({"tags": ["a", "a"]})", R"(tags holds "a" more than once)"},
      {R"({"tags": ["a", 2]})", "tags[1] must be a string, not an integer"},
      {R"({"tags": ["a", "b", "c", "d"]})", "tags must have at most 3 items"},
      {R"({"agent": {}})", "agent must have at least 1 member"},
      {R"({"agent": {"model": "a b"}})", R"(agent.model "a b" does not match the pattern ^\S+$)"},
      {R"({"sd": {"provider": "cloudflare", "model": "llama-3"}})",
       R"(sd.model must be one of "clef", "clef-flash"; got "llama-3")"},
      {R"({"url": "ftp://x"})", "url matches none of the allowed forms"},
      {R"({"fixed": 4})", "fixed must be 3"},
      {R"({"req": {}})", R"(req is missing "id")"},
      {R"([1])", "the document must be a mapping, not a list"},
  };
  for (const Case& c : cases) {
    auto got = Messages(s, c.doc);
    // Exactly one message is wanted: a value of the wrong type must not draw further complaints
    // from the other keywords. ASSERT also guards the access to got[0].
    ASSERT_EQ(got.size(), 1u) << c.doc;
    EXPECT_EQ(got[0], c.want) << c.doc;
    EXPECT_EQ(got[0].find(": "), std::string::npos) << "messages never hold \": \"";
  }
  // The same model passes with another provider.
  EXPECT_TRUE(Messages(s, R"({"sd": {"provider": "openrouter", "model": "llama-3"}})").empty());
}

TEST(JSONSchema, ViolationsCarryPointers) {
  Schema s = MustCompile(kSchema);
  // Three separate faults: the key "a/b" fails the name pattern though its value is a boolean, the
  // key "ok" is well formed but holds a number, and the tag is not a string.
  auto v = s.Validate(J(R"({"hooks": {"a/b": true, "ok": 1}, "tags": [1]})"));
  ASSERT_EQ(v.size(), 3u);
  // A slash inside a key is written ~1 in a JSON Pointer, so it is not read as a step between
  // levels.
  EXPECT_EQ(v[0].pointer, "/hooks/a~1b");
  EXPECT_EQ(v[0].keyword, "pattern");
  EXPECT_EQ(v[1].pointer, "/hooks/ok");
  EXPECT_EQ(v[1].keyword, "type");
  EXPECT_EQ(v[2].pointer, "/tags/0");
  // The path holds the same place as separate steps, with the list index as the text "0". The
  // message writes it as tags[0].
  EXPECT_EQ((v[2].path), (std::vector<std::string>{"tags", "0"}));
  EXPECT_EQ(s.Check(J(R"({"tags": [1]})")).Message(), "tags[0] must be a string, not an integer");
  // Check gives an error that tests as false when the document has no violations.
  EXPECT_FALSE(s.Check(J("{}")));
}

TEST(JSONSchema, LongValuesAreRefusedBeforeAnyPattern) {
  // The value of 5000 bytes would satisfy the pattern, so the single message can come only from
  // the 1000-byte limit.
  Schema s = MustCompile(kSchema, Options{.max_string_bytes = 1000});
  std::string long_model(5000, 'x');
  auto got = Messages(s, R"({"agent": {"model": ")" + long_model + R"("}})");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "agent.model is longer than the limit of 1000 bytes");
  // With the default limit a long value is matched in linear time.
  Schema big = MustCompile(kSchema);
  // Well over the small limit used above, yet accepted: the default limit must leave room for
  // 60000 bytes.
  std::string huge(60000, 'y');
  EXPECT_TRUE(Messages(big, R"({"agent": {"model": ")" + huge + R"("}})").empty());
}

TEST(JSONSchema, CompileRefusesWhatItCannotCheck) {
  // Each message starts with the place in the schema, "#" for the root or a pointer such as
  // #/properties/a. The pattern case needs the raw-string delimiter j because its text contains a
  // parenthesis followed by a quote, which would end a plain raw string early.
  struct Case {
    const char* schema;
    const char* want;
  } cases[] = {
      {R"({"type": "object", "dependencies": {}})",
       R"(jsonschema: #: keyword "dependencies" is not supported)"},
      {R"j({"properties": {"a": {"pattern": "(?=x)"}}})j",
       "jsonschema: #/properties/a: pattern \"(?=x)\" does not compile"},
      {R"({"$ref": "#/definitions/missing"})",
       "jsonschema: #: reference \"#/definitions/missing\" names no schema"},
      {R"({"$ref": "other.json"})",
       "jsonschema: #: only references within the schema (\"#...\") are supported"},
      {R"({"type": "text"})", "jsonschema: #: unknown type \"text\""},
      {R"({"minLength": -1})", "jsonschema: #: minLength must be a non-negative integer"},
      {R"(5)", "jsonschema: #: a schema must be an object or a boolean"},
  };
  for (const Case& c : cases) {
    auto s = Schema::Compile(J(c.schema));
    ASSERT_FALSE(s.ok()) << c.schema;
    // Compares only as many characters as the expected text has, so a message may carry further
    // detail after it, such as the reason a pattern was refused.
    EXPECT_EQ(s.error().Message().substr(0, std::string(c.want).size()), c.want);
  }
}

TEST(JSONSchema, BooleanSchemasAndCombinators) {
  // The schema false refuses any value and true accepts any.
  Schema s = MustCompile(R"({"properties": {"never": false, "any": true,
      "one": {"oneOf": [{"type": "integer"}, {"minimum": 0}]},
      "nope": {"not": {"type": "string"}}}})");
  EXPECT_EQ(Messages(s, R"({"never": 1})"), std::vector<std::string>{"never is not allowed here"});
  EXPECT_TRUE(Messages(s, R"({"any": [1]})").empty());
  // oneOf wants exactly one match. -1 is an integer but lies below 0, so one form fits; 1 fits
  // both forms and is refused in the next check.
  EXPECT_TRUE(Messages(s, R"({"one": -1})").empty());
  EXPECT_EQ(Messages(s, R"({"one": 1})"),
            std::vector<std::string>{"one matches more than one of the allowed forms"});
  EXPECT_EQ(Messages(s, R"({"nope": "x"})"),
            std::vector<std::string>{"nope has a form that is not allowed"});
}

// The 2020-12 dialect keeps its named sub-schemas under $defs: a reference
// into it resolves like one into definitions, and a missing name is still
// refused when the schema is compiled.
TEST(JSONSchema, DefsIsASecondNameOfDefinitions) {
  Schema s = MustCompile(R"({"$schema": "https://json-schema.org/draft/2020-12/schema",
      "$defs": {"id": {"type": "string", "pattern": "^[a-z]+$"}},
      "properties": {"rules": {"type": "array", "items": {"$ref": "#/$defs/id"}}}})");
  EXPECT_TRUE(Messages(s, R"({"rules": ["ab", "c"]})").empty());
  // The first item passes, so the message has to name index 1, where the capital letter falls
  // outside a-z.
  auto got = Messages(s, R"({"rules": ["ab", "C"]})");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "rules[1] \"C\" does not match the pattern ^[a-z]+$");
  // The $defs object is present but empty, so it is the name that cannot be found, not the
  // section.
  auto missing = Schema::Compile(J(R"({"$defs": {}, "$ref": "#/$defs/none"})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("names no schema"), std::string::npos);
}

}  // namespace
}  // namespace zv::jsonschema

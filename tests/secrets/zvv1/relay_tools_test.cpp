/*
 * Checks the arguments and results of relay tools against the shape each tool allows.
 * ValidateToolArgs and ValidateToolResult take the tool's name and a pointer to a JSON value, and
 * the name selects the rules. Each table row pairs a tool and a value with the exact outcome text,
 * and the helpers build the nested values the rows share.
 */
#include "secrets/zvv1/relay_tools.h"

#include <gtest/gtest.h>

#include <string>

#include "secrets/zvv1/input.h"
#include "secrets/zvv1/zvv1_test_util.h"

namespace zv::zvv1 {
namespace {

using testutil::Fill;
using testutil::Outcome;

// Gives a braced list a definite element type, so that a row can write an array inside an Object.
Value arr(std::initializer_list<Value> items) { return Array(items); }

// One entry of a run tool's "env", pairing a variable with a secret's name. The default name lets
// most rows vary only the variable.
Value env(const std::string& var, const std::string& name = "TOKEN_SECRET") {
  return Object{{"var", var}, {"name", name}};
}

// Builds a seal with fields of accepted lengths and filler content; the argument checks pass it
// without opening it. The argument picks the request the seal claims: 1 matches the ID used by the
// tests below, and 7 names a different request.
Value inputSeal(int request_byte) {
  return Object{{"v", 1},
                {"alg", std::string(kInputSealAlg)},
                {"request_id", B64Encode(Fill(16, request_byte))},
                {"epk", B64Encode(Fill(32, 2))},
                {"n", B64Encode(Fill(24, 3))},
                {"ct", B64Encode(Fill(40, 4))}};
}

TEST(RelayTools, ArgumentsAreCheckedPerTool) {
  const std::string rid = B64Encode(Fill(16, 1));
  Object bad_seal = inputSeal(1).as_object();
  // Only the algorithm name differs from a seal that passes, so that alone causes the refusal.
  bad_seal["alg"] = "x25519-xc20p";
  struct Case {
    std::string tool;
    Value args;
    // Limits that are easy to miss: "fields" may be absent but not empty, and a set value may be
    // empty, while 65536 characters are too many to seal. An argv needs one element, though that
    // element may be "". Two env entries clash when they share a variable, even with different
    // secret names. A line break in "purpose" is refused for request but accepted for
    // request_input.
    std::string want;
  } cases[] = {
      {"list", Object{}, "ok"},
      {"list", Object{{"limit", 0}}, "bad_request args.limit must be an integer in [1, 100]"},
      {"list", Object{{"limit", 101}}, "bad_request args.limit must be an integer in [1, 100]"},
      {"search", Object{{"query", "stripe"}}, "ok"},
      {"search", Object{{"query", "stripe"}, {"fields", Array{}}}, "bad_request args.fields must be a non-empty set"},
      {"search", Object{{"query", "stripe"}, {"fields", arr({"value"})}}, "bad_request args.fields[] has an unsupported value"},
      {"set", Object{{"name", "K"}, {"value", ""}}, "ok"},
      {"set", Object{{"name", "K"}, {"value", std::string(65536, 'x')}}, "bad_request args is too large to seal"},
      {"set", Object{{"name", "K"}, {"value", "v"}, {"meta", "x"}}, "bad_request args has an unknown field"},
      {"request", Object{{"name", "K"}, {"purpose", "deploy"}, {"ttl_s", 86400}}, "ok"},
      {"request", Object{{"name", "K"}, {"purpose", "deploy"}, {"ttl_s", 86401}},
       "bad_request args.ttl_s must be an integer in [1, 86400]"},
      {"request", Object{{"name", "K"}, {"purpose", "two\nlines"}}, "bad_request args.purpose contains a forbidden code point"},
      {"request_input", Object{{"request_id", rid}, {"name", "K"}, {"operation", "create"}, {"expires_at", 5}, {"purpose", "two\nlines"}}, "ok"},
      {"run", Object{{"argv", arr({""})}, {"env", arr({env("PATH")})}}, "ok"},
      {"run", Object{{"argv", Array{}}, {"env", arr({env("PATH")})}}, "bad_request args.argv must not be empty"},
      {"run", Object{{"argv", arr({"x"})}, {"env", Array{}}}, "bad_request args.env must not be empty"},
      {"run", Object{{"argv", arr({"x"})}, {"env", arr({env("path")})}}, "bad_request args.env[].var is not an environment variable name"},
      {"run", Object{{"argv", arr({"x"})}, {"env", arr({env("1PATH")})}}, "bad_request args.env[].var is not an environment variable name"},
      {"run", Object{{"argv", arr({"x"})}, {"env", arr({env("TOKEN"), env("TOKEN", "OTHER")})}},
       "bad_request args.env names a variable twice"},
      {"run", Object{{"argv", arr({"x"})}, {"env", arr({env("A")})}, {"timeout_s", 111}},
       "bad_request args.timeout_s must be an integer in [1, 110]"},
      {"input_deliver", Object{{"request_id", rid}, {"sealed", inputSeal(1)}}, "ok"},
      {"input_deliver", Object{{"request_id", rid}, {"sealed", inputSeal(7)}}, "bad_request args.sealed belongs to another request"},
      {"input_deliver", Object{{"request_id", rid}, {"sealed", bad_seal}}, "bad_request args.sealed is not a valid input seal"},
      {"shell", Object{}, "bad_request args: unknown tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // The arguments are passed by address, which lets a caller hand over null when there are none.
    EXPECT_EQ(Outcome(ValidateToolArgs(c.tool, &c.args)), c.want);
  }
  // Even list, which accepts an empty object, refuses null.
  EXPECT_EQ(Outcome(ValidateToolArgs("list", nullptr)), "bad_request args must be an object");
}

TEST(RelayTools, ResultsHaveTheirToolsShape) {
  // An entry with origin "sync" holds a value and that origin. The next value adds "by", which
  // such an entry may not carry.
  Value tags_synced = Object{{"tags", Object{{"value", arr({"prod"})}, {"origin", "sync"}}}};
  Value tags_with_by = Object{{"tags", Object{{"value", arr({"prod"})}, {"origin", "sync"}, {"by", "x"}}}};
  struct Case {
    std::string tool;
    Value result;
    // The status decides the other fields of a set result: "written" requires a revision and
    // "conflict" forbids one. A negative exit code is out of range, and profile keys come from a
    // fixed set, so "colour" is refused.
    std::string want;
  } cases[] = {
      {"set", Object{{"status", "conflict"}}, "ok"},
      {"set", Object{{"status", "conflict"}, {"revision", 3}}, "bad_request result has an unknown field"},
      {"set", Object{{"status", "written"}}, "bad_request result.revision is required"},
      {"set", Object{{"status", "written"}, {"revision", 3}}, "ok"},
      {"run", Object{{"exit_code", -1}, {"stdout", ""}, {"stderr", ""}, {"truncated", false}},
       "bad_request result.exit_code must be an integer in [0, 9007199254740991]"},
      {"describe", Object{{"name", "K"}, {"profile", tags_synced}, {"sensitivity", "high"}}, "ok"},
      {"describe", Object{{"name", "K"}, {"profile", tags_with_by}, {"sensitivity", "high"}},
       "bad_request result.profile.tags has an unknown field"},
      {"list", Object{{"items", arr({Object{{"name", "K"}, {"profile", Object{}}, {"updated_at", 1}}})}}, "ok"},
      {"list", Object{{"items", arr({Object{{"name", "K"}, {"profile", Object{{"colour", 1}}}, {"updated_at", 1}}})}},
       "bad_request result.items[].profile has an unknown key"},
      {"input_deliver", Object{{"status", "stored"}, {"receipt", "r-1"}}, "ok"},
      {"request_input", Object{{"request_id", B64Encode(Fill(16, 1))}, {"input_pub", B64Encode(Fill(31, 1))}},
       "bad_request result.input_pub must be 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // A tool's result is checked under its own rules, apart from its arguments: request_input, for
    // example, must return an input_pub of 32 bytes.
    EXPECT_EQ(Outcome(ValidateToolResult(c.tool, &c.result)), c.want);
  }
}

}  // namespace
}  // namespace zv::zvv1

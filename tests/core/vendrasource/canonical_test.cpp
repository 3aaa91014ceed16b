/*
 * Pins the canonical JSON encoding and the strict parser built around it. ParseJSON turns text
 * into a value and CanonicalJSON writes that value back in one fixed form. ParseCanonical accepts
 * a document only if it is an object whose bytes already equal that form, and SigningPayload
 * encodes such an object without its top-level signature. The tables therefore pair an input with
 * its exact output bytes or its exact error.
 */
#include "core/vendrasource/canonical.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::vendrasource {
namespace {

// Uses EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
// returns a value. A failure is recorded and an empty string comes back, so the caller's
// comparison fails too.
std::string Canon(std::string_view doc) {
  Result<json::Value> v = ParseJSON(doc);
  EXPECT_TRUE(v.ok()) << doc << ": " << v.error().Message();
  if (!v.ok()) return {};
  Result<std::string> out = CanonicalJSON(*v);
  EXPECT_TRUE(out.ok()) << doc << ": " << out.error().Message();
  return out.ok() ? *out : std::string();
}

TEST(CanonicalJSONTest, EncodesValuesInTheCanonicalForm) {
  struct Case {
    std::string name, doc, want;
  };
  // Numbers follow two rules. One written with a fraction or exponent collapses to plain digits
  // when it is integral and small enough: 1E2 becomes 100, and 9007199254740991.0, which is
  // 2^53-1, loses its fraction. Otherwise the source text stays, so 9007199254740992.0, 1e16 and
  // 1.50 come out unchanged.
  const std::vector<Case> cases = {
      {"members sorted", R"({"b":1, "a":2})", R"({"a":2,"b":1})"},
      {"nested members sorted", R"({"z":{"y":1,"x":[{"q":1,"p":2}]}})",
       R"({"z":{"x":[{"p":2,"q":1}],"y":1}})"},
      {"prefix first", R"({"ab":1,"a":2,"":3})", R"({"":3,"a":2,"ab":1})"},
      // U+10000 is the surrogate pair D800 DC00, below the single unit FFFF;
      // byte and code point order would put it last.
      {"utf16 order", "{\"\xEF\xBF\xBF\":1,\"\\ud800\\udc00\":2}",
       "{\"\xF0\x90\x80\x80\":2,\"\xEF\xBF\xBF\":1}"},
      {"utf16 order below the surrogates", "{\"\xEF\xBF\xBF\":1,\"\xED\x9F\xBF\":2,\"z\":3}",
       "{\"z\":3,\"\xED\x9F\xBF\":2,\"\xEF\xBF\xBF\":1}"},
      {"escapes", R"(["\u0001\u001f\u007f/\/\b\t\n\f\r\"\\"])",
       "[\"\\u0001\\u001f\x7f//\\b\\t\\n\\f\\r\\\"\\\\\"]"},
      {"non-ascii raw", R"(["\u00e9\u2028"])", "[\"\xC3\xA9\xE2\x80\xA8\"]"},
      {"lone surrogate becomes U+FFFD", R"(["\ud800"])", "[\"\xEF\xBF\xBD\"]"},
      {"literals", "[null,true,false,[],{}]", "[null,true,false,[],{}]"},
      {"minus zero", "[-0,-0.0,0.0]", "[0,0,0]"},
      {"integral collapse", "[1.0,1E2,1e2,-3.0e0,9007199254740991.0]",
       "[1,100,100,-3,9007199254740991]"},
      {"kept as written", "[9007199254740992.0,12345678901234567890,1.5,1.50,1e16,-5e-1,0.5]",
       "[9007199254740992.0,12345678901234567890,1.5,1.50,1e16,-5e-1,0.5]"},
      {"underflow reads as zero", "[1e-400]", "[0]"},
      {"duplicate keeps last", R"({"a":1,"a":2})", R"({"a":2})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Canon(c.doc), c.want) << c.name;
}

TEST(CanonicalJSONTest, IsIdempotent) {
  // The input needs several rewrites at once: the members are reordered, -0 becomes 0 and 1e2
  // becomes 100, while 1.50 stays. Encoding the result again must change nothing.
  const std::string once = Canon(R"({"k":[1.50,{"é":"\u0002","e":-0}],"a":1e2})");
  EXPECT_EQ(Canon(once), once);
}

TEST(CanonicalJSONTest, RefusesANumberOutOfRange) {
  // Parsing succeeds because the range is checked only on encoding. Overflow is an error, unlike
  // the underflow of 1e-400 above, which reads as zero.
  Result<json::Value> v = ParseJSON("[1e400]");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  Result<std::string> out = CanonicalJSON(*v);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "number \"1e400\": value out of range");
}

TEST(ParseJSONTest, RefusesWhatIsNotOneDocument) {
  struct Case {
    std::string doc, want;
  };
  // The first three documents start with a complete value, so the error concerns what follows it.
  // The byte FF can't occur anywhere in UTF-8.
  const std::vector<Case> cases = {
      {"[1] x", "document has data after its JSON value"},
      {"{}{}", "document has data after its JSON value"},
      {"[1]]", "document has data after its JSON value"},
      {"[\"\xFF\"]", "document is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    Result<json::Value> v = ParseJSON(c.doc);
    ASSERT_FALSE(v.ok()) << c.doc;
    EXPECT_EQ(v.error().Message(), c.want) << c.doc;
  }
  // Syntax errors are the reader's own.
  for (std::string doc : {"", "   ", "[1,]", "{\"a\":NaN}", "// c\n{}"}) {
    Result<json::Value> v = ParseJSON(doc);
    ASSERT_FALSE(v.ok()) << doc;
    // Only the prefix is pinned, which leaves the reader free to word its syntax errors.
    EXPECT_TRUE(v.error().Message().rfind("json: ", 0) == 0) << v.error().Message();
  }
  // Trailing whitespace does not count as data after the value.
  EXPECT_TRUE(ParseJSON("{\"a\": 1}\n \t").ok());
}

TEST(ParseCanonicalTest, AcceptsOnlyTheExactCanonicalBytes) {
  struct Case {
    std::string doc, want;  // want empty: accepted
  };
  const std::string differs = "document differs from its canonical encoding";
  // The rows that differ are valid JSON whose encoding gives other bytes: {"a":1.0} encodes as
  // {"a":1}, and even one trailing newline is enough. The other refusals come from different
  // steps: the byte order mark stops the reader, [1] is canonical but no object, and 1e400 can't
  // be encoded.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":[1,"x"]})", ""},
      {R"({"b":1,"a":2})", differs},
      {R"({"a": 1})", differs},
      {"{\"a\":1}\n", differs},
      {"\xEF\xBB\xBF{\"a\":1}", "json: invalid character"},
      {R"({"a":1,"a":1})", differs},
      {R"({"a":"\/"})", differs},
      {R"({"a":"\u0041"})", differs},
      {R"({"a":"\ud800"})", differs},
      {R"({"a":-0})", differs},
      {R"({"a":1.0})", differs},
      {R"({"a":1.5})", ""},
      {R"({"a":{"d":1,"c":2}})", differs},
      {"[1]", "document is not a JSON object"},
      {"{\"a\":1e400}", "number \"1e400\": value out of range"},
  };
  for (const Case& c : cases) {
    Result<json::Object> obj = ParseCanonical(c.doc);
    if (c.want.empty()) {
      EXPECT_TRUE(obj.ok()) << c.doc << ": " << obj.error().Message();
      continue;
    }
    ASSERT_FALSE(obj.ok()) << c.doc;
    // Compares only as many characters as the row gives, since the reader may add detail after
    // "invalid character".
    EXPECT_EQ(obj.error().Message().substr(0, c.want.size()), c.want) << c.doc;
  }
}

TEST(SigningPayloadTest, LeavesOutOnlyTheTopLevelSignature) {
  // The document is already canonical, with sorted members and no spaces, or ParseCanonical would
  // refuse it. The nested signature has to survive, so that it stays part of the payload.
  Result<json::Object> obj =
      ParseCanonical(R"({"a":1,"signature":"x","z":{"signature":"inner"}})");
  ASSERT_TRUE(obj.ok()) << obj.error().Message();
  Result<std::string> payload = SigningPayload(*obj);
  ASSERT_TRUE(payload.ok()) << payload.error().Message();
  EXPECT_EQ(*payload, R"({"a":1,"z":{"signature":"inner"}})");
}

}  // namespace
}  // namespace zv::vendrasource

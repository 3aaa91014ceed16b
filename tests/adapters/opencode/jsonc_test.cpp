/*
 * Checks the editing of JSON with comments, where a change must leave the rest of the user's text
 * as it was. Set and Remove splice one member into or out of a document string and hand back the
 * new text, so tests can chain them and compare exact bytes. The parser tests pin down error texts
 * and byte offsets, and the digest tests show which differences count as a change.
 */
#include "adapters/opencode/jsonc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::opencode {
namespace {

// A decode failure is recorded without stopping the test, and a default value is returned so that
// the caller can go on.
json::Value V(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

std::string Set(const std::string& doc, const std::vector<std::string>& path,
                const std::string& key, const json::Value& value) {
  auto got = SetJSONCMember(doc, path, key, value);
  EXPECT_TRUE(got.ok()) << got.error().Message();
  return got.ok() ? *got : "";
}

// The second half of the result tells whether a member was really taken out. This helper insists
// on it, so the case of a missing member calls RemoveJSONCMember directly.
std::string Remove(const std::string& doc, const std::vector<std::string>& path,
                   const std::string& key) {
  auto got = RemoveJSONCMember(doc, path, key);
  EXPECT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got.ok() && got->second);
  return got.ok() ? got->first : "";
}

TEST(JSONCSplice, SetAndRemoveRoundTrip) {
  // The "mcp" object does not exist yet, so setting a member below it creates the parent as well.
  const std::string alpha = Set("{}\n", {"mcp"}, "alpha", V(R"({"type": "t", "list": ["a", "b"]})"));
  EXPECT_EQ(alpha,
            "{\n  \"mcp\": {\n    \"alpha\": {\n      \"type\": \"t\",\n      \"list\": [\n"
            "        \"a\",\n        \"b\"\n      ]\n    }\n  }\n}\n");
  const std::string beta = Set(alpha, {"mcp"}, "beta", V(R"({"x": "y"})"));
  EXPECT_EQ(beta,
            "{\n  \"mcp\": {\n    \"alpha\": {\n      \"type\": \"t\",\n      \"list\": [\n"
            "        \"a\",\n        \"b\"\n      ]\n    },\n    \"beta\": {\n"
            "      \"x\": \"y\"\n    }\n  }\n}\n");
  // Removing the member added last must give back the earlier text byte for byte, including the
  // comma that had been put after "alpha". An emptied parent stays as "{}" until it is removed
  // itself.
  EXPECT_EQ(Remove(beta, {"mcp"}, "beta"), alpha);
  const std::string empty = Remove(alpha, {"mcp"}, "alpha");
  EXPECT_EQ(empty, "{\n  \"mcp\": {}\n}\n");
  EXPECT_EQ(Remove(empty, {}, "mcp"), "{}\n");
}

TEST(JSONCSplice, KeepsTheFilesLayoutAndComments) {
  // Line ending, indent and trailing comma follow the document. A needed comma goes right after
  // the value, ahead of any comment, since behind "// one" it would be part of the comment. The
  // one-line document has no indent to copy and gets two spaces.
  struct Case {
    std::string name, doc, want;
  } cases[] = {
      {"tabs and CRLF", "{\r\n\t\"a\": 1\r\n}\r\n", "{\r\n\t\"a\": 1,\r\n\t\"k\": \"v\"\r\n}\r\n"},
      {"comment after the last member", "{\n  \"a\": 1 // one\n}\n",
       "{\n  \"a\": 1, // one\n  \"k\": \"v\"\n}\n"},
      {"trailing commas", "{\n  \"a\": 1, // one\n}\n", "{\n  \"a\": 1, // one\n  \"k\": \"v\",\n}\n"},
      {"one line", "{\"a\": 1}", "{\"a\": 1,\n  \"k\": \"v\"}"},
      {"replace keeps the comment", "{\n  \"k\": 1 /* c */\n}", "{\n  \"k\": \"v\" /* c */\n}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Set(c.doc, {}, "k", json::Value("v")), c.want) << c.name;
}

TEST(JSONCSplice, RemoveCases) {
  // The member goes with its indent and comma, but the comment behind it stays, along with the
  // space before it.
  EXPECT_EQ(Remove("{\n  \"a\": 1,\n  \"b\": 2, // note\n  \"c\": 3\n}\n", {}, "b"),
            "{\n  \"a\": 1,\n // note\n  \"c\": 3\n}\n");
  EXPECT_EQ(Remove("{\n\"a\": 1,\n\"b\": 2\n}\n", {}, "a"), "{\n\n\"b\": 2\n}\n");
  EXPECT_EQ(Remove("{ \"a\": 1 }", {}, "a"), "{  }");
  auto missing = RemoveJSONCMember("{}", {"mcp"}, "x");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->second);
}

TEST(JSONCParse, Failures) {
  // Offsets count bytes from zero: in {"a": tru} the literal starts at 6. An unterminated string
  // is reported at its opening quote, and input that ends too early at its length, 7 for {"a": 1.
  struct Case {
    std::string doc, want;
  } cases[] = {
      {"[]", "root is not an object"},
      {"{} x", "unexpected content at offset 3"},
      {"{\"a\": /* x", "unterminated block comment"},
      {"{\"a\": tru}", "invalid literal at offset 6"},
      {"{\"a\": ,}", "unexpected ',' at offset 6"},
      {"{\"a\n\": 1}", "unterminated string at offset 1"},
      {"{a: 1}", "expected member name at offset 1"},
      {"{\"a\" 1}", "expected ':' at offset 5"},
      {"{\"a\": 1 \"b\": 2}", "expected ',' or '}' at offset 8"},
      {"{\"a\": [1 2]}", "expected ',' or ']' at offset 9"},
      {"{\"a\": 1", "expected ',' or '}' at offset 7"},
      {"{\"a\": 1,", "unterminated object"},
  };
  for (const Case& c : cases) {
    auto got = ParseJSONC(c.doc);
    ASSERT_FALSE(got.ok()) << c.doc;
    EXPECT_EQ(got.error().Message(), c.want) << c.doc;
  }
  auto bom = ParseJSONC("\xEF\xBB\xBF{\"a\": 1}");
  ASSERT_TRUE(bom.ok());
  // The byte order mark is skipped but still counted: three bytes for it and one for the brace put
  // the key at 4. Offsets therefore fit the original text without adjustment.
  EXPECT_EQ(bom->members[0].keyStart, 4u);
  // Parsing accepts a repeated key. The error comes only when that key is looked up, so other
  // members stay reachable.
  auto dup = ParseJSONC("{\"a\": 1, \"a\": 2, \"b\": {}}");
  ASSERT_TRUE(dup.ok());
  auto a = FindJSONCMember(*dup, "a");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message(), "duplicate key \"a\"");
  EXPECT_TRUE(FindJSONCMember(*dup, "b").ok());
  auto notObject = LookupJSONCObject(*ParseJSONC("{\"m\": 1}"), {"m", "s"});
  ASSERT_FALSE(notObject.ok());
  EXPECT_EQ(notObject.error().Message(), "\"m.s\" is not an object");
}

TEST(JSONCDigest, IgnoresLayoutButNotSpelling) {
  // The first two texts differ in member order, comment, trailing comma and string escape, and
  // must hash alike. The third writes 1 as 1.0, which counts as a change because numbers keep
  // their spelling.
  auto a = CanonicalJSONCHash("{\"b\": [1, \"//x\"], /* c */ \"a\": \"\\u0041\",}");
  auto b = CanonicalJSONCHash("{\n\"a\": \"A\", \"b\": [1, \"//x\"]\n}");
  auto c = CanonicalJSONCHash("{\"a\": \"A\", \"b\": [1.0, \"//x\"]}");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok()) << a.error().Message();
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  // Comment marks inside a string are content and stay. The line break after a line comment also
  // stays, while trailing commas go.
  EXPECT_EQ(StripJSONC("{\"s\": \"/* not */\", // c\n \"t\": [1,],}"), "{\"s\": \"/* not */\", \n \"t\": [1]}");
  EXPECT_EQ(StripJSONC("{\"a\": 1 /* open"), "{\"a\": 1 ");
}

}  // namespace
}  // namespace zv::opencode

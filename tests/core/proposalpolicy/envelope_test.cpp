#include "core/proposalpolicy/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/proposalpolicy/policy.h"

namespace zv::proposalpolicy {
namespace {

std::string Nested(int arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); }
std::string Zeros(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "[0]";
  return s;
}

// A JSON string literal holding text.
std::string Str(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

constexpr const char* kForbidden = "proposal.forbidden_field";
constexpr const char* kInvalid = "proposal.invalid";

TEST(EnvelopeTest, Verdicts) {
  const std::string inner = R"({"prompt":"x"})";
  struct Case {
    std::string name, doc;
    std::string code, path;  // empty code: accepted
  };
  const std::vector<Case> cases = {
      {"plain", R"({"schema":"vendra.kit-proposal/v1","overlays":[{"path":"a"}]})", "", ""},
      {"number value exempts its key", R"({"sessions":3})", "", ""},
      {"string value", R"({"sessions":"3"})", kForbidden, "proposal.sessions"},
      {"contained stem", R"({"Session_Log":"x"})", kForbidden, "proposal.Session_Log"},
      {"embedded", "{\"note\":" + Str(inner) + "}", kForbidden, "proposal.note#json.prompt"},
      {"embedded twice encoded", "{\"note\":" + Str(Str(inner)) + "}", kForbidden,
       "proposal.note#json.prompt"},
      {"patch field", "{\"patch\":" + Str(inner) + "}", "", ""},
      {"contentBase64 field", "{\"contentBase64\":" + Str(inner) + "}", "", ""},
      {"Patch is examined", "{\"Patch\":" + Str(inner) + "}", kForbidden, "proposal.Patch#json.prompt"},
      {"array items are not embedded", "{\"a\":[" + Str(inner) + "]}", "", ""},
      {"percent key", R"({"p%61ssword":"x"})", kForbidden, "proposal[\"p%61ssword\"]"},
      {"long key", "{\"" + std::string(65, 't') + "oken\":\"x\"}", kForbidden, "proposal[\u2026]"},
      {"long key of 65", "{\"token" + std::string(60, 'x') + "\":\"x\"}", kForbidden, "proposal[\u2026]"},
      {"index keys first", R"({"b":{"token":"x"},"1":{"prompt":"x"}})", kForbidden, "proposal.1.prompt"},
      {"later duplicate examined", R"({"a":{"prompt":"x"},"a":{"ok":"y"}})", "", ""},
      {"later duplicate refused", R"({"a":{"ok":"y"},"a":{"prompt":"x"}})", kForbidden, "proposal.a.prompt"},
      {"31 arrays", Nested(31), "", ""},
      {"32 arrays", Nested(32), kInvalid, "proposal" + Zeros(31)},
      {"too deep under a forbidden key", "{\"prompt\":" + Nested(31) + "}", kInvalid,
       "proposal.prompt" + Zeros(30)},
      {"leading white space before embedded", "{\"note\":" + Str(" \u3000" + inner) + "}", kForbidden,
       "proposal.note#json.prompt"},
      {"no-break space after embedded", "{\"note\":" + Str(inner + "\u00a0") + "}", "", ""},
      {"top-level string holding JSON", Str(inner), "", ""},
      {"two values", "{} {}", kInvalid, "proposal"},
      {"empty", "", kInvalid, "proposal"},
      {"trailing comma", R"({"a":1,})", kInvalid, "proposal"},
      {"key not a string", R"({1:2})", kInvalid, "proposal"},
      {"invalid utf-8", "{\"a\":\"\xff\"}", kInvalid, "proposal"},
      {"huge number", "{\"a\":123456789012345678901234567890e999999}", "", ""},
      {"key with a quote", "{\"to\\\"ken\":\"x\"}", kForbidden, "proposal[\"to\\\"ken\"]"},
      {"key with a control character", "{\"token\\u0001\":\"x\"}", kForbidden,
       "proposal[\"token\\u0001\"]"},
      {"embedded nests past 32", "{\"note\":" + Str(Nested(32)) + "}", kInvalid,
       "proposal.note#json" + Zeros(31)},
      {"embedded within 32", "{\"note\":" + Str(Nested(31)) + "}", "", ""},
  };
  for (const Case& c : cases) {
    std::optional<RefusalError> r = CheckEnvelope(c.doc);
    if (c.code.empty()) {
      EXPECT_FALSE(r.has_value()) << c.name << ": " << (r ? r->Error() : "");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->Code, c.code) << c.name;
    EXPECT_EQ(r->Path, c.path) << c.name;
  }
}

TEST(EnvelopeTest, Messages) {
  std::optional<RefusalError> r = CheckEnvelope(R"({"sessions":"3"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Error(),
            "proposal.forbidden_field: proposal.sessions is not accepted: proposals carry reviewed "
            "overlays only, never raw session data");
  r = CheckEnvelope(Nested(32));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Message, "proposal" + Zeros(31) + " nests deeper than Vendra accepts");
  r = CheckEnvelope("nope");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Error(), "proposal.invalid: proposal is not a JSON document");
  r = CheckEnvelope("\"\xc3\"");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Error(), "proposal.invalid: proposal is not valid UTF-8");
}

TEST(EnvelopeTest, HostileNestingIsReadWithoutRecursion) {
  std::optional<RefusalError> r = CheckEnvelope(Nested(200000));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Path, "proposal" + Zeros(31));
  r = CheckEnvelope(std::string(200000, '['));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Path, "proposal");
}

}  // namespace
}  // namespace zv::proposalpolicy

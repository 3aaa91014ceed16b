#include "adapters/codex/hooksdoc.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

json::Value Parse(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << v.error().Message();
  return v.ok() ? *v : json::Value();
}

TEST(CodexHooksDocument, IdentitiesOfARegistration) {
  json::Value a = Parse(R"({"type":"command","command":"/h/a.sh","timeout":30})");
  json::Value b = Parse(R"({"type":"command","command":"/h/a.sh","timeout":60})");
  json::Value odd = Parse(R"({"type":"command","command":"/h/a.sh","commandWindows":7})");
  EXPECT_EQ(CodexHookSlotIdentity(a), R"(v1:["/h/a.sh",""])");
  EXPECT_EQ(CodexHookSlotIdentity(a), CodexHookSlotIdentity(odd));
  EXPECT_EQ(CodexHookOwnershipKey("Stop", "", a), R"(v1:["Stop","","v1:[\"/h/a.sh\",\"\"]"])");
  EXPECT_EQ(CodexHookOwnershipKey("Stop", "", a), CodexHookOwnershipKey("Stop", "", b));
  auto ha = CodexHookContentHash(a);
  auto hb = CodexHookContentHash(b);
  ASSERT_TRUE(ha.ok() && hb.ok());
  EXPECT_NE(*ha, *hb);
  // A number read from disk as 30.0 hashes like the 30 written here.
  auto read = CodexHookContentHash(Parse(R"({"timeout":30.0,"command":"/h/a.sh","type":"command"})"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, *ha);
  auto canonical = CanonicalizeCodexHookEntry(Parse(R"({"type":"command","command":"a<b&c"})"));
  ASSERT_TRUE(canonical.ok());
  EXPECT_EQ(*canonical, R"({"command":"a\u003cb\u0026c","type":"command"})");
}

TEST(CodexHooksDocument, OrderPutsTheUsersContentFirst) {
  json::Value doc = Parse(R"({"other": 1, "hooks": {"PreToolUse": [
      {"matcher": "Write", "hooks": [{"type":"command","command":"/m/z.sh"}]},
      {"matcher": "Bash", "hooks": [{"type":"command","command":"/m/b.sh"},
                                     {"type":"command","command":"/user.sh"},
                                     {"type":"command","command":"/m/a.sh"}]},
      {"matcher": "Edit", "hooks": [{"type":"command","command":"/user2.sh"}]},
      {"matcher": "Any"}]}})");
  auto key = [](const char* matcher, const char* command) {
    return CodexHookOwnershipKey("PreToolUse", matcher,
                                 Parse(std::string(R"({"command":")") + command + "\"}"));
  };
  OrderCodexHooksDocument(&doc, {key("Write", "/m/z.sh"), key("Bash", "/m/b.sh"),
                                 key("Bash", "/m/a.sh")});
  EXPECT_EQ(MarshalCodexHooksDocument(doc),
            "{\n  \"hooks\": {\n    \"PreToolUse\": [\n"
            "      {\n        \"hooks\": [\n"
            "          {\n            \"command\": \"/user.sh\",\n            \"type\": \"command\"\n          },\n"
            "          {\n            \"command\": \"/m/a.sh\",\n            \"type\": \"command\"\n          },\n"
            "          {\n            \"command\": \"/m/b.sh\",\n            \"type\": \"command\"\n          }\n"
            "        ],\n        \"matcher\": \"Bash\"\n      },\n"
            "      {\n        \"hooks\": [\n"
            "          {\n            \"command\": \"/user2.sh\",\n            \"type\": \"command\"\n          }\n"
            "        ],\n        \"matcher\": \"Edit\"\n      },\n"
            "      {\n        \"hooks\": [],\n        \"matcher\": \"Any\"\n      },\n"
            "      {\n        \"hooks\": [\n"
            "          {\n            \"command\": \"/m/z.sh\",\n            \"type\": \"command\"\n          }\n"
            "        ],\n        \"matcher\": \"Write\"\n      }\n"
            "    ]\n  },\n  \"other\": 1\n}\n");
}

TEST(CodexHooksDocument, LoadAndShapeErrors) {
  TempDir dir;
  const std::string path = dir.Join("hooks.json");
  auto missing = LoadCodexHooksDocument(path);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->Existed);
  WriteFile(path, "  \n");
  auto blank = LoadCodexHooksDocument(path);
  ASSERT_TRUE(blank.ok());
  EXPECT_TRUE(blank->Existed);
  EXPECT_TRUE(blank->Document.as_object().empty());

  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"hooks": []})", "codex hooks: \"hooks\": expected object"},
      {R"({"hooks": {"Stop": {}}})", "codex hooks: event \"Stop\": expected array"},
      {R"({"hooks": {"Stop": [1]}})", "codex hooks: event \"Stop\" group 0: expected object"},
      {R"({"hooks": {"Stop": [{"hooks": {}}]}})",
       "codex hooks: event \"Stop\" group 0: hooks: expected array"},
      {R"({"hooks": {"Stop": [{"hooks": []}, {"hooks": [{}, "x"]}]}})",
       "codex hooks: event \"Stop\" group 1 entry 1: expected object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(path, c.text);
    auto got = LoadCodexHooksDocument(path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.message);
  }
  WriteFile(path, "[1]");
  auto array = LoadCodexHooksDocument(path);
  ASSERT_FALSE(array.ok());
  EXPECT_EQ(array.error().Message().rfind("codex hooks: parse \"" + path + "\": ", 0), 0u)
      << array.error().Message();
}

TEST(CodexHooksDocument, AddingGoesToTheFirstGroupOfTheMatcher) {
  json::Value doc = Parse(R"({"hooks": {"Stop": [{"matcher": "x", "hooks": []}, {"hooks": []}]}})");
  AddCodexHookEntry(&doc, "Stop", "", Parse(R"({"command":"/a"})"));
  AddCodexHookEntry(&doc, "Stop", "y", Parse(R"({"command":"/b"})"));
  AddCodexHookEntry(&doc, "PreToolUse", "", Parse(R"({"command":"/c"})"));
  EXPECT_EQ(json::Compact(doc),
            R"({"hooks":{"Stop":[{"matcher":"x","hooks":[]},{"hooks":[{"command":"/a"}]},)"
            R"({"hooks":[{"command":"/b"}],"matcher":"y"}],"PreToolUse":[{"hooks":[{"command":"/c"}]}]}})");
  EXPECT_TRUE(CodexHooksDocumentHasEntries(doc));
  EXPECT_FALSE(CodexHooksDocumentHasEntries(Parse(R"({"hooks": {"Stop": [{"hooks": []}]}})")));
}

}  // namespace
}  // namespace zv::codex

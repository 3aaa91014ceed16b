#include "adapters/codex/hooksdoc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// The canonical form built as a copy (members sorted at every level, numbers
// as their double): the reference the canonical encoding must match.
json::Value CanonicalJSONValue(const json::Value& v) {
  if (v.is_number()) {
    double d = 0;
    if (v.GetDouble(&d)) return json::Value(d);
    return v;
  }
  if (v.is_array()) {
    json::Array out;
    for (const json::Value& e : v.as_array()) out.push_back(CanonicalJSONValue(e));
    return json::Value(std::move(out));
  }
  if (v.is_object()) {
    json::Object out;
    for (const auto& [k, e] : v.as_object()) out.Set(k, CanonicalJSONValue(e));
    out.SortKeys();
    return json::Value(std::move(out));
  }
  return v;
}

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

// The identities are the compact JSON encodings of their arrays, for every
// text a JSON string can hold oddly: quotes, backslashes, HTML characters,
// line separators, controls, invalid UTF-8, members that are not strings.
TEST(CodexHooksDocument, IdentitiesAreTheEncodedArrays) {
  const std::vector<std::string> texts = {
      "",     "/h/a.sh",         "say \"hi\" \\ bye", "a<b>&c",       "x\xe2\x80\xa8y\xe2\x80\xa9",
      "\t\n\x01\x1f\x7f", "bad \xff\xc0\xaf", "half \xed\xa0\x80", "\xc3\xa9 caf\xc3\xa9",
      "node '/h/x y.cjs'"};
  auto encoded = [](std::vector<json::Value> parts) {
    return "v1:" + json::Encode(json::Value(json::Array(parts.begin(), parts.end())));
  };
  for (size_t i = 0; i < texts.size(); i++) {
    const std::string& cmd = texts[i];
    const std::string& win = texts[(i + 3) % texts.size()];
    const std::string& event = texts[(i + 5) % texts.size()];
    const std::string& matcher = texts[(i + 7) % texts.size()];
    json::Object o{{"type", "command"}, {"command", cmd}, {"commandWindows", win}};
    const json::Value entry(std::move(o));
    const std::string slot = encoded({json::Value(cmd), json::Value(win)});
    EXPECT_EQ(CodexHookSlotIdentity(entry), slot) << i;
    EXPECT_EQ(CodexHookOwnershipKey(event, matcher, entry),
              encoded({json::Value(event), json::Value(matcher), json::Value(slot)}))
        << i;
  }
  // Members that are not strings read as "".
  json::Value odd = Parse(R"({"command":7,"commandWindows":["x"]})");
  EXPECT_EQ(CodexHookSlotIdentity(odd), R"(v1:["",""])");
  EXPECT_EQ(CodexHookSlotIdentity(json::Value("not an object")), R"(v1:["",""])");
}

// The canonical text is what encoding, decoding and encoding again gives,
// for entries the first encoding already settles and for those it does not:
// invalid bytes (in values and in keys, which then join), text that looks
// like a replacement escape, numbers in every spelling, nesting at and past
// what decoding takes.
TEST(CodexHooksDocument, CanonicalTextIsTheTwiceEncodedText) {
  json::EncodeOptions opts;
  auto twice = [&](const json::Value& v) -> Result<std::string> {
    auto back = json::Decode(json::Encode(CanonicalJSONValue(v), opts));
    if (!back.ok()) return back.error();
    return json::Encode(CanonicalJSONValue(*back), opts);
  };
  auto nested = [](int depth) {
    json::Value v("x");
    for (int i = 0; i < depth; i++) v = json::Value(json::Array{std::move(v)});
    return v;
  };
  json::Object joined;
  joined.Append("k\xff", json::Value(1LL));
  joined.Append("k\xfe", json::Value(2LL));
  json::Object plain{{"type", "command"}, {"command", "/h/a.sh"}};
  const std::vector<json::Value> cases = {
      Parse(R"({"type":"command","command":"/h/a.sh","timeout":30})"),
      Parse(R"({"z":1.0,"a":1e2,"m":-0,"n":-0.0,"b":1e400,"c":12345678901234567890,"d":0.1})"),
      Parse(R"({"command":"a<b>&c \u2028 \u2029 \n \u0001 \"q\" \\"})"),
      Parse(R"({"command":"literal \\ufffd and \ufffd"})"),
      Parse(R"({"a":[[[{"b":[]}]]],"c":{},"d":null,"e":true})"),
      json::Value(json::Object{{"command", "run \xff.sh"}}),
      json::Value(json::Object{{"command", "half \xed\xa0\x80 pair"}}),
      json::Value(std::move(joined)),
      json::Value(std::move(plain)),
      nested(json::DecodeOptions{}.max_depth),
      nested(json::DecodeOptions{}.max_depth + 1),
  };
  for (const json::Value& v : cases) {
    auto want = twice(v);
    auto got = CanonicalizeCodexHookEntry(v);
    const std::string name = json::Encode(v).substr(0, 80);
    ASSERT_EQ(got.ok(), want.ok()) << name;
    if (want.ok()) {
      EXPECT_EQ(*got, *want) << name;
    }
  }
  // The joined keys keep one member: the value of the key that sorts last.
  EXPECT_EQ(*CanonicalizeCodexHookEntry(cases[7]), "{\"k\xef\xbf\xbd\":1}");
  EXPECT_FALSE(CanonicalizeCodexHookEntry(cases.back()).ok());
}

// hooks.json is the user's file: it is written back as it was read, members
// in their order, numbers as written, no character escaped that needs no
// escape, invalid UTF-8 as its bytes; and a key given twice is refused
// rather than one of its values dropped.
TEST(CodexHooksDocument, TheUsersTextReadsAndWritesBackAsItWas) {
  TempDir dir;
  const std::string path = dir.Join("hooks.json");
  const std::string text =
      "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
      "            \"type\": \"command\",\n            \"command\": \"test 1 > 0 && echo \xff<ok>\",\n"
      "            \"timeout\": 30.0\n          }\n        ],\n        \"matcher\": \"x\"\n"
      "      }\n    ]\n  },\n  \"extra\": {\n    \"z\": 1e2,\n    \"m\": \"\xe2\x80\xa8\"\n  }\n}\n";
  WriteFile(path, text);
  auto loaded = LoadCodexHooksDocument(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(MarshalCodexHooksDocument(loaded->Document), text);
  EXPECT_TRUE(SameCodexHooksDocument(loaded->Document, loaded->Document));

  for (const char* dup : {R"({"hooks": {"Stop": [], "Stop": []}})",
                          R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "a", "command": "b"}]}]}})"}) {
    SCOPED_TRACE(dup);
    WriteFile(path, dup);
    auto refused = LoadCodexHooksDocument(path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message().rfind("codex hooks: parse \"" + path + "\": ", 0), 0u)
        << refused.error().Message();
    EXPECT_NE(refused.error().Message().find("duplicate"), std::string::npos)
        << refused.error().Message();
  }
}

// The quick slot comparison answers as the identities do, including where
// different texts share one: a command that is not a string reads as "",
// and every invalid UTF-8 byte encodes as the same escape.
TEST(CodexHooksDocument, SameSlotAgreesWithTheIdentity) {
  auto entry = [](json::Value cmd, json::Value win = json::Value()) {
    json::Object o{{"type", "command"}};
    if (!cmd.is_null()) o.Set("command", std::move(cmd));
    if (!win.is_null()) o.Set("commandWindows", std::move(win));
    return json::Value(std::move(o));
  };
  const std::string bad = "run \xff.sh", replaced = "run \xef\xbf\xbd.sh";
  struct Case {
    const char* name;
    json::Value a, b;
    bool same;
  } cases[] = {
      {"same command", entry(json::Value("/h/a.sh")), entry(json::Value("/h/a.sh")), true},
      {"other command", entry(json::Value("/h/a.sh")), entry(json::Value("/h/b.sh")), false},
      {"windows differs", entry(json::Value("/h/a.sh"), json::Value("a.cmd")),
       entry(json::Value("/h/a.sh"), json::Value("b.cmd")), false},
      {"windows only on one", entry(json::Value("/h/a.sh"), json::Value("a.cmd")),
       entry(json::Value("/h/a.sh")), false},
      {"number reads as empty", entry(json::Value(7)), entry(json::Value("")), true},
      {"missing reads as empty", entry(json::Value()), entry(json::Value("")), true},
      {"two invalid bytes", entry(json::Value(bad)), entry(json::Value("run \xfe.sh")), true},
      {"invalid byte and a written U+FFFD", entry(json::Value(bad)),
       entry(json::Value(replaced)), false},
      {"invalid bytes in windows", entry(json::Value("x"), json::Value("\xfe")),
       entry(json::Value("x"), json::Value("\xff")), true},
      {"invalid byte and other text", entry(json::Value(bad)), entry(json::Value("run x.sh")),
       false},
      {"one a prefix of the other", entry(json::Value("/h/a.sh")),
       entry(json::Value("/h/a.sh --x")), false},
      {"prefix and an invalid byte", entry(json::Value("run")), entry(json::Value("run\xff")),
       false},
      {"after a valid character", entry(json::Value("\xc3\xa9" "1")), entry(json::Value("\xc3\xa9" "2")),
       false},
      {"after a cut sequence", entry(json::Value("\xe2\x82x")), entry(json::Value("\xe2\x82y")),
       false},
      {"cut sequences alike", entry(json::Value("\xe2\x82")), entry(json::Value("\xe2\xff")), true},
      {"valid and invalid continuation", entry(json::Value("\xe2\x82\xac")),
       entry(json::Value("\xe2\x82\xff")), false},
      {"escapes stay apart", entry(json::Value("a<b")), entry(json::Value("a\\u003cb")), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodexHookSlotIdentity(c.a) == CodexHookSlotIdentity(c.b), c.same) << c.name;
    EXPECT_EQ(SameCodexHookSlot(c.a, c.b), c.same) << c.name;
    EXPECT_EQ(SameCodexHookSlot(c.b, c.a), c.same) << c.name;
  }
}

// One memo asked for every registration answers each with its own key,
// also where the parts run together into the same text.
TEST(CodexHooksDocument, KeyMemoGivesEachRegistrationItsOwnKey) {
  auto entry = [](json::Value cmd, json::Value win = json::Value()) {
    json::Object o{{"type", "command"}};
    if (!cmd.is_null()) o.Set("command", std::move(cmd));
    if (!win.is_null()) o.Set("commandWindows", std::move(win));
    return json::Value(std::move(o));
  };
  struct Case {
    std::string event, matcher;
    json::Value entry;
  } cases[] = {
      {"Stop", "", entry(json::Value("/h/a.sh"))},
      {"Stop", "Bash", entry(json::Value("/h/a.sh"))},
      {"PreToolUse", "", entry(json::Value("/h/a.sh"))},
      {"Stop", "", entry(json::Value("/h/a.sh"), json::Value("a.cmd"))},
      {"Stop", "", entry(json::Value("/h/a.sh a.cmd"))},
      {"Stop", "1:a", entry(json::Value("b"))},
      {"Stop", "", entry(json::Value("1:a1:b"))},
      {"Stop", "", entry(json::Value(7))},
      {"Stop", "", entry(json::Value("/h/a.sh"), json::Value(" a.cmd"))},
      {"Stop", "", entry(json::Value(std::string("a\0", 2)), json::Value("b"))},
      {"Stop", "", entry(json::Value("a"), json::Value(std::string("\0b", 2)))},
      {"Stop", "Bash", entry(json::Value("/h/a.sh"))},  // asked again
  };
  CodexHookKeyMemo memo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event + " " + c.matcher + " " + json::Encode(c.entry));
    EXPECT_EQ(memo.Key(c.event, c.matcher, c.entry),
              CodexHookOwnershipKey(c.event, c.matcher, c.entry));
  }
}

TEST(CodexHooksDocument, OrderPutsTheUsersContentFirst) {
  CodexHookKeyMemo memo;
  for (CodexHookKeyMemo* keys : {static_cast<CodexHookKeyMemo*>(nullptr), &memo}) {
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
                                   key("Bash", "/m/a.sh")}, keys);
    // Members stand in the user's order; the owned registrations follow the
    // user's in each group, and all-owned groups come last.
    EXPECT_EQ(MarshalCodexHooksDocument(doc),
              "{\n  \"other\": 1,\n  \"hooks\": {\n    \"PreToolUse\": [\n"
              "      {\n        \"matcher\": \"Bash\",\n        \"hooks\": [\n"
              "          {\n            \"type\": \"command\",\n            \"command\": \"/user.sh\"\n          },\n"
              "          {\n            \"type\": \"command\",\n            \"command\": \"/m/a.sh\"\n          },\n"
              "          {\n            \"type\": \"command\",\n            \"command\": \"/m/b.sh\"\n          }\n"
              "        ]\n      },\n"
              "      {\n        \"matcher\": \"Edit\",\n        \"hooks\": [\n"
              "          {\n            \"type\": \"command\",\n            \"command\": \"/user2.sh\"\n          }\n"
              "        ]\n      },\n"
              "      {\n        \"matcher\": \"Any\",\n        \"hooks\": []\n      },\n"
              "      {\n        \"matcher\": \"Write\",\n        \"hooks\": [\n"
              "          {\n            \"type\": \"command\",\n            \"command\": \"/m/z.sh\"\n          }\n"
              "        ]\n      }\n    ]\n  }\n}\n");
  }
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

// hooks/hooks.json: strict parsing with every refusal, local file
// references, accessors, and the merge of several manifests.
#include "adapters/hookrefs/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::hookrefs {
namespace {

// A manifest with one "E" event and one group holding the given handler.
std::string OneHandler(const std::string& handler) {
  // The text is pasted into the array unchecked, so it may be no object at all, or several
  // handlers: {"type":"prompt"},"x" gives handler 0 and a faulty handler 1.
  return R"({"hooks":{"E":[{"hooks":[)" + handler + "]}]}}";
}

// Whole messages are compared, since they tell a kit's author where the fault lies. Group, handler
// and argument numbers count from 0: in [{"hooks":[]},3] the 3 is group 1. A top-level null has a
// message of its own, while other non-objects get the decoder's.
TEST(HookManifestParse, Refusals) {
  // In the path cases, the path is what follows the token and one slash.
  // "${CLAUDE_PLUGIN_ROOT}//etc/x" therefore leaves "/etc/x", and "${CLAUDE_PLUGIN_ROOT}/ run"
  // leaves nothing, because the blank ends the word. Traversal is reported ahead of the namespace
  // rule: "../hooks/x" lies outside hooks/ too, yet its message speaks of traversal.
  struct Case {
    std::string input;
    std::string message;
  } cases[] = {
      {"null", "parse hook manifest: top-level value must be an object"},
      {"[]", "parse hook manifest: json: cannot decode array into an object"},
      {R"("text")", "parse hook manifest: json: cannot decode string into an object"},
      {"7", "parse hook manifest: json: cannot decode number into an object"},
      {R"({"hooks":null})", "parse hook manifest: hooks must be an object"},
      {R"({"hooks":[]})", "parse hook manifest: hooks must be an object"},
      {R"({"hooks":{"E":null}})", R"(parse hook manifest: event "E" groups must be an array)"},
      {R"({"hooks":{"E":{}}})", R"(parse hook manifest: event "E" groups must be an array)"},
      {R"({"hooks":{"E":[{"hooks":[]},3]}})",
       R"(parse hook manifest: event "E" group 1 must be an object)"},
      {R"({"hooks":{"E":[null]}})", R"(parse hook manifest: event "E" group 0 must be an object)"},
      {R"({"hooks":{"E":[{"matcher":null,"hooks":[]}]}})",
       R"(parse hook manifest: event "E" group 0 matcher must be a string)"},
      {R"({"hooks":{"E":[{"matcher":3,"hooks":[]}]}})",
       R"(parse hook manifest: event "E" group 0 matcher must be a string)"},
      {R"({"hooks":{"E":[{"matcher":"x"}]}})",
       R"(parse hook manifest: event "E" group 0 hooks must be an array)"},
      {R"({"hooks":{"E":[{"hooks":null}]}})",
       R"(parse hook manifest: event "E" group 0 hooks must be an array)"},
      {R"({"hooks":{"E":[{"hooks":{}}]}})",
       R"(parse hook manifest: event "E" group 0 hooks must be an array)"},
      {OneHandler(R"({"type":"prompt"},"x")"),
       R"(parse hook manifest: event "E" group 0 handler 1 must be an object)"},
      {OneHandler("null"), R"(parse hook manifest: event "E" group 0 handler 0 must be an object)"},
      {OneHandler(R"({"command":"x"})"),
       R"(parse hook manifest: event "E" group 0 handler 0 type must be a non-empty string)"},
      {OneHandler(R"({"type":"   "})"),
       R"(parse hook manifest: event "E" group 0 handler 0 type must be a non-empty string)"},
      {OneHandler(R"({"type":5})"),
       R"(parse hook manifest: event "E" group 0 handler 0 type must be a non-empty string)"},
      {OneHandler(R"({"type":"command"})"),
       R"(parse hook manifest: event "E" group 0 handler 0 command must be a string)"},
      {OneHandler(R"({"type":"command","command":12})"),
       R"(parse hook manifest: event "E" group 0 handler 0 command must be a string)"},
      {OneHandler(R"({"type":"command","command":"x","args":"a"})"),
       R"(parse hook manifest: event "E" group 0 handler 0 args must be an array of strings)"},
      {OneHandler(R"({"type":"command","command":"x","args":null})"),
       R"(parse hook manifest: event "E" group 0 handler 0 args must be an array of strings)"},
      {OneHandler(R"({"type":"command","command":"x","args":[1]})"),
       R"(parse hook manifest: event "E" group 0 handler 0 args[0] must be a string)"},
      {OneHandler(R"({"type":"command","command":"x","args":["a",null]})"),
       R"(parse hook manifest: event "E" group 0 handler 0 args[1] must be a string)"},
      // Local file references.
      {OneHandler(
           R"({"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/a.sh ${CLAUDE_PLUGIN_ROOT}/hooks/a.sh"})"),
       R"(parse hook manifest: event "E" group 0 handler 0 command: multiple ${CLAUDE_PLUGIN_ROOT} references in one scalar are not supported by Zolvane)"},
      {OneHandler(R"({"type":"command","command":"node ${CLAUDE_PLUGIN_ROOT}"})"),
       R"(parse hook manifest: event "E" group 0 handler 0 command: ${CLAUDE_PLUGIN_ROOT} must reference a non-empty path)"},
      {OneHandler(R"({"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/ run"})"),
       R"(parse hook manifest: event "E" group 0 handler 0 command: ${CLAUDE_PLUGIN_ROOT} must reference a non-empty path)"},
      {OneHandler(R"({"type":"command","command":"${CLAUDE_PLUGIN_ROOT}hooks/a.sh"})"),
       R"(parse hook manifest: event "E" group 0 handler 0 command: ${CLAUDE_PLUGIN_ROOT} must reference a non-empty path)"},
      {OneHandler(R"({"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/./"})"),
       R"(parse hook manifest: event "E" group 0 handler 0 command: local hook path "./" contains traversal)"},
      {OneHandler(R"({"type":"command","command":"${CLAUDE_PLUGIN_ROOT}//etc/x"})"),
       R"(parse hook manifest: event "E" group 0 handler 0 command: local hook path "/etc/x" contains traversal)"},
      {OneHandler(R"({"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/../x"})"),
       R"(parse hook manifest: event "E" group 0 handler 0 command: local hook path "hooks/../x" contains traversal)"},
      {OneHandler(R"({"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/bin/x.sh"})"),
       R"(parse hook manifest: event "E" group 0 handler 0 command: local hook path "bin/x.sh" is outside Zolvane's hooks/ and scripts/ namespaces)"},
      {OneHandler(R"({"type":"command","command":"$CLAUDE_PLUGIN_ROOT/hooks/../x"})"),
       R"(parse hook manifest: event "E" group 0 handler 0 command: local hook path "hooks/../x" contains traversal)"},
      {OneHandler(
           R"({"type":"command","command":"node","args":["-e","${CLAUDE_PLUGIN_ROOT}/hooks/../../x"]})"),
       R"(parse hook manifest: event "E" group 0 handler 0 args[1]: local hook path "hooks/../../x" contains traversal)"},
      {OneHandler(R"({"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/.."})"),
       R"(parse hook manifest: event "E" group 0 handler 0 command: local hook path "hooks/.." contains traversal)"},
      {OneHandler(R"({"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/../hooks/x"})"),
       R"(parse hook manifest: event "E" group 0 handler 0 command: local hook path "../hooks/x" contains traversal)"},
      // The last of a repeated member is the one read.
      {OneHandler(R"({"type":"command","command":"x","args":["a"],"args":"b"})"),
       R"(parse hook manifest: event "E" group 0 handler 0 args must be an array of strings)"},
      {R"({"hooks":{"E":[{"hooks":[],"matcher":"m","matcher":1}]}})",
       R"(parse hook manifest: event "E" group 0 matcher must be a string)"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.input);
    // Fatal, because an accepted input has no error to read on the next line. The input is printed
    // since the cases carry no names.
    ASSERT_FALSE(doc.ok()) << c.input;
    EXPECT_EQ(doc.error().Message(), c.message) << c.input;
  }
}

TEST(HookManifestParse, DecoderErrorsAreWrapped) {
  auto doc = Parse("{\"hooks\": ");
  ASSERT_FALSE(doc.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // text belongs to the JSON decoder and is left open.
  EXPECT_EQ(doc.error().Message().rfind("parse hook manifest: json: ", 0), 0u)
      << doc.error().Message();
  // The decoder's error is also kept as a cause, not just copied into the message.
  ASSERT_EQ(doc.error().Causes().size(), 1u);
}

// These inputs mark the near side of the refusals. A missing "hooks" is fine where a null one is
// refused, and an empty command is fine where a missing one is not. The type " command" is not
// trimmed before it is compared, so it counts as another kind and its numeric command passes.
TEST(HookManifestParse, Accepts) {
  const char* cases[] = {
      "{}",
      R"({"hooks":{}})",
      R"({"description":"d","hooks":{"E":[]}})",
      R"({"hooks":{"E":[{"hooks":[]}]}})",
      // Members other than "type" are not read for other kinds.
      R"({"hooks":{"E":[{"hooks":[{"type":"prompt","command":5}]}]}})",
      R"({"hooks":{"E":[{"hooks":[{"type":" command","command":5}]}]}})",
      R"({"hooks":{"E":[{"hooks":[{"type":"command","command":""}]}]}})",
      R"({"hooks":{"E":[{"hooks":[{"type":"command","command":"echo hi","args":[]}]}]}})",
  };
  for (const char* c : cases) {
    auto doc = Parse(c);
    ASSERT_TRUE(doc.ok()) << c << ": " << doc.error().Message();
    EXPECT_TRUE((*doc)->References().empty()) << c;
    // Parse keeps the input text byte for byte; only Merge lays a manifest out anew.
    EXPECT_EQ((*doc)->Bytes(), c);
  }
  // An accepted but unread member must not leak into the result: the numeric command of a prompt
  // handler reads as an empty string, as does the absent matcher.
  auto doc = Parse(R"({"hooks":{"E":[{"hooks":[{"type":"prompt","command":5}]}]}})");
  ASSERT_TRUE(doc.ok());
  auto events = (*doc)->Events();
  ASSERT_EQ(events["E"].size(), 1u);
  EXPECT_EQ(events["E"][0].Matcher, "");
  EXPECT_EQ(events["E"][0].Handlers[0].Type, "prompt");
  EXPECT_EQ(events["E"][0].Handlers[0].Command, "");
}

TEST(HookManifestParse, LocalReferences) {
  // An empty path means that there is no file to copy: either the value has no token, or it points
  // into scripts/. That is a success, unlike a token with a bad path.
  struct Case {
    std::string value, path;
  } cases[] = {
      {R"(node "${CLAUDE_PLUGIN_ROOT}/hooks/a.cjs" --fast)", "hooks/a.cjs"},
      {R"("${CLAUDE_PLUGIN_ROOT}"/hooks/b.sh arg)", "hooks/b.sh"},
      {"${CLAUDE_PLUGIN_ROOT}/hooks/x.sh;echo done", "hooks/x.sh"},
      {"'${CLAUDE_PLUGIN_ROOT}'/hooks/q.sh", "hooks/q.sh"},
      // The same word as a plugin's hooks.json quotes it.
      {"''\"${CLAUDE_PLUGIN_ROOT}\"'/hooks/q.sh'", "hooks/q.sh"},
      {"${CLAUDE_PLUGIN_ROOT}/hooks//a/./b.sh", "hooks/a/b.sh"},
      {"${CLAUDE_PLUGIN_ROOT}/hooks", "hooks"},
      {"${CLAUDE_PLUGIN_ROOT}/hooks/run.sh|tee", "hooks/run.sh"},
      {"$(cat ${CLAUDE_PLUGIN_ROOT}/hooks/r.txt)", "hooks/r.txt"},
      {"echo no token here", ""},
      {"", ""},
      // The unbraced spelling names the same files.
      {"$CLAUDE_PLUGIN_ROOT/hooks/check.sh post", "hooks/check.sh"},
      {"bash \"$CLAUDE_PLUGIN_ROOT/hooks/u.sh\"", "hooks/u.sh"},
      // A longer variable name, or an escaped dollar, is not the token.
      {"$CLAUDE_PLUGIN_ROOTS/hooks/a.sh", ""},
      {"echo \\$CLAUDE_PLUGIN_ROOT/hooks/a.sh", ""},
      // The kit's scripts/ export delivers its files itself.
      {"${CLAUDE_PLUGIN_ROOT}/scripts/tool.sh prompt", ""},
      // Dots inside a name are no traversal.
      {"${CLAUDE_PLUGIN_ROOT}/hooks/a..b/..c/d..", "hooks/a..b/..c/d.."},
      // A blank inside a quoted or escaped word belongs to the path; an
      // unquoted one ends it.
      {R"("${CLAUDE_PLUGIN_ROOT}/hooks/dir one/pre.sh")", "hooks/dir one/pre.sh"},
      {R"(bash "${CLAUDE_PLUGIN_ROOT}/hooks/dir one/pre.sh" pre-bash)", "hooks/dir one/pre.sh"},
      {R"(${CLAUDE_PLUGIN_ROOT}/hooks/dir\ one/pre.sh pre-bash)", "hooks/dir one/pre.sh"},
      {R"("${CLAUDE_PLUGIN_ROOT}"'/hooks/dir one/pre.sh')", "hooks/dir one/pre.sh"},
      {R"(sh -c "${CLAUDE_PLUGIN_ROOT}/hooks/a\"b.sh")", "hooks/a\"b.sh"},
      {"${CLAUDE_PLUGIN_ROOT}/hooks/dir one/pre.sh", "hooks/dir"},
      // Inside double quotes a command substitution ends the word's path.
      {R"(echo "${CLAUDE_PLUGIN_ROOT}/hooks/a.sh`date`")", "hooks/a.sh"},
  };
  for (const auto& c : cases) {
    auto got = LocalReference(c.value);
    ASSERT_TRUE(got.ok()) << c.value << ": " << got.error().Message();
    EXPECT_EQ(*got, c.path) << c.value;
  }
  // An argument is one word as it stands: blanks and all.
  struct ArgCase {
    std::string value, path;
  } args[] = {
      {"${CLAUDE_PLUGIN_ROOT}/hooks/dir one/pre.cjs", "hooks/dir one/pre.cjs"},
      {"--from=${CLAUDE_PLUGIN_ROOT}/hooks/a b.json", "hooks/a b.json"},
      {"${CLAUDE_PLUGIN_ROOT}/hooks/x.sh", "hooks/x.sh"},
  };
  for (const auto& c : args) {
    auto got = LocalReference(c.value, /*literal_word=*/true);
    ASSERT_TRUE(got.ok()) << c.value << ": " << got.error().Message();
    EXPECT_EQ(*got, c.path) << c.value;
  }
  // The ".." segments stand after the quoted blank. A reader that stopped at the blank would see
  // just "hooks/dir" and let the path through, so the check has to cover the whole unquoted path.
  auto traversal = LocalReference(R"("${CLAUDE_PLUGIN_ROOT}/hooks/dir one/../../x.sh")");
  ASSERT_FALSE(traversal.ok());
  EXPECT_EQ(traversal.error().Message(),
            "local hook path \"hooks/dir one/../../x.sh\" contains traversal");
}

// The three forms a kit may name a script in, with a blank in its folder:
// each handler refers to the file, so the plan copies it.
TEST(HookManifestParse, ScriptPathWithABlankInEveryCommandForm) {
  auto doc = Parse(R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[
    {"type":"command","command":"\"${CLAUDE_PLUGIN_ROOT}/hooks/dir one/pre.sh\" pre-bash"},
    {"type":"command","command":"bash ${CLAUDE_PLUGIN_ROOT}/hooks/dir\\ one/two.sh"},
    {"type":"command","command":"bash","args":["${CLAUDE_PLUGIN_ROOT}/hooks/dir one/three.sh"]},
    {"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/dir one/four sp.sh","args":["x"]}
  ]}]}})");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  std::vector<std::string> paths;
  // Path and field are joined so that one comparison checks both. The list is sorted by path,
  // which puts "four sp.sh" first although its handler comes last in the manifest.
  for (const Reference& r : (*doc)->References()) paths.push_back(r.Path + " " + r.Field);
  // With args the command is one program path, blanks and all.
  EXPECT_EQ(paths, (std::vector<std::string>{"hooks/dir one/four sp.sh command",
                                             "hooks/dir one/pre.sh command",
                                             "hooks/dir one/three.sh args[0]",
                                             "hooks/dir one/two.sh command"}));
}

// Only the unbraced variable is rewritten; text already in braces stays as it is. The name has to
// end where the token ends: '/', a quote, a blank or the end of the text will do, while "_X" or
// "2" makes it a different variable. A backslash before the dollar also keeps the text unchanged.
TEST(HookManifestText, BracePluginRootToken) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"$CLAUDE_PLUGIN_ROOT/hooks/a.sh x", "${CLAUDE_PLUGIN_ROOT}/hooks/a.sh x"},
      {"a $CLAUDE_PLUGIN_ROOT b ${CLAUDE_PLUGIN_ROOT} c $CLAUDE_PLUGIN_ROOT",
       "a ${CLAUDE_PLUGIN_ROOT} b ${CLAUDE_PLUGIN_ROOT} c ${CLAUDE_PLUGIN_ROOT}"},
      {"\"$CLAUDE_PLUGIN_ROOT\"/x", "\"${CLAUDE_PLUGIN_ROOT}\"/x"},
      {"$CLAUDE_PLUGIN_ROOT_X/a", "$CLAUDE_PLUGIN_ROOT_X/a"},
      {"$CLAUDE_PLUGIN_ROOT2", "$CLAUDE_PLUGIN_ROOT2"},
      {"\\$CLAUDE_PLUGIN_ROOT/a", "\\$CLAUDE_PLUGIN_ROOT/a"},
      {"no variable", "no variable"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BracePluginRootToken(c.in), c.want) << c.in;
}

// hooks/z.sh is named three times, and one reference is kept. Events are visited by name and not
// in the order of the text, so the one kept comes from PreToolUse although Stop is written first.
TEST(HookManifestReferences, DistinctSortedFirstOccurrence) {
  auto doc = Parse(R"({
    "hooks": {
      "Stop": [
        {"hooks": [{"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/hooks/z.sh"}]}
      ],
      "PreToolUse": [
        {"matcher": "Bash", "hooks": [
          {"type": "prompt", "prompt": "${CLAUDE_PLUGIN_ROOT}/hooks/ignored.sh"},
          {"type": "command", "command": "node",
           "args": ["${CLAUDE_PLUGIN_ROOT}/hooks/z.sh", "${CLAUDE_PLUGIN_ROOT}/hooks/a.js"]}
        ]},
        {"hooks": [{"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/hooks/z.sh"}]}
      ]
    }
  })");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  // The fields are path, event, group index, handler index and the member that holds the
  // reference. The handler index is 1 because the prompt handler before it still counts, even
  // though its own path is not collected.
  std::vector<Reference> want = {
      {"hooks/a.js", "PreToolUse", 0, 1, "args[1]"},
      {"hooks/z.sh", "PreToolUse", 0, 1, "args[0]"},
  };
  EXPECT_EQ((*doc)->References(), want);

  // A runtime that keeps only Stop handlers copies only their scripts.
  auto only_stop = [](const std::string& event, const Group&, const Handler&) {
    // The filter has to act before duplicates are dropped. If it ran afterwards, the kept z.sh
    // reference would be the PreToolUse one, and filtering it out would leave Stop without its
    // script.
    return event == "Stop";
  };
  std::vector<Reference> stop = {{"hooks/z.sh", "Stop", 0, 0, "command"}};
  EXPECT_EQ((*doc)->References(only_stop), stop);
}

TEST(HookManifestAccessors, CopiesAndProviderFields) {
  // "timeout" and "x-extra" are members that parsing does not check; the test needs them to show
  // that they survive for a provider to read.
  const std::string text =
      R"({"hooks":{"E":[{"matcher":"M","hooks":[{"type":"command","command":"run","args":["a"],"timeout":30,"x-extra":{"k":true}}]}]}})";
  auto doc = Parse(text);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)->Bytes(), text);

  auto events = (*doc)->Events();
  // This is a reference into the local events map, not a copy, so the change made through it below
  // alters that map.
  Handler& h = events["E"][0].Handlers[0];
  EXPECT_EQ(events["E"][0].Matcher, "M");
  EXPECT_EQ(h.Command, "run");
  EXPECT_EQ(h.Args, std::vector<std::string>{"a"});
  json::Value fields;
  // False means success here, as a Status is true when it holds an error.
  ASSERT_FALSE(h.DecodeProviderFields(&fields));
  // The number is compared by its text, so it must come through as written.
  EXPECT_EQ(fields.Get("timeout")->number_text(), "30");
  EXPECT_TRUE(fields.Get("x-extra")->Get("k")->as_bool());

  // Changing the copy leaves the document alone.
  h.Command = "changed";
  // This destroys the group that h refers to, so h must not be used from here on. The next check
  // asks the document for a new copy.
  events["E"].clear();
  EXPECT_EQ((*doc)->Events()["E"][0].Handlers[0].Command, "run");

  // Setting Type by hand is not enough: the provider fields come from the parsed object, which
  // this handler never had. Asking for them is an error and not an empty result.
  Handler by_hand;
  by_hand.Type = "command";
  Status st = by_hand.DecodeProviderFields(&fields);
  ASSERT_TRUE(st);
  EXPECT_EQ(st.Message(), "hook handler has no preserved provider fields");
}

// Had the first "type" won, the handler would be a prompt. The refusals of a repeated "args" and
// "matcher" rest on the same rule, so checking and reading must agree on which member counts.
TEST(HookManifestParse, DuplicateMemberTakesLast) {
  auto doc =
      Parse(R"({"hooks":{"E":[{"hooks":[{"type":"prompt","type":"command","command":"c"}]}]}})");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ((*doc)->Events()["E"][0].Handlers[0].Type, "command");
}

// Member names and string texts are decoded: escapes, non-ASCII text, bytes
// that are not UTF-8 and plain text alike.
TEST(HookManifestParse, MemberNamesAndTextsAreDecoded) {
  struct Case {
    std::string group;
    std::string matcher, type, command;
    std::vector<std::string> args;
  } cases[] = {
      {R"({"matcher":"Bash","hooks":[{"type":"command","command":"node","args":["a b"]}]})",
       "Bash", "command", "node", {"a b"}},
      {R"({"m\u0061tcher":"Ed\u0069t","hooks":[{"\u0074ype":"comm\u0061nd","comm\u0061nd":"run \"x\"","args":["tab\there","\/slash"]}]})",
       "Edit", "command", "run \"x\"", {"tab\there", "/slash"}},
      {R"({"matcher":"Écrire","hooks":[{"type":"command","command":"café","args":["naïve","\\"]}]})",
       "Écrire", "command", "café", {"naïve", "\\"}},
      {R"({"hooks":[{"type" : "command" , "command" : "spaced" }]})", "", "command", "spaced", {}},
      // A byte that is not UTF-8 reads as U+FFFD.
      {"{\"hooks\":[{\"type\":\"command\",\"command\":\"a\xff" "b\"}]}", "", "command",
       "a\xEF\xBF\xBD" "b", {}},
  };
  for (const auto& c : cases) {
    // The group text goes in unchanged, so the escapes and the stray byte reach the parser as they
    // are written in the table.
    auto doc = Parse(R"({"hooks":{"E":[)" + c.group + "]}}");
    ASSERT_TRUE(doc.ok()) << c.group << ": " << doc.error().Message();
    auto events = (*doc)->Events();
    ASSERT_EQ(events["E"].size(), 1u) << c.group;
    const Group& g = events["E"][0];
    EXPECT_EQ(g.Matcher, c.matcher) << c.group;
    // Fatal, since the checks below index the first handler.
    ASSERT_EQ(g.Handlers.size(), 1u) << c.group;
    EXPECT_EQ(g.Handlers[0].Type, c.type) << c.group;
    EXPECT_EQ(g.Handlers[0].Command, c.command) << c.group;
    EXPECT_EQ(g.Handlers[0].Args, c.args) << c.group;
  }
}

// ---------------------------------------------------------------------------
// Merge

DocumentPtr MustParse(const std::string& text) {
  // EXPECT because the function returns a value. On failure the result is null, which Merge skips
  // like an absent manifest, so the message recorded here is the one to look at first.
  auto doc = Parse(text);
  EXPECT_TRUE(doc.ok()) << text << ": " << doc.error().Message();
  return doc.ok() ? *doc : nullptr;
}

TEST(HookManifestMerge, DropsDuplicateHandlersPerMatcher) {
  auto parent = MustParse(R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[
      {"type":"command","command":"a"},
      {"type":"command","command":"b","timeout":5}]}]}})");
  auto child = MustParse(R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[
      {"timeout":5.0,"command":"\u0062","type":"command"},
      {"type":"command","command":"c & d"}]}]}})");
  auto merged = Merge({parent, child});
  ASSERT_TRUE(merged.ok()) << merged.error().Message();
  // The two groups stay apart although they share a matcher. The parent's version of the repeated
  // handler is kept, with its timeout written as 5. The parent's group also keeps its member
  // order, while the child's group, rebuilt without its duplicate, comes out with "hooks" before
  // "matcher".
  EXPECT_EQ((*merged)->Bytes(), R"({
  "hooks": {
    "PreToolUse": [
      {
        "matcher": "Bash",
        "hooks": [
          {
            "type": "command",
            "command": "a"
          },
          {
            "type": "command",
            "command": "b",
            "timeout": 5
          }
        ]
      },
      {
        "hooks": [
          {
            "type": "command",
            "command": "c \u0026 d"
          }
        ],
        "matcher": "Bash"
      }
    ]
  }
}
)");
}

// A handler counts as repeated only within one event and one matcher. In the first case the
// child's "a" under E goes, and its group with it, but the same handler under F stays. Likewise
// "x" survives under both A and B. Two equal groups without handlers collapse into one, and a
// group that loses one handler keeps its other members, such as "z".
TEST(HookManifestMerge, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> docs;
    std::string want;
  } cases[] = {
      {"all handlers duplicate: group dropped, event dropped",
       {R"({"hooks":{"E":[{"hooks":[{"type":"command","command":"a"}]}]}})",
        R"({"hooks":{"E":[{"hooks":[{"command":"a","type":"command"}]}],"F":[{"matcher":"m","hooks":[{"command":"a","type":"command"}]}]}})"},
       R"({"hooks":{"E":[{"hooks":[{"type":"command","command":"a"}]}],"F":[{"matcher":"m","hooks":[{"command":"a","type":"command"}]}]}})"},
      {"identical empty groups with one matcher: one kept",
       {R"({"hooks":{"E":[{"matcher":"m","hooks":[]}]}})",
        R"({"hooks":{"E":[{"hooks":[],"matcher":"m"}]}})"},
       R"({"hooks":{"E":[{"matcher":"m","hooks":[]}]}})"},
      {"same handler under two matchers survives twice",
       {R"({"hooks":{"E":[{"matcher":"A","hooks":[{"type":"command","command":"x"}]},{"matcher":"B","hooks":[{"type":"command","command":"x"}]}]}})"},
       R"({"hooks":{"E":[{"matcher":"A","hooks":[{"type":"command","command":"x"}]},{"matcher":"B","hooks":[{"type":"command","command":"x"}]}]}})"},
      {"duplicate inside one group",
       {R"({"hooks":{"E":[{"hooks":[{"type":"command","command":"x"},{"type":"command", "command":"x"}],"z":1}]}})"},
       R"({"hooks":{"E":[{"hooks":[{"type":"command","command":"x"}],"z":1}]}})"},
      {"description only gets an empty hooks object",
       {R"({"description":"only words"})"},
       R"({"description":"only words","hooks":{}})"},
      {"child's top-level member wins",
       {R"({"description":"parent","p":1})", R"({"description":"child"})"},
       R"({"description":"child","hooks":{},"p":1})"},
      {"absent entries skipped", {"", R"({"a":[1, 2]})", ""}, R"({"a":[1,2],"hooks":{}})"},
  };
  for (const auto& c : cases) {
    std::vector<DocumentPtr> docs;
    // An empty string in the table stands for a null entry, the form in which an absent manifest
    // reaches Merge.
    for (const auto& d : c.docs) docs.push_back(d.empty() ? nullptr : MustParse(d));
    auto merged = Merge(docs);
    ASSERT_TRUE(merged.ok()) << c.name << ": " << merged.error().Message();
    // Checked apart from ok(), because Merge also succeeds with a null document when it has
    // nothing to merge.
    ASSERT_TRUE(*merged) << c.name;
    // Compare against the expected compact form laid out the merge's way.
    auto want = Parse(c.want);
    ASSERT_TRUE(want.ok()) << c.name;
    // Sending the expected text through Merge gives it the same indentation, escapes and top-level
    // order, so the table can stay compact. Member order inside groups and handlers still counts.
    // An expected text must hold no duplicates itself, or they would vanish here as well.
    auto relaid = Merge({*want});
    ASSERT_TRUE(relaid.ok());
    EXPECT_EQ((*merged)->Bytes(), (*relaid)->Bytes()) << c.name;
  }
}

TEST(HookManifestMerge, SingleDocumentIsReEncoded) {
  // The top-level members are deliberately out of order, and the value of "s" is U+2028 given as
  // its three UTF-8 bytes.
  auto doc = MustParse(
      "{\"z\":true,\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"a && "
      "b <x>\"}]}]},\"a\":[],\"s\":\"\xE2\x80\xA8\"}");
  auto merged = Merge({doc});
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ((*merged)->Bytes(), R"({
  "a": [],
  "hooks": {
    "Stop": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "a \u0026\u0026 b \u003cx\u003e"
          }
        ]
      }
    ]
  },
  "s": "\u2028",
  "z": true
}
)");
  // The merged document parses back with the same command.
  EXPECT_EQ((*merged)->Events()["Stop"][0].Handlers[0].Command, "a && b <x>");
}

// No input and only null inputs both give success with a null document. That differs from a
// manifest holding just a description, which comes back with an empty "hooks" object, so callers
// must test the pointer as well as ok().
TEST(HookManifestMerge, NothingToMerge) {
  auto none = Merge({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  auto nulls = Merge({nullptr, nullptr});
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(*nulls, nullptr);
}

TEST(HookManifestMerge, MergedReferencesStillResolve) {
  auto parent = MustParse(
      R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/p.sh"}]}]}})");
  auto child = MustParse(
      R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/c.sh"}]}]}})");
  auto merged = Merge({parent, child});
  ASSERT_TRUE(merged.ok());
  auto refs = (*merged)->References();
  // Fatal, because both entries are indexed below.
  ASSERT_EQ(refs.size(), 2u);
  // References are sorted by path, so the child's c.sh comes first although the parent's group
  // leads the merged event.
  EXPECT_EQ(refs[0].Path, "hooks/c.sh");
  // The index counts groups in the merged document. In the child's own manifest this group is
  // number 0; after the merge it follows the parent's group and becomes 1.
  EXPECT_EQ(refs[0].GroupIndex, 1);
  EXPECT_EQ(refs[1].Path, "hooks/p.sh");
}

}  // namespace
}  // namespace zv::hookrefs

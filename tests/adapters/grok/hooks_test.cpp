/*
 * Checks how a Claude Code hook manifest is turned into one that Grok Build can run. The first
 * tests take the steps one at a time: rewriting variables, choosing the hooks folder, quoting
 * arguments and adjusting matchers. The later ones pass whole manifests through
 * TranslateHookManifest, where those steps meet, and compare the output, the counts, the summaries
 * and the error texts exactly. Inputs are plain strings and JSON values, so no kit has to be
 * installed first.
 */
#include "adapters/grok/hooks.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace zv::grok {
namespace {

// This is the folder HooksRoot gives for a project install of the kit "guard". C++ leaves the
// variable as literal text; the shell expands it when the hook runs.
const std::string kProjectRoot = "${GROK_WORKSPACE_ROOT}/.grok/hooks/guard";

TEST(GrokHookTokens, RewritesPluginRootAndProjectVariables) {
  struct Case {
    std::string in, want;
  };
  // The plugin root and its /hooks part are replaced together, since the target folder already is
  // the hooks folder: ${CLAUDE_PLUGIN_ROOT}/hooks/a.sh becomes the root followed by /a.sh. Each
  // occurrence is handled, with or without braces, and the project variables come out in the
  // braced form.
  const Case cases[] = {
      {"${CLAUDE_PLUGIN_ROOT}/hooks/a.sh", kProjectRoot + "/a.sh"},
      {"$CLAUDE_PLUGIN_ROOT/hooks/a.sh x ${CLAUDE_PLUGIN_ROOT}/hooks/b.sh",
       kProjectRoot + "/a.sh x " + kProjectRoot + "/b.sh"},
      {"cd ${CLAUDE_PROJECT_DIR} && ls $CLAUDE_PROJECT_DIR/src",
       "cd ${GROK_WORKSPACE_ROOT} && ls ${GROK_WORKSPACE_ROOT}/src"},
      {"$GROK_WORKSPACE_ROOT/x ${GROK_WORKSPACE_ROOT}/y",
       "${GROK_WORKSPACE_ROOT}/x ${GROK_WORKSPACE_ROOT}/y"},
      // Only the hooks folder of the plugin root has a Grok Build home.
      {"${CLAUDE_PLUGIN_ROOT}/bin/tool", "${CLAUDE_PLUGIN_ROOT}/bin/tool"},
  };
  for (const Case& c : cases) EXPECT_EQ(RewriteHookToken(c.in, kProjectRoot), c.want) << c.in;
}

// A project install ignores the native root it is given and uses the workspace variable, so the
// path does not tie the manifest to one machine. Otherwise the result is the native root plus
// /hooks/ and the kit name.
TEST(GrokHookTokens, HooksRootByInstallKind) {
  EXPECT_EQ(HooksRoot(true, "/ignored/.grok", "guard"), kProjectRoot);
  EXPECT_EQ(HooksRoot(false, "/pkg/guard/.grok", "guard"), "/pkg/guard/.grok/hooks/guard");
}

TEST(GrokHookArgs, ShellQuoting) {
  struct Case {
    std::string in, want;
  };
  // Plain words stay bare, and an empty argument becomes a pair of quotes, as it would otherwise
  // vanish from the command line. Inside quotes the dollar sign, backtick, backslash and double
  // quote are escaped. The one exception is ${GROK_WORKSPACE_ROOT}, which must still expand: in
  // the last but one case it is kept while $x is escaped.
  const Case cases[] = {
      {"--strict", "--strict"},
      {"it's", "\"it's\""},
      {"$HOME", "\"\\$HOME\""},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"say \"hi\" `id` \\n", "\"say \\\"hi\\\" \\`id\\` \\\\n\""},
      {"${GROK_WORKSPACE_ROOT}/my dir/$x", "\"${GROK_WORKSPACE_ROOT}/my dir/\\$x\""},
      {"/abs/path/guard.sh", "/abs/path/guard.sh"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellQuoteHookArg(c.in), c.want) << c.in;
}

TEST(GrokHookMatcher, DropsTheMcpPrefixOfEachAlternative) {
  struct Case {
    json::Value matcher;
    std::optional<std::string> want;
  };
  // The prefix is removed only at the start of an alternative, so "x_mcp__y" is left alone. An
  // empty result means that nothing was changed, which also covers a matcher that is not a string.
  const Case cases[] = {
      {json::Value("mcp__github__create_issue|Bash"), "github__create_issue|Bash"},
      {json::Value("Bash|Edit"), std::nullopt},
      {json::Value("x_mcp__y"), std::nullopt},
      {json::Value(3), std::nullopt},
  };
  for (const Case& c : cases) {
    json::Object g;
    g.Set("matcher", c.matcher);
    EXPECT_EQ(RewriteToolMatcher(&g), c.want);
    // On a change the function returns the new text and also stores it in the group, so both must
    // agree.
    if (c.want) {
      EXPECT_EQ(g.Find("matcher")->as_string(), *c.want);
    }
  }
}

// Records a decoding failure and then returns a null value, because a helper with a return value
// cannot use the fatal ASSERT form.
json::Value Parse(std::string_view text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << v.error().Message();
  return v.ok() ? *v : json::Value();
}

TEST(GrokHookTranslate, KeepsGrokEventsWrapsExecFormAndSummarisesTheRest) {
  const std::string manifest = R"({
    "description": "guard hooks",
    "hooks": {
      "TeammateIdle": [{"hooks": [{"type": "command", "command": "a"}]},
                       {"hooks": [{"type": "command", "command": "b"}]},
                       {"hooks": [{"type": "command", "command": "c"}]}],
      "PreToolUse": [
        {"matcher": "mcp__github__push|Bash",
         "hooks": [{"type": "command", "command": "bash",
                    "args": ["${CLAUDE_PLUGIN_ROOT}/hooks/guard.sh", "--strict"],
                    "timeout": 30}]},
        {"hooks": [{"type": "prompt", "prompt": "is this fine?"}]}
      ],
      "Notification": [{"hooks": [{"type": "command",
                                   "command": "${CLAUDE_PLUGIN_ROOT}/hooks/notify.sh <done>"}]}],
      "Stop": [{"hooks": [{"type": "http", "url": "https://example.test/stop",
                           "args": ["ignored"]}, 7]}],
      "SessionEnd": [{"hooks": [{"type": "prompt", "prompt": "bye"}]}]
    }
  })";
  auto t = TranslateHookManifest(manifest, kProjectRoot);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // The five are three TeammateIdle groups, the prompt group of PreToolUse and the one of
  // SessionEnd. The stray 7 under Stop is removed as a handler, but its group still has the http
  // handler and so is not counted.
  EXPECT_EQ(t->GroupsDropped, 5);
  // Only the PreToolUse command handler has args and gets the shim. The http handler loses its
  // args without being wrapped, and the Notification command has none.
  EXPECT_EQ(t->HandlersWrapped, 1);
  // Summaries follow the events in sorted order, not in the order of the manifest. The three
  // TeammateIdle groups share one line because the whole event is unsupported.
  EXPECT_EQ(t->Summaries,
            (std::vector<std::string>{
                "grok: Notification command handler runs without envelope transcoding (no "
                "exec-form args); a Claude-shaped script reading snake_case fields will fail open",
                "grok: rewrote hook matcher to Grok's bare MCP tool form \"github__push|Bash\"; a "
                "rule keeping Claude's mcp__ prefix never matches on Grok",
                "grok: dropped unsupported handler-only group from PreToolUse",
                "grok: dropped unsupported handler-only group from SessionEnd",
                "grok: Stop http handler receives Grok's raw camelCase envelope; it is not "
                "transcoded",
                "grok: dropped 3 unsupported TeammateIdle hook group(s)",
            }));
  const std::string want = R"({
  "description": "guard hooks",
  "hooks": {
    "Notification": [
      {
        "hooks": [
          {
            "command": "${GROK_WORKSPACE_ROOT}/.grok/hooks/guard/notify.sh \u003cdone\u003e",
            "type": "command"
          }
        ]
      }
    ],
    "PreToolUse": [
      {
        "hooks": [
          {
            "command": "node \"${GROK_WORKSPACE_ROOT}/.grok/hooks/guard/zolvane-grok-envelope-shim.cjs\" bash \"${GROK_WORKSPACE_ROOT}/.grok/hooks/guard/guard.sh\" --strict",
            "timeout": 30,
            "type": "command"
          }
        ],
        "matcher": "github__push|Bash"
      }
    ],
    "SessionEnd": [],
    "Stop": [
      {
        "hooks": [
          {
            "type": "http",
            "url": "https://example.test/stop"
          }
        ]
      }
    ]
  }
}
)";
  EXPECT_EQ(t->Bytes, want);
}

// An absolute root of plain characters passes through the quoting unchanged. The project form
// needs quotes because its path starts with a variable.
TEST(GrokHookTranslate, AbsoluteRootNeedsNoQuoting) {
  const std::string manifest = R"({"hooks": {"PostToolUse": [{"hooks": [
      {"type": "command", "command": "bash", "args": ["${CLAUDE_PLUGIN_ROOT}/hooks/log.sh"]}]}]}})";
  auto t = TranslateHookManifest(manifest, "/pkg/k/.grok/hooks/k");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  json::Value doc = Parse(t->Bytes);
  EXPECT_EQ(doc.Get("hooks")->Get("PostToolUse")->At(0)->Get("hooks")->At(0)->GetString("command"),
            "node /pkg/k/.grok/hooks/k/zolvane-grok-envelope-shim.cjs bash "
            "/pkg/k/.grok/hooks/k/log.sh");
}

TEST(GrokHookTranslate, Refusals) {
  struct Case {
    std::string manifest, err;
  };
  // The shape is checked even for events Grok Build does not know: "Nope" with an object is
  // refused, not dropped. The last two cases keep a plugin root variable that has no rewrite. The
  // command is checked after wrapping, so its message shows the shim and the escaped dollar sign.
  const Case cases[] = {
      {R"({"hooks": []})", "hooks must be an object"},
      {R"({"other": 1})", "hooks must be an object"},
      {R"({"hooks": {"Stop": {}}})", "event \"Stop\" groups must be an array"},
      {R"({"hooks": {"Nope": {}}})", "event \"Nope\" groups must be an array"},
      {R"({"hooks": {"Stop": [3]}})", "event \"Stop\" hook group must be an object"},
      {R"({"hooks": {"Stop": [{"matcher": "x"}]}})", "event \"Stop\" handlers must be an array"},
      {R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "x", "args": "y"}]}]}})",
       "event \"Stop\": handler args must be an array"},
      {R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "x", "args": [1]}]}]}})",
       "event \"Stop\": handler args must be an array of strings"},
      {R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "args": ["a"]}]}]}})",
       "event \"Stop\": handler args require a command"},
      {R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "bash",
           "args": ["${CLAUDE_PLUGIN_ROOT}/bin/tool"]}]}]}})",
       "event \"Stop\" handler command \"node "
       "\\\"${GROK_WORKSPACE_ROOT}/.grok/hooks/guard/zolvane-grok-envelope-shim.cjs\\\" bash "
       "\\\"\\\\${CLAUDE_PLUGIN_ROOT}/bin/tool\\\"\" still references CLAUDE_PLUGIN_ROOT, which "
       "Grok only sets for plugin-provided hooks"},
      {R"({"hooks": {"Stop": [{"hooks": [{"type": "http",
           "url": "http://h/${CLAUDE_PLUGIN_ROOT}"}]}]}})",
       "event \"Stop\" handler url \"http://h/${CLAUDE_PLUGIN_ROOT}\" still references "
       "CLAUDE_PLUGIN_ROOT, which Grok only sets for plugin-provided hooks"},
  };
  for (const Case& c : cases) {
    auto t = TranslateHookManifest(c.manifest, kProjectRoot);
    ASSERT_FALSE(t.ok()) << c.manifest;
    EXPECT_EQ(t.error().Message(), c.err);
  }
  // For malformed JSON only the failure is checked, so the parser's wording may change freely.
  EXPECT_FALSE(TranslateHookManifest("{", kProjectRoot).ok());
}

}  // namespace
}  // namespace zv::grok

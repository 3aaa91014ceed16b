/*
 * Checks which Claude Code hook groups carry over to Codex and how the losses are reported.
 * NormalizeMatcherForCodexDetailed is tested per event for keeping, narrowing or refusing a
 * matcher. The summary tests fix the exact text for dropped and narrowed groups, including the
 * handler names, and HookHandlerName is checked for deriving such names. The last test parses a
 * small manifest and asks RetainsHookHandler about single handlers, where event, matcher and
 * handler type all count.
 */
#include "adapters/codex/hookmatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/hookrefs/manifest.h"

namespace zv::codex {
namespace {

struct MatcherCase {
  const char* event;
  const char* matcher;
  const char* kept;  // what Codex gets
  // Needed next to the kept matcher because an empty matcher is valid: a blank one for PreToolUse
  // is kept as "", while "Read" also gives "" but is refused.
  bool keep;
  // Filled when a matcher is narrowed. A matcher that loses everything, such as "Read|Grep",
  // reports no atoms.
  std::vector<std::string> dropped;
};

TEST(CodexHookMatcher, TranslatesMatchersPerEventPolicy) {
  // A plain list is split at |, trimmed and freed of repeats: "Bash|Bash|Read|Read" keeps "Bash"
  // and reports "Read" once. A parenthesised matcher is kept or refused as a whole, so
  // "(Bash|Read)" is not narrowed to "Bash". Listed values are case-sensitive, which is why
  // "Startup" fails.
  const std::vector<MatcherCase> cases = {
      // Tool events: only Codex tool names survive.
      {"PreToolUse", "Bash|Read", "Bash", true, {"Read"}},
      {"PreToolUse", "Read", "", false, {}},
      {"PreToolUse", "Read|Grep", "", false, {}},
      {"PreToolUse", "*", "*", true, {}},
      {"PreToolUse", "^(Bash|Edit)$", "^(Bash|Edit)$", true, {}},
      {"PreToolUse", " Bash | Edit ", "Bash|Edit", true, {}},
      {"PreToolUse", "(Bash|Read)", "", false, {}},
      {"PreToolUse", "^(Bash|(Edit))$", "", false, {}},
      {"PreToolUse", "mcp__github__create_issue", "mcp__github__create_issue", true, {}},
      {"PreToolUse", "mcp__", "mcp__", true, {}},
      {"PreToolUse", "Bash(git:*)", "", false, {}},
      {"PreToolUse", "MultiEdit", "", false, {}},
      {"PostToolUse", "Bash|Bash|Read|Read", "Bash", true, {"Read"}},
      {"PermissionRequest", "apply_patch|Write", "apply_patch|Write", true, {}},
      // Listed values.
      {"SessionStart", "*", "startup|resume|clear|compact", true, {}},
      {"SessionStart", "startup|foo", "startup", true, {"foo"}},
      {"SessionStart", "Startup", "", false, {}},
      {"SessionEnd", "*", "other", true, {}},
      {"SessionEnd", "clear", "", false, {}},
      {"PreCompact", "auto|manual", "auto|manual", true, {}},
      // Passed through.
      {"UserPromptSubmit", "  anything (at) all ", "anything (at) all", true, {}},
      {"Stop", "Read", "Read", true, {}},
      // An empty or blank matcher passes for every supported event.
      {"PreToolUse", "   ", "", true, {}},
      {"SessionStart", "", "", true, {}},
      // No Codex equivalent.
      {"Notification", "", "", false, {}},
      {"TeammateIdle", "*", "", false, {}},
  };
  for (const MatcherCase& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + c.matcher);
    NormalizedMatcher got = NormalizeMatcherForCodexDetailed(c.event, c.matcher);
    EXPECT_EQ(got.Keep, c.keep);
    EXPECT_EQ(got.Matcher, c.kept);
    EXPECT_EQ(got.DroppedAtoms, c.dropped);
  }
}

TEST(CodexHookMatcher, SummariesNameWhatWasLost) {
  DroppedHookGroup d{"PreToolUse", "Read|Grep", {"guard.sh", "log.cjs"}};
  EXPECT_EQ(d.String(),
            "dropped hook group (event=PreToolUse, matcher=\"Read|Grep\", handlers: guard.sh, "
            "log.cjs): matcher not allowed in Codex - no equivalent Codex tool matcher for these "
            "Claude tools; not projected");
  // The empty last list has to print as "none". Losing Read on a tool event also adds the closing
  // note about unguarded reads.
  NarrowedHookGroup n{"PreToolUse", "Bash|Read", "Bash", {"Read"}, {}};
  EXPECT_EQ(n.String(),
            "narrowed hook matcher (event=PreToolUse, matcher=\"Bash|Read\" -> \"Bash\", "
            "handlers: none): dropped matcher atom(s) [Read] - no equivalent Codex tool matcher; "
            "handler(s) still run for the kept matcher only; Codex reads through MCP and local "
            "function tools are unsupported and not guarded by these handler(s)");
  // A narrowed SessionStart group has lost no tool, so its summary must leave that note out.
  NarrowedHookGroup quiet{"SessionStart", "startup|foo", "startup", {"foo"}, {"a"}};
  EXPECT_EQ(quiet.UnguardedReadNote(), "");
  EXPECT_EQ(quiet.String().find("reads through MCP"), std::string::npos);
}

TEST(CodexHookMatcher, HandlerNames) {
  struct Case {
    const char* command;
    std::vector<std::string> args;
    const char* name;
  };
  // After an interpreter the script argument gives the name, cut to its last part at either kind
  // of slash. A flag is not a script, so "bash" with "-c" falls back to "bash".
  const std::vector<Case> cases = {
      {"node", {"/x/hooks/guard.cjs", "--strict"}, "guard.cjs"},
      {"hooks/check.sh", {}, "check.sh"},
      {"  ", {}, "unknown"},
      {"python3", {"C:\\kits\\hooks\\lint.py", "  "}, "lint.py"},
      {"bash", {"-c"}, "bash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(HookHandlerName(c.command, c.args), c.name);
  }
}

TEST(CodexHookMatcher, RetainsOnlyCommandHandlersOfProjectableGroups) {
  auto doc = hookrefs::Parse(R"({"hooks": {
    "PreToolUse": [
      {"matcher": "Bash|Read", "hooks": [{"type": "command", "command": "a.sh"},
                                         {"type": "prompt", "prompt": "think"}]},
      {"matcher": "Read", "hooks": [{"type": "command", "command": "b.sh"}]}],
    "Notification": [{"hooks": [{"type": "command", "command": "c.sh"}]}]}})");
  // Stops the test here on a parse error, because the next line dereferences the result.
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  // Held in a local so that the references taken from it below stay valid until the test ends.
  hookrefs::EventMap events = (*doc)->Events();
  const auto& pre = events.at("PreToolUse");
  // "Bash|Read" narrows to "Bash", so the group survives and its command handler stays; the prompt
  // handler beside it is refused for its type.
  EXPECT_TRUE(RetainsHookHandler("PreToolUse", pre[0], pre[0].Handlers[0]));
  EXPECT_FALSE(RetainsHookHandler("PreToolUse", pre[0], pre[0].Handlers[1]));
  EXPECT_FALSE(RetainsHookHandler("PreToolUse", pre[1], pre[1].Handlers[0]));
  const auto& note = events.at("Notification");
  // The handler is a command and the group has no matcher, so the refusal comes from the event,
  // which has no Codex counterpart.
  EXPECT_FALSE(RetainsHookHandler("Notification", note[0], note[0].Handlers[0]));
}

}  // namespace
}  // namespace zv::codex

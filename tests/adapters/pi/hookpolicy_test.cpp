/*
 * Feeds small hook documents to the Pi hook policy and pins what comes back. The helpers build
 * JSON text from handler to group to document, hookrefs::Parse reads it, and AdaptManifest returns
 * an adapted manifest together with a report of what was narrowed, deferred or dropped. Other
 * tests cover which scripts are retained, which tools the failure-closed gates must guard, and the
 * check of a manifest once it is on disk. The last test closes the loop by validating what the
 * adaptation itself encodes.
 */
#include "adapters/pi/hookpolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors/error.h"
#include "support/testenv.h"

namespace zv::pi {
namespace {

// The id becomes the script path below hooks/, so "sub/x.cjs" yields a script in a subfolder.
// Values are pasted in without JSON escaping and must hold no quotes or backslashes.
std::string Handler(const std::string& id, const std::string& command = "node",
                    const std::string& type = "command") {
  return R"({"type": ")" + type + R"(", "command": ")" + command +
         R"(", "args": ["${CLAUDE_PLUGIN_ROOT}/hooks/)" + id + R"("]})";
}

// Takes handlers that are already JSON text and joins them with commas; an empty list gives an
// empty hooks array.
std::string Group(const std::string& matcher, const std::vector<std::string>& handlers) {
  std::string hs;
  for (const std::string& h : handlers) hs += (hs.empty() ? "" : ", ") + h;
  return R"({"matcher": ")" + matcher + R"(", "hooks": [)" + hs + "]}";
}

// Returns null, after recording a failure, when the text does not parse. AdaptManifest accepts
// null as an absent manifest, so it is the EXPECT here that makes a malformed table entry fail the
// test.
hookrefs::DocumentPtr Doc(const std::string& event, const std::vector<std::string>& groups) {
  std::string gs;
  for (const std::string& g : groups) gs += (gs.empty() ? "" : ", ") + g;
  auto d = hookrefs::Parse(R"({"hooks": {")" + event + R"(": [)" + gs + "]}}");
  EXPECT_TRUE(d.ok()) << d.error().Message();
  return d.ok() ? *d : nullptr;
}

TEST(PiHookPolicy, AnAbsentManifestAdaptsToAnEmptyVersionOneDocument) {
  auto a = AdaptManifest(nullptr);
  ASSERT_TRUE(a.ok());
  // The whole text is compared, so the two-space indent, the order of the fields and the final
  // newline are pinned as well.
  EXPECT_EQ(EncodeAdaptedManifest(a->Manifest), "{\n  \"version\": 1,\n  \"hooks\": {}\n}\n");
}

TEST(PiHookPolicy, AdaptationKeepsNarrowsDefersAndDrops) {
  struct Case {
    const char* label;
    hookrefs::DocumentPtr doc;
    // The kept groups of the event as "matcher1,matcher2:id1,id2"; empty for none.
    std::string event;
    // One string per kept group, in manifest order. A group that loses all its handlers has no
    // entry.
    std::vector<std::string> kept;
    AdaptationReport want;
  };
  // Builds the expected report by position: R({}, {}, 0, {}, {}, 1) expects one narrowed group and
  // nothing else.
  auto R = [](std::vector<std::string> deferred, std::vector<std::string> droppedGroups,
              int dropped, std::vector<std::string> bound, std::vector<std::string> unsupported,
              int narrowed) {
    AdaptationReport r;
    r.DeferredSummaries = std::move(deferred);
    r.DroppedGroupSummaries = std::move(droppedGroups);
    r.DroppedHandlers = dropped;
    r.MatcherBoundDrops = std::move(bound);
    r.UnsupportedHandlers = std::move(unsupported);
    r.NarrowedGroups = narrowed;
    return r;
  };
  // In the last row mine.cjs raises DroppedHandlers to 1 but leaves no summary, because
  // pulse-beacon.cjs keeps the group alive; where the only handler goes, a DroppedGroupSummaries
  // line names it too. A group that ends up in DeferredSummaries leaves the count at 0, even if
  // its text says "dropped". A "*" is judged by the tools it covers: it fits
  // sensitive-file-gate.cjs, which is reviewed for bash, edit, read and write, but reaches beyond
  // write|edit for standards-prompt.cjs.
  const std::vector<Case> cases = {
      {"a tool without a Pi equivalent narrows the matcher",
       Doc("PreToolUse", {Group("Read|Glob", {Handler("input-screen.cjs")})}), "PreToolUse",
       {"read:input-screen.cjs"}, R({}, {}, 0, {}, {}, 1)},
      {"an open handler declared beyond its review is dropped",
       Doc("PostToolUse", {Group("*", {Handler("standards-prompt.cjs")})}), "PostToolUse", {},
       R({}, {"PostToolUse: 1 handler(s) dropped; not in the reviewed allowlist - standards-prompt.cjs"},
         1, {"PostToolUse/standards-prompt.cjs reviewed for write|edit, declared on *"}, {}, 0)},
      {"a wildcard covering exactly the reviewed tools stays",
       Doc("PreToolUse", {Group("*", {Handler("sensitive-file-gate.cjs")})}), "PreToolUse",
       {"*:sensitive-file-gate.cjs"}, R({}, {}, 0, {}, {}, 0)},
      {"a lifecycle event with a tool matcher is not projected",
       Doc("SessionStart", {Group("startup", {Handler("startup-brief.cjs")})}), "SessionStart", {},
       R({"SessionStart: 1 handler(s) dropped; no Pi matcher equivalent"}, {}, 0, {}, {}, 0)},
      {"an event Pi does not know is deferred",
       Doc("SubagentStop", {Group("", {Handler("x.cjs"), Handler("y.cjs")})}), "SubagentStop", {},
       R({"SubagentStop: 2 handler(s) deferred; Pi's bridge does not synthesize child lifecycle "
          "events"},
         {}, 0, {}, {}, 0)},
      {"a group of only unsupported handlers is deferred",
       Doc("SessionStart", {Group("", {Handler("growth-hint.cjs")})}), "SessionStart", {},
       R({"SessionStart: 1 handler(s) deferred; not supported on Pi - growth-hint.cjs"}, {}, 0, {},
         {}, 0)},
      {"an unsupported handler beside a kept one is listed",
       Doc("SessionStart", {Group("", {Handler("growth-hint.cjs"), Handler("startup-brief.cjs")})}),
       "SessionStart", {"*:startup-brief.cjs"},
       R({}, {}, 0, {},
         {"SessionStart/growth-hint.cjs: the self-improve nudge supports Claude Code and Codex "
          "only"},
         0)},
      {"a handler that is not a command is dropped",
       Doc("Stop", {Group("", {Handler("conduct-review.cjs", "python", "prompt")})}), "Stop", {},
       R({}, {"Stop: 1 handler(s) dropped; not in the reviewed allowlist - conduct-review.cjs"}, 1,
         {}, {}, 0)},
      {"an unreviewed handler is dropped",
       Doc("Stop", {Group("", {Handler("mine.cjs"), Handler("pulse-beacon.cjs")})}), "Stop",
       {"*:pulse-beacon.cjs"}, R({}, {}, 1, {}, {}, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = AdaptManifest(c.doc);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    std::vector<std::string> kept;
    // An event missing from the manifest counts as having no kept groups, which is what the rows
    // with an empty list expect.
    if (auto it = a->Manifest.Hooks.find(c.event); it != a->Manifest.Hooks.end())
      for (const AdaptedGroup& g : it->second) {
        std::string s;
        // Rebuilds the notation of the table: matcher "read" with handler input-screen.cjs becomes
        // "read:input-screen.cjs".
        for (const std::string& m : g.Matcher) s += (s.empty() ? "" : ",") + m;
        s += ":";
        for (size_t i = 0; i < g.Handlers.size(); ++i) s += (i ? "," : "") + g.Handlers[i].ID;
        kept.push_back(s);
      }
    EXPECT_EQ(kept, c.kept);
    const AdaptationReport& r = a->Report;
    // The report is compared field by field, so a failure names the part that differs.
    EXPECT_EQ(r.DeferredSummaries, c.want.DeferredSummaries);
    EXPECT_EQ(r.DroppedGroupSummaries, c.want.DroppedGroupSummaries);
    EXPECT_EQ(r.DroppedHandlers, c.want.DroppedHandlers);
    EXPECT_EQ(r.MatcherBoundDrops, c.want.MatcherBoundDrops);
    EXPECT_EQ(r.UnsupportedHandlers, c.want.UnsupportedHandlers);
    EXPECT_EQ(r.NarrowedGroups, c.want.NarrowedGroups);
  }
}

// A reviewed command handler that departs from its review in one of these ways stops the whole
// adaptation, where an unreviewed one is merely dropped. Were it dropped too, the result would be
// a manifest without that gate.
TEST(PiHookPolicy, UnsafeReviewedHandlersRefuseTheAdaptation) {
  struct Case {
    const char* label;
    std::string handler;
    std::string matcher;
    std::string want;
  };
  // "node " and "node --inspect" fail because they are not one bare command, while "python3"
  // passes that step and fails on the interpreter. For the subfolder the message names only the
  // last path part, so a matching file name does not make up for a different folder. The closed
  // bulk-dir-gate.cjs is refused when its matcher is too wide; the open standards-prompt.cjs in
  // the test above is only dropped for the same thing.
  const std::vector<Case> cases = {
      {"script below a subfolder", Handler("sub/sensitive-file-gate.cjs"), "*",
       "pi hook bridge: handler \"sensitive-file-gate.cjs\" must use exactly Node plus its "
       "contained hook script"},
      {"trailing blank in the command", Handler("sensitive-file-gate.cjs", "node "), "*",
       "pi hook bridge: handler \"sensitive-file-gate.cjs\" must use one executable command plus "
       "separate args"},
      {"an option in the command", Handler("sensitive-file-gate.cjs", "node --inspect"), "*",
       "pi hook bridge: handler \"sensitive-file-gate.cjs\" must use one executable command plus "
       "separate args"},
      {"another interpreter", Handler("sensitive-file-gate.cjs", "python3"), "*",
       "pi hook bridge: handler \"sensitive-file-gate.cjs\" must use the reviewed Node "
       "interpreter tuple"},
      {"a widened closed gate", Handler("bulk-dir-gate.cjs"), "*",
       "pi hook bridge: handler \"bulk-dir-gate.cjs\" on PreToolUse is reviewed for matcher "
       "bash|read, not *; widening a failure-closed security gate needs review"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = AdaptManifest(Doc("PreToolUse", {Group(c.matcher, {c.handler})}));
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().Message(), c.want);
  }
  // The same interpreter in a handler that is not a command is only dropped.
  auto dropped =
      AdaptManifest(Doc("PreToolUse", {Group("*", {Handler("bulk-dir-gate.cjs", "sh", "http")})}));
  // The "*" matcher alone would make bulk-dir-gate.cjs a refusal if it were a command, so this
  // also shows that the handler type is judged before the command and the matcher.
  ASSERT_TRUE(dropped.ok()) << dropped.error().Message();
  EXPECT_EQ(dropped->Report.DroppedHandlers, 1);
}

// Retention answers yes or no for one handler at a time. It returns false even where the
// adaptation refuses with an error, as for the script below a subfolder.
TEST(PiHookPolicy, RetentionKeepsOnlyScriptsPiCanRun) {
  struct Case {
    const char* event;
    std::string matcher;
    std::string handler;
    bool want;
  };
  // The false rows stand for, in order, a matcher with no Pi tool, an event Pi does not know, an
  // unreviewed script, a type other than command, and a script path below a subfolder.
  const std::vector<Case> cases = {
      {"PreToolUse", "Read", Handler("input-screen.cjs"), true},
      // Retained although the matcher bound drops it later: its script travels.
      {"PostToolUse", "*", Handler("standards-prompt.cjs"), true},
      {"PreToolUse", "Glob", Handler("input-screen.cjs"), false},
      {"SubagentStop", "", Handler("input-screen.cjs"), false},
      {"Stop", "", Handler("mine.cjs"), false},
      {"Stop", "", Handler("conduct-review.cjs", "node", "prompt"), false},
      {"PreToolUse", "*", Handler("sub/sensitive-file-gate.cjs"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + c.handler);
    auto doc = Doc(c.event, {Group(c.matcher, {c.handler})});
    // Doc can return null, and the next line dereferences the pointer, so the test has to end
    // here.
    ASSERT_NE(doc, nullptr);
    // This local copy must outlive g, which refers into it. The at() calls throw on a missing
    // event or group instead of adding an empty one.
    const auto events = doc->Events();
    const hookrefs::Group& g = events.at(c.event).at(0);
    EXPECT_EQ(RetainsHookHandler(c.event, g, g.Handlers.at(0)), c.want);
  }
}

TEST(PiHookPolicy, SecurityCoverageNamesEveryUnguardedTool) {
  // The required coverage is keyed by handler ID alone, without the event, and lists the tools of
  // a gate in alphabetical order.
  EXPECT_EQ(RequiredSecurityCoverage(),
            (std::map<std::string, std::vector<std::string>>{
                {"bulk-dir-gate.cjs", {"bash", "read"}},
                {"sensitive-file-gate.cjs", {"bash", "edit", "read", "write"}}}));
  AdaptedManifest none;
  // An empty manifest lacks everything, one entry per gate and tool: 2 for bulk-dir-gate.cjs plus
  // 4 for sensitive-file-gate.cjs.
  EXPECT_EQ(MissingSecurityCoverage(none),
            (std::vector<std::string>{"bulk-dir-gate.cjs on bash", "bulk-dir-gate.cjs on read",
                                      "sensitive-file-gate.cjs on bash",
                                      "sensitive-file-gate.cjs on edit",
                                      "sensitive-file-gate.cjs on read",
                                      "sensitive-file-gate.cjs on write"}));
  AdaptedHandler gate{"sensitive-file-gate.cjs", "node", {}, "closed"};
  AdaptedHandler bulk{"bulk-dir-gate.cjs", "node", {}, "closed"};
  AdaptedManifest split;
  // Coverage adds up over the groups of an event: read and write from the first, edit and bash
  // from the second give the gate its four tools. The wildcard group without handlers must not
  // disturb that.
  split.Hooks["PreToolUse"] = {{{"read", "write"}, {gate}}, {{"edit", "bash"}, {gate}},
                               {{"*"}, {}}, {{"bash", "read"}, {bulk}}};
  EXPECT_TRUE(MissingSecurityCoverage(split).empty());
  AdaptedManifest partial;
  // Without the group for edit and bash, the gate reaches only read and write, and the other two
  // are reported. The bulk gate has both its tools and stays out of the list.
  partial.Hooks["PreToolUse"] = {{{"read", "write"}, {gate}}, {{"bash", "read"}, {bulk}}};
  EXPECT_EQ(MissingSecurityCoverage(partial),
            (std::vector<std::string>{"sensitive-file-gate.cjs on bash",
                                      "sensitive-file-gate.cjs on edit"}));
  // An open handler guards nothing.
  AdaptedHandler open = gate;
  open.FailureMode = "open";
  AdaptedManifest opened;
  opened.Hooks["PreToolUse"] = {{{"*"}, {open}}, {{"bash", "read"}, {bulk}}};
  // The bulk gate is fully covered, so these four are the tools of sensitive-file-gate.cjs,
  // although its open handler matches "*".
  EXPECT_EQ(MissingSecurityCoverage(opened).size(), 4u);
}

TEST(PiHookPolicy, AClosedGateReviewedTwiceForDifferentToolsIsInconsistent) {
  std::vector<ReviewedPolicy> policies = ReviewedHookPolicies();
  // The reviewed table already holds this gate on PreToolUse for bash|read. A second closed row
  // with bash alone gives one ID two different tool sets. The row goes into a local copy, so other
  // tests do not see it.
  policies.push_back({"PostToolUse", "bulk-dir-gate.cjs", "closed", {"bash"}});
  auto c = DeriveSecurityCoverage(policies);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(),
            "pi hook policy: failure-closed handler bulk-dir-gate.cjs is reviewed for different "
            "matchers on two events; the security floor cannot be keyed by ID");
}

// The validator reads hooks.json from disk and holds it against the review again, so a manifest
// changed after the adaptation is refused.
TEST(PiHookPolicy, TheWrittenManifestIsCheckedAgainstTheReviewedTables) {
  zv::testing::TempDir dir;
  const std::string path = dir.Join("ext/hooks.json");
  // Writes a handler in the adapted form, which carries its own id and failureMode. An empty arg
  // selects the script named after the id; a case passes arg to make the two disagree.
  auto h = [](const std::string& id, const std::string& mode, const std::string& command = "node",
              const std::string& arg = "") {
    return R"({"id": ")" + id + R"(", "command": ")" + command + R"(", "args": [")" +
           (arg.empty() ? "${CLAUDE_PLUGIN_ROOT}/hooks/" + id : arg) + R"("], "failureMode": ")" +
           mode + R"("})";
  };
  // The matcher is pasted in as JSON text, so callers pass a whole array such as ["read"]. With
  // one group and one handler, errors always point at group 0 handler 0.
  auto doc = [](const std::string& event, const std::string& matcher, const std::string& handler) {
    return R"({"version": 1, "hooks": {")" + event + R"(": [{"matcher": )" + matcher +
           R"(, "handlers": [)" + handler + "]}]}}";
  };
  const std::string pre = "event \"PreToolUse\" group 0 handler 0: ";
  struct Case {
    const char* label;
    std::string text;
    std::string want;  // "" passes
  };
  // The adapted form uses Pi's lower-case tool names, so "Read" is unknown here though the
  // adaptation accepts it as input. A lifecycle event such as Stop takes only "*". Each handler
  // row changes one property of an otherwise valid entry, so that the expected check is the one
  // that answers.
  const std::vector<Case> cases = {
      {"adapted", doc("PreToolUse", R"(["read"])", h("input-screen.cjs", "open")), ""},
      {"version 2", R"({"version": 2, "hooks": {}})", "invalid version 2, expected 1"},
      {"null hooks", R"({"version": 1, "hooks": null})", "hooks field is required"},
      {"unknown event", doc("SubagentStop", R"(["*"])", h("x.cjs", "open")),
       "unknown event \"SubagentStop\" in hooks.json"},
      {"empty groups", R"({"version": 1, "hooks": {"Stop": []}})",
       "event \"Stop\" has empty groups array"},
      {"tool matcher on a lifecycle event", doc("Stop", R"(["read"])", h("pulse-beacon.cjs", "open")),
       "event \"Stop\" group 0 requires the reviewed wildcard matcher"},
      {"Claude tool name", doc("PreToolUse", R"(["Read"])", h("input-screen.cjs", "open")),
       "event \"PreToolUse\" group 0 has unknown matcher \"Read\""},
      {"failure mode opened", doc("PreToolUse", R"(["*"])", h("sensitive-file-gate.cjs", "open")),
       pre + "handler \"sensitive-file-gate.cjs\" has failure mode \"open\", expected \"closed\""},
      {"matcher beyond review", doc("PreToolUse", R"(["write"])", h("input-screen.cjs", "open")),
       pre + "handler \"input-screen.cjs\" is reviewed for matcher bash|read, not write"},
      {"unreviewed id", doc("PreToolUse", R"(["read"])", h("mine.cjs", "open")),
       pre + "handler ID \"mine.cjs\" is not in the reviewed allowlist"},
      {"shell command", doc("PreToolUse", R"(["read"])", h("input-screen.cjs", "open", "bash")),
       pre + "handler \"input-screen.cjs\" uses non-Node command \"bash\""},
      {"other script", doc("PreToolUse", R"(["read"])",
                           h("input-screen.cjs", "open", "node", "${CLAUDE_PLUGIN_ROOT}/hooks/x.cjs")),
       pre + "handler \"input-screen.cjs\" script path \"x.cjs\" does not match handler ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    zv::testing::WriteFile(path, c.text);
    // An Error converts to true when it holds a failure, so a manifest that passes yields false.
    Error e = ValidateHooksConfig(path, dir.Join("ext"));
    if (c.want.empty()) {
      EXPECT_FALSE(e) << e.Message();
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message(), "validate manifest structure: " + c.want);
    }
  }
  // Whatever the adaptation writes passes.
  auto a = AdaptManifest(Doc("PreToolUse", {Group("Read|Glob", {Handler("input-screen.cjs")}),
                                            Group("*", {Handler("sensitive-file-gate.cjs")})}));
  // "Read|Glob" is narrowed to "read" and the gate keeps its "*", so the encoded file holds both
  // forms of matcher.
  ASSERT_TRUE(a.ok());
  zv::testing::WriteFile(path, EncodeAdaptedManifest(a->Manifest));
  EXPECT_FALSE(ValidateHooksConfig(path, dir.Join("ext")));
}

}  // namespace
}  // namespace zv::pi

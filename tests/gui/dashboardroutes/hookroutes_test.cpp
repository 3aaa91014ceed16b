/*
 * Runs the hook list and the hook switch against a settings file on disk. SetUp writes that file
 * and then registers the routes, and the tests compare the reply, the file's exact bytes and the
 * activity feed. An identity key ties a list row to the switch request for it, and the SHA-256 of
 * the whole file serves as the fingerprint that detects a stale page. Completed and failed writes
 * leave one feed event each, while requests refused beforehand leave none.
 */
#include "gui/dashboardroutes/hookroutes.h"

#include <gtest/gtest.h>

#include "base/ctx/context.h"
#include "gui/dashboardroutes/routes_fixture.h"
#include "insight/activitylog/activitylog.h"
#include "install/harnessconfig/hooks.h"
#include "platform/digest/sha256.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;
using testing::Req;
using testing::Serve;

// Two hooks share one matcher: one reaches its script through the plugin root variable, the other
// has a path of its own and is read-only. Spacing and line breaks count, since the tests hash this
// text and compare it byte for byte.
constexpr const char* kSettings = R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [
  {"type": "command", "command": "node", "args": ["${CLAUDE_PLUGIN_ROOT}/hooks/guard.cjs"]},
  {"type": "command", "command": "/opt/custom.cjs"}]}]}})";

// Tells the two kinds of 400 apart: an error that starts with this was stopped by a check, while a
// failed write must not contain it.
constexpr const char* kRejected = "browsers: hook mutation rejected before any write was attempted";

struct HookRoutes : ::testing::Test {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  // Hides the namespace of the same name for plain uses only. Lookup before "::" ignores
  // variables, so zv::testing still works inside the fixture.
  std::string zv = home.zolvane_home();
  std::string settings = home.home() + "/.claude/settings.json";
  // The key is made from the event, the matcher and compact JSON of the command and its arguments.
  // The entry's "type" is not part of it.
  std::string guard_key = harnessconfig::ClaudeHookIdentityKey(
      "PreToolUse", "Bash",
      R"({"command":"node","args":["${CLAUDE_PLUGIN_ROOT}/hooks/guard.cjs"]})");
  // An entry without arguments leaves "args" out of the JSON instead of giving an empty array.
  std::string custom_key = harnessconfig::ClaudeHookIdentityKey(
      "PreToolUse", "Bash", R"({"command":"/opt/custom.cjs"})");
  ds::Mux mux;

  void SetUp() override {
    // If set on the machine, these could lead the routes to folders outside the test's home.
    for (const char* v : {"CODEX_HOME", "ZOLVANE_CLAUDE_HOME", "ZOLVANE_PLUGIN_DIR"}) env.Unset(v);
    zv::testing::WriteFile(settings, kSettings);
    zv::testing::WriteFile(home.home() + "/.claude/plugins/zv-torvik/hooks/guard.cjs", "//");
    ds::Config cfg;
    cfg.ZolvaneHome = zv;
    cfg.KitsDir = home.home() + "/no-kits";
    RegisterHookRoutes(mux, cfg);
  }
  // ASSERT needs a function that returns void, so a failed read is marked with EXPECT and an empty
  // list is returned in its place.
  std::vector<activitylog::Event> Feed() const {
    auto events = activitylog::ReadSince(ctx::Context::Background(), zv, "", 100);
    EXPECT_TRUE(events.ok());
    return events.ok() ? *events : std::vector<activitylog::Event>{};
  }
  // Leaves the fingerprint out when none is given, and the switch then goes ahead without a check
  // for staleness. Requests use snake_case names, while the replies use camelCase.
  static std::string Body(const std::string& key, bool enable, const std::string& fp = "") {
    json::Object o{{"identity_key", key}, {"enable", enable}};
    if (!fp.empty()) o.Set("fingerprint", fp);
    return json::Compact(json::Value(std::move(o)));
  }
};

TEST_F(HookRoutes, ListIsADocumentOfThePagesRows) {
  auto r = Serve(mux, Req("GET", "/api/browsers/hooks"));
  ASSERT_EQ(r.Status(), 200) << r.Body();
  const json::Value doc = r.JSON();
  EXPECT_EQ(testing::Int(doc, "total"), 2);
  EXPECT_EQ(testing::Int(doc, "schema_version"), 1);
  const json::Array& rows = doc.Get("hooks")->as_array();
  ASSERT_EQ(rows.size(), 2u);
  // The loop skips other rows, so without this flag a list lacking the guard hook would pass
  // unchecked.
  bool saw_guard = false;
  for (const json::Value& row : rows) {
    // The settings path and entry identity stay on the server side.
    EXPECT_EQ(row.Get("settingsPath"), nullptr);
    EXPECT_EQ(row.Get("entryIdentity"), nullptr);
    if (row.GetString("identityKey") != guard_key) continue;
    saw_guard = true;
    EXPECT_EQ(row.GetString("kit"), "torvik");
    EXPECT_EQ(row.GetString("status"), "registered");
    // The fingerprint is taken over the whole settings file, not the single entry, so an edit to
    // another hook also makes it stale.
    EXPECT_EQ(row.GetString("fingerprint"), digest::Sha256Hex(kSettings));
    EXPECT_TRUE(row.Get("mutable")->as_bool());
  }
  EXPECT_TRUE(saw_guard);

  for (const char* method : {"POST", "DELETE"}) {
    auto wrong = Serve(mux, Req(method, "/api/browsers/hooks", "{}"));
    EXPECT_EQ(wrong.Status(), 405) << method;
    EXPECT_EQ(wrong.Error(), "method not allowed") << method;
  }
}

TEST_F(HookRoutes, SwitchOffAndOnAreRecordedWrites) {
  // Sends the digest of the file as it stands, so the staleness check lets the write through.
  auto off = Serve(mux, Req("POST", "/api/browsers/hooks/mutate",
                            Body(guard_key, false, digest::Sha256Hex(kSettings))));
  ASSERT_EQ(off.Status(), 200) << off.Body();
  EXPECT_EQ(off.JSON().GetString("identityKey"), guard_key);
  EXPECT_EQ(off.JSON().GetString("status"), "not_registered");
  const std::string after = zv::testing::ReadFile(settings);
  EXPECT_EQ(after.find("guard.cjs"), std::string::npos) << after;
  // The reply's fingerprint matches the file just written, so a page can send it with its next
  // switch without listing again.
  EXPECT_EQ(off.JSON().GetString("fingerprint"), digest::Sha256Hex(after));
  // The backup holds the exact text from before the write.
  EXPECT_EQ(zv::testing::ReadFile(off.JSON().GetString("backupPath")), kSettings);

  auto list = Serve(mux, Req("GET", "/api/browsers/hooks"));
  const json::Value listed = list.JSON();
  bool listed_off = false;
  // The hook is still listed after its entry left the settings, which is how the page can offer to
  // switch it back on.
  for (const json::Value& row : listed.Get("hooks")->as_array()) {
    if (row.GetString("identityKey") == guard_key) {
      listed_off = row.GetString("status") == "not_registered";
    }
  }
  EXPECT_TRUE(listed_off) << list.Body();

  // "enable" true registers it again from its restore recipe.
  auto on = Serve(mux, Req("POST", "/api/browsers/hooks/mutate", Body(guard_key, true)));
  ASSERT_EQ(on.Status(), 200) << on.Body();
  EXPECT_EQ(on.JSON().GetString("status"), "registered");
  EXPECT_NE(zv::testing::ReadFile(settings).find("guard.cjs"), std::string::npos);

  std::vector<activitylog::Event> feed = Feed();
  // One event for each switch; the list request between them adds none.
  ASSERT_EQ(feed.size(), 2u);
  for (const activitylog::Event& e : feed) {
    EXPECT_EQ(e.Operation, "config.write");
    EXPECT_EQ(e.Kind, "write.completed");
    EXPECT_EQ(e.FileCount, 1);
    EXPECT_EQ(e.Scope, "");
    EXPECT_EQ(e.Kit, "");
  }
}

TEST_F(HookRoutes, RefusalsAre400WithNoFeedEvent) {
  // A well-formed digest of other text, so it fails for not matching and not for its shape.
  const std::string stale = digest::Sha256Hex("an older settings file");
  struct Case {
    std::string body, reason;
  };
  // The cases are a blank key, an unknown key, a known hook that may not be changed and a
  // changeable hook with an old fingerprint.
  for (const Case& c : std::vector<Case>{
           {Body("  ", false), "identity key is required"},
           {Body("claude-code|x||{}", false), "hook not found"},
           {Body(custom_key, false), "custom hook — harness registration is read-only"},
           {Body(guard_key, false, stale), "changed since last read"},
       }) {
    auto r = Serve(mux, Req("POST", "/api/browsers/hooks/mutate", c.body));
    EXPECT_EQ(r.Status(), 400) << c.body;
    EXPECT_EQ(r.Error().rfind(kRejected, 0), 0u) << r.Error();
    EXPECT_NE(r.Error().find(c.reason), std::string::npos) << r.Error();
  }
  EXPECT_EQ(zv::testing::ReadFile(settings), kSettings);
  EXPECT_TRUE(Feed().empty());
}

TEST_F(HookRoutes, AFailedWriteIs400AndRecorded) {
  // The settings backup cannot be made, so the write fails after every
  // check passed.
  zv::testing::WriteFile(zv + "/backups", "a file where the backups folder goes");
  auto r = Serve(mux, Req("POST", "/api/browsers/hooks/mutate", Body(guard_key, false)));
  EXPECT_EQ(r.Status(), 400) << r.Body();
  // All checks had passed by then, so the error must not claim that no write was attempted.
  EXPECT_EQ(r.Error().find(kRejected), std::string::npos) << r.Error();
  EXPECT_EQ(zv::testing::ReadFile(settings), kSettings);
  std::vector<activitylog::Event> feed = Feed();
  ASSERT_EQ(feed.size(), 1u);
  // An attempt that fails is recorded too, unlike the refusals in the test above.
  EXPECT_EQ(feed[0].Kind, "write.failed");
  EXPECT_EQ(feed[0].Operation, "config.write");
}

TEST_F(HookRoutes, AClientThatLeftStillGetsItsSwitchRecorded) {
  ctx::Cancellable gone = ctx::WithCancel(ctx::Context::Background());
  // Cancelled before the request is served, so neither the settings write nor the feed event may
  // depend on the request's context.
  gone.cancel();
  ds::Request req = Req("POST", "/api/browsers/hooks/mutate", Body(guard_key, false));
  req.Context = gone.ctx;
  auto r = Serve(mux, req);
  EXPECT_EQ(r.Status(), 200) << r.Body();
  std::vector<activitylog::Event> feed = Feed();
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].Kind, "write.completed");
}

TEST_F(HookRoutes, BadRequestsAreRefusedBeforeAnyRead) {
  // A member of the wrong type refuses the body even when it is the optional fingerprint, so a bad
  // one is not treated as absent.
  for (const std::string& body : {std::string("{not json"), std::string("[]"), std::string(""),
                                 std::string(R"({"identity_key":7,"enable":false})"),
                                 std::string(R"({"identity_key":"k","enable":"yes"})"),
                                 std::string(R"({"identity_key":"k","fingerprint":false})")}) {
    auto r = Serve(mux, Req("POST", "/api/browsers/hooks/mutate", body));
    EXPECT_EQ(r.Status(), 400) << body;
    EXPECT_EQ(r.Error(), "invalid request body") << body;
  }

  // The method is looked at before the guard, the guard before the body.
  ds::Request get = Req("GET", "/api/browsers/hooks/mutate");
  // Puts a content type other than JSON on the GET; the answer is still 405 and not the guard's
  // 403.
  get.Header.Set("Content-Type", "text/plain");
  auto wrong = Serve(mux, get);
  EXPECT_EQ(wrong.Status(), 405);
  EXPECT_EQ(wrong.Error(), "method not allowed");

  // The body is a valid switch request, so the form content type is what brings the 403.
  ds::Request form = Req("POST", "/api/browsers/hooks/mutate", Body(guard_key, false));
  form.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto refused = Serve(mux, form);
  EXPECT_EQ(refused.Status(), 403);
  EXPECT_FALSE(refused.Error().empty());

  // Covers every request in this test: none changed the settings or reached the feed.
  EXPECT_EQ(zv::testing::ReadFile(settings), kSettings);
  EXPECT_TRUE(Feed().empty());
}

}  // namespace
}  // namespace zv::dashboardroutes

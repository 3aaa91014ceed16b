/*
 * Exercises HookInventoryAPI over a home that holds a Claude settings file with one kit hook and
 * one custom hook. One group of tests lists, disables and enables hooks in settings.json; the
 * other reads and sets preferences in the user and project config.yaml files. Both check the files
 * on disk and the activity feed as well as the returned value. The feed separates the kinds of
 * failure: a refused request adds no event, while a write that was tried adds one whether it
 * worked or not.
 */
#include "gui/api/hookinventory.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "insight/activitylog/activitylog.h"
#include "install/harnessconfig/hooks.h"
#include "platform/digest/sha256.h"
#include "platform/projectregistry/projectregistry.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

// A failed read marks the test as failed before it returns an empty list, so a check for an empty
// feed cannot pass by mistake. ASSERT macros need a void function, hence EXPECT.
std::vector<activitylog::Event> Feed(const std::string& home) {
  auto events = activitylog::ReadSince(ctx::Context::Background(), home, "", 100);
  EXPECT_TRUE(events.ok());
  return events.ok() ? *events : std::vector<activitylog::Event>{};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The exact bytes matter: the fingerprint is the SHA-256 of this whole text, and backups are
// compared with it. The plugin root variable stays unexpanded, and the listed scriptPath shows it
// that way.
constexpr const char* kSettings = R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [
  {"type": "command", "command": "node", "args": ["${CLAUDE_PLUGIN_ROOT}/hooks/guard.cjs"]},
  {"type": "command", "command": "/opt/custom.cjs"}]}]}})";

struct HookInventoryTest : ::testing::Test {
  testing::ScopedHome home;
  testing::ScopedEnv env;
  std::string zv = home.zolvane_home();
  std::string settings = home.home() + "/.claude/settings.json";
  // An identity key is built from the event, the matcher and the handler's JSON. The handler here
  // has no type field although the settings text does, so the key does not depend on it.
  std::string guard_key = harnessconfig::ClaudeHookIdentityKey(
      "PreToolUse", "Bash", R"({"command":"node","args":["${CLAUDE_PLUGIN_ROOT}/hooks/guard.cjs"]})");
  std::string custom_key =
      harnessconfig::ClaudeHookIdentityKey("PreToolUse", "Bash", R"({"command":"/opt/custom.cjs"})");
  HookInventoryAPI api{home.home() + "/no-kits", zv};

  void SetUp() override {
    // Values from the outer environment could point the lookups away from the scoped home. SetUp
    // runs after the member initialisers, so api already exists here, but none of its methods has
    // been called.
    for (const char* v : {"CODEX_HOME", "ZOLVANE_CLAUDE_HOME", "ZOLVANE_PLUGIN_DIR"}) env.Unset(v);
    testing::WriteFile(settings, kSettings);
    // The installed script is what ties the hook to a kit: the row reports kit torvik, origin
    // installed and the name guard. /opt/custom.cjs has no such match and is listed as custom.
    testing::WriteFile(home.home() + "/.claude/plugins/zv-torvik/hooks/guard.cjs", "//");
  }
  // An empty fingerprint is left out of the request altogether, which asks for the change without
  // a check against the current settings text.
  json::Value Request(const std::string& key, const std::string& fingerprint = "") {
    json::Object o{{"identityKey", key}};
    if (!fingerprint.empty()) o.Set("fingerprint", fingerprint);
    return json::Value(std::move(o));
  }
  // Each name can be used once per test, since mkdir fails on an existing directory. The
  // directory's name is also the project name used in later requests.
  std::string RegisterProject(const std::string& name) {
    std::string dir = home.home() + "/" + name;
    EXPECT_EQ(::mkdir(dir.c_str(), 0750), 0);
    EXPECT_FALSE(projectregistry::AddFrom(ctx::Context::Background(), zv, dir));
    return dir;
  }
};

TEST_F(HookInventoryTest, ListsRowsInThePagesForm) {
  Result<json::Value> rows = api.ListHooks();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->as_array().size(), 2u);
  const std::string fp = digest::Sha256Hex(kSettings);
  // The order of the rows is not checked, so each is recognised by its key. The kit row is
  // compared as whole JSON text, which makes an extra, missing or moved field fail.
  for (const json::Value& row : rows->as_array()) {
    if (row.GetString("identityKey") == guard_key) {
      EXPECT_EQ(json::Compact(row),
                json::Compact(json::Value(json::Object{{"id", guard_key},
                                                       {"name", "guard"},
                                                       {"event", "PreToolUse"},
                                                       {"matcher", "Bash"},
                                                       {"harness", "claude-code"},
                                                       {"kit", "torvik"},
                                                       {"source", "kit"},
                                                       {"origin", "installed"},
                                                       {"runtime", "claude-code"},
                                                       {"status", "registered"},
                                                       {"mutable", true},
                                                       {"scriptPath", "${CLAUDE_PLUGIN_ROOT}/hooks/guard.cjs"},
                                                       {"identityKey", guard_key},
                                                       {"fingerprint", fp}})));
    } else {
      EXPECT_EQ(row.GetString("identityKey"), custom_key);
      EXPECT_EQ(row.Get("kit"), nullptr);
      EXPECT_EQ(row.GetString("readOnlyReason"), "custom hook — harness registration is read-only");
      EXPECT_EQ(row.Get("settingsPath"), nullptr);
      EXPECT_EQ(row.Get("entryIdentity"), nullptr);
    }
  }
}

TEST_F(HookInventoryTest, DisableAndEnableAreRecordedWrites) {
  Result<json::Value> off = api.DisableHook(Request(guard_key, digest::Sha256Hex(kSettings)));
  ASSERT_TRUE(off.ok()) << off.error().Message();
  EXPECT_EQ(off->GetString("status"), "not_registered");
  EXPECT_EQ(off->GetString("identityKey"), guard_key);
  // The answer carries the fingerprint of the file as rewritten, while the backup holds the text
  // from before the change.
  EXPECT_EQ(off->GetString("fingerprint"), digest::Sha256Hex(testing::ReadFile(settings)));
  EXPECT_EQ(testing::ReadFile(off->GetString("backupPath")), kSettings);

  // No fingerprint is sent: the one used above describes the old text and would now be refused as
  // stale.
  Result<json::Value> on = api.EnableHook(Request(guard_key));
  ASSERT_TRUE(on.ok()) << on.error().Message();
  EXPECT_EQ(on->GetString("status"), "registered");

  std::vector<activitylog::Event> feed = Feed(zv);
  ASSERT_EQ(feed.size(), 2u);
  for (const activitylog::Event& e : feed) {
    EXPECT_EQ(e.Kind, "write.completed");
    EXPECT_EQ(e.Operation, "config.write");
    EXPECT_EQ(e.FileCount, 1);
    EXPECT_EQ(e.Scope, "");
  }
}

TEST_F(HookInventoryTest, RefusalsLeaveNoTraceAndFailedWritesDo) {
  const std::string stale = digest::Sha256Hex("an older settings file");
  // In order: a custom hook, which is read-only; a fingerprint of other text; an empty key; and a
  // key that matches no hook. The same rejection error covers all four.
  for (const json::Value& req :
       {Request(custom_key), Request(guard_key, stale), Request(""), Request("claude-code|x||{}")}) {
    Result<json::Value> got = api.DisableHook(req);
    ASSERT_FALSE(got.ok()) << json::Compact(req);
    EXPECT_TRUE(errors::Is(got.error(), browsers::ErrHookMutationRejected()))
        << got.error().Message();
  }
  EXPECT_EQ(testing::ReadFile(settings), kSettings);
  EXPECT_TRUE(Feed(zv).empty());

  // The backup cannot be made: the write fails after the checks passed.
  testing::WriteFile(zv + "/backups", "a file where the backups folder goes");
  // A plain file at zv/backups means no folder can be made there. The settings stay as they were,
  // so the backup has to come before the settings are touched, and the error is not the rejection
  // one.
  Result<json::Value> failed = api.DisableHook(Request(guard_key));
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(errors::Is(failed.error(), browsers::ErrHookMutationRejected()));
  EXPECT_EQ(testing::ReadFile(settings), kSettings);
  std::vector<activitylog::Event> feed = Feed(zv);
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].Kind, "write.failed");
  EXPECT_EQ(feed[0].Operation, "config.write");
}

TEST_F(HookInventoryTest, PreferencesLayerProjectOverUser) {
  Result<json::Value> none = api.GetHookPreferences("");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(json::Compact(*none), R"({"preferences":[],"projectName":"","schemaVersion":1})");

  const std::string dir = RegisterProject("shop");
  testing::WriteFile(zv + "/config.yaml",
                     "# mine\nhooks:\n  guard: false\n  notes: true\n  loud: \"off\"\n");
  testing::WriteFile(dir + "/.zolvane/config.yaml", "hooks:\n  guard: true\n  other: false\n");
  // guard is false for the user and true for the project, so it ends up enabled with source
  // project. notes and other are set in one layer each, and that layer decides. loud holds the
  // quoted string "off", not a boolean, and gets no row.
  Result<json::Value> got = api.GetHookPreferences("shop");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(json::Compact(*got),
            R"({"preferences":[)"
            R"({"name":"guard","authoredUser":"false","authoredProject":"true","effective":"enabled","source":"project"},)"
            R"({"name":"notes","authoredUser":"true","authoredProject":"unset","effective":"enabled","source":"user"},)"
            R"({"name":"other","authoredUser":"unset","authoredProject":"false","effective":"disabled","source":"project"})"
            R"(],"projectName":"shop","schemaVersion":1})");

  Result<json::Value> unknown = api.GetHookPreferences("nowhere");
  EXPECT_FALSE(unknown.ok());
}

TEST_F(HookInventoryTest, SettingAPreference) {
  testing::WriteFile(zv + "/config.yaml", "# kept comment\nhooks:\n  guard: true\n");
  json::Value req(json::Object{{"name", "guard"}, {"desired", "disabled"}, {"scope", "user"}});
  Result<json::Value> got = api.SetHookPreference(req);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Get("preferences")->At(0)->GetString("effective"), "disabled");
  const std::string text = testing::ReadFile(zv + "/config.yaml");
  // The comment survives, so the setter must edit the YAML text in place; loading and writing out
  // the values alone would lose it.
  EXPECT_NE(text.find("# kept comment"), std::string::npos);
  EXPECT_NE(text.find("guard: false"), std::string::npos);

  // The same value again writes nothing and is still a completed write.
  ASSERT_TRUE(api.SetHookPreference(req).ok());
  EXPECT_EQ(testing::ReadFile(zv + "/config.yaml"), text);
  std::vector<activitylog::Event> feed = Feed(zv);
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[1].Kind, "write.completed");
  EXPECT_EQ(feed[1].Scope, "user");

  // A project without its own file gets one from the template first.
  const std::string dir = RegisterProject("shop");
  json::Value project(json::Object{
      {"name", "guard"}, {"desired", "enabled"}, {"scope", "project"}, {"projectName", "shop"}});
  got = api.SetHookPreference(project);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // A project write still answers with both layers. The user value is false from the first call
  // above, and the project's true overrides it.
  const json::Value& pref = *got->Get("preferences")->At(0);
  EXPECT_EQ(pref.GetString("authoredUser"), "false");
  EXPECT_EQ(pref.GetString("authoredProject"), "true");
  EXPECT_EQ(pref.GetString("source"), "project");
  const std::string made = testing::ReadFile(dir + "/.zolvane/config.yaml");
  EXPECT_NE(made.find("guard: true"), std::string::npos);
  EXPECT_TRUE(Exists(dir + "/.zolvane/.gitignore"));
}

TEST_F(HookInventoryTest, BadPreferenceRequestsAreRefusedBeforeAnyRead) {
  // An unreadable user file would fail any read: none of these gets there.
  testing::WriteFile(zv + "/config.yaml", "hooks: [unclosed\n");
  // Each request has one wrong value that differs from an accepted one only by a capital, which
  // shows that hook names, desired and scope are matched by case.
  struct Case {
    json::Object req;
    std::string error;
  } cases[] = {
      {{{"name", "Guard"}, {"desired", "enabled"}, {"scope", "user"}},
       "configwriter: \"Guard\" is not a valid hook name (kebab-case script basename)"},
      {{{"name", "guard"}, {"desired", "Enabled"}, {"scope", "user"}},
       "hook prefs: desired \"Enabled\" must be enabled or disabled"},
      {{{"name", "guard"}, {"desired", "enabled"}, {"scope", "User"}},
       "hook prefs: unknown scope \"User\"; expected user or project"},
  };
  for (const Case& c : cases) {
    Result<json::Value> got = api.SetHookPreference(json::Value(c.req));
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  EXPECT_EQ(testing::ReadFile(zv + "/config.yaml"), "hooks: [unclosed\n");
  EXPECT_TRUE(Feed(zv).empty());

  // An unknown project is the lookup's error, with nothing written.
  Result<json::Value> got = api.SetHookPreference(json::Value(json::Object{
      {"name", "guard"}, {"desired", "enabled"}, {"scope", "project"}, {"projectName", "nowhere"}}));
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(Feed(zv).empty());

  // A user file that does not parse fails the read with its path.
  Result<json::Value> read = api.GetHookPreferences("");
  ASSERT_FALSE(read.ok());
  // Only the start is fixed, because the rest of the message is the parser's own text.
  EXPECT_TRUE(read.error().Message().starts_with("hook prefs: parse " + zv + "/config.yaml: "))
      << read.error().Message();
}

TEST_F(HookInventoryTest, BoundMethods) {
  // Wraps a copy of api, which works on the same paths and so lists the same two hooks. Through
  // the binding, a missing argument to GetHookPreferences counts as an empty project name, and a
  // wrong type is reported with the method name and a position counted from 1.
  std::shared_ptr<BoundObject> obj = BindHookInventoryAPI(std::make_shared<HookInventoryAPI>(api));
  EXPECT_EQ(obj->Type, "HookInventoryAPI");
  Result<json::Value> none = obj->Methods["GetHookPreferences"](json::Array{});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->GetString("projectName"), "");
  Result<json::Value> bad = obj->Methods["DisableHook"](json::Array{json::Value("key")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "DisableHook: argument 1 must be an object");
  Result<json::Value> list = obj->Methods["ListHooks"](json::Array{});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->as_array().size(), 2u);
}

}  // namespace
}  // namespace zv::api

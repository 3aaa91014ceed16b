#include "gui/dashboardroutes/settingsroutes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "adapters/framework/registry.h"
#include "base/strutil/strutil.h"
#include "gui/dashboardroutes/routes_fixture.h"
#include "insight/activitylog/activitylog.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

namespace fs = std::filesystem;
namespace ds = dashboardserver;
using testing::Req;
using testing::Serve;

struct SettingsRoutes : testing::RoutesHome {
  zv::testing::ScopedEnv env;
  std::string claude = home.home() + "/.claude";

  SettingsRoutes() {
    env.Set("ZOLVANE_CLAUDE_HOME", claude);
    env.Set("CODEX_HOME", home.home() + "/.codex");
    ds::Config cfg = HomeConfig();
    cfg.KitsDir = home.home() + "/kits";
    cfg.CWD = home.home() + "/work";
    cfg.ClaudeHome = claude;
    fs::create_directories(cfg.CWD);
    RegisterSettingsRoutes(mux, cfg, std::make_shared<std::mutex>());
  }
  std::string ConfigPath() const { return h + "/config.yaml"; }
  std::string ConfigText() const {
    return fs::exists(ConfigPath()) ? zv::testing::ReadFile(ConfigPath()) : "<none>";
  }
  // The kinds of the "config.write" records, in order.
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    const std::string path = activitylog::FeedPath(h);
    if (!fs::exists(path)) return out;
    for (const std::string& line : strutil::Split(zv::testing::ReadFile(path), "\n")) {
      auto v = json::Decode(line);
      if (line.empty() || !v.ok()) continue;
      if (json::Compact(*v).find("config.write") != std::string::npos) {
        out.push_back(v->GetString("kind"));
      }
    }
    return out;
  }
  testing::Recorder Post(const std::string& path, const std::string& body) {
    return Serve(mux, Req("POST", path, body));
  }
};

TEST(SettingsRoutes, AnEmptyHomeShowsElevenUnsetSteps) {
  SettingsRoutes f;
  auto r = Serve(f.mux, Req("GET", "/api/config"));
  ASSERT_EQ(r.Status(), 200) << r.Body();
  const json::Value doc = r.JSON();
  EXPECT_EQ(doc.GetString("config_path"), f.ConfigPath());
  EXPECT_EQ(doc.Get("backup_path"), nullptr);
  EXPECT_EQ(testing::Int(doc, "schema_version"), 1);
  const json::Object& settings = doc.Get("settings")->as_object();
  EXPECT_EQ(settings.size(), 11u);
  EXPECT_EQ(doc.Get("settings")->Get("statuslineLayout"), nullptr);
  for (const auto& [id, entry] : settings) {
    EXPECT_EQ(entry.GetString("step_id"), id);
    if (id == "telemetry") {
      EXPECT_EQ(entry.GetString("value"), "false");
      EXPECT_TRUE(entry.Get("configured")->as_bool());
    } else {
      EXPECT_EQ(entry.GetString("value"), "") << id;
      EXPECT_FALSE(entry.Get("configured")->as_bool()) << id;
    }
  }
}

TEST(SettingsRoutes, UpdatesMaskSecretsAndRefuseBeforeWriting) {
  SettingsRoutes f;
  const std::string key = "sk-ant-" + std::string(29, 'a') + "WXYZ";  // 40 characters
  auto set = f.Post("/api/config", R"({"values":{"anthropic_api_key":")" + key +
                                       R"(","telemetry":"true"}})");
  ASSERT_EQ(set.Status(), 200) << set.Body();
  const std::string masked = std::string(36, '*') + "WXYZ";
  EXPECT_EQ(set.JSON().Get("settings")->Get("anthropic_api_key")->GetString("value"), masked);
  EXPECT_EQ(set.JSON().Get("settings")->Get("telemetry")->GetString("value"), "true");
  const std::string stored = f.ConfigText();
  ASSERT_NE(stored.find(key), std::string::npos);
  ASSERT_EQ(f.Writes(), std::vector<std::string>{"write.completed"});

  struct Case {
    std::string name, body, error_prefix;
  };
  const std::vector<Case> cases = {
      {"masked secret sent back", R"({"step_id":"anthropic_api_key","value":")" + masked + "\"}",
       "configwriter: update rejected before any write was attempted: step \"anthropic_api_key\" "
       "value looks masked"},
      {"layout with another key", R"({"values":{"statuslineLayout":"{}","telemetry":"false"}})",
       "configwriter: update rejected before any write was attempted: step \"statuslineLayout\" "
       "must be updated by itself"},
      {"layout not an object", R"({"values":{"statuslineLayout":"[1]"}})",
       "configwriter: update rejected before any write was attempted: step \"statuslineLayout\" "
       "value must be a JSON object"},
      {"value the step refuses", R"({"step_id":"telemetry","value":"yes"})",
       "configwriter: update rejected before any write was attempted"},
      {"unknown step", R"({"step_id":"colour","value":"red"})",
       "configwriter: update rejected before any write was attempted: unknown step_id"},
      {"unknown member", R"({"step_id":"telemetry","value":"false","force":true})",
       "invalid request body: "},
      {"values of the wrong kind", R"({"values":{"telemetry":false}})", "invalid request body: "},
      {"not JSON", "{", "invalid request body: "},
  };
  for (const Case& c : cases) {
    auto r = f.Post("/api/config", c.body);
    EXPECT_EQ(r.Status(), 400) << c.name;
    EXPECT_NE(r.Error().find(c.error_prefix), std::string::npos) << c.name << ": " << r.Error();
    EXPECT_EQ(f.ConfigText(), stored) << c.name;
  }
  EXPECT_EQ(f.Writes().size(), 1u) << "refusals are not recorded";

  // An empty update only reads, yet is recorded as a write that succeeded.
  auto empty = f.Post("/api/config", "{}");
  ASSERT_EQ(empty.Status(), 200) << empty.Body();
  EXPECT_EQ(empty.JSON().Get("backup_path"), nullptr);
  EXPECT_EQ(f.ConfigText(), stored);
  EXPECT_EQ(f.Writes().size(), 2u);

  // A second real write backs the file up first.
  auto again = f.Post("/api/config", R"({"step_id":"default_model","value":"opus"})");
  ASSERT_EQ(again.Status(), 200) << again.Body();
  const std::string backup = again.JSON().GetString("backup_path");
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(zv::testing::ReadFile(backup), stored);
}

TEST(SettingsRoutes, TheStatusLineLayoutIsWrittenAloneAndShownAsCompactJSON) {
  SettingsRoutes f;
  auto set = f.Post("/api/config",
                    R"({"step_id":"statuslineLayout","value":"{ \"left\": [\"model\"] }"})");
  ASSERT_EQ(set.Status(), 200) << set.Body();
  auto r = Serve(f.mux, Req("GET", "/api/config"));
  const json::Value doc = r.JSON();
  const json::Value* entry = doc.Get("settings")->Get("statuslineLayout");
  ASSERT_NE(entry, nullptr) << r.Body();
  EXPECT_EQ(entry->GetString("value"), R"({"left":["model"]})");
  EXPECT_TRUE(entry->Get("configured")->as_bool());
  EXPECT_EQ(entry->GetString("step_id"), "statuslineLayout");
}

TEST(SettingsRoutes, MethodsAndTheGuard) {
  SettingsRoutes f;
  auto put = Serve(f.mux, Req("PUT", "/api/config", "{}"));
  EXPECT_EQ(put.Status(), 405);
  EXPECT_EQ(put.Body().rfind(R"({"error":"method not allowed"})", 0), 0u) << put.Body();
  EXPECT_NE(put.Header().Get("Content-Type").find("text/plain"), std::string::npos);
  EXPECT_EQ(Serve(f.mux, Req("PUT", "/api/config/schema")).Status(), 200);

  ds::Request form = Req("POST", "/api/config", R"({"step_id":"telemetry","value":"true"})");
  form.Header.Set("Content-Type", "text/plain");
  EXPECT_EQ(Serve(f.mux, form).Status(), 403);
  EXPECT_EQ(f.ConfigText(), "<none>");

  for (const char* path : {"/api/config/effective", "/api/settings/guided"}) {
    auto r = Serve(f.mux, Req("POST", path, "{}"));
    EXPECT_EQ(r.Status(), 405) << path;
    EXPECT_EQ(r.Error(), "method not allowed") << path;
  }
  for (const char* path : {"/api/settings/agent-files/validate", "/api/settings/guided/preview",
                           "/api/settings/guided/apply"}) {
    auto r = Serve(f.mux, Req("GET", path));
    EXPECT_EQ(r.Status(), 405) << path;
    EXPECT_EQ(r.Error(), "method not allowed") << path;
  }
}

TEST(SettingsRoutes, SchemaDescribesTheSteps) {
  SettingsRoutes f;
  // The adapter choices are the registered runtimes, as in the running server.
  framework::InstallSetupAdapterIDsSource();
  auto r = Serve(f.mux, Req("GET", "/api/config/schema"));
  ASSERT_EQ(r.Status(), 200);
  const json::Value doc = r.JSON();
  const json::Array& steps = doc.Get("steps")->as_array();
  ASSERT_EQ(steps.size(), 11u);
  std::vector<std::string> required;
  for (const json::Value& s : steps) {
    if (s.GetString("required_or_optional") == "required") required.push_back(s.GetString("id"));
    EXPECT_EQ(s.Get("secret")->as_bool(), s.GetString("type") == "secret") << s.GetString("id");
  }
  EXPECT_EQ(required, std::vector<std::string>{"default_provider"});
  const json::Value& adapters = steps[0];
  ASSERT_EQ(adapters.GetString("id"), "enabled_adapters");
  EXPECT_TRUE(adapters.Get("multiple")->as_bool());
  EXPECT_EQ(adapters.GetString("empty_value"), "none");
  ASSERT_NE(adapters.Get("choices"), nullptr) << json::Compact(adapters);
  EXPECT_FALSE(adapters.Get("choices")->as_array().empty());
  for (const json::Value& c : adapters.Get("choices")->as_array()) {
    EXPECT_NE(c.GetString("value"), "none");
  }
}

TEST(SettingsRoutes, EffectiveConfigOfAKitWithoutAFolderIsEmpty) {
  SettingsRoutes f;
  auto r = Serve(f.mux, Req("GET", "/api/config/effective?kit_id=ghost"));
  ASSERT_EQ(r.Status(), 200) << r.Body();
  EXPECT_EQ(json::Compact(r.JSON()),
            R"({"schema_version":1,"kit_id":"ghost","kit_name":"","version":"","description":"",)"
            R"("summary":{"total":0,"changed":0,"overrides":0},"records":[],"by_operator":{},)"
            R"("by_item_type":{}})");
}

TEST(SettingsRoutes, AgentFilesSaveBehindTheGuardWithABackup) {
  SettingsRoutes f;
  const std::string file = f.claude + "/settings.json";
  zv::testing::WriteFile(file, "{\"model\":\"old\"}\n");

  ds::Request plain =
      Req("POST", "/api/settings/agent-files", R"({"id":"claude-code","content":"{}"})");
  plain.Header.Set("Content-Type", "text/plain");
  EXPECT_EQ(Serve(f.mux, plain).Status(), 403);
  EXPECT_EQ(zv::testing::ReadFile(file), "{\"model\":\"old\"}\n");

  struct Case {
    std::string name, body, error;
  };
  const std::vector<Case> refusals = {
      {"not an object", R"({"id":"claude-code","content":"[]"})", "settings JSON"},
      {"null", R"({"id":"claude-code","content":"null"})", "settings JSON"},
      {"too large", R"({"id":"claude-code","content":")" + std::string(1048577, ' ') + "\"}",
       "exceeds 1048576 bytes"},
      {"unknown id", R"({"id":"vim","content":"{}"})", "unknown settings file"},
      {"content of the wrong kind", R"({"id":"claude-code","content":7})", "invalid json body"},
  };
  for (const Case& c : refusals) {
    auto r = f.Post("/api/settings/agent-files", c.body);
    EXPECT_EQ(r.Status(), 400) << c.name;
    EXPECT_NE(r.Error().find(c.error), std::string::npos) << c.name << ": " << r.Error();
  }
  EXPECT_EQ(zv::testing::ReadFile(file), "{\"model\":\"old\"}\n");
  EXPECT_TRUE(f.Writes().empty()) << "refused saves are not recorded";

  // The largest content accepted is exactly 1 MiB.
  const std::string big = "{\"k\":\"" + std::string(1048576 - 8, 'x') + "\"}";
  ASSERT_EQ(big.size(), 1048576u);
  auto saved = f.Post("/api/settings/agent-files",
                      R"({"id":"claude-code","content":)" + json::Quote(big) + "}");
  ASSERT_EQ(saved.Status(), 200) << saved.Body().substr(0, 200);
  EXPECT_TRUE(saved.JSON().Get("saved")->as_bool());
  EXPECT_EQ(zv::testing::ReadFile(saved.JSON().GetString("backupPath")), "{\"model\":\"old\"}\n");
  EXPECT_EQ(saved.JSON().Get("file")->GetString("path"), file);
  EXPECT_EQ(zv::testing::ReadFile(file), big);
  EXPECT_EQ(f.Writes(), std::vector<std::string>{"write.completed"});

  auto list = Serve(f.mux, Req("GET", "/api/settings/agent-files"));
  ASSERT_EQ(list.Status(), 200);
  const json::Value listed = list.JSON();
  const json::Array& files = listed.Get("files")->as_array();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].GetString("id"), "claude-code");
  EXPECT_FALSE(files[1].Get("exists")->as_bool());
}

TEST(SettingsRoutes, AgentFileValidationWritesNothing) {
  SettingsRoutes f;
  struct Case {
    std::string body;
    int status;
    bool valid;
  };
  // Checks run without the guard: a plain body type is read as JSON.
  const std::vector<Case> cases = {
      {R"({"id":"claude-code","content":"{\"a\":1}"})", 200, true},
      {R"({"id":"claude-code","content":"[1]"})", 200, false},
      {R"({"id":"codex","content":"model = = \n"})", 200, false},
      {R"({"id":"vim","content":"{}"})", 400, false},
      {"not json", 400, false},
  };
  for (const Case& c : cases) {
    ds::Request r = Req("POST", "/api/settings/agent-files/validate", c.body);
    r.Header.Set("Content-Type", "text/plain");
    auto got = Serve(f.mux, r);
    EXPECT_EQ(got.Status(), c.status) << c.body;
    if (c.status != 200) continue;
    EXPECT_EQ(got.JSON().Get("valid")->as_bool(), c.valid) << c.body;
    EXPECT_EQ(got.JSON().Get("error") == nullptr, c.valid) << c.body;
  }
  EXPECT_FALSE(fs::exists(f.claude + "/settings.json"));
}

TEST(SettingsRoutes, AStaleGuidedApplyIs409AndRecordsNothing) {
  SettingsRoutes f;
  const std::string file = f.claude + "/settings.json";
  zv::testing::WriteFile(file, "{\"model\":\"sonnet\"}\n");
  auto none = Serve(f.mux, Req("GET", "/api/settings/guided?harness=%20"));
  EXPECT_EQ(none.Status(), 400);
  EXPECT_EQ(none.Error(), "harness is required");

  auto snap = Serve(f.mux, Req("GET", "/api/settings/guided?harness=claude-code"));
  ASSERT_EQ(snap.Status(), 200) << snap.Body();
  const std::string fp = snap.JSON().GetString("globalFingerprint");
  ASSERT_FALSE(fp.empty());
  EXPECT_TRUE(snap.JSON().Get("globalExists")->as_bool());
  EXPECT_EQ(testing::Int(snap.JSON(), "schema_version"), 1);

  auto body = [&](const std::string& value, const std::string& fingerprint) {
    return R"({"harness":" claude-code ","scope":"global","field":"model","value":")" + value +
           R"(","fingerprint":")" + fingerprint + "\"}";
  };
  for (const auto& [b, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"scope":"global","field":"model"})", "harness is required"},
           {R"({"harness":"claude-code","field":"model"})", "scope is required"},
           {R"({"harness":"claude-code","scope":"global"})", "field is required"},
           {R"({"harness":1})", "invalid JSON body"}}) {
    auto r = f.Post("/api/settings/guided/apply", b);
    EXPECT_EQ(r.Status(), 400) << b;
    EXPECT_EQ(r.Error(), error) << b;
  }

  auto preview = f.Post("/api/settings/guided/preview", body("opus", fp));
  ASSERT_EQ(preview.Status(), 200) << preview.Body();
  EXPECT_TRUE(preview.JSON().Get("changed")->as_bool());
  EXPECT_NE(preview.JSON().GetString("after").find("opus"), std::string::npos);
  EXPECT_EQ(zv::testing::ReadFile(file), "{\"model\":\"sonnet\"}\n");

  auto applied = f.Post("/api/settings/guided/apply", body("opus", fp));
  ASSERT_EQ(applied.Status(), 200) << applied.Body();
  EXPECT_EQ(applied.JSON().GetString("path"), file);
  const std::string written = zv::testing::ReadFile(file);
  ASSERT_EQ(f.Writes(), std::vector<std::string>{"write.completed"});

  // The page still holds the old fingerprint: the file changed since.
  auto stale = f.Post("/api/settings/guided/apply", body("haiku", fp));
  EXPECT_EQ(stale.Status(), 409) << stale.Body();
  EXPECT_EQ(zv::testing::ReadFile(file), written);
  EXPECT_EQ(f.Writes().size(), 1u) << "a stale apply is not recorded";
}

}  // namespace
}  // namespace zv::dashboardroutes

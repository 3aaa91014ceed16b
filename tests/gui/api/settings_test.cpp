#include "gui/api/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/errors/error.h"
#include "install/harnessconfig/harnessconfig.h"
#include "insight/activitylog/activitylog.h"
#include "state/config/steps.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

std::vector<activitylog::Event> Writes(const std::string& home) {
  Result<std::vector<activitylog::Event>> events =
      activitylog::ReadSince(ctx::Context::Background(), home, "", 100);
  EXPECT_TRUE(events.ok());
  return events.ok() ? *events : std::vector<activitylog::Event>{};
}

json::Value Guided(const std::string& field, const std::string& value, const std::string& fp) {
  json::Object o{{"harness", " claude-code "}, {"scope", "global"}, {"field", field},
                 {"value", value}};
  if (!fp.empty()) o.Set("fingerprint", fp);
  return json::Value(std::move(o));
}

TEST(SettingsAPI, SchemaFollowsTheSetupSteps) {
  testing::ScopedHome home;
  SettingsAPI s(home.zolvane_home());
  json::Value schema = s.GetConfigSchema();
  EXPECT_EQ(json::Compact(*schema.Get("schemaVersion")), "1");
  const json::Array& steps = schema.Get("steps")->as_array();
  ASSERT_EQ(steps.size(), config::AllSteps().size());
  EXPECT_EQ(steps[0].GetString("id"), "enabled_adapters");
  for (const json::Value& step : steps) {
    const std::string id = step.GetString("id");
    EXPECT_EQ(step.Get("secret")->as_bool(), step.GetString("type") == "secret") << id;
    EXPECT_TRUE(step.GetString("requiredOptional") == "required" ||
                step.GetString("requiredOptional") == "optional")
        << id;
    // A multiple step never offers its "none" value or an all-of-them shortcut.
    if (step.Get("multiple") != nullptr && step.Get("choices") != nullptr) {
      for (const json::Value& c : step.Get("choices")->as_array()) {
        EXPECT_NE(c.GetString("value"), step.GetString("emptyValue")) << id;
        EXPECT_EQ(c.GetString("value").find(','), std::string::npos) << id;
      }
    }
    // "multiple" is left out rather than false.
    if (const json::Value* m = step.Get("multiple")) {
      EXPECT_TRUE(m->as_bool()) << id;
    }
  }
  EXPECT_EQ(steps[1].GetString("type"), "secret");
  EXPECT_EQ(steps[7].GetString("type"), "bool");
}

TEST(SettingsAPI, ConfigMasksSecretsAndRecordsOnlyAttemptedWrites) {
  testing::ScopedHome home;
  const std::string h = home.zolvane_home();
  SettingsAPI s(h);
  const std::string key = "sk-ant-0123456789abcdefWXYZ";
  Result<json::Value> first = s.UpdateConfig("anthropic_api_key", key);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const json::Value* set = first->Get("settings")->Get("anthropic_api_key");
  EXPECT_EQ(set->GetString("value"), std::string(key.size() - 4, '*') + "WXYZ");
  EXPECT_TRUE(set->Get("configured")->as_bool());
  EXPECT_FALSE(first->Get("settings")->Get("openai_api_key")->Get("configured")->as_bool());
  EXPECT_EQ(first->GetString("configPath"), h + "/config.yaml");
  EXPECT_EQ(first->Get("backupPath"), nullptr);  // there was no earlier file
  ASSERT_EQ(Writes(h).size(), 1u);
  EXPECT_EQ(Writes(h)[0].Kind, "write.completed");
  EXPECT_EQ(Writes(h)[0].Operation, "config.write");
  EXPECT_EQ(Writes(h)[0].FileCount, 1);

  const std::string before = ReadFile(h + "/config.yaml");
  struct Refusal {
    json::Value values;
    std::string error;
  } refusals[] = {
      {json::Object{{"anthropic_api_key", set->GetString("value")}}, "looks masked"},
      {json::Object{{"no_such_step", "x"}}, "unknown step_id \"no_such_step\""},
      {json::Object{{"telemetry", "maybe"}}, "update rejected before any write"},
      {json::Object{{"statuslineLayout", "{}"}, {"telemetry", "true"}}, "must be updated by itself"},
  };
  for (const Refusal& r : refusals) {
    Result<json::Value> out = s.UpdateConfigValues(json::Object{{"values", r.values}});
    ASSERT_FALSE(out.ok()) << json::Compact(r.values);
    EXPECT_NE(out.error().Message().find(r.error), std::string::npos) << out.error().Message();
  }
  EXPECT_EQ(ReadFile(h + "/config.yaml"), before);
  EXPECT_EQ(Writes(h).size(), 1u);  // refusals touched nothing and record nothing

  Result<json::Value> second = s.UpdateConfig("telemetry", "false");
  ASSERT_TRUE(second.ok()) << second.error().Message();
  ASSERT_NE(second->Get("backupPath"), nullptr);
  EXPECT_EQ(ReadFile(second->GetString("backupPath")), before);
  Result<json::Value> read = s.GetConfig();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->Get("settings")->Get("telemetry")->GetString("value"), "false");
  EXPECT_EQ(read->Get("backupPath"), nullptr);
  EXPECT_EQ(Writes(h).size(), 2u);
}

TEST(SettingsAPI, RawSettingsValidateAndSaveWithBackup) {
  testing::ScopedHome home;
  const std::string h = home.zolvane_home();
  ::setenv("ZOLVANE_CLAUDE_HOME", (home.home() + "/.claude").c_str(), 1);
  const std::string file = home.home() + "/.claude/settings.json";
  WriteFile(file, "{\"model\":\"old\"}\n");
  SettingsAPI s(h);
  struct Case {
    std::string id, content;
    bool valid;
    std::string error;
  } cases[] = {
      {"claude-code", "{\"a\":1}", true, ""},
      {"claude-code", "[1]", false, "settings JSON"},
      {"claude-code", "{\"a\":", false, "settings JSON is invalid"},
      {"codex", "model = \"x\"\n", true, ""},
      {"codex", "model = = \n", false, "config TOML is invalid"},
      {"claude-code", std::string(1048577, ' '), false, "settings content exceeds 1048576 bytes"},
  };
  for (const Case& c : cases) {
    Result<json::Value> v =
        s.ValidateAgentSettings(json::Object{{"id", c.id}, {"content", c.content}});
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(v->Get("valid")->as_bool(), c.valid) << c.content.substr(0, 20);
    EXPECT_NE(v->GetString("error").find(c.error), std::string::npos) << v->GetString("error");
    EXPECT_EQ(v->Get("error") == nullptr, c.error.empty());
  }
  Result<json::Value> unknown =
      s.ValidateAgentSettings(json::Object{{"id", "vim"}, {"content", "{}"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "unknown settings file \"vim\"");

  Result<json::Value> bad = s.SaveAgentSettings(json::Object{{"id", "claude-code"}, {"content", "[]"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(ReadFile(file), "{\"model\":\"old\"}\n");
  EXPECT_TRUE(Writes(h).empty());

  Result<json::Value> saved =
      s.SaveAgentSettings(json::Object{{"id", "claude-code"}, {"content", "{\"model\":\"new\"}"}});
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_TRUE(saved->Get("saved")->as_bool());
  EXPECT_EQ(ReadFile(saved->GetString("backupPath")), "{\"model\":\"old\"}\n");
  EXPECT_EQ(saved->Get("file")->GetString("content"), "{\"model\":\"new\"}");
  EXPECT_EQ(ReadFile(file), "{\"model\":\"new\"}");
  ASSERT_EQ(Writes(h).size(), 1u);
  EXPECT_EQ(Writes(h)[0].Kind, "write.completed");

  json::Value list = s.ListAgentSettings();
  ASSERT_EQ(list.as_array().size(), 2u);
  EXPECT_EQ(list.as_array()[0].GetString("id"), "claude-code");
  EXPECT_EQ(list.as_array()[0].GetString("path"), file);
  EXPECT_EQ(list.as_array()[1].GetString("id"), "codex");
  EXPECT_FALSE(list.as_array()[1].Get("exists")->as_bool());
  EXPECT_EQ(list.as_array()[1].Get("modifiedAt"), nullptr);
}

TEST(SettingsAPI, AStaleGuidedApplyIsAConflictAndRecordsNothing) {
  testing::ScopedHome home;
  const std::string h = home.zolvane_home();
  ::setenv("ZOLVANE_CLAUDE_HOME", (home.home() + "/.claude").c_str(), 1);
  const std::string file = home.home() + "/.claude/settings.json";
  WriteFile(file, "{\"model\":\"sonnet\"}\n");
  SettingsAPI s(h);

  Result<json::Value> snap = s.GetGuidedSettings("claude-code", "");
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  EXPECT_TRUE(snap->Get("globalExists")->as_bool());
  const std::string fp = snap->GetString("globalFingerprint");
  ASSERT_FALSE(fp.empty());
  const json::Value& model = snap->Get("fields")->as_array()[0];
  EXPECT_EQ(model.GetString("id"), "model");
  EXPECT_EQ(model.GetString("globalValue"), "sonnet");
  EXPECT_EQ(model.GetString("effectiveScope"), "global");

  GuidedReply preview = s.PreviewGuidedSetting(Guided("model", "opus", fp));
  ASSERT_TRUE(preview.Err.ok()) << preview.Err.Message();
  EXPECT_TRUE(preview.Document.Get("changed")->as_bool());
  EXPECT_EQ(preview.Document.GetString("fingerprint"), fp);
  EXPECT_NE(preview.Document.GetString("after").find("opus"), std::string::npos);
  EXPECT_EQ(preview.Document.Get("errorKind"), nullptr);
  EXPECT_EQ(ReadFile(file), "{\"model\":\"sonnet\"}\n");  // a preview writes nothing

  GuidedReply first = s.ApplyGuidedSetting(Guided("model", "opus", fp));
  ASSERT_TRUE(first.Err.ok()) << first.Err.Message();
  EXPECT_TRUE(first.Document.Get("changed")->as_bool());
  EXPECT_EQ(first.Document.GetString("path"), file);
  const std::string written = ReadFile(file);
  ASSERT_EQ(Writes(h).size(), 1u);
  EXPECT_EQ(Writes(h)[0].Scope, "global");

  GuidedReply again = s.ApplyGuidedSetting(Guided("model", "haiku", fp));
  ASSERT_FALSE(again.Err.ok());
  EXPECT_EQ(again.Document.GetString("errorKind"), "Conflict");
  EXPECT_EQ(again.Document.GetString("path"), file);
  EXPECT_NE(again.Err.Message().find("changed since last read"), std::string::npos);
  EXPECT_EQ(ReadFile(file), written);
  EXPECT_EQ(Writes(h).size(), 1u);

  // A field outside the allow-list is refused before any write, unrecorded.
  GuidedReply outside = s.ApplyGuidedSetting(Guided("env.SECRET", "x", ""));
  ASSERT_FALSE(outside.Err.ok());
  EXPECT_FALSE(outside.Document.GetString("errorKind").empty());
  EXPECT_EQ(Writes(h).size(), 1u);

  Result<json::Value> other = s.GetGuidedSettings("vim", "");
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().Message().find("unsupported harness \"vim\""), std::string::npos);
}

TEST(GuidedSettingErrorKind, TestsConflictBeforeValidationBeforeIO) {
  const Error conflict = harnessconfig::NewConflictError("/f", "a", "b");
  struct Case {
    Error err;
    std::string kind;
  } cases[] = {
      {Error(), ""},
      {conflict, "Conflict"},
      {errors::Wrap(conflict, "outer"), "Conflict"},
      {Error::Wrapping("both", {harnessconfig::ErrInvalidEdit(), harnessconfig::ErrConfigChanged()}),
       "Conflict"},
      {harnessconfig::NewValidationError("bad"), "Validation"},
      {errors::Wrap(harnessconfig::ErrInvalidEdit(), "x"), "Validation"},
      {Error::Wrapping("io", {harnessconfig::ErrReadOrWrite(), harnessconfig::ErrInvalidEdit()}),
       "Validation"},
      {errors::Wrap(harnessconfig::ErrReadOrWrite(), "read"), "IO"},
      {Error::New("harnessconfig: read or write failed"), "Error"},  // the text alone is not the kind
  };
  for (const Case& c : cases) EXPECT_EQ(GuidedSettingErrorKind(c.err), c.kind) << c.err.Message();
}

}  // namespace
}  // namespace zv::api

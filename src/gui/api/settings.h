// SettingsAPI: the desktop window's settings screens. Three ways to change
// configuration, each behind its own guard:
//   - setup settings: config.yaml through the setup steps, values masked on
//     the way out and refused when a masked secret comes back;
//   - raw agent settings: the whole text of Claude Code's settings.json and
//     Codex's config.toml, checked and saved with a backup;
//   - guided settings: the allow-listed fields of those files, globally or in
//     one project, previewed and applied only while the file still has the
//     fingerprint the page saw (a stale edit gets the kind "Conflict").
//
// Every write that was attempted, and not refused before touching a file or
// as stale, is recorded in the activity feed as "config.write". The object
// keeps no state between calls: each call reads the files afresh.
#pragma once

#include <memory>
#include <string>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "gui/api/dispatch.h"

namespace zv::api {

// The error kind the page shows for a guided-settings failure: "" for none,
// then "Conflict", "Validation", "IO" and "Error", tested in that order.
std::string GuidedSettingErrorKind(const Error& err);

// A guided mutation's document together with its error: the document (with
// its error kind) is filled also when the call fails.
struct GuidedReply {
  json::Value Document;
  Error Err;
};

class SettingsAPI {
 public:
  explicit SettingsAPI(std::string home) : zolvaneHome_(std::move(home)) {}

  json::Value GetConfigSchema() const;
  Result<json::Value> GetConfig() const;
  Result<json::Value> UpdateConfig(const std::string& step_id, const std::string& value) const;
  // request: {"values": {step id: value}}.
  Result<json::Value> UpdateConfigValues(const json::Value& request) const;

  json::Value ListAgentSettings() const;
  // request: {"id", "content"}.
  Result<json::Value> SaveAgentSettings(const json::Value& request) const;
  Result<json::Value> ValidateAgentSettings(const json::Value& request) const;

  Result<json::Value> GetGuidedSettings(const std::string& harness,
                                        const std::string& project_dir) const;
  GuidedReply PreviewGuidedSetting(const json::Value& request) const;
  GuidedReply ApplyGuidedSetting(const json::Value& request) const;

 private:
  std::string zolvaneHome_;
};

std::shared_ptr<BoundObject> BindSettingsAPI(std::shared_ptr<SettingsAPI> settings);

}  // namespace zv::api

#include "adapters/claude_code/doctor_drift.h"

#include <algorithm>
#include <cctype>

#include "adapters/claude_code/installmodes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::claude_code {

namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

doctor::CheckResult DriftResult(const std::vector<PluginVersionDrift>& drifts,
                                doctor::CheckResult base) {
  std::vector<std::string> descriptions, steps;
  json::Array rows;
  for (const PluginVersionDrift& d : drifts) {
    descriptions.push_back(d.String());
    const std::string command = d.UpdateCommand();
    std::string step = "Run `" + command + "`";
    if (!d.ProjectDir.empty()) step += " from " + d.ProjectDir;
    if (!d.ConfigDir.empty()) step += " with CLAUDE_CONFIG_DIR set to " + d.ConfigDir;
    steps.push_back(step);
    json::Object row;
    row.Set("command", command);
    row.Set("config_dir", d.ConfigDir);
    row.Set("emitted_version", d.EmittedVersion);
    row.Set("kit", d.KitName);
    row.Set("manifest_path", d.ManifestPath);
    row.Set("plugin_ref", d.PluginRef);
    row.Set("project_dir", d.ProjectDir);
    row.Set("recorded_version", d.RecordedVersion);
    row.Set("registry_path", d.RegistryPath);
    row.Set("scope", d.Scope);
    rows.emplace_back(std::move(row));
  }
  steps.push_back("Restart Claude Code so it loads the updated plugin");
  std::vector<std::string> lowered;
  for (const std::string& s : steps) lowered.push_back(LowerFirst(s));
  base.Status = doctor::kWarn;
  base.Evidence = "Claude Code loads a stale cached Zolvane plugin: " +
                  strutil::Join(descriptions, "; ") + ". Next: " + strutil::Join(lowered, ", then ") +
                  ".";
  base.FixCmd.clear();
  if (drifts.size() == 1 && drifts[0].ProjectDir.empty() && drifts[0].ConfigDir.empty())
    base.FixCmd = drifts[0].UpdateCommand();
  json::Array step_list;
  for (const std::string& s : steps) step_list.emplace_back(s);
  json::Object remediation;
  remediation.Set("reason", "claude_code.plugin_version_drift");
  remediation.Set("steps", json::Value(std::move(step_list)));
  base.Details["drifts"] = json::Value(std::move(rows));
  base.Details["remediation"] = json::Value(std::move(remediation));
  return base;
}

Error PluginVersionDriftCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out.Name = Name();
  out.Status = doctor::kOK;
  std::vector<PluginVersionDrift> drifts;
  auto user_kits = DiscoverInstallModeKitNames(ClaudeHome, ZolvaneHome);
  if (user_kits.ok()) {
    for (const std::string& kit : Sorted(*user_kits)) {
      auto d = InspectUserPluginVersionDrift(ClaudeHome, kit);
      if (d.ok() && d->Drifted()) drifts.push_back(*d);
    }
  }
  std::string project(strutil::TrimSpace(ProjectDir));
  if (project.empty()) {
    auto wd = pathx::Abs(".");
    if (wd.ok()) project = *wd;
  }
  if (!project.empty()) {
    auto project_kits = DiscoverProjectInstallModeKitNames(project, ClaudeHome, ZolvaneHome);
    if (project_kits.ok()) {
      for (const std::string& kit : Sorted(*project_kits)) {
        PluginVersionDrift own = InspectProjectPluginVersionDrift(project, kit);
        if (own.Drifted()) drifts.push_back(own);
        auto in_home = InspectProjectPluginVersionDriftInHome(ClaudeHome, project, kit);
        if (in_home.ok() && in_home->Drifted()) drifts.push_back(*in_home);
      }
    }
  }
  if (drifts.empty()) return {};
  out = DriftResult(drifts, out);
  return {};
}

}  // namespace zv::claude_code

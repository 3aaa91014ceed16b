/*
 * Sums up a finished audit and turns it into JSON. The counts and the JSON are computed from Kits
 * on each call, so they follow later changes to the list.
 */
#include "kits/kitaudit/kitaudit.h"

namespace zv::kitaudit {

int AuditResult::DriftCount() const {
  int n = 0;
  for (const KitAudit& k : Kits) n += static_cast<int>(k.Drift.size());
  return n;
}

int AuditResult::ManifestIssueCount() const {
  int n = 0;
  // A kit holds at most one issue text, so this counts kits with an issue.
  for (const KitAudit& k : Kits) n += k.ManifestIssue.empty() ? 0 : 1;
  return n;
}

json::Value AuditResult::ToJSON() const {
  json::Value kits;  // null when there is no target
  if (!Kits.empty()) {
    json::Array list;
    for (const KitAudit& k : Kits) {
      json::Object o;
      o.Set("kit", k.Kit);
      o.Set("plugin_dir", k.PluginDir);
      // A kit without drift gives null here, not an empty array, so readers must accept both
      // forms.
      json::Value drift;
      if (!k.Drift.empty()) {
        json::Array entries;
        for (const DriftEntry& d : k.Drift) {
          json::Object e;
          e.Set("rel_path", d.RelPath);
          e.Set("kind", d.Kind);
          entries.push_back(json::Value(std::move(e)));
        }
        drift = json::Value(std::move(entries));
      }
      o.Set("drift", std::move(drift));
      // The member is left out when there is no issue, unlike "drift", which is set either way.
      if (!k.ManifestIssue.empty()) o.Set("manifest_issue", k.ManifestIssue);
      o.Set("has_manifest", k.HasManifest);
      list.push_back(json::Value(std::move(o)));
    }
    kits = json::Value(std::move(list));
  }
  json::Object data;
  data.Set("kits", std::move(kits));
  data.Set("install_mode", InstallMode);
  data.Set("scope", Scope);
  return json::Value(std::move(data));
}

}  // namespace zv::kitaudit

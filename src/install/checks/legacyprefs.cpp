/*
 * Looks for legacy preference files and asks, for each one, whether a migration would still write
 * something into the matching config.yaml. The paths are settled first, then the sources are
 * discovered, and a plan is built per source but not applied here. Sources with values left to
 * move, or that cannot be planned, are gathered into one warning; an empty list passes.
 */
#include "install/checks/legacyprefs.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/configprefs/legacy.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"
#include "state/config/config.h"

namespace zv::checks {
Error LegacyPrefsCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  out.Name = Name();
  std::string claude_home = ClaudeHome;
  if (claude_home.empty()) claude_home = env::TranscriptHome(runtimeinfo::kClaudeCode);
  std::string project = ProjectDir;
  if (project.empty()) {
    char buf[PATH_MAX];
    // If getcwd fails, project stays empty and the check carries on with that.
    if (::getcwd(buf, sizeof buf) != nullptr) project = buf;
  }
  std::string user_config = ConfigPath;
  if (user_config.empty()) {
    auto p = config::DefaultConfigPath();
    if (!p.ok()) {
      out.Status = "warn";
      out.Evidence = "legacy_qm_prefs: cannot resolve paths: " + p.error().Message();
      return {};
    }
    user_config = *p;
  }
  std::vector<configprefs::Source> sources = configprefs::DiscoverSources(claude_home, project);
  if (sources.empty()) {
    out.Status = "skip";
    out.Evidence = "no legacy Quillmere preference file found";
    return {};
  }
  std::vector<std::string> pending;
  for (const configprefs::Source& s : sources) {
    // Global preferences are compared with the user config, and those of other scopes with the
    // project's own .zolvane/config.yaml.
    const std::string target = s.Scope == configprefs::kScopeGlobal
                                   ? user_config
                                   : pathx::Join({project, ".zolvane", "config.yaml"});
    auto plan = configprefs::BuildPlan(s.Scope, s.Path, target);
    if (!plan.ok()) {
      // A plan that fails is listed as pending rather than dropped, so an unreadable file cannot
      // lead to the verdict that everything has a value.
      pending.push_back(fmt::format("{} (unreadable: {})", s.Path, plan.error().Message()));
      continue;
    }
    // A file whose plan has nothing to migrate is left out, so its mere presence does not warn.
    if (int n = plan->Migrated(); n > 0) {
      pending.push_back(fmt::format("{} ({} value(s) not in {})", s.Path, n, target));
    }
  }
  if (pending.empty()) {
    out.Status = "ok";
    out.Evidence = "every legacy preference already has a value in config.yaml";
    return {};
  }
  out.Status = "warn";
  out.Evidence =
      "legacy Quillmere preferences have not been migrated: " + strutil::Join(pending, ", ") +
      ". Until they are, Zolvane reads the config file instead and these values do "
      "nothing.";
  // The dry run is switched off explicitly, so this command is meant to write, not preview.
  out.FixCmd = "zv migrate prefs --dry-run=false --yes";
  return {};
}

}  // namespace zv::checks

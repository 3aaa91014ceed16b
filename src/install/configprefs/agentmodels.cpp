/*
 * Reads the agent_models section of the user and project config files into per-runtime policies.
 * Two resolvers share the parser: one merges the trees and parses once, the other parses each file
 * by itself. Parsing keeps going past wrong shapes, appending a warning to a list passed down by
 * reference, and drops only the entry concerned. Keys are walked in sorted order, so warnings come
 * out in the same order whatever the file's order.
 */
#include "install/configprefs/agentmodels.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/agentmodel/vocabulary.h"
#include "install/configprefs/prefs.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::configprefs {
namespace {

std::vector<std::string> SortedKeys(const json::Value& obj) {
  std::vector<std::string> keys;
  for (const auto& m : obj.as_object()) keys.push_back(m.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool Honours(const std::string& runtime, std::string_view field) {
  std::vector<std::string> f = agentmodel::AgentFields(runtime);
  return std::find(f.begin(), f.end(), field) != f.end();
}

// agents selects how item names become map keys: agent names go through AgentKey, role names are
// only trimmed. The runtime decides which fields count.
std::map<std::string, AgentOverride> ResolveOverrides(const std::string& runtime,
                                                      const std::string& section,
                                                      const json::Value& value, bool agents,
                                                      std::vector<std::string>& warnings) {
  std::map<std::string, AgentOverride> out;
  const std::string p = fmt::format("config {}.{}.{}", "agent_models", runtime, section);
  if (!value.is_object()) {
    warnings.push_back(p + " is not a mapping; ignoring it");
    return out;
  }
  for (const std::string& item : SortedKeys(value)) {
    const json::Value& iv = *value.Get(item);
    if (!iv.is_object()) {
      warnings.push_back(fmt::format("{}.{} is not a mapping; ignoring it", p, item));
      continue;
    }
    AgentOverride o;
    for (const std::string& field : SortedKeys(iv)) {
      const json::Value& fv = *iv.Get(field);
      if (!fv.is_string()) {
        warnings.push_back(
            fmt::format("{}.{}.{} is not a string; using the built-in default", p, item, field));
        // Only this field is lost; a valid sibling field still makes an override.
        continue;
      }
      // model is taken whatever the runtime, whereas reasoning_effort must be among the runtime's
      // own fields or it ends in the warning below.
      if (field == "model") {
        o.Model = fv.as_string();
      } else if (field == "reasoning_effort" && Honours(runtime, field)) {
        o.ReasoningEffort = fv.as_string();
      } else {
        warnings.push_back(fmt::format("{}.{}.{} is not an override {} honours; ignoring it", p,
                                       item, field, runtime));
      }
    }
    // Empty strings count as no override, so an item with only an empty model leaves no entry.
    if (o.Model.empty() && o.ReasoningEffort.empty()) continue;
    const std::string key =
        agents ? agentmodel::AgentKey(item) : std::string(strutil::TrimSpace(item));
    // Two names may reduce to one key; the later in sorted order then wins. Roles " plan" and
    // "plan" both give "plan", and the second one's values stay because a space sorts first.
    out[key] = o;
  }
  return out;
}

// Returns none for a missing section, a section of the wrong shape and one that yields no policy;
// only the warnings tell these apart.
std::optional<AgentPolicies> ParseAgentModelsSection(const json::Value& tree,
                                                     std::vector<std::string>& warnings) {
  const json::Value* section = LookupEitherSpelling(tree, "agent_models");
  if (section == nullptr) return std::nullopt;
  if (!section->is_object()) {
    warnings.push_back("config agent_models is not a mapping; ignoring it");
    return std::nullopt;
  }
  AgentPolicies out;
  for (const std::string& runtime : SortedKeys(*section)) {
    const json::Value& rv = *section->Get(runtime);
    if (!rv.is_object()) {
      warnings.push_back(
          fmt::format("config {}.{} is not a mapping; ignoring it", "agent_models", runtime));
      continue;
    }
    AgentPolicy policy;
    for (const std::string& key : SortedKeys(rv)) {
      const json::Value& v = *rv.Get(key);
      if (key == "agents") {
        policy.Agents = ResolveOverrides(runtime, key, v, true, warnings);
      } else if (key == "roles" && agentmodel::BindsRoles(runtime)) {
        // For a runtime that binds no roles, a roles mapping falls through to the next branch and
        // is warned about as a non-string.
        policy.Roles = ResolveOverrides(runtime, key, v, false, warnings);
      } else if (!v.is_string()) {
        warnings.push_back(
            fmt::format("config {}.{}.{} is not a string; using the built-in default",
                        "agent_models", runtime, key));
      } else {
        // Any other key with a string value is kept as a tier; its name is not checked here.
        policy.Tiers[key] = v.as_string();
      }
    }
    if (!policy.Empty()) out[runtime] = std::move(policy);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string ProjectFile(const std::string& project_dir) {
  return pathx::Join({project_dir, ".zolvane", "config.yaml"});
}

}  // namespace

// The trees are merged before parsing, so a shape warning does not say which file it came from. A
// failed user read returns at once, before the project file is tried.
Result<AgentModelsResult> ResolveAgentModels(const std::string& product_home,
                                             const std::string& project_dir) {
  auto user = ReadConfigFile(pathx::Join({product_home, "config.yaml"}));
  if (!user.ok()) return user.error();
  json::Value tree = user->tree;
  AgentModelsResult out;
  if (!project_dir.empty()) {
    const std::string path = ProjectFile(project_dir);
    auto project = ReadConfigFile(path);
    if (!project.ok()) {
      out.Warnings.push_back(fmt::format(
          "project config {} could not be read ({}); using the built-in agent model defaults", path,
          project.error().Message()));
    } else if (project->present) {
      tree = DeepMergeTrees(tree, project->tree);
    }
  }
  out.Policies = ParseAgentModelsSection(tree, out.Warnings);
  return out;
}

Result<AgentModelLayers> ResolveAgentModelLayers(const std::string& product_home,
                                                 const std::string& project_dir) {
  auto user = ReadConfigFile(pathx::Join({product_home, "config.yaml"}));
  if (!user.ok()) return user.error();
  AgentModelLayers out;
  // Both layers add to the same warnings, the user's first.
  out.User = ParseAgentModelsSection(user->tree, out.Warnings);
  if (!project_dir.empty()) {
    const std::string path = ProjectFile(project_dir);
    auto project = ReadConfigFile(path);
    if (!project.ok()) {
      out.Warnings.push_back(fmt::format(
          "project config {} could not be read ({}); using the built-in agent model defaults", path,
          project.error().Message()));
    } else if (project->present) {
      out.Project = ParseAgentModelsSection(project->tree, out.Warnings);
    }
  }
  return out;
}

}  // namespace zv::configprefs

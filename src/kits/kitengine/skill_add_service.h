// Adding one skill of a kit to that kit's user-wide native Claude Code
// install, without reinstalling the kit: the skill is rendered exactly as a
// full install would render it and handed to the adapter's additive skill
// install, which writes it, records it as the kit's and adds it to the
// recorded skill selection.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::kitengine {

struct AddSkillResult {
  // Runtime: the row whose native install took the skill.
  std::string Kit, Skill, Runtime, SkillDir;
  std::vector<std::string> Written, Unchanged;
  std::string SelectionMode = "all";
  bool SelectionChanged = false;
  json::Value ToJSON() const;
};

struct NativeInstallState {
  bool native_active = false;
  bool plugin_enabled = false;
};
// Whether the kit has an active user-wide native Claude Code install, and
// whether its plugin is enabled, by the default homes.
Result<NativeInstallState> NativeKitInstallActive(const std::string& kit);

// The rendered skill: path relative to its folder ("/"-separated) to bytes.
using RenderedSkill = std::map<std::string, std::string>;

// The skill's files as a build of the kit for the row runtime, narrowed to
// that skill, renders them, in a private staging folder that is removed
// again.
Result<RenderedSkill> RenderKitSkillFiles(const ctx::Context& ctx, const std::string& kit,
                                          const std::string& skill, const std::string& runtime,
                                          const std::string& kits_dir,
                                          bool kits_dir_auto_resolved);
// The first folder named skill whose parent is named "skills", walking the
// staging folder in name order.
Result<std::string> FindStagedSkillDir(const std::string& staging, const std::string& skill);

// "kit has no active native Claude Code install": the refusal of a kit
// that is not installed natively, which the message goes on to name.
const Error& ErrSkillAddNoNativeInstall();
// "additive skill install into a Claude Code plugin delivery is not
// supported yet": the kit is delivered as a plugin instead.
const Error& ErrSkillAddPluginDelivery();

// Kit, Skill and Runtime are set in the result also when it fails.
Result<AddSkillResult> AddSkillToKitInstall(const ctx::Context& ctx, const std::string& kit,
                                            const std::string& skill, const std::string& kits_dir,
                                            bool kits_dir_auto_resolved,
                                            const std::function<void(const std::string&)>& warn,
                                            AddSkillResult* partial = nullptr);

}  // namespace zv::kitengine

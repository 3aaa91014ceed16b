// What the global projection and the plugin build share: export entries,
// the lifecycle folder and its files, the confined join and skill planning.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/framework/skills.h"
#include "adapters/portablelayout/entries.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::agy {

// The entries of one export key; none for a key that is absent or no list.
std::vector<portablelayout::EntryItem> ExportEntries(const framework::EmitRequest& req,
                                               std::string_view key);

// Whether the request disabled "<kit>/<section>/<name>".
bool Disabled(const framework::EmitRequest& req, std::string_view section, const std::string& name);

// The request's LifecycleDir when not blank, else OutDir joined with the kit.
std::string LifecycleDir(const framework::EmitRequest& req);

// Writes one file below the lifecycle folder: no link on the way, parents
// 0750, atomically 0600.
Error WriteLifecycleFile(const std::string& lifecycle, const std::string& dest,
                         std::string_view data);

// base joined with rel ("/" separated). Refusals: "empty relative path",
// "path %q escapes base".
Result<std::string> SafeJoin(const std::string& base, std::string_view rel);

struct SkillFile {
  framework::PlannedSkillFile file;
  std::string label;  // the kit path of the source
};

// The skill files of the entries, in entry order, disabled skills left out.
// A single-file skill is planned as <alias>/SKILL.md: a skills loader finds
// a skill by that name.
Result<std::vector<SkillFile>> PlanSkills(const ctx::Context& ctx,
                                          const std::vector<portablelayout::EntryItem>& entries,
                                          const framework::EmitRequest& req);

}  // namespace zv::agy

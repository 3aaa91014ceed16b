// The skill store's unfinished transactions fence off the kit lifecycle: a
// journal that only a person can resolve covers paths that neither an
// install nor an uninstall may change until it is resolved, since the
// store's recovery compares them against what the transaction wrote.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "kits/kitengine/skill_alias_collision.h"

namespace zv::kitengine {

using WarningSink = std::function<void(const std::string&)>;

// The install's check, after every target is prepared and before any
// snapshot or write: refuses ("journal.recovery_required") when a blocking
// journal covers a skill folder the install plans. An empty home (a build)
// or a home without store state passes without listing journals. When the
// journals cannot be listed the install is refused only if the store is on
// for the operation; otherwise warn gets one line and the install goes on.
Error RefuseSkillJournalWrites(const ctx::Context& ctx, const std::string& home,
                               const std::string& kit, const std::vector<std::string>& skill_names,
                               const std::string& project_dir,
                               const std::vector<SkillPlanSource>& targets, bool store_enabled,
                               const WarningSink& warn);

// The uninstall's check over the paths it is about to remove. A refusal
// carries exit code 6; a listing failure refuses only when the store is on
// for the context's operation, else a warning goes to warnings.
Error RefuseSkillJournalRemovals(const ctx::Context& ctx, const std::vector<std::string>& paths,
                                 io::Writer& warnings = io::Stderr());

}  // namespace zv::kitengine

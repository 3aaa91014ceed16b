#include "adapters/pi/prompts.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "adapters/framework/skills.h"
#include "adapters/pi/ownership.h"
#include "adapters/pi/paths.h"
#include "adapters/pi/rules.h"
#include "adapters/pi/skills.h"
#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"

namespace zv::pi {
namespace {

using strutil::Quote;

std::string CommandName(const SkillEntry& e) {
  if (!e.name.empty()) return e.name;
  std::string base = pathx::Base(e.path);
  const std::string ext = pathx::Ext(base);
  return base.substr(0, base.size() - ext.size());
}

}  // namespace

bool HasCommandsExport(const framework::EmitRequest& req) {
  const kitloader::Value* v = KitExport(req, "commands");
  return v != nullptr && v->is_list() && !v->as_list().empty();
}

Result<PlannedPrompts> PreparePromptFiles(const ctx::Context& ctx,
                                          const framework::EmitRequest& req) {
  if (Error e = ctx.Err()) return e;
  PlannedPrompts out;
  const kitloader::Value* v = KitExport(req, "commands");
  if (v == nullptr || !v->is_list()) return out;
  std::map<std::string, std::string> taken;  // file -> command
  for (const SkillEntry& e : SkillEntryList(*v).first) {
    const std::string name = CommandName(e);
    if (IsDisabled(req, "commands", name)) continue;
    if (e.path.back() == '/' || strutil::ToLower(pathx::Ext(e.path)) != ".md") {
      out.skipped.push_back(fmt::format("{} (not a single Markdown file)", e.path));
      continue;
    }
    const std::string canonical = framework::CanonicalSkillName(name);
    const std::string file =
        (IsOwnedSkillDirName(canonical) ? canonical : "zv-" + canonical) + ".md";
    if (!IsOwnedPromptFileName(file)) {
      out.skipped.push_back(fmt::format(
          "{} (the name {} is not lower-case letters and digits joined by hyphens)", e.path,
          Quote(name)));
      continue;
    }
    if (auto [it, inserted] = taken.emplace(file, name); !inserted) {
      out.skipped.push_back(fmt::format("{} (its name resolves to {}, as {} does)", e.path,
                                        Quote(file), Quote(it->second)));
      continue;
    }
    auto data = ReadSkillFromChain(ctx, e.path, req);
    if (!data.ok())
      return Errorf("pi emitter: read command {}: {}", Quote(e.path), data.error());
    out.files.push_back({file, name, std::move(data).value()});
  }
  std::sort(out.files.begin(), out.files.end(),
            [](const PlannedPromptFile& a, const PlannedPromptFile& b) {
              return a.relPath < b.relPath;
            });
  return out;
}

Result<CategoryResult> EmitPrompts(const ctx::Context& ctx, const std::string& extension_root,
                                   const std::string& anchor, const std::string& prompts_root,
                                   const framework::EmitRequest& req,
                                   const std::vector<PlannedPromptFile>& files,
                                   ManagedWriteOutcomes& outcomes) {
  const OwnedPathCheck check = [&](const std::string& p, const ProfileGuard& guard) {
    return ValidateOwnedPromptPath(p, prompts_root, anchor, guard);
  };
  return EmitOwnedFiles(ctx, extension_root, anchor, prompts_root, Category::Prompts, req,
                        OwnedFilesOf(files), check, check, outcomes);
}

std::string PromptNamesNotice(const std::vector<PlannedPromptFile>& files) {
  if (files.empty()) return "";
  std::vector<std::string> names;
  for (const PlannedPromptFile& f : files)
    names.push_back(fmt::format("{} as /{}", f.name, f.relPath.substr(0, f.relPath.size() - 3)));
  return fmt::format("pi emitter: the kit's commands are Pi prompt templates: {}",
                     strutil::Join(names, ", "));
}

}  // namespace zv::pi

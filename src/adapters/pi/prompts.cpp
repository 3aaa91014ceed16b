#include "adapters/pi/prompts.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "adapters/adapter/skills.h"
#include "adapters/pi/ownership.h"
#include "adapters/pi/paths.h"
#include "adapters/pi/skills.h"
#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"

namespace zv::pi {
namespace {

using strutil::Quote;

std::string commandName(const SkillEntry& e) {
  if (!e.name.empty()) return e.name;
  std::string base = pathx::Base(e.path);
  const std::string ext = pathx::Ext(base);
  return base.substr(0, base.size() - ext.size());
}

}  // namespace

bool HasCommandsExport(const adapter::EmitRequest& req) {
  const kitloader::Value* v = KitExport(req, "commands");
  return v != nullptr && v->is_list() && !v->as_list().empty();
}

Result<PlannedPrompts> PreparePromptFiles(const ctx::Context& ctx,
                                          const adapter::EmitRequest& req) {
  if (Error e = ctx.Err()) return e;
  PlannedPrompts out;
  const kitloader::Value* v = KitExport(req, "commands");
  if (v == nullptr || !v->is_list()) return out;
  std::map<std::string, std::string> taken;  // file -> command
  for (const SkillEntry& e : SkillEntryList(*v).first) {
    const std::string name = commandName(e);
    if (IsDisabled(req, "commands", name)) continue;
    if (e.path.back() == '/' || strutil::ToLower(pathx::Ext(e.path)) != ".md") {
      out.skipped.push_back(fmt::format("{} (not a single Markdown file)", e.path));
      continue;
    }
    const std::string canonical = adapter::CanonicalSkillName(name);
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
                                   const adapter::EmitRequest& req,
                                   const std::vector<PlannedPromptFile>& files,
                                   ManagedWriteOutcomes& outcomes) {
  if (Error e = ctx.Err()) return e;
  CategoryResult out;
  if (files.empty()) return out;
  for (const std::string& p : {extension_root, prompts_root})
    if (Error e = RejectForeignCodingAgentPath(p, AuthorizedProfile(req.Global, anchor)))
      return Errorf("pi emitter: {}", e);
  if (Error e = ValidateCategoryPath(Category::Prompts, anchor, prompts_root, prompts_root))
    return e;
  const std::set<std::string> own =
      ReadNativeSkillPathSet(extension_root).value_or(std::set<std::string>());
  const ProfileGuard guard(AuthorizedProfile(req.Global, anchor));
  auto siblings = ReadSiblingNativeIndexClaims(extension_root, [&](const std::string& p) {
    return ValidateOwnedPromptPath(p, prompts_root, anchor, guard);
  });
  if (!siblings.ok()) return siblings.error();
  const std::map<std::string, std::string> owned = ReadOwnedNativeHashes(extension_root);
  for (const PlannedPromptFile& f : files) {
    const std::string dest = pathx::Join({prompts_root, f.relPath});
    if (Error e = ValidateCategoryPath(Category::Prompts, anchor, prompts_root, dest)) return e;
    if (Error e = ValidateOwnedPromptPath(dest, prompts_root, anchor, guard))
      return Errorf("pi emitter: {}", e);
    ManagedWriteOptions opts;
    opts.force = req.Force;
    opts.destructiveForceAuthorized = req.Force && req.DestructiveForceAuthorized;
    if (auto it = owned.find(dest); it != owned.end()) opts.ownedHash = it->second;
    opts.siblingClaims = *siblings;
    auto r = WriteManagedProjectFile(ctx, anchor, prompts_root, dest, f.data, opts);
    if (!r.ok()) return r.error();
    switch (*r) {
      case ManagedWriteResult::Yielded:
        outcomes.Yield(dest);
        break;
      case ManagedWriteResult::Preserved:
        outcomes.Preserve(dest, opts.ownedHash);
        out.preservedPaths.push_back(dest);
        break;
      case ManagedWriteResult::Written:
        out.Claim(dest, f.data);
        ++out.filesWritten;
        break;
      case ManagedWriteResult::Unchanged: {
        auto claim = siblings->find(dest);
        if (own.count(dest) != 0 ||
            (claim != siblings->end() && claim->second.count(HashSkillData(f.data)) != 0)) {
          out.Claim(dest, f.data);
        } else {
          out.preservedPaths.push_back(dest);
        }
        break;
      }
    }
  }
  return out;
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

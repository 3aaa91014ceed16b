#include "adapters/pi/rules.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "adapters/framework/skills.h"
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

std::string WithoutExt(const std::string& name) {
  std::string ext = pathx::Ext(name);
  return name.substr(0, name.size() - ext.size());
}

std::string LastSegment(std::string path) {
  if (!path.empty() && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct RuleEntry {
  SkillEntry entry;
  std::string file;  // the owned file name
};

// The rules entries that are not switched off, with their file names; the
// shared steps of validation and planning.
Result<std::vector<RuleEntry>> RuleEntries(const framework::EmitRequest& req) {
  std::vector<RuleEntry> out;
  const kitloader::Value* v = KitExport(req, "rules");
  if (v == nullptr) return out;
  auto [entries, isList] = SkillEntryList(*v);
  if (!isList) return Error::New("pi emitter: rules export must be a list");
  for (SkillEntry& e : entries) {
    const std::string name = RuleEntryName(e.name, e.path);
    if (IsDisabled(req, "rules", name)) continue;
    if (e.path.back() == '/')
      return Errorf("pi emitter: rules must be individual Markdown files: {}", Quote(e.path));
    auto file = OwnedRuleFileNameFor(req.Kit->Name, name);
    if (!file.ok()) return file.error();
    if (IsDisabled(req, "rules", WithoutExt(*file))) continue;
    out.push_back({std::move(e), std::move(file).value()});
  }
  return out;
}

// ^coding-level-[0-5]-[a-z0-9]+(?:-[a-z0-9]+)*\.md$
bool IsCodingLevelStyleName(const std::string& name) {
  const std::string prefix = "coding-level-";
  if (name.size() < prefix.size() + 6 || name.rfind(prefix, 0) != 0) return false;
  char level = name[prefix.size()];
  if (level < '0' || level > '5' || name[prefix.size() + 1] != '-') return false;
  if (name.substr(name.size() - 3) != ".md") return false;
  return framework::IsPortableSkillName(
      name.substr(prefix.size() + 2, name.size() - prefix.size() - 2 - 3));
}

Result<std::vector<SkillEntry>> OutputStyleEntries(const framework::EmitRequest& req) {
  const kitloader::Value* v = KitExport(req, "output-styles");
  if (v == nullptr) v = KitExport(req, "output_styles");
  if (v == nullptr) return std::vector<SkillEntry>();
  auto [entries, isList] = SkillEntryList(*v);
  if (!isList) return Error::New("pi emitter: output-styles export must be a list");
  return entries;
}

bool ShouldSkipOutputStyle(const SkillEntry& e, const std::string& file,
                           const framework::EmitRequest& req) {
  std::vector<std::string> names = {WithoutExt(file)};
  if (!e.name.empty() && e.name != names[0]) names.push_back(e.name);
  for (const std::string& n : names)
    for (const char* category : {"output-styles", "output_styles"})
      if (IsDisabled(req, category, n)) return true;
  return false;
}

struct StyleEntry {
  SkillEntry entry;
  std::string file;
};

Result<std::vector<StyleEntry>> SelectedStyles(const framework::EmitRequest& req) {
  std::vector<StyleEntry> out;
  auto entries = OutputStyleEntries(req);
  if (!entries.ok()) return entries.error();
  for (SkillEntry& e : *entries) {
    auto file = CodingLevelStyleDest(e.path);
    if (!file.ok()) return file.error();
    if (file->empty() || ShouldSkipOutputStyle(e, *file, req)) continue;
    out.push_back({std::move(e), std::move(file).value()});
  }
  return out;
}

}  // namespace

std::string RuleEntryName(const std::string& name, const std::string& path) {
  if (!name.empty()) return name;
  return WithoutExt(LastSegment(path));
}

bool HasRulesExport(const framework::EmitRequest& req) {
  const kitloader::Value* v = KitExport(req, "rules");
  return v != nullptr && v->is_list() && !v->as_list().empty();
}

Error ValidateRuleEntries(const framework::EmitRequest& req) {
  auto entries = RuleEntries(req);
  if (!entries.ok()) return entries.error();
  std::map<std::string, std::string> taken;  // file -> entry name
  for (const RuleEntry& r : *entries) {
    const std::string name = RuleEntryName(r.entry.name, r.entry.path);
    auto [it, inserted] = taken.emplace(r.file, name);
    if (!inserted)
      return Errorf("pi emitter: rules {} and {} both resolve to {}", Quote(it->second),
                    Quote(name), Quote(r.file));
  }
  return {};
}

Result<std::vector<PlannedRuleFile>> PrepareProjectRuleFiles(const ctx::Context& ctx,
                                                             const framework::EmitRequest& req) {
  if (Error e = ctx.Err()) return e;
  std::vector<PlannedRuleFile> out;
  const kitloader::Value* v = KitExport(req, "rules");
  if (v == nullptr || !v->is_list()) return out;
  auto entries = RuleEntries(req);
  if (!entries.ok()) return entries.error();
  for (const RuleEntry& r : *entries) {
    auto data = ReadSkillFromChain(ctx, r.entry.path, req);
    if (!data.ok()) return Errorf("pi emitter: read rule {}: {}", Quote(r.entry.path), data.error());
    out.push_back({r.file, std::move(data).value()});
  }
  std::sort(out.begin(), out.end(), [](const PlannedRuleFile& a, const PlannedRuleFile& b) {
    return a.relPath < b.relPath;
  });
  return out;
}

Result<CategoryResult> EmitOwnedFiles(const ctx::Context& ctx, const std::string& extension_root,
                                      const std::string& anchor, const std::string& root,
                                      Category category, const framework::EmitRequest& req,
                                      const std::vector<OwnedFile>& files,
                                      const OwnedPathCheck& sibling_check,
                                      const OwnedPathCheck& dest_check,
                                      ManagedWriteOutcomes& outcomes) {
  if (Error e = ctx.Err()) return e;
  CategoryResult out;
  if (files.empty()) return out;
  for (const std::string& p : {extension_root, root})
    if (Error e = RejectForeignCodingAgentPath(p, AuthorizedProfile(req.Global, anchor)))
      return Errorf("pi emitter: {}", e);
  if (Error e = ValidateCategoryPath(category, anchor, root, root)) return e;
  const std::set<std::string> own =
      ReadNativeSkillPathSet(extension_root).value_or(std::set<std::string>());
  const ProfileGuard guard(AuthorizedProfile(req.Global, anchor));
  auto siblings = ReadSiblingNativeIndexClaims(
      extension_root, [&](const std::string& p) { return sibling_check(p, guard); });
  if (!siblings.ok()) return siblings.error();
  const std::map<std::string, std::string> owned = ReadOwnedNativeHashes(extension_root);
  for (const OwnedFile& f : files) {
    const std::string dest = pathx::Join({root, std::string(f.relPath)});
    if (Error e = ValidateCategoryPath(category, anchor, root, dest)) return e;
    if (Error e = dest_check(dest, guard)) return Errorf("pi emitter: {}", e);
    ManagedWriteOptions opts;
    opts.force = req.Force;
    opts.destructiveForceAuthorized = req.Force && req.DestructiveForceAuthorized;
    if (auto it = owned.find(dest); it != owned.end()) opts.ownedHash = it->second;
    opts.siblingClaims = *siblings;
    auto r = WriteManagedProjectFile(ctx, anchor, root, dest, f.data, opts);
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

Result<CategoryResult> EmitProjectRules(const ctx::Context& ctx, const std::string& extension_root,
                                        const std::string& anchor, const std::string& rules_root,
                                        const framework::EmitRequest& req,
                                        const std::vector<PlannedRuleFile>& files,
                                        ManagedWriteOutcomes& outcomes) {
  return EmitOwnedFiles(
      ctx, extension_root, anchor, rules_root, Category::Rules, req, OwnedFilesOf(files),
      [&](const std::string& p, const ProfileGuard& guard) {
        return ValidateOwnedRulePath(p, rules_root, anchor, req.Kit->Name, guard);
      },
      [&](const std::string& dest, const ProfileGuard& guard) {
        return ValidateOwnedProjectRuleName(dest, rules_root, anchor, req.Kit->Name, guard);
      },
      outcomes);
}

Result<std::string> CodingLevelStyleDest(const std::string& path) {
  std::string p = strutil::ReplaceAll(strutil::TrimSpace(path), "\\", "/");
  if (p.empty() || p.back() == '/') return std::string();
  size_t slash = p.rfind('/');
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == "..")
    return Errorf("pi emitter: output-style path {} escapes the extension root", Quote(path));
  return IsCodingLevelStyleName(last) ? last : std::string();
}

Error ValidateOutputStyleEntries(const framework::EmitRequest& req) {
  auto styles = SelectedStyles(req);
  if (!styles.ok()) return styles.error();
  std::map<std::string, std::string> taken;  // file -> entry path
  for (const StyleEntry& s : *styles) {
    auto [it, inserted] = taken.emplace(s.file, s.entry.path);
    if (!inserted)
      return Errorf("pi emitter: output-styles {} and {} both resolve to {}", Quote(it->second),
                    Quote(s.entry.path), Quote(s.file));
  }
  return {};
}

Result<std::vector<PlannedStyleFile>> PrepareOutputStyleFiles(const ctx::Context& ctx,
                                                              const framework::EmitRequest& req) {
  if (Error e = ctx.Err()) return e;
  auto styles = SelectedStyles(req);
  if (!styles.ok()) return styles.error();
  std::vector<PlannedStyleFile> out;
  for (const StyleEntry& s : *styles) {
    auto data = ReadSkillFromChain(ctx, s.entry.path, req);
    if (!data.ok())
      return Errorf("pi emitter: read output-style {}: {}", Quote(s.entry.path), data.error());
    out.push_back({s.file, std::move(data).value()});
  }
  std::sort(out.begin(), out.end(), [](const PlannedStyleFile& a, const PlannedStyleFile& b) {
    return a.relPath < b.relPath;
  });
  return out;
}

}  // namespace zv::pi

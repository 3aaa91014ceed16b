#include "core/kitpackage/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitpackage/projection.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::kitpackage {
namespace {

using kitloader::Value;
using strutil::Quote;

constexpr const char* kHooksManifest = "hooks/hooks.json";

bool EndsWithSlash(const std::string& s) { return !s.empty() && s.back() == '/'; }

Value EntryMap(const ExportEntry& e) {
  return Value::MakeMap({{"name", Value::String(e.Name)}, {"path", Value::String(e.Path)}});
}

Value EntryListValue(const std::vector<ExportEntry>& entries) {
  Value::List items;
  for (const ExportEntry& e : entries) items.push_back(EntryMap(e));
  return Value::MakeList(std::move(items));
}

json::Value EntriesJSON(const std::vector<ExportEntry>& entries) {
  json::Array arr;
  for (const ExportEntry& e : entries) {
    json::Object o;
    o.Set("name", json::Value(e.Name));
    o.Set("path", json::Value(e.Path));
    arr.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(arr));
}

void UpsertPackageExportEntry(std::vector<ExportEntry>& list, const ExportEntry& e) {
  for (ExportEntry& have : list) {
    bool sameName = !have.Name.empty() && !e.Name.empty() && have.Name == e.Name;
    bool samePath = !have.Path.empty() && !e.Path.empty() && have.Path == e.Path;
    if (sameName || samePath) {
      have = e;
      return;
    }
  }
  list.push_back(e);
}

// Writes bytes at <package root>/<kit>/<rel>: folders 0750, the file in
// place with mode.
Error WritePackageFile(const std::string& packageRoot, const std::string& kitID,
                       const std::string& rel, std::string_view data, uint32_t mode) {
  std::string target = pathx::Join({packageRoot, kitID, rel});
  if (Error e = fsutil::MkdirAll(pathx::Dir(target), 0750)) return e;
  return WriteInPlace(target, data, mode, true);
}

// Links <kits dir>/<owner>/<rel> at <package root>/<kit>/<rel> when the
// source is a regular file of exactly mode; false when the file has to be
// copied instead (another mode, a target already there, a file system that
// cannot link), and also for any name the source's own reader might refuse,
// so that the copy gives its refusal unchanged.
Result<bool> LinkPackageFile(const std::string& kitsDir, const std::string& owner,
                             const std::string& packageRoot, const std::string& kitID,
                             const std::string& rel, uint32_t mode) {
  if (rel.empty() || !pathx::IsLocal(rel) || rel.find('\\') != std::string::npos ||
      !strutil::ValidUTF8(rel))
    return false;
  std::string from = pathx::Join({kitsDir, owner, rel});
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != mode)
    return false;
  std::string target = pathx::Join({packageRoot, kitID, rel});
  if (Error e = fsutil::MkdirAll(pathx::Dir(target), 0750)) return e;
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), 0) == 0) return true;
  return false;
}

struct packageSourceMaterializer {
  std::string kitsDir;
  const kitsource::Source* source;
  const kitsource::DirWalker* walker;
  std::string packageRoot;
  std::string runtime;
  std::string kitID;
  std::vector<std::string> searchOrder;
  StageFiles files = StageFiles::kCopy;

  Error copyFile(const ctx::Context& ctx, const std::string& owner, const std::string& rel) const {
    auto mode = SourceFileMode(kitsDir, owner, rel);
    if (!mode.ok()) return mode.error();
    if (files == StageFiles::kLinkFromKitsDir) {
      if (Error e = ctx.Err()) return e;
      auto linked = LinkPackageFile(kitsDir, owner, packageRoot, kitID, rel, *mode);
      if (!linked.ok()) return linked.error();
      if (*linked) return {};
    }
    auto data = source->Read(ctx, kitsource::KitID(owner), rel);
    if (!data.ok()) return data.error();
    return WritePackageFile(packageRoot, kitID, rel, *data, *mode);
  }

  Result<std::string> FindOwner(const ctx::Context& ctx, const std::string& rel) const {
    for (const std::string& kit : searchOrder) {
      auto has = source->Exists(ctx, kitsource::KitID(kit), rel);
      if (!has.ok()) return has.error();
      if (*has) return kit;
    }
    return std::string();
  }

  Error CopyExportedPath(const ctx::Context& ctx, const std::string& path) const {
    if (EndsWithSlash(path)) {
      std::string dir = path.substr(0, path.size() - 1);
      auto owner = FindOwner(ctx, dir);
      if (!owner.ok()) return owner.error();
      if (owner->empty())
        return Error::New(
            fmt::format("directory {} not found in resolved source closure", Quote(path)));
      return walker->WalkDir(ctx, kitsource::KitID(*owner), dir, [&](const std::string& rel) {
        if (kitsource::ShouldSkipGeneratedRelPath(rel)) return Error();
        return copyFile(ctx, *owner, rel);
      });
    }
    auto owner = FindOwner(ctx, path);
    if (!owner.ok()) return owner.error();
    if (owner->empty())
      return Error::New(fmt::format("file {} not found in resolved source closure", Quote(path)));
    return copyFile(ctx, *owner, path);
  }

  Error CopyResolvedExports(const ctx::Context& ctx, const kitloader::Kit& kit) const {
    for (const auto& [category, value] : kit.Exports) {  // byte order of names
      if (category == "hooks") continue;
      for (const ExportEntry& e : EntryList(value))
        if (Error err = CopyExportedPath(ctx, e.Path))
          return Errorf("copy export {}:{}: {}", category, e.Path, err);
    }
    return {};
  }

  Error WriteHooksManifestAndSupport(const ctx::Context& ctx, const ResolvedSourceKit& spec,
                                     const PackageServices& services) const {
    json::Value hooksExport;
    std::vector<ExportEntry> entries;
    if (const Value* v =
            spec.Kit->Exports.count("hooks") ? &spec.Kit->Exports.at("hooks") : nullptr) {
      entries = EntryList(*v);
      if (!kitloader::ToJSON(*v, &hooksExport))
        return Error::New("hooks export holds a number JSON cannot write");
    }
    auto planned = services.PlanHooks(ctx, *source, spec.Chains, searchOrder, hooksExport,
                                      !entries.empty(), runtime);
    if (!planned.ok()) return planned.error();
    if (!planned->has_value()) return {};
    const StagedHooks& hooks = **planned;
    if (hooks.Manifest)
      if (Error e = WritePackageFile(packageRoot, kitID, kHooksManifest, *hooks.Manifest, 0644))
        return e;
    for (const StagedHookFile& f : hooks.Files) {
      auto mode = SourceFileMode(kitsDir, f.Owner, f.Path);
      if (!mode.ok()) return mode.error();
      if (Error e = WritePackageFile(packageRoot, kitID, f.Path, f.Data, *mode)) return e;
    }
    return {};
  }
};

}  // namespace

std::vector<ExportEntry> EntryList(const Value& exportValue) {
  std::vector<ExportEntry> out;
  if (!exportValue.is_list()) return out;
  for (const Value& item : exportValue.as_list()) {
    if (!item.is_map()) continue;
    ExportEntry e;
    if (const Value* n = item.Get("name"); n != nullptr && n->is_string()) e.Name = n->as_string();
    if (const Value* p = item.Get("path"); p != nullptr && p->is_string()) e.Path = p->as_string();
    if (strutil::TrimSpace(e.Path).empty()) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<ExportEntry> EnsurePackageHooksManifestEntry(const std::string& category,
                                                         std::vector<ExportEntry> entries,
                                                         const PackageServices& services) {
  if (category != "hooks" || entries.empty()) return entries;
  for (const ExportEntry& e : entries)
    if (e.Path == kHooksManifest) return entries;
  if (!services.RequiresHooksManifest(EntriesJSON(entries))) return entries;
  entries.insert(entries.begin(), ExportEntry{"hooks-json", kHooksManifest});
  return entries;
}

kitloader::ExportMap MergePackageExports(const std::vector<const kitloader::Kit*>& kits,
                                         const PackageServices& services) {
  std::map<std::string, std::vector<ExportEntry>> merged;
  for (const kitloader::Kit* kit : kits) {
    if (kit == nullptr) continue;
    for (const auto& [category, value] : kit->Exports)
      for (const ExportEntry& e : EntryList(value)) UpsertPackageExportEntry(merged[category], e);
  }
  kitloader::ExportMap out;
  for (auto& [category, list] : merged) {
    std::vector<ExportEntry> entries = EnsurePackageHooksManifestEntry(category, list, services);
    if (!entries.empty()) out.emplace(category, EntryListValue(entries));
  }
  return out;
}

std::string BuildResolvedKitYAML(const kitloader::Kit& kit) {
  std::string out;
  out += "name: " + Quote(kit.Name) + "\n";
  out += "version: " + Quote(kit.Version) + "\n";
  out += "description: " + Quote(kit.Description) + "\n";
  out += "exports:\n";
  for (const auto& [category, value] : kit.Exports) {
    std::vector<ExportEntry> entries = EntryList(value);
    if (entries.empty()) continue;
    out += "  " + category + ":\n";
    for (const ExportEntry& e : entries) {
      out += "    - name: " + Quote(e.Name) + "\n";
      out += "      path: " + Quote(e.Path) + "\n";
    }
  }
  return out;
}

Error WriteResolvedKitYAML(const std::string& packageRoot, const kitloader::Kit& kit) {
  std::string dir = pathx::Join({packageRoot, kit.Name});
  if (Error e = fsutil::MkdirAll(dir, 0750)) return e;
  return WriteInPlace(pathx::Join({dir, "kit.yaml"}), BuildResolvedKitYAML(kit), 0600, true);
}

Result<uint32_t> SourceFileMode(const std::string& kitsDir, const std::string& kitID,
                                const std::string& relPath) {
  std::string p = pathx::Join({kitsDir, kitID, relPath});
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return fsutil::NewPathError("lstat", p, fsutil::Errno(errno));
  if (!S_ISREG(st.st_mode))
    return Error::New(fmt::format("kit source file {}/{} is not regular", kitID, relPath));
  return (st.st_mode & 0111) != 0 ? 0755u : 0644u;
}

Error StageResolvedSourceKit(const ctx::Context& ctx, const std::string& kitsDir,
                             const kitsource::Source& source, const std::string& packageRoot,
                             const std::string& runtime, const ResolvedSourceKit& spec,
                             const PackageServices& services, StageFiles files) {
  const kitsource::DirWalker* walker = kitsource::AsDirWalker(source);
  if (walker == nullptr) return Error::New("kit source does not support recursive walk");
  if (!spec.Kit) return Error::New("package staging: resolved kit is required");
  packageSourceMaterializer m{kitsDir, &source,          walker, packageRoot,
                              runtime, spec.KitID.str(), {},     files};
  for (auto it = spec.Dependencies.rbegin(); it != spec.Dependencies.rend(); ++it)
    m.searchOrder.push_back(it->KitID);
  if (Error e = m.CopyResolvedExports(ctx, *spec.Kit)) return e;
  if (Error e = m.WriteHooksManifestAndSupport(ctx, spec, services)) return e;
  return WriteResolvedKitYAML(packageRoot, *spec.Kit);
}

}  // namespace zv::kitpackage

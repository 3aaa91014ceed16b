#include "adapters/agy/shared.h"

#include <algorithm>

#include "adapters/agy/policy.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"

namespace zv::agy {

std::vector<portablelayout::EntryItem> ExportEntries(const framework::EmitRequest& req,
                                               std::string_view key) {
  if (!req.Kit) return {};
  auto it = req.Kit->Exports.find(key);
  if (it == req.Kit->Exports.end()) return {};
  return portablelayout::EntryItems(it->second);
}

bool Disabled(const framework::EmitRequest& req, std::string_view section,
              const std::string& name) {
  if (!req.DisabledKeys || req.DisabledKeys->empty() || !req.Kit || req.Kit->Name.empty() ||
      name.empty())
    return false;
  return req.DisabledKeys->count(req.Kit->Name + "/" + std::string(section) + "/" + name) != 0;
}

std::string LifecycleDir(const framework::EmitRequest& req) {
  if (!strutil::TrimSpace(req.LifecycleDir).empty()) return req.LifecycleDir;
  return pathx::Join({req.OutDir, req.Kit ? req.Kit->Name : std::string()});
}

Error WriteLifecycleFile(const std::string& lifecycle, const std::string& dest,
                         std::string_view data) {
  std::string root, path;
  if (Error e = AbsoluteManagedPaths(lifecycle, dest, &root, &path)) return e;
  if (Error e = fsutil::ValidateNoLinkPath(root, path, false)) return e;
  if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0750)) return e;
  return fsutil::WriteFileAtomic(path, data, 0600);
}

Result<std::string> SafeJoin(const std::string& base, std::string_view rel) {
  const std::string clean = pathx::Clean(rel);
  if (clean.empty() || clean == ".") return Error::New("empty relative path");
  if (clean == ".." || clean.rfind("../", 0) == 0 || pathx::IsAbs(clean))
    return Error::New("path " + strutil::Quote(rel) + " escapes base");
  const std::string joined = pathx::Join({base, clean});
  auto back = pathx::Rel(base, joined);
  if (!back.ok() || *back == ".." || back->rfind("../", 0) == 0)
    return Error::New("path " + strutil::Quote(rel) + " escapes base");
  return joined;
}

Result<std::vector<SkillFile>> PlanSkills(const ctx::Context& ctx,
                                          const std::vector<portablelayout::EntryItem>& entries,
                                          const framework::EmitRequest& req) {
  std::vector<SkillFile> out;
  const std::string kit = req.Kit->Name;
  for (const portablelayout::EntryItem& e : entries) {
    const std::string name = portablelayout::EntryDisplayName(e.name, e.path);
    if (Disabled(req, "skills", name)) continue;
    if (auto j = SafeJoin(".", name); !j.ok()) return Errorf("agy emitter: skill entry {}", j.error());
    if (!e.path.empty() && e.path.back() == '/') {
      const kitsource::DirWalker* walker = kitsource::AsDirWalker(*req.Source);
      if (walker == nullptr) continue;
      const std::string dir = e.path.substr(0, e.path.size() - 1);
      const std::string owner = portablelayout::SourceKitForEntry(ctx, dir, req);
      Error err = walker->WalkDir(ctx, owner, e.path, [&](const std::string& file) -> Error {
        const std::string rel = portablelayout::EntryRelativePath(file, dir);
        if (rel.empty()) return {};
        auto data = req.Source->Read(ctx, owner, file);
        if (!data.ok())
          return Errorf("agy emitter: read skill file {}: {}", strutil::Quote(file), data.error());
        if (auto j = SafeJoin(".", rel); !j.ok())
          return Errorf("agy emitter: skill file {}", j.error());
        std::string path = rel;
        std::replace(path.begin(), path.end(), '\\', '/');
        out.push_back({{name, path, std::move(data).value()}, file});
        return {};
      });
      if (err) return err;
      continue;
    }
    auto data = portablelayout::ReadFromChain(ctx, kit, e.path, req);
    if (!data.ok())
      return Errorf("agy emitter: read skill {}: {}", strutil::Quote(e.path), data.error());
    out.push_back({{name, "SKILL.md", std::move(data).value()}, e.path});
  }
  return out;
}

}  // namespace zv::agy

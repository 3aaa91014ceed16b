#include "adapters/writefamily/driver.h"

#include <algorithm>

#include "adapters/framework/abspath.h"
#include "adapters/framework/fsx.h"
#include "base/fault/fault.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"

namespace zv::writefamily {
namespace {

using strutil::Quote;

std::string DropOneTrailingSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

bool GlobalForm(const framework::EmitRequest& req) { return req.Global && !req.SkipActivation; }

Error CheckPrepareRequest(const Member& m, const framework::EmitRequest& req) {
  if (!req.Kit || !req.Source) return Error::New(m.EmitterPrefix() + "kit and source are required");
  if (Error e = kitsource::KitID(req.Kit->Name).Validate())
    return Errorf("{}invalid kit name {}: {}", m.EmitterPrefix(), Quote(req.Kit->Name), e);
  return {};
}

Result<Roots> ResolveRoots(const RootSpec& spec, const framework::EmitRequest& req) {
  const Member& m = spec.member;
  Roots r;
  if (!GlobalForm(req)) {
    const std::string out(strutil::TrimSpace(req.OutDir));
    if (out.empty()) return Error::New(m.EmitterPrefix() + "OutDir is required for project emit");
    auto abs = framework::AbsPath(req.OutDir);
    if (!abs.ok()) return abs.error();
    r.base = pathx::Clean(*abs);
    r.nativeRoot = pathx::Join({r.base, spec.nativeDirName});
  } else {
    if (!spec.globalRoot)
      return Error::New(m.EmitterPrefix() + "global install is not supported by this build");
    auto root = spec.globalRoot();
    if (!root.ok()) return root.error();
    r.nativeRoot = pathx::Clean(*root);
    r.base = pathx::Dir(r.nativeRoot);
  }
  if (Error e = fsutil::ValidateNoLinkPath(r.base, r.nativeRoot, false))
    return Errorf("{}unsafe native root: {}", m.EmitterPrefix(), e);
  std::string lc(strutil::TrimSpace(req.LifecycleDir));
  if (lc.empty()) {
    const std::string kit = req.Kit ? req.Kit->Name : std::string();
    lc = pathx::Join({pathx::Dir(r.nativeRoot), ".zolvane", "adapters", m.ID, kit});
  }
  auto labs = framework::AbsPath(lc);
  if (!labs.ok()) return labs.error();
  r.lifecycle = pathx::Clean(*labs);
  if (fsutil::IsUnderBase(r.nativeRoot, r.lifecycle) ||
      fsutil::IsUnderBase(r.lifecycle, r.nativeRoot))
    return Error::New(m.EmitterPrefix() + "lifecycle metadata must be separate from the native " +
                      spec.nativeDirName + " root");
  if (Error e = ValidateLifecyclePath(
          m, r.lifecycle, pathx::Join({r.lifecycle, m.OwnershipFileName()}), m.AnchoredLifecycle))
    return e;
  return r;
}

std::string FoldSurface(const std::string& key) {
  if (key == "mcp_servers") return "mcp";
  if (key == "output-styles") return "output_styles";
  return key;
}

Result<std::string> RawSidecarBytes(const kitloader::Value& value) {
  json::Value v;
  if (!kitloader::ToJSON(value, &v))
    return Error::New("encode export value: " + kitloader::PlainText(value) +
                      " cannot be written as JSON");
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = true;
  opts.trailing_newline = true;
  return json::Encode(v, opts);
}

std::string RawSidecarPath(const std::string& surface) {
  return "sidecars/" + surface + "/export.json";
}

std::string SidecarKey(const Member& m, const std::string& surface, const ExportEntry& e) {
  std::string key = DropOneTrailingSlash(e.path);
  const std::string p1 = surface + "/";
  if (strutil::HasPrefix(key, p1)) key = key.substr(p1.size());
  const std::string p2 = strutil::ReplaceAll(surface, "_", "-") + "/";
  if (strutil::HasPrefix(key, p2)) key = key.substr(p2.size());
  if (key.empty() || key == ".") key = EntryName(m, e.name, e.path);
  return key;
}

Result<std::vector<KeyFile>> PlanKeyFiles(const ctx::Context& ctx, const Member& m,
                                          const std::string& surface,
                                          const std::vector<ExportEntry>& entries,
                                          const framework::EmitRequest& req) {
  std::vector<KeyFile> out;
  for (const ExportEntry& e : entries) {
    auto files = PlanEntryFiles(ctx, e.name, e.path, req);
    if (!files.ok()) return Errorf("{}: {}", Quote(e.path), files.error());
    const std::string key = SidecarKey(m, surface, e);
    for (PlannedFile& f : *files) {
      std::string rel = f.relPath.empty() ? key : pathx::Clean(key + "/" + f.relPath);
      rel = strutil::ReplaceAll(rel, "\\", "/");
      out.push_back(KeyFile{std::move(rel), NormalizeContent(f.data)});
    }
  }
  return out;
}

Result<framework::EmitReport> RunEmission(const ctx::Context& ctx, const RootSpec& spec,
                                          const EmissionHooks& hooks,
                                          const framework::EmitRequest& req) {
  const Member& m = spec.member;
  auto roots = ResolveRoots(spec, req);
  if (!roots.ok()) return roots.error();
  if (!req.Merge && !req.Force) {
    auto entries = framework::ReadDirSorted(roots->lifecycle);
    if (!entries.ok()) {
      if (!fsutil::IsNotExist(entries.error())) return entries.error();
    } else if (!entries->empty()) {
      return Error::New(m.EmitterPrefix() + "lifecycle root " + Quote(roots->lifecycle) +
                        " exists; use merge or force");
    }
  }
  auto policy = NewWritePolicy(m, roots->lifecycle, roots->base, roots->nativeRoot, req,
                               hooks.rulesBlockCheck);
  if (!policy.ok()) return policy.error();

  Emission em;
  em.ctx = &ctx;
  em.req = req;
  em.roots = *roots;
  em.policy = std::move(policy).value();

  if (req.Kit) {
    // The export map is ordered by key bytes already.
    for (const auto& [key, value] : req.Kit->Exports) {
      if (hooks.handleKey) {
        if (Error e = hooks.handleKey(em, key, FoldSurface(key), value)) return e;
      }
    }
  }
  if (hooks.afterKeys) {
    if (Error e = hooks.afterKeys(em)) return e;
  }
  if (hooks.removeStale) {
    if (Error e = hooks.removeStale(em)) return e;
  }
  auto indexes = WriteNativeOwnershipIndexes(ctx, m, roots->lifecycle, em.policy.next);
  if (!indexes.ok()) return indexes.error();
  if (Error e = SaveOwnership(ctx, m, roots->lifecycle, em.policy.next)) return e;
  if (fault::Armed()) {
    if (Error e = fault::Hit(m.ID + ".emit.index-saved")) return e;
  }

  framework::EmitReport rep = std::move(em.report);
  const WritePolicy& wp = em.policy;
  rep.FilesWritten += wp.writeCount + static_cast<int>(indexes->size()) + 1 + em.extraFilesWritten;
  for (std::string& w : em.warnings) rep.Warnings.push_back(std::move(w));
  for (const std::string& w : wp.warnings) rep.Warnings.push_back(w);
  for (std::string& n : em.notices) rep.Notices.push_back(std::move(n));
  for (const std::string& n : wp.notices) rep.Notices.push_back(n);
  std::vector<std::string> written = wp.written;
  written.push_back(pathx::Join({roots->lifecycle, m.OwnershipFileName()}));
  for (const std::string& p : *indexes) written.push_back(p);
  for (const std::string& p : em.extraWrittenPaths) written.push_back(p);
  rep.WrittenPaths = framework::CleanReportPaths(written);
  rep.NativePaths = framework::CleanReportPaths(wp.native);
  rep.PreservedPaths = framework::CleanReportPaths(wp.preserved);
  return rep;
}

std::vector<framework::SkillProjection> ProjectPlannedSkills(
    const Roots& roots, std::vector<framework::PlannedSkillFile> files) {
  for (framework::PlannedSkillFile& f : files) f.Data = NormalizeContent(f.Data);
  return framework::BuildSkillProjections(pathx::Join({roots.nativeRoot, "skills"}),
                                          roots.lifecycle, files);
}

PreparedFamilyEmission::PreparedFamilyEmission(RootSpec spec, framework::EmitRequest snapshot,
                                               ApplyFn apply, SkillsFn skills)
    : spec_(std::move(spec)),
      req_(std::move(snapshot)),
      apply_(std::move(apply)),
      skills_(std::move(skills)) {}

Result<framework::EmitReport> PreparedFamilyEmission::Apply(const ctx::Context& ctx,
                                                            const framework::ApplyOptions& opts) {
  framework::EmitRequest r = req_;
  r.Force = opts.Force;
  r.Merge = opts.Merge;
  return apply_(ctx, r);
}

Result<std::vector<std::string>> PreparedFamilyEmission::OutputRoots() const {
  auto roots = ResolveRoots(spec_, req_);
  if (!roots.ok()) return roots.error();
  std::vector<std::string> paths{roots->nativeRoot, roots->lifecycle};
  if (spec_.SharedFiles)
    for (std::string& p : spec_.SharedFiles(*roots, req_)) paths.push_back(std::move(p));
  return framework::CleanReportPaths(paths);
}

std::vector<std::string> PreparedFamilyEmission::SharedOutputFiles() const {
  if (!spec_.SharedFiles) return {};
  auto roots = ResolveRoots(spec_, req_);
  if (!roots.ok()) return {};
  return framework::CleanReportPaths(spec_.SharedFiles(*roots, req_));
}

Result<std::vector<framework::SkillProjection>> PreparedFamilyEmission::SkillProjections(
    const ctx::Context& ctx) const {
  if (!skills_) return std::vector<framework::SkillProjection>{};
  return skills_(ctx, req_);
}

}  // namespace zv::writefamily

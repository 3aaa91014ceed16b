#include "adapters/claude_code/declaration.h"

#include <algorithm>
#include <map>
#include <utility>

#include "adapters/claude_code/context.h"
#include "adapters/claude_code/emitdriver.h"
#include "adapters/claude_code/emitter.h"
#include "adapters/claude_code/hookidentity.h"
#include "adapters/claude_code/hookmerge.h"
#include "adapters/claude_code/plugin_package.h"
#include "adapters/claude_code/runtimemarker.h"
#include "adapters/claude_code/textx.h"
#include "adapters/hookrefs/plan.h"
#include "adapters/framework/homes.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/marker.h"
#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"

namespace zv::claude_code {
namespace {

bool Escapes(const std::string& rel) {
  return rel == ".." || rel.rfind("../", 0) == 0 || pathx::IsAbs(rel);
}

Result<std::string> DeclaredRoot(const framework::EmitRequest& req) {
  const std::string kit = req.Kit ? req.Kit->Name : std::string();
  switch (ClassifyDestination(req)) {
    case DestinationClass::NativeGlobal:
      return framework::ResolveClaudeHomeFromEnv();
    case DestinationClass::NativeProject:
      return pathx::Clean(req.OutDir);
    case DestinationClass::Build:
      return pathx::Join({req.OutDir, "zv-" + kit});
    default:
      return std::string();
  }
}

// The kit's content folders, walked in the writer's order with a native
// install's categories (a build's tree is declared by the same rules).
Status DeclareFolders(const ctx::Context& ctx, const framework::EmitRequest& req,
                      const std::string& root, bool project, ScrubbedReads* reads,
                      std::vector<std::string>* paths, std::vector<DeclaredTreeFile>* skills) {
  if (!req.Kit) return {};
  for (const auto& [folder, value] : req.Kit->Exports) {
    std::vector<ExportEntry> entries = EmitExportEntries(value);
    if (entries.empty() || folder == "hooks") continue;
    FilterCategory cat = ContentFilterFor(folder);
    if (cat == FilterCategory::BuildSidecar) cat = FilterCategory::Content;
    if (cat == FilterCategory::Content) {
      TreeWriteOptions opts;
      opts.reads = reads;
      // The writer reports what the filter removed; the declaration stays
      // quiet, so each warning is given once.
      opts.scrubWarnings = &io::Discard();
      opts.nativeRoot = TreeWriteOptions::NativeRoot{root, project};
      std::vector<DeclaredTreeFile> files;
      ZV_TRY_STATUS(DeclarePluginEntries(ctx, root, folder, req, entries, &files, opts));
      for (DeclaredTreeFile& f : files) {
        paths->push_back(f.Path);
        if (folder == "skills") skills->push_back(std::move(f));
      }
    } else if (cat == FilterCategory::Sidecar && folder == "scripts") {
      ZV_ASSIGN_OR_RETURN(std::vector<std::string> copies,
                          DeclaredScriptCopies(ctx, root, entries, req));
      for (std::string& p : copies) paths->push_back(std::move(p));
    }
  }
  return {};
}

// Whether a native install writes the settings.json of its runtime root:
// it merges the kit's hooks or registers its status line there, or takes
// out the hooks its previous install registered there (the lifecycle
// folder's record of them; one that cannot be read is taken to list some,
// as the writer then stops there).
Result<bool> WritesSettings(const framework::EmitRequest& req, const std::string& root,
                            const std::optional<PreparedStatusline>& statusline) {
  if (MergesHooksIntoSettings(req) || !DeclaredStatuslineScript(root, statusline, req).empty())
    return true;
  ZV_ASSIGN_OR_RETURN(std::string lifecycle, ClaudeLifecycleRoot(req));
  auto prior = ReadNativeHookExpectations(NativeHookExpectationsPath(lifecycle),
                                          req.Kit ? req.Kit->Name : std::string());
  return !prior.ok() || DropsPriorHooks(prior->events, prior->read);
}

}  // namespace

Result<NativeDeclaration> DeclareNativeOutput(const ctx::Context& ctx,
                                              const framework::EmitRequest& req,
                                              const std::optional<PreparedStatusline>& statusline,
                                              ScrubbedReads* reads) {
  NativeDeclaration out;
  ZV_ASSIGN_OR_RETURN(std::string root, DeclaredRoot(req));
  if (root.empty()) {
    // A plugin delivery declares no files of its own here, but the settings
    // its status line is registered in are the user's too, and so is the
    // project's settings.json a project plugin's activation enables it in.
    const bool activates = req.Destination.IsPlugin() && req.Destination.IsProject() &&
                           !req.SkipActivation;
    if (!activates && (!statusline || !statusline->warning.empty())) return out;
    ZV_ASSIGN_OR_RETURN(std::string settings, PluginStatuslineSettingsPath(req));
    if (!settings.empty()) out.SharedPaths.push_back(pathx::Clean(settings));
    return out;
  }
  out.RuntimeRoot = root;
  const bool project = ClassifyDestination(req) != DestinationClass::NativeGlobal;

  std::vector<std::string> paths = DeclaredHookRuntimeFiles(root, req);
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> hooks, DeclaredHookPlanFiles(root, req));
  for (std::string& p : hooks) paths.push_back(std::move(p));
  std::vector<DeclaredTreeFile> skills;
  if (reads) reads->keep = true;
  Status folders = DeclareFolders(ctx, req, root, project, reads, &paths, &skills);
  if (reads) reads->keep = false;
  ZV_TRY_STATUS(folders);
  if (std::string s = DeclaredStatuslineScript(root, statusline, req); !s.empty())
    paths.push_back(std::move(s));

  for (const std::string& p : paths) {
    auto rel = pathx::Rel(root, p);
    if (!rel.ok() || Escapes(*rel))
      return Errorf("claude-code emitter: declared output {} escapes {}", p, root);
    out.NativeRels.push_back(*rel);
    out.Writable.insert(pathx::Clean(p));
  }
  std::sort(out.NativeRels.begin(), out.NativeRels.end());
  out.NativeRels.erase(std::unique(out.NativeRels.begin(), out.NativeRels.end()),
                       out.NativeRels.end());
  out.Writable.insert(pathx::Join({root, "settings.json"}));
  if (ClassifyDestination(req) != DestinationClass::Build) {
    ZV_ASSIGN_OR_RETURN(bool settings, WritesSettings(req, root, statusline));
    if (settings) out.SharedRels.push_back("settings.json");
  }

  const std::string skills_root = pathx::Join({root, "skills"});
  std::map<std::string, DeclaredSkillFile> by_path;
  for (DeclaredTreeFile& f : skills) {
    auto srel = pathx::Rel(skills_root, f.Path);
    if (!srel.ok() || Escapes(*srel)) continue;
    std::string slash = ForwardSlashes(*srel);
    auto sep = slash.find('/');
    if (sep == std::string::npos || sep + 1 >= slash.size()) continue;
    DeclaredSkillFile d;
    d.Alias = slash.substr(0, sep);
    d.File.Path = slash.substr(sep + 1);
    d.File.SHA256 = std::move(f.SHA256);
    d.File.Size = f.Size;
    // A path written twice keeps the last bytes, as the file would.
    by_path[pathx::Clean(f.Path)] = std::move(d);
  }
  for (auto& [path, f] : by_path) out.SkillFiles.push_back(std::move(f));
  return out;
}

Result<std::map<std::string, std::string>> DeclarePluginTree(
    const ctx::Context& ctx, const framework::EmitRequest& req,
    const std::optional<PreparedStatusline>& statusline) {
  if (ClassifyDestination(req) != DestinationClass::Build)
    return Error::New("claude-code emitter: only a build's plugin tree is declared");
  if (!req.Kit) return Error::New("claude-code emitter: declare plugin tree: the request has no kit");
  if (!req.HookPlan) return Error::New("claude-code emitter: prepared hook plan is missing");
  ZV_ASSIGN_OR_RETURN(std::string root, DeclaredRoot(req));
  // By path below root; a path written twice keeps the last bytes, as the
  // file would. The steps follow the writer's order.
  std::map<std::string, std::string> files;
  Status bad;
  auto put = [&](const std::string& path, std::string sha) {
    auto rel = pathx::Rel(root, path);
    if (!rel.ok() || Escapes(*rel)) {
      if (!bad) bad = Errorf("claude-code emitter: declared output {} escapes {}", path, root);
      return;
    }
    files[ForwardSlashes(*rel)] = std::move(sha);
  };
  if (RuntimeMarkerDue(req)) {
    ZV_ASSIGN_OR_RETURN(std::string marker, framework::RuntimeMarkerData(kTarget));
    put(pathx::Join({root, std::string(framework::kRuntimeMarkerRelPath)}),
        framework::HashBytes(marker));
  }
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> manifest, HooksManifestBytes(req, &io::Discard()));
  if (manifest) put(pathx::Join({root, "hooks", "hooks.json"}), framework::HashBytes(*manifest));
  // A build copies every file of the hook plan, the manifest among them.
  for (const hookrefs::File& f : req.HookPlan->Files)
    put(pathx::Join({root, f.Path}),
        framework::HashBytes(ScrubEmitContent(f.Data, f.Path, &io::Discard())));

  TreeWriteOptions opts;
  opts.scrubWarnings = &io::Discard();
  opts.DigestEveryFile = true;
  for (const auto& [folder, value] : req.Kit->Exports) {
    std::vector<ExportEntry> entries = EmitExportEntries(value);
    if (entries.empty() || folder == "hooks") continue;
    std::vector<DeclaredTreeFile> declared;
    switch (ContentFilterFor(folder)) {
      case FilterCategory::Content:
        ZV_TRY_STATUS(DeclarePluginEntries(ctx, root, folder, req, entries, &declared, opts));
        break;
      case FilterCategory::Sidecar:
      case FilterCategory::BuildSidecar:
        ZV_TRY_STATUS(DeclareSidecarEntries(ctx, root, folder, req, entries, &declared, opts));
        break;
      case FilterCategory::Skip:
        break;
    }
    for (DeclaredTreeFile& d : declared) put(d.Path, std::move(d.SHA256));
  }
  if (std::string s = DeclaredStatuslineScript(root, statusline, req); !s.empty())
    put(s, framework::HashBytes(statusline->data));
  ZV_TRY_STATUS(bad);

  ZV_ASSIGN_OR_RETURN(std::string plugin_json,
                      BuildPluginManifestWithContentDigest(*req.Kit, PluginContentDigestOfFiles(files)));
  files[std::string(kPluginManifestRel)] = framework::HashBytes(plugin_json);
  return files;
}

}  // namespace zv::claude_code

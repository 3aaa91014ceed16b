/*
 * Turns an emit request into a scope and its folders, and refuses a project whose .codex would be
 * the user's own Codex home. ResolveCodexEmitRoots settles the scope; the two mutation functions
 * first make the project absolute and run the root check, so they name no path for a refused
 * project. Nothing is created or changed here.
 */
#include "adapters/codex/emitscope.h"

#include <fmt/format.h>

#include <cstdlib>

#include "adapters/codex/outputs.h"
#include "adapters/framework/abspath.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/env/env.h"
#include "platform/fsutil/links.h"

namespace zv::codex {
namespace {

bool Blank(const std::string& s) { return strutil::TrimSpace(s).empty(); }

}  // namespace

std::string KitName(const framework::EmitRequest& req) { return req.Kit ? req.Kit->Name : ""; }

bool IsCodexProjectRuntimeRequest(const framework::EmitRequest& req) {
  return !req.Global && !req.SkipActivation &&
         req.Destination != runtimeinfo::Destination::kBuild && !Blank(req.ProjectDir) &&
         !Blank(req.LifecycleDir);
}

Result<std::string> ResolveCodexHome() {
  std::string over = env::CodexHomeOverride();
  if (!over.empty()) {
    auto abs = framework::AbsPath(over);
    // An override that cannot be made absolute is still used, only cleaned, so the result may stay
    // relative.
    return abs.ok() ? pathx::Clean(*abs) : pathx::Clean(over);
  }
  ZV_ASSIGN_OR_RETURN(std::string home, framework::UserHome());
  auto abs = framework::AbsPath(pathx::Join({home, ".codex"}));
  return abs.ok() ? pathx::Clean(*abs) : pathx::Clean(pathx::Join({home, ".codex"}));
}

std::string ProjectCodexRoot(const std::string& project_dir) {
  return pathx::Join({pathx::Clean(project_dir), ".codex"});
}

namespace {

Result<std::string> AbsProject(const std::string& project_dir) {
  if (Blank(project_dir)) return Error::New("codex: project directory is empty");
  auto abs = framework::AbsPath(project_dir);
  if (!abs.ok()) return Errorf("codex: resolve project directory: {}", abs.error());
  return pathx::Clean(*abs);
}

}  // namespace

Status CheckProjectRuntimeRoot(const std::string& project_dir) {
  fsutil::SamePathCheck same;
  return CheckProjectRuntimeRoot(project_dir, same);
}

// For a project equal to the user's home directory, the default home and the project root are both
// <home>/.codex, which is the usual way to be refused here.
Status CheckProjectRuntimeRoot(const std::string& project_dir, fsutil::SamePathCheck& same) {
  ZV_ASSIGN_OR_RETURN(std::string abs, AbsProject(project_dir));
  ZV_ASSIGN_OR_RETURN(std::string home, ResolveCodexHome());
  const std::string root = ProjectCodexRoot(abs);
  if (same.Same(root, home))
    return Error::New(fmt::format(
        "{}: {} is {}; use --global to manage the user-level Codex install, or pass a project "
        "directory other than your home directory",
        kProjectRuntimeIsUserHome, root, home));
  return {};
}

Result<std::vector<std::string>> CodexProjectMutationPaths(const std::string& project_dir) {
  ZV_ASSIGN_OR_RETURN(std::string abs, AbsProject(project_dir));
  ZV_TRY_STATUS(CheckProjectRuntimeRoot(abs));
  ZV_ASSIGN_OR_RETURN(std::string skills, ResolveNativeSkillsRoot(false, abs, false));
  return std::vector<std::string>{ProjectCodexRoot(abs), skills};
}

Result<std::vector<std::string>> CodexProjectMutationAnchors(const std::string& project_dir) {
  ZV_ASSIGN_OR_RETURN(std::string abs, AbsProject(project_dir));
  ZV_TRY_STATUS(CheckProjectRuntimeRoot(abs));
  ZV_ASSIGN_OR_RETURN(std::string skills, ResolveNativeSkillsRoot(false, abs, false));
  std::vector<std::string> out = {abs};
  auto rel = pathx::Rel(abs, pathx::Clean(skills));
  // With the project at /p, skills at /p/.agents/skills give ".agents/skills" and count as inside;
  // /q/skills gives "../q/skills" and becomes a second anchor. The slash in the prefix test keeps
  // a folder named "..x" inside.
  const bool inside = rel.ok() && *rel != "." && *rel != ".." && !strutil::HasPrefix(*rel, "../");
  if (!inside) out.push_back(pathx::Clean(skills));
  return out;
}

Result<EmitRoots> ResolveCodexEmitRoots(const framework::EmitRequest& req) {
  EmitRoots r;
  const std::string kit = KitName(req);
  // Global with SkipActivation fails this test and the project test alike, so it ends as a build.
  if (req.Global && !req.SkipActivation) {
    ZV_ASSIGN_OR_RETURN(std::string home, ResolveCodexHome());
    r.Scope = EmitScope::Global;
    r.OutputDir = pathx::Join({req.OutDir, kit});
    r.CodexRoot = home;
    return r;
  }
  if (IsCodexProjectRuntimeRequest(req)) {
    r.Scope = EmitScope::Project;
    r.OutputDir = pathx::Clean(req.LifecycleDir);
    // The project folder is taken from OutDir here; ProjectDir only helps to decide the scope.
    r.CodexRoot = pathx::Join({pathx::Clean(req.OutDir), ".codex"});
    r.BaseDir = pathx::Clean(req.OutDir);
    return r;
  }
  // With OutDir /out and kit k, the kit's folder is /out/k, Codex reads /out/k/.codex, and the
  // base is /out.
  r.Scope = EmitScope::Build;
  r.OutputDir = pathx::Join({req.OutDir, kit});
  r.CodexRoot = pathx::Join({r.OutputDir, ".codex"});
  r.BaseDir = req.OutDir;
  return r;
}

// Unlike OutputDir, this does not depend on the scope: a LifecycleDir that is set wins even for a
// global or build request.
std::string CodexHookLifecycleDir(const framework::EmitRequest& req) {
  if (!Blank(req.LifecycleDir)) return pathx::Clean(req.LifecycleDir);
  return pathx::Join({req.OutDir, KitName(req)});
}

}  // namespace zv::codex

/*
 * Works out the folders an OMP emission uses: the native root for its files, the anchor from which
 * link checks start, and the lifecycle root for its records. ResolveRoots picks the profile folder
 * or a project's .omp, then checks each path before returning it. The skills helpers build on the
 * same locations, and nothing here creates a folder.
 */
#include "adapters/omp/roots.h"

#include <cstdlib>

#include "adapters/framework/abspath.h"
#include "adapters/omp/guards.h"
#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/env/env.h"
#include "platform/fsutil/anchored.h"

namespace zv::omp {
namespace {

// Formerly `userHome`.
Result<std::string> ReadUserHome() {
  std::string home = env::Trimmed("HOME");
  if (home.empty()) home = env::Trimmed("USERPROFILE");
  if (home.empty()) return Error::New("$HOME is not defined");
  return home;
}

}  // namespace

Result<std::string> ResolveGlobalRoot() {
  std::string root;
  // The first variable that is not empty wins, so a blank one falls through to the next and the
  // home folder is needed only when all three are blank.
  for (const char* name : {"ZOLVANE_OMP_HOME", "OMP_HOME", "PI_CODING_AGENT_DIR"}) {
    root = env::Trimmed(name);
    if (!root.empty()) break;
  }
  if (root.empty()) {
    auto home = ReadUserHome();
    if (!home.ok()) return Errorf("omp: resolve user home: {}", home.error());
    root = pathx::Join({*home, ".omp", "agent"});
  }
  auto abs = framework::AbsPath(root);
  if (!abs.ok()) return Errorf("omp: resolve OMP home root: {}", abs.error());
  return pathx::Clean(*abs);
}

Result<std::string> GlobalSkillsRoot() {
  auto root = ResolveGlobalRoot();
  if (!root.ok()) return root.error();
  return pathx::Join({*root, "skills"});
}

std::string ProjectSkillsRoot(const std::string& project_dir) {
  return pathx::Join({pathx::Clean(project_dir), ".omp", "skills"});
}

// A global request with SkipActivation set counts as a project emission, so ResolveRoots then
// demands its OutDir.
bool IsGlobalEmission(const framework::EmitRequest& req) {
  return req.Global && !req.SkipActivation;
}

Result<Roots> ResolveRoots(const framework::EmitRequest& req) {
  Roots r;
  if (IsGlobalEmission(req)) {
    auto profile = ResolveGlobalRoot();
    if (!profile.ok()) return profile.error();
    r.native = *profile;
    r.anchor = pathx::Dir(r.native);
  } else {
    if (strutil::TrimSpace(req.OutDir).empty())
      return Error::New("omp emitter: OutDir is required for project emit");
    auto anchor = framework::AbsPath(req.OutDir);
    if (!anchor.ok()) return anchor.error();
    r.anchor = pathx::Clean(*anchor);
    r.native = pathx::Join({r.anchor, ".omp"});
  }
  if (Error e = fsutil::ValidateNoLinkPath(r.anchor, r.native, false))
    return Errorf("omp emitter: unsafe native root: {}", e);
  std::string lifecycle(strutil::TrimSpace(req.LifecycleDir));
  if (lifecycle.empty()) {
    std::string kit = req.Kit ? req.Kit->Name : "";
    // With OutDir /work/app and kit demo this gives /work/app/.zolvane/adapters/omp/demo, beside
    // .omp rather than in it.
    lifecycle = pathx::Join({pathx::Dir(r.native), ".zolvane", "adapters", "omp", kit});
  }
  auto abs = framework::AbsPath(lifecycle);
  if (!abs.ok()) return abs.error();
  r.lifecycle = pathx::Clean(*abs);
  // Tested both ways, since either root could contain the other: a lifecycle of /work/app fails
  // because .omp lies below it.
  if (fsutil::IsUnderBase(r.native, r.lifecycle) || fsutil::IsUnderBase(r.lifecycle, r.native))
    return Error::New("omp emitter: lifecycle metadata must be separate from the native .omp root");
  // The records go below the project too: a link planted on the way there
  // would carry them, and every later write into the lifecycle root, out of
  // the folder this emission was given.
  if (fsutil::IsUnderBase(r.anchor, r.lifecycle)) {
    if (Error e = fsutil::ValidateNoLinkPath(r.anchor, r.lifecycle, false))
      return Errorf("omp emitter: unsafe lifecycle root: {}", e);
  }
  if (Error e = ValidateLifecyclePath(r.lifecycle, pathx::Join({r.lifecycle, kOwnershipFile})))
    return e;
  return r;
}

// Judges the name after trimming, so outer spaces do not fail it. The ASCII-only set shuts out
// separators, while the dot names need their own test because dots are allowed.
bool SafeLeafName(std::string_view name) {
  std::string_view n = strutil::TrimSpace(name);
  if (n.empty() || n == "." || n == ".." || pathx::IsAbs(n)) return false;
  for (char c : n) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace zv::omp

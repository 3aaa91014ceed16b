/*
 * Works out a grant without recording it. PlanGrant resolves the scope, takes a snapshot of the
 * requested tree, reads and parses its manifest, and picks the entrypoint; from these it derives
 * the interpreter binding and capability digest that go into the key. The audit and the summary
 * lines describe the same snapshot and entrypoint, so what a person reads matches what the key
 * binds. PreviewGrant wraps this and removes the temporary folders that planning brought into
 * being.
 */
#include "core/execbroker/plan.h"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/execbroker/deps.h"
#include "core/execbroker/snapshot.h"
#include "install/skillstore/store.h"
#include "platform/fsutil/anchored.h"

namespace zv::execbroker {
namespace {

std::string Q(std::string_view s) { return strutil::Quote(s); }

// Either container field selects the container branch. Giving only one is therefore validated as a
// container binding and does not quietly fall back to an interpreter on the host.
Result<InterpreterBinding> BindInterpreter(const GrantRequest& req, const Entrypoint& ep) {
  if (req.ContainerImage.empty() && req.ContainerInterpreter.empty())
    return ResolveInterpreter(ep.Interpreter.Name, req.LookPath);
  InterpreterBinding b{ep.Interpreter.Name, "container", req.ContainerInterpreter, "", req.ContainerImage};
  if (Status st = ValidateBinding(b))
    return MakeError(kCodeRequestDenied,
                     "the container interpreter binding is invalid; give both an image pinned as name@sha256:<64 hex> "
                     "and the absolute interpreter path inside it",
                     st);
  return b;
}

// A missing path, or one that is a directory (not a link), as seen now.
bool Missing(const std::string& path) {
  // True only when lstat reports ENOENT. An existing path of any type, or another failure such as
  // EACCES, gives false, and PreviewGrant then leaves that path alone.
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

zv::Result<Scope> GrantScopeFor(const std::string& project) {
  if (project.empty()) return Scope{"global", "", ""};
  std::string abs = project;
  if (!pathx::IsAbs(abs)) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
      return MakeError(kCodeRequestDenied, fmt::format("project {} cannot be resolved", Q(project)),
                       zv::Error::New(std::strerror(errno)));
    // A relative project is taken from the working directory: "app" in "/work" becomes
    // "/work/app".
    abs = pathx::Join({cwd, project});
  }
  // Cleaned before the identity lookup, so the lookup and the returned scope use the same
  // spelling.
  abs = pathx::Clean(abs);
  auto id = skillstore::IdentityOf(abs);
  if (!id.ok()) return MakeError(kCodeRequestDenied, fmt::format("project {} has no root identity", Q(abs)), id.error());
  return Scope{"project", abs, *id};
}

zv::Result<std::string> ReadSnapshotManifest(const Snapshot& snap) {
  auto root = fsutil::OpenRootNoFollow(snap.Dir, "pkg", false, 0700);
  if (!root.ok()) return MakeError(kCodeSnapshotRefused, "the package directory cannot be opened", root.error());
  auto f = fsutil::OpenFileNoFollow(*root, kManifestFile);
  if (!f.ok()) return MakeError(kCodeManifestInvalid, fmt::format("the tree has no regular {}", kManifestFile), f.error());
  // Reads one byte past the limit, so an oversized manifest comes back longer than allowed instead
  // of being cut to a size that fits.
  auto data = f->file.ReadAll(kManifestMaxBytes + 1);
  if (!data.ok()) return MakeError(kCodeManifestInvalid, fmt::format("{} cannot be read", kManifestFile), data.error());
  return data;
}

zv::Result<GrantPlan> PlanGrant(const ctx::Context& ctx, const std::string& home, const GrantRequest& req) {
  ZV_ASSIGN_OR_RETURN(Scope scope, GrantScopeFor(req.Project));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Snapshot> snap, NewSnapshot(ctx, home, req.TreeDigest));
  ZV_ASSIGN_OR_RETURN(std::string bytes, ReadSnapshotManifest(*snap));
  ZV_ASSIGN_OR_RETURN(Manifest m, ParseManifest(bytes, snap->Files, std::nullopt));
  std::optional<Entrypoint> ep = m.Find(req.Entrypoint);
  if (!ep)
    return MakeError(kCodeEntrypointUndeclared, fmt::format("the manifest declares no entrypoint {}", Q(req.Entrypoint)));
  // Only the error matters here: an entrypoint whose dependencies cannot be planned gets no grant
  // plan.
  ZV_TRY_STATUS(PlanDependencies(*snap, *ep).error());
  ZV_ASSIGN_OR_RETURN(InterpreterBinding binding, BindInterpreter(req, *ep));
  ZV_ASSIGN_OR_RETURN(std::string digest, CapabilityDigest(*ep));
  GrantPlan plan;
  // Binds the digest the snapshot reports, not the text of the request, together with the
  // entrypoint's name and path, which the capability digest does not cover.
  plan.Key = GrantKey{req.Identity, snap->Digest, {ep->Name, ep->Path}, digest, binding, scope};
  ZV_TRY_STATUS(ValidateKey(plan.Key));
  ZV_ASSIGN_OR_RETURN(plan.Audit, scriptaudit::Scan(ctx, {snap->Package}, 0));
  // The copy is gone after planning: none of its paths reach the output.
  plan.Audit.Roots.clear();
  for (scriptaudit::Script& s : plan.Audit.Scripts) s.AbsPath.clear();
  plan.Summary = Summary(*ep);
  // Moved last, because the key and the summary above still read from ep.
  plan.Entrypoint = std::move(*ep);
  ZV_TRY_STATUS(snap->Close());
  return plan;
}

zv::Result<GrantPlan> PreviewGrant(const ctx::Context& ctx, const std::string& home, const GrantRequest& req) {
  std::vector<std::string> created;
  // The child comes before its parent so that the parent can be empty when its turn comes. Only
  // paths missing beforehand are listed: if tmp existed and exec-runs did not, only exec-runs is a
  // candidate for removal.
  for (const std::string& p : {home + "/tmp/exec-runs", home + "/tmp"})
    if (Missing(p)) created.push_back(p);
  auto plan = PlanGrant(ctx, home, req);
  for (const std::string& p : created) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    // rmdir fails on a folder that another run is using, and the loop stops because the parent
    // cannot be empty either. Cleanup also follows a failed plan and never changes the result.
    if (::rmdir(p.c_str()) != 0) break;
  }
  return plan;
}

}  // namespace zv::execbroker

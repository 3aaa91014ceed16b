/*
 * Holds the shared parts of handling an emit request: the occupied-destination error, tidy path
 * lists for reports, the choice of files an ownership rebuild may adopt, and Emit, which runs
 * Prepare and then Apply.
 */
#include <algorithm>

#include "adapters/framework/abspath.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/marker.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::framework {

const Error& ErrDestinationOccupied() {
  static const Error e = Error::Sentinel("destination already holds files");
  return e;
}

Error DestinationOccupied(std::string text) {
  // Wrapping the sentinel keeps the error recognisable whatever its text says.
  return Error::Wrapping(std::move(text), {ErrDestinationOccupied()});
}

std::vector<std::string> CleanReportPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    if (strutil::TrimSpace(p).empty()) continue;
    Result<std::string> abs = AbsPath(p);
    // A path that cannot be made absolute is left out of the report and raises no error.
    if (abs.ok()) out.push_back(std::move(abs).value());
  }
  // Most lists come in order already (a plan's paths are sorted): a look
  // instead of a sort.
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool OwnershipRebuildAdopts(const EmitRequest& req, const std::string& path) {
  if (!req.OwnershipRebuild || !req.Force || req.DestructiveForceAuthorized) return false;
  // Without a path list the rebuild adopts any path.
  if (!req.OwnershipRebuildPaths) return true;
  std::string clean = pathx::Clean(path);
  if (req.OwnershipRebuildPaths->count(clean)) return true;
  // The runtime marker is adopted even when unlisted. The leading slash makes the match start at a
  // path component, so a longer file name that merely ends the same way fails.
  return strutil::HasSuffix(clean, std::string("/") + std::string(kRuntimeMarkerRelPath));
}

Result<EmitReport> Emitter::Emit(const ctx::Context& ctx, const EmitRequest& req) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<PreparedEmission> prepared, Prepare(ctx, req));
  ApplyOptions opts;
  opts.Force = req.Force;
  opts.Merge = req.Merge;
  opts.FreshResetDiscards = req.FreshResetDiscards;
  opts.FreshResetRootFiles = req.FreshResetRootFiles;
  return prepared->Apply(ctx, opts);
}

}  // namespace zv::framework

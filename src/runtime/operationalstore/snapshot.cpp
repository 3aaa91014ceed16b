/*
 * Checks the arguments of the snapshot calls and then refuses, since this build has no operational
 * database. Snapshot vets its destination before it looks at the context, so a bad destination is
 * reported even when the context is already cancelled.
 */
#include "runtime/operationalstore/snapshot.h"

#include <unistd.h>
#include <climits>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "runtime/fsutil/errors.h"
#include "runtime/fsutil/file.h"

namespace zv::operationalstore {

const Error& ErrStoreUnavailable() {
  static const Error e =
      Error::Sentinel("operationalstore: the operational database is not available in this build");
  return e;
}

Result<OperationalSnapshotInfo> Snapshot(const ctx::Context& ctx, const std::string&,
                                         std::chrono::nanoseconds, const std::string& dest) {
  // Trimming is only for this test; the destination is used below with its spaces intact.
  if (strutil::TrimSpace(dest).empty())
    return Error::New("operationalstore: snapshot destination required");
  std::string abs = dest;
  if (!pathx::IsAbs(abs)) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr)
      return fsutil::NewPathError("getwd", ".", fsutil::Errno(errno));
    abs = pathx::Join({buf, dest});
  }
  // Lstat looks at the link itself, so a dangling symlink also counts as existing.
  if (fsutil::Lstat(abs).ok())
    return Error::New("operationalstore: snapshot destination already exists");
  ZV_TRY_STATUS(ctx.Err());
  return ErrStoreUnavailable();
}

Result<OperationalSnapshotInfo> InspectSnapshotFile(const ctx::Context& ctx, const std::string&) {
  ZV_TRY_STATUS(ctx.Err());
  return ErrStoreUnavailable();
}

}  // namespace zv::operationalstore

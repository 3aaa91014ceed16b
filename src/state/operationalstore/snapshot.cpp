/*
 * Turns the live store into a single checked file at a caller's destination. The destination is
 * settled before the store is opened, the copy is written under a temporary name beside it, and
 * the rename comes after the copy has passed inspection, so the final name does not appear for a
 * copy that failed its checks. The same inspection serves Snapshot and outside callers, and
 * supplies every field except the path and creation time. The service stays open until Snapshot
 * returns.
 */
#include "state/operationalstore/snapshot.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "state/operationalstore/internal.h"

namespace zv::operationalstore {

namespace {

// A free name for the copy in dir: a new file made and removed again, so
// VACUUM INTO can create it.
Result<std::string> FreeTempName(const std::string& dir) {
  std::string tmpl = pathx::Join({dir, "operational-snapshot-XXXXXX.db"});
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // The 3 is the length of the ".db" suffix that stays after the random part. mkstemps overwrites
  // the X's in place, hence the writable, null-terminated buffer.
  int fd = ::mkstemps(buf.data(), 3);
  if (fd < 0) return fsutil::NewPathError("createtemp", tmpl, fsutil::Errno(errno));
  ::close(fd);
  std::string name = buf.data();
  ::unlink(name.c_str());
  return name;
}

}  // namespace

Result<OperationalSnapshotInfo> Snapshot(const ctx::Context& ctx, const std::string& home,
                                         std::chrono::nanoseconds wait, const std::string& dest) {
  if (strutil::TrimSpace(dest).empty())
    return Error::New("operationalstore: snapshot destination required");
  std::string abs = dest;
  if (!pathx::IsAbs(abs)) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr)
      return fsutil::NewPathError("getwd", ".", fsutil::Errno(errno));
    abs = pathx::Join({buf, dest});
  }
  abs = pathx::Clean(abs);
  // Lstat looks at the name itself, so even a dangling symbolic link counts as an existing
  // destination. Only a not-exist error lets the snapshot go on.
  if (auto look = fsutil::Lstat(abs); look.ok()) {
    return Error::New("operationalstore: snapshot destination already exists");
  } else if (!fsutil::IsNotExist(look.error())) {
    return look.error();
  }

  OpenResult opened = Open(ctx, home, wait);
  if (opened.err) return opened.err;
  if (opened.health != Health::kReady)
    return Errorf("operationalstore: store health {}", strutil::Quote(HealthText(opened.health)));
  Service& svc = *opened.service;
  // The service closes (and checkpoints its log) on every way out.
  struct Closer {
    // Both references outlive this guard: opened and ctx come into being before it, so they are
    // destroyed after it.
    Service& s;
    const ctx::Context& c;
    ~Closer() { (void)s.Close(c); }
  } closer{svc, ctx};

  // The temporary file shares the destination's directory, which keeps the later rename within one
  // file system.
  const std::string dir = pathx::Dir(abs);
  ZV_TRY_STATUS(privatepath::EnsurePrivateDir(StoragePolicy(), dir));
  ZV_ASSIGN_OR_RETURN(std::string tmp, FreeTempName(dir));
  if (Error e = ctx.Err()) return e;
  if (Error e = sqlitedb::VacuumInto(svc.Handle(), tmp)) {
    ::unlink(tmp.c_str());
    return Errorf("operationalstore: VACUUM INTO snapshot: {}", e);
  }
  // From here the copy exists, so each failing return up to the rename has to remove it.
  auto drop_tmp = [&](Error e) -> Error {
    ::unlink(tmp.c_str());
    return e;
  };
  if (Error e = ctx.Err()) return drop_tmp(e);
  if (Error e = EnsureStoreFilesPrivate({tmp})) return drop_tmp(e);
  auto info = InspectSnapshotFile(ctx, tmp);
  if (!info.ok()) return drop_tmp(info.error());
  if (Error e = fsutil::RenameReplacing(tmp, abs)) return drop_tmp(e);
  // The temporary name is gone after the rename, so a failure here removes the destination
  // instead.
  if (Error e = EnsureStoreFilesPrivate({abs})) {
    ::unlink(abs.c_str());
    return e;
  }
  info->Path = abs;
  info->CreatedAt = std::chrono::system_clock::now();
  return info;
}

Result<OperationalSnapshotInfo> InspectSnapshotFile(const ctx::Context& ctx,
                                                    const std::string& path) {
  ZV_TRY_STATUS(ctx.Err());
  ZV_TRY_STATUS(InspectStoreFile(path));
  OperationalSnapshotInfo info;
  {
    // The connection lives only in this block, so it is closed before the size and checksum are
    // taken.
    ZV_ASSIGN_OR_RETURN(sqlitedb::DB db, OpenDatabase(path, true));
    // SQLite opens files lazily; this first read makes a file that is not a database fail here.
    if (auto ping = db.QueryInt("PRAGMA schema_version"); !ping.ok()) return ping.error();
    ZV_ASSIGN_OR_RETURN(sqlitedb::Identity id, sqlitedb::ReadIdentity(db));
    if (id.ApplicationID != kApplicationID)
      return Errorf("operationalstore: snapshot application_id {:#x}, want {:#x}",
                    id.ApplicationID, kApplicationID);
    if (id.SchemaVersion != kCurrentSchemaVersion)
      return Errorf("operationalstore: snapshot schema {}, want {}", id.SchemaVersion,
                    kCurrentSchemaVersion);
    auto check = sqlitedb::QuickCheck(db);
    if (!check.ok() || *check != "ok")
      return Error::New("operationalstore: snapshot quick_check failed");
    info.ApplicationID = id.ApplicationID;
    info.SchemaVersion = id.SchemaVersion;
  }
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo look, fsutil::Lstat(path));
  info.Size = look.size;
  ZV_ASSIGN_OR_RETURN(info.Checksum, digest::Sha256File(path));
  return info;
}

}  // namespace zv::operationalstore

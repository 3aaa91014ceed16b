/*
 * Checks a snapshot against its own manifest and reports ok, corrupt or unknown together with the
 * error behind it. Verify finds the folder and reads the manifest, VerifyRecord opens data/, and
 * VerifyRecordAtRoot does the checks for a root that is already open. The seal and the topology
 * are checked before a data file is touched, then the copies are hashed in manifest order, and the
 * first failure ends the run. Corrupt means the snapshot contradicts its manifest; Unknown means
 * the check could not be finished.
 */
#include "state/backups/verify.h"

#include <fcntl.h>

#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "state/backups/anchored.h"
#include "state/backups/scope.h"
#include "platform/fsutil/errors.h"

namespace zv::backups {

std::string_view String(Status s) {
  switch (s) {
    case Status::OK:
      return "ok";
    case Status::Corrupt:
      return "corrupt";
    default:
      return "unknown";
  }
}

// Returns the canonical destinations in manifest order, so out.files[i] belongs to rec.Files[i]
// and out.absent[i] to rec.AbsentFiles[i]. Files and absent entries share one map of claims, so no
// destination can be named twice.
Result<Topology> ValidateManifestTopology(const BackupRecord& rec) {
  Topology out;
  std::map<std::string, std::string> claimed;  // destination key -> rel_path or "absent"
  std::set<std::string> data_keys;
  DestinationResolver resolver;
  for (const FileEntry& f : rec.Files) {
    std::string native = pathx::Clean(f.RelPath);
    if (native == "." || pathx::IsAbs(native) || HasDotDotSegment(native))
      return Corrupt("unsafe or empty rel path " + f.RelPath);
    // The key decides what counts as the same path: data/A.txt and data/a.txt clash on Windows but
    // are two files on Linux.
    if (!data_keys.insert(CanonicalManifestPathKey(native)).second)
      return Corrupt("duplicate data path " + f.RelPath);
    auto dest = resolver.Canonical(f.SrcAbs);
    if (!dest.ok())
      return Corrupt(
          fmt::format("canonicalize destination {}: {}", f.SrcAbs, dest.error().Message()));
    std::string key = CanonicalManifestPathKey(*dest);
    // Two copies with different data paths but one SrcAbs end here; a restore would otherwise
    // write the same place twice.
    if (auto it = claimed.find(key); it != claimed.end())
      return Corrupt(fmt::format("duplicate canonical destination {} ({} and {})", *dest,
                                 it->second, f.RelPath));
    claimed.emplace(key, f.RelPath);
    out.files.push_back(*dest);
  }
  for (const std::string& a : rec.AbsentFiles) {
    auto dest = resolver.Canonical(a);
    if (!dest.ok())
      return Corrupt(
          fmt::format("canonicalize absent destination {}: {}", a, dest.error().Message()));
    std::string key = CanonicalManifestPathKey(*dest);
    // A hit is either a file the restore would both write and remove, or a destination listed as
    // absent twice.
    if (auto it = claimed.find(key); it != claimed.end())
      return Corrupt(
          fmt::format("contradictory canonical destination {} ({} and absent)", *dest, it->second));
    claimed.emplace(key, "absent");
    out.absent.push_back(*dest);
  }
  std::set<std::string> root_keys;
  for (const std::string& r : rec.BundleRoots) {
    auto c = CanonicalRestorePath(r);
    // A root has to be stored in canonical form already; one that resolves to another path is
    // refused, not replaced.
    if (!c.ok() || *c != pathx::Clean(r)) return Corrupt("non-canonical bundle root " + r);
    if (!root_keys.insert(CanonicalManifestPathKey(*c)).second)
      return Corrupt("duplicate bundle root " + r);
  }
  return out;
}

Result<std::shared_ptr<fsutil::Root>> OpenVerifiedDataRoot(const std::string& data_dir) {
  ZV_ASSIGN_OR_RETURN(std::string canonical, CanonicalRestorePath(data_dir));
  ZV_ASSIGN_OR_RETURN(OpenedRoot opened, OpenRestoreRootNoFollow(canonical));
  return opened.root;
}

VerifyResult VerifyRecordAtRoot(const ctx::Context& ctx, const fsutil::Root& root,
                                const BackupRecord& rec) {
  if (Error e = VerifyManifestMetadata(rec)) return {Status::Corrupt, e};
  if (auto topo = ValidateManifestTopology(rec); !topo.ok()) return {Status::Corrupt, topo.error()};
  // The files of one folder come one after another: its handle, opened
  // once, serves them all; a look that fails through it is made again from
  // the root, which words the error as it is.
  std::string folder;
  std::optional<fsutil::Root> dir;
  auto lstat = [&](const std::string& name) {
    if (dir)
      if (auto fi = dir->Lstat(pathx::Base(name)); fi.ok()) return fi;
    return root.Lstat(name);
  };
  auto open = [&](const std::string& name) {
    if (dir)
      if (auto f = dir->OpenFile(pathx::Base(name), O_RDONLY, 0); f.ok()) return f;
    return root.OpenFile(name, O_RDONLY, 0);
  };
  for (const FileEntry& f : rec.Files) {
    // Cancellation says nothing about the data, so it gives Unknown.
    if (Error e = ctx.Err()) return {Status::Unknown, e};
    std::string name = pathx::Clean(f.RelPath);
    if (pathx::Dir(name) != folder) {
      folder = pathx::Dir(name);
      dir.reset();
      if (auto opened = root.OpenRoot(folder); opened.ok()) dir = std::move(opened).value();
    }
    auto st = lstat(name);
    if (!st.ok()) {
      // Only a file known to be missing proves damage; other lookup failures, such as denied
      // access, leave the state unknown.
      if (fsutil::IsNotExist(st.error()))
        return {Status::Corrupt, Corrupt("missing file " + f.RelPath)};
      return {Status::Unknown, st.error()};
    }
    if (!st->IsRegular()) return {Status::Corrupt, Corrupt(f.RelPath + " is not a regular file")};
    auto file = open(name);
    if (!file.ok()) return {Status::Unknown, file.error()};
    auto opened = file->Stat();
    // Compares the object behind the descriptor with the one lstat saw, so a file swapped between
    // the two calls is noticed. The hash below reads this same descriptor.
    if (!opened.ok() || !opened->IsRegular() || IdentityOf(*opened) != IdentityOf(*st))
      return {Status::Corrupt, Corrupt("data file changed while opening " + f.RelPath)};
    auto hash = HashFd(file->fd());
    (void)file->Close();
    if (!hash.ok()) return {Status::Unknown, hash.error()};
    if (hash->hex != f.SHA256) return {Status::Corrupt, Corrupt("hash mismatch on " + f.RelPath)};
  }
  return {Status::OK, {}};
}

VerifyResult VerifyRecord(const ctx::Context& ctx, const std::string& folder,
                          const BackupRecord& rec) {
  auto root = OpenVerifiedDataRoot(pathx::Join({folder, "data"}));
  if (!root.ok()) return {Status::Unknown, root.error()};
  VerifyResult r = VerifyRecordAtRoot(ctx, **root, rec);
  (void)(*root)->Close();
  return r;
}

// A snapshot that is not found and a manifest that ReadManifest rejects both give Unknown; the
// error tells them apart.
VerifyResult Verify(const ctx::Context& ctx, std::string_view id) {
  auto dir = FindSnapshotDir(id);
  if (!dir.ok()) return {Status::Unknown, dir.error()};
  auto rec = ReadManifest(*dir);
  if (!rec.ok()) return {Status::Unknown, rec.error()};
  return VerifyRecord(ctx, *dir, *rec);
}

}  // namespace zv::backups

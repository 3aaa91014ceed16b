#include "state/binaryupdate/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/lockhome/lockhome.h"

namespace zv::binaryupdate {

const Error& ErrConcurrentUpdate() {
  static const Error e =
      Error::Sentinel("binaryupdate: concurrent update detected");
  return e;
}

const Error& ErrRollbackFailed() {
  static const Error e = Error::Sentinel("binaryupdate: rollback failed");
  return e;
}

namespace {

std::string RandomSuffix() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

Error FsyncDir(const fsutil::Root& dir) {
  if (::fsync(dir.fd()) != 0)
    return fsutil::NewPathError("fsync", dir.Name(), fsutil::Errno(errno));
  return {};
}

// Writes the new executable to a fresh sibling and flushes it.
Error WriteCandidate(const fsutil::Root& dir, const std::string& name,
                     const ExtractedExecutable& exe) {
  ZV_ASSIGN_OR_RETURN(fsutil::File f,
                      dir.OpenFile(name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
  Error e = f.Write(exe.bytes);
  if (!e) e = f.Chmod(exe.perm != 0 ? exe.perm : 0755);
  if (!e) e = f.Sync();
  Error c = f.Close();
  return e ? e : c;
}

}  // namespace

std::string UpdateLockPath(const std::string& target) { return target + ".zv-update.lock"; }

Error ReplaceExecutable(const ctx::Context& ctx, const std::string& target,
                        std::string_view preimage_sha256, const ExtractedExecutable& exe) {
  lockhome::AcquireOptions lo;
  lo.byte_range = true;
  lo.no_follow = true;
  auto lock = lockhome::AcquirePath(ctx, UpdateLockPath(target), std::chrono::seconds(5), lo);
  if (!lock.ok()) return Errorf("binaryupdate: update lock: {}", lock.error());

  auto current = fsutil::ReadFile(target);
  if (!current.ok()) return Errorf("binaryupdate: read target: {}", current.error());
  const std::string want = digest::Sha256Hex(exe.bytes);
  const std::string have = digest::Sha256Hex(*current);
  if (have == want) return {};
  if (!preimage_sha256.empty() && have != preimage_sha256) return ErrConcurrentUpdate();

  ZV_ASSIGN_OR_RETURN(fsutil::Root dir, fsutil::Root::Open(pathx::Dir(target)));
  const std::string name = pathx::Base(target);
  const std::string suffix = RandomSuffix();
  const std::string temp = "." + name + ".zv-update-" + suffix + ".tmp";
  const std::string backup = "." + name + ".zv-backup-" + suffix;
  if (Error e = WriteCandidate(dir, temp, exe)) {
    (void)dir.Remove(temp);
    return Errorf("binaryupdate: write replacement: {}", e);
  }
  if (::linkat(dir.fd(), name.c_str(), dir.fd(), backup.c_str(), 0) != 0) {
    Error e = fsutil::NewPathError("link", target, fsutil::Errno(errno));
    (void)dir.Remove(temp);
    return Errorf("binaryupdate: back up executable: {}", e);
  }
  if (Error e = dir.Rename(temp, name)) {
    (void)dir.Remove(temp);
    (void)dir.Remove(backup);
    return Errorf("binaryupdate: replace executable: {}", e);
  }
  (void)FsyncDir(dir);
  auto after = fsutil::ReadFile(target);
  if (!after.ok() || digest::Sha256Hex(*after) != want) {
    Error restored = dir.Rename(backup, name);
    (void)FsyncDir(dir);
    if (restored)
      return Errorf("{}: {}; the previous executable is kept at {}", ErrRollbackFailed(),
                    restored, pathx::Join({pathx::Dir(target), backup}));
    return Error::New("binaryupdate: the replaced executable did not read back; restored");
  }
  (void)dir.Remove(backup);
  return {};
}

}  // namespace zv::binaryupdate

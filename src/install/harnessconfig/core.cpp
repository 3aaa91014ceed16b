/*
 * Checks paths, fingerprints file contents, commits edits to disk and builds the errors that
 * report a failure. A source is normalized before its path is validated, and a read yields the
 * bytes together with their fingerprint. CommitPreview hands that fingerprint and the previewed
 * text to CommitWrite, which validates, reads again, compares, backs up and then replaces the
 * file, in that order. The fingerprint is what ties the separate read and write steps together, as
 * no state is kept between them.
 */
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/agentsettings/backup.h"
#include "platform/env/env.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"
#include "install/harnessconfig/internal.h"
#include "platform/sanitize/sanitize.h"

namespace zv::harnessconfig {
namespace {

constexpr std::string_view kPrefix = "harnessconfig: ";

// The path made absolute against the working folder, and cleaned.
Result<std::string> AbsPath(const std::string& path) {
  if (pathx::IsAbs(path)) return pathx::Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr)
    return fsutil::NewPathError("getwd", ".", fsutil::Errno(errno));
  return pathx::Join({buf, path});
}

// Resolves links through the file system, so unlike AbsPath it fails when the path or a link's
// target does not exist.
Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr)
    return fsutil::NewPathError("realpath", path, fsutil::Errno(errno));
  return std::string(buf);
}

// The name a backup copy of path is filed under.
std::string BackupName(std::string_view path) {
  // Both separators are cut at, whatever the platform. A path that is empty or ends in a separator
  // has no last part and is filed as "harness".
  size_t cut = path.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  return last.empty() ? std::string("harness") : std::string(last);
}

}  // namespace

const Error& ErrConfigChanged() {
  // Built on first use, which makes the sentinel usable even while other static objects are being
  // initialized. The sentinels below work the same way.
  static const Error e = Error::Sentinel("harnessconfig: config changed since last read");
  return e;
}
const Error& ErrInvalidEdit() {
  static const Error e = Error::Sentinel("harnessconfig: invalid edit or path");
  return e;
}
const Error& ErrMaskedSecret() {
  static const Error e = Error::Sentinel("harnessconfig: masked secret value rejected");
  return e;
}
const Error& ErrReadOrWrite() {
  static const Error e = Error::Sentinel("harnessconfig: read or write failed");
  return e;
}
const Error& ErrRewriteNotAccepted() {
  static const Error e = Error::Sentinel("harnessconfig: canonical rewrite not accepted");
  return e;
}

Error NewConflictError(std::string path, Fingerprint expected, Fingerprint actual) {
  // The text is formatted before the strings are moved into the record; afterwards their contents
  // are unspecified.
  std::string msg = fmt::format("{}{} changed since last read (expected fingerprint {}, got {})",
                                kPrefix, path, expected, actual);
  return Error::Typed(std::move(msg),
                      ConflictError{std::move(path), std::move(expected), std::move(actual)},
                      {ErrConfigChanged()});
}

Error NewValidationError(std::string message) {
  std::string msg = fmt::format("{}{}", kPrefix, message);
  // The record keeps the message without the prefix, while the error's own text carries it.
  return Error::Typed(std::move(msg), ValidationError{std::move(message)}, {ErrInvalidEdit()});
}

Error NewSecretMaskError(std::string key) {
  std::string msg =
      key.empty()
          ? fmt::format("{}value looks masked; re-enter the real secret before saving", kPrefix)
          : fmt::format("{}env key {} looks masked; re-enter the real secret before saving",
                        kPrefix, strutil::Quote(key));
  return Error::Typed(std::move(msg), SecretMaskError{std::move(key)}, {ErrMaskedSecret()});
}

Result<std::string> ResolveZolvaneHome(std::string_view override_home) {
  if (!override_home.empty()) return std::string(override_home);
  if (std::string zh = env::Get(env::kProductHomeVar); !zh.empty()) return zh;
  // Looked up last, so a failure to find the user's home does not matter when an override or the
  // variable is set.
  ZV_ASSIGN_OR_RETURN(std::string home, agentsettings::UserHomeDir());
  return pathx::Join({home, ".zolvane"});
}

Result<Source> Normalized(const Source& source) {
  // Trimming serves this test alone; a path with outer blanks is passed on with them.
  if (strutil::TrimSpace(source.Path).empty()) return NewValidationError("path is required");
  Source out = source;
  auto abs = AbsPath(source.Path);
  if (!abs.ok()) return NewValidationError(fmt::format("resolve path: {}", abs.error().Message()));
  out.Path = std::move(abs).value();
  if (out.BackupKind.empty()) out.BackupKind = "harness-config";
  return out;
}

Error ValidatePath(const Source& source) {
  ZV_ASSIGN_OR_RETURN(Source src, Normalized(source));
  if (!pathx::IsAbs(src.Path)) return NewValidationError("path must be absolute");
  // Without an allowlist root the check ends here, and neither links nor location are examined.
  if (src.AllowlistRoot.empty()) return {};
  auto root = AbsPath(src.AllowlistRoot);
  if (!root.ok())
    return NewValidationError(fmt::format("resolve allowlist root: {}", root.error().Message()));
  // Built ahead because two tests return it: the one on the path as written and the one on the
  // resolved link target.
  const Error outside = NewValidationError(fmt::format(
      "path {} outside allowlist root {}", strutil::Quote(src.Path), strutil::Quote(*root)));
  if (Error err = fsutil::ValidateNoLinkPath(*root, src.Path, true)) {
    if (errors::Is(err, fsutil::ErrPathTraversal())) return outside;
    return NewValidationError(err.Message());
  }
  // The file itself may be a link, but a link that leads out of the root
  // would let a checked-in project file redirect the write anywhere.
  auto info = fsutil::Lstat(src.Path);
  // Lstat fails for a file that does not exist yet, which skips this block and lets a first write
  // through.
  if (info.ok() && fsutil::IsLink(src.Path, info->mode)) {
    auto target = RealPath(src.Path);
    // The root is resolved too, since it may itself lie behind a link. If /w links to /data/w, a
    // target of /data/w/x is inside only when compared with /data/w.
    auto real_root = RealPath(*root);
    if (!target.ok()) return NewValidationError(target.error().Message());
    if (!real_root.ok()) return NewValidationError(real_root.error().Message());
    if (!fsutil::IsUnderBase(*real_root, *target)) return outside;
  }
  return {};
}

Result<std::string> ReadFileOptional(const std::string& path) {
  auto data = fsutil::ReadFile(path);
  if (data.ok()) return std::move(data).value();
  // Only a missing file reads as empty. Other failures stay errors, so an unreadable file is not
  // taken for an empty one and replaced.
  if (fsutil::IsNotExist(data.error())) return std::string();
  return IoError(fmt::format("read {}", strutil::Quote(path)), data.error());
}

Fingerprint FingerprintBytes(std::string_view bytes) { return sanitize::DigestOf(bytes); }

Result<FingerprintedBytes> ReadFingerprint(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::string bytes, ReadFileOptional(path));
  // Hashes the very bytes that are returned, before they are moved, so the two cannot disagree as
  // they might after a second read.
  Fingerprint fp = FingerprintBytes(bytes);
  return FingerprintedBytes{std::move(fp), std::move(bytes)};
}

Error EnsureDir(const std::string& path) {
  std::string dir = pathx::Dir(path);
  if (dir.empty() || dir == "." || dir == "/") return {};
  if (Error err = fsutil::MkdirAll(dir, 0750)) return IoError("mkdir", err);
  return {};
}

Result<std::string> CommitWrite(const Source& source, const Fingerprint& read_fp,
                                const std::string& path, std::string_view before,
                                std::string_view after, bool changed) {
  // ValidatePath looks at source.Path while the reads and the write use path, so a caller must
  // name the same file in both, as CommitPreview does.
  ZV_TRY_STATUS(ValidatePath(source));
  ZV_ASSIGN_OR_RETURN(FingerprintedBytes current, ReadFingerprint(path));
  // Tested before the no-change exit, so a conflict is reported even for an edit that would write
  // nothing.
  if (current.fingerprint != read_fp) return NewConflictError(path, read_fp, current.fingerprint);
  if (!changed || before == after) return std::string();

  std::string backup;
  if (!current.bytes.empty()) {
    auto copied =
        agentsettings::BackupExistingPath(source.Home, source.BackupKind, BackupName(path), path);
    // A failed backup stops the commit while the old file is still untouched.
    if (!copied.ok()) return IoError("backup", copied.error());
    backup = std::move(copied).value();
  }
  // The folder is made only for a write that happens, so an edit that
  // changes nothing leaves the file system as it was.
  ZV_TRY_STATUS(EnsureDir(path));
  // A fault here comes after the backup and the folder are made but before the file is replaced,
  // so those two may remain.
  if (Error err = fault::Hit(kApplyFaultBeforeWrite))
    return IoError(fmt::format("write {}", strutil::Quote(path)), err);
  if (Error err = fsutil::WriteFileAtomic(path, after, 0600))
    return IoError(fmt::format("write {}", strutil::Quote(path)), err);
  return backup;
}

Error CheckExpected(const ReadResult& read, const Fingerprint& expected) {
  // Compares with the fingerprint held in the read result and does not touch the disk. Changes
  // made after that read are caught in CommitWrite.
  if (!expected.empty() && expected != read.Fingerprint)
    return NewConflictError(read.Source.Path, expected, read.Fingerprint);
  return {};
}

Result<std::string> CommitPreview(const ReadResult& read, const PreviewResult& preview) {
  if (Error err = fault::Hit(kApplyFaultAfterPreview)) return AsIO(err);
  return CommitWrite(read.Source, read.Fingerprint, read.Source.Path, preview.Before, preview.After,
                     preview.Changed);
}

Error IoError(std::string_view what, const Error& cause) {
  // The cause is carried as text; the list of wrapped errors holds ErrReadOrWrite alone.
  return Error::Wrapping(
      fmt::format("{}: {}: {}", ErrReadOrWrite().Message(), what, cause.Message()),
      {ErrReadOrWrite()});
}

Error AsIO(const Error& err) {
  if (!err) return {};
  // Errors already classified, by record or by sentinel, pass through unchanged. The wrapped
  // result below matches ErrReadOrWrite, so a second call does not add the prefix again.
  if (errors::As<ConflictError>(err) || errors::As<ValidationError>(err) ||
      errors::As<SecretMaskError>(err))
    return err;
  if (errors::Is(err, ErrConfigChanged()) || errors::Is(err, ErrInvalidEdit()) ||
      errors::Is(err, ErrMaskedSecret()) || errors::Is(err, ErrReadOrWrite()))
    return err;
  return Error::Wrapping(fmt::format("{}: {}", ErrReadOrWrite().Message(), err.Message()),
                         {ErrReadOrWrite()});
}

}  // namespace zv::harnessconfig

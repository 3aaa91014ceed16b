/*
 * Swaps a kit's native ownership index for a rebuild record, drops that record at the end, and
 * builds the errors that lead a user to the rebuild command. On disk, the record is written first,
 * the index files are removed next, and the record goes last; while it exists, a missing index is
 * not reported as lost. Each change is announced to the transaction before it happens and
 * registered after it. On the error side, a typed marker on an index failure is what later selects
 * the message with the command, and callers read that command back from the error's type rather
 * than its text.
 */
#include "install/installtxn/ownership.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "install/installtxn/emittxn.h"

namespace zv::installtxn {
namespace {

Error Journal(const std::string& path, const Error& e) {
  return Errorf("refresh --rebuild-ownership: journal {}: {}", path, e);
}

// A no-follow look: missing is fine, a non-regular entry refuses.
Result<bool> InspectRegular(const std::string& path) {
  auto fi = fsutil::Lstat(path);
  if (!fi.ok()) {
    if (fsutil::IsNotExist(fi.error())) return false;
    return Errorf("refresh --rebuild-ownership: inspect {}: {}", path, fi.error());
  }
  // Lstat describes the entry itself, so a symlink is refused even when it points to a regular
  // file.
  if (!fi->IsRegular() || fi->IsSymlink())
    return Error::New(
        fmt::format("refresh --rebuild-ownership: {} is not a regular file; refusing", path));
  return true;
}

// Without a transaction the change is made unjournalled, as every
// operation of an absent transaction succeeds and does nothing.
Error Prepare(EmitTransaction* txn, const std::string& path) {
  return txn ? txn->PrepareExactMutation(path) : Error();
}

// Announces, unlinks, then registers, in that order. A file that is already missing, or that
// vanishes between the look and the unlink, still counts as removed and is registered.
Error RemoveJournalled(EmitTransaction* txn, const std::string& path) {
  if (Error e = Prepare(txn, path)) return Journal(path, e);
  auto fi = fsutil::Lstat(path);
  if (fi.ok() && ::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Errorf("refresh --rebuild-ownership: remove {}: {}", path,
                  fsutil::NewPathError("remove", path, fsutil::Errno(errno)));
  if (Error e = txn ? txn->RegisterExactRemoval(path) : Error()) return Journal(path, e);
  return {};
}

}  // namespace

// Keeps the cause's message unchanged and adds only the type, which WithRebuildOwnershipRoute
// looks for.
Error NewNativeOwnershipIndexError(Error cause) {
  std::string msg = cause.Message();
  return Error::Typed(std::move(msg), NativeOwnershipIndexError{}, {cause});
}

// For kit demo, target claude-code and global set, this gives "zv kit refresh demo --global
// --target claude-code --rebuild-ownership --yes". An empty target leaves out its flag.
std::string RebuildOwnershipCommand(const std::string& kit, const std::string& target,
                                    bool global) {
  std::vector<std::string> words{"zv", "kit", "refresh", kit};
  if (global) words.push_back("--global");
  if (!target.empty()) {
    words.push_back("--target");
    words.push_back(target);
  }
  words.push_back("--rebuild-ownership");
  words.push_back("--yes");
  return strutil::Join(words, " ");
}

Error WithRebuildOwnershipRoute(const std::string& prefix, const Error& err, const std::string& kit,
                                const std::string& target, bool global) {
  // An error without the index type gets the prefix only; a rebuild would not be the answer to it.
  if (errors::As<NativeOwnershipIndexError>(err) == nullptr) return Errorf("{}{}", prefix, err);
  std::string cmd = RebuildOwnershipCommand(kit, target, global);
  std::string msg = fmt::format(
      "{}{}; run `{}` to rebuild this kit's ownership record after a recovery snapshot (files "
      "that still match the kit are recorded again, files that differ are kept and listed as "
      "preserved)",
      prefix, err.Message(), cmd);
  // The same command string goes into the message, the typed payload and the remediation, so all
  // three agree.
  return Error::Typed(std::move(msg), RebuildOwnershipRequiredError{kit, target, global, cmd}, {err})
      .WithRemediation("ownership.index_unreadable", {cmd});
}

RebuildRecovery RebuildOwnershipRecovery(const Error& err) {
  const auto* r = errors::As<RebuildOwnershipRequiredError>(err);
  if (r == nullptr) return {};
  return {r->command, r->global, true};
}

Error NewRebuildRootUnprovenError(const std::string& dir, const std::string& kit,
                                  const std::string& reason, const std::string& fresh_cmd) {
  Error inner = Error::New(fmt::format(
                               "refresh --rebuild-ownership: cannot prove {} belongs to kit {} "
                               "because {}; run `{}` to preview a snapshot-backed reset instead",
                               dir, strutil::Quote(kit), reason, fresh_cmd))
                    .WithRemediation("ownership.root_unproven", {fresh_cmd});
  // The outer error repeats the inner message and sets the exit code, while the inner one stays in
  // the chain with its remediation.
  return Error::Wrapping(inner.Message(), {inner}).WithExitCode(1);
}

// An unset path list stays different from an empty one: only a set list becomes an array, and the
// reader turns anything but an array back into unset or rejects it.
std::string EncodeOwnershipRebuildRecord(const OwnershipRebuildRecord& r) {
  json::Value paths;
  if (r.Paths) {
    json::Array a;
    for (const std::string& p : *r.Paths) a.push_back(p);
    paths = json::Value(std::move(a));
  }
  return json::Compact(json::Object{{"kit", r.Kit}, {"paths", std::move(paths)}});
}

// Has three outcomes besides success. A missing file gives no record and present false; a file
// that cannot be read gives no record but present true; a file with malformed content gives a
// blank record and present true. Callers must therefore not take present as proof of usable
// content.
RebuildRecordRead ReadOwnershipRebuildRecord(const std::string& lifecycle_dir) {
  auto text = fsutil::ReadFile(pathx::Join({lifecycle_dir, kOwnershipRebuildRecord}));
  if (!text.ok()) {
    if (fsutil::IsNotExist(text.error())) return {std::nullopt, false};
    return {std::nullopt, true};
  }
  RebuildRecordRead out{OwnershipRebuildRecord{}, true};
  auto v = json::Decode(*text);
  if (!v.ok() || !v->is_object()) return out;
  const json::Value* kit = v->Get("kit");
  const json::Value* paths = v->Get("paths");
  if ((kit && !kit->is_string() && !kit->is_null()) ||
      (paths && !paths->is_array() && !paths->is_null()))
    return out;
  // Filled apart from the result, so a bad entry halfway, as in ["a", 5], returns the blank record
  // and not a partial list.
  OwnershipRebuildRecord r;
  r.Kit = v->GetString("kit");
  if (paths && paths->is_array()) {
    r.Paths.emplace();
    for (const json::Value& p : paths->as_array()) {
      if (!p.is_string()) return out;
      r.Paths->push_back(p.as_string());
    }
  }
  out.record = std::move(r);
  return out;
}

// True only when both folders are real directories, no rebuild record exists and both index files
// are confirmed missing. One surviving index file is enough for false.
bool LostNativeOwnershipIndex(const std::string& lifecycle_dir) {
  for (const std::string& d : {lifecycle_dir, pathx::Join({lifecycle_dir, ".zolvane"})}) {
    auto fi = fsutil::Lstat(d);
    if (!fi.ok() || !fi->IsDir() || fi->IsSymlink()) return false;
  }
  // QuarantineNativeOwnershipIndex removes the index on purpose and leaves a record, so even an
  // unreadable record rules out a loss.
  if (ReadOwnershipRebuildRecord(lifecycle_dir).present) return false;
  for (std::string_view f : {kNativeSkillPaths, kNativeSkillHashes}) {
    auto fi = fsutil::Lstat(pathx::Join({lifecycle_dir, f}));
    // An error other than "not found" does not prove absence, so it also answers false.
    if (fi.ok() || !fsutil::IsNotExist(fi.error())) return false;
  }
  return true;
}

bool ShippedRuntimeMarker(const std::string& path, std::string_view marker_bytes) {
  auto fi = fsutil::Lstat(path);
  if (!fi.ok() || !fi->IsRegular() || fi->IsSymlink()) return false;
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return false;
  // Only the file's line endings are normalised, so marker_bytes must itself use plain newlines to
  // match.
  return strutil::ReplaceAll(*data, "\r\n", "\n") == marker_bytes;
}

// The old paths reach the record before any index file is removed, so a stop between the two steps
// does not lose them. An existing regular record is overwritten.
Error QuarantineNativeOwnershipIndex(EmitTransaction* txn, const std::string& lifecycle_dir,
                                     const std::string& kit,
                                     const std::optional<std::vector<std::string>>& old_paths) {
  const std::string record = pathx::Join({lifecycle_dir, kOwnershipRebuildRecord});
  const std::string bytes = EncodeOwnershipRebuildRecord({kit, old_paths});
  auto exists = InspectRegular(record);
  if (!exists.ok()) return exists.error();
  if (Error e = Prepare(txn, record)) return Journal(record, e);
  // Written whole or not at all: a torn record would read as present but
  // unusable and lose the old path list.
  if (Error e = fsutil::MkdirAll(pathx::Dir(record), 0700))
    return Errorf("refresh --rebuild-ownership: write {}: {}", record, e);
  if (Error e = fsutil::WriteFileAtomicDurable(record, bytes, 0600))
    return Errorf("refresh --rebuild-ownership: write {}: {}", record, e);
  // Must name the same bytes and mode as the write above; change them together.
  if (Error e = txn ? txn->RegisterExactWrite(record, bytes, 0600) : Error())
    return Journal(record, e);
  for (std::string_view rel : {kNativeSkillPaths, kNativeSkillHashes}) {
    const std::string path = pathx::Join({lifecycle_dir, rel});
    auto present = InspectRegular(path);
    if (!present.ok()) return present.error();
    if (!*present) continue;
    if (Error e = RemoveJournalled(txn, path)) return e;
  }
  return {};
}

// Succeeds without a record, so it can be called when nothing was quarantined. Removing the record
// while both index files are still missing would make LostNativeOwnershipIndex report a loss.
Error FinishOwnershipRebuild(EmitTransaction* txn, const std::string& lifecycle_dir) {
  const std::string record = pathx::Join({lifecycle_dir, kOwnershipRebuildRecord});
  auto present = InspectRegular(record);
  if (!present.ok()) return present.error();
  if (!*present) return {};
  return RemoveJournalled(txn, record);
}

}  // namespace zv::installtxn

/*
 * Builds the errors and command texts that tell a user how to get content back after a rollback
 * conflict or a failed mutation. NewExactRollbackConflictError first has SaveExactRollbackRecovery
 * put the earlier contents into a fresh private folder, then words each conflict according to how
 * that save went. Both find a saved copy through ExactRollbackRecoveryFile, which must therefore
 * give the same answer for the same folder and path. The snapshot builders turn backup guidance
 * into commands, and NewRecoveryError carries them both as text and as a structured payload.
 */
#include "install/installtxn/conflicts.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/guidance.h"
#include "state/backups/store.h"
#include "state/backups/util.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"

namespace zv::installtxn {
namespace {

std::string_view OSOf(const RecoveryOutput& out) {
  return out.os.empty() ? HostOS() : std::string_view(out.os);
}

std::string UTCStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// A new private folder "<prefix><random decimal>" inside dir.
Result<std::string> MakeUniqueDir(const std::string& dir, const std::string& prefix) {
  // mkdir itself tests whether the name is free, so there is no gap between looking and creating.
  // EEXIST draws another number, up to 100 times; any other errno ends the search at once.
  for (int i = 0; i < 100; ++i) {
    auto r = backups::RandomU64();
    if (!r.ok()) return r.error();
    std::string path = pathx::Join({dir, prefix + std::to_string(*r % 10000000000ULL)});
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return fsutil::NewPathError("mkdir", path, fsutil::Errno(errno));
  }
  return fsutil::NewPathError("mkdir", pathx::Join({dir, prefix}), fsutil::Errno(EEXIST));
}

}  // namespace

std::string_view HostOS() { return backups::HostOS(); }

Result<std::string> ExactRollbackRecoveryRoot(const RecoveryOutput& out) {
  std::string home = out.home;
  if (home.empty()) {
    auto h = backups::ZolvaneHome();
    if (!h.ok()) return h.error();
    home = *h;
  }
  return pathx::Join({home, "recovery"});
}

std::string ExactRollbackRecoveryFile(const std::string& folder, size_t /*index*/,
                                      const std::string& path) {
  // The file's whole path below the folder, so that a saved copy says
  // where it came from and two files of one name never meet.
  std::string rel = pathx::Clean(path);
  // "C:/kit/a.md" becomes "C/kit/a.md": the drive stays visible in the saved path, without its
  // colon.
  if (rel.size() >= 2 && rel[1] == ':') rel.erase(1, 1);  // a drive letter
  while (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) rel.erase(0, 1);
  // A path made of separators alone has nothing left by now, yet the copy still needs a name below
  // the folder.
  if (rel.empty() || rel == ".") rel = "file";
  return pathx::Join({folder, rel});
}

std::string QuoteRecoveryPath(std::string_view text, std::string_view os) {
  // Inside PowerShell single quotes only the quote itself is special and is written twice: it's
  // becomes 'it''s'.
  if (os == "windows") return "'" + strutil::ReplaceAll(text, "'", "''") + "'";
  return backups::QuoteShellArgForOS(text, os);
}

std::string CopyRecoveryCommand(const std::string& recovery_file, const std::string& path,
                                std::string_view os) {
  if (os == "windows")
    return "Copy-Item -LiteralPath " + QuoteRecoveryPath(recovery_file, os) + " -Destination " +
           QuoteRecoveryPath(path, os);
  // The "--" ends the options, so a path that starts with a dash is still read as a file name.
  return "cp -- " + QuoteRecoveryPath(recovery_file, os) + " " + QuoteRecoveryPath(path, os);
}

std::string RemoveRecoveryCommand(const std::string& path, std::string_view os) {
  if (os == "windows") return "Remove-Item -LiteralPath " + QuoteRecoveryPath(path, os);
  return "rm -- " + QuoteRecoveryPath(path, os);
}

// All or nothing: when one copy fails, removal of the whole new folder is attempted and the error
// returned, so a folder that is returned holds the earlier content of each conflict that had any.
// Folders get mode 0700 and copies 0600, because the content may be private to the user.
Result<std::string> SaveExactRollbackRecovery(const std::vector<ExactRollbackConflict>& conflicts,
                                              const RecoveryOutput& out) {
  bool any = false;
  for (const auto& c : conflicts) any = any || c.existed;
  if (!any) return std::string();
  auto root = ExactRollbackRecoveryRoot(out);
  if (!root.ok()) return root.error();
  if (Error e = fsutil::MkdirAll(*root, 0700)) return e;
  auto folder = MakeUniqueDir(*root, "rollback-" + UTCStamp() + "-");
  if (!folder.ok()) return folder.error();
  for (size_t i = 0; i < conflicts.size(); ++i) {
    if (!conflicts[i].existed) continue;
    const std::string file = ExactRollbackRecoveryFile(*folder, i, conflicts[i].path);
    Error e = fsutil::MkdirAll(pathx::Dir(file), 0700);
    if (!e) e = fsutil::WriteFileAtomicDurable(file, conflicts[i].data, 0600);
    if (e) {
      (void)backups::RemoveAll(*folder);
      return e;
    }
  }
  return folder;
}

// A failed save does not hide the conflict. The entries then say that the earlier content could
// not be saved, and the cause of the failure is added near the end of the message.
Error NewExactRollbackConflictError(const std::vector<ExactRollbackConflict>& conflicts,
                                    const RecoveryOutput& out) {
  if (conflicts.empty()) return {};
  const std::string_view os = OSOf(out);
  auto saved = SaveExactRollbackRecovery(conflicts, out);
  std::string msg = fmt::format(
      "rollback conflict: {} file(s) were left as they are because they no longer match what "
      "Zolvane wrote",
      conflicts.size());
  for (size_t i = 0; i < conflicts.size(); ++i) {
    const ExactRollbackConflict& c = conflicts[i];
    msg += fmt::format("\n  - {}: {}; ", c.path, c.reason);
    // The save covers all the entries with earlier content or none, so its one result answers for
    // each of them.
    bool has_file = c.existed && saved.ok() && !saved->empty();
    std::string file = has_file ? ExactRollbackRecoveryFile(*saved, i, c.path) : "";
    // Decided before the other cases: once a parent or the entry itself has changed, no ready
    // command is printed, only where the saved copy lies if there is one.
    if (!c.commandSafe) {
      if (has_file)
        msg += "its parent or entry changed, so inspect the path before restoring; its content "
               "from before this run is saved at " +
               QuoteRecoveryPath(file, os);
      else
        msg += "its parent or entry changed, so inspect the path before changing it";
    } else if (!c.existed) {
      msg += "it did not exist before this run; if the current content is not yours, remove "
             "it:\n      " +
             RemoveRecoveryCommand(c.path, os);
    } else if (has_file) {
      msg += "to put back its content from before this run:\n      " +
             CopyRecoveryCommand(file, c.path, os);
    } else {
      msg += "its content from before this run could not be saved; inspect it before retrying";
    }
  }
  if (!saved.ok()) msg += "\n  saving earlier content failed: " + saved.error().Message();
  msg += "\n  check each file's current content before running its command";
  ExactRollbackConflictError payload{msg, saved.ok() ? *saved : std::string()};
  return Error::Typed(std::move(msg), std::move(payload));
}

// ---- Recovery snapshots ---------------------------------------------------

namespace {
// The id a"b comes out as "a""b".
std::string QuoteRestoreArg(std::string_view id) {
  return "\"" + strutil::ReplaceAll(id, "\"", "\"\"") + "\"";
}
}  // namespace

RecoverySnapshot BundleRecoverySnapshot(const std::string& id,
                                        const std::vector<std::string>& roots) {
  backups::RestoreGuidance g = backups::BundleRestoreGuidance(id, roots);
  RecoverySnapshot s;
  s.ID = id;
  s.Roots = g.Roots;
  s.VerifyCommand = "zv backups verify " + QuoteRestoreArg(id);
  if (!g.Command.empty()) s.RestoreCommand = g.Command + " --yes";
  return s;
}

RecoverySnapshot DirectoryRecoverySnapshot(const std::string& id, const std::string& folder) {
  backups::RestoreGuidance g = backups::DirectoryRestoreGuidance(id, folder);
  RecoverySnapshot s;
  s.ID = id;
  s.Roots = {folder};
  s.VerifyCommand = "zv backups verify " + QuoteRestoreArg(id);
  // Just one of the two is filled in from the guidance; RecoveryErrorText prints the restore
  // command when it has one and the data path otherwise.
  if (!g.Command.empty()) s.RestoreCommand = g.Command + " --yes";
  else s.ManualDataPath = g.ManualDataPath;
  return s;
}

std::string RecoveryErrorText(const std::string& cause, const std::vector<RecoverySnapshot>& snaps) {
  std::string out = cause;
  for (const RecoverySnapshot& s : snaps) {
    out += fmt::format("\nRecovery snapshot {}{} retained. Verify: {}.", s.ID,
                       s.Unverified ? " (UNVERIFIED, may be incomplete)" : "", s.VerifyCommand);
    if (!s.RestoreCommand.empty()) out += fmt::format(" Restore: {}.", s.RestoreCommand);
    else if (!s.ManualDataPath.empty())
      out += fmt::format(" Manual recovery data: {}.", s.ManualDataPath);
  }
  return out;
}

Error NewRecoveryError(Error cause, std::vector<RecoverySnapshot> snapshots) {
  errors::RecoveryPayload payload;
  // The list is created before it is filled, so that a call without snapshots still carries a
  // list, an empty one.
  payload.snapshots.emplace();
  for (const RecoverySnapshot& s : snapshots) {
    payload.snapshots->push_back(errors::RecoverySnapshot{
        s.ID, s.Roots, s.VerifyCommand, s.RestoreCommand, s.ManualDataPath, s.Unverified});
  }
  std::string text = RecoveryErrorText(cause.Message(), snapshots);
  return Error::Wrapping(std::move(text), {cause}).WithRecovery(std::move(payload));
}

}  // namespace zv::installtxn

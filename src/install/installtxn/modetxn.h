// The install-mode transaction: one rollback snapshot over a batch of
// changes that move kits between native and plugin delivery in Claude Code.
//
// Before the first change it works out every folder and single file the
// changes may touch (the Claude home's runtime folders, the kit's native
// metadata, the project's .claude and plugin trees, the ownership records)
// and takes one bundle snapshot of them. After the changes the caller either
// marks it committed or asks for a rollback. A rollback runs only when every
// root is still exactly as the changes left it (the post-images the caller
// records once the changes stop writing); it then puts the bundle back and
// removes what the changes added, so the previous mode is whole again. The
// snapshot is never removed: when a rollback refuses, it stays for a manual
// restore.
//
// The transaction takes no lock: its caller holds the kit lifecycle lock from
// before Begin until after it ends. While it is open it keeps a small journal
// under <home>/state/install-mode-journals/<id>/, so a process that dies in
// the middle of a change is rolled back by the next taker of the lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "install/installtxn/routepaths.h"

namespace zv::digest {
class Sha256;
}
namespace zv::backups {
using digest::Sha256;
}

namespace zv::installtxn {

// What the transaction reads of a kit's install request.
struct InstallModeParams {
  std::string kitName;
  std::vector<std::string> targets;  // runtime ids such as "claude-code"
  bool global = false;
  std::string baseDir;  // the project folder; blank: the working folder
  bool buildOnly = false;
  bool noBackup = false;
  bool switchToPlugin = false;
};

// One planned change.
struct InstallModeTransactionOperation {
  InstallModeParams params;
  PendingInstallModeTransition pending;
  // The output parent folder; a plugin output of a single-target change is
  // named directly under it.
  std::string parentDir;
  // Further folders the run rewrites along with the change, which a
  // rollback puts back too (captured whole, like the other roots).
  std::vector<std::string> extraRoots = {};
};

// What the transaction needs of the runtimes and the kit commands.
struct InstallModeServices {
  // The product home that keeps the journal; blank: ZOLVANE_HOME or ~/.zolvane.
  std::string home;
  // The project folder a transition of this request works in; unset:
  // transitionProjectDir.
  std::function<Result<std::string>(const InstallModeParams&)> transition_project_dir;
  // Each row's user-level home; a change of install mode is the row's that
  // takes plugins (installtxn::PluginRowOf of the change's targets).
  RowHomes runtime_homes;  // NOLINT(readability-identifier-naming): the struct's style
  // <product home>/adapters/claude-code/<kit>
  std::function<Result<std::string>(const std::string& kit)> native_metadata_dir;
  // The per-project ownership folder of a plugin (project, plugin name).
  std::function<Result<std::string>(const std::string&, const std::string&)>
      project_runtime_ownership_dir;
  // The kit's adapter install path in global scope (kit, target, base dir).
  std::function<Result<std::string>(const std::string&, const std::string&, const std::string&)>
      global_install_path;
};

// The image of one root: whether it existed and a digest of its whole tree.
struct InstallModePathImage {
  bool existed = false;
  std::array<uint8_t, 32> digest{};
  bool operator==(const InstallModePathImage&) const = default;
};

// The image of path; the subtrees under skip (absolute, cleaned) are left
// out, so files a running Claude Code keeps writing do not count.
Result<InstallModePathImage> CaptureInstallModePathImage(const std::string& path);
Result<InstallModePathImage> CaptureInstallModePathImage(const std::string& path,
                                                         const std::vector<std::string>& skip);

// Writes one tree entry (relative name, mode text, content digest or link
// target) into a running SHA-256.
Error HashInstallModePath(backups::Sha256& hash, const std::string& path, const std::string& rel,
                          uint32_t st_mode);

// Inserts the absolute, cleaned path; an empty one is ignored.
Error AddInstallModeRecoveryPath(std::set<std::string>& set, const std::string& path);
// row: the row taking the kit as its plugin.
Error AddProjectInstallModeRecoveryPaths(
    const std::string& project_dir, const std::string& row, const std::string& kit,
    const std::function<Error(const std::string&)>& add_root,
    const std::function<Error(const std::string&)>& add_exact_file,
    const InstallModeServices& svc);
Error CollectInstallModeRecoveryPaths(const std::string& parent_dir, std::set<std::string>& roots,
                                      std::set<std::string>& exact_files,
                                      const InstallModeTransactionOperation& op,
                                      const InstallModeServices& svc);
std::vector<std::string> TransactionOutputDirs(const std::string& parent_dir,
                                               const InstallModeParams& params,
                                               const InstallModeServices& svc);
// The project folder a delivery-mode change works in: baseDir trimmed, or
// the current folder, made absolute and cleaned.
Result<std::string> TransitionProjectDir(const InstallModeParams& params);

// "repair" for none; otherwise the sorted names without repeats, joined by ",".
std::string StringsJoinUnique(const std::vector<std::string>& sorted);

class InstallModeTransaction {
 public:
  ~InstallModeTransaction();
  InstallModeTransaction(const InstallModeTransaction&) = delete;
  InstallModeTransaction& operator=(const InstallModeTransaction&) = delete;

  const std::vector<std::string>& Roots() const { return roots_; }
  const std::vector<std::string>& ExactFiles() const { return exact_files_; }
  const std::string& SnapshotID() const { return snapshot_id_; }
  const std::map<std::string, InstallModePathImage>& PostImages() const { return postimages_; }
  bool Committed() const { return committed_; }

  // Takes the image of every root as the changes left it. Call it once the
  // changes stop writing, after a success and after a failure alike; a
  // later call replaces the earlier images.
  Error RecordPostImages();
  // Every change succeeded: the transaction will never roll back, and its
  // journal goes away.
  void MarkCommitted();
  // Puts the bundle back when every root is still as the changes left it;
  // otherwise refuses with a "rollback conflict" reason. Nothing for a
  // committed or absent transaction.
  Error Rollback(const ctx::Context& ctx);

  // The open journals of dead processes under the product home: each one is
  // rolled back and removed. Problems are warning lines.
  static void RecoverInterrupted(const ctx::Context& ctx, const std::string& home,
                                 std::vector<std::string>* warnings);

 private:
  InstallModeTransaction() = default;
  friend Result<std::unique_ptr<InstallModeTransaction>> BeginInstallModeTransaction(
      const ctx::Context&, const std::vector<InstallModeTransactionOperation>&,
      const InstallModeServices&);

  Error OpenJournal(const std::string& home);
  void CloseJournal();
  Error Restore(const ctx::Context& ctx);

  std::vector<std::string> roots_;
  std::vector<std::string> exact_files_;
  std::string snapshot_id_;
  std::map<std::string, InstallModePathImage> postimages_;
  bool committed_ = false;
  // Subtrees of the roots that the snapshot and the images leave out.
  std::vector<std::string> skip_;
  // Per root, the entries it held before the first change (relative names);
  // a root missing from the map did not exist.
  std::map<std::string, std::set<std::string>> before_;
  std::string journal_dir_;
  int owner_fd_ = -1;
};

// On error no transaction is returned and no snapshot was taken.
Result<std::unique_ptr<InstallModeTransaction>> BeginInstallModeTransaction(
    const ctx::Context& ctx, const std::vector<InstallModeTransactionOperation>& ops,
    const InstallModeServices& svc);

// Rollback of an absent transaction: nothing.
Error RollbackInstallModeTransaction(InstallModeTransaction* txn, const ctx::Context& ctx);

// <home>/state/install-mode-journals
std::string InstallModeJournalsDir(const std::string& home);

}  // namespace zv::installtxn

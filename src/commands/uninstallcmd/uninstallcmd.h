// `zv uninstall [path]`: removes from a managed project the files zv put
// there, as its ownership manifest records them. An unchanged recorded file
// is deleted; one the user edited is kept unless --force; a file zv only
// adopted, and every file the manifest does not name, is the user's and is
// never deleted. Two snapshots come before the first deletion, one of zv's
// own state and one of exactly the files to delete, and the command prints
// how to restore them. The run is a plan unless confirmed.
#pragma once

#include <istream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "cli/term/theme.h"
#include "core/projects/ownership.h"

namespace zv::uninstallcmd {

std::unique_ptr<cmdtree::Command> NewCmd();

enum class FileClass : int { Clean = 0, Modified = 1, Orphan = 2, Missing = 3 };
std::string String(FileClass c);

struct FileResult {
  std::string RelPath;
  FileClass Class = FileClass::Clean;
  // The digest the file had when classified (empty when none was read).
  std::string SHA256;
};

struct FileAction {
  std::string RelPath;
  FileClass Class = FileClass::Clean;
  bool WillDelete = false;
  bool Deleted = false;
  bool Skipped = false;
  std::string SHA256;  // what the file must still hash to when it is removed
};

struct runResult {
  std::string ProjectDir;
  bool DryRun = true;
  std::string SnapshotID;
  std::string FilesSnapshotID;
  std::string FilesRestoreCommand;
  std::vector<FileAction> Files;
  int64_t Deleted = 0;
  int64_t Skipped = 0;
  int64_t Orphans = 0;
  std::vector<std::string> Warnings;
  // A rerun after an uninstall that was stopped once its manifest was gone:
  // the project is uninstalled, and Leftovers names what zv still had there.
  bool AlreadyUninstalled = false;
  std::vector<std::string> Leftovers;

  json::Value ToJSON() const;
};

const Error& ErrNotConfirmed();
const Error& ErrUserModified();
const Error& ErrHomeProject();

struct runOptions {
  bool dry_run = true;
  bool confirmed = false;
  bool force = false;
  bool keep_registry = false;
  bool home_project = false;
};
// One pass. The result is filled also when an error is returned.
Error RunUninstall(const ctx::Context& ctx, const std::string& root, const runOptions& o,
                   runResult* out);

Error ValidateRunParams(const std::string& root);
Result<std::vector<FileResult>> ClassifyEntries(const ctx::Context& ctx, const std::string& root,
                                                const std::vector<projects::ManifestEntry>& entries,
                                                const std::vector<projects::VerifyResult>& verified);
Result<std::vector<FileResult>> FindOrphans(const ctx::Context& ctx, const std::string& root,
                                            const std::set<std::string>& recorded);
std::vector<FileAction> BuildActionPlan(const std::vector<FileResult>& files,
                                        const std::vector<FileResult>& orphans, bool force);
// Removes one recorded file through handles anchored at the project root:
// no link is followed, only a regular file that still hashes to the digest
// is removed. Returns false (and no error) when the file is already gone.
Result<bool> RemoveProven(const std::string& root, const std::string& rel, const std::string& sha256);
// zv's own files in a project's .zolvane: the manifest, the project lock,
// the script-audit snapshot and its scratch files, the configuration
// writer's lock and fsutil's temporary files.
bool IsZvStateFile(std::string_view name);
Error RemoveZvStateFiles(const std::string& root, bool manifest_too);
// The folders that deleted (or already missing) recorded files leave
// empty, deepest first, never the root or .zolvane itself.
void RemoveEmptiedFolders(const std::string& root, const std::vector<FileAction>& files);
// zv's own files of .zolvane, the manifest last, then .zolvane when
// nothing else is in it.
Error CleanDotZolvane(const std::string& root);
// The folder at or above path (below the user's home) that an uninstall
// stopped after its manifest went left remains in: zv's files in .zolvane,
// or a registry entry; without walk_up, only path itself. "" when there is
// none.
Result<std::string> FindUninstalled(const ctx::Context& ctx, const std::string& path, bool walk_up = true);
// Sweeps those remains under the lifecycle lock (a plan unless confirmed).
Error FinishUninstalled(const ctx::Context& ctx, const std::string& root, const runOptions& o,
                        runResult* out);
Result<bool> DotZolvaneIsEmpty(const std::string& root);
bool IsUserHomeDir(const std::string& dir);
Error PrintDryRunSummary(io::Writer& w, const term::Theme& theme, const runResult& r);
Result<bool> ConfirmInteractive(std::istream& in, io::Writer& w, const term::Theme& theme,
                                const runResult& r);

}  // namespace zv::uninstallcmd

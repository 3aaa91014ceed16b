// `zv init [dir]`: makes a folder a managed project, or brings a managed
// project up to date. Every regular file below the managed roots is
// recorded in .zolvane/ownership.json; files that appeared since the last
// run are adopted; recorded files the user changed stop the run unless
// --force is given. On a terminal a small wizard asks for the project id
// first and then runs the same scripted pass.
//
// The project commands (commands/initcmd, commands/newcmd,
// commands/uninstallcmd) are the writers of that manifest. init discovers the
// regular files below .zolvane/, kits/ and .claude/{plugins,commands,skills}
// (core/projects/initrules: no link followed or recorded, dependency folders and the
// control files left out, and the product home's own subtree when it lies
// inside the project's .zolvane), records what it finds in one write under the
// project lock, and marks the files it did not write itself created_by:
// "adopted". new writes its seed and kit files exclusively (never over an
// existing file), records them with one manifest write, and undoes what it
// made when any step fails. uninstall deletes only entries zv wrote: each is
// proved again just before its removal through fsutil::Root handles (no link
// followed, only a regular file with the digest seen at planning), after a
// state snapshot and an exact-files bundle snapshot, under the kit lifecycle
// lock and the project lock. The terminal wizard of init runs the scripted
// pass on its own thread and polls it through the loop's timer messages, so an
// interrupt reaches it. state/scriptaudit's AuditProjectAndWriteSnapshot
// leaves the advisory audit of a project's scripts in
// .zolvane/script-audit.json.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"

namespace zv::initcmd {

std::unique_ptr<cmdtree::Command> NewCmd();

struct InitParams {
  std::string Dir;
  std::string ProjectID;
  std::string CreatedBy;
  bool Force = false;
  bool DryRun = false;
  bool NoBackup = false;
  bool Backup = false;
  std::string DocsDir;
  std::string PlansDir;
  bool Verbose = false;
};

struct initResult {
  std::string Dir;
  std::string ProjectID;
  int64_t ManifestVersion = 0;
  int64_t FilesAdopted = 0;
  int64_t FilesTracked = 0;
  std::vector<std::string> DriftedFiles;
  std::string Snapshot;
  std::string ClaudeSnapshot;
  bool DryRun = false;
  std::string DocsDir;
  std::string PlansDir;
  std::vector<std::string> Warnings;

  json::Value ToJSON() const;
};

// The whole scripted run. Failures carry their exit code (1 unless another
// is named: 2 for bad input, 6 for drift without --force).
// Formerly runInit.
Result<initResult> RunInit(const ctx::Context& ctx, const InitParams& p);

class InitVM : public render::ViewModel {
 public:
  InitVM(initResult r, bool verbose) : result_(std::move(r)), verbose_(verbose) {}
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;

 private:
  initResult result_;
  bool verbose_;
};

// The attention block: drifted paths and warnings as one diagnostic.
// Formerly writeInitAttention.
void WriteInitAttention(io::Writer& w, const std::vector<std::string>& drifted,
                        const std::vector<std::string>& warnings, bool verbose);

// The restore command of the project-state snapshot.
std::string ProjectRestoreCommand(const std::string& id, const std::string& dir);

// ---- The wizard ----------------------------------------------------------------

// Runs the wizard on the terminal; falls back to the scripted run with its
// plain output when standard input or output is not a terminal.
// Formerly runTUI.
Error RunTUI(const ctx::Context& ctx, io::Writer& out, io::Writer& err, const InitParams& p);

// The success screen of the wizard.
// Formerly formatDoneMsg.
std::string FormatDoneMsg(bool verbose, const term::Theme& theme, const initResult& r);

}  // namespace zv::initcmd

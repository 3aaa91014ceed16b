// What the files of the backups commands share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "cli/cmdtree/tree.h"
#include "cli/flags/universal.h"
#include "cli/render/renderer.h"
#include "commands/backupscmd/backupscmd.h"
#include "state/backups/checkpoint.h"
#include "state/backups/checkpoint_restore.h"

namespace zv::backupscmd {

// The universal flags of a run and its renderer.
struct Output {
  flags::UniversalFlags uf;
  std::unique_ptr<render::Renderer> r;

  // The failure as a command error; in JSON mode its envelope is written now.
  Error Fail(int code, Error cause) const;
};
Output SetUp(cmdtree::Command& cmd);

// A result whose text modes print one prepared text and whose JSON is the
// success envelope of kind over data.
class TextVM : public render::ViewModel {
 public:
  TextVM(std::string kind, json::Value data, std::string text)
      : kind_(std::move(kind)), data_(std::move(data)), text_(std::move(text)) {}
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;

 private:
  std::string kind_;
  json::Value data_;
  std::string text_;
};

// The prune result in the three modes.
class PruneVM : public render::ViewModel {
 public:
  PruneVM(std::vector<std::string> deleted, bool dry_run, std::vector<BackupRow> kept,
          std::vector<BackupRow> removed)
      : deleted_(std::move(deleted)),
        dry_run_(dry_run),
        kept_(std::move(kept)),
        removed_(std::move(removed)) {}
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;

 private:
  std::vector<std::string> deleted_;
  bool dry_run_;
  std::vector<BackupRow> kept_, removed_;
};

// Formerly currentCLIVersion.
std::string CurrentCLIVersion(const cmdtree::Metadata& meta);

// Checkpoint entries of backups list: the JSON entries and the text rows.
struct CheckpointListing {
  std::vector<json::Value> entries;
  std::vector<BackupRow> rows;
};
// Formerly listCheckpointEntries.
CheckpointListing ListCheckpointEntries();

// Formerly runCheckpointVerify.
Error RunCheckpointVerify(cmdtree::Command& cmd, Output& out, const std::string& id);
// Formerly runCheckpointShow.
Error RunCheckpointShow(Output& out, const std::string& id);
// Formerly runCheckpointPrune.
Error RunCheckpointPrune(cmdtree::Command& cmd, Output& out, int keep_last, bool release,
                         bool dry_run);
// Formerly runCheckpointRestore.
Error RunCheckpointRestore(cmdtree::Command& cmd, Output& out, const std::string& id,
                           backups::CheckpointRestoreOptions opts);

// Formerly newCheckpointCmd.
std::unique_ptr<cmdtree::Command> NewCheckpointCmd(const cmdtree::Metadata& meta);
// Formerly newRestoreCmd.
std::unique_ptr<cmdtree::Command> NewRestoreCmd(const cmdtree::Metadata& meta);

// Silences the parser's own error and usage printing.
void Silence(cmdtree::Command& cmd);

}  // namespace zv::backupscmd

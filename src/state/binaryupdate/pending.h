// The pending update document: an update staged by one process and
// finished by a later one (the default document at
// <home>/updater/pending-binary-update.json, and one document per Windows
// transaction). Written whole, flushed and renamed into place, so a reader
// sees the old or the new document, and a power cut never leaves it empty.
#pragma once

#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/binaryupdate/document.h"

namespace zv::binaryupdate {

struct PendingState {
  std::string Version;
  std::string Channel;
  TimePoint CreatedAt;
  std::vector<Artifact> Artifacts;
  std::string StagingDir;
  std::string CurrentBinary;
  std::string CurrentSHA256;
  std::string CandidatePath;
  std::string CandidateSHA256;
  std::string BackupPath;
  bool RequiresGUI = false;
  int64_t StagingPID = 0;
  std::string CurrentGUI;
  std::string CurrentGUISHA256;
  std::string CandidateGUIPath;
  std::string CandidateGUISHA256;
  std::string BackupGUIPath;
  bool RelaunchGUI = false;
};

// <home>/updater/pending-binary-update.json
std::string DefaultPendingPath(const std::string& home);

// Two-space indented, no trailing newline.
std::string EncodePendingState(const PendingState& s);
// Formerly writePendingStatePath.
Result<std::string> WritePendingStatePath(const std::string& path, const PendingState& s);

// The document's fields; a text that is not a JSON object is an error.
Result<PendingState> DecodePendingState(std::string_view data);

struct PendingRead {
  bool found = false;
  PendingState state;
};
// Not found is no error; a document that does not decode is found with an
// error.
// Formerly readPendingStatePath.
Result<PendingRead> ReadPendingStatePath(const std::string& path);
// Formerly clearPendingStatePath.
Error ClearPendingStatePath(const std::string& path);

struct CompletedUpdate {
  bool completed = false;
  std::string version;
  std::vector<std::string> replaced;
};

// Finishes the pending document (the default one when path is empty):
// verifies the staged downloads against the document, installs the CLI at
// currentBinary and removes the document. The document stays after every
// failure, so the next start tries again.
Result<CompletedUpdate> CompletePending(const ctx::Context& ctx, const std::string& home,
                                        const std::string& desktop_executable,
                                        const std::string& path);

}  // namespace zv::binaryupdate

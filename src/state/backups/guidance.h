// How a snapshot can be put back, and its display form.
//
// A snapshot is offered back either as a command line that restores it, or,
// when a restore would not be allowed to write to its places, as the folder
// holding the copies for a manual copy. Command lines are quoted for the
// user's shell: POSIX single quotes here, doubled double quotes on Windows,
// so a path holding "$(...)" or backquotes runs nothing when pasted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "state/backups/store.h"

namespace zv::backups {

struct RestoreGuidance {
  std::string Command;         // a complete restore command line, or empty
  std::string ManualDataPath;  // the data folder for a manual copy, or empty
  std::vector<std::string> Roots;
};

struct SnapshotView {
  std::string ID;
  Time CreatedAt{};
  std::string Label;
  std::string TargetRoot;
  int FileCount = 0;
  int64_t SizeBytes = 0;
  bool Protected = false;
  std::string RestoreCommand;
  std::string ManualDataPath;
};

// One argument quoted for the shell of os: "windows" encloses it in double
// quotes with inner double quotes doubled; others use single quotes, an
// inner single quote written '\''.
std::string QuoteShellArgForOS(std::string_view arg, std::string_view os);
std::string QuoteShellArg(std::string_view arg);

// None of these fails: a failure inside gives empty fields.
RestoreGuidance BundleRestoreGuidance(std::string_view id, const std::vector<std::string>& roots);
RestoreGuidance DirectoryRestoreGuidance(std::string_view id, std::string_view root);
RestoreGuidance GuidanceFor(const BackupRecord& rec);
SnapshotView View(const BackupRecord& rec);

// The deepest folder two paths share (the separator alone when none).
std::string CommonAncestorDir(std::string_view a, std::string_view b);

}  // namespace zv::backups

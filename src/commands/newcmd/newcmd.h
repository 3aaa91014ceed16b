// `zv new <project-name>`: creates ./<project-name>/ with two seed files and
// the files of the kits named, every one recorded in the project's ownership
// manifest so that update and uninstall act on exactly these files. Kits are
// copied, not installed into any runtime.
//
// The target is checked before any kit is fetched, nothing that is already
// there is overwritten, and a run that fails part way removes what it
// created, so no half-made project stays behind.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"

namespace zv::newcmd {

std::unique_ptr<cmdtree::Command> NewCmd();

struct newParams {
  std::string CWD;
  std::string ProjectName;
  std::string Template;
  std::vector<std::string> Kits;
  std::string KitsDir;
  bool Force = false;
  std::string CreatedBy;
  bool Remote = false;
  std::string RegistryURL;
  std::string Channel;
  std::string Version;
  std::string CLIVersion;
};

struct KitInstallPlan {
  std::string kitName;
  std::string sourceDir;
};

struct runResult {
  std::string Project;
  std::string Dir;
  int64_t FilesWritten = 0;
  int64_t ManifestVersion = 1;
  std::string Snapshot;

  json::Value ToJSON() const;
};

inline constexpr const char* kProjectNamePattern = "^[a-z0-9][a-z0-9_-]*$";

Result<runResult> RunNew(const ctx::Context& ctx, const newParams& p);
Error ValidateParams(const newParams& p);
std::map<std::string, std::string> DefaultSeedFiles(const std::string& project_name);
// Splits --kits at commas, trimmed, empty pieces dropped, order kept.
std::vector<std::string> SplitKits(const std::string& raw);

// The files and folders one run made, undone in reverse when it fails.
class Created {
 public:
  void dir(std::string path) { dirs_.push_back(std::move(path)); }
  // A file as it was left: its identity, size and change time, so that one
  // put at the same path since (even on a reused inode) is told apart.
  struct Stamp {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, ctime_ns = 0;
  };
  static Stamp StampOf(const struct stat& st);
  void file(std::string path, Stamp stamp) { files_.push_back({std::move(path), stamp}); }
  // Removes the files that are still the ones written, then the folders
  // that are empty again, newest first.
  void Undo();

 private:
  struct File {
    std::string path;
    Stamp stamp;
  };
  std::vector<File> files_;
  std::vector<std::string> dirs_;
};

}  // namespace zv::newcmd

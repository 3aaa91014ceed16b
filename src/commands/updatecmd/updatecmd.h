// `zv update [project-dir]`: preview or apply the refresh of what this
// system installed. The dispatcher refuses bad flag combinations before
// anything is written, resolves the channel and the runtime selection, and
// hands over to the background auto-update settings, the skill-store
// upgrade, the global refresh, the update wizard or the project scope.
//
// The global refresh is built here (update.h). The settings mode
// (autoupdate.h), the skill-store upgrade (ssot.h), the wizard (wizard.h)
// and the project scope (project.h) fill the slots of Modes, which tests
// replace to see which mode a command line reaches.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/cmdtree/tree.h"
#include "cli/flags/universal.h"
#include "cli/render/renderer.h"
#include "commands/updatecmd/update.h"

namespace zv::updatecmd {

std::unique_ptr<cmdtree::Command> NewCmd(const cmdtree::Metadata& meta);
// The command over a version text ("" or blank: "dev").
std::unique_ptr<cmdtree::Command> NewCmdWith(const std::string& version);

// The directory of a project run: an absolute argument unchanged, another
// one joined to the working directory, else the working directory.
Result<std::string> ResolveProjectDir(const std::vector<std::string>& args);

struct AutoUpdateOptions {
  std::string schedule;
  std::vector<std::string> projects;
  std::vector<std::string> noProjects;
  bool status = false;
  bool ack = false;
};

struct SsotOptions {
  std::vector<std::string> args;
  bool global = false;
  bool allProjects = false;
  bool dryRun = false;
  bool backupSessions = false;
  std::string cliVersion;
};

// What the wizard and the project scope receive.
struct ProjectUpdateOptions {
  std::vector<std::string> args;
  std::string kits;
  std::string kitsDir;
  bool remote = true;
  bool local = false;
  bool remoteSet = false;
  bool localSet = false;
  std::string registryURL;
  std::string requestedChannel;  // after --beta, before the kit channel
  std::string channel;
  std::string channelSource;
  bool beta = false;
  bool channelSet = false;
  std::string version;
  std::string runtimeSpec;
  bool force = false;
  bool dryRun = false;
  bool showDiff = false;
  std::string cliVersion;
  bool noBackup = false;
  bool wholeProjectBackup = false;
};

struct Modes {
  std::function<Error(cmdtree::Command&, const std::vector<std::string>&, const AutoUpdateOptions&)>
      autoUpdate;
  std::function<Error(cmdtree::Command&, render::Renderer&, const flags::UniversalFlags&,
                      const SsotOptions&)>
      ssot;
  std::function<Error(cmdtree::Command&, render::Renderer&, const flags::UniversalFlags&,
                      const ProjectUpdateOptions&)>
      wizard;
  std::function<Error(cmdtree::Command&, render::Renderer&, const flags::UniversalFlags&,
                      const ProjectUpdateOptions&)>
      projectScope;
};
// Formerly `modes`.
Modes& ModesSlot();

}  // namespace zv::updatecmd

// `zv kit refresh <kit>`: re-emits an installed kit with force into the
// runtimes it is installed in, through the install run (a refresh is an
// install run with the refresh state, not a second installer). Several
// runtimes from the remote registry run one after the other, each with its
// own download, snapshot and transaction, and end with a summary that
// names a rerun command for every runtime that did not refresh.
//
// refreshservice.h is the same without flags or prompts, for the kit update
// command. Kits refreshed together at one location first plan each other
// (plan-only runs), so the skill alias check weighs their new projections
// instead of their installed copies.
//
// Design: docs/design/kit-commands.md
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "cli/help/helpspec.h"
#include "cli/render/renderer.h"
#include "commands/kitcmd/report.h"
#include "kits/kitengine/kitengine.h"

namespace zv::kitcmd {

// The command, with its help text from the command table.
std::unique_ptr<cmdtree::Command> NewRefreshCmd(const std::string& version, help::HelpSpec spec);

struct RefreshTargets {
  std::vector<std::string> targets;
  bool pluginMode = false;
  // The targets are the --target list, each to be checked for an install.
  bool named = false;
};

// The runtimes to refresh: the --target list, else the detected installs.
Result<RefreshTargets> ResolveRefreshTargets(const std::string& kit, const std::string& target_text,
                                             bool global, bool switch_to_plugin);

// The text quoted for a POSIX shell where it needs it.
std::string QuoteRerunArg(const std::string& text);
bool IsRerunSafeRune(char32_t c);

// The parsed command, passed by value.
struct RefreshRun {
  std::istream* in = nullptr;
  io::Writer* err = nullptr;
  ctx::Context ctx = ctx::Context::Background();
  bool channelGiven = false;
  bool stdinIsTerminal = false;
  bool yes = false;
  bool nonInteractive = false;
  bool quiet = false;
  bool json = false;
  bool verbose = false;
  std::string kitName;
  std::string kitsDir;
  bool global = false;
  bool noBackup = false;
  bool remote = true;
  std::string registryURL;
  std::string channel = "stable";
  std::string version;
  std::string programVersion = "dev";
  std::vector<std::string> allTargets;
  bool pluginMode = false;
  bool rebuildOwnership = false;
  kitengine::EmitterLookup lookup = kitengine::DefaultEmitterLookup();

  // One install run of the given runtimes.
  Result<InstallVM> Refresh(const std::vector<std::string>& targets, bool plugin_mode) const;
  std::string RerunCommand(const std::string& target, bool plugin) const;
};

struct RefreshTargetOutcome {
  std::string Target;
  std::string Status;  // "refreshed", "failed", "declined", "not_attempted"
  std::string Error;
  std::string Rerun;
  std::shared_ptr<InstallVM> vm;
};

std::string RefreshOutcomeLabel(const RefreshTargetOutcome& o);

struct MultiTargetRefreshVM : render::ViewModel {
  std::string Kit;
  std::vector<RefreshTargetOutcome> Targets;
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

// Refreshes each runtime in its own install run and renders the summary.
Error RunMultiTargetRefresh(render::Renderer& renderer, const std::vector<std::string>& targets,
                            bool plugin_mode, RefreshRun run);

}  // namespace zv::kitcmd

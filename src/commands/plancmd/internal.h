// What the plan subcommands share of their frame: the universal flags with
// the renderer picked from them, the view model built from closures, the
// help declaration and typed flag reads. Every subcommand source of the
// group includes it; nothing outside the group does.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "cli/cmdtree/args.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "commands/plancmd/plancmd.h"
#include "state/planfile/planfile.h"
#include "state/planstore/planstore.h"

namespace zv::plancmd::detail {

using cmdtree::Command;

struct Frame {
  flags::UniversalFlags Flags;
  std::unique_ptr<render::Renderer> Out;
  // The failure of the subcommand, written as the error envelope in JSON
  // mode, and returned for the frame to print and exit with.
  Error Fail(int code, const Error& err) { return render::EmitError(Out.get(), Flags.JSON, ExitErr(code, err)); }
  bool Verbose() const { return Flags.Verbose && !Flags.Quiet; }
};

inline Frame FrameOf(Command& c) {
  Frame f;
  f.Flags = flags::FromCmd(c).Normalize();
  f.Out = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), f.Flags);
  return f;
}

using VM = render::FormsView;

// Copies whose texts (all of them come from a repository's plan files, or
// from the index built of them) are escaped for a terminal: the pretty and
// plain views show these, the JSON views the texts as they are.
planfile::Plan TerminalView(planfile::Plan p);
planstore::Plan TerminalView(planstore::Plan p);
planstore::Phase TerminalView(planstore::Phase p);

inline std::vector<help::ExitCode> Codes(std::string one, std::string two) {
  return {{0, "success"}, {1, std::move(one)}, {2, std::move(two)}};
}

inline help::HelpSpec Spec(std::string details, std::vector<std::string> examples, std::string effects,
                    std::vector<help::ExitCode> codes) {
  help::HelpSpec s;
  s.Details = std::move(details);
  s.Examples = std::move(examples);
  s.Effects = std::move(effects);
  s.ExitCodes = std::move(codes);
  return s;
}

inline std::unique_ptr<Command> Leaf(std::string use, std::string summary, cmdtree::PositionalArgs args,
                              help::HelpSpec help_spec, std::function<void(Command&)> add_flags) {
  auto cmd = std::make_unique<Command>(std::move(use), std::move(summary));
  cmd->Args = std::move(args);
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  cmd->SetPrepare([help_spec = std::move(help_spec), add_flags = std::move(add_flags)](Command& self) {
    flags::RegisterUniversal(self);
    add_flags(self);
    help::ConfigureHelp(&self, help_spec);
  });
  return cmd;
}

inline std::string StrFlag(Command& c, const char* name) {
  auto v = c.Flags().GetString(name);
  return v.ok() ? *v : std::string();
}
inline bool BoolFlag(Command& c, const char* name) {
  auto v = c.Flags().GetBool(name);
  return v.ok() && *v;
}
inline int64_t IntFlag(Command& c, const char* name) {
  auto v = c.Flags().GetInt64(name);
  return v.ok() ? *v : 0;
}

inline Result<std::string> Cwd() { return pathx::Abs("."); }
// The folder a command was given, else the current one.
inline Result<std::string> GivenOrCwd(const std::optional<std::string>& given) {
  if (given) return *given;
  auto cwd = Cwd();
  if (!cwd.ok()) return Errorf("getwd: {}", cwd.error());
  return cwd;
}

// The subcommands defined outside the group's own source.
std::unique_ptr<Command> NewParseCmd();
std::unique_ptr<Command> NewValidateCmd();
std::unique_ptr<Command> NewStatusCmd();
std::unique_ptr<Command> NewKanbanCmd();
std::unique_ptr<Command> NewCreateCmd();
// `plan check` when check is true, else `plan uncheck`.
std::unique_ptr<Command> NewCheckCmd(bool check);
std::unique_ptr<Command> NewAddPhaseCmd();
std::unique_ptr<Command> NewListCmd();
std::unique_ptr<Command> NewShowCmd();
std::unique_ptr<Command> NewUpdateCmd();
std::unique_ptr<Command> NewPhaseCmd();
std::unique_ptr<Command> NewCloseCmd();
std::unique_ptr<Command> NewArchiveCmd();

}  // namespace zv::plancmd::detail

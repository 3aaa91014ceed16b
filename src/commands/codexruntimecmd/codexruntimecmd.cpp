/*
 * Builds the `codex-agent-runtime` command with its three subcommands and turns their flags into
 * calls on the codexruntime adapter. The top command attaches its children in a prepare callback.
 * The serving subcommand fills a ServeOptions and then either lists agents or runs the server on
 * the process's own streams. The registering and removing subcommands share one builder: the
 * adapter hands back a Registration, which RenderRegisterResult prints as a JSON envelope or as
 * text. A warning about the zv on PATH is added to that result before it is rendered, so both
 * output forms carry it.
 */
#include "commands/codexruntimecmd/codexruntimecmd.h"

#include <fmt/format.h>
#include <unistd.h>

#include "adapters/codexruntime/discovery.h"
#include "adapters/codexruntime/server.h"
#include "base/json/json.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/diagnostic.h"
#include "cli/render/envelope.h"
#include "platform/procx/procx.h"

namespace zv::codexruntimecmd {
namespace {

using cmdtree::Command;

// Shared by serve and both registration commands, so the flag reads the same in each help text.
constexpr const char* kCodexHomeUsage = "Override $CODEX_HOME (defaults to ~/.codex)";

// The registration names the bare `zv`, which Codex finds on its PATH; say
// so when that would not start this program.
void WarnAboutPathZv(std::vector<std::string>& warnings) {
  auto found = procx::LookPath("zv");
  // With nothing on PATH there is no file to compare, so this warning ends the check.
  if (!found.ok()) {
    warnings.push_back(
        "no zv on PATH: Codex starts the runtime as `zv codex-agent-runtime serve`, so put zv on "
        "the PATH Codex runs with");
    return;
  }
  // On Linux this link names the running binary. readlink adds no terminator, so one byte is held
  // back: at most 4095 bytes are read, and self[n] stays inside the array even when n is 4095.
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // If the link cannot be read the comparison is impossible, and the check stays silent rather
  // than warn on a guess.
  if (n <= 0) return;
  self[n] = '\0';
  char resolved[4096];
  // PATH may reach zv through a symlink while the /proc link names the final file. Without
  // resolving, a link that leads to this very binary would be reported as another program.
  if (!::realpath(found->c_str(), resolved)) return;
  if (std::string(resolved) != std::string(self)) {
    // The message shows the path as PATH lookup found it, not the resolved one, so the user sees
    // the entry that has to change.
    warnings.push_back(fmt::format(
        "zv on PATH is {}, not this program ({}): Codex will start that one as the runtime",
        *found, self));
  }
}

// Formerly newServeCmd.
std::unique_ptr<Command> NewServeCmd() {
  auto cmd = std::make_unique<Command>("serve", "Run the Codex agent MCP server over stdio");
  cmd->Args = cmdtree::NoArgs();
  flags::RegisterUniversal(*cmd);
  cmd->Flags().String("codex-home", "", "", kCodexHomeUsage);
  cmd->Flags().String("plugin-root", "", "",
                      "Override $ZOLVANE_PLUGIN_DIR (defaults to ~/.claude/plugins)");
  cmd->Flags().Bool("list-only", "", false, "Print discovered agents and exit without serving MCP");
  help::HelpSpec spec;
  spec.Details =
      "Run the Codex agent MCP server over stdio, exposing discovered agents as MCP tools. Agents "
      "come from three sources: the single nearest <project>/.codex/agents at or above the "
      "working directory, served only when Codex trusts that project or its repository root; the "
      "Codex home agents/ directory; and kit staging under the plugin root. A project agent "
      "replaces a user agent with the same name. Use --list-only to enumerate agents without "
      "starting the server.";
  spec.Examples = {"zv codex-agent-runtime serve", "zv codex-agent-runtime serve --list-only",
                   "zv codex-agent-runtime serve --list-only --json"};
  spec.Effects =
      "Runs a long-running MCP stdio server. Each served tool launches a codex exec agent that "
      "may write the workspace according to that agent's sandbox policy.";
  spec.Output =
      "Serves MCP JSON-RPC protocol over stdio until interrupted. --list-only instead prints the "
      "discovered agents and exits.";
  help::AgentContract contract;
  // Serving counts as mutating because the agents it launches may write the workspace.
  contract.Mutates = true;
  spec.Agent = contract;
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    codexruntime::ServeOptions opts;
    // Both directories are passed on as read, empty when the flag is not given. The defaults named
    // in the usage texts are not applied here.
    ZV_ASSIGN_OR_RETURN(opts.CodexHome, c.Flags().GetString("codex-home"));
    ZV_ASSIGN_OR_RETURN(opts.PluginRoot, c.Flags().GetString("plugin-root"));
    ZV_ASSIGN_OR_RETURN(bool list_only, c.Flags().GetBool("list-only"));
    opts.Stdout = &c.OutOrStdout();
    opts.Stderr = &c.ErrOrStderr();
    ctx::Context ctx = c.Context();
    if (list_only) {
      // The choice is not stored in opts; calling Serve instead of RunServer is what makes the
      // difference. Serve reports a finished listing through a sentinel error, which becomes
      // success here, while other errors pass through.
      Error e = codexruntime::Serve(ctx, opts);
      if (errors::Is(e, codexruntime::ErrListOnlyComplete())) return {};
      return e;
    }
    // The protocol runs over this process's own standard streams.
    Error e = codexruntime::RunServer(ctx, opts, STDIN_FILENO, io::Stdout());
    // An error that comes back once the context is done belongs to the shutdown, so the command
    // ends with success. An error under a live context is returned as a failure.
    if (e && ctx.Done()) return {};
    return e;
  };
  return cmd;
}

// One builder makes both commands, since they differ only in their texts and in the adapter call.
// reg is fixed when the command is built, and the Run callback keeps its own copy of it.
std::unique_ptr<Command> NewRegistrationCmd(bool reg) {
  const char* name = reg ? "register" : "unregister";
  auto cmd = std::make_unique<Command>(
      name, reg ? "Idempotently register zv-agent-runtime in ~/.codex/config.toml"
                : "Idempotently remove zv-agent-runtime from ~/.codex/config.toml");
  cmd->Args = cmdtree::NoArgs();
  flags::RegisterUniversal(*cmd);
  cmd->Flags().String("codex-home", "", "", kCodexHomeUsage);
  help::HelpSpec spec;
  spec.Details = reg ? "Idempotently register zv-agent-runtime in ~/.codex/config.toml so Codex "
                       "discovers the runtime on startup."
                     : "Idempotently remove zv-agent-runtime from ~/.codex/config.toml. Exits 0 "
                       "if already absent.";
  // Captured by value below, because the callback runs after this function has returned. The same
  // word also goes to the renderer, which relies on its exact spelling.
  const std::string op = name;
  spec.Examples = {"zv codex-agent-runtime " + op,
                   "zv codex-agent-runtime " + op + " --codex-home ~/.codex",
                   "zv codex-agent-runtime " + op + " --json"};
  spec.Effects = reg ? "Writes or updates [mcp_servers.zv-agent-runtime] in ~/.codex/config.toml."
                     : "Removes [mcp_servers.zv-agent-runtime] from ~/.codex/config.toml.";
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Run = [reg, op](Command& c, const std::vector<std::string>&) -> Error {
    ZV_ASSIGN_OR_RETURN(std::string home, c.Flags().GetString("codex-home"));
    // Both calls give the same result type, so the error check and the rendering after them serve
    // either direction.
    Result<codexruntime::Registration> res = reg ? codexruntime::Register(c.Context(), home)
                                                 : codexruntime::Unregister(c.Context(), home);
    if (!res.ok()) return res.error();
    // Only a registration makes Codex start zv, so removal skips the check. It appends to the
    // result's own list and must therefore come before the rendering.
    if (reg) WarnAboutPathZv(res->Warnings);
    return RenderRegisterResult(c.OutOrStdout(), c.ErrOrStderr(), flags::FromCmd(c).Normalize(),
                                *res, op);
  };
  return cmd;
}

}  // namespace

// op has to be exactly "register" or "unregister": it is the suffix of the envelope name, appears
// in the output and selects the status word.
Status RenderRegisterResult(io::Writer& out, io::Writer& err, const flags::UniversalFlags& uf,
                            const codexruntime::Registration& res, const std::string& op) {
  if (uf.JSON) {
    json::Object data;
    data.Set("config_path", json::Value(res.ConfigPath));
    data.Set("changed", json::Value(res.Changed));
    data.Set("server_name", json::Value(res.ServerName));
    // The path, changed flag and server name are set unconditionally, but command, args and
    // warnings are left out when empty. A reader of the JSON has to take a missing key as none.
    if (!res.Command.empty()) data.Set("command", json::Value(res.Command));
    if (!res.Args.empty()) {
      json::Array args;
      for (const std::string& a : res.Args) args.emplace_back(a);
      data.Set("args", json::Value(std::move(args)));
    }
    if (!res.Warnings.empty()) {
      json::Array w;
      for (const std::string& s : res.Warnings) w.emplace_back(s);
      data.Set("warnings", json::Value(std::move(w)));
    }
    data.Set("op", json::Value(op));
    return render::WriteJSONEnvelope(out, "codex_agent_runtime." + op, json::Value(std::move(data)));
  }
  // In text mode the warnings go to the error writer, so the output writer carries just the result
  // line.
  for (const std::string& w : res.Warnings)
    render::WriteDiagnostic(err, uf, "The Codex runtime configuration needs attention.", w, "");
  // An unchanged file wins over op: a repeated register prints "[OK] no-op zv-agent-runtime in
  // <path> (register)", and the word in parentheses tells which command ran.
  const char* status = !res.Changed ? "no-op" : (op == "register" ? "registered" : "unregistered");
  return out.Write(fmt::format("[OK] {} zv-agent-runtime in {} ({})\n", status, res.ConfigPath, op));
}

std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("codex-agent-runtime", "Codex agent MCP dispatch runtime");
  // The children and the help are set up inside the callback, so the command returned by NewCmd
  // has no subcommands until the callback has run.
  cmd->SetPrepare([](Command& self) {
    flags::RegisterUniversal(self);
    self.AddCommand(NewServeCmd());
    self.AddCommand(NewRegistrationCmd(true));
    self.AddCommand(NewRegistrationCmd(false));
    help::HelpSpec spec;
    spec.Details =
        "Codex agent MCP dispatch runtime. Registers discovered agents as MCP tools over stdio.";
    spec.Examples = {"zv codex-agent-runtime serve", "zv codex-agent-runtime register",
                     "zv codex-agent-runtime unregister"};
    help::ConfigureHelp(&self, std::move(spec));
  });
  return cmd;
}

}  // namespace zv::codexruntimecmd

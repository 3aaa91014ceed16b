/*
 * Holds what the mcp subcommands share: finding the config files, choosing the one to write, and
 * printing results. The group's persistent flags fill one options record, which each subcommand
 * reads when it runs to discover servers or resolve a write target. Results are view models that
 * supply a themed text, used for both plain and pretty output, and go to the renderer through
 * Render.
 */
#include <fmt/format.h>

#include <cstdlib>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/mcpcmd/internal.h"
#include "commands/mcpcmd/mcpcmd.h"
#include "platform/env/env.h"
#include "platform/fsutil/links.h"

namespace zv::mcpcmd {

Error CommandError(int code, const Error& err) { return err.WithExitCode(code); }

Result<std::vector<mcpdiscovery::Source>> DefaultSources(const SourceOptions& opts) {
  return mcpdiscovery::DefaultSources(opts.claudeHome, opts.cwd);
}

Result<std::vector<mcpdiscovery::ServerEntry>> Discover(const SourceOptions& opts) {
  ZV_ASSIGN_OR_RETURN(auto sources, DefaultSources(opts));
  return mcpdiscovery::Discover(sources);
}

Result<std::string> ResolveWriteSource(const SourceOptions& opts, const std::string& source_flag) {
  ZV_ASSIGN_OR_RETURN(auto sources, DefaultSources(opts));
  if (!source_flag.empty()) {
    // Claude Code rewrites its own state file all the time; zv only reads it.
    for (const mcpdiscovery::Source& s : sources) {
      // Compared as paths, not as text, so another spelling of the state file's path can be
      // recognised too.
      if (s.ReadOnly && fsutil::SamePath(s.Path, source_flag)) {
        return Error::New(fmt::format(
            "{} is Claude Code's own state file and zv only reads it; change its servers with claude mcp",
            source_flag));
      }
    }
    // An explicit path is returned as given, even when it is not among the discovered sources.
    return source_flag;
  }
  if (sources.empty()) return Error::New("mcp source resolution returned no sources");
  // Searches from the end, so the last writable claude source is the default. The flag help
  // promises the project .mcp.json, which holds as long as that source comes after the user ones.
  for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
    if (it->Harness == "claude" && !it->ReadOnly) return it->Path;
  }
  return Error::New("mcp source resolution returned no sources");
}

// With home /home/u, /home/u/x.json becomes ~/x.json. Home itself and paths outside it stay
// unchanged.
std::string ShortPath(const std::string& path) {
  const std::string home = env::UserHome();
  if (home.empty()) return path;
  auto rel = pathx::Rel(home, path);
  // Tests for "../" with its slash, so an entry in home whose name merely starts with two dots is
  // still shortened.
  if (!rel.ok() || rel.value() == "." || rel.value() == ".." ||
      strutil::HasPrefix(rel.value(), "../") || pathx::IsAbs(rel.value()))
    return path;
  return "~/" + rel.value();
}

std::string List(const std::vector<std::string>& items) {
  return "[" + strutil::Join(items, " ") + "]";
}

Error TextVM::ToPlain(io::Writer& out) const { return ToPretty(out, term::NoColorTheme()); }

Error TextVM::ToPretty(io::Writer& out, const term::Theme& theme) const {
  // The whole text is built before anything is written, so a failing Text leaves no partial
  // output.
  ZV_ASSIGN_OR_RETURN(std::string text, Text(theme));
  return out.Write(text);
}

Error Render(cmdtree::Command& cmd, const render::ViewModel& vm) {
  flags::UniversalFlags uf = flags::FromCmd(cmd).Normalize();
  auto r = render::NewFromEnv(cmd.OutOrStdout(), cmd.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  return r->Render(vm);
}

std::unique_ptr<cmdtree::Command> NewCmd() {
  auto cmd = std::make_unique<cmdtree::Command>("mcp", "Inspect local MCP server configuration");
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  // One record for all six subcommands; the tree lives for the whole run.
  auto opts = std::make_shared<SourceOptions>();
  // The lambda's copy of the pointer keeps the record alive until the flags are bound to its
  // fields. The subcommands get the same pointer, so they see the parsed values when they run.
  cmd->SetPrepare([opts](cmdtree::Command& self) {
    flags::RegisterUniversal(self);
    self.PersistentFlags().StringVar(&opts->claudeHome, "claude-home", "", "",
                                     "Claude home override; defaults to ZOLVANE_CLAUDE_HOME or ~/.claude");
    self.PersistentFlags().StringVar(&opts->cwd, "cwd", "", "",
                                     "Project directory override; defaults to current working directory");
    self.AddCommand(NewListCmd(opts));
    self.AddCommand(NewShowCmd(opts));
    self.AddCommand(NewAddCmd(opts));
    self.AddCommand(NewRemoveCmd(opts));
    self.AddCommand(NewLinkCmd(opts));
    self.AddCommand(NewVerifyCmd(opts));
    help::HelpSpec spec;
    spec.Details =
        "Reads Claude-style MCP server config from user settings, user .mcp.json, and project "
        ".mcp.json. Env values are redacted at parse time.";
    spec.Examples = {"zv mcp list", "zv mcp show memory",
                     "zv mcp add memory --command npx --arg -y --arg @modelcontextprotocol/server-memory"};
    help::ConfigureHelp(&self, std::move(spec));
  });
  return cmd;
}

}  // namespace zv::mcpcmd

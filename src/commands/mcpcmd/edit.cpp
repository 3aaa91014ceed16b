// mcp list, show, add and remove.

#include <fmt/format.h>

#include <istream>
#include <map>
#include <optional>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/mcpcmd/internal.h"
#include "install/harnessconfig/harnessconfig.h"
#include "install/mcpcatalog/mcpcatalog.h"

namespace zv::mcpcmd {
namespace {

using cmdtree::Command;
using mcpdiscovery::ServerEntry;

// Both output forms come from one server list. An empty one prints a sentence as text, but in JSON
// stays a normal result with a total of 0.
class ListVM : public TextVM {
 public:
  explicit ListVM(std::vector<ServerEntry> servers) : servers_(std::move(servers)) {}
  Result<json::Value> ToJSON() const override {
    json::Object data;
    data.Set("servers", mcpdiscovery::EntriesJSON(servers_));
    data.Set("total", static_cast<int64_t>(servers_.size()));
    return render::WrapJSON("mcp.list", json::Value(std::move(data))).ToValue();
  }

 protected:
  Result<std::string> Text(const term::Theme& theme) const override {
    if (servers_.empty()) return theme.Marker("info") + " No MCP servers found.\n";
    std::string out = fmt::format("{} MCP servers ({})\n", theme.Marker("info"), servers_.size());
    for (const ServerEntry& s : servers_) {
      // The widths are minimums: a name longer than 24 characters pushes the later columns to the
      // right and is not cut.
      out += fmt::format("{:<24} {:<14} {}\n", s.Name, s.SourceDescription, ShortPath(s.Source));
    }
    return out;
  }

 private:
  std::vector<ServerEntry> servers_;
};

class ShowVM : public TextVM {
 public:
  explicit ShowVM(ServerEntry s) : server_(std::move(s)) {}
  Result<json::Value> ToJSON() const override {
    json::Object data;
    data.Set("server", server_.ToJSON());
    return render::WrapJSON("mcp.show", json::Value(std::move(data))).ToValue();
  }

 protected:
  Result<std::string> Text(const term::Theme& theme) const override {
    // Guards the text form alone; ToJSON writes the entry without this check.
    if (server_.Name.empty()) return Error::New("empty MCP server");
    // Prints the names of the env variables and no values, as the command's help promises.
    return fmt::format("{} {}\nCommand: {}\nArgs: {}\nEnv keys: {}\nSource: {} ({})\n",
                       theme.Marker("info"), server_.Name, server_.Command, List(server_.Args),
                       List(server_.EnvKeys), ShortPath(server_.Source), server_.SourceDescription);
  }

 private:
  ServerEntry server_;
};

// The result of add and remove: the file and the server as the editor
// reports it.
class EditVM : public TextVM {
 public:
  // kind labels the JSON envelope, mcp.add or mcp.remove. The text form doesn't use it and says
  // changed or unchanged for both commands.
  EditVM(std::string kind, bool changed, std::string path, ServerEntry server)
      : kind_(std::move(kind)), changed_(changed), path_(std::move(path)), server_(std::move(server)) {}
  Result<json::Value> ToJSON() const override {
    json::Object data;
    data.Set("changed", changed_);
    data.Set("path", path_);
    data.Set("server", server_.ToJSON());
    return render::WrapJSON(kind_, json::Value(std::move(data))).ToValue();
  }

 protected:
  Result<std::string> Text(const term::Theme& theme) const override {
    return fmt::format("{} MCP server {}: {}\nPath: {}\nCommand: {}\nArgs: {}\nEnv keys: {}\n",
                       theme.Marker("info"), changed_ ? "changed" : "unchanged", server_.Name,
                       ShortPath(path_), server_.Command, List(server_.Args),
                       List(server_.EnvKeys));
  }

 private:
  std::string kind_;
  bool changed_;
  std::string path_;
  ServerEntry server_;
};

// Gives the editor's outcome the same shape as a discovered server, so EditVM can use the entry's
// own JSON form. The source is the edited file, and SourceDescription keeps its default because
// the outcome isn't asked for one.
ServerEntry FromSummary(const harnessconfig::ApplyOutcome& out) {
  ServerEntry e;
  e.Name = out.Server.Name;
  e.Command = out.Server.Command;
  e.Args = out.Server.Args;
  e.EnvKeys = out.Server.EnvKeys;
  e.Source = out.Path;
  return e;
}

// KEY=VALUE items; a later key replaces an earlier one.
Result<std::map<std::string, std::string>> ParseEnvFlags(const std::vector<std::string>& items) {
  std::map<std::string, std::string> env;
  for (const std::string& item : items) {
    // Splits at the first '=', so URL=a=b gives key URL with value a=b, and KEY= gives an empty
    // value.
    size_t eq = item.find('=');
    // Refuses a missing '=' and a blank key, such as =x. The message leaves out the item itself,
    // so a secret typed in the wrong form isn't echoed.
    if (eq == std::string::npos || strutil::TrimSpace(item.substr(0, eq)).empty())
      return CommandError(1, Error::New("env flags must use KEY=VALUE"));
    // Trimming is used just for the blank test; the key is stored with the spaces it was given.
    env[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return env;
}

// Asks before a catalog server is added: it runs an outside party's package
// and may cost money. --yes and --no-interactive (or their variables) are
// the consent; --json alone is not.
Error ConfirmKnownServerAdd(Command& cmd, const mcpcatalog::Entry& entry) {
  flags::UniversalFlags uf = flags::FromCmd(cmd);
  if (uf.Yes || uf.NoInteractive) return {};
  // The prompt goes to the error stream, which keeps standard output free for the result, JSON
  // included.
  if (Error e = cmd.ErrOrStderr().Write(mcpcatalog::ConfirmPrompt(entry))) return CommandError(1, e);
  std::string line;
  // End of input also makes getline fail, but without setting bad. The answer is then empty and
  // falls through to the refusal with code 3, while a broken stream gives code 1.
  if (!std::getline(io::Stdin(), line) && io::Stdin().bad())
    return CommandError(1, Errorf("mcp add: read confirmation: {}", Error::New("input stream failed")));
  // Case and surrounding spaces don't matter, so " YES " is accepted. Pressing Enter alone counts
  // as no.
  std::string answer = strutil::ToLower(strutil::TrimSpace(line));
  if (answer == "y" || answer == "yes") return {};
  return CommandError(3, Error::New("mcp add: operation not confirmed"));
}

// Shared by add and remove so that both edit with the same file format and backup kind.
harnessconfig::Source EditSource(const std::string& path, const std::string& home) {
  harnessconfig::Source src;
  src.Path = path;
  src.Format = harnessconfig::FormatClaudeJSON;
  src.Home = home;
  src.BackupKind = "mcp-json";
  return src;
}

help::HelpSpec Spec(std::string details, std::vector<std::string> examples, std::string effects) {
  help::HelpSpec s;
  s.Details = std::move(details);
  s.Examples = std::move(examples);
  s.Effects = std::move(effects);
  return s;
}

// Sets up what the four commands here have in common; each builder then adds its arguments, own
// flags, Run and help.
std::unique_ptr<Command> NewCommand(const char* use, const char* summary) {
  auto cmd = std::make_unique<Command>(use, summary);
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  flags::RegisterUniversal(*cmd);
  return cmd;
}

}  // namespace

std::unique_ptr<Command> NewListCmd(std::shared_ptr<SourceOptions> opts) {
  auto cmd = NewCommand("list", "List discovered MCP servers");
  cmd->Args = cmdtree::NoArgs();
  // The options are read inside Run, not while building, because the flags that fill them are
  // parsed after the tree is set up.
  cmd->Run = [opts](Command& c, const std::vector<std::string>&) -> Error {
    auto servers = Discover(*opts);
    if (!servers.ok()) return CommandError(1, servers.error());
    return Render(c, ListVM(std::move(servers).value()));
  };
  help::ConfigureHelp(cmd.get(),
                      Spec("Lists merged MCP servers from Claude user settings, Claude user "
                           ".mcp.json, and project .mcp.json.",
                           {"zv mcp list", "zv mcp list --json"},
                           "Read-only. Reads MCP configuration files."));
  return cmd;
}

std::unique_ptr<Command> NewShowCmd(std::shared_ptr<SourceOptions> opts) {
  auto cmd = NewCommand("show <name>", "Show one discovered MCP server");
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->Run = [opts](Command& c, const std::vector<std::string>& args) -> Error {
    auto servers = Discover(*opts);
    if (!servers.ok()) return CommandError(1, servers.error());
    for (const ServerEntry& s : servers.value()) {
      // Names must match exactly, case included, and the first match is shown. ShowVM takes its
      // own copy, so it doesn't depend on the local list.
      if (s.Name == args[0]) return Render(c, ShowVM(s));
    }
    // Code 5 separates an unknown name from a failed discovery, which gives 1; the help's exit
    // codes list both.
    return CommandError(5, Error::New(fmt::format("mcp server {} not found", strutil::Quote(args[0]))));
  };
  help::HelpSpec spec = Spec("Shows one MCP server with args and env key names. Env values are never displayed.",
                             {"zv mcp show memory", "zv mcp show memory --json"},
                             "Read-only. Reads MCP configuration files.");
  spec.ExitCodes = {{0, "success"}, {1, "command failure"}, {2, "invalid flags or arguments"},
                    {5, "MCP server not found"}};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

std::unique_ptr<Command> NewAddCmd(std::shared_ptr<SourceOptions> opts) {
  auto cmd = NewCommand("add <name>", "Add or update an MCP server");
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->Flags().String("command", "", "", "Server command to execute");
  cmd->Flags().StringArray("arg", "", {}, "Server argument; repeat to preserve order");
  cmd->Flags().StringArray("env", "", {},
                           "Server env assignment KEY=VALUE; values are written but never displayed");
  cmd->Flags().String("source", "", "", "MCP config path to edit; defaults to project .mcp.json");
  cmd->Run = [opts](Command& c, const std::vector<std::string>& args) -> Error {
    const cmdtree::FlagSet& fs = c.Flags();
    harnessconfig::MCPServerWrite write;
    write.Name = args[0];
    // Env values are collected before the two ways of adding part, so they apply to a catalog
    // server as well as a manual one.
    if (fs.Changed("env")) {
      auto env = ParseEnvFlags(fs.GetStringArray("env").value_or({}));
      // ParseEnvFlags has already set the exit code, so its error is returned without wrapping.
      if (!env.ok()) return env.error();
      write.Env = std::move(env).value();
    }
    // The presence of --command decides the path: without it the name must be in the catalog,
    // which supplies command and arguments; with it the name is free and no question is asked.
    if (!fs.Changed("command")) {
      mcpcatalog::Entry entry;
      if (!mcpcatalog::Lookup(args[0], &entry)) {
        return CommandError(
            1, Error::New(fmt::format(
                   "mcp add: {} is not a known server; pass --command for a manual entry or use one of: {}",
                   strutil::Quote(args[0]), strutil::Join(mcpcatalog::Names(), ", "))));
      }
      // Asked before the target is resolved or anything is written, so a refusal leaves the config
      // file as it was.
      if (Error e = ConfirmKnownServerAdd(c, entry)) return e;
      write.Command = entry.Command;
      write.Args = entry.Args;
    } else {
      write.Command = fs.GetString("command").value_or("");
      write.Args = fs.GetStringArray("arg").value_or({});
    }
    // With --source the file is used as given; without it the project default applies. The state
    // file that zv just reads is refused here, before the editor is called.
    auto path = ResolveWriteSource(*opts, fs.GetString("source").value_or(""));
    if (!path.ok()) return CommandError(1, path.error());
    auto home = harnessconfig::ResolveZolvaneHome("");
    if (!home.ok()) return CommandError(1, home.error());
    auto out = harnessconfig::UpsertClaudeMCPServer(EditSource(path.value(), home.value()), write);
    if (!out.ok()) return CommandError(1, out.error());
    // A write that changes nothing is still a success: the outcome's Changed flag becomes the word
    // unchanged in the text and false in the JSON.
    return Render(c, EditVM("mcp.add", out->Changed, out->Path, FromSummary(out.value())));
  };
  // The names come from the catalog when the command is built, so the help and the unknown-server
  // error list the same servers.
  help::HelpSpec spec = Spec(
      "Writes one MCP server entry to a selected Claude-style MCP config file. Known catalog servers: " +
          strutil::Join(mcpcatalog::Names(), ", ") + ".",
      {"zv mcp add memory --command npx --arg -y --arg @modelcontextprotocol/server-memory",
       "zv mcp add db --command node --arg server.js --env MCP_ENV_ONE=value --source .mcp.json"},
      "Writes the selected MCP JSON file (defaults to project .mcp.json).");
  // Code 3 is the one ConfirmKnownServerAdd returns when the user doesn't agree.
  spec.ExitCodes = {{0, "success"}, {1, "command failure"}, {2, "invalid flags or arguments"},
                    {3, "write not confirmed"}};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

std::unique_ptr<Command> NewRemoveCmd(std::shared_ptr<SourceOptions> opts) {
  auto cmd = NewCommand("remove <name>", "Remove an MCP server");
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->Flags().String("source", "", "", "MCP config path to edit; defaults to project .mcp.json");
  cmd->Run = [opts](Command& c, const std::vector<std::string>& args) -> Error {
    // Uses the same target rule as add, so a server added without --source is looked for in the
    // same default file when removed with the same settings.
    auto path = ResolveWriteSource(*opts, c.Flags().GetString("source").value_or(""));
    if (!path.ok()) return CommandError(1, path.error());
    auto home = harnessconfig::ResolveZolvaneHome("");
    if (!home.ok()) return CommandError(1, home.error());
    auto out = harnessconfig::RemoveClaudeMCPServer(EditSource(path.value(), home.value()), args[0]);
    if (!out.ok()) return CommandError(1, out.error());
    ServerEntry server = FromSummary(out.value());
    // The outcome may carry no server name; the requested one is filled in so that the output
    // still says which server was meant.
    if (server.Name.empty()) server.Name = args[0];
    return Render(c, EditVM("mcp.remove", out->Changed, out->Path, std::move(server)));
  };
  help::ConfigureHelp(cmd.get(),
                      Spec("Removes one MCP server entry from a selected Claude-style MCP config file.",
                           {"zv mcp remove memory", "zv mcp remove db --source .mcp.json"},
                           "Writes the selected MCP JSON file."));
  return cmd;
}

}  // namespace zv::mcpcmd

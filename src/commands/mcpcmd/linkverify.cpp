// mcp link and mcp verify.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "adapters/framework/registry.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/diagnostic.h"
#include "cli/render/envelope.h"
#include "commands/mcpcmd/internal.h"
#include "install/mcplink/mcplink.h"
#include "install/mcpverify/mcpverify.h"
#include "platform/env/env.h"

namespace zv::mcpcmd {
namespace {

using cmdtree::Command;
using mcpdiscovery::ServerEntry;

// One result of mcp link, previewed or applied. It holds copies of everything it shows, so JSON
// and text can be drawn after the link step has finished. changed_ and backup_ sit beside the plan
// because an apply reports its own values for them.
class LinkVM : public TextVM {
 public:
  LinkVM(bool dry_run, bool changed, std::string backup, mcplink::Plan plan, flags::UniversalFlags uf)
      : dry_run_(dry_run), changed_(changed), backup_(std::move(backup)), plan_(std::move(plan)), uf_(uf) {}
  Result<json::Value> ToJSON() const override {
    json::Object data;
    data.Set("dryRun", dry_run_);
    // This is the plan's forecast on a dry run and the outcome reported by ApplyCodex on an apply,
    // so read it together with dryRun.
    data.Set("changed", changed_);
    data.Set("target", plan_.Target);
    // Present even when empty, so the set of keys is the same for a dry run and an apply. The text
    // form leaves its Backup line out instead.
    data.Set("backupPath", backup_);
    data.Set("plan", plan_.ToJSON());
    return render::WrapJSON("mcp.link", json::Value(std::move(data))).ToValue();
  }

 protected:
  Result<std::string> Text(const term::Theme& theme) const override {
    std::string out = fmt::format(
        "{} MCP link {}: changed={}\nTarget: {}\nAdds: {} Updates: {} Kept (target-only, not removed): {}\n",
        theme.Marker("info"), dry_run_ ? "dry-run" : "applied", changed_ ? "true" : "false",
        ShortPath(plan_.Target), plan_.Adds.size(), plan_.Updates.size(), plan_.Kept.size());
    if (!plan_.Warnings.empty()) {
      // The diagnostic goes into a string first, which puts it between the counts and the Backup
      // line of the same text. With three warnings its title counts 3 and its detail has them on
      // three lines.
      io::StringWriter w;
      render::WriteDiagnostic(w, uf_,
                              fmt::format("MCP link completed with {} attention item(s).", plan_.Warnings.size()),
                              strutil::Join(plan_.Warnings, "\n"), "");
      out += w.str();
    }
    if (!backup_.empty()) out += "Backup: " + ShortPath(backup_) + "\n";
    return out;
  }

 private:
  bool dry_run_;
  bool changed_;
  std::string backup_;
  mcplink::Plan plan_;
  // Kept because Text is handed only a theme, while the warnings diagnostic needs the universal
  // flags too.
  flags::UniversalFlags uf_;
};

// The verdicts of one mcp verify run, in the order the servers were checked. Run also asks it for
// the failure count after rendering, so the exit code and the printed totals come from the same
// numbers.
class VerifyVM : public TextVM {
 public:
  VerifyVM(std::vector<mcpverify::ServerVerdict> results, std::string timeout)
      : results_(std::move(results)), timeout_(std::move(timeout)) {
    // Counted once here, which is enough because results_ does not change afterwards. Failed()
    // derives the rest: five verdicts with three OK give passed 3 and failed 2.
    for (const auto& r : results_) passed_ += r.OK ? 1 : 0;
  }
  int Failed() const { return static_cast<int>(results_.size()) - passed_; }
  Result<json::Value> ToJSON() const override {
    json::Array rows;
    for (const auto& r : results_) rows.push_back(r.ToJSON());
    json::Object data;
    data.Set("results", json::Value(std::move(rows)));
    data.Set("total", static_cast<int64_t>(results_.size()));
    data.Set("passed", passed_);
    data.Set("failed", Failed());
    data.Set("timeout", timeout_);
    return render::WrapJSON("mcp.verify", json::Value(std::move(data))).ToValue();
  }

 protected:
  Result<std::string> Text(const term::Theme& theme) const override {
    std::string out = fmt::format("{} MCP verify: {} passed, {} failed, timeout={}\n", theme.Marker("info"),
                                  passed_, Failed(), timeout_);
    for (const auto& r : results_) {
      // The name is padded to 24 columns so that messages line up; a longer name is printed whole
      // and pushes its message to the right.
      out += fmt::format("{} {:<24} {} ({}ms)\n", theme.Marker(r.OK ? "ok" : "fail"), r.Server.Name,
                         r.Message, r.DurationMs);
      for (const auto& p : r.Presence) {
        // Shows the variable's name, whether it is present and where that was looked up. The value
        // itself is not printed.
        out += fmt::format("  env {:<24} {} ({})\n", p.Key, p.Present ? "present" : "missing", p.Source);
      }
    }
    return out;
  }

 private:
  std::vector<mcpverify::ServerVerdict> results_;
  std::string timeout_;
  int passed_ = 0;
};

// Where mcp link keeps its backups. With the product home variable set to /data/zv the result is
// /data/zv/backups/mcp-link; with it empty and a home of /home/u it is
// /home/u/.zolvane/backups/mcp-link.
std::string LinkBackupRoot(const std::string& home) {
  std::string trimmed = env::Trimmed(env::kProductHomeVar);
  if (!trimmed.empty()) return pathx::Join({trimmed, "backups", "mcp-link"});
  return pathx::Join({home, ".zolvane", "backups", "mcp-link"});
}

// Turns the flags into a plan in three steps: check --to, gather the servers, settle the target
// file. Every failure comes back as an error, which NewLinkCmd reports with exit code 1. The apply
// step is left to the caller, so dry run and apply share this path.
Result<mcplink::Plan> BuildLinkPlan(const SourceOptions& opts, const cmdtree::FlagSet& fs) {
  std::string to = fs.GetString("to").value_or("");
  if (strutil::TrimSpace(to).empty()) return Error::New("--to is required");
  if (to != "codex") return Error::New(fmt::format("unsupported MCP link target {}", strutil::Quote(to)));
  std::string source = fs.GetString("source").value_or("");
  std::vector<ServerEntry> entries;
  std::string label;
  if (!source.empty()) {
    // With --source, only that one file is read and the group's --claude-home and --cwd play no
    // part in the discovery. The label carries the path, so the plan names the file the user gave.
    mcpdiscovery::Source explicit_source;
    explicit_source.Path = source;
    explicit_source.Description = "explicit mcp source";
    explicit_source.Parse = mcpdiscovery::ParseMCPConfig;
    ZV_ASSIGN_OR_RETURN(entries, mcpdiscovery::Discover({explicit_source}));
    label = source;
  } else {
    // This is the group's own Discover over the default sources, not the mcpdiscovery function
    // called in the other branch.
    ZV_ASSIGN_OR_RETURN(entries, Discover(opts));
    label = "merged MCP discovery sources";
  }
  std::string target = fs.GetString("target").value_or("");
  // An explicit --target wins. Otherwise the path comes from the adapter's capabilities, and a
  // missing adapter or an empty path ends the command, so PlanCodex does not get an empty target
  // from here.
  if (target.empty()) {
    auto adapter = framework::DefaultRegistry().GetAdapter(to);
    if (!adapter) return Error::New(fmt::format("adapter {} is not registered", strutil::Quote(to)));
    target = adapter->Capabilities().MCPConfigPath;
    if (target.empty())
      return Error::New(fmt::format("adapter {} does not expose an MCP config path", strutil::Quote(to)));
  }
  // Needed even when --target is given, since both the plan and the fallback backup folder are
  // built from the home directory.
  const std::string home = env::UserHome();
  if (home.empty())
    return Errorf("resolve home: {}", Error::New("$HOME is not defined"));
  return mcplink::PlanCodex(label, target, home, LinkBackupRoot(home), {}, entries);
}

// A project's .mcp.json comes with the repository: its commands are run
// only when the user names the server or says yes, as Claude Code asks
// before it starts them.
bool NeedsConsent(const ServerEntry& s) {
  // Both tests must hold. A Claude server found in another source, or a server of another harness,
  // is started by an unnamed verify without asking.
  return s.Harness == "claude" && s.SourceDescription == mcpdiscovery::kProjectMCPJSON;
}

}  // namespace

// Builds the command; nothing is read until Run. The closure shares ownership of opts and looks
// into it at run time, so it sees the --claude-home and --cwd values parsed after this function
// returned.
std::unique_ptr<Command> NewLinkCmd(std::shared_ptr<SourceOptions> opts) {
  auto cmd = std::make_unique<Command>("link --to <adapter>", "Mirror MCP servers into another adapter config");
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  cmd->Args = cmdtree::NoArgs();
  flags::RegisterUniversal(*cmd);
  cmd->Flags().String("to", "", "", "Target adapter; currently supports codex");
  cmd->Flags().String("source", "", "",
                      "Source MCP config path; defaults to merged Claude settings/user/project discovery");
  cmd->Flags().String("target", "", "", "Target adapter config path; defaults to adapter capability path");
  cmd->Flags().Bool("apply", "", false, "Apply the planned link; default is dry-run");
  cmd->Flags().Bool("dry-run", "", true, "Preview only; default behavior unless --apply is set");
  cmd->Run = [opts](Command& c, const std::vector<std::string>&) -> Error {
    auto plan = BuildLinkPlan(*opts, c.Flags());
    if (!plan.ok()) return CommandError(1, plan.error());
    const bool apply = c.Flags().GetBool("apply").value_or(false);
    // Starts as the plan's forecast and is replaced by the real outcome once ApplyCodex has run.
    bool changed = plan->Changed;
    std::string backup;
    if (apply) {
      auto applied = mcplink::ApplyCodex(plan.value());
      if (!applied.ok()) return CommandError(1, applied.error());
      changed = applied->Changed;
      backup = applied->BackupPath;
    }
    flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    // The plan is moved away here, so this must stay its last use; changed and backup were copied
    // out before.
    return Render(c, LinkVM(!apply, changed, backup, std::move(plan).value(), uf));
  };
  help::HelpSpec spec;
  spec.Details =
      "Plans or applies a conservative MCP mirror from discovered Claude-style MCP config into an adapter config.";
  spec.Examples = {"zv mcp link --to codex --json", "zv mcp link --to codex --apply",
                   "zv mcp link --to codex --source .mcp.json --target ~/.codex/config.toml"};
  spec.Effects = "Dry-run by default. With --apply, writes the target adapter config after creating a backup.";
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

// Builds the command whose Run picks the servers, starts those it may, renders the verdicts and
// then sets the exit code from the failure count.
std::unique_ptr<Command> NewVerifyCmd(std::shared_ptr<SourceOptions> opts) {
  auto cmd = std::make_unique<Command>("verify [name]", "Verify MCP server stdio handshakes");
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  cmd->Args = cmdtree::MaximumNArgs(1);
  flags::RegisterUniversal(*cmd);
  cmd->Flags().Duration("timeout", "", std::chrono::seconds(3), "MCP initialize timeout");
  cmd->Run = [opts](Command& c, const std::vector<std::string>& args) -> Error {
    auto servers = Discover(*opts);
    if (!servers.ok()) return CommandError(1, servers.error());
    std::vector<ServerEntry> chosen;
    if (!args.empty()) {
      // The first entry with the name wins and the search stops, so a duplicate further down the
      // discovery order is not started. No match gives exit code 5.
      for (const ServerEntry& s : servers.value()) {
        if (s.Name == args[0]) {
          chosen.push_back(s);
          break;
        }
      }
      if (chosen.empty())
        return CommandError(5, Error::New(fmt::format("mcp server {} not found", strutil::Quote(args[0]))));
    } else {
      chosen = servers.value();
    }
    auto timeout = c.Flags().GetDuration("timeout").value_or(std::chrono::seconds(3));
    // Zero or a negative duration falls back to three seconds. The header of the output shows this
    // effective value, not the one typed.
    if (timeout <= std::chrono::nanoseconds(0)) timeout = std::chrono::seconds(3);
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    // Naming a server counts as consent for that server, and --yes as consent for the whole list.
    const bool consent = !args.empty() || flags::FromCmd(c).Yes;
    std::vector<mcpverify::ServerVerdict> results;
    for (const ServerEntry& s : chosen) {
      if (!consent && NeedsConsent(s)) {
        // A server held back still gets a row, so the user sees that it was skipped and how to run
        // it. The remaining servers are checked as usual.
        mcpverify::ServerVerdict r;
        r.Server = s;
        r.Status = "failed";
        r.Message = "not started: project server; name it (zv mcp verify " + s.Name + ") to run its command";
        results.push_back(std::move(r));
        continue;
      }
      results.push_back(mcpverify::Verify(c.Context(), ms, s));
    }
    VerifyVM vm(std::move(results), timefmt::FormatDuration(timeout));
    // Rendered before the exit code is decided, so the rows are visible even when servers failed.
    // A rendering error is returned first. With no servers discovered the count is 0 and the
    // command succeeds.
    if (Error e = Render(c, vm)) return e;
    if (vm.Failed() > 0) return CommandError(1, Error::New("one or more MCP servers failed verification"));
    return {};
  };
  help::HelpSpec spec;
  spec.Details =
      "Starts one or more discovered MCP servers and requires an MCP initialize response within the timeout.";
  spec.Examples = {"zv mcp verify memory", "zv mcp verify dataforseo --timeout 30s --json"};
  spec.Effects = "Read-only. Executes configured MCP server commands and sends MCP initialize only.";
  spec.ExitCodes = {{0, "success (all checked servers verified ok)"},
                    {1, "one or more MCP servers failed verification or command failure"},
                    {2, "invalid flags or arguments"},
                    {5, "named MCP server not found"}};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace zv::mcpcmd

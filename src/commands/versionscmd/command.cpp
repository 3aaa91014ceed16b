#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/diagnostic.h"
#include "commands/versionscmd/versionscmd.h"

namespace zv::versionscmd {

namespace {

using cmdtree::Command;

help::HelpSpec Spec() {
  help::HelpSpec s;
  s.Details =
      "Show the current zv binary version alongside every installed kit destination and "
      "installed skill. One row per destination (runtime, scope, delivery mode). Human output "
      "labels source version, recorded registry release, and available registry release "
      "separately, plus destination, health, check/version state, compatibility, and channel "
      "source. --local-only uses only local install evidence and never writes the registry cache. "
      "Latest kit versions come from authenticated ResolveRuntimeManifest (metadata-only). "
      "Cache/source trees are not installed kits. Data schema_version is 2; the envelope schema "
      "stays 1.";
  s.Examples = {"zv versions", "zv versions --local-only", "zv versions --json",
                "zv versions --cache-ttl 30m"};
  s.Effects =
      "Read-only. --local-only makes zero network requests and writes no cache. Default mode may "
      "query signed binary check and authenticated registry metadata.";
  s.ExitCodes = std::vector<help::ExitCode>{
      {0, "success"},
      {1, "local enumeration failed (e.g. unreadable install root)"},
      {2, "invalid flags"},
  };
  help::AgentContract a;
  a.Mutates = false;
  a.RiskTier = "read-only";
  a.Network = "conditional";
  a.Auth = "conditional";
  a.LongRunning = false;
  a.InputFraming = "args";
  a.OutputFraming = "json-envelope";
  a.OutputKinds = {"versions"};
  s.Agent = a;
  return s;
}

}  // namespace

std::unique_ptr<Command> NewCmd(const BinaryMeta& meta, versionlookup::InventoryFn inventory) {
  auto cmd = std::make_unique<Command>(
      "versions", "List installed destination versions for zv, kits, and skills");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  flags::RegisterUniversal(*cmd);
  cmdtree::FlagSet& fs = cmd->Flags();
  fs.Bool("local-only", "", false,
          "Skip registry fetch; show only local install evidence (no cache writes)");
  fs.Bool("remote-only", "", false,
          "Reserved for a configured versions registry endpoint; skip local enumeration");
  fs.Duration("cache-ttl", "", std::chrono::hours(1), "Registry cache TTL (e.g. 30m, 2h)");
  cmd->Run = [meta, inventory](Command& c, const std::vector<std::string>&) -> Error {
    const cmdtree::FlagSet& f = c.Flags();
    flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    auto renderer =
        render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    versionlookup::RunOptions o;
    o.Version = meta.Version;
    o.Commit = meta.Commit;
    o.Date = meta.Date;
    o.LocalOnly = f.GetBool("local-only").value_or(false);
    o.RemoteOnly = f.GetBool("remote-only").value_or(false);
    o.CacheTTL = f.GetDuration("cache-ttl").value_or(std::chrono::hours(1));
    if (o.LocalOnly && o.RemoteOnly)
      return render::EmitError(
          renderer.get(), uf.JSON,
          Error::New("versions: --local-only and --remote-only are mutually exclusive")
              .WithExitCode(2));
    o.InstallRoot = versionlookup::ResolveInstallRoot();
    o.Inventory = inventory;
    auto res = versionlookup::RunVersions(c.Context(), o);
    if (!res.ok()) {
      Error err = res.error();
      if (!errors::ExitCode(err)) err = err.WithExitCode(1);
      return render::EmitError(renderer.get(), uf.JSON, err);
    }
    for (const std::string& w : res->Warnings) render::WriteDiagnostic(c.ErrOrStderr(), uf, w, "", "");
    return renderer->Render(VersionsVM(std::move(res->Out)));
  };
  help::ConfigureHelp(cmd.get(), Spec());
  return cmd;
}

}  // namespace zv::versionscmd

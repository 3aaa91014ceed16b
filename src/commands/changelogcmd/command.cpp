/*
 * Lists release notes that match the user's filters and prints them as text or JSON. The command
 * copies its flags into Options, CheckFlags refuses contradictory ones, and Run adds the channel
 * and the cache folder before it calls ListChangelogs. Only a list whose status is current reaches
 * ViewModel; other outcomes become errors with an exit code. Checking flags first means that a
 * wrong combination costs no config read and no catalog lookup.
 */
#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "commands/changelogcmd/changelogcmd.h"
#include "platform/env/env.h"
#include "platform/versioncmp/versioncmp.h"
#include "state/config/config.h"

namespace zv::changelogcmd {

namespace {

using cmdtree::Command;
using remote_registry::ChangelogListInfo;

// The flag values as typed. An empty string or list stands for a flag that was not given, so
// passing an empty value has the same effect as leaving the flag out.
struct Options {
  std::string channel;
  std::string registryURL;
  std::string version;
  std::string from;
  std::string to;
  std::string kit;
  std::vector<std::string> targets;
  bool sinceCurrent = false;
  bool full = false;
};

// Owns the list, which Run moves in, and passes it on unchanged to the JSON envelope or the shared
// text layout.
class ViewModel : public render::ViewModel {
 public:
  explicit ViewModel(ChangelogListInfo info) : info_(std::move(info)) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("changelog", info_.ToJSON()).ToValue();
  }
  Error ToPlain(io::Writer& out) const override {
    return WriteChangelogText(out, info_, term::NoColorTheme());
  }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override {
    return WriteChangelogText(out, info_, t);
  }

 private:
  ChangelogListInfo info_;
};

// Returns the error with a code attached; it does not end the process.
Error Exit(int code, Error err) { return err.WithExitCode(code); }
Error Usage(std::string text) { return Exit(2, Error::New(std::move(text))); }

// Tells whether the targets leave room for a kit. One value may hold several items, so "cli,kits"
// is split and matches on its second item, while "cli,app" does not match. Items are compared
// exactly, without trimming or case folding.
bool KitScopeTarget(const std::vector<std::string>& targets) {
  for (const std::string& value : targets)
    for (const std::string& item : strutil::Split(value, ","))
      if (item == "kits" || item == "kit" || item == "all") return true;
  return false;
}

// The flag rules, in the order a user meets them.
Error CheckFlags(const Options& o) {
  if (!o.version.empty() && (!o.from.empty() || !o.to.empty() || o.sinceCurrent))
    return Usage("changelog: --version cannot be combined with range filters");
  // The two tests differ when exactly one bound was given, and an open-ended range is refused.
  if (o.from.empty() != o.to.empty())
    return Usage("changelog: --from and --to must be supplied together");
  // Runs before Compare below, so that both bounds are known to be valid versions there. Flags
  // that were not given are passed over.
  for (const std::string* v : {&o.from, &o.to, &o.version})
    if (!v->empty() && !versioncmp::IsValid(*v))
      return Usage("changelog: versions must use semantic version format");
  // Testing one bound is enough, since by now both are set or both are empty. Equal bounds pass
  // and select a single version: 1.2.0 to 1.2.0 compares as 0.
  if (!o.from.empty() && versioncmp::Compare(o.from, o.to) > 0)
    return Usage("changelog: --from must not be newer than --to");
  // A kit without any target is accepted, because Run then makes the kit itself the target.
  if (!o.kit.empty() && !o.targets.empty() && !KitScopeTarget(o.targets))
    return Usage("changelog: --kit requires --target kits or --target all");
  return {};
}

// Returns an empty string when the path or the file cannot be read, so a missing or broken config
// does not stop the command; the channel is then chosen with the running version as the remaining
// hint.
std::string ConfiguredChannel(const std::string& home) {
  auto path = config::ConfigPathForZolvaneHome(home);
  if (!path.ok()) return "";
  auto cfg = config::LoadConfig(*path);
  return cfg.ok() ? cfg->Updates.Channel : "";
}

Error Run(Command& c, const std::string& running, Options o) {
  ZV_TRY_STATUS(CheckFlags(o));
  // Must come after CheckFlags. If the kit were added first, --kit torvik alone would look like a
  // target list without kits and be refused.
  if (!o.kit.empty()) o.targets.push_back(o.kit);
  // Needed for both the configured channel and the cache folder, so an unknown home ends the
  // command here.
  const std::string home = env::ProductHome();
  if (home.empty())
    return Exit(1, Errorf("changelog: resolve home dir: {}",
                          Error::New("user home directory is unknown")));
  std::string channel = o.channel;
  // A channel from the flag wins and is passed on as typed. The config file is read only when the
  // flag is blank.
  if (strutil::TrimSpace(channel).empty())
    channel = remote_registry::ChangelogChannelFor(ConfiguredChannel(home), running);

  remote_registry::ChangelogOptions q;
  q.CurrentVersion = running;
  q.Channel = channel;
  q.BaseURL = o.registryURL;
  q.CacheDir = pathx::Join({home, "cache", "changelog"});
  q.Targets = o.targets;
  q.Version = o.version;
  q.From = o.from;
  q.To = o.to;
  q.SinceCurrent = o.sinceCurrent;
  q.Full = o.full;
  q.ReadOnlyCache = true;
  auto listed = remote_registry::ListChangelogs(c.Context(), q);
  // An error from the call counts as a bad filter, channel or target and exits with 2. A catalog
  // that is not current comes back as a normal result with another status and exits with 1.
  if (!listed.ok()) return Exit(2, listed.error());
  if (listed->Status != "current")
    return Exit(1, Error::New(fmt::format("changelog: {}", listed->Reason)));
  // A list can be current and still lack bodies. With --full that is an error, because the user
  // asked for the text; without it the list is shown as usual.
  if (o.full && listed->Reason == "changelog_body_unavailable")
    return Exit(1, Error::New(
                       "changelog: verified body unavailable for one or more selected entries"));
  flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  auto renderer =
      render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  return renderer->Render(ViewModel(std::move(*listed)));
}

help::HelpSpec Spec() {
  help::HelpSpec s;
  s.Details =
      "Reads signed, public changelog metadata from the Zolvane release domain. Shows CLI, "
      "desktop app, torvik kit, and velcana kit releases.";
  s.Examples = {"zv changelog", "zv changelog --since-current", "zv changelog --target cli --full",
                "zv changelog --kit torvik"};
  s.Effects = "Read-only. Reads verified changelog metadata.";
  s.ExitCodes = std::vector<help::ExitCode>{
      {0, "success"},
      {1, "changelog catalog unavailable, home unknown, or a body failed verification"},
      {2, "invalid flags, channel or target"},
  };
  help::AgentContract a;
  a.Mutates = false;
  a.RiskTier = "read-only";
  a.Network = "always";
  a.LongRunning = false;
  a.InputFraming = "args";
  a.OutputFraming = "json-envelope";
  // Must stay equal to the kind that ViewModel::ToJSON gives its envelope.
  a.OutputKinds = {"changelog"};
  s.Agent = a;
  return s;
}

}  // namespace

Error WriteChangelogText(io::Writer& out, const ChangelogListInfo& info,
                         const term::Theme& theme) {
  const std::string info_mark = theme.Marker("info");
  // The warning comes first, so a reader knows that the list is partial before reading it. The
  // first failed write ends the function.
  if (info.Completeness != "complete")
    ZV_TRY_STATUS(out.Write(
        fmt::format("{} {}\n", theme.Marker("warn"), strutil::TrimSpace(info.Reason))));
  for (const remote_registry::ChangelogReleaseInfo& r : info.Releases) {
    const auto& p = r.PublishedAt;
    // The numbers are padded with zeros, so month 3 and day 7 print as 03-07.
    ZV_TRY_STATUS(out.Write(fmt::format("{} {} ({:04d}-{:02d}-{:02d})\n", info_mark, r.Version,
                                        p.year, p.month, p.day)));
    for (const remote_registry::ChangelogComponentInfo& comp : r.Components) {
      ZV_TRY_STATUS(out.Write(fmt::format("  {}: {}\n", comp.Target, comp.Summary)));
      // The body is trimmed and given one line break, so blank lines at its ends leave no gaps in
      // the list.
      if (!comp.Body.empty())
        ZV_TRY_STATUS(out.Write(std::string(strutil::TrimSpace(comp.Body)) + "\n"));
    }
  }
  // This does not depend on the warning above: a partial list without releases prints both lines.
  if (info.Releases.empty())
    ZV_TRY_STATUS(out.Write(
        fmt::format("{} No changelog entries match the selected filters.\n", info_mark)));
  return {};
}

std::unique_ptr<Command> NewCmd(const std::string& version) {
  const std::string running = strutil::TrimSpace(version).empty() ? "dev" : version;
  auto cmd =
      std::make_unique<Command>("changelog", "Show verified CLI, app, and kit release changelogs");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  flags::RegisterUniversal(*cmd);
  cmdtree::FlagSet& fs = cmd->Flags();
  // The default is empty rather than a channel name, so that Run can tell that the flag was not
  // given and turn to the config.
  fs.String("channel", "", "",
            "Changelog channel (beta, stable, staging; default updates.channel, else this build's "
            "channel)");
  fs.StringSlice("target", "", {},
                 "Filter target: all, cli, app, kits, torvik, or velcana (repeatable)");
  fs.String("kit", "", "", "Filter one public kit: torvik or velcana");
  fs.String("version", "", "", "Show one release version");
  fs.String("from", "", "", "Include versions from this version");
  fs.String("to", "", "", "Include versions through this version");
  fs.Bool("since-current", "", false, "Show releases newer than the current zv binary");
  fs.Bool("full", "", false, "Fetch and print full verified changelog bodies");
  fs.String("registry-url", "", "",
            "Changelog catalog root (default release domain or $ZOLVANE_CHANGELOG_CATALOG_URL)");
  // running is captured by value because the command outlives this call. The flags are read when
  // the command runs, after parsing.
  cmd->Run = [running](Command& c, const std::vector<std::string>&) -> Error {
    const cmdtree::FlagSet& f = c.Flags();
    Options o;
    o.channel = f.GetString("channel").value_or("");
    o.registryURL = f.GetString("registry-url").value_or("");
    o.version = f.GetString("version").value_or("");
    o.from = f.GetString("from").value_or("");
    o.to = f.GetString("to").value_or("");
    o.kit = f.GetString("kit").value_or("");
    o.targets = f.GetStringSlice("target").value_or(std::vector<std::string>{});
    o.sinceCurrent = f.GetBool("since-current").value_or(false);
    o.full = f.GetBool("full").value_or(false);
    return Run(c, running, std::move(o));
  };
  help::ConfigureHelp(cmd.get(), Spec());
  return cmd;
}

}  // namespace zv::changelogcmd

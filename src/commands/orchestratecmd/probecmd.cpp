// The runtime probe command.
#include <chrono>
#include <map>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "commands/orchestratecmd/internal.h"
#include "platform/runtimeprobe/probe.h"

namespace zv::orchestratecmd {

namespace {

constexpr auto kMaxTimeout = std::chrono::seconds(30);

// The --path values as a map from runtime name to executable, split at the
// first "=".
Result<std::map<std::string, std::string>> ExplicitPaths(const std::vector<std::string>& values) {
  std::map<std::string, std::string> out;
  for (const std::string& v : values) {
    size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
      return Error::New("path must use runtime=executable syntax");
    }
    std::string name = v.substr(0, eq);
    if (out.count(name) != 0) return Errorf("duplicate runtime path {}", strutil::Quote(name));
    out[name] = v.substr(eq + 1);
  }
  return out;
}

}  // namespace

void AddProbeCommand(cmdtree::Command& group) {
  auto cmd = std::make_unique<cmdtree::Command>(
      "probe", "Discover installed coding runtimes without inference or authentication");
  cmd->Args = cmdtree::NoArgs();
  help::HelpSpec spec;
  spec.Details =
      "Inspect bounded version/help evidence and cache capability metadata. Installed binaries "
      "and recognized flags do not prove authentication, provider identity, model availability, "
      "or successful execution.";
  spec.Examples = {"zv orchestrate probe --json", "zv orchestrate probe --runtime pi,omp --refresh --json"};
  spec.Effects =
      "Executes version/help only and writes only a disposable, reconstructible metadata cache "
      "under ZOLVANE_HOME/cache. Never installs runtimes or reads credential contents.";
  ConfigureCommand(*cmd, std::move(spec));
  auto& f = cmd->Flags();
  f.StringArray("path", "", {}, "Explicit runtime=executable path (repeatable)");
  f.StringSlice("runtime", "", {}, "Probe only these runtime identifiers");
  f.Bool("refresh", "", false, "Refresh cached help metadata");
  f.Duration("timeout", "", std::chrono::seconds(10), "Maximum duration of each version/help probe");
  cmd->Run = [](cmdtree::Command& c, const std::vector<std::string>&) -> Error {
    return RenderObservation(c, "orchestrate.probe", [&](const std::string& home) -> Result<json::Value> {
      auto timeout = c.Flags().GetDuration("timeout");
      if (!timeout.ok()) return timeout.error();
      if (timeout->count() <= 0 || *timeout > kMaxTimeout) {
        return Error::New("timeout must be greater than zero and at most 30s");
      }
      auto paths = ExplicitPaths(c.Flags().GetStringArray("path").value_or(std::vector<std::string>{}));
      if (!paths.ok()) return paths.error();
      runtimeprobe::Options o;
      o.ExplicitPaths = std::move(*paths);
      o.Runtimes = c.Flags().GetStringSlice("runtime").value_or(std::vector<std::string>{});
      o.Refresh = c.Flags().GetBool("refresh").value_or(false);
      o.Timeout = *timeout;
      o.CacheDir = pathx::Join({home, "cache", "orchestrate", "probe"});
      auto [report, err] = runtimeprobe::Probe(c.Context(), o);
      if (err) return err;
      return runtimeprobe::ReportJSON(report);
    });
  };
  group.AddCommand(std::move(cmd));
}

}  // namespace zv::orchestratecmd

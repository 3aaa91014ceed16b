/*
 * Provides the steps shared by read commands: set-up, rendering, the home check, the failure code
 * and the help contract for streaming, with no state kept between calls.
 */
#include "commands/readframe/readframe.h"

#include "base/io/writer.h"
#include "cli/flags/flags.h"

namespace zv::readframe {

void Silence(cmdtree::Command& cmd) {
  cmd.SilenceUsage = true;
  cmd.SilenceErrors = true;
  flags::RegisterUniversal(cmd);
}

Error Render(cmdtree::Command& c, const render::ViewModel& vm) {
  flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  // Built anew on each call, from flags that are already normalised.
  auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  return r->Render(vm);
}

Result<std::string> Home(std::string home) {
  // Stops here so that no path is built on an empty home.
  if (home.empty()) return Error::New("$HOME is not defined");
  return home;
}

Error Fail(Error err) { return err.WithExitCode(1); }

help::AgentContract TailContract(const char* kind) {
  help::AgentContract agent;
  agent.Mutates = false;
  agent.RiskTier = "read-only";
  agent.Network = "never";
  agent.LongRunning = true;
  agent.InputFraming = "args";
  agent.OutputFraming = "ndjson";
  agent.OutputKinds = {kind};
  return agent;
}

}  // namespace zv::readframe

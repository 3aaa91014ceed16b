/*
 * Turns the universal flags of the running command into the prompt and trace arguments of the
 * shared client opener, and declares the --source flag.
 */
#include "commands/skillscmd/vendra_ref.h"

#include "cli/flags/flags.h"

namespace zv::skillscmd {

Result<std::shared_ptr<skillsource::Provider>> OpenVendra(cmdtree::Command& cmd) {
  const flags::UniversalFlags uf = flags::FromCmd(cmd).Normalize();
  const bool allowPrompt = !uf.JSON && !uf.NoInteractive;
  // Left empty, it means no trace. With NoInteractive alone on, prompts stop but the trace stays.
  vendrasource::TraceFunc trace;
  if (!uf.JSON && !uf.Quiet) trace = skilltransition::VendraTrace(cmd.ErrOrStderr(), uf.Verbose);
  return skilltransition::OpenVendraClient(cmd.ErrOrStderr(), allowPrompt, std::move(trace));
}

void RegisterVendraSourceFlag(cmdtree::Command& cmd) {
  cmd.Flags().String("source", "", std::string(skilltransition::kVendraSource),
                     "Skill source to read from; only vendra is supported");
}

}  // namespace zv::skillscmd

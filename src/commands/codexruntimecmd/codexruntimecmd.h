// `zv codex-agent-runtime`: the command face of the Codex agent runtime.
// `serve` is the MCP server Codex starts (or, with --list-only, the report
// of the agents it would serve); `register` and `unregister` put its entry
// into Codex's config.toml and take it out again.
#pragma once

#include <memory>
#include <string>

#include "adapters/codexruntime/registration.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"

namespace zv::codexruntimecmd {

// The result of register or unregister: the envelope under --json, else
// the warnings as diagnostics and the "[OK]" line.
Status RenderRegisterResult(io::Writer& out, io::Writer& err, const flags::UniversalFlags& uf,
                            const codexruntime::Registration& res, const std::string& op);

std::unique_ptr<cmdtree::Command> NewCmd();

}  // namespace zv::codexruntimecmd

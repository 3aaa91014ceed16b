// The server's registration in a Codex home's config.toml, as the
// codex-runtime command's register and unregister make it: the entry that
// has Codex start `zv codex-agent-runtime serve`, written or taken out
// under the configuration's lock.
#pragma once

#include <string>

#include "adapters/codex/mcpregister.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::codexruntime {

// What the registration wrote is Codex's own record of it.
using Registration = codex::RegisterMCPResult;

// Writes the entry with the default command into codex_home's config.toml
// ("": $CODEX_HOME, else ~/.codex), or leaves a file that holds it already.
Result<Registration> Register(const ctx::Context& ctx, const std::string& codex_home);
// Takes the entry out; an absent entry is success with Changed false.
Result<Registration> Unregister(const ctx::Context& ctx, const std::string& codex_home);

}  // namespace zv::codexruntime

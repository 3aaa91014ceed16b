// `zv secrets remote`: for a machine that must not hold secrets. `login`
// signs it in to the vault service with a device code; `run` has the
// vault's remote MCP endpoint run a program on one of the user's online
// relay devices and prints its redacted output. Both are thin over the
// vault remote client, which owns the sign-in, the renewal and the call.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "secrets/vaultremote/vaultremote.h"

namespace zv::secretscmd {

// Opens the vault remote client from the issuer and vault origin texts
// (empty: the client's defaults), with warnings to the writer given.
using RemoteClientOpener = std::function<Result<vaultremote::Client>(
    const std::string& issuer, const std::string& vault_origin, io::Writer* warnings)>;
// The process-wide opener; tests put one with stand-in servers in its place.
RemoteClientOpener& RemoteClientHook();

// The command error of a failed remote run, with its exit code.
Error RemoteRunFailure(const std::function<Error(int, const Error&)>& fail,
                       const std::string& vault_origin, const Error& err);

std::unique_ptr<cmdtree::Command> NewRemoteCmd();

}  // namespace zv::secretscmd

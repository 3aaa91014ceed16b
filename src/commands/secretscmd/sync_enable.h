// `secrets sync enable`: a fresh enable that creates the vault and hands the
// recovery kit out once, a resumed enable, a re-enable after disable, or a
// change of the --accept-sealed setting alone; and the vault origin rule
// the commands that reach a vault share.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"

namespace zv::secretscmd {

std::unique_ptr<cmdtree::Command> NewSyncEnableCmd();

// The vault origin for a registry: its own for the production and staging
// registries (an override must match it), the override for any other.
Result<std::string> SyncVaultOrigin(std::string_view label, const std::string& registry,
                                    const std::string& override_origin);

}  // namespace zv::secretscmd

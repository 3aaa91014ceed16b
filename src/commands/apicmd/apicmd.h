// zv api: the local API and model-provider proxy server in the foreground
// (start), and the state file through which other processes find it
// (status, stop). The server is state/apiserver; the keys come from the
// user's config.yaml (keys.anthropic, keys.openai) and the token from
// --auth-token (a value or "@file"), ZV_API_TOKEN or api.token.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"

namespace zv::apicmd {

// The api group; version is the program's ("" gives "dev").
std::unique_ptr<cmdtree::Command> NewCmd(std::string_view version = "");

// The first that applies: a raw --auth-token; "@path" reads the file (its
// trailing CR/LF dropped; "read token file %q: %w"); ZV_API_TOKEN; the
// configuration's token.
Result<std::string> ResolveAuthToken(std::string_view flag_value, std::string_view config_token);

}  // namespace zv::apicmd

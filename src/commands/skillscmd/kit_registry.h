// The registry's personal kit calls as the publish, unpublish, restore and
// revisions commands reach them: the engine's registry client behind the
// group's opener, bound to the running command.
#pragma once

#include <string_view>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "commands/skillscmd/vendra_run.h"
#include "kits/personalkitengine/personalkitengine.h"

namespace zv::skillscmd {

using personalkitengine::KitPublishIdempotencyKey;
using personalkitengine::OpenedKitClient;

// The personal kit calls of the opened source; a source without them is
// refused with what (exit 2).
Result<OpenedKitClient> OpenKitClient(cmdtree::Command& cmd, const VendraOpener& opener,
                                      std::string_view what = "the configured Vendra source offers no "
                                                              "personal kit API");

}  // namespace zv::skillscmd

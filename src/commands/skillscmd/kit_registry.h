// The registry's personal kit calls as the publish, unpublish, restore and
// revisions commands reach them: the registry client behind the group's
// opener, and the idempotency key of a store request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "commands/skillscmd/vendra_run.h"
#include "core/vendrasource/client.h"

namespace zv::skillscmd {

struct OpenedKitClient {
  std::shared_ptr<skillsource::Provider> provider;  // keeps client alive
  vendrasource::Client* client = nullptr;
  std::string host;
};

// The personal kit calls of the opened source; a source without them is
// refused with what (exit 2).
Result<OpenedKitClient> OpenKitClient(cmdtree::Command& cmd, const VendraOpener& opener,
                                      std::string_view what = "the configured Vendra source offers no "
                                                              "personal kit API");

// "zv-pub." and the first 16 bytes of the SHA-256 of kit, NUL, digest,
// NUL, generation in decimal, in hexadecimal: one key per request.
// Formerly `publishIdempotencyKey`.
std::string KitPublishIdempotencyKey(const std::string& kit, const std::string& digest, int64_t generation);

}  // namespace zv::skillscmd

// The registry's personal kit calls as the publish, unpublish, restore and
// revisions passes reach them: the registry client behind an opener, and the
// idempotency key of a store request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "core/vendrasource/client.h"
#include "kits/personalkitengine/kit_env.h"

namespace zv::personalkitengine {

struct OpenedKitClient {
  std::shared_ptr<skillsource::Provider> provider;  // keeps client alive; NOLINT(readability-identifier-naming)
  vendrasource::Client* client = nullptr;  // NOLINT(readability-identifier-naming)
  std::string host;  // NOLINT(readability-identifier-naming)
};

// The personal kit calls of the source open gives; a source without them is
// refused with what (exit 2).
Result<OpenedKitClient> OpenKitClient(const KitProviderOpener& open, std::string_view what);

// "zv-pub." and the first 16 bytes of the SHA-256 of kit, NUL, digest,
// NUL, generation in decimal, in hexadecimal: one key per request.
// Formerly `publishIdempotencyKey`.
std::string KitPublishIdempotencyKey(const std::string& kit, const std::string& digest, int64_t generation);

}  // namespace zv::personalkitengine

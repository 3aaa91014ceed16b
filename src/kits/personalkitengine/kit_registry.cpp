/*
 * Opens the registry client for personal kit calls and derives the idempotency key of a store
 * request.
 */
#include "kits/personalkitengine/kit_registry.h"

#include "core/skillsource/errors.h"
#include "install/skillstate/document.h"
#include "kits/skilltransition/registry_errors.h"

namespace zv::personalkitengine {

Result<OpenedKitClient> OpenKitClient(const KitProviderOpener& open, std::string_view what) {
  ZV_ASSIGN_OR_RETURN(OpenedKitAPI api, OpenKitApi(open));
  // The pointer is borrowed from the provider, so the two must be returned together.
  auto* client = dynamic_cast<vendrasource::Client*>(api.provider.get());
  if (client == nullptr)
    return skilltransition::ClassifyVendraError(
        skillsource::Errorf(skillsource::kCodeUnsupported, "{}", what));
  return OpenedKitClient{api.provider, client, api.api->Host()};
}

std::string KitPublishIdempotencyKey(const std::string& kit, const std::string& digest, int64_t generation) {
  std::string material = kit;
  // The separator keeps fields apart: without it digest "d1" with generation 2 and digest "d" with
  // generation 12 would share a key.
  material.push_back('\0');
  material += digest;
  material.push_back('\0');
  material += std::to_string(generation);
  return "zv-pub." + skillstate::SHA256Hex(material).substr(0, 32);
}

}  // namespace zv::personalkitengine

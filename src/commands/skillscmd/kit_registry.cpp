#include "commands/skillscmd/kit_registry.h"

#include "commands/skillscmd/kit_env.h"
#include "core/skillsource/errors.h"

namespace zv::skillscmd {

Result<OpenedKitClient> OpenKitClient(cmdtree::Command& cmd, const VendraOpener& opener, std::string_view what) {
  ZV_ASSIGN_OR_RETURN(personalkitengine::OpenedKitAPI api, OpenKitApi(cmd, opener));
  auto* client = dynamic_cast<vendrasource::Client*>(api.provider.get());
  if (client == nullptr)
    return skilltransition::ClassifyVendraError(
        skillsource::Errorf(skillsource::kCodeUnsupported, "{}", what));
  return OpenedKitClient{api.provider, client, api.api->Host()};
}

}  // namespace zv::skillscmd

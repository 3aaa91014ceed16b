/*
 * Creates the three OpenCode objects with default construction and files them as shared pointers,
 * so nothing here owns them afterwards.
 */
#include "adapters/opencode/register.h"

#include <memory>

#include "adapters/opencode/emitter.h"

namespace zv::opencode {

void Register(framework::Registry& registry) {
  framework::MustRegister(registry, std::make_shared<Adapter>());
  framework::MustRegisterEmitter(registry, std::make_shared<Emitter>());
  framework::MustRegisterInstallable(registry, std::make_shared<SetupInstallable>());
}

}  // namespace zv::opencode

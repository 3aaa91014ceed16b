#include "adapters/opencode/register.h"

#include <memory>

#include "adapters/opencode/emitter.h"

namespace zv::opencode {

void Register(adapter::Registry& registry) {
  adapter::MustRegister(registry, std::make_shared<Adapter>());
  adapter::MustRegisterEmitter(registry, std::make_shared<Emitter>());
  adapter::MustRegisterInstallable(registry, std::make_shared<SetupInstallable>());
}

}  // namespace zv::opencode

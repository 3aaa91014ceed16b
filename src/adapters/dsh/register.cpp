#include "adapters/dsh/register.h"

#include <memory>

#include "adapters/dsh/emitter.h"

namespace zv::dsh {

void Register(adapter::Registry& registry) {
  adapter::MustRegisterEmitter(registry, std::make_shared<Emitter>());
  adapter::MustRegister(registry, std::make_shared<AgentAdapter>());
  adapter::MustRegisterInstallable(registry, std::make_shared<SetupInstallable>());
}

}  // namespace zv::dsh

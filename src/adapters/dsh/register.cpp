/*
 * Creates DSH's three adapter objects and hands them to the registry as shared pointers; nothing
 * happens until Register is called.
 */
#include "adapters/dsh/register.h"

#include <memory>

#include "adapters/dsh/emitter.h"

namespace zv::dsh {

void Register(framework::Registry& registry) {
  framework::MustRegisterEmitter(registry, std::make_shared<Emitter>());
  framework::MustRegister(registry, std::make_shared<AgentAdapter>());
  framework::MustRegisterInstallable(registry, std::make_shared<SetupInstallable>());
}

}  // namespace zv::dsh

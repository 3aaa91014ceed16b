/*
 * Puts Grok Build's three parts into the registry it is given, building a new shared object for
 * each.
 */
#include "adapters/grok/register.h"

#include <memory>

#include "adapters/grok/emitter.h"

namespace zv::grok {

void Register(framework::Registry& registry) {
  framework::MustRegister(registry, std::make_shared<AgentAdapter>());
  framework::MustRegisterEmitter(registry, std::make_shared<Emitter>());
  framework::MustRegisterInstallable(registry, std::make_shared<SetupInstallable>());
}

}  // namespace zv::grok

#include "adapters/grok/register.h"

#include <memory>

#include "adapters/grok/emitter.h"

namespace zv::grok {

void Register(adapter::Registry& registry) {
  adapter::MustRegister(registry, std::make_shared<AgentAdapter>());
  adapter::MustRegisterEmitter(registry, std::make_shared<Emitter>());
  adapter::MustRegisterInstallable(registry, std::make_shared<SetupInstallable>());
}

}  // namespace zv::grok

#include "adapters/codex/register.h"

#include <memory>

#include "adapters/codex/agentadapter.h"
#include "adapters/codex/emitter.h"
#include "adapters/codex/setupwriter.h"

namespace zv::codex {

void Register(adapter::Registry& registry) {
  adapter::MustRegisterEmitter(registry, std::make_shared<Emitter>());
  RegisterAgent(registry);
  adapter::MustRegisterInstallable(registry, std::make_shared<SetupInstallable>());
}

}  // namespace zv::codex

/*
 * Hands the registry one shared emitter, then the agent runner, then one shared setup writer, each
 * through its own registration call.
 */
#include "adapters/codex/register.h"

#include <memory>

#include "adapters/codex/agentadapter.h"
#include "adapters/codex/emitter.h"
#include "adapters/codex/setupwriter.h"

namespace zv::codex {

void Register(framework::Registry& registry) {
  framework::MustRegisterEmitter(registry, std::make_shared<Emitter>());
  RegisterAgent(registry);
  framework::MustRegisterInstallable(registry, std::make_shared<SetupInstallable>());
}

}  // namespace zv::codex

/*
 * Creates one adapter, one emitter and one installable as shared pointers and hands them to the
 * caller's registry in that order, keeping no reference here.
 */
#include "adapters/claude_code/register.h"

#include <memory>

#include "adapters/claude_code/agentadapter.h"
#include "adapters/claude_code/emitter.h"
#include "adapters/claude_code/installable.h"

namespace zv::claude_code {

void Register(framework::Registry& registry) {
  framework::MustRegister(registry, std::make_shared<Adapter>());
  framework::MustRegisterEmitter(registry, std::make_shared<Emitter>());
  framework::MustRegisterInstallable(registry, std::make_shared<ClaudeInstallable>());
}

}  // namespace zv::claude_code

#include "adapters/codex/register.h"

#include <memory>

#include "adapters/codex/agentadapter.h"
#include "adapters/codex/emitter.h"

namespace zv::codex {

void Register(adapter::Registry& registry) {
  adapter::MustRegisterEmitter(registry, std::make_shared<Emitter>());
  RegisterAgent(registry);
}

}  // namespace zv::codex

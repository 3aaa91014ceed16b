#include "adapters/codex/register.h"

#include <memory>

#include "adapters/codex/emitter.h"

namespace zv::codex {

void Register(adapter::Registry& registry) {
  adapter::MustRegisterEmitter(registry, std::make_shared<Emitter>());
}

}  // namespace zv::codex

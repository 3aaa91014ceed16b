#include "adapters/pi/register.h"

#include <memory>

#include "adapters/pi/emitter.h"

namespace zv::pi {

void Register(adapter::Registry& registry) {
  adapter::MustRegisterEmitter(registry, std::make_shared<Emitter>());
}

}  // namespace zv::pi

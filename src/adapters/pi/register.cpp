#include "adapters/pi/register.h"

#include <memory>

#include "adapters/pi/emitter.h"

namespace zv::pi {

void Register(framework::Registry& registry) {
  framework::MustRegisterEmitter(registry, std::make_shared<Emitter>());
}

}  // namespace zv::pi

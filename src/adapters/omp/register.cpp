#include "adapters/omp/register.h"

#include <memory>

#include "adapters/omp/emitter.h"

namespace zv::omp {

void Register(adapter::Registry& registry) {
  adapter::MustRegister(registry, std::make_shared<Adapter>());
  adapter::MustRegisterEmitter(registry, std::make_shared<Emitter>());
  adapter::MustRegisterInstallable(registry, std::make_shared<SetupInstallable>());
}

}  // namespace zv::omp

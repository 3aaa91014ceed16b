/*
 * Hands the given registry one newly created shared object each for OMP's adapter, emitter and
 * setup installable.
 */
#include "adapters/omp/register.h"

#include <memory>

#include "adapters/omp/emitter.h"

namespace zv::omp {

void Register(framework::Registry& registry) {
  framework::MustRegister(registry, std::make_shared<Adapter>());
  framework::MustRegisterEmitter(registry, std::make_shared<Emitter>());
  framework::MustRegisterInstallable(registry, std::make_shared<SetupInstallable>());
}

}  // namespace zv::omp

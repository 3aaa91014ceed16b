#include "adapters/adapter/registry.h"
#include "adapters/claude_code/register.h"
#include "adapters/portable/emitter.h"

namespace zv::adapter {

// The built-in runtimes. Each runtime package offers a registration function
// that files its implementations with MustRegister, MustRegisterEmitter and
// MustRegisterInstallable; it is called from here, once, the first time
// DefaultRegistry is used.
void RegisterBuiltinRuntimes(Registry& registry) {
  claude_code::Register(registry);
  portable::Register(registry);
}

}  // namespace zv::adapter

// The runtime table: one row per runtime zv knows, with the function that
// files its implementations in the registry once its install is built.
// The rows' facts (runtimeinfo::Descriptor) are what the layers below read
// through runtimeinfo::Table; adding a runtime is a row here and its own
// package.
#pragma once

#include <span>
#include <string_view>

#include "adapters/adapter/signin.h"
#include "runtime/runtimeinfo/runtimeinfo.h"

namespace zv::adapter {

class Registry;

struct Runtime {
  runtimeinfo::Descriptor info;
  // Files the runtime's emitter, setup writer and agent runner; null while
  // this build cannot install into the runtime.
  void (*install)(Registry& registry) = nullptr;
  // How setup tells whether the runtime's program is installed and signed
  // in; empty where setup asks the registered agent adapter for its binary.
  SetupProbe setup_probe;
};

// Every runtime, sorted by id.
std::span<const Runtime> Runtimes();

// The row of id, or null.
const Runtime* FindRuntime(std::string_view id);

}  // namespace zv::adapter

// The runtime table with its behaviour: each row of runtimeinfo's table
// (the facts every layer reads) with the hooks of its runtime's package,
// the function that files its implementations in the registry and how
// setup probes its program.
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

// Every row of runtimeinfo::Table, in its (id) order, with its hooks.
std::span<const Runtime> Runtimes();

// The row of id, or null.
const Runtime* FindRuntime(std::string_view id);

}  // namespace zv::adapter

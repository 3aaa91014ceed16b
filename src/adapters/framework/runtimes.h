// The runtime table with its behaviour: each row of runtimeinfo's table
// (the facts every layer reads) with the hooks of its runtime's package,
// the function that files its implementations in the registry, how setup
// probes its program and its Behaviour. The framework names no runtime package: the
// hooks come through InstallRuntimeHooks, which the executable calls with
// the built-in runtimes' (src/adapters/builtin).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "adapters/framework/signin.h"
#include "base/errors/error.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::framework {

class Registry;
// Behaviour, from behaviour.h, which this header need not include.
struct Behaviour;

// Declares that a row does without a hook.
struct NoHook {};
inline constexpr NoHook kNoHook{};

// A hook of a runtime's row: given, or declared absent with kNoHook. A row
// that leaves a hook out does neither, which CheckRuntimeHooks refuses, so
// that a new row cannot miss a hook unnoticed.
template <class T>
struct Hook {
  constexpr Hook() = default;
  constexpr Hook(T v) : value(v), given(true) {}
  constexpr Hook(NoHook) : absent(true) {}
  constexpr bool declared() const { return given || absent; }
  T value{};
  bool given = false;
  bool absent = false;
};

// Files a runtime's emitter, setup writer and agent runner.
using InstallFunc = void (*)(Registry& registry);

// What a runtime changed about its home before a run that may write into
// it: the code of the envelope notice, one line for the user and the
// notice's details.
struct HomeSettle {
  std::string notice_code;
  std::string notice;
  std::map<std::string, std::string> details;
};
// Settles the runtime's home for a run that may write into it, so every
// later path of the run names the home the user means; nothing when there
// was nothing to change. Never fails.
using SettleHomeFunc = std::optional<HomeSettle> (*)();

// What a runtime's package gives the framework, by its row's id.
struct RuntimeHooks {
  std::string_view id;
  // kNoHook while this build cannot install into the runtime.
  Hook<InstallFunc> install;
  // How setup tells whether the runtime's program is installed and signed
  // in; kNoHook where setup asks the registered agent adapter for its
  // binary.
  Hook<SetupProbe> setup_probe;
  // What the runtime does differently in the commands' steps (behaviour.h);
  // every row has one, its hooks left empty where it takes no part.
  Behaviour (*behaviour)() = nullptr;  // NOLINT(readability-identifier-naming): the hooks' style
  // An optional capability, not a hook every row decides: null for a row
  // whose home needs no settling before a run writes into it.
  SettleHomeFunc settle_home = nullptr;
};

struct Runtime {
  runtimeinfo::Descriptor info;
  // Null while this build cannot install into the runtime.
  InstallFunc install = nullptr;
  // Empty where setup asks the registered agent adapter for its binary.
  SetupProbe setup_probe;
  // Null where the runtime's home needs no settling before a run.
  SettleHomeFunc settle_home = nullptr;
  // Makes the runtime's Behaviour; null for a row without hooks.
  Behaviour (*behaviour)() = nullptr;  // NOLINT(readability-identifier-naming): the hooks' style
};

// Gives the framework the runtimes' hooks and behaviours, the one place they
// join their rows: once, at start-up, before anything asks for Runtimes or
// a Behaviour; the first call's hooks stay. zv gives the built-in runtimes'
// (builtin::Install); a program with a runtime of its own adds its row first
// (runtimeinfo::AddRow) and gives the built-in hooks with its own.
void InstallRuntimeHooks(std::span<const RuntimeHooks> hooks);

// The first fault of a hooks table against the runtime's rows: a row
// without hooks, hooks of an id with no row or given twice, a hook neither
// given nor declared absent, a setup probe given empty, no behaviour. None
// when the hooks cover every row.
Error CheckRuntimeHooks(std::span<const runtimeinfo::Descriptor> rows,
                        std::span<const RuntimeHooks> hooks);

// Every row of runtimeinfo::Table, in its (id) order, with its hooks. Stops
// the process when no hooks were installed: a program that runs runtimes
// without them would find none.
std::span<const Runtime> Runtimes();

// The row of id, or null.
const Runtime* FindRuntime(std::string_view id);

}  // namespace zv::framework

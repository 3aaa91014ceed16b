#include "adapters/builtin/builtin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/registry.h"
#include "adapters/framework/runtimes.h"

namespace zv::builtin {
namespace {

using framework::CheckRuntimeHooks;
using framework::kNoHook;
using framework::Registry;
using framework::RuntimeHooks;
using framework::SetupProbe;

// Every row of the runtime table has its hooks here, in the table's order,
// and each hook a command needs is given or declared absent.
TEST(BuiltinRuntimes, EveryRowDeclaresEveryHook) {
  EXPECT_FALSE(CheckRuntimeHooks(runtimeinfo::Table(), Hooks()));
  std::vector<std::string_view> rows, hooks;
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) rows.push_back(d.id);
  for (const RuntimeHooks& h : Hooks()) hooks.push_back(h.id);
  EXPECT_EQ(hooks, rows);
}

// What the framework joins is what the rows declare: a given hook is the
// row's, a hook declared absent is empty.
TEST(BuiltinRuntimes, TheFrameworkRunsTheDeclaredHooks) {
  for (const RuntimeHooks& h : Hooks()) {
    const framework::Runtime* r = framework::FindRuntime(h.id);
    ASSERT_NE(r, nullptr) << h.id;
    EXPECT_EQ(r->install, h.install.value) << h.id;
    EXPECT_EQ(r->behaviour, h.behaviour) << h.id;
    EXPECT_EQ(r->setup_probe.sign_in, h.setup_probe.value.sign_in) << h.id;
    EXPECT_EQ(r->setup_probe.find_program, h.setup_probe.value.find_program) << h.id;
    if (h.setup_probe.absent) {
      EXPECT_EQ(r->setup_probe.sign_in, nullptr) << h.id;
      EXPECT_EQ(r->setup_probe.find_program, nullptr) << h.id;
    }
  }
}

// An optional capability reaches the row as the hooks offer it, and no row
// gains one it did not offer.
TEST(BuiltinRuntimes, TheFrameworkCarriesTheOfferedCapabilities) {
  for (const RuntimeHooks& h : Hooks()) {
    const framework::Runtime* r = framework::FindRuntime(h.id);
    ASSERT_NE(r, nullptr) << h.id;
    EXPECT_EQ(r->settle_home, h.settle_home) << h.id;
  }
}

void NoRegistration(Registry&) {}
framework::Behaviour NoBehaviour() { return {}; }
Result<std::string> NoProgram(const framework::ProgramLookup&, const framework::EnvReader&) {
  return std::string();
}

// The check finds each way a hooks table can fall short of the rows.
TEST(BuiltinRuntimes, TheCheckRefusesARowThatMissesAHook) {
  constexpr runtimeinfo::Descriptor rows[] = {{.id = "alpha"}, {.id = "beta"}};
  const RuntimeHooks beta = {
      .id = "beta", .install = NoRegistration, .setup_probe = kNoHook, .behaviour = NoBehaviour};
  struct Case {
    const char* name;
    std::vector<RuntimeHooks> hooks;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"install left out",
       {{.id = "alpha", .setup_probe = kNoHook, .behaviour = NoBehaviour}, beta},
       "runtime \"alpha\" neither gives nor declares absent its install"},
      {"setup probe left out",
       {{.id = "alpha", .install = NoRegistration, .behaviour = NoBehaviour}, beta},
       "runtime \"alpha\" neither gives nor declares absent its setup probe"},
      {"install given empty",
       {{.id = "alpha",
         .install = framework::InstallFunc{},
         .setup_probe = kNoHook,
         .behaviour = NoBehaviour},
        beta},
       "runtime \"alpha\" gives an empty install; declare it absent"},
      {"setup probe given empty",
       {{.id = "alpha",
         .install = NoRegistration,
         .setup_probe = SetupProbe{},
         .behaviour = NoBehaviour},
        beta},
       "runtime \"alpha\" gives an empty setup probe; declare it absent"},
      {"behaviour left out",
       {{.id = "alpha", .install = NoRegistration, .setup_probe = kNoHook}, beta},
       "runtime \"alpha\" has no behaviour"},
      {"row without hooks", {beta}, "runtime \"alpha\" has no hooks"},
      {"hooks without a row",
       {{.id = "alpha", .install = kNoHook, .setup_probe = kNoHook, .behaviour = NoBehaviour},
        beta,
        {.id = "gamma", .install = kNoHook, .setup_probe = kNoHook, .behaviour = NoBehaviour}},
       "runtime hooks \"gamma\" have no row in the runtime table"},
      {"hooks twice", {beta, beta}, "runtime \"beta\" has its hooks twice"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckRuntimeHooks(rows, c.hooks).Message(), c.want) << c.name;
  }
  // Declared absent is as good as given.
  EXPECT_FALSE(CheckRuntimeHooks(
      rows, std::vector<RuntimeHooks>{
                {.id = "alpha",
                 .install = kNoHook,
                 .setup_probe = SetupProbe{.find_program = NoProgram, .missing_action = "x"},
                 .behaviour = NoBehaviour},
                beta}));
}

}  // namespace
}  // namespace zv::builtin

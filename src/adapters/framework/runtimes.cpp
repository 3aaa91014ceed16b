/*
 * Joins the runtime table with the hooks the program installs at start-up and serves the result as
 * cached rows. InstallRuntimeHooks must come before the first call of Runtimes, which builds the
 * rows once; BehaviourEntries, FindRuntime and RegisterBuiltinRuntimes all read from them.
 * CheckRuntimeHooks works only on its arguments and reports the first mismatch between a table and
 * a set of hooks.
 */
#include "adapters/framework/runtimes.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/registry.h"
#include "base/strutil/strutil.h"

namespace zv::framework {
namespace {

using strutil::Quote;

// Written once at start-up, before any thread asks for the rows.
std::span<const RuntimeHooks> installed_hooks;

// One of the two functions is enough for a probe to count as given.
bool EmptyProbe(const SetupProbe& p) { return p.sign_in == nullptr && p.find_program == nullptr; }

const RuntimeHooks* HooksOf(std::span<const RuntimeHooks> hooks, std::string_view id) {
  for (const RuntimeHooks& h : hooks) {
    if (h.id == id) return &h;
  }
  return nullptr;
}

}  // namespace

void InstallRuntimeHooks(std::span<const RuntimeHooks> hooks) {
  // The first non-empty set wins and later calls change nothing. The span does not own the hooks,
  // so the array behind it must outlive its use here.
  if (installed_hooks.empty()) installed_hooks = hooks;
}

Error CheckRuntimeHooks(std::span<const runtimeinfo::Descriptor> rows,
                        std::span<const RuntimeHooks> hooks) {
  std::set<std::string_view> seen;
  for (const RuntimeHooks& h : hooks) {
    if (!seen.insert(h.id).second)
      return Error::New(fmt::format("runtime {} has its hooks twice", Quote(h.id)));
    bool has_row = false;
    for (const runtimeinfo::Descriptor& d : rows) has_row = has_row || d.id == h.id;
    if (!has_row)
      return Error::New(fmt::format("runtime hooks {} have no row in the runtime table",
                                    Quote(h.id)));
    if (!h.install.declared())
      return Error::New(fmt::format("runtime {} neither gives nor declares absent its install",
                                    Quote(h.id)));
    // Being declared is not enough: an install marked as given must also carry a function, so a
    // forgotten value is not mistaken for a deliberate absence.
    if (h.install.given && h.install.value == nullptr)
      return Error::New(fmt::format("runtime {} gives an empty install; declare it absent",
                                    Quote(h.id)));
    if (!h.setup_probe.declared())
      return Error::New(fmt::format(
          "runtime {} neither gives nor declares absent its setup probe", Quote(h.id)));
    if (h.setup_probe.given && EmptyProbe(h.setup_probe.value))
      return Error::New(fmt::format("runtime {} gives an empty setup probe; declare it absent",
                                    Quote(h.id)));
    if (h.behaviour == nullptr)
      return Error::New(fmt::format("runtime {} has no behaviour", Quote(h.id)));
  }
  // The loop above goes from hooks to rows and this one from rows to hooks. With repeats already
  // refused, success means every row has exactly one set of hooks.
  for (const runtimeinfo::Descriptor& d : rows) {
    if (HooksOf(hooks, d.id) == nullptr)
      return Error::New(fmt::format("runtime {} has no hooks", Quote(d.id)));
  }
  return {};
}

std::span<const Runtime> Runtimes() {
  // Built on the first call and kept until exit, so spans and pointers into the rows stay valid.
  static const std::vector<Runtime> rows = [] {
    if (installed_hooks.empty()) {
      std::fputs("adapters: no runtime hooks are installed; the program must call "
                 "builtin::Install at start-up\n",
                 stderr);
      std::fflush(stderr);
      std::abort();
    }
    std::vector<Runtime> out;
    for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
      Runtime r{.info = d};
      // A row without hooks is still listed, with only its info filled in here.
      if (const RuntimeHooks* h = HooksOf(installed_hooks, d.id)) {
        r.install = h->install.value;
        r.setup_probe = h->setup_probe.value;
        r.settle_home = h->settle_home;
        r.behaviour = h->behaviour;
      }
      out.push_back(r);
    }
    return out;
  }();
  return rows;
}

// The rows' behaviours, joined to them with their other hooks above.
std::span<const BehaviourEntry> BehaviourEntries() {
  // Rows without a behaviour are skipped, so positions here need not match those in Runtimes.
  static const std::vector<BehaviourEntry> entries = [] {
    std::vector<BehaviourEntry> out;
    for (const Runtime& r : Runtimes()) {
      if (r.behaviour != nullptr) out.push_back({r.info.id, r.behaviour});
    }
    return out;
  }();
  return entries;
}

const Runtime* FindRuntime(std::string_view id) {
  for (const Runtime& r : Runtimes()) {
    if (r.info.id == id) return &r;
  }
  return nullptr;
}

// Each row's registration function files its package's implementations,
// once, the first time DefaultRegistry is used.
void RegisterBuiltinRuntimes(Registry& registry) {
  // Runs in table order. If two rows file the same id, the earlier one keeps it, because the
  // registry refuses a taken id.
  for (const Runtime& r : Runtimes()) {
    if (r.install != nullptr) r.install(registry);
  }
}

}  // namespace zv::framework

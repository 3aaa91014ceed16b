/*
 * Maps the kit keys under local/ to the scopes whose records hold them, and answers a lookup of
 * one kit name from that map. The global scope is loaded first because its roots name the projects
 * to visit, so a kit's global entry precedes its project entries. An error in the global scope
 * ends the walk, while a project that cannot be loaded is passed over.
 */
#include "commands/skillscmd/kit_scopes.h"

#include "commands/skillscmd/kit_env.h"
#include "commands/skillscmd/kit_transition.h"
#include "commands/skillscmd/scope.h"

namespace zv::skillscmd {
namespace {

Error addScope(kitScopeIndex& index, const vendraScope& sc, const std::string& root) {
  ZV_ASSIGN_OR_RETURN(auto records, readKitRecords(sc));
  for (const auto& [key, rec] : records) {  // a std::map walks in byte order
    if (!key.starts_with("local/")) continue;
    // The root is empty for the global scope and the project's directory otherwise.
    index[key].push_back({sc.scope, root, rec.current.foundations});
  }
  return {};
}

}  // namespace

Result<kitScopeIndex> personalKitScopeIndex(const ctx::Context& ctx) {
  ZV_ASSIGN_OR_RETURN(vendraEnv env, newVendraEnv());
  ZV_ASSIGN_OR_RETURN(vendraScope global, loadVendraScope(env.home, env.projectDir, kScopeGlobal));
  kitScopeIndex index;
  ZV_TRY_STATUS(addScope(index, global, ""));
  for (const skillstate::RootEntry& e : global.roots.Entries()) {
    // Tested before each project, so a cancelled walk returns an error and not a partial index.
    if (Error err = ctx.Err()) return err;
    if (e.Root.empty()) continue;
    auto project = loadVendraScope(env.home, e.Root, kScopeProject);
    if (!project.ok()) continue;  // untrusted, unreadable or vanished
    (void)addScope(index, *project, e.Root);
  }
  return index;
}

// A valid name that no scope holds gives an empty list, not an error.
Result<std::vector<KitScopeRun>> PersonalKitScopes(const ctx::Context& ctx, const std::string& name) {
  if (Error e = personalkit::ValidateName(name)) return e;
  ZV_ASSIGN_OR_RETURN(kitScopeIndex index, personalKitScopeIndex(ctx));
  auto it = index.find("local/" + name);
  if (it == index.end()) return std::vector<KitScopeRun>{};
  return it->second;
}

}  // namespace zv::skillscmd

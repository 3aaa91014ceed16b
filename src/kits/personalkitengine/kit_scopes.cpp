/*
 * Builds an index from each "local/" kit key to the scopes whose lock holds a current revision of
 * it, reading the locks through ReadKitRecords. The global scope goes in first and its failure
 * ends the call, while a project that cannot be loaded or decoded is left out. PersonalKitScopes
 * checks the name, then looks up one key in a freshly built index.
 */
#include "kits/personalkitengine/kit_scopes.h"

#include "kits/personalkitengine/kit_foundations.h"
#include "kits/personalkitengine/kit_transition.h"
#include "kits/skilltransition/scope.h"

namespace zv::personalkitengine {
namespace {

Error AddScope(KitScopeIndex& index, const skilltransition::VendraScope& sc,
               const std::string& root) {
  // The records are decoded in full before the loop, so a scope with an invalid lock adds nothing
  // instead of a partial set.
  ZV_ASSIGN_OR_RETURN(auto records, personalkitengine::ReadKitRecords(sc));
  for (const auto& [key, rec] : records) {  // a std::map walks in byte order
    if (!key.starts_with("local/")) continue;
    index[key].push_back({sc.scope, root, rec.current.foundations});
  }
  return {};
}

}  // namespace

Result<KitScopeIndex> PersonalKitScopeIndex(const ctx::Context& ctx) {
  ZV_ASSIGN_OR_RETURN(skilltransition::VendraEnv env, skilltransition::NewVendraEnv());
  ZV_ASSIGN_OR_RETURN(
      skilltransition::VendraScope global,
      skilltransition::LoadVendraScope(env.home, env.projectDir, skilltransition::kScopeGlobal));
  KitScopeIndex index;
  ZV_TRY_STATUS(AddScope(index, global, ""));
  for (const skillstate::RootEntry& e : global.roots.Entries()) {
    if (Error err = ctx.Err()) return err;
    if (e.Root.empty()) continue;
    auto project =
        skilltransition::LoadVendraScope(env.home, e.Root, skilltransition::kScopeProject);
    if (!project.ok()) continue;  // untrusted, unreadable or vanished
    (void)AddScope(index, *project, e.Root);
  }
  return index;
}

Result<std::vector<KitScopeRun>> PersonalKitScopes(const ctx::Context& ctx,
                                                   const std::string& name) {
  if (Error e = personalkit::ValidateName(name)) return e;
  ZV_ASSIGN_OR_RETURN(KitScopeIndex index, PersonalKitScopeIndex(ctx));
  auto it = index.find("local/" + name);
  if (it == index.end()) return std::vector<KitScopeRun>{};
  return it->second;
}

}  // namespace zv::personalkitengine

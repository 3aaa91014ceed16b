#include "adapters/framework/behaviour.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "adapters/framework/runtimes.h"

namespace zv::framework {
namespace {

// Every row of the runtime table has its Behaviour and every Behaviour its
// row, one each: a new row cannot leave the commands without its hooks.
TEST(RuntimeBehaviours, OneEntryPerRow) {
  std::set<std::string> rows;
  for (const Runtime& r : Runtimes()) {
    rows.insert(std::string(r.info.id));
    EXPECT_NE(FindBehaviour(r.info.id), nullptr) << r.info.id << " has no behaviour among its hooks";
  }
  std::set<std::string> entries;
  for (const BehaviourEntry& e : BehaviourEntries()) {
    EXPECT_TRUE(entries.insert(std::string(e.id)).second) << e.id << " has two entries";
    EXPECT_NE(FindRuntime(e.id), nullptr) << e.id << " has no row";
  }
  EXPECT_EQ(entries, rows);
}

// Each hook a command calls is filled, or left empty on purpose for the
// runtimes named here with the reason: a row whose hook is empty without
// being listed fails, and so does a listed one that has it after all.
TEST(RuntimeBehaviours, EveryHookIsFilledOrEmptyOnPurpose) {
  // Antigravity's and the portable export's writes are not observed by the
  // install (the portable export writes a build only), and their folders
  // are their emitters' declared ones alone. The portable export leaves no
  // lifecycle folder to uninstall.
  //
  // A project route collides with the user's own install through a
  // runtime's own folders only for Claude Code (.claude as the Claude home),
  // Codex (.codex as the Codex home) and Pi (the kit's hook extension as the
  // profile's); the others' project folders are covered by the checks every
  // runtime shares.
  //
  // Only Pi, OMP and OpenCode read skills from roots other targets write (a
  // project's shared .agents/skills, OpenCode also .claude/skills) or from
  // two places of their own (Pi's project and profile): the others load a
  // kit from their own folders alone and have nothing to warn of.
  //
  // A refresh finds a user-level install in the lifecycle folder of the
  // product home, except Pi's (its hook extension in the profile), and a
  // project install by its lifecycle folder's markers, except that
  // Cursor's ownership index and Pi's hook extension also show one.
  //
  // Only Pi has rules of its own over what a forced refresh may delete: its
  // profiles, kept from every other runtime's paths, and the names its files
  // must carry beneath its own roots.
  const std::string route = "project_route_collision", coexistence = "coexistence_warnings",
                    global_dir = "global_install_dir", evidence = "project_install_evidence",
                    rules = "native_path_rules";
  const std::map<std::string, std::set<std::string>> empty_on_purpose = {
      {"agy",
       {"install_observers", "native_mutation_roots", route, coexistence, global_dir, evidence,
        rules}},
      {"claude-code", {coexistence, global_dir, evidence, rules}},
      {"codex", {coexistence, global_dir, evidence, rules}},
      {"cursor", {route, coexistence, global_dir, rules}},
      {"dsh", {route, coexistence, global_dir, evidence, rules}},
      {"grok", {route, coexistence, global_dir, evidence, rules}},
      {"omp", {route, global_dir, evidence, rules}},
      {"opencode", {route, global_dir, evidence, rules}},
      {"pi", {}},
      {"portable",
       {"install_observers", "native_mutation_roots", route, coexistence, global_dir, evidence,
        rules, "uninstall"}},
  };
  for (const Runtime& r : Runtimes()) {
    const Behaviour* b = FindBehaviour(r.info.id);
    ASSERT_NE(b, nullptr) << r.info.id;
    auto it = empty_on_purpose.find(std::string(r.info.id));
    const std::set<std::string> none =
        it == empty_on_purpose.end() ? std::set<std::string>{} : it->second;
    const std::map<std::string, bool> filled = {
        {"install_observers", b->install_observers != nullptr},
        {"native_mutation_roots", b->native_mutation_roots != nullptr},
        {"uninstall", b->uninstall_planner != nullptr || b->uninstall_augmenter != nullptr ||
                          b->generic_uninstall != nullptr},
        {"project_route_collision", b->project_route_collision != nullptr},
        {"coexistence_warnings", b->coexistence_warnings != nullptr},
        {"global_install_dir",
         b->own_lifecycle_folders != nullptr && b->own_lifecycle_folders->GlobalInstallDir != nullptr},
        {"project_install_evidence", b->project_install_evidence != nullptr},
        {"native_path_rules",
         b->refresh_path_rules != nullptr && b->refresh_path_rules->MakeRules != nullptr},
    };
    for (const auto& [hook, has] : filled)
      EXPECT_EQ(has, none.count(hook) == 0) << r.info.id << " " << hook;
  }

  // The uninstall's own steps, by the rows that fill them. Only Pi keeps a
  // lifecycle folder outside the product's adapters folders (its hook
  // extension); only Claude
  // Code's settings.json and Codex's config.toml are rewritten in place (the
  // generic plan asks Claude Code alone for its settings strip), and only
  // Claude Code has a user-level plugin a deactivation rewrites files of; only
  // OpenCode, OMP and DSH keep an ownership index while a claimed file is
  // still the kit's.
  const std::map<std::string, std::set<std::string>> filled_by = {
      {"owns_lifecycle_folder", {"pi"}},
      {"project_lifecycle_folder", {"pi"}},
      {"uninstall_shared_configs", {"claude-code", "codex"}},
      {"kept_index", {"dsh", "omp", "opencode"}},
      {"uninstall_settings_strip", {"claude-code"}},
      {"user_plugin_recovery_paths", {"claude-code"}},
      {"user_plugin_enabled", {"claude-code"}},
      {"project_plugin_record", {"claude-code"}},
      {"deactivate_plugin", {"claude-code"}},
      // The hand-over from what older releases left is Codex's alone: the
      // legacy product's skills in its skills root, its nested project
      // layout, and the project runtime report that says where that layout
      // went.
      {"legacy_handover", {"codex"}},      {"legacy_handover_warning", {"codex"}},
      {"nested_layout", {"codex"}},        {"nested_layout_of", {"codex"}},
      {"prepare_nested_layout_move", {"codex"}}, {"project_runtime_report", {"codex"}},
      // Only Codex keeps records of what zv installed into it (its
      // config.toml's agent runtime, registered after a global install,
      // and its agent files' tables), which a fresh reset prunes and
      // snapshots with the files it removes.
      {"register_user_level", {"codex"}},
      {"before_fresh_removal", {"codex"}},   {"after_fresh_removals", {"codex"}},
      {"registration_of", {"codex"}},
      // Only Claude Code's and Codex's user-level skills roots hold folders
      // of an older layout.
      {"clears_orphan_legacy_skills", {"claude-code", "codex"}},
      // Only Pi keeps install folders without a manifest, named <...>/pi/<kit>.
      {"kit_named_by_folder", {"pi"}},
      // Pi's exclusions follow Codex's user-level skills root.
      {"user_skills_root", {"codex"}},
      // Only Pi reads another runtime's skills root (Codex's user-level one)
      // beside its own, and excludes the duplicates.
      {"reconcile_skill_exclusions", {"pi"}},
      {"skill_exclusions_follow", {"pi"}},
      // The rows whose homes the install's path services ask for: Claude
      // Code's and Codex's homes, Pi's global profile; only Codex's prepare refusals name a command to rerun, and
      // only its refusal of a colliding project route names its own
      // condition.
      {"runtime_home", {"claude-code", "codex", "pi"}},
      {"with_rerun", {"codex"}},
      {"project_route_refusal", {"codex"}},
      // Only Codex's scripts outside a reset root, and its retired ones, are
      // ruled on by an ownership ladder of their own.
      {"outside_record_rules", {"codex"}},
      {"stale_rulings", {"codex"}},
      // Only Codex's install writes outside what its emitter reports as its
      // output roots (its skills root and home), which a batch binds too.
      {"batch_output_roots", {"codex"}},
      // Only Cursor's hooks are read back from what the install wrote (its
      // hooks.json and ownership index); the others' are told as resolved.
      {"read_live_hooks", {"cursor"}},
      // Only Claude Code's project plugin installs record what they changed
      // in the project's runtime folder in the product home.
      {"project_runtime_ownership_dir", {"claude-code"}},
      // Only Claude Code takes a kit as a plugin of its own.
      {"plugin_folder_name", {"claude-code"}},
      {"plugin_manifest_rel", {"claude-code"}},
      {"plugin_build_folder", {"claude-code"}},
      // Claude Code's and Codex's plugins carry a manifest of their own,
      // which marks a kit folder as the product's plugin for that row.
      {"plugin_manifest", {"claude-code", "codex"}},
      // Only Claude Code takes a kit both natively and as its plugin, so
      // only it has modes to detect and switch between, a left plugin's
      // residue, a home it takes over before its first native install, and
      // single skills added to a native install.
      {"detect_install_modes", {"claude-code"}},
      {"detect_project_install_modes", {"claude-code"}},
      {"project_install_mode_kits", {"claude-code"}},
      {"remove_plugin_mode_residue", {"claude-code"}},
      {"native_removal_warnings", {"claude-code"}},
      {"take_over_home", {"claude-code"}},
      {"stamp_taken_over_home", {"claude-code"}},
      {"takeover_mutation_paths", {"claude-code"}},
      {"user_plugin_mutation_paths", {"claude-code"}},
      {"add_native_skill", {"claude-code"}},
      // Only Claude Code is the local route catalog's runtime.
      {"routes_local_skills", {"claude-code"}},
      // Every runtime that reads a skills folder of its own names it for the
      // shared-root health check; portable is the only row without one.
      {"skills_roots",
       {"agy", "claude-code", "codex", "cursor", "dsh", "grok", "omp", "opencode", "pi"}},
      // The runtimes with a doctor suite build its checks.
      {"doctor_check", {"claude-code", "codex", "cursor"}},
  };
  for (const Runtime& r : Runtimes()) {
    const Behaviour& b = BehaviourOf(r.info.id);
    const std::map<std::string, bool> filled = {
        {"owns_lifecycle_folder", b.own_lifecycle_folders != nullptr && b.own_lifecycle_folders->OwnsLifecycleFolder != nullptr},
        {"project_lifecycle_folder", b.own_lifecycle_folders != nullptr && b.own_lifecycle_folders->ProjectLifecycleFolder != nullptr},
        {"uninstall_shared_configs", b.uninstall_shared_configs != nullptr},
        {"kept_index", b.kept_index != nullptr},
        {"uninstall_settings_strip", b.generic_uninstall != nullptr && b.generic_uninstall->SettingsStrip != nullptr},
        {"user_plugin_recovery_paths", b.plugin_delivery != nullptr && b.plugin_delivery->UserPluginRecoveryPaths != nullptr},
        {"user_plugin_enabled", b.plugin_delivery != nullptr && b.plugin_delivery->UserPluginEnabled != nullptr},
        {"project_plugin_record", b.plugin_delivery != nullptr && b.plugin_delivery->ProjectPluginRecord != nullptr},
        {"deactivate_plugin", b.plugin_delivery != nullptr && b.plugin_delivery->DeactivatePlugin != nullptr},
        {"legacy_handover", b.legacy_layouts != nullptr && b.legacy_layouts->LegacyHandover != nullptr},
        {"legacy_handover_warning", b.legacy_layouts != nullptr && b.legacy_layouts->LegacyHandoverWarning != nullptr},
        {"nested_layout", b.legacy_layouts != nullptr && b.legacy_layouts->NestedLayout != nullptr},
        {"nested_layout_of", b.legacy_layouts != nullptr && b.legacy_layouts->NestedLayoutOf != nullptr},
        {"prepare_nested_layout_move", b.legacy_layouts != nullptr && b.legacy_layouts->PrepareNestedLayoutMove != nullptr},
        {"project_runtime_report", b.legacy_layouts != nullptr && b.legacy_layouts->ProjectRuntimeReport != nullptr},
        {"register_user_level", b.install_records != nullptr && b.install_records->RegisterUserLevel != nullptr},
        {"before_fresh_removal", b.install_records != nullptr && b.install_records->BeforeFreshRemoval != nullptr},
        {"after_fresh_removals", b.install_records != nullptr && b.install_records->AfterFreshRemovals != nullptr},
        {"registration_of", b.install_records != nullptr && b.install_records->RegistrationOf != nullptr},
        {"clears_orphan_legacy_skills", b.clears_orphan_legacy_skills},
        {"kit_named_by_folder", r.info.kit_named_by_folder},
        {"user_skills_root", b.outside_outputs != nullptr && b.outside_outputs->UserSkillsRoot != nullptr},
        {"reconcile_skill_exclusions", b.skill_exclusions != nullptr && b.skill_exclusions->Reconcile != nullptr},
        {"skill_exclusions_follow", b.skill_exclusions != nullptr && b.skill_exclusions->Follows != nullptr},
        {"runtime_home", b.runtime_home != nullptr},
        {"with_rerun", b.own_refusals != nullptr && b.own_refusals->WithRerun != nullptr},
        {"project_route_refusal", b.own_refusals != nullptr && b.own_refusals->ProjectRouteRefusal != nullptr},
        {"outside_record_rules", b.outside_outputs != nullptr && b.outside_outputs->OutsideRecordRules != nullptr},
        {"stale_rulings", b.outside_outputs != nullptr && b.outside_outputs->StaleRulings != nullptr},
        {"batch_output_roots", b.outside_outputs != nullptr && b.outside_outputs->BatchOutputRoots != nullptr},
        {"read_live_hooks", b.hook_readback != nullptr && b.hook_readback->ReadLiveHooks != nullptr},
        {"project_runtime_ownership_dir", b.plugin_delivery != nullptr && b.plugin_delivery->ProjectRuntimeOwnershipDir != nullptr},
        {"plugin_folder_name", b.plugin_delivery != nullptr && b.plugin_delivery->PluginFolderName != nullptr},
        {"plugin_manifest_rel", b.plugin_delivery != nullptr && !b.plugin_delivery->PluginManifestRel.empty()},
        {"plugin_build_folder", b.plugin_delivery != nullptr && !b.plugin_delivery->PluginBuildFolder.empty()},
        {"plugin_manifest", b.plugin_manifest != nullptr && b.plugin_manifest->Verify != nullptr && !b.plugin_manifest->Rel.empty()},
        {"detect_install_modes", b.plugin_delivery != nullptr && b.plugin_delivery->DetectInstallModes != nullptr},
        {"detect_project_install_modes", b.plugin_delivery != nullptr && b.plugin_delivery->DetectProjectInstallModes != nullptr},
        {"project_install_mode_kits", b.plugin_delivery != nullptr && b.plugin_delivery->ProjectInstallModeKits != nullptr},
        {"remove_plugin_mode_residue", b.plugin_delivery != nullptr && b.plugin_delivery->RemovePluginModeResidue != nullptr},
        {"native_removal_warnings", b.plugin_delivery != nullptr && b.plugin_delivery->NativeRemovalWarnings != nullptr},
        {"take_over_home", b.home_takeover != nullptr && b.home_takeover->TakeOverHome != nullptr},
        {"stamp_taken_over_home", b.home_takeover != nullptr && b.home_takeover->StampTakenOverHome != nullptr},
        {"takeover_mutation_paths", b.home_takeover != nullptr && b.home_takeover->TakeoverMutationPaths != nullptr},
        {"user_plugin_mutation_paths", b.plugin_delivery != nullptr && b.plugin_delivery->UserPluginMutationPaths != nullptr},
        {"doctor_check", b.doctor_check != nullptr},
        {"skills_roots", b.skills_roots != nullptr},
        {"add_native_skill", b.local_skills != nullptr && b.local_skills->AddNativeSkill != nullptr},
        {"routes_local_skills", b.local_skills != nullptr},
    };
    for (const auto& [hook, has] : filled)
      EXPECT_EQ(has, filled_by.at(hook).count(std::string(r.info.id)) != 0)
          << r.info.id << " " << hook;
  }
}

// A runtime's folders are planned one way: its planner replaces the
// generic plan, so an augmenter beside it would never run, and a runtime
// the generic plan alone proves needs neither.
TEST(RuntimeBehaviours, AnUninstallHasOneWayPerRow) {
  for (const Runtime& r : Runtimes()) {
    const Behaviour& b = BehaviourOf(r.info.id);
    const int ways = (b.uninstall_planner != nullptr) + (b.uninstall_augmenter != nullptr) +
                     (b.generic_uninstall != nullptr ? 1 : 0);
    EXPECT_LE(ways, 1) << r.info.id;
  }
}

// A row that takes a kit as its plugin proves the plugin's manifest with
// the file its delivery names: the uninstall checks the one and the scope
// hints look for the other, and each must find the same plugin.
TEST(RuntimeBehaviours, APluginRowsManifestIsTheOneItsDeliveryNames) {
  for (const auto& row : RowsOffering(&Behaviour::plugin_delivery)) {
    const PluginManifestCapability* manifest = BehaviourOf(row.Id).plugin_manifest;
    ASSERT_NE(manifest, nullptr) << row.Id;
    EXPECT_EQ(manifest->Rel, row.Caps->PluginManifestRel) << row.Id;
  }
}

// An id without a row takes part in no step.
TEST(RuntimeBehaviours, UnknownIdHasEveryHookEmpty) {
  EXPECT_EQ(FindBehaviour("nope"), nullptr);
  const Behaviour& b = BehaviourOf("nope");
  EXPECT_EQ(b.install_observers, nullptr);
  EXPECT_EQ(b.native_mutation_roots, nullptr);
  EXPECT_EQ(b.uninstall_planner, nullptr);
  EXPECT_EQ(b.uninstall_augmenter, nullptr);
  EXPECT_EQ(b.generic_uninstall, nullptr);
  EXPECT_EQ(b.project_route_collision, nullptr);
  EXPECT_EQ(b.coexistence_warnings, nullptr);
  EXPECT_EQ(b.own_lifecycle_folders, nullptr);
  EXPECT_EQ(b.project_install_evidence, nullptr);
  EXPECT_EQ(b.refresh_path_rules, nullptr);
  EXPECT_EQ(b.skill_exclusions, nullptr);
  EXPECT_EQ(b.local_skills, nullptr);
  EXPECT_EQ(b.plugin_delivery, nullptr);
  EXPECT_EQ(b.home_takeover, nullptr);
  EXPECT_EQ(b.legacy_layouts, nullptr);
  EXPECT_EQ(b.install_records, nullptr);
  EXPECT_EQ(b.outside_outputs, nullptr);
  EXPECT_EQ(b.own_refusals, nullptr);
  EXPECT_EQ(b.hook_readback, nullptr);
  EXPECT_EQ(b.plugin_manifest, nullptr);
}

// Every row answers whether it offers each optional capability, by the
// pointer or its default (none), and the list of rows offering one is
// exactly the rows that answer yes, in the table's order; asked of a run's
// targets, it keeps their order, names a row once and skips an id without
// a row. A row's plugin delivery agrees with its table row's fact.
template <class Capability>
void ExpectRowsOffering(const Capability* Behaviour::*member, const char* name) {
  std::vector<std::string> answering_yes, all;
  for (const Runtime& r : Runtimes()) {
    all.emplace_back(r.info.id);
    if (BehaviourOf(r.info.id).*member != nullptr) answering_yes.emplace_back(r.info.id);
  }
  std::vector<std::string> listed;
  for (const Offer<Capability>& o : RowsOffering(member)) {
    listed.emplace_back(o.Id);
    EXPECT_EQ(o.Caps, BehaviourOf(o.Id).*member) << name << " " << o.Id;
  }
  EXPECT_EQ(listed, answering_yes) << name;

  std::vector<std::string> asked(all.rbegin(), all.rend());
  asked.push_back("nope");
  if (!all.empty()) asked.push_back(all.front());
  std::vector<std::string> among;
  for (const Offer<Capability>& o : RowsOffering(member, asked)) among.emplace_back(o.Id);
  std::vector<std::string> expected(answering_yes.rbegin(), answering_yes.rend());
  EXPECT_EQ(among, expected) << name;
  EXPECT_EQ(AnyOffers(member, asked), !answering_yes.empty()) << name;
  EXPECT_FALSE(AnyOffers(member, std::vector<std::string>{"nope"})) << name;
  EXPECT_FALSE(AnyOffers(member, std::vector<std::string>{})) << name;
}

TEST(RuntimeBehaviours, EveryRowAnswersEachCapability) {
  ExpectRowsOffering(&Behaviour::generic_uninstall, "generic_uninstall");
  ExpectRowsOffering(&Behaviour::refresh_path_rules, "refresh_path_rules");
  ExpectRowsOffering(&Behaviour::own_lifecycle_folders, "own_lifecycle_folders");
  ExpectRowsOffering(&Behaviour::local_skills, "local_skills");
  ExpectRowsOffering(&Behaviour::skill_exclusions, "skill_exclusions");
  ExpectRowsOffering(&Behaviour::plugin_delivery, "plugin_delivery");
  ExpectRowsOffering(&Behaviour::home_takeover, "home_takeover");
  ExpectRowsOffering(&Behaviour::legacy_layouts, "legacy_layouts");
  ExpectRowsOffering(&Behaviour::install_records, "install_records");
  ExpectRowsOffering(&Behaviour::outside_outputs, "outside_outputs");
  ExpectRowsOffering(&Behaviour::own_refusals, "own_refusals");
  ExpectRowsOffering(&Behaviour::hook_readback, "hook_readback");
  ExpectRowsOffering(&Behaviour::plugin_manifest, "plugin_manifest");
  for (const Runtime& r : Runtimes())
    EXPECT_EQ(BehaviourOf(r.info.id).plugin_delivery != nullptr, r.info.plugin_delivery)
        << r.info.id;
}

// The runtimes that warn of a run's coexistence each have their own place
// in the report, so its order does not hang on the table's.
TEST(RuntimeBehaviours, CoexistenceRanksAreDistinctAndOnlyWhereTheyWarn) {
  std::set<int> ranks;
  for (const Runtime& r : Runtimes()) {
    const Behaviour& b = BehaviourOf(r.info.id);
    if (b.coexistence_warnings == nullptr) {
      EXPECT_EQ(b.coexistence_rank, 0) << r.info.id;
      continue;
    }
    EXPECT_GT(b.coexistence_rank, 0) << r.info.id;
    EXPECT_TRUE(ranks.insert(b.coexistence_rank).second) << r.info.id << " shares its rank";
  }
}

}  // namespace
}  // namespace zv::framework

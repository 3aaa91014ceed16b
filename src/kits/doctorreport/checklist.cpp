/*
 * BuildChecks walks one static table and turns each row into a check by one of three routes: the
 * row's own factory, the doctor hook of the runtime that owns the check, or a placeholder that
 * reports it as unavailable. Ownership comes from the check's id through SuiteOf, so renaming a
 * check can move it to another runtime. Detection is separate: DetectRuntimes yields a map from
 * runtime id to enabled, and the builders look up the same kind of key in the options.
 */
#include <fmt/format.h>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/contracts.h"
#include "adapters/framework/registry.h"
#include "base/strutil/strutil.h"
#include "kits/doctorreport/doctorreport.h"
#include "kits/doctorreport/runtimechecks.h"
#include "kits/doctorchecks/doctorchecks.h"
#include "install/checks/account.h"
#include "install/checks/autoupdate.h"
#include "install/checks/environment.h"
#include "install/checks/executable.h"
#include "install/checks/legacyprefs.h"
#include "install/checks/projects.h"
#include "install/checks/sandbox.h"
#include "install/checks/semanticdecision.h"
#include "install/checks/skillstore.h"
#include "install/sandbox/sandbox.h"
#include "install/skillstore/mode.h"
#include "state/config/config.h"
#include "state/featureflags/featureflags.h"
#include "platform/env/env.h"
#include "platform/procx/procx.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::doctorreport {

namespace {

// Which side builds a check: the command from the run's settings, or the
// runtime row of the check's suite through its Behaviour.
using Factory = std::function<doctor::CheckPtr(const DoctorOptions&, const std::string& id)>;

// The table fills rows by position, so the order of the fields matters: the trailing values are
// FromRow, Vendra and Sandbox. The text pointers are stored as they are and must outlive the
// table, as string literals do.
struct CheckRow {
  const char* ID;
  // What the report says is missing while nothing builds the check.
  const char* What;
  // A factory takes precedence; FromRow is looked at only when this is empty.
  Factory Build;           // empty: the suite's row, or unavailable
  bool FromRow = false;    // the check reads one runtime's files
  bool Vendra = false;     // only with the "vendra" preview feature
  bool Sandbox = false;    // only with the "skill_exec_broker" preview feature
};

// What is shown only through this placeholder, which is why a row whose factory always returns a
// check can leave it empty.
doctor::CheckPtr Unavailable(const CheckRow& row) {
  return std::make_shared<doctor::UnavailableCheck>(row.ID, row.What);
}

// A runtime missing from the map counts as disabled, the same as one recorded as false.
bool EnabledFor(const DoctorOptions& o, const std::string& suite) {
  auto it = o.RuntimeEnabled.find(suite);
  return it != o.RuntimeEnabled.end() && it->second;
}

// A sign-in check of the runtime whose suite holds the check.
doctor::CheckPtr RuntimeAuthFor(const DoctorOptions& o, const std::string& id) {
  // The runtime is derived from the check id, so this function can serve as a row's factory
  // directly, without capturing a runtime name.
  const std::string runtime = SuiteOf(id);
  return std::make_shared<doctorchecks::RuntimeAuthCheck>(id, runtime, EnabledFor(o, runtime));
}

// The check list, in report order. Adding a check is one row here (or one
// case of its runtime row's doctor_check hook).
const std::vector<CheckRow>& Rows() {
  // The table is built on first use and shared by later calls. Its factories capture nothing;
  // settings that vary between runs reach them through the options argument.
  static const std::vector<CheckRow> kRows = {
      {"binary_version", "the signed release check",
       [](const DoctorOptions& o, const std::string&) {
         auto c = std::make_shared<checks::BinaryVersionCheck>();
         c->CurrentVersion = o.Version;
         c->Offline = o.Offline;
         // The channel is derived from the same version the check compares, so both describe the
         // running program.
         c->Channel = config::CLIUpdateChannel(o.Version);
         return c;
       }},
      {"install_provenance", "the install provenance check", {}, true},
      {"residual_qm_content", "the legacy content residue check", {}, true},
      {"legacy_qm_prefs", "",
       [](const DoctorOptions&, const std::string&) { return std::make_shared<checks::LegacyPrefsCheck>(); }},
      {"mixed_install_mode", "the mixed install mode check", {}, true},
      {"claude_plugin_version_drift", "the Claude plugin version drift check", {}, true},
      {"kit_integrity", "the installed kit integrity check", {}, true},
      {"kit_removable", "the kit uninstall check", {}, true},
      {"hook_registration", "the hook registration check", {}, true},
      {"native_hook_node_runner", "the native hook Node runner check", {}, true},
      {"plugin_hook_node_runner", "the plugin hook Node runner check", {}, true},
      {"hook_log", "the hook log check", {}, true},
      {"skill_envs", "the skill environment check",
       [](const DoctorOptions&, const std::string&) { return std::make_shared<doctorchecks::SkillEnvsCheck>(); }},
      {"project_registry", "the project registry check",
       [](const DoctorOptions&, const std::string&) { return std::make_shared<checks::ProjectRegistryCheck>(); }},
      {"auto_update", "the auto-update check",
       [](const DoctorOptions&, const std::string&) { return std::make_shared<checks::AutoUpdateCheck>(); }},
      {"semantic_decision", "the semantic decision check",
       [](const DoctorOptions& o, const std::string&) {
         auto c = std::make_shared<checks::SemanticDecisionCheck>();
         // This check asks whether it may go online, the reverse of the option, so the value is
         // negated here while other rows copy Offline unchanged.
         c->Online = !o.Offline;
         return c;
       }},
      {"cache_health", "the kit cache check",
       [](const DoctorOptions&, const std::string&) { return std::make_shared<doctorchecks::CacheHealthCheck>(); }},
      {"api_keys", "the provider key check",
       [](const DoctorOptions&, const std::string&) { return std::make_shared<checks::APIKeysCheck>(); }},
      {"zolvane_auth_session", "the account session check",
       [](const DoctorOptions&, const std::string&) { return std::make_shared<checks::ZolvaneAuthSessionCheck>(); }},
      {"onboard_incomplete", "the onboarding check",
       [](const DoctorOptions&, const std::string&) { return std::make_shared<doctorchecks::OnboardIncompleteCheck>(); }},
      {"channel_drift", "the update channel check",
       [](const DoctorOptions&, const std::string&) { return std::make_shared<checks::ChannelDriftCheck>(); }},
      {"remote_registry_config", "the remote registry configuration check",
       [](const DoctorOptions&, const std::string&) {
         return std::make_shared<doctorchecks::RemoteRegistryConfigCheck>();
       }},
      {"network", "the network check",
       [](const DoctorOptions& o, const std::string&) {
         auto c = std::make_shared<doctorchecks::NetworkCheck>();
         c->Offline = o.Offline;
         return c;
       }},
      {"qm_shim_collision", "the legacy qm collision check",
       [](const DoctorOptions&, const std::string&) { return std::make_shared<checks::QMShimCollisionCheck>(); }},
      {"disk_space", "the disk space check",
       [](const DoctorOptions&, const std::string&) { return std::make_shared<checks::DiskSpaceCheck>(); }},
      {"claude_auth_status", "the Claude Code sign-in check", RuntimeAuthFor},
      {"codex_binary_present", "the Codex program check", {}, true},
      {"codex_install_provenance", "the Codex install provenance check", {}, true},
      {"codex_mcp_registration", "the Codex MCP registration check", {}, true},
      {"codex_config_writable", "the Codex configuration check", {}, true},
      {"codex_kit_integrity", "the Codex kit integrity check", {}, true},
      {"codex_hook_registration", "the Codex hook registration check", {}, true},
      {"codex_hook_windows_command", "the Codex hook command check", {}, true},
      {"codex_runtime_limits", "the Codex runtime limits check", {}, true},
      {"codex_auth_status", "the Codex sign-in check",
       [](const DoctorOptions& o, const std::string& id) {
         auto c = std::make_shared<doctorchecks::CodexAuthStatusCheck>();
         // The suite found for the id is also the key for the enabled lookup below, which keeps
         // the two in agreement.
         c->Runtime = SuiteOf(id);
         c->CodexEnabled = EnabledFor(o, c->Runtime);
         return c;
       }},
      {"cursor_binary_present", "the Cursor program check", {}, true},
      {"cursor_home_writable", "the Cursor home check", {}, true},
      {"skill_roots_shared", "the shared skill roots check",
       [](const DoctorOptions&, const std::string&) { return std::make_shared<doctorchecks::SkillRootsSharedCheck>(); }},
      {"skill_alias_coownership", "the shared kit skills check",
       [](const DoctorOptions&, const std::string&) {
         return std::make_shared<doctorchecks::SkillAliasCoOwnershipCheck>();
       }},
      {"skill_store_journals", "the skill store journal check",
       [](const DoctorOptions&, const std::string&) { return std::make_shared<checks::SkillStoreJournalsCheck>(); }},
      {"ssot_upgrade", "the skill store upgrade check",
       [](const DoctorOptions&, const std::string&) { return std::make_shared<checks::SSOTUpgradeCheck>(); }},
      {"runtime_support_tier", "the runtime support tier check",
       [](const DoctorOptions&, const std::string&) { return std::make_shared<RuntimeSupportTierCheck>(); }},
      {"codex_agent_model_login", "the Codex agent model login check",
       [](const DoctorOptions&, const std::string&) { return std::make_shared<CodexAgentModelLoginCheck>(); }},
      {"vendra_installed_releases", "the Vendra releases check",
       [](const DoctorOptions& o, const std::string&) -> doctor::CheckPtr {
         auto c = std::make_shared<doctorchecks::VendraReleasesCheck>();
         c->Offline = o.Offline;
         return c;
       },
       false, true},
      {"skill_exec_sandbox", "the skill execution sandbox check",
       [](const DoctorOptions&, const std::string&) { return std::make_shared<checks::SkillExecSandboxCheck>(); },
       false, false, true},
  };
  return kRows;
}

bool VendraOn() {
  // A flag name that is not registered counts as off, so the gated row disappears instead of
  // failing.
  const featureflags::Flag* f = featureflags::Find("vendra");
  return f != nullptr && skillstore::FeatureEnabled(*f);
}

}  // namespace

std::vector<std::string> DoctorAdapterIDs() {
  std::vector<std::string> out;
  // Having an enable variable is what makes a runtime take part in the doctor. SuiteOf and
  // DetectEnabled apply the same test, so the three agree on the set.
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table())
    if (!d.doctor.EnableEnv.empty()) out.emplace_back(d.id);
  return out;
}

std::string SuiteOf(const std::string& check_id) {
  // The row with an empty prefix is only remembered, not returned at once, so a matching prefix
  // wins even if it comes later in the table. With prefixes "" and "codex_", "codex_hook_log" goes
  // to the second row and "hook_log" to the first. The result is empty when nothing matches and no
  // such row exists.
  std::string catch_all;
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
    if (d.doctor.EnableEnv.empty()) continue;
    if (d.doctor.CheckPrefix.empty()) {
      catch_all = std::string(d.id);
      continue;
    }
    // The first match wins, so if one prefix begins with another, the longer one has to come
    // earlier in the table.
    if (strutil::HasPrefix(check_id, d.doctor.CheckPrefix)) return std::string(d.id);
  }
  return catch_all;
}

// The signs are tried in turn and the first positive one decides, with the environment read before
// any program lookup. Both callbacks must be set, because they are called without a test;
// DetectRuntimes fills in the defaults.
bool DetectEnabled(const std::string& runtime_id, const EnvFn& read_env, const LookFn& look_path) {
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(runtime_id);
  if (d == nullptr || d->doctor.EnableEnv.empty()) return false;
  const runtimeinfo::DoctorFacts& f = d->doctor;
  // Only the exact value "1" forces the runtime on. Other values, "0" included, do not turn it
  // off; they just leave the decision to the signs below.
  if (read_env(std::string(f.EnableEnv)) == "1") return true;
  if (!f.BinEnv.empty()) {
    const std::string bin = read_env(std::string(f.BinEnv));
    // A value of blanks counts as unset for a runtime with BinEnvTrimmed and as set for the
    // others.
    if (f.BinEnvTrimmed ? !strutil::TrimSpace(bin).empty() : !bin.empty()) return true;
  }
  if (!f.HomeEnv.empty() && !read_env(std::string(f.HomeEnv)).empty()) return true;
  // When a program name is given, its lookup is final: a miss returns false and the agent runner
  // below is not consulted.
  if (!f.Program.empty()) return look_path(std::string(f.Program));
  // The runtime's own program lookup, through its agent runner.
  auto runner = std::dynamic_pointer_cast<framework::BinaryResolverAdapter>(
      framework::DefaultRegistry().GetAdapter(runtime_id));
  // The cast gives null when the adapter is absent or cannot resolve a binary, and the runtime is
  // then reported as not detected.
  return runner != nullptr && runner->ResolveBinary().ok();
}

std::map<std::string, bool> DetectRuntimes(const EnvFn& read_env, const LookFn& look_path) {
  // Each callback falls back on its own, so a caller can replace the environment and keep the real
  // program lookup, or the reverse.
  const EnvFn get = read_env ? read_env : [](const std::string& k) { return env::Get(k); };
  const LookFn look = look_path ? look_path
                                : [](const std::string& name) { return procx::LookPath(name).ok(); };
  std::map<std::string, bool> out;
  // Runtimes that were not found are stored as false, so the map has an entry for each doctor
  // runtime.
  for (const std::string& id : DoctorAdapterIDs()) out[id] = DetectEnabled(id, get, look);
  return out;
}

std::vector<doctor::CheckPtr> BuildChecks(const DoctorOptions& o) {
  // Both features are read once, before the loop, so one list is built from a single answer for
  // each.
  const bool vendra = VendraOn();
  const bool sandbox = sandbox::FlagEnabled();
  std::vector<doctor::CheckPtr> out;
  for (const CheckRow& row : Rows()) {
    // A row whose feature is off is left out entirely; it does not become an unavailable check.
    if (row.Vendra && !vendra) continue;
    if (row.Sandbox && !sandbox) continue;
    doctor::CheckPtr check;
    if (row.Build) {
      check = row.Build(o, row.ID);
    } else if (row.FromRow) {
      const std::string suite = SuiteOf(row.ID);
      // The suite may be empty or have no behaviour or hook. In those cases check stays null and
      // the placeholder below takes over.
      const framework::Behaviour* b = framework::FindBehaviour(suite);
      if (b != nullptr && b->doctor_check != nullptr)
        check = b->doctor_check(row.ID, EnabledFor(o, suite));
    }
    // A hook may also return null for an id it does not handle. Each row that passed the feature
    // tests thus adds exactly one non-null entry, in table order.
    out.push_back(check ? check : Unavailable(row));
  }
  return out;
}

}  // namespace zv::doctorreport

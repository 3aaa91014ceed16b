// What differs per runtime in how the commands drive it: the hooks a
// command used to pick by the runtime's id, one set per row of the runtime
// table. Every hook may be empty, which means the runtime takes no part in
// that step. What only some runtimes do (plugin delivery, taking over a
// home, the layouts of older releases) is an optional capability the row
// offers as a whole. A command loops over its targets and asks each one's
// Behaviour, or loops over the rows offering a capability (RowsOffering)
// and takes names and homes from each; it never names a runtime.
//
// Each runtime's package fills its own Behaviour (a `Behaviour()` function
// in `<runtime>/behaviour.h`) and gives it with its row's hooks
// (RuntimeHooks::behaviour, runtimes.h); a test checks that no row is
// without one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/coexistence.h"
#include "adapters/framework/installmodes.h"
#include "adapters/framework/pluginactivation.h"
#include "adapters/framework/refreshrefusal.h"
#include "adapters/framework/installreport.h"
#include "adapters/framework/installrequest.h"
#include "adapters/framework/legacypreflight.h"
#include "adapters/framework/uninstallplan.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "install/doctor/doctor.h"
#include "install/installtxn/exact.h"
#include "install/installtxn/presnapshots.h"
#include "install/installtxn/routes.h"
#include "platform/fsutil/links.h"

namespace zv::legacytransition {
class PreparedLegacyTransition;
}
namespace zv::migrate {
class LegacyFindingBuilder;
struct LegacyCodexDiscoveryBudget;
struct LegacyScanRoot;
}
namespace zv::installtxn {
struct UserPluginMutationPaths;
}

namespace zv::framework {

// What an open install offers a runtime's writers: its install observers
// tell the transaction through these what they are about to change and what
// they changed. The install command implements it over its transaction.
class InstallSink {
 public:
  virtual ~InstallSink() = default;

  // What a writer without planned paths tells before each write: the path
  // noted, the earlier registrations in, its pre-image taken.
  Error BeforeWrite(const std::string& path);
  // A removal, told once the earlier registrations are in.
  Error AfterRemove(const std::string& path);

  // Whether path was announced with the planned writes, its pre-image taken.
  virtual bool Planned(const std::string& path) const = 0;
  // Whether an earlier write of path still waits for its registration.
  virtual bool Pending(const std::string& path) const = 0;
  // Whether the planned path carries the bytes it is meant to hold already.
  virtual bool IntentKnown(const std::string& path) const = 0;
  // Notes the folders missing above path, which a rollback takes away
  // again when they are left empty.
  virtual void NoteCreated(const std::string& path) = 0;
  // Registers every write told so far; the first failure not returned yet.
  virtual Error Drain() = 0;
  // Takes path's pre-image before its first change (with the bytes it is
  // about to hold, when given).
  virtual Error Prepare(const std::string& path, const installtxn::FileImage* intent = nullptr) = 0;
  // The same for a path reached through a link, at the link's target.
  virtual Error PrepareLinked(const std::string& path, const std::string& target) = 0;
  // Takes the pre-image from the content the writer read itself.
  virtual Error Rebase(const std::string& path, bool existed, std::string_view previous,
                       uint32_t mode) = 0;
  // After a write (sha256: the writer's digest of data, when it has one).
  virtual Error Written(const std::string& path, std::string_view data, uint32_t mode,
                        const std::string& sha256 = {}) = 0;
  // After a removal.
  virtual Error Removed(const std::string& path) = 0;
  // A stale file the writer found gone already.
  virtual void Missing(const std::string& path) = 0;
  // A file changed outside the emitters' writes: its pre-image before the
  // change, its bytes after.
  virtual Error PrepareExact(const std::string& path) = 0;
  virtual Error WrittenExact(const std::string& path, const std::string& data, uint32_t mode) = 0;
  // The install's snapshot of hook runtime files a writer replaces, naming
  // restore_hint as the way back.
  virtual installtxn::HookRuntimeSnapshotter HookSnapshotter(const std::string& restore_hint) = 0;
};

// "path is outside the resolved runtime mutation roots": the path is one
// the run's environment does not manage (a runtime home selected by another
// CODEX_HOME, say). Callers test for it.
const Error& ErrOutsideMutationRoots();

// A runtime's own rules over the recorded native paths a forced refresh may
// delete, beside the mutation roots and validation anchors every runtime's
// paths are held to. Made once per check
// (RefreshPathRulesCapability::MakeRules).
class NativePathRules {
 public:
  virtual ~NativePathRules() = default;
  // Before the shared checks, for an absolute clean path; authorized: the
  // mutation roots cover it. Sets decided when the path lies in the
  // runtime's own protected folders: there the rules' word on the mutation
  // roots stands instead of the shared refusal.
  virtual Error Admit(const std::string& path, bool authorized, bool& decided) const = 0;
  // After them: the names the runtime's files must have beneath its own
  // roots; kit is "" when the caller names none.
  virtual Error Owned(const std::string& path, const std::string& kit) const = 0;
};

// The hooks an install made live, as live_hooks reads them back.
struct LiveHooks {
  std::vector<std::string> events;  // sorted
  int scripts = 0;                  // distinct script paths
  std::string hooksDir;             // empty when nothing is disclosed
};

// What a deactivation of a user-level plugin rewrites or removes, which a
// confirmed uninstall snapshots before it: the runtime's files, and the
// plugin's cached copy ("" when none).
struct PluginRecoveryPaths {
  std::vector<std::string> files;
  std::string cache;
};

// Told before a replaced file changes, and after with its bytes and mode.
using BeforeWrite = std::function<Error(const std::string& path)>;
using AfterWrite =
    std::function<Error(const std::string& path, std::string_view data, uint32_t mode)>;

// What a reconcile of a runtime's skill exclusions changed, for the report.
struct SkillExclusions {
  std::string changedSettingsPath;  // "" unless an exclusion was added or removed
  std::vector<std::string> notices;
  std::vector<std::string> warnings;
};

// The homes a runtime's path steps ask for, replaceable for tests: its home
// and its user-level skills root, as the install's path services name them
// for the row.
struct RuntimePaths {
  std::function<Result<std::string>()> home;
  std::function<Result<std::string>()> user_skills_root;  // NOLINT(readability-identifier-naming): the struct's style
};

// An emitter's user-wide mutation paths, computed when asked for.
using GlobalPaths = std::function<Result<std::vector<std::string>>()>;

// The optional capabilities a row may offer. A row offers one by pointing
// its Behaviour at a filled set of these hooks; a command asks the row
// whether it offers the capability (the pointer set), never which
// runtime it is. Every hook of an offered capability is filled.

// Lifecycle folders the runtime keeps outside the product's adapters
// folders (Pi: the kit's hook extension in a profile or a project's .pi),
// which an uninstall plans with the runtime's share and a refresh looks
// for there.
struct OwnLifecycleFolderCapability {
  // Whether root is such a folder of the runtime's.
  bool (*OwnsLifecycleFolder)(const std::string& root) = nullptr;
  // The folder of the runtime's project install of kit in project.
  std::string (*ProjectLifecycleFolder)(const std::string& project,
                                        const std::string& kit) = nullptr;
  // The folder of its user-level install of kit.
  Result<std::string> (*GlobalInstallDir)(const std::string& kit) = nullptr;
};

// Rules of the runtime's own over the recorded native paths a forced
// refresh may delete, kept from every runtime's paths (Pi: its profiles).
struct RefreshPathRulesCapability {
  // The rules for one check: over every route's mutation roots and the
  // ones the runtime's own routes contributed (own_roots). An error refuses
  // every path of the check.
  Result<std::shared_ptr<const NativePathRules>> (*MakeRules)(
      const std::vector<std::string>& mutation_roots,
      const std::vector<std::string>& own_roots) = nullptr;
  // The runtime's name in the messages of these checks.
  std::string_view MessageName;
};

// Exclusions the runtime keeps in its own settings of skills it would load
// twice, from its own folders and from a root another runtime writes (Pi's
// of the product's copies in Codex's user-level skills root).
struct SkillExclusionsCapability {
  // Reconciles them, through before and after, which are told of each
  // write. Never fails: a failure is a warning and changes nothing.
  SkillExclusions (*Reconcile)(const BeforeWrite& before, const AfterWrite& after) = nullptr;
  // Whether a user-level install into target changes them: the
  // reconcile runs after such an install, and after every uninstall.
  bool (*Follows)(std::string_view target) = nullptr;
};

// A runtime whose lifecycle folders the generic uninstall plan plans alone
// (the recorded native files proven the kit's by their hashes) and whose
// settings file that plan strips of the kit's registrations.
struct GenericUninstallCapability {
  // The strip out of the settings file in runtime_folder, for a folder
  // whose configurations include that file (root: the lifecycle folder;
  // kept: the recorded native paths no sibling kit owns).
  Error (*SettingsStrip)(UninstallPlan& plan, const std::string& root,
                         const std::string& runtime_folder,
                         const std::vector<std::string>& kept, bool project) = nullptr;
};

// Single skills handled outside a kit's emission: `skills route` routes the
// local catalog for the row (its native skills roots and plugin root are
// the catalog's installed roots), and `skill add` adds one skill of a kit
// to its native install.
struct LocalSkillsCapability {
  // Adds skill of kit to its native install (lifecycle_root: its lifecycle
  // folder, runtime_root: the runtime folder its files go to) without
  // emitting the kit again; files maps each path relative to the skill
  // folder to its bytes.
  Result<AddedNativeSkill> (*AddNativeSkill)(
      const std::string& kit, const std::string& skill, const std::string& lifecycle_root,
      const std::string& runtime_root, const std::map<std::string, std::string>& files) = nullptr;
};

// Kits delivered as the runtime's plugin beside its native install: the
// plugin's folders and records, the modes a kit is in and the switch
// between them, the plugin's activation and its removal.
struct PluginDeliveryCapability {
  // Those of the user-level plugin named plugin below plugins_root.
  Result<PluginRecoveryPaths> (*UserPluginRecoveryPaths)(const std::string& plugins_root,
                                                            const std::string& plugin) = nullptr;
  // Whether the runtime's settings in runtime_home (its user-level home)
  // enable the kit's user-level plugin, so that an uninstall takes it out
  // of the runtime too.
  Result<bool> (*UserPluginEnabled)(const std::string& runtime_home,
                                      const std::string& kit) = nullptr;
  // Where the runtime keeps its ownership record of the project plugin
  // named plugin in project, which a project plugin's uninstall takes out.
  Result<std::string> (*ProjectPluginRecord)(const std::string& project,
                                               const std::string& plugin) = nullptr;
  // Takes the kit's plugin out of the runtime as activation says; what the
  // user must still do by hand goes to warnings.
  Error (*DeactivatePlugin)(const ctx::Context& ctx, const std::string& plugin,
                             const PluginActivation& activation,
                             std::vector<std::string>& warnings) = nullptr;
  // What an uninstall of the kit's plugin folder root plans for that, as
  // activation says (runtime_home: the row's user-level home, "" when it
  // cannot be told).
  PluginDeactivationPlan (*PlanDeactivation)(const std::string& kit, const std::string& root,
                                             const PluginActivation& activation,
                                             const std::string& runtime_home) = nullptr;
  // The folder in the product home that records what a project install of
  // the runtime's plugin changed in the project's runtime folder
  // (<product home>/runtime-ownership/<project hash>/<plugin>).
  Result<std::string> (*ProjectRuntimeOwnershipDir)(const std::string& project,
                                                       const std::string& plugin) = nullptr;
  // A kit delivered as the runtime's plugin: the plugin's folder name, its
  // manifest below that folder, and the project folder its build goes to.
  std::string (*PluginFolderName)(const std::string& kit) = nullptr;
  std::string_view PluginManifestRel;
  std::string_view PluginBuildFolder;

  // A runtime that takes a kit both natively and as its plugin
  // (adapters/framework/installmodes.h): the kit's modes for the user and
  // for a project, and the kits a project has in either mode (the homes'
  // overrides "" for the configured ones). A switch between the modes
  // reads them.
  Result<InstallModes> (*DetectInstallModes)(const std::string& runtime_home,
                                               const std::string& product_home,
                                               const std::string& kit) = nullptr;
  Result<InstallModes> (*DetectProjectInstallModes)(const std::string& project,
                                                       const std::string& runtime_home,
                                                       const std::string& product_home,
                                                       const std::string& kit) = nullptr;
  Result<std::vector<std::string>> (*ProjectInstallModeKits)(
      const std::string& project, const std::string& runtime_home,
      const std::string& product_home) = nullptr;
  // A native install for the user first takes out what a plugin delivery
  // of the kit left behind in runtime_home ("" for the configured one).
  PluginModeResidueRemoval (*RemovePluginModeResidue)(const std::string& runtime_home,
                                                         const std::string& kit) = nullptr;
  // Before a native install of kit is removed for its plugin: the warnings
  // about the kit's hook registrations in runtime_dir's settings the user
  // changed, read off the file as it is now (parent: the scope's lifecycle
  // folders, root: the kit's). An error stops the removal.
  Result<std::vector<std::string>> (*NativeRemovalWarnings)(const std::string& parent,
                                                              const std::string& root,
                                                              const std::string& runtime_dir,
                                                              const std::string& kit,
                                                              bool project) = nullptr;
  // The files an activation of the user-level plugin named plugin of
  // marketplace below plugins_root changes.
  Result<installtxn::UserPluginMutationPaths> (*UserPluginMutationPaths)(
      const std::string& plugins_root, const std::string& plugin,
      const std::string& marketplace) = nullptr;
};

// Taking over the user's home before the first native install, for a
// runtime whose home may hold what the product did not write.
struct HomeTakeoverCapability {
  // The takeover of the user's home before the first native install: a
  // home holding what the product did not write is snapshotted (progress
  // told just before) and the legacy product's traces leave it; then, once
  // the install wrote, the home is stamped as the product's, the stamp's
  // bytes handed to register_write (a failure to stamp is a warning).
  Status (*TakeOverHome)(const ctx::Context& ctx, const std::string& home, bool no_backup,
                           const std::function<void()>& progress, HomeTakeover& result) = nullptr;
  Status (*StampTakenOverHome)(
      const std::string& home, const HomeTakeover& result,
      const std::function<Error(const std::string& path, const std::string& bytes,
                                uint32_t mode)>& register_write,
      std::vector<std::string>& warnings) = nullptr;
  // The files of home a takeover may change.
  Result<std::vector<std::string>> (*TakeoverMutationPaths)(const std::string& home) = nullptr;
};

// The layouts older releases left in the runtime's folders, which an
// install hands over or moves off before it writes.
struct LegacyLayoutCapability {
  // The legacy product's skills in the runtime's folders that the install
  // replaces: the transition, none when there is nothing to hand over, or
  // the refusal that stops the install before it writes anything. The run
  // moves them aside before its transaction, commits the transition after
  // its own commit and rolls it back on failure.
  Result<std::shared_ptr<legacytransition::PreparedLegacyTransition>> (*LegacyHandover)(
      const ctx::Context& ctx, const std::vector<installtxn::InstallTargetRoute>& routes,
      const std::vector<std::string>& output_roots, const InstallRequest& p) = nullptr;
  // The report's warning once that transition moved skills aside; "" when
  // it moved none.
  std::string (*LegacyHandoverWarning)(
      const legacytransition::PreparedLegacyTransition& t) = nullptr;
  // The runtime's folder in a project in the nested layout older releases
  // installed (<project>/<kit>); none when the project has none.
  Result<std::optional<std::string>> (*NestedLayout)(const std::string& project,
                                                      const std::string& kit) = nullptr;
  // The same for a run's routes: none without a project route of the
  // runtime, or when the folder is that route's lifecycle folder.
  Result<std::optional<std::string>> (*NestedLayoutOf)(
      const std::vector<installtxn::InstallTargetRoute>& routes, const std::string& kit) = nullptr;
  // The move off that layout, prepared for the run; none when there is
  // none.
  Result<std::shared_ptr<const NestedLayoutMove>> (*PrepareNestedLayoutMove)(
      const ctx::Context& ctx, const std::vector<installtxn::InstallTargetRoute>& routes,
      const std::string& kit) = nullptr;
  // Where a project install put the runtime and whether the runtime loads
  // it, for the report; none without a project route of the runtime.
  std::optional<CodexRuntimeReport> (*ProjectRuntimeReport)(
      const std::vector<installtxn::InstallTargetRoute>& routes) = nullptr;

};

// The runtime's own records of what an install put into it, kept in its
// configuration beside the product's (Codex's config.toml: the agent
// runtime it is served, a table per agent file). A global install writes
// them; a fresh reset keeps them in step with the files it removes.
struct InstallRecordsCapability {
  // After a global install's writes, inside its transaction: the records
  // the runtime keeps at user level of what zv serves it, changed through
  // sink. A failure is a warning; the install stands.
  void (*RegisterUserLevel)(const ctx::Context& ctx, InstallSink& sink,
                            std::vector<std::string>& warnings,
                            std::vector<std::string>& notices) = nullptr;
  // A fresh reset of the runtime's route, before it removes path: the
  // runtime's own records of the file that go first, through the pair.
  Result<FreshRemovalNote> (*BeforeFreshRemoval)(const std::string& path,
                                                 const ExactMutations& tx) = nullptr;
  // After its removals (removed): the runtime's records they left
  // dangling, pruned through the pair.
  Result<FreshPruneNotes> (*AfterFreshRemovals)(const std::vector<std::string>& removed,
                                                const ExactMutations& tx) = nullptr;
  // The file that registers a recorded file with the runtime (a reset's
  // snapshot takes it along); "" when there is none. Asked of every row
  // offering the capability, whatever the reset's targets.
  std::string (*RegistrationOf)(const std::string& path) = nullptr;
};

// An install that writes beyond the kit's output folder: into the
// runtime's user-level skills root and its home's own files (Codex's hooks
// and their scripts). An atomic batch binds those roots too, and a forced
// refresh and a fresh reset rule on the runtime's files there by the
// runtime's own ownership rules, not the shared digest check alone.
struct OutsideOutputsCapability {
  // The user-level root the runtime reads single skills from (another
  // runtime's exclusions follow it, the install's path services ask it).
  Result<std::string> (*UserSkillsRoot)() = nullptr;
  // The output roots an atomic batch binds for the runtime's install beside
  // the install's own (prepared), read off its build preview of kit; none
  // when it has none. The project's and the preview's skills roots are the
  // runtime's own rule; the user-level ones come through paths.
  Result<std::vector<std::string>> (*BatchOutputRoots)(
      const std::string& kit, const std::string& preview, bool global,
      const std::string& project_dir, const std::vector<std::string>& prepared,
      const RuntimePaths& paths) = nullptr;
  // A forced refresh's rulings on the stale files of the runtime's route
  // whose effective folder is effective_dir (discards: the local edits a
  // fresh reset accepted to discard); empty when it has none there.
  StaleDecider (*StaleRulings)(const std::vector<installtxn::InstallTargetRoute>& routes,
                               const std::string& effective_dir,
                               const std::vector<std::string>& discards) = nullptr;
  // A fresh reset's rules over the runtime route's recorded files outside
  // its reset root; null for none.
  std::shared_ptr<const FreshOutsideRules> (*OutsideRecordRules)(
      const installtxn::InstallTargetRoute& route) = nullptr;
};

// Refusals the runtime raises in its own terms, which the shared refusal
// of the step carries along so that a caller can test for them.
struct OwnRefusalsCapability {
  // A refusal of an emitter's preparation that names the command to run
  // again, with rerun put in; any other error as it is. Asked of every row
  // offering the capability, whatever target failed.
  Error (*WithRerun)(const Error& cause, const std::string& rerun) = nullptr;
  // What the refusal of a project route colliding with the user's own
  // install (project_route_collision) wraps beside the command's own error.
  const Error& (*ProjectRouteRefusal)() = nullptr;
};

// A runtime whose hooks the install report reads back from what the
// install wrote rather than telling them as the install resolved them.
struct HookReadbackCapability {
  // The hooks an install into this runtime alone tells the user of: only
  // what is live in the runtime and provably the kit's, none when that
  // cannot be proven (an error says why). base_dir: the route's project
  // folder; global_paths: the emitter's user-wide mutation paths.
  Result<LiveHooks> (*ReadLiveHooks)(const std::string& base_dir, const std::string& out_dir,
                                     bool global, const GlobalPaths& global_paths) = nullptr;
};

struct PluginManifestCapability;

struct Behaviour {
  // The context the runtime's writers run under during an install: their
  // writes and removals told to sink.
  ctx::Context (*install_observers)(const ctx::Context& ctx,
                                    const std::shared_ptr<InstallSink>& sink) = nullptr;
  // The runtime folders an install by route may change beside what its
  // emitter declares (validation: the folders the no-link walk to a path
  // starts from instead); home is the user's home.
  Result<std::vector<std::string>> (*native_mutation_roots)(
      const installtxn::InstallTargetRoute& route, bool validation,
      const std::string& home) = nullptr;
  // The kit's output and the runtime's own files share one folder, so a
  // fresh reset of it alone cannot clear the kit's files out and runs as a
  // snapshot-backed forced refresh instead.
  bool fresh_reset_as_refresh = false;
  // A kit uninstall's share in a lifecycle folder of the runtime: the
  // planner replaces the generic plan of the folder's recorded native
  // files, the augmenter joins that plan once it is made. A runtime with
  // neither keeps every file of such a folder and says so, unless the
  // generic plan alone proves which files are the kit's.
  UninstallShare uninstall_planner = nullptr;
  UninstallShare uninstall_augmenter = nullptr;
  // Or the generic plan alone proves which files are the kit's.
  const GenericUninstallCapability* generic_uninstall = nullptr;  // NOLINT(readability-identifier-naming)

  // A project install's route collides with the user's own install of the
  // runtime through the runtime's own folders (its project folder being its
  // home, say): the reason, or "" when it does not. The checks every
  // runtime shares (the home folder, the product home, the lifecycle
  // folder) run before it.
  Result<std::string> (*project_route_collision)(const std::string& project,
                                                 const std::string& kit,
                                                 fsutil::SamePathCheck& same) = nullptr;

  // What the runtime sees of an install run that puts the kit where it
  // would load it twice, or load another target's copy instead of its own
  // (adapters/framework/coexistence.h): every row is asked, in the target
  // list or not.
  CoexistenceWarnings (*coexistence_warnings)(const CoexistenceRun& run) = nullptr;
  // The report lists every runtime's warnings of its own copies, lowest
  // rank first, then the warnings of copies it would load instead.
  int coexistence_rank = 0;

  // Evidence of the runtime's project install of kit that a refresh finds
  // beside the markers of its project lifecycle folder.
  bool (*project_install_evidence)(const std::string& project, const std::string& kit) = nullptr;

  // Rules of the runtime's own over what a forced refresh may delete.
  const RefreshPathRulesCapability* refresh_path_rules = nullptr;  // NOLINT(readability-identifier-naming)
  // Lifecycle folders it keeps outside the product's adapters folders.
  const OwnLifecycleFolderCapability* own_lifecycle_folders = nullptr;  // NOLINT(readability-identifier-naming)
  // The shared configuration files an uninstall rewrites in place, of a
  // project ("": the user's own): an earlier version's interrupted rewrite
  // may have left one moved aside, which a confirmed run puts back first.
  std::vector<std::string> (*uninstall_shared_configs)(const std::string& project) = nullptr;
  // The index the runtime's uninstall keeps for this intent, if any.
  KeptIndex (*kept_index)(const UninstallIntent& intent) = nullptr;
  // The scan of one of the runtime's roots for what the legacy product
  // left there (its plugins, skills, settings residue and hook entries).
  Error (*legacy_scan)(const ctx::Context& ctx, migrate::LegacyFindingBuilder& builder,
                       migrate::LegacyCodexDiscoveryBudget& budget,
                       const migrate::LegacyScanRoot& root) = nullptr;
  // A forced user-level install into the runtime clears out the skill
  // folders an older layout left beside the current ones in the user's
  // native skills roots (behind their snapshot).
  bool clears_orphan_legacy_skills = false;

  // A replacement kit the legacy migration installs from a local kits
  // folder is first built into a temporary folder for this runtime (a dry
  // install), so a kit it cannot take is refused before the transition
  // moves anything.
  bool legacy_replacement_dry_install = false;  // NOLINT(readability-identifier-naming)

  // The native skills roots the health checks look at for one folder that
  // two runtimes share: the user-level ones for an empty project, else the
  // project's (none where the runtime reads no skills at that scope). Set
  // for every runtime that reads a skills folder of its own.
  Result<std::vector<std::string>> (*skills_roots)(const std::string& project) = nullptr;  // NOLINT(readability-identifier-naming)

  // The native skills root the skill store projects single registry skills
  // into: user-level when global, else the project's. Set only for the
  // runtimes the store serves; the store-backed skills commands list them
  // as the runtimes having it.
  Result<std::string> (*store_skills_root)(bool global, const std::string& project) = nullptr;

  // The single-skill commands' runtime, and the exclusions of skills the
  // runtime would load twice.
  const LocalSkillsCapability* local_skills = nullptr;  // NOLINT(readability-identifier-naming)
  const SkillExclusionsCapability* skill_exclusions = nullptr;  // NOLINT(readability-identifier-naming)

  // The runtime's user-level home, for the install's path services.
  Result<std::string> (*runtime_home)() = nullptr;
  // A refusal of a refresh that this runtime raised and can explain (its
  // legacy skills, a link in its home): fills out and returns true when err
  // holds one.
  bool (*explain_refresh_refusal)(const Error& err, const RefreshRefusalQuery& q,
                                  RefreshRefusal& out) = nullptr;
  // The doctor check check_id of this runtime's suite, built for a run in
  // which the runtime is enabled or not; null, or a row without the hook,
  // where the runtime does not build that check.
  doctor::CheckPtr (*doctor_check)(std::string_view check_id,  // NOLINT(readability-identifier-naming)
                                   bool enabled) = nullptr;

  // The optional capabilities the row offers; null where it offers none.
  const PluginDeliveryCapability* plugin_delivery = nullptr;  // NOLINT(readability-identifier-naming)
  const HomeTakeoverCapability* home_takeover = nullptr;  // NOLINT(readability-identifier-naming)
  const LegacyLayoutCapability* legacy_layouts = nullptr;  // NOLINT(readability-identifier-naming)
  const InstallRecordsCapability* install_records = nullptr;  // NOLINT(readability-identifier-naming)
  const OutsideOutputsCapability* outside_outputs = nullptr;  // NOLINT(readability-identifier-naming)
  const OwnRefusalsCapability* own_refusals = nullptr;  // NOLINT(readability-identifier-naming)
  const HookReadbackCapability* hook_readback = nullptr;  // NOLINT(readability-identifier-naming)
  // The plugin manifest the row builds into a kit folder (the block at the
  // end of this file).
  const PluginManifestCapability* plugin_manifest = nullptr;  // NOLINT(readability-identifier-naming)
};

// The native_mutation_roots of a runtime whose project install changes its
// project runtime folder only: that folder for a project route, nothing
// more for a global one (its emitter declares what a global install
// changes).
Result<std::vector<std::string>> ProjectRuntimeFolderOnly(
    const installtxn::InstallTargetRoute& route, bool validation, const std::string& home);

struct BehaviourEntry {
  std::string_view id;
  Behaviour (*make)();
};

// Every row's entry, in the table's order: the behaviour its hooks gave
// (framework::InstallRuntimeHooks, runtimes.h). What loops over the
// runtimes' behaviours loops over these.
std::span<const BehaviourEntry> BehaviourEntries();

// The Behaviour of the runtime id, made once; null for an id without an
// entry.
const Behaviour* FindBehaviour(std::string_view id);

// The same, with every hook empty for an id without an entry.
const Behaviour& BehaviourOf(std::string_view id);

// The native skills root (store_skills_root) of the row the legacy
// product's skills move into (its legacy_skills_target), globally or in
// project; an error where no row's behaviour gives one.
Result<std::string> LegacySkillsRoot(bool global, const std::string& project);

// An optional capability and the row offering it: the caller takes the
// row's names and homes by Id beside the hooks in Caps.
template <class Capability>
struct Offer {
  std::string_view Id;
  const Capability* Caps = nullptr;
};

// The rows offering a capability (member: the Behaviour's pointer to it),
// in the table's order; with ids (a run's targets), those of ids offering
// it, in ids' order, each once. Every row answers the question, a row that
// does not offer the capability by leaving it out, so a caller loops over
// the list and has no null to check.
template <class Capability>
std::vector<Offer<Capability>> RowsOffering(const Capability* Behaviour::*member) {
  std::vector<Offer<Capability>> out;
  for (const BehaviourEntry& e : BehaviourEntries()) {
    if (const Capability* c = BehaviourOf(e.id).*member) out.push_back({e.id, c});
  }
  return out;
}
template <class Capability>
std::vector<Offer<Capability>> RowsOffering(const Capability* Behaviour::*member,
                                            std::span<const std::string> ids) {
  std::vector<Offer<Capability>> out;
  for (const std::string& id : ids) {
    const BehaviourEntry* entry = nullptr;
    for (const BehaviourEntry& e : BehaviourEntries())
      if (e.id == id) entry = &e;
    if (entry == nullptr) continue;
    bool seen = false;
    for (const Offer<Capability>& o : out) seen = seen || o.Id == id;
    if (const Capability* c = BehaviourOf(entry->id).*member; c != nullptr && !seen)
      out.push_back({entry->id, c});
  }
  return out;
}

// Whether any of ids offers the capability.
template <class Capability>
bool AnyOffers(const Capability* Behaviour::*member, std::span<const std::string> ids) {
  return !RowsOffering(member, ids).empty();
}

// ---- Plugin manifests: what marks a kit folder as the product's plugin ----
// A kit folder holds the manifest of each row that built the kit's plugin
// into it (a project plugin folder may hold Claude Code's and Codex's).
// Before it plans a file of the folder, a kit uninstall asks every row
// offering this whether the folder holds the row's manifest, and whether
// that manifest is the product's plugin of the kit under the row's plugin
// folder name (runtimeinfo::PluginFolderName). A row without it builds no
// plugins, so no manifest of its marks a folder.
struct PluginManifestCapability {
  // The manifest below the plugin folder.
  std::string_view Rel;
  // What names the manifest in messages, before "plugin manifest" ("codex ").
  std::string_view MessageKind;
  // The refusal of the manifest in dir unless it names the plugin plugin
  // and the product as its author.
  Error (*Verify)(const std::string& plugin, const std::string& dir) = nullptr;
};

}  // namespace zv::framework

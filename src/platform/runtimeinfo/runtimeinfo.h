// What zv knows of each runtime it writes into, as one table of data
// (table.cpp): its id and the names a user may type for it, its display
// name, the variable that moves its home, where its files go in a build, a
// project and the user's home, which agent model settings it takes, and the
// other facts the layers need of it (the fields of Runtime below, each
// documented where it is declared).
//
// The rows are data, so every layer (install routes, the agent model
// vocabulary, the remote registry, the adapters and the commands) reads the
// same rows through runtimeinfo::Table and runtimeinfo::Find instead of
// keeping lists of its own, and no layer below the adapters links them. What
// a runtime does is its adapter package's, filed against its row's id by the
// adapters' runtime hooks (src/adapters/builtin).
//
// Design: docs/design/runtime-table.md
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::runtimeinfo {

// Where a build writes a target's files, inside the build's output folder.
enum class BuildLayout {
  kKitFolder,    // <out>/<kit>
  kPluginFolder, // <out>/zv-<kit>
  kPiExtension,  // <out>/<kit>/.pi/extensions/zolvane-hooks-<kit>
};

// Where a project install writes.
enum class ProjectLayout {
  kKitFolder,      // <project>/<kit>
  kRuntimeFolder,  // <project>/<project_folder>, lifecycle under <project>/.zolvane
  kPiExtension,    // <project>/.pi/extensions/zolvane-hooks-<kit>
  kDestination,    // chosen by the install destination (Claude Code)
};

// Where a --global install writes.
enum class GlobalLayout {
  kLifecycle,       // only the lifecycle folder under the product home
  kRegisteredRoot,  // the root of the emitter's global paths, lifecycle in the product home
  kRegisteredHome,  // the emitter's first global path itself (the runtime's home folder),
                    // lifecycle in the product home
  kPiAgent,         // Pi's coding-agent folder
  kDestination,     // chosen by the install destination (Claude Code)
};

// Where an install delivers a runtime's files, as a delivery and a scope: a
// build, or, for a runtime whose layout the destination chooses
// (ProjectLayout::kDestination), its native files or a plugin (where its row
// offers plugin delivery), in the user's home or a project. The four
// native/plugin by user/project values are the deliveries of such a row;
// code asks about the delivery and the scope (d.IsPlugin(),
// d.IsProject()), never for one named value. What messages and
// reports show comes from the row that offers the value (destination_prefix,
// "<prefix>-native-global"); only DestinationName turns one into text.
enum class Scope {
  kUser,     // "global": the user's home, for every project
  kProject,  // "project": one project's folder
};

enum class Delivery {
  kNone,    // ""; the emitter chooses from the request's scope
  kBuild,   // "build": into the build's output folder
  kNative,  // the runtime's own files
  kPlugin,  // a plugin the runtime loads
};

struct Destination {
  runtimeinfo::Delivery Delivery = runtimeinfo::Delivery::kNone;
  // Meaningful for native and plugin delivery only.
  runtimeinfo::Scope Scope = runtimeinfo::Scope::kUser;

  // The values by name; a comparison with one of the four routed ones
  // belongs to the runtime's own package alone.
  static const Destination kNone;
  static const Destination kBuild;
  static const Destination kNativeGlobal;
  static const Destination kNativeProject;
  static const Destination kPluginGlobal;
  static const Destination kPluginProject;

  constexpr bool IsNative() const { return Delivery == runtimeinfo::Delivery::kNative; }
  constexpr bool IsPlugin() const { return Delivery == runtimeinfo::Delivery::kPlugin; }
  // Native or plugin: the deliveries that have a scope.
  constexpr bool IsRouted() const { return IsNative() || IsPlugin(); }
  constexpr bool IsUserWide() const { return IsRouted() && Scope == runtimeinfo::Scope::kUser; }
  constexpr bool IsProject() const { return IsRouted() && Scope == runtimeinfo::Scope::kProject; }

  // The scope counts only for the deliveries that have one.
  friend constexpr bool operator==(Destination a, Destination b) {
    return a.Delivery == b.Delivery && (!a.IsRouted() || a.Scope == b.Scope);
  }
};

inline constexpr Destination Destination::kNone{};
inline constexpr Destination Destination::kBuild{Delivery::kBuild};
inline constexpr Destination Destination::kNativeGlobal{Delivery::kNative, Scope::kUser};
inline constexpr Destination Destination::kNativeProject{Delivery::kNative, Scope::kProject};
inline constexpr Destination Destination::kPluginGlobal{Delivery::kPlugin, Scope::kUser};
inline constexpr Destination Destination::kPluginProject{Delivery::kPlugin, Scope::kProject};

// "" for none, "build" for a build; a native or plugin value is named by
// the first row that offers it ("<destination_prefix>-plugin-project"), ""
// where no row does.
std::string DestinationName(Destination d);

// Plugin delivery, user-wide or into a project.
inline constexpr bool IsPluginDestination(Destination d) { return d.IsPlugin(); }
// Native delivery, user-wide or into a project.
inline constexpr bool IsNativeDestination(Destination d) { return d.IsNative(); }

// How an agent model override applies to the runtime's agents.
enum class AgentModels {
  kOverride,  // zv sets the models of its agents
  kGated,     // zv cannot set them yet; a configured one is warned about
  kNone,      // no agent model surface
};

// How a runtime's agents name a model, beyond the checks every model id
// passes (printable, no whitespace, no leading YAML indicator).
struct ModelIDs {
  // "@<role>" names one of the runtime's role bindings.
  bool role_aliases = false;
  // The refusal of a provider-qualified id ("provider/model"); empty where
  // the runtime takes them.
  std::string_view provider_refusal;
  // The refusal of a capability tier name (sonnet, opus, ...) given as a
  // model: a format of the quoted value and the list of role aliases; empty
  // where the runtime takes tier names as models.
  std::string_view tier_refusal;
};

// Where a runtime keeps an agent's model: the file zv reads and rewrites.
enum class AgentFile {
  kNone,                // zv writes no agent files it reads models back from
  kMarkdownFrontmatter, // a Markdown agent file, the model in its front matter
  kCodexToml,           // a Codex agent file (TOML)
};

// The user-level configuration file a global uninstall takes the kit out
// of, beside the runtime's lifecycle folder.
enum class UserConfig {
  kNone,
  kClaudeSettings,  // Claude Code's settings.json
  kCodexConfig,     // Codex's config.toml
  kDshConfig,       // the DSH configuration
};

// What an install's journal captures for the runtime beside its route's
// folders, which every route's journal holds.
enum class InstallJournal {
  kAnnounced,        // globally, the paths the emitter announces as well
  kNativeRoots,      // as kAnnounced, and the lifecycle folder with the hook
                     // origin record beside it; in a project the runtime
                     // folder, the project's .agents and the configured
                     // skills root (ZOLVANE_CODEX_SKILLS_ROOT), which are
                     // also shared folders; globally the files already
                     // standing under the native skills root and the home
  kLifecycleFolder,  // the lifecycle folder; the home's files are the
                     // emitter's native files, announced up front
  kRouteFolders,     // the route's folders alone: they are the whole install
};

// How a natively installed skill's text names the files of installed skill
// folders (a helper script) in place of ${CLAUDE_PLUGIN_ROOT}, which only a
// plugin session of Claude Code sets: no other runtime puts anything in for
// it, so the kit's command would name a path that does not exist.
enum class SkillTextPaths {
  // Left as the kit wrote them.
  kKept,
  // Every ${CLAUDE_PLUGIN_ROOT} becomes the runtime root: in a project the
  // runtime's project variable and its project folder, which the runtime
  // expands in a skill's text; globally the root's absolute path.
  kProjectVariable,
  // ${CLAUDE_PLUGIN_ROOT}/skills/<skill> becomes the installed folder of that
  // skill: in a project relative to the folder of the file that names it,
  // which the runtime tells its model to resolve paths in a skill against,
  // so the project may move; globally the folder's absolute path.
  kSkillFolder,
};

// One cell of the support grid: how well the runtime is supported on one
// reference platform ("macos-arm64", "windows-11", "linux-wsl").
struct SupportCell {
  std::string_view platform;
  std::string_view tier;    // "certified" or "assumed"
  std::string_view result;  // "pass", "partial", "fail" or "blocked"
  std::string_view reason;  // empty for certified cells
  std::string_view issue;   // the tracking reference after which the cell is measured again
};

// Where a checkpoint finds the runtime's home, and what a lean checkpoint
// leaves out of it. A runtime with no home here is not checkpointed.
struct CheckpointHome {
  // The variables that move the home; the first whose value (trimmed unless
  // the row's `home_env_as_set`) is not empty wins.
  std::span<const std::string_view> env;
  // The variable names the folder that holds `folder`, not the home itself.
  bool env_holds_folder = false;
  // The home, relative to the user's home, when no variable is set.
  std::string_view folder;
  // Paths relative to the home.
  std::span<const std::string_view> lean;
  // The checkpoint takes the home from the variable its transcripts are
  // read by (transcript_home_env), else `folder` in the user's home, and not
  // from `env`: the home the runtime's sessions write.
  bool transcript_home = false;  // NOLINT(readability-identifier-naming): the row's style
  // The home keeps plugins in plugins/cache/<name>: a lean checkpoint leaves
  // out the caches not named zolvane*, and a kits-only restore takes back
  // only zv's own (zolvane*).
  bool plugin_caches = false;  // NOLINT(readability-identifier-naming): the row's style
  // A file the checkpoint takes as well, in the folder that holds the
  // transcript home's variable (else the user's home); empty for none.
  std::string_view config_beside;  // NOLINT(readability-identifier-naming): the row's style
};

// The settings file `zv settings`' guided fields edit: its form, its name
// in the runtime's home (checkpoint.folder, moved as the checkpoint moves
// it) and in the project's folder of the runtime, and the backup kind its
// edits keep. A row with no form has no guided settings.
enum class SettingsForm {
  kNone,
  kClaudeJSON,  // Claude Code's settings.json
  kCodexTOML,   // Codex's config.toml
};
struct GuidedSettingsFile {
  SettingsForm Form = SettingsForm::kNone;
  std::string_view File;           // "settings.json"
  std::string_view ProjectFolder;  // ".claude"
  std::string_view BackupKind;     // "hooks-json"
};

// How `--remote` installs a target.
enum class RemoteInstall {
  kOwnRelease,       // the runtime's own release
  kClaudeCodeRelease,// the Claude Code release, projected
};

// How a kit package built for the runtime holds its projection: where the
// runtime's emitter writes inside the package and what is reshaped after.
enum class PackageLayout {
  kNone,         // the registry publishes no kit packages for the runtime
  kPlugin,       // a plugin folder (zv-<kit>), whose contents become the kit folder
  kBuildFolder,  // a build into the package root; its build-only records go and
                 // its hook commands stop naming the package root
  kProjectTree,  // the runtime's project tree, written into the kit folder
  kPiExtension,  // Pi's project tree in the kit folder, its extension's records gone
};

// Where the desktop's content browsers find the runtime's own agents and
// commands, beside the kits', when the user-level surfaces are shown. The
// agents' file kind follows agent_file; a row with no UserAgents folder is
// not browsed. Paths are relative, "/" as the separator.
struct BrowserFolders {
  std::string_view UserAgents;       // below the user's home (".claude/agents")
  std::string_view UserAgentID;      // a row's ID before the file's base name
  std::string_view UserAgentPath;    // a row's path before the file name
  std::string_view UserAgentOrigin;  // "user" or "installed"
  // A row's path before the file name for the commands of the runtime's
  // harness home; empty where that home holds none the browsers show.
  std::string_view UserCommandsPath;
  std::string_view PluginAgents;     // inside an installed plugin's folder
  std::string_view PluginCommands;   // inside an installed plugin's folder
  // Set and not empty, it shows the user-level surfaces for any home.
  std::string_view ShowEnv;
};

// A text whose presence in a script host's command line (a node, bun or
// deno process) names the runtime. The hints of every row are tried
// together, lowest rank first, so a hint that is part of another row's
// ("claude-code" inside "@anthropic-ai/claude-code") is tried in its place.
struct ProcessHint {
  std::string_view Text;  // lower case, "/" as the separator
  int Rank = 0;
};

// How `zv doctor` tells the runtime is enabled, and which checks form its
// suite. A row with an enable variable has a doctor suite.
struct DoctorFacts {
  // Set to exactly "1", the runtime is enabled.
  std::string_view EnableEnv;
  // A program override that enables the runtime when set; with
  // BinEnvTrimmed a value of only white space counts as unset.
  std::string_view BinEnv;
  bool BinEnvTrimmed = false;
  // A home variable that enables the runtime when not empty.
  std::string_view HomeEnv;
  // The program found on PATH; empty: the runtime's installable adapter
  // resolves its own program.
  std::string_view Program;
  // The id prefix of the suite's checks ("codex_"); empty: the suite of
  // every check that carries no other suite's prefix.
  std::string_view CheckPrefix;
};

// How a runtime's session records name the project a session ran in.
enum class SessionProjectMatch {
  kLineCwd,      // any early line may carry the working folder ("cwd")
  kSessionHead,  // the session head's records list the working folders
};

struct Descriptor {
  std::string_view id;
  // Other names a user may type, lower case.
  std::span<const std::string_view> aliases;
  // The name shown to people; empty where zv shows the id.
  std::string_view display_name;
  // What the statistics and usage readers make of the runtime's session records.
  bool session_stats = false;  // NOLINT(readability-identifier-naming): the row's style
  SessionProjectMatch session_project_match = SessionProjectMatch::kLineCwd;  // NOLINT(readability-identifier-naming): the row's style
  // The provider its sessions' usage is billed by ("anthropic"); also names
  // the runtime as a limits provider beside its id and usage_provider.
  std::string_view session_provider;  // NOLINT(readability-identifier-naming): the row's style
  // How far its records tell subagent spawns ("partial", "estimated");
  // empty: "unavailable".
  std::string_view subagent_spawn_quality;  // NOLINT(readability-identifier-naming): the row's style
  // The pricing catalog's table its usage is priced by; empty: unpriced.
  std::string_view pricing_table;  // NOLINT(readability-identifier-naming): the row's style
  // The operational store's rows count each response once, as the
  // statistics do, so they may answer for the runtime.
  bool stored_sessions_whole = false;  // NOLINT(readability-identifier-naming): the row's style
  // The environment variable that moves the runtime's home; empty if none.
  std::string_view home_env;
  // The runtime's own program takes its home variables exactly as set: not
  // trimmed, so a value with blanks around it names another folder, and only
  // an empty value counts as unset. Off: zv trims them (a value of blanks is
  // unset).
  bool home_env_as_set = false;  // NOLINT(readability-identifier-naming): the row's style
  // The runtime's folder in a project (".codex"); empty if it has none.
  std::string_view project_folder;
  // Every path of a project, relative to it, that holds the runtime's
  // files (".codex", ".agents"): where a moved project's records may point.
  std::span<const std::string_view> project_surfaces;
  BuildLayout build = BuildLayout::kKitFolder;
  ProjectLayout project = ProjectLayout::kKitFolder;
  GlobalLayout global = GlobalLayout::kLifecycle;
  AgentModels agent_models = AgentModels::kNone;
  // Why the overrides are limited (kOverride: supported with limitations) or
  // cannot be applied (kGated); empty where they fully apply. Shown to the
  // user as it stands.
  std::string_view agent_model_limitation;
  // An agent model of "inherit" is written as no model line: the runtime's
  // agents inherit the session model when they name none.
  bool inherit_by_omission = false;
  AgentFile agent_file = AgentFile::kNone;
  // The agents take a reasoning effort beside the model.
  bool reasoning_effort = false;
  // How an agent model names a model (rows whose agent_models is kOverride).
  ModelIDs model_ids;
  RemoteInstall remote = RemoteInstall::kOwnRelease;
  // The target an install takes when none is named; exactly one row.
  bool default_target = false;
  // The runtime's native root carries the runtime marker
  // (hooks/.zolvane-runtime.json).
  bool runtime_marker = false;
  // --- What the adapters' and the commands' shared code asks of the row. ---
  // The folder a `.gitattributes` rule names to keep the runtime marker LF
  // (".claude"); empty: the project folder.
  std::string_view marker_folder;  // NOLINT(readability-identifier-naming): the row's style
  // Its agents' materialized models are checked against the runtime's
  // login: a model that login cannot use is warned about.
  bool login_gated_agent_models = false;  // NOLINT(readability-identifier-naming): the row's style
  // Its staged hook files depend on which handlers the runtime keeps, so a
  // package stages them only through its handler filter.
  bool hook_handler_filter = false;  // NOLINT(readability-identifier-naming): the row's style
  // The row whose user-level skills root the runtime reads as its own too,
  // so its skill exclusions follow that row's installs; empty for none.
  std::string_view reads_skills_root_of;  // NOLINT(readability-identifier-naming): the row's style
  // Its sessions need the Anthropic key zv keeps: `zv run` meets the
  // first-run key gate for it, and setup writes its configuration only
  // once the key is set.
  bool needs_anthropic_key = false;  // NOLINT(readability-identifier-naming): the row's style
  // `zv skills improve` mines its session transcripts (transcript_folder
  // below); the first such row is the one mined.
  bool improve_transcripts = false;  // NOLINT(readability-identifier-naming): the row's style
  // An export zv writes once (a global export, an --out folder) and that
  // `zv kit refresh` and `zv update` do not refresh.
  bool export_projection = false;
  UserConfig user_config = UserConfig::kNone;
  // The support grid's cells; empty for a runtime the grid does not rate.
  std::span<const SupportCell> support;
  // Setup's closing guidance names it as a target to install a kit into.
  bool setup_suggested = false;
  InstallJournal journal = InstallJournal::kAnnounced;
  // A project uninstall asks whether this runtime's project route lands on
  // its user-level install before it asks the other runtimes'. The first
  // collision found names the refusal: from the home folder, where every
  // route collides, it is this runtime's.
  bool route_guard_first = false;
  CheckpointHome checkpoint;
  // Install/state answers: mcp link's target (Codex's TOML), legacy skills' root, guided settings.
  bool mcp_link_target = false;     // NOLINT(readability-identifier-naming): the row's style
  bool legacy_skills_target = false;  // NOLINT(readability-identifier-naming): the row's style
  GuidedSettingsFile guided_settings;  // NOLINT(readability-identifier-naming): the row's style
  // The kit folder's ownership record (<id>-ownership.json) may sit in the
  // kit folder's .zolvane folder as well as beside its files.
  bool ownership_in_meta_folder = false;
  // The folder of a plugin install's manifest (plugin.json) inside the
  // plugin; empty for a runtime zv installs no plugins into.
  std::string_view plugin_manifest_folder;
  // An install may deliver the kit as a plugin the runtime loads (plugin
  // mode) instead of as native files.
  bool plugin_delivery = false;
  // The kit's plugin for the runtime (delivered, or built into a package or
  // a plugin folder) lies in the folder <prefix><kit> and carries that name
  // in its manifest (PluginFolderName).
  std::string_view plugin_folder_prefix;  // NOLINT(readability-identifier-naming): the row's style
  // A kit's status-line script in the runtime's project folder is named
  // <plugin_folder_prefix><kit><this>; empty for a runtime without one.
  std::string_view status_line_script_suffix;  // NOLINT(readability-identifier-naming)
  // The first word of the names its native and plugin destinations are
  // shown and stored by ("claude": "claude-native-global"), for a row whose
  // layout the destination chooses.
  std::string_view destination_prefix;  // NOLINT(readability-identifier-naming): the row's style
  // Paths in a kit folder, beside its ownership record and plugin manifest,
  // whose presence tells a refresh or uninstall the runtime's install is
  // there (".omp", ".cursor/hooks.json").
  std::span<const std::string_view> install_markers;
  // A folder of the runtime's installs without an install manifest names
  // its kit when it lies in a folder named by the runtime's id
  // (<...>/<id>/<kit>), so a forced refresh still knows whose it is.
  bool kit_named_by_folder = false;  // NOLINT(readability-identifier-naming)
  // How its installed skills' text names files of installed skill folders.
  SkillTextPaths skill_text = SkillTextPaths::kKept;
  // The variable the runtime expands to the project folder in a skill's
  // text (kProjectVariable).
  std::string_view project_dir_variable;
  // kSkillFolder in a project, for a runtime that does not tell its model
  // that a skill's paths start at the skill's folder (its model runs them
  // from whatever folder the session is in): a shell word that names the
  // project folder from any folder of the project, which the skill's
  // helper paths are then written from. Empty where the runtime tells its
  // model, and paths relative to the skill's folder serve.
  std::string_view skill_project_root_word;
  // How a kit package holds the runtime's projection, and the archive
  // entries a package projected for it must hold.
  PackageLayout package_layout = PackageLayout::kNone;
  std::span<const std::string_view> package_entries;
  // The hook configuration of a project-tree package, relative to the kit
  // folder with "{kit}" for the kit's id, whose staging paths the package
  // must not keep (the runtime resolves them from the kit folder); empty
  // where the projection writes none.
  std::string_view package_hook_file;  // NOLINT(readability-identifier-naming): the row's style
  // The program name the secrets' caller walk knows the runtime's agent by
  // without a pin, and the name its trust pins are kept under; empty where
  // the walk does not know the runtime.
  std::string_view secrets_caller;
  // The image names the host's process attribution knows the runtime's
  // program by (lower case, no ".exe"), and the command-line hints that name
  // it when it runs under a script host; empty where it knows none.
  std::span<const std::string_view> process_images;  // NOLINT(readability-identifier-naming): the row's style
  std::span<const ProcessHint> process_hints;  // NOLINT(readability-identifier-naming): the row's style
  // The runtime's usage-limits provider (its key under usage_limits'
  // providers in config.yaml); empty for a runtime without one.
  std::string_view usage_provider;
  // The windows of that provider which only its advanced (signed-in)
  // source reports, zv keeping no local data for them; empty where the
  // local data gives them.
  std::span<const std::string_view> usage_remote_windows;
  // The name setup's and onboard's hints call a runtime that installs only
  // as a global export, which is no setup adapter; empty for every other.
  std::string_view global_export_name;
  // A remote install takes this target when none is named; exactly one row.
  bool remote_default_target = false;
  // The export `--zip` packs; exactly one row.
  bool zip_export = false;
  // An install registers none of the kit's hooks with the runtime, so the
  // hooks the user is told about are none.
  bool registers_no_hooks = false;
  // The legacy product ran on this runtime: a project install for it first
  // refuses a project that product still holds (its migration comes first).
  bool legacy_product_host = false;  // NOLINT(readability-identifier-naming): the row's style
  DoctorFacts doctor;  // NOLINT(readability-identifier-naming): the row's style
  BrowserFolders browser_folders;  // NOLINT(readability-identifier-naming): the row's style
  // Flags the runtime probe adds after --help so the program prints its
  // help without loading anything of its own (pi's extensions).
  std::span<const std::string_view> probe_help_flags;  // NOLINT(readability-identifier-naming): the row's style
  // Where effectiveness collection reads the runtime's session transcripts:
  // the folder below the runtime's home, and the variable that moves that
  // home for collection (unset: `checkpoint.folder` in the user's home).
  // Empty where collection reads none.
  std::string_view transcript_folder;    // NOLINT(readability-identifier-naming): the row's style
  std::string_view transcript_home_env;  // NOLINT(readability-identifier-naming): the row's style
  // Its token-count lines carry the session's running totals, so a line's
  // own usage is the growth since the previous one.
  bool transcript_cumulative_usage = false;  // NOLINT(readability-identifier-naming): the row's style
  // The runtime probe's name for the runtime ("claude" for Claude Code),
  // which is also the program it looks for on PATH, and its place in the
  // probe's default order (1 first); empty and 0 for a runtime the probe
  // does not know.
  std::string_view probe_id;  // NOLINT(readability-identifier-naming): the row's style
  int probe_rank = 0;         // NOLINT(readability-identifier-naming): the row's style
  // Lower-case texts of which one, found in the program's --version or
  // --help output, shows the program is the runtime's product.
  std::span<const std::string_view> probe_identity_markers;  // NOLINT(readability-identifier-naming): the row's style
  // The runtime's configuration files and folders below the user's home:
  // a change to one gives the probe's cached help a new key.
  std::span<const std::string_view> probe_config_paths;  // NOLINT(readability-identifier-naming): the row's style
  // Where the runtime's own installer puts its program below the user's
  // home, tried in order when PATH does not have it.
  std::span<const std::string_view> probe_install_paths;  // NOLINT(readability-identifier-naming): the row's style
  // The variable that moves the runtime's configuration folder. Every
  // runtime's cached help is keyed on all of these alike: a moved folder
  // may hold any runtime's configuration.
  std::string_view probe_config_env;  // NOLINT(readability-identifier-naming): the row's style
};

// Every runtime: the built-in rows sorted by id, then the rows AddRow
// added, in the order added. The lists made from the table come out in
// that order.
std::span<const Descriptor> Table();

// Adds the row of a runtime whose package is not built into zv (a test
// program's own runtime), consulted after the built-in rows. Only at
// start-up, before anything reads the table: refused once it was read, and
// for an empty id, or an id or alias that names another row. The row's
// texts and lists must outlive the process.
Error AddRow(const Descriptor& row);

// The row of id, or null.
const Descriptor* Find(std::string_view id);

// The id of the default target's row.
std::string_view DefaultTarget();

// The id of the row a remote install takes when no target is named.
std::string_view RemoteDefaultTarget();

// The id of the row whose export `--zip` packs.
std::string_view ZipExportTarget();

// A project install keeps the kit's records in
// <project>/.zolvane/adapters/<id>/<kit>: the runtimes laid out in a runtime
// folder, and the one whose layout the destination chooses.
inline bool ProjectLifecycleFolder(const Descriptor& d) {
  return d.project == ProjectLayout::kRuntimeFolder || d.project == ProjectLayout::kDestination;
}

// The runtime's own folder in a project, which holds its native files and
// marker: the marker folder, else the project folder; empty if it has none.
inline std::string_view ProjectNativeFolder(const Descriptor& d) {
  return d.marker_folder.empty() ? d.project_folder : d.marker_folder;
}

// Whether the install destination (native or plugin, project or global)
// decides where the runtime's files go: the route that carries the
// destination.
inline bool ChosenByDestination(std::string_view id) {
  const Descriptor* d = Find(id);
  return d != nullptr && d->project == ProjectLayout::kDestination;
}

// Whether an install into the runtime may take plugin mode.
inline bool OffersPluginDelivery(std::string_view id) {
  const Descriptor* d = Find(id);
  return d != nullptr && d->plugin_delivery;
}
// Whether the row offers d: a routed destination needs a row whose layout
// the destination chooses, plugin delivery a row that offers it as well.
bool OffersDestination(const Descriptor& row, Destination d);

// The plugin folder of kit for the row id: its plugin_folder_prefix before
// kit; an empty id names the default target's row. Just kit for a row
// without a prefix.
std::string PluginFolderName(std::string_view id, std::string_view kit);

// Whether any of the runtimes is one the legacy product ran on.
inline bool AnyLegacyProductHost(std::span<const std::string> ids) {
  for (const std::string& id : ids) {
    const Descriptor* d = Find(id);
    if (d != nullptr && d->legacy_product_host) return true;
  }
  return false;
}

// Whether any of the runtimes may take plugin mode.
inline bool AnyOffersPluginDelivery(std::span<const std::string> ids) {
  for (const std::string& id : ids) {
    if (OffersPluginDelivery(id)) return true;
  }
  return false;
}

}  // namespace zv::runtimeinfo

// The runtime table's rows: what zv knows of each runtime it writes into.
// Every layer reads them through Table and Find; what a runtime does (its
// emitter, setup writer, agent runner, setup probe) is its adapter
// package's, filed against the same id by the adapters' runtime hooks.
#include "platform/runtimeinfo/runtimeinfo.h"

#include "platform/runtimeinfo/added.h"

namespace zv::runtimeinfo {
namespace {

// A row keeps a view of its list and copies nothing, so this array and the ones below need static
// storage. Moving one into a function as an ordinary local would stop kRows from being a constant
// expression, and the table would no longer compile.
constexpr std::string_view kAgyAliases[] = {"antigravity"};
constexpr std::string_view kClaudeAliases[] = {"claude code"};
// The hyphenated and the spaced spelling are separate entries, as they are for omp. The
// claude-code row lists just the spaced one, because the hyphenated form is already its id.
constexpr std::string_view kGrokAliases[] = {"grok-build", "grok build"};
constexpr std::string_view kOmpAliases[] = {"oh-my-pi", "oh my pi"};

constexpr std::string_view kClaudeSurfaces[] = {".claude"};
// The codex row's project_folder is .codex alone, while its surfaces take in .agents as well. The
// two fields are not interchangeable: code that wants each place in a project must walk this list,
// not the single folder.
constexpr std::string_view kCodexSurfaces[] = {".codex", ".agents"};
constexpr std::string_view kCursorSurfaces[] = {".cursor"};
constexpr std::string_view kDshSurfaces[] = {".dsh"};
constexpr std::string_view kGrokSurfaces[] = {".grok"};
// AGENTS.md stands in the opencode list too, so its presence does not tell these two runtimes
// apart; .omp and .opencode do. It also names a file among folders, so a reader of the list must
// cope with both kinds.
constexpr std::string_view kOmpSurfaces[] = {".omp", "AGENTS.md"};
constexpr std::string_view kOpenCodeSurfaces[] = {".opencode", "AGENTS.md"};
constexpr std::string_view kPiSurfaces[] = {".pi"};

// The support grid: each runtime's measured or assumed support on the
// reference platforms.

constexpr std::string_view kAgyReason =
    "no dedicated agy test account or keyring-isolated session is available; shipped on source "
    "and unit tests, patched after user feedback";

// The cells are filled by position: platform, claimed level, measured result, reason, reference.
// The fields here are all string literals, so two swapped values still compile. The grids keep the
// same three platforms in the same order, and an "assumed" cell carries a reason while a
// "certified" one pairs with "pass" and leaves the reason empty. The grok and portable rows set no
// grid at all.
constexpr SupportCell kAgySupport[] = {
    {"macos-arm64", "assumed", "partial", kAgyReason, ""},
    {"windows-11", "assumed", "partial", kAgyReason, ""},
    {"linux-wsl", "assumed", "partial", kAgyReason, ""},
};
// With nothing assumed there is nothing to explain, so reason and reference stay empty. Lowering a
// cell to "assumed" means writing a reason with it, as the other grids do.
constexpr SupportCell kClaudeSupport[] = {
    {"macos-arm64", "certified", "pass", "", ""},
    {"windows-11", "certified", "pass", "", ""},
    {"linux-wsl", "certified", "pass", "", ""},
};
// Support is claimed per platform, not per runtime: two certified cells stand beside an assumed
// one here. A summary that took the first cell as the answer for the whole row would report
// "certified" and lose the Windows reservation.
constexpr SupportCell kCodexSupport[] = {
    {"macos-arm64", "certified", "pass", "", ""},
    {"windows-11", "assumed", "partial",
     "measured on Windows 11 Home, where codex also reads the real ~/.agents skill root; the "
     "2026-10-29 runs of beta.39 and beta.41 passed (body expanded, no skill outside the cell) but "
     "on an elevated Windows Server 2025 hosted runner, not Windows 11, so this cell is "
     "re-measured non-elevated on the Windows 11 runner after #2814; shipped on source and unit "
     "tests, patched after user feedback",
     "#2631"},
    {"linux-wsl", "certified", "pass", "", ""},
};
// The claim and the measurement are separate facts. The linux-wsl cell keeps "assumed" although
// its measured result is "fail", and the reason text is what reconciles the two, so change the
// three values together after a new run.
constexpr SupportCell kCursorSupport[] = {
    {"macos-arm64", "assumed", "partial",
     "no Cursor test account is available for a logged-in run, so discovery and invocation are "
     "unmeasured; shipped on source and unit tests, patched after user feedback",
     ""},
    {"windows-11", "assumed", "partial",
     "no Cursor test account is available for a logged-in run, so discovery and invocation stay "
     "blocked; measured on an elevated Windows Server 2025 hosted runner because the Windows 11 "
     "runner is unavailable (#2814); shipped on source and unit tests, patched after user "
     "feedback",
     "#2814"},
    {"linux-wsl", "assumed", "fail",
     "no Cursor test account is available for a logged-in run; the measured fail is the "
     "uninstall residue fixed in #2629 (landed on dev, and the macOS run of 2026-10-27 left no "
     "residue), re-measured here when a Windows or WSL host is available; shipped on source and "
     "unit tests, patched after user feedback",
     "#2629"},
};
// A reference does not imply a problem: two of these cells are certified and passing yet carry one
// with no reason beside it. Code must not read a filled last field as a sign of an open
// limitation.
constexpr SupportCell kDshSupport[] = {
    {"macos-arm64", "certified", "pass", "", ""},
    {"windows-11", "certified", "pass", "", "#2675"},
    {"linux-wsl", "certified", "pass", "", "#2675"},
};
constexpr SupportCell kOmpSupport[] = {
    {"macos-arm64", "certified", "pass", "", ""},
    {"windows-11", "certified", "pass", "", ""},
    {"linux-wsl", "certified", "pass", "", ""},
};
// "blocked" differs from "partial" in the other grids: the reasons here say that no host was
// available, so there is no measured result behind the cell.
constexpr SupportCell kOpenCodeSupport[] = {
    {"macos-arm64", "certified", "pass", "", ""},
    {"windows-11", "assumed", "blocked",
     "no Windows 11 host with OpenCode was available when OpenCode joined the release contract; "
     "shipped on source and the adapter's unit and lifecycle tests, measured with the "
     "certification method when a host is available",
     ""},
    {"linux-wsl", "assumed", "blocked",
     "no WSL host with OpenCode was available when OpenCode joined the release contract; shipped "
     "on source and the adapter's unit and lifecycle tests, measured with the certification "
     "method when a host is available",
     ""},
};
constexpr SupportCell kPiSupport[] = {
    {"macos-arm64", "certified", "pass", "", ""},
    {"windows-11", "certified", "pass", "", ""},
    {"linux-wsl", "certified", "pass", "", ""},
};

// What limits zv's agent model overrides on a runtime, or why it cannot
// apply them: `zv agents model` and the gated-config warning show it.
constexpr std::string_view kAgyAgentModels =
    "Antigravity agent frontmatter accepts only the tiers inherit, flash and pro, and which "
    "model each tier runs depends on the signed-in account and agy version, which Zolvane "
    "cannot discover offline; Zolvane keeps those tiers, strips other agent model: values "
    "so the agent inherits the session model, and leaves the session model to agy --model";
// Adjacent literals are joined with nothing between them, so each piece but the last ends in its
// own blank. Dropping that blank when rewrapping runs two words together in the shown text.
constexpr std::string_view kDshAgentModels =
    "DSH has no markdown agent surface: Zolvane keeps kit agents as inactive sidecars, and "
    "DSH subagent models are chosen by DSH's own provider configuration, which Zolvane "
    "does not write";
// The row is kGated, like those of agy, dsh and opencode. Each of these gated rows pairs the state
// with a text, so a new gated row needs one too, or a reader of the limitation gets an empty
// string.
constexpr std::string_view kGrokAgentModels =
    "Zolvane has no verified per-agent model field for Grok Build agents, so it strips "
    "agent model: lines at emit; its runtime-level [subagents] model settings live in the "
    "user-owned ~/.grok/config.toml, which Zolvane does not write";
// A limitation does not mean that overrides are off. The omp row is kOverride and still carries
// this text, as the pi row does, because an override that is written can be outranked elsewhere.
// Test agent_models for the state, and use the text as explanation alone.
constexpr std::string_view kOmpAgentModels =
    "OMP resolves an @role model through its own modelRoles setting, and its "
    "task.agentModelOverrides and Agent Hub settings outrank agent frontmatter; Zolvane "
    "writes none of them and reads none of them, so an @role or externally overridden "
    "agent's effective model is unknown";
constexpr std::string_view kOpenCodeAgentModels =
    "OpenCode agent models are provider-qualified IDs (provider/model) from the user's own "
    "provider setup, so the kit's capability tiers have no portable mapping; Zolvane strips "
    "agent model: lines at emit and the session or opencode.json model applies";
// The pi row sets inherit_by_omission along with kOverride, so leaving the model out is itself a
// valid choice there. This text covers the other case, where a model is written but another
// extension runs the agent.
constexpr std::string_view kPiAgentModels =
    "the model in .pi/agents frontmatter is passed to the child pi only by Zolvane's "
    "zolvane-agent runner; when another extension (such as pi-subagents) registered the "
    "Agent tool first, that extension and its own settings decide the model";

// What a checkpoint takes of each runtime's home. Claude Code's home is the
// checkpoint's own Claude home (ZOLVANE_CLAUDE_HOME as it stands), so its
// row gives no variable.

constexpr std::string_view kClaudeLean[] = {
    "projects",     "sessions",    "session-env", "session-states",  "shell-snapshots",
    "file-history", "todos",       "telemetry",   "statsig",         "cache",
    "backups",      "downloads",   "usage-data",  "chrome-devtools", "debug",
    "logs",         "paste-cache", "ide",         "history.jsonl",   "stats-cache.json"};
// The names are relative to the checkpoint folder of the row, .codex here, and carry no path of
// their own. File names such as history.jsonl stand among folder names, so neither kind can be
// assumed for an entry.
constexpr std::string_view kCodexLean[] = {"sessions",
                                           "archived_sessions",
                                           "log",
                                           "cache",
                                           ".tmp",
                                           "tmp",
                                           "sqlite",
                                           "history.jsonl",
                                           "session_index.jsonl",
                                           "dictation-history",
                                           "transcription-history.jsonl",
                                           "generated_images",
                                           "worktrees",
                                           "models_cache.json",
                                           "backups"};
constexpr std::string_view kCursorLean[] = {"chats",      "projects",    "logs",
                                            "extensions", "ai-tracking", "cache"};
// The dsh and grok rows share this list, so an edit made for one changes the checkpoint of the
// other. Give a row its own array once its needs differ.
constexpr std::string_view kHistoryLean[] = {"sessions", "logs", "cache", "history"};
// The omp and pi rows share this one, applied under .omp/agent and .pi/agent. It lacks the
// "history" entry of the list above; merging the two lists would change what one pair of rows
// gets.
constexpr std::string_view kAgentLean[] = {"sessions", "logs", "cache"};

// The same variable is the codex row's home_env, but that is no general rule. The cursor row has a
// checkpoint variable and no home_env, and the pi row names a different variable in each place, so
// one field cannot be derived from the other.
constexpr std::string_view kCodexCheckpointEnv[] = {"CODEX_HOME"};
// The cursor row is the one that sets env_holds_folder next to its variable. Code handling these
// lists must look at that flag before it treats the value like those of the other rows.
constexpr std::string_view kCursorCheckpointEnv[] = {"ZOLVANE_CURSOR_HOME"};
constexpr std::string_view kDshCheckpointEnv[] = {"DSH_HOME"};
constexpr std::string_view kGrokCheckpointEnv[] = {"GROK_HOME"};
// Three variables name one home here, so readers need a loop and not a single lookup.
// PI_CODING_AGENT_DIR is also the home_env of the pi row: setting it for one runtime is visible to
// the code of both.
constexpr std::string_view kOmpCheckpointEnv[] = {"ZOLVANE_OMP_HOME", "OMP_HOME",
                                                  "PI_CODING_AGENT_DIR"};
constexpr std::string_view kPiCheckpointEnv[] = {"ZOLVANE_PI_HOME"};

// Files in a kit folder that mark the runtime's install there.
constexpr std::string_view kCodexMarkers[] = {".codex/config.toml"};
// The codex and cursor markers name particular files inside the runtime folder, which a project
// can have without any of them. The mere presence of .cursor is therefore not a marker.
constexpr std::string_view kCursorMarkers[] = {".cursor/hooks.json", ".cursor/mcp.json"};
// Here, and for opencode below, the marker is the runtime folder itself, the same name as the
// row's project_folder. A check that accepts regular files alone would miss both runtimes.
constexpr std::string_view kOmpMarkers[] = {".omp"};
constexpr std::string_view kOpenCodeMarkers[] = {".opencode"};

// What a kit package projected for the runtime holds.
constexpr std::string_view kClaudePackage[] = {".claude-plugin/plugin.json"};
// The first entry is also the codex install marker, while the second belongs to the row's
// plugin_manifest_folder, .codex-plugin. Renaming either path means changing the matching field in
// the row as well.
constexpr std::string_view kCodexPackage[] = {".codex/config.toml", ".codex-plugin/plugin.json"};
constexpr std::string_view kCursorPackage[] = {".cursor/hooks.json"};
// Despite its place among the package lists this is no path: it feeds usage_remote_windows. The
// cursor and grok rows set that field, whereas claude-code and codex name a usage provider and
// leave it empty, so an empty list is a normal state.
constexpr std::string_view kCursorUsageRemote[] = {"monthly"};
// Five runtimes (dsh, grok, omp, opencode and pi) are recognised by this one skill under their own
// folder. Renaming or dropping the zv-cook skill means changing the five lists together.
constexpr std::string_view kDshPackage[] = {".dsh/skills/zv-cook/SKILL.md"};
constexpr std::string_view kGrokPackage[] = {".grok/skills/zv-cook/SKILL.md"};
constexpr std::string_view kGrokUsageRemote[] = {"week"};
constexpr std::string_view kOmpPackage[] = {".omp/skills/zv-cook/SKILL.md"};
constexpr std::string_view kOpenCodePackage[] = {".opencode/skills/zv-cook/SKILL.md"};
constexpr std::string_view kPiPackage[] = {".pi/skills/zv-cook/SKILL.md"};

// The programs the host's process attribution knows, and the hints of
// their command lines under a script host, ranked across the rows: the
// scoped package names first, before the bare names they contain.
constexpr std::string_view kClaudeImages[] = {"claude"};
constexpr std::string_view kCodexImages[] = {"codex"};
// One product can run under more than one program name, hence a list. The rows with images are the
// same five that have hints, so attribution by either route covers the same runtimes.
constexpr std::string_view kCursorImages[] = {"cursor", "cursor-agent"};
constexpr std::string_view kOpenCodeImages[] = {"opencode"};
constexpr std::string_view kPiImages[] = {"pi"};
constexpr std::string_view kPiProbeHelpFlags[] = {"--no-extensions"};
// IdentityVerified lowers the probe output but not the marker, so a marker with a capital letter
// could never match. Output such as "Claude Code" becomes "claude code" and is found as a
// substring; one hit among the markers is enough.
constexpr std::string_view kClaudeProbeMarkers[] = {"claude code"};
constexpr std::string_view kCodexProbeMarkers[] = {"codex cli", "codex-cli"};
constexpr std::string_view kPiProbeMarkers[] = {"pi coding agent", "pi coding-agent", "pi - ai coding",
                                                "pi agent"};
constexpr std::string_view kOmpProbeMarkers[] = {"oh my pi", "oh-my-pi"};
// The colon belongs to the match, which is why the .exe form has its own entry: "usage of
// agy.exe:" does not contain "usage of agy:".
constexpr std::string_view kAgyProbeMarkers[] = {"antigravity", "usage of agy:", "usage of agy.exe:"};
constexpr std::string_view kGrokProbeMarkers[] = {"grok build", "grok-build"};
// The paths are relative to the user's home. ConfigFingerprint takes size, time and mode of what
// they name and never opens it, so listing a file here exposes none of its content and merely ties
// the help cache to its changes.
constexpr std::string_view kClaudeProbeConfig[] = {".claude/settings.json"};
constexpr std::string_view kCodexProbeConfig[] = {".codex/config.toml"};
constexpr std::string_view kPiProbeConfig[] = {".pi/agent/settings.json"};
constexpr std::string_view kOmpProbeConfig[] = {".omp/agent/settings.json"};
constexpr std::string_view kAgyProbeConfig[] = {".gemini/config", ".gemini/antigravity-cli"};
// This names the folder itself. Its modification time moves when a direct entry is added, removed
// or renamed, and that gives a new fingerprint and so a fresh help run.
constexpr std::string_view kGrokProbeConfig[] = {".grok"};
// Resolve tries these after an explicit path and a PATH search have given nothing. With the home
// /home/u the candidate is /home/u/.bun/bin/omp. The claude, codex and pi probes have no such
// fallback and stay unfound when PATH lacks them.
constexpr std::string_view kOmpProbeInstalls[] = {".bun/bin/omp"};
constexpr std::string_view kAgyProbeInstalls[] = {".local/bin/agy"};
constexpr std::string_view kGrokProbeInstalls[] = {".local/bin/grok"};
// The number is the rank, lower first. A command line with "@anthropic-ai/claude-code" also
// contains "claude-code", so the scoped name needs the smaller number to be the one that decides.
// The ranks run from 0 to 5 across the arrays without a repeat; a new hint needs a free number.
constexpr ProcessHint kClaudeHints[] = {{"@anthropic-ai/claude-code", 0}, {"claude-code", 1}};
constexpr ProcessHint kCodexHints[] = {{"@openai/codex", 2}};
constexpr ProcessHint kOpenCodeHints[] = {{"opencode", 3}};
constexpr ProcessHint kPiHints[] = {{"pi-coding-agent", 4}};
// Rank is independent of table order: the cursor row comes before opencode and pi, yet its hint is
// tried after theirs. Do not renumber the hints to follow the sorted rows.
constexpr ProcessHint kCursorHints[] = {{"cursor-agent", 5}};

// Sorted by id: the lists made from the table (the agent model runtimes,
// the remote install targets) come out in that order. A constant: no run
// builds it at start-up.
constexpr Descriptor kRows[] = {
    {.id = "agy",
     .aliases = kAgyAliases,
     .agent_models = AgentModels::kGated,
     .agent_model_limitation = kAgyAgentModels,
     .remote = RemoteInstall::kClaudeCodeRelease,
     .export_projection = true,
     .support = kAgySupport,
     .secrets_caller = "agy",
     .global_export_name = "Antigravity",
     .registers_no_hooks = true,
     .probe_id = "agy",
     .probe_rank = 5,
     .probe_identity_markers = kAgyProbeMarkers,
     .probe_config_paths = kAgyProbeConfig,
     .probe_install_paths = kAgyProbeInstalls},
    {.id = "claude-code",
     .aliases = kClaudeAliases,
     .display_name = "Claude Code",
     .session_stats = true,
     .session_provider = "anthropic",
     .subagent_spawn_quality = "partial",
     .pricing_table = "claude",
     .home_env = "CLAUDE_CONFIG_DIR",
     // claude reads its configuration under the value as written.
     .home_env_as_set = true,
     .project_surfaces = kClaudeSurfaces,
     .build = BuildLayout::kPluginFolder,
     .project = ProjectLayout::kDestination,
     .global = GlobalLayout::kDestination,
     .agent_models = AgentModels::kOverride,
     .agent_file = AgentFile::kMarkdownFrontmatter,
     .default_target = true,
     .runtime_marker = true,
     .marker_folder = ".claude",
     .needs_anthropic_key = true,
     .improve_transcripts = true,
     .user_config = UserConfig::kClaudeSettings,
     .support = kClaudeSupport,
     .setup_suggested = true,
     .checkpoint = CheckpointHome{.folder = ".claude",
                                  .lean = kClaudeLean,
                                  .transcript_home = true,
                                  .plugin_caches = true,
                                  .config_beside = ".claude.json"},
     .guided_settings = {.Form = SettingsForm::kClaudeJSON,
                         .File = "settings.json",
                         .ProjectFolder = ".claude",
                         .BackupKind = "hooks-json"},
     .plugin_manifest_folder = ".claude-plugin",
     .plugin_delivery = true,
     .plugin_folder_prefix = "zv-",
     .status_line_script_suffix = "-statusline.cjs",
     .destination_prefix = "claude",
     .skill_text = SkillTextPaths::kProjectVariable,
     .project_dir_variable = "${CLAUDE_PROJECT_DIR}",
     .package_layout = PackageLayout::kPlugin,
     .package_entries = kClaudePackage,
     .secrets_caller = "claude",
     .process_images = kClaudeImages,
     .process_hints = kClaudeHints,
     .usage_provider = "claude",
     .legacy_product_host = true,
     .doctor = {.EnableEnv = "ZOLVANE_CLAUDE_ENABLED",
                .BinEnv = "ZOLVANE_CLAUDE_BIN",
                .Program = "claude"},
     .browser_folders = {.UserAgents = ".claude/agents",
                         .UserAgentID = "user/",
                         .UserAgentPath = "agents/",
                         .UserAgentOrigin = "user",
                         .UserCommandsPath = ".claude/commands/",
                         .PluginAgents = "agents",
                         .PluginCommands = "commands",
                         .ShowEnv = "ZOLVANE_CLAUDE_HOME"},
     .transcript_folder = "projects",
     .transcript_home_env = "ZOLVANE_CLAUDE_HOME",
     .probe_id = "claude",
     .probe_rank = 1,
     .probe_identity_markers = kClaudeProbeMarkers,
     .probe_config_paths = kClaudeProbeConfig,
     .probe_config_env = "CLAUDE_CONFIG_DIR"},
    {.id = "codex",
     .display_name = "Codex",
     .session_stats = true,
     .session_project_match = SessionProjectMatch::kSessionHead,
     .session_provider = "openai",
     .subagent_spawn_quality = "estimated",
     .pricing_table = "codex",
     .stored_sessions_whole = true,
     .home_env = "CODEX_HOME",
     // codex takes the value as written (blanks and all), an empty one as
     // unset, and refuses to start when it names no folder.
     .home_env_as_set = true,
     .project_folder = ".codex",
     .project_surfaces = kCodexSurfaces,
     .project = ProjectLayout::kRuntimeFolder,
     .agent_models = AgentModels::kOverride,
     .inherit_by_omission = true,
     .agent_file = AgentFile::kCodexToml,
     .reasoning_effort = true,
     .model_ids = {.tier_refusal = "{} is a capability tier, not a model ID Codex publishes"},
     .runtime_marker = true,
     .marker_folder = ".codex",
     .login_gated_agent_models = true,
     .hook_handler_filter = true,
     .user_config = UserConfig::kCodexConfig,
     .support = kCodexSupport,
     .setup_suggested = true,
     .journal = InstallJournal::kNativeRoots,
     // Its refusal says the project's Codex runtime is the user
     // Codex home, which is what a project in the home folder
     // would overwrite first.
     .route_guard_first = true,
     .checkpoint =
         CheckpointHome{
             .env = kCodexCheckpointEnv, .folder = ".codex", .lean = kCodexLean},
     .mcp_link_target = true,
     .legacy_skills_target = true,
     .guided_settings = {.Form = SettingsForm::kCodexTOML,
                         .File = "config.toml",
                         .ProjectFolder = ".codex",
                         .BackupKind = "codex-settings"},
     .plugin_manifest_folder = ".codex-plugin",
     .plugin_folder_prefix = "zv-",
     .install_markers = kCodexMarkers,
     .skill_text = SkillTextPaths::kSkillFolder,
     // Codex finds a project by its repository root, and so does this.
     .skill_project_root_word = "\"$(git rev-parse --show-toplevel)\"",
     .package_layout = PackageLayout::kBuildFolder,
     .package_entries = kCodexPackage,
     .secrets_caller = "codex",
     .process_images = kCodexImages,
     .process_hints = kCodexHints,
     .usage_provider = "codex",
     .remote_default_target = true,
     .doctor = {.EnableEnv = "ZOLVANE_CODEX_ENABLED",
                .BinEnv = "ZOLVANE_CODEX_BIN",
                .BinEnvTrimmed = true,
                .HomeEnv = "CODEX_HOME",
                .Program = "codex",
                .CheckPrefix = "codex_"},
     .browser_folders = {.UserAgents = ".codex/agents",
                         .UserAgentID = "codex/global/",
                         .UserAgentPath = ".codex/agents/",
                         .UserAgentOrigin = "installed",
                         .PluginAgents = ".codex/agents",
                         .PluginCommands = ".zolvane/commands",
                         .ShowEnv = "CODEX_HOME"},
     .transcript_folder = "sessions",
     .transcript_home_env = "CODEX_HOME",
     .transcript_cumulative_usage = true,
     .probe_id = "codex",
     .probe_rank = 2,
     .probe_identity_markers = kCodexProbeMarkers,
     .probe_config_paths = kCodexProbeConfig,
     .probe_config_env = "CODEX_HOME"},
    {.id = "cursor",
     .display_name = "Cursor",
     .project_folder = ".cursor",
     .project_surfaces = kCursorSurfaces,
     .project = ProjectLayout::kRuntimeFolder,
     .global = GlobalLayout::kRegisteredHome,
     .agent_models = AgentModels::kOverride,
     .agent_file = AgentFile::kMarkdownFrontmatter,
     .model_ids = {.provider_refusal = "a Cursor model ID is not provider-qualified",
                   .tier_refusal = "{} is a capability tier, not a model ID Cursor publishes"},
     .support = kCursorSupport,
     .setup_suggested = true,
     .journal = InstallJournal::kLifecycleFolder,
     .checkpoint = CheckpointHome{.env = kCursorCheckpointEnv,
                                  .env_holds_folder = true,
                                  .folder = ".cursor",
                                  .lean = kCursorLean},
     .ownership_in_meta_folder = true,
     .install_markers = kCursorMarkers,
     .package_layout = PackageLayout::kProjectTree,
     .package_entries = kCursorPackage,
     .process_images = kCursorImages,
     .process_hints = kCursorHints,
     .usage_provider = "cursor",
     .usage_remote_windows = kCursorUsageRemote,
     .doctor = {.EnableEnv = "ZOLVANE_CURSOR_ENABLED",
                .BinEnv = "ZOLVANE_CURSOR_BIN",
                .BinEnvTrimmed = true,
                .HomeEnv = "ZOLVANE_CURSOR_HOME",
                .CheckPrefix = "cursor_"}},
    {.id = "dsh",
     .home_env = "DSH_HOME",
     .project_folder = ".dsh",
     .project_surfaces = kDshSurfaces,
     .project = ProjectLayout::kRuntimeFolder,
     .global = GlobalLayout::kRegisteredRoot,
     .agent_models = AgentModels::kGated,
     .agent_model_limitation = kDshAgentModels,
     .user_config = UserConfig::kDshConfig,
     .support = kDshSupport,
     .checkpoint =
         CheckpointHome{.env = kDshCheckpointEnv, .folder = ".dsh", .lean = kHistoryLean},
     .package_layout = PackageLayout::kProjectTree,
     .package_entries = kDshPackage},
    {.id = "grok",
     .aliases = kGrokAliases,
     .display_name = "Grok",
     .home_env = "GROK_HOME",
     .project_folder = ".grok",
     .project_surfaces = kGrokSurfaces,
     .project = ProjectLayout::kRuntimeFolder,
     .global = GlobalLayout::kRegisteredRoot,
     .agent_models = AgentModels::kGated,
     .agent_model_limitation = kGrokAgentModels,
     .checkpoint =
         CheckpointHome{
             .env = kGrokCheckpointEnv, .folder = ".grok", .lean = kHistoryLean},
     .package_layout = PackageLayout::kProjectTree,
     .package_entries = kGrokPackage,
     .package_hook_file = ".grok/hooks/{kit}.json",
     .secrets_caller = "grok",
     .usage_provider = "grok",
     .usage_remote_windows = kGrokUsageRemote,
     .probe_id = "grok",
     .probe_rank = 6,
     .probe_identity_markers = kGrokProbeMarkers,
     .probe_config_paths = kGrokProbeConfig,
     .probe_install_paths = kGrokProbeInstalls,
     .probe_config_env = "GROK_HOME"},
    {.id = "omp",
     .aliases = kOmpAliases,
     .display_name = "Oh My Pi",
     .project_folder = ".omp",
     .project_surfaces = kOmpSurfaces,
     .project = ProjectLayout::kRuntimeFolder,
     .global = GlobalLayout::kRegisteredRoot,
     .agent_models = AgentModels::kOverride,
     .agent_model_limitation = kOmpAgentModels,
     .inherit_by_omission = true,
     .agent_file = AgentFile::kMarkdownFrontmatter,
     .reasoning_effort = true,
     .model_ids = {.role_aliases = true,
                   .tier_refusal = "{} is a capability tier, not an OMP model; use a "
                                   "provider/model ID or a role alias ({})"},
     .support = kOmpSupport,
     .checkpoint =
         CheckpointHome{
             .env = kOmpCheckpointEnv, .folder = ".omp/agent", .lean = kAgentLean},
     .ownership_in_meta_folder = true,
     .install_markers = kOmpMarkers,
     .package_layout = PackageLayout::kProjectTree,
     .package_entries = kOmpPackage,
     .secrets_caller = "omp",
     .probe_id = "omp",
     .probe_rank = 4,
     .probe_identity_markers = kOmpProbeMarkers,
     .probe_config_paths = kOmpProbeConfig,
     .probe_install_paths = kOmpProbeInstalls,
     .probe_config_env = "OMP_CONFIG_DIR"},
    {.id = "opencode",
     .display_name = "OpenCode",
     .session_stats = true,
     .project_folder = ".opencode",
     .project_surfaces = kOpenCodeSurfaces,
     .project = ProjectLayout::kRuntimeFolder,
     .global = GlobalLayout::kRegisteredRoot,
     .agent_models = AgentModels::kGated,
     .agent_model_limitation = kOpenCodeAgentModels,
     .runtime_marker = true,
     .support = kOpenCodeSupport,
     .ownership_in_meta_folder = true,
     .install_markers = kOpenCodeMarkers,
     .skill_text = SkillTextPaths::kSkillFolder,
     .package_layout = PackageLayout::kProjectTree,
     .package_entries = kOpenCodePackage,
     .process_images = kOpenCodeImages,
     .process_hints = kOpenCodeHints},
    {.id = "pi",
     .home_env = "PI_CODING_AGENT_DIR",
     .project_surfaces = kPiSurfaces,
     .build = BuildLayout::kPiExtension,
     .project = ProjectLayout::kPiExtension,
     .global = GlobalLayout::kPiAgent,
     .agent_models = AgentModels::kOverride,
     .agent_model_limitation = kPiAgentModels,
     .inherit_by_omission = true,
     .agent_file = AgentFile::kMarkdownFrontmatter,
     .model_ids = {.tier_refusal = "{} is a capability tier, not a Pi model; use a provider/model "
                                   "ID such as anthropic/claude-sonnet-4-5"},
     .runtime_marker = true,
     .reads_skills_root_of = "codex",
     .support = kPiSupport,
     .journal = InstallJournal::kRouteFolders,
     .checkpoint =
         CheckpointHome{
             .env = kPiCheckpointEnv, .folder = ".pi/agent", .lean = kAgentLean},
     .kit_named_by_folder = true,
     .skill_text = SkillTextPaths::kSkillFolder,
     .package_layout = PackageLayout::kPiExtension,
     .package_entries = kPiPackage,
     .secrets_caller = "pi",
     .process_images = kPiImages,
     .process_hints = kPiHints,
     .probe_help_flags = kPiProbeHelpFlags,
     .probe_id = "pi",
     .probe_rank = 3,
     .probe_identity_markers = kPiProbeMarkers,
     .probe_config_paths = kPiProbeConfig,
     .probe_config_env = "PI_CODING_AGENT_DIR"},
    {.id = "portable",
     .remote = RemoteInstall::kClaudeCodeRelease,
     .export_projection = true,
     .zip_export = true},
};

}  // namespace

// Returns a view, not a copy, and callers such as ProbeRow go on to hand out pointers into it. The
// rows must therefore stay in place for as long as any caller holds such a pointer; a vector that
// grows after a read would leave them dangling.
std::span<const Descriptor> Table() {
  // The load comes first so that the many later calls only read the flag and do not keep writing
  // to memory shared between threads. Relaxed order is enough for a bare yes or no; it orders no
  // other data, so it does not publish rows.
  if (!added::table_read.load(std::memory_order_relaxed))
    added::table_read.store(true, std::memory_order_relaxed);
  // The added vector replaces the built-in rows and is not merged with them. Whoever sets it must
  // put the built-in rows in as well, or they vanish from each lookup. The pointer is read without
  // synchronisation, so it has to be set before other threads call Table.
  if (added::rows != nullptr) return *added::rows;
  return kRows;
}

namespace added {

// Null means that the built-in rows alone are served. This code neither allocates nor frees the
// vector, so its owner must keep it alive while the pointer is set.
std::vector<Descriptor>* rows = nullptr;
// Both this flag and the pointer above are initialised as constants, before any dynamic
// initialiser runs. A Table call from another unit's static initialiser therefore finds them in a
// defined state. Nothing here sets the flag back to false.
std::atomic<bool> table_read{false};

// Reads kRows directly, leaving table_read untouched and ignoring the added vector. That makes it
// the way to copy the built-in rows into a larger vector without counting as a read of the table.
std::span<const Descriptor> BuiltinRows() { return kRows; }

}  // namespace added

}  // namespace zv::runtimeinfo

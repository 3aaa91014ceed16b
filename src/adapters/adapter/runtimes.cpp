#include "adapters/adapter/runtimes.h"

#include <vector>

#include "adapters/adapter/registry.h"
#include "adapters/agy/emitter.h"
#include "adapters/claude_code/agentadapter.h"
#include "adapters/claude_code/register.h"
#include "adapters/claude_code/signin.h"
#include "adapters/codex/agentadapter.h"
#include "adapters/codex/register.h"
#include "adapters/cursor/binary.h"
#include "adapters/cursor/installable.h"
#include "adapters/dsh/register.h"
#include "adapters/grok/register.h"
#include "adapters/grok/runner.h"
#include "adapters/omp/register.h"
#include "adapters/omp/runner.h"
#include "adapters/opencode/program.h"
#include "adapters/opencode/register.h"
#include "adapters/pi/register.h"
#include "adapters/portable/emitter.h"

namespace zv::adapter {
namespace {

using runtimeinfo::AgentFile;
using runtimeinfo::AgentModels;
using runtimeinfo::BuildLayout;
using runtimeinfo::GlobalLayout;
using runtimeinfo::InstallJournal;
using runtimeinfo::ProjectLayout;
using runtimeinfo::RemoteInstall;
using runtimeinfo::SkillTextPaths;
using runtimeinfo::UserConfig;

constexpr std::string_view kAgyAliases[] = {"antigravity"};
constexpr std::string_view kClaudeAliases[] = {"claude code"};
constexpr std::string_view kGrokAliases[] = {"grok-build", "grok build"};
constexpr std::string_view kOmpAliases[] = {"oh-my-pi", "oh my pi"};

constexpr std::string_view kClaudeSurfaces[] = {".claude"};
constexpr std::string_view kCodexSurfaces[] = {".codex", ".agents"};
constexpr std::string_view kCursorSurfaces[] = {".cursor"};
constexpr std::string_view kDshSurfaces[] = {".dsh"};
constexpr std::string_view kGrokSurfaces[] = {".grok"};
constexpr std::string_view kOmpSurfaces[] = {".omp", "AGENTS.md"};
constexpr std::string_view kOpenCodeSurfaces[] = {".opencode", "AGENTS.md"};
constexpr std::string_view kPiSurfaces[] = {".pi"};

// The support grid: each runtime's measured or assumed support on the
// reference platforms.
using runtimeinfo::SupportCell;

constexpr std::string_view kAgyReason =
    "no dedicated agy test account or keyring-isolated session is available; shipped on source "
    "and unit tests, patched after user feedback";

constexpr SupportCell kAgySupport[] = {
    {"macos-arm64", "assumed", "partial", kAgyReason, ""},
    {"windows-11", "assumed", "partial", kAgyReason, ""},
    {"linux-wsl", "assumed", "partial", kAgyReason, ""},
};
constexpr SupportCell kClaudeSupport[] = {
    {"macos-arm64", "certified", "pass", "", ""},
    {"windows-11", "certified", "pass", "", ""},
    {"linux-wsl", "certified", "pass", "", ""},
};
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
constexpr std::string_view kDshAgentModels =
    "DSH has no markdown agent surface: Zolvane keeps kit agents as inactive sidecars, and "
    "DSH subagent models are chosen by DSH's own provider configuration, which Zolvane "
    "does not write";
constexpr std::string_view kGrokAgentModels =
    "Zolvane has no verified per-agent model field for Grok Build agents, so it strips "
    "agent model: lines at emit; its runtime-level [subagents] model settings live in the "
    "user-owned ~/.grok/config.toml, which Zolvane does not write";
constexpr std::string_view kOmpAgentModels =
    "OMP resolves an @role model through its own modelRoles setting, and its "
    "task.agentModelOverrides and Agent Hub settings outrank agent frontmatter; Zolvane "
    "writes none of them and reads none of them, so an @role or externally overridden "
    "agent's effective model is unknown";
constexpr std::string_view kOpenCodeAgentModels =
    "OpenCode agent models are provider-qualified IDs (provider/model) from the user's own "
    "provider setup, so the kit's capability tiers have no portable mapping; Zolvane strips "
    "agent model: lines at emit and the session or opencode.json model applies";
constexpr std::string_view kPiAgentModels =
    "the model in .pi/agents frontmatter is passed to the child pi only by Zolvane's "
    "zolvane-agent runner; when another extension (such as pi-subagents) registered the "
    "Agent tool first, that extension and its own settings decide the model";

// What a checkpoint takes of each runtime's home. Claude Code's home is the
// checkpoint's own Claude home (ZOLVANE_CLAUDE_HOME as it stands), so its
// row gives no variable.
using runtimeinfo::CheckpointHome;

constexpr std::string_view kClaudeLean[] = {
    "projects",     "sessions",    "session-env", "session-states",  "shell-snapshots",
    "file-history", "todos",       "telemetry",   "statsig",         "cache",
    "backups",      "downloads",   "usage-data",  "chrome-devtools", "debug",
    "logs",         "paste-cache", "ide",         "history.jsonl",   "stats-cache.json"};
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
constexpr std::string_view kHistoryLean[] = {"sessions", "logs", "cache", "history"};
constexpr std::string_view kAgentLean[] = {"sessions", "logs", "cache"};

constexpr std::string_view kCodexCheckpointEnv[] = {"CODEX_HOME"};
constexpr std::string_view kCursorCheckpointEnv[] = {"ZOLVANE_CURSOR_HOME"};
constexpr std::string_view kDshCheckpointEnv[] = {"DSH_HOME"};
constexpr std::string_view kGrokCheckpointEnv[] = {"GROK_HOME"};
constexpr std::string_view kOmpCheckpointEnv[] = {"ZOLVANE_OMP_HOME", "OMP_HOME",
                                                  "PI_CODING_AGENT_DIR"};
constexpr std::string_view kPiCheckpointEnv[] = {"ZOLVANE_PI_HOME"};

// How setup finds each runtime's program and asks whether the user is
// signed in: Claude Code and Codex have status commands; for the others
// setup can only tell whether the program is there.
constexpr std::string_view kClaudeSignInArgs[] = {"auth", "status", "--json"};
constexpr std::string_view kCodexSignInArgs[] = {"login", "status"};
constexpr SignInCommand kClaudeSignIn = {.program = "claude",
                                         .program_env = claude_code::kClaudeBinVariable,
                                         .args = kClaudeSignInArgs,
                                         .parse = claude_code::ParseSignInState,
                                         .login_hint = "run `claude auth login`"};
constexpr SignInCommand kCodexSignIn = {.program = "codex",
                                        .program_env = codex::kCodexBinVariable,
                                        .args = kCodexSignInArgs,
                                        .parse = SignInTextState,
                                        .login_hint = "run `codex login`",
                                        .key_env = "OPENAI_API_KEY"};

// Files in a kit folder that mark the runtime's install there.
constexpr std::string_view kCodexMarkers[] = {".codex/config.toml"};
constexpr std::string_view kCursorMarkers[] = {".cursor/hooks.json", ".cursor/mcp.json"};
constexpr std::string_view kOmpMarkers[] = {".omp"};
constexpr std::string_view kOpenCodeMarkers[] = {".opencode"};

// Sorted by id: the lists made from the table (the agent model runtimes,
// the remote install targets) come out in that order. A constant: no run
// builds it at start-up.
constexpr Runtime kRuntimes[] = {
    {.info = {.id = "agy",
              .aliases = kAgyAliases,
              .agent_models = AgentModels::kGated,
              .agent_model_limitation = kAgyAgentModels,
              .remote = RemoteInstall::kClaudeCodeRelease,
              .export_projection = true,
              .support = kAgySupport},
     .install = agy::Register},
    {.info = {.id = "claude-code",
              .aliases = kClaudeAliases,
              .display_name = "Claude Code",
              .home_env = "CLAUDE_CONFIG_DIR",
              .project_surfaces = kClaudeSurfaces,
              .build = BuildLayout::kPluginFolder,
              .project = ProjectLayout::kDestination,
              .global = GlobalLayout::kDestination,
              .agent_models = AgentModels::kOverride,
              .agent_file = AgentFile::kMarkdownFrontmatter,
              .default_target = true,
              .runtime_marker = true,
              .user_config = UserConfig::kClaudeSettings,
              .support = kClaudeSupport,
              .setup_suggested = true,
              .checkpoint = CheckpointHome{.folder = ".claude", .lean = kClaudeLean},
              .plugin_manifest_folder = ".claude-plugin",
              .skill_text = SkillTextPaths::kProjectVariable,
              .project_dir_variable = "${CLAUDE_PROJECT_DIR}"},
     .install = claude_code::Register,
     .setup_probe = {.sign_in = &kClaudeSignIn}},
    {.info = {.id = "codex",
              .display_name = "Codex",
              .home_env = "CODEX_HOME",
              .project_folder = ".codex",
              .project_surfaces = kCodexSurfaces,
              .project = ProjectLayout::kRuntimeFolder,
              .agent_models = AgentModels::kOverride,
              .inherit_by_omission = true,
              .agent_file = AgentFile::kCodexToml,
              .reasoning_effort = true,
              .runtime_marker = true,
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
              .plugin_manifest_folder = ".codex-plugin",
              .install_markers = kCodexMarkers,
              .skill_text = SkillTextPaths::kSkillFolder},
     .install = codex::Register,
     .setup_probe = {.sign_in = &kCodexSignIn}},
    {.info = {.id = "cursor",
              .display_name = "Cursor",
              .project_folder = ".cursor",
              .project_surfaces = kCursorSurfaces,
              .project = ProjectLayout::kRuntimeFolder,
              .global = GlobalLayout::kRegisteredHome,
              .agent_models = AgentModels::kOverride,
              .agent_file = AgentFile::kMarkdownFrontmatter,
              .support = kCursorSupport,
              .setup_suggested = true,
              .journal = InstallJournal::kLifecycleFolder,
              .checkpoint = CheckpointHome{.env = kCursorCheckpointEnv,
                                           .env_holds_folder = true,
                                           .folder = ".cursor",
                                           .lean = kCursorLean},
              .ownership_in_meta_folder = true,
              .install_markers = kCursorMarkers},
     .install = cursor::Register,
     .setup_probe = {.find_program = cursor::ResolveBinary, .missing_action = "install agent"}},
    {.info = {.id = "dsh",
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
                  CheckpointHome{.env = kDshCheckpointEnv, .folder = ".dsh", .lean = kHistoryLean}},
     .install = dsh::Register},
    {.info = {.id = "grok",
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
                      .env = kGrokCheckpointEnv, .folder = ".grok", .lean = kHistoryLean}},
     .install = grok::Register,
     .setup_probe = {.find_program = grok::ResolveBinary, .missing_action = "install grok"}},
    {.info = {.id = "omp",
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
              .support = kOmpSupport,
              .checkpoint =
                  CheckpointHome{
                      .env = kOmpCheckpointEnv, .folder = ".omp/agent", .lean = kAgentLean},
              .ownership_in_meta_folder = true,
              .install_markers = kOmpMarkers},
     .install = omp::Register,
     .setup_probe = {.find_program = omp::ResolveBinary, .missing_action = "install omp"}},
    {.info = {.id = "opencode",
              .display_name = "OpenCode",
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
              .skill_text = SkillTextPaths::kSkillFolder},
     .install = opencode::Register,
     .setup_probe = {.find_program = opencode::ResolveBinary,
                     .missing_action = "install opencode"}},
    {.info = {.id = "pi",
              .home_env = "PI_CODING_AGENT_DIR",
              .project_surfaces = kPiSurfaces,
              .build = BuildLayout::kPiExtension,
              .project = ProjectLayout::kPiExtension,
              .global = GlobalLayout::kPiAgent,
              .agent_models = AgentModels::kOverride,
              .agent_model_limitation = kPiAgentModels,
              .inherit_by_omission = true,
              .agent_file = AgentFile::kMarkdownFrontmatter,
              .runtime_marker = true,
              .support = kPiSupport,
              .journal = InstallJournal::kRouteFolders,
              .checkpoint =
                  CheckpointHome{
                      .env = kPiCheckpointEnv, .folder = ".pi/agent", .lean = kAgentLean},
              .skill_text = SkillTextPaths::kSkillFolder},
     .install = pi::Register},
    {.info = {.id = "portable",
              .remote = RemoteInstall::kClaudeCodeRelease,
              .export_projection = true},
     .install = portable::Register},
};

}  // namespace

std::span<const Runtime> Runtimes() { return kRuntimes; }

const Runtime* FindRuntime(std::string_view id) {
  for (const Runtime& r : kRuntimes) {
    if (r.info.id == id) return &r;
  }
  return nullptr;
}

// The built-in runtimes: each row's registration function files its
// package's implementations, once, the first time DefaultRegistry is used.
void RegisterBuiltinRuntimes(Registry& registry) {
  for (const Runtime& r : kRuntimes) {
    if (r.install != nullptr) r.install(registry);
  }
}

}  // namespace zv::adapter

namespace zv::runtimeinfo {

// The layers below the adapters read the rows through this.
std::span<const Descriptor> Table() {
  static const std::vector<Descriptor> rows = [] {
    std::vector<Descriptor> out;
    for (const adapter::Runtime& r : adapter::Runtimes()) out.push_back(r.info);
    return out;
  }();
  return rows;
}

}  // namespace zv::runtimeinfo

/*
 * Builds the constant description of the command line that the tree builder reads: one row per
 * top-level command, with a nested set of rows and full help only under `kit`. Small builder
 * functions each fill a help spec and wrap it in a row, Kit() gathers the kit ones as children,
 * and BuildRows() lists the whole table in attachment order. TopLevelRows() runs that once and
 * hands out the same vector from then on. The first word of each use pattern is the key that joins
 * a row to its constructor in table.cpp, so it has to match there exactly.
 */
#include "commands/table/rows.h"

namespace zv::table {

namespace {

using help::AgentContract;
using help::ExitCode;
using help::HelpSpec;

// Rows are moved into the table: a braced list would copy every row, spec
// and child, and that copying was a visible share of start-up.
template <typename... R>
std::vector<CommandRow> Rows(R&&... rows) {
  // A named vector is filled step by step because an initializer_list has const elements, which
  // can be copied from but not moved.
  std::vector<CommandRow> out;
  // Sized once from the number of arguments, so no push_back regrows the vector and relocates rows
  // already placed. The comma fold below runs left to right, so the vector keeps argument order,
  // which later becomes attachment order.
  out.reserve(sizeof...(rows));
  (out.push_back(std::forward<R>(rows)), ...);
  return out;
}

// Parameters are taken by value and moved on, so temporaries are never copied. A row made without
// a spec keeps an empty one, and Hidden, Children and Runnable keep their defaults: visible,
// childless, runnable.
CommandRow Row(std::string use, std::string summary, std::string group, HelpSpec spec = {}) {
  CommandRow r;
  r.Use = std::move(use);
  r.Summary = std::move(summary);
  r.Group = std::move(group);
  r.Spec = std::move(spec);
  return r;
}

// For commands started by name but not meant for the listing.
CommandRow Hidden(std::string use, std::string summary) {
  // The empty group is what makes AttachUngroupedChildren pick the row up; a group id here would
  // move it to the grouped pass.
  CommandRow r = Row(std::move(use), std::move(summary), "");
  r.Hidden = true;
  return r;
}

// One wording for exit code 4, shared by the kit commands that can lose the race for the lock, so
// that the text cannot drift between them.
const char* kLockRetry = "another Zolvane operation holds the kit lifecycle lock; retry";

// Common contract of init, install and refresh. Preview, Confirmation and OutputKinds are not set
// here and keep AgentContract's own defaults; a caller that needs more changes its returned copy,
// which leaves the others untouched.
AgentContract KitInstallContract() {
  AgentContract c;
  c.Mutates = true;
  c.RiskTier = "destructive";
  // Conditional because it depends on the flags: the help texts tie a snapshot to --force or
  // --fresh, and --local and --remote choose where the kit comes from.
  c.Snapshot = "conditional";
  c.Network = "conditional";
  c.Auth = "conditional";
  c.LongRunning = false;
  c.InputFraming = "args";
  c.OutputFraming = "json-envelope";
  return c;
}

// A read-only command of args in and the JSON envelope out.
AgentContract ReadOnlyContract() {
  // Network, Auth and Snapshot are left at the struct's defaults, so a read-only command that may
  // go online has to set Network itself, as list-kits does.
  AgentContract c;
  c.Mutates = false;
  c.RiskTier = "read-only";
  c.LongRunning = false;
  c.InputFraming = "args";
  c.OutputFraming = "json-envelope";
  return c;
}

CommandRow KitValidate() {
  HelpSpec s;
  // Adjacent literals are joined with nothing between them, so each piece that continues a
  // sentence must end in its own space. The same holds for the other long help texts below.
  s.Details =
      "Walk kits-dir, load each kit.yaml via the kit loader, and report any schema or inheritance "
      "violations.";
  s.Examples = {"zv kit validate", "zv kit validate ./kits", "zv kit validate --json"};
  s.Effects = "Read-only. Validates kit definitions.";
  // Code 1 covers both violations and a validator panic, so a script cannot tell the two apart by
  // exit code alone.
  s.ExitCodes = std::vector<ExitCode>{
      {0, "all kits valid"},
      {1, "one or more violations found, or internal validator panic"},
      {2, "invalid flags or arguments"},
  };
  s.Agent = ReadOnlyContract();
  // Kit subcommands pass an empty group, yet they are not taken for ungrouped commands: the attach
  // passes test the group of top-level rows only and do not descend into Children.
  return Row("validate [kits-dir]", "Validate kit.yaml files in a kits directory", "", s);
}

CommandRow KitListKits() {
  HelpSpec s;
  s.Details =
      "List available kits. Explicit --kits-dir or $ZOLVANE_KITS_DIR is a local source view "
      "(dev/CI). With no override, list-kits uses the remote available catalog and does not treat "
      "./kits as installed. Counts are measured only when source_metadata_known is true.";
  s.Examples = {"zv kit list-kits", "zv kit list-kits --kits-dir /path", "zv kit list-kits --json"};
  s.Effects = "Read-only. Local source reads kit.yaml; default remote catalog is metadata-only.";
  // Code 5 belongs to the explicit local directory only. A registry failure on the default remote
  // path is reported as 1.
  s.ExitCodes = std::vector<ExitCode>{
      {0, "success"},
      {1, "command failure, including registry errors"},
      {2, "invalid flags or arguments"},
      {5, "explicit local kits directory not found"},
  };
  AgentContract c = ReadOnlyContract();
  // The only departure from the read-only contract: without a local override the catalog is
  // remote, while --kits-dir or $ZOLVANE_KITS_DIR reads local source.
  c.Network = "conditional";
  s.Agent = c;
  return Row("list-kits", "List available content kits", "", s);
}

// Shared by init, which uses the list whole, and install, which drops code 5. Refresh keeps its
// own list, so a change to the wording of code 6 here has to be repeated there by hand.
std::vector<ExitCode> KitInitExitCodes() {
  return {
      {0, "success"},
      {1, "command failure"},
      {2, "invalid flags or arguments"},
      {3,
       "--fresh reset not run: it needs confirmation or acceptance of listed risks; the JSON "
       "plan carries the exact command"},
      {4, kLockRetry},
      {5, "kit not found in registry or source"},
      {6,
       "drifted files detected without --force, the project directory resolves to the "
       "user-level install (use --global), or with ZOLVANE_SKILL_STORE=1 the skill alias "
       "preflight refused the change (skill.alias_collision, ownership.modified or "
       "target.link_refused)"},
  };
}

CommandRow KitInit() {
  HelpSpec s;
  // The blank line inside the text starts a second paragraph, which applies only when
  // ZOLVANE_SKILL_STORE=1. The reason names in it appear again under exit code 6 and should stay
  // the same in both places.
  s.Details =
      "Load a kit (e.g. torvik, velcana) and emit its content via target adapters. INSTALL writes "
      "runtime-native project content by default; --switch-to-plugin selects plugin delivery; "
      "--build-only writes output without installing. --fresh resets one selected target to "
      "kit-only output.\n\n"
      "With ZOLVANE_SKILL_STORE=1, a skill alias preflight runs before any change and exits 6 with "
      "skill.alias_collision (owners of one alias in one skills root disagree; every such alias is "
      "reported, and install order, --force and --fresh never choose a winner), "
      "ownership.modified (a recorded skill file was edited or has no recorded hash; only an "
      "explicit --force overwrites it after a snapshot, never --fresh or refresh) or "
      "target.link_refused (a link below a skills root). claude-code and codex plan projections; "
      "other runtimes that write skills must not share their skills root or aliases with another "
      "owner, because they cannot be checked yet, and their legacy ownership records take part as "
      "owners.";
  s.Examples = {
      "zv kit init torvik --yes",
      "zv kit init torvik --remote --target grok",
      "zv kit init torvik --fresh --target codex --yes",
      "zv kit init torvik --local --kits-dir kits/ --target grok",
  };
  // The confirmation rules told here are the long form of exit code 3: a scripted --fresh without
  // --yes, or with listed risks and no matching --accept-risks token, ends there without
  // resetting.
  s.Effects =
      "Project-native mode merges resources into ./.claude and stores lifecycle metadata under "
      "./.zolvane. --force authorizes tracked overwrite after a snapshot. --fresh previews, "
      "confirms (scripted runs need --yes, plus --accept-risks <token> when the plan lists safety "
      "risks), takes and verifies a recovery snapshot, emits the kit, then removes everything "
      "else inside that kit's own lifecycle root plus this kit's stale recorded files; shared "
      "runtime roots, sibling kits, and the other project/global install are not reset. "
      "With --json the plan is one kit.init_fresh_plan document whose riskToken (and command) a "
      "script may read and replay as --accept-risks, as long as the risks stay the same.";
  s.ExitCodes = KitInitExitCodes();
  s.Agent = KitInstallContract();
  return Row("init <kit-name>", "Install or build a kit", "", s);
}

// Refresh shares init's contract but not its exit codes: it has no code 3, and its code 1 also
// covers a partial failure.
CommandRow KitRefresh() {
  HelpSpec s;
  s.Details =
      "Re-emit an installed kit with force enabled. Refreshes active native or plugin output and "
      "unloads generated files that disappeared from kit source. With --yes, refresh verifies "
      "lifecycle update requirements before its snapshot-backed write path. Without --target, "
      "every detected installed runtime refreshes. When several runtimes refresh from the remote "
      "registry, detected or listed with --target, each runtime runs its own verified download, "
      "preflight, and snapshot-backed transaction in turn, a failed runtime rolls back alone, and "
      "the command ends with a per-runtime summary and rerun commands. When a kit's native "
      "ownership record (native-skill-paths.json or native-skill-hashes.json) is unreadable, "
      "refresh refuses with reason ownership.index_unreadable; --rebuild-ownership recovers it "
      "after the snapshot, and also after an interrupted rebuild left no record: files that still "
      "match the kit are recorded again, files that differ are kept and listed as preserved, and "
      "files the old record named that the kit no longer ships are kept but no longer recorded.";
  s.Examples = {
      "zv kit refresh torvik --yes",
      "zv kit refresh torvik --global --yes",
      "zv kit refresh torvik --target codex --yes",
      "zv kit refresh torvik --global --target codex --rebuild-ownership --yes",
  };
  s.Effects =
      "Snapshots Zolvane-owned content, removes stale generated files, and writes current kit "
      "output.";
  // With several runtimes, one failure is enough for code 1 even when the others were refreshed,
  // since each runtime runs its own transaction and rolls back alone.
  s.ExitCodes = std::vector<ExitCode>{
      {0, "success"},
      {1, "command failure, or at least one runtime failed in a multi-runtime refresh"},
      {2, "invalid flags or arguments"},
      {4, kLockRetry},
      {5, "kit not found in registry or source"},
      {6,
       "target directory cannot be refreshed safely, including a project directory that "
       "resolves to the user-level install (use --global), or with ZOLVANE_SKILL_STORE=1 the "
       "skill alias preflight refused the change (skill.alias_collision, ownership.modified or "
       "target.link_refused)"},
  };
  AgentContract c = KitInstallContract();
  // A refresh can be reported under either kind, so a reader of the JSON has to accept both. The
  // shared contract leaves this field unset.
  c.OutputKinds = {"kit.init", "kit.refresh"};
  s.Agent = c;
  return Row("refresh <kit-name>", "Refresh an installed kit and remove stale generated files", "",
             s);
}

CommandRow KitInstall() {
  HelpSpec s;
  s.Details =
      "Install a kit into the current workspace or runtime adapter directory. Interactive TTY "
      "launches a wizard when kit name is omitted; bypass with positional kit name or --yes.";
  s.Examples = {"zv kit install torvik", "zv kit install torvik --global",
                "zv kit install torvik --force"};
  s.Effects =
      "Writes kit assets into the target workspace or user adapter directory. --fresh resets one "
      "selected target to kit-only output after confirmation (scripted: --yes, plus "
      "--accept-risks <token> for listed risks) and a verified snapshot.";
  // Derived from init's list rather than written out again, so new codes and wording reach install
  // by themselves.
  std::vector<ExitCode> rows;
  for (const ExitCode& r : KitInitExitCodes()) {
    // Filters by code, not by position, so reordering the source list is harmless. Codes 0, 1, 2,
    // 3, 4, 5, 6 become 0, 1, 2, 3, 4, 6.
    if (r.Code != 5) rows.push_back(r);
  }
  s.ExitCodes = rows;
  s.Agent = KitInstallContract();
  return Row("install <kit-name>",
             "Install a kit into the current project or adapter user directory", "", s);
}

CommandRow KitInstallPath() {
  HelpSpec s;
  s.Details = "Print the resolved install path where `zv kit init` would place the kit plugin.";
  s.Examples = {"zv kit install-path torvik", "zv kit install-path torvik --json"};
  s.Effects = "Read-only. Resolves target path.";
  // An empty or missing kit name is code 1 here, not the usage code 2, which is kept for bad flags
  // or arguments.
  s.ExitCodes = std::vector<ExitCode>{
      {0, "success"},
      {1, "empty or missing kit name argument"},
      {2, "invalid flags or arguments"},
  };
  s.Agent = ReadOnlyContract();
  return Row("install-path <kit-name>", "Print the resolved OS install path for a kit", "", s);
}

CommandRow KitUninstall() {
  HelpSpec s;
  s.Details =
      "Remove Zolvane-owned files for one installed kit while preserving user-modified and custom "
      "files. With no scope flag it removes the native install in the current project when one "
      "exists (like `zv kit install`), otherwise the user-level install; --global and "
      "--project-dir select a scope explicitly. When the selected scope holds nothing of the kit, "
      "the result says so and names the scope that does. Pass --yes to execute; otherwise the "
      "command stays in dry-run.";
  s.Examples = {"zv kit uninstall torvik --dry-run", "zv kit uninstall torvik --yes",
                "zv kit uninstall torvik --global --yes"};
  s.Effects =
      "Deletes matching Zolvane-generated files, unregisters plugin entries, and snapshots before "
      "writes.";
  // Because the command stays in dry-run until --yes is given, code 3 is the documented outcome of
  // a plain run and does not mean that removal failed.
  s.ExitCodes = std::vector<ExitCode>{
      {0, "success"},
      {1, "invalid kit, unreadable install tree, or unsafe plugin ownership"},
      {2, "invalid flags or arguments"},
      {3, "dry-run or not confirmed"},
      {4, kLockRetry},
      {6, "the project directory resolves to the user-level install (use --global)"},
  };
  // Written out instead of starting from KitInstallContract(), because removal previews by
  // default, needs --yes and takes a snapshot every time, where install's snapshot is conditional.
  AgentContract c;
  c.Mutates = true;
  c.RiskTier = "destructive";
  c.Preview = "default";
  c.Confirmation = "yes";
  c.Snapshot = "always";
  c.LongRunning = false;
  c.InputFraming = "args";
  c.OutputFraming = "json-envelope";
  c.OutputKinds = {"kit.uninstall"};
  s.Agent = c;
  return Row("uninstall <kit-name>", "Remove an installed kit plugin", "", s);
}

CommandRow KitRepairInstallMode() {
  HelpSpec s;
  s.Details =
      "Resolve active mixed Claude Code mode without reinstalling or guessing the original kit "
      "source.";
  s.Examples = {"zv kit repair-install-mode --keep native --yes",
                "zv kit repair-install-mode --keep native --project-dir ./app --yes"};
  s.Effects =
      "Creates recovery snapshots, deactivates project-scoped Zolvane plugins, and preserves "
      "native files.";
  s.ExitCodes = std::vector<ExitCode>{
      {0, "success"},
      {1, "command failure"},
      {2, "invalid flags or arguments"},
      {3, "not confirmed"},
      {4, kLockRetry},
  };
  // Differs from uninstall in two fields besides the output kind: the tier is reversible, since
  // native files are preserved, and there is no preview, so a run without --yes ends with code 3
  // instead of showing a plan.
  AgentContract c;
  c.Mutates = true;
  c.RiskTier = "reversible";
  c.Preview = "none";
  c.Confirmation = "yes";
  c.Snapshot = "always";
  c.LongRunning = false;
  c.InputFraming = "args";
  c.OutputFraming = "json-envelope";
  c.OutputKinds = {"kit.repair_install_mode"};
  s.Agent = c;
  return Row("repair-install-mode", "Repair mixed Claude Code native and project-plugin state", "",
             s);
}

CommandRow Kit() {
  HelpSpec s;
  s.Details =
      "Commands for working with Zolvane content kits: list, validate, init, install, refresh, "
      "install-path, uninstall, and repair.";
  s.Examples = {"zv kit list-kits", "zv kit validate kits/", "zv kit install torvik",
                "zv kit uninstall torvik"};
  // KitHelpFromRow finds this row by the name "kit" and passes its spec, and each child's spec
  // under the child's name, to the real kit command. Renaming the row or a child changes the key
  // its help is found by.
  CommandRow kit = Row("kit", "Kit management commands", kGroupKits, s);
  // BuildPlaceholder gives a row with Runnable false no Run handler, which leaves it a pure group.
  kit.Runnable = false;
  // Children keep this order when attached. The compiler may call the builders in any order, which
  // is harmless because they share no mutable state.
  kit.Children = Rows(KitValidate(), KitListKits(), KitInit(), KitRefresh(), KitInstall(),
                      KitInstallPath(), KitUninstall(), KitRepairInstallMode());
  return kit;
}

// A new command needs a row here and an entry of the same name in kMakers; a row without one still
// appears but fails with NotAvailableMessage when run. Apart from Kit(), the rows carry no help
// spec.
std::vector<CommandRow> BuildRows() {
  // Short names keep each row on one line. A non-empty group must be one of the ids in
  // RootGroups(): a row with any other value matches neither attach pass and would silently be
  // missing from the command tree.
  const std::string L = kGroupLifecycle, K = kGroupKits, A = kGroupAdapters, D = kGroupDiagnostics,
                    V = kGroupAdvanced;
  // Position matters only among rows of the same group, since AttachGroupedChildren walks the
  // groups first and scans the table once for each.
  return Rows(
      // Ungrouped, hidden, runnable by name.
      Hidden("bootstrap-download", "Download a release archive after embedded-key verification"),
      Hidden("self-update-handoff", "Complete a staged Windows CLI update"),
      Hidden("auto-update-run", "Run one background auto-update pass"),

      Row("init [dir]", "Initialize a Zolvane project", L),
      Row("new <project-name>", "Bootstrap a new Zolvane project", L),
      Row("setup", "Guided first-run configuration wizard for Zolvane", L),
      Row("onboard", "First-run conductor: setup, login, then install a kit", L),
      Row("update [project-dir]", "Preview or apply Zolvane-owned project refreshes", L),
      Row("self-update", "Check or apply signed Zolvane binary updates", L),
      Row("uninstall [path]", "Remove a ZV-managed project", L),
      Row("gui", "Launch the Zolvane desktop GUI", L),
      Row("projects", "Manage the global ZV project registry", L),
      Row("plan", "Manage Zolvane plan directories", L),
      Row("journal", "Manage journals in configured plan storage", L),

      Kit(),
      Row("skills", "Browse and install kit skills", K),
      Row("skill", "Manage per-skill runtime envs", K),
      Row("agents", "Per-agent management commands", K),
      Row("content", "Publish content to channels", K),
      Row("run <kit>/<skill> [args...]", "Run a skill via the configured agent adapter", K),
      Row("render", "Run the pinned ZV Render page compiler", K),

      Row("codex-agent-runtime", "Codex agent MCP dispatch runtime", A),
      Row("mcp", "Inspect local MCP server configuration", A),
      Row("migrate", "Migrate an existing Quillmere install to Zolvane", A),

      Row("doctor", "Run health checks on the Zolvane installation", D),
      Row("analytics", "Control the private local analytics index", D),
      Row("insights", "Measure skill and agent effectiveness", D),
      Row("policy", "Inspect and apply project agent policies", D),
      Row("eval", "Run controlled skill and agent evaluations", D),
      Row("test", "Plan and execute repository test-impact checks", D),
      Row("content-search", "Opt-in local project content search (plaintext shards)", D),
      Row("data", "Inspect derived-data retention and run bounded ingest", D),
      Row("audit [kit]", "Check installed kits for drift", D),
      Row("activity", "Inspect the local Zolvane activity feed", D),
      Row("usage", "Inspect local token usage and per-provider usage limits", D),
      Row("host", "Inspect host pressure before starting parallel work", D),
      Row("watch", "Watch a GitHub repository and auto-respond to issues", D),
      Row("sessions", "Inspect and maintain local coding-agent sessions", D),
      Row("backups", "Manage rollback snapshots", D),
      Row("recover [id]", "Recover Zolvane state from a snapshot", D),
      Row("rollback", "Return Zolvane to the v2 state captured before the v3 upgrade", D),
      Row("versions", "List installed destination versions for zv, kits, and skills", D),
      Row("changelog", "Show verified CLI, app, and kit release changelogs", D),
      Row("commands", "Per-slash-command management commands", D),
      Row("describe [command...]", "Describe a command's contract for agents and scripts", D),
      Row("diagnostics", "Export redacted support diagnostics", D),
      Row("feedback", "Send or export product feedback", D),

      Row("login", "Log in to Zolvane", V),
      Row("logout", "Clear local Zolvane credentials", V),
      Row("whoami", "Show the signed-in Zolvane account", V),
      Row("config", "Open the local Zolvane dashboard", V),
      Row("features", "Inspect preview feature flags", V),
      Row("api", "Run a local API + proxy server for Zolvane", V),
      Row("orchestrate", "Coordinate and inspect agent jobs (process supervision: Darwin)", V),
      Row("secrets", "Manage named secret values (API keys, tokens)", V));
}

}  // namespace

// "run <kit>/<skill> [args...]" gives "run". With no space, find returns npos and substr keeps the
// whole pattern, so "doctor" stays "doctor". NameOf in table.cpp cuts the same way and must stay
// in step, because constructors are looked up by its result.
std::string CommandRow::Name() const { return Use.substr(0, Use.find(' ')); }

const std::vector<CommandRow>& TopLevelRows() {
  // Built on the first call, and the language makes that initialization thread-safe. The vector is
  // const and lives until the process exits, which BuildPlaceholder relies on: it keeps raw
  // pointers to rows and reads them later, when a command is first looked at.
  static const std::vector<CommandRow> kRows = BuildRows();
  return kRows;
}

// The placeholder passes the path without the program name, so "zv kit install" reads "kit
// install: not available in this build".
std::string NotAvailableMessage(const std::string& commandPath) {
  return commandPath + ": not available in this build";
}

}  // namespace zv::table

/*
 * Builds the `zv` command tree and runs one command line through it. BuildWithDeps creates the
 * root, attaches child commands through the hooks in BuildDeps, wraps the root's pre-run hook and
 * configures help last. Execute then clears process-wide output state, strips the full-help words,
 * stops on an unknown command and hands the remaining words to the root. Flag failures reach the
 * callback from MakeFlagErrorFunc, which is installed at build time and replaced in Execute, so
 * that it sees the words of the current run.
 */
#include "cli/cmdtree/tree.h"

#include <fmt/format.h>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/unknown.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/help/render.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"

namespace zv::cmdtree {

// Fills only the empty fields. With an empty version, the root's version template becomes "zv
// dev".
Metadata NormalizeMetadata(Metadata m) {
  if (m.Version.empty()) m.Version = "dev";
  if (m.Commit.empty()) m.Commit = "none";
  if (m.Date.empty()) m.Date = "unknown";
  return m;
}

const std::vector<Group>& RootGroups() {
  static const std::vector<Group> groups = {
      {kGroupLifecycle, "Project lifecycle:"}, {kGroupKits, "Kits, skills & agents:"},
      {kGroupAdapters, "Runtime adapters:"},   {kGroupDiagnostics, "Inspect & diagnose:"},
      {kGroupAdvanced, "Account & advanced:"},
  };
  return groups;
}

// ---- Flag-parse failures -------------------------------------------------------

Error MakeFlagParseError(FlagParseError fpe) {
  // The parts needed later are copied out first, because fpe is moved into the typed error below.
  std::string msg = fpe.Err.Message();
  std::string reason = fpe.Reason;
  std::vector<std::string> steps = fpe.Steps;
  Error cause = fpe.Err;
  // Flag failures exit with code 2. The parser's own error stays attached as the cause, and
  // remediation is added only when a reason was given.
  Error e = Error::Typed<FlagParseError>(std::move(msg), std::move(fpe), {cause}).WithExitCode(2);
  if (!reason.empty()) e = e.WithRemediation(std::move(reason), std::move(steps));
  return e;
}

const FlagParseError* AsFlagParseError(const Error& err) { return errors::As<FlagParseError>(err); }

// Scans the raw words, so it also finds a --json that stands after the flag the parser stopped at.
// The last use wins: "--json --json=false" gives false, and so does an unreadable value such as
// "--json=maybe". Words after "--" are positional and don't count.
bool JSONRequested(const std::vector<std::string>& args) {
  bool requested = false;
  for (const std::string& w : args) {
    if (w == "--") break;
    if (w == "--json") {
      requested = true;
    } else if (strutil::HasPrefix(w, "--json=")) {
      std::optional<bool> v = ParseBool(std::string_view(w).substr(7));
      requested = v.value_or(false);
    }
  }
  return requested;
}

// Removes --all and --full only when the line also asks for help. {"kit", "--help", "--all"} gives
// {"kit", "--help"} and true, while {"kit", "--all"} comes back unchanged with false, leaving the
// word for the command's own parser.
std::pair<std::vector<std::string>, bool> ExtractFullHelpFlag(
    const std::vector<std::string>& args) {
  size_t end = args.size();
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      end = i;
      break;
    }
  }
  bool help = false;
  bool positional_seen = false;
  for (size_t i = 0; i < end; ++i) {
    const std::string& w = args[i];
    if (w == "-h" || w == "--help" || w == "--help=true") help = true;
    bool positional = w.empty() || w[0] != '-';
    // "help" counts only as the first positional word, so this test must come before
    // positional_seen is updated. In "kit help --all" the word is an ordinary argument and --all
    // stays.
    if (positional && !positional_seen && w == "help") help = true;
    if (positional) positional_seen = true;
  }
  if (!help) return {args, false};
  std::vector<std::string> out;
  bool removed = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // The bound keeps words from "--" onwards untouched, even when they read --all or --full.
    if (i < end && (args[i] == "--all" || args[i] == "--full")) {
      removed = true;
      continue;
    }
    out.push_back(args[i]);
  }
  if (!removed) return {args, false};
  return {out, true};
}

// True when the words hold a help request and otherwise only verbose or full-help words. {"-V",
// "--help"} and {"-hV"} pass; {"-V"} fails for want of a help request, and {"-V", "doctor"} fails
// on the extra word. "--" also gives false.
bool RootHelpOnly(const std::vector<std::string>& args) {
  bool asks = false;
  for (const std::string& w : args) {
    if (w == "-h" || w == "--help" || w == "--help=true") {
      asks = true;
    } else if (w == "--verbose" || strutil::HasPrefix(w, "--verbose=") || w == "--all" ||
               w == "--full") {
      // neutral
    } else if (w.size() >= 2 && w[0] == '-' && w[1] != '-' &&
               w.find_first_not_of("hV", 1) == std::string::npos) {
      // Only clusters made up of h and V get here, so "-VV" is accepted without asking for help.
      if (w.find('h') != std::string::npos) asks = true;
    } else {
      return false;
    }
  }
  return asks;
}

// Recognises the verbose flag given to the root itself, by matching the parser's error text; a
// change to those messages must be repeated here. Other failures, and those of subcommands, give
// an empty reason and no steps.
std::pair<std::string, std::vector<std::string>> RootVerboseRemediation(const Command& cmd,
                                                                        const Error& err) {
  if (cmd.HasParent() || !err) return {};
  const std::string& text = err.Message();
  if (!strutil::HasPrefix(text, "unknown shorthand flag: 'V' in ") &&
      text != "unknown flag: --verbose")
    return {};
  return {kVerboseNeedsCommand,
          {"-V is --verbose, a per-command diagnostic flag; it is not the version flag.",
           "Put -V after the command for extra diagnostics: `zv <command> -V`, for example "
           "`zv doctor -V`.",
           "Run `zv --version` to print the version."}};
}

// Looks at the state the parser left behind. Changed is required so that a default of true isn't
// taken for a request.
bool JsonFlagParsed(Command& cmd) {
  Flag* f = cmd.Flags().Lookup("json");
  return f && f->Changed && f->Value && f->Value->String() == "true";
}

// The words are captured by value because the callback outlives this call. It ends in one of three
// ways: root help and an empty error, a rendered JSON record, or plain text with steps and usage.
// The last two return the typed error.
FlagErrorFunc MakeFlagErrorFunc(std::vector<std::string> args) {
  return [args = std::move(args)](Command& cmd, const Error& err) -> Error {
    FlagParseError fpe;
    fpe.Err = err;
    auto [reason, steps] = RootVerboseRemediation(cmd, err);
    fpe.Reason = reason;
    fpe.Steps = steps;
    if (fpe.Reason == kVerboseNeedsCommand && RootHelpOnly(args)) {
      // `zv -V --help` and `zv -hV` mean "show me the help".
      cmd.Help();
      // An empty error, since the help just shown is the answer to the request.
      return {};
    }
    if (JSONRequested(args) || JsonFlagParsed(cmd)) {
      fpe.JSON = true;
      flags::UniversalFlags uf;
      uf.NoInteractive = true;
      uf.JSON = true;
      auto r =
          render::NewFromEnv(cmd.OutOrStdout(), cmd.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
      // The record that is rendered is also the one returned, so the output and the caller's error
      // agree.
      Error record = MakeFlagParseError(fpe);
      r->Error(record);
      return record;
    }
    std::string text = err.Message() + "\n";
    for (const std::string& s : fpe.Steps) text += "  -> " + s + "\n";
    text += "\n" + cmd.UsageString();
    (void)cmd.ErrOrStderr().Write(text);
    return MakeFlagParseError(std::move(fpe));
  };
}

// ---- Building ----------------------------------------------------------------

namespace {

// Erasing matters as much as setting: the annotation lives on the root, and a tree that serves
// several runs would otherwise keep showing full help.
void SetFullHelp(Command& root, bool full) {
  if (full)
    root.Annotations[kFullHelpAnnotation] = "true";
  else
    root.Annotations.erase(kFullHelpAnnotation);
}

void ConfigureBuiltInHelp(Command& root) {
  root.InitDefaultHelpCmd();
  root.SetHelpCommandGroupID(kGroupDiagnostics);
  // The lookup works only after the default command has been added above. The comparison with root
  // keeps this spec from overwriting the root's own help.
  if (Command* help = root.Find({"help"}).cmd; help && help != &root) {
    help::HelpSpec spec;
    spec.Details = "Display help for any Zolvane command.";
    spec.Examples = {"zv help", "zv help doctor", "zv help kit install"};
    spec.Effects = "Read-only. Prints help text for the requested command.";
    help::ConfigureHelp(help, std::move(spec));
  }
}

void ConfigureBuiltInCompletion(Command& root) {
  root.InitDefaultCompletionCmd();
  Command* comp = root.Find({"completion"}).cmd;
  if (!comp || comp == &root) return;
  comp->Hidden = true;
  help::HelpSpec spec;
  spec.Details = "Generate shell completion scripts for bash, zsh, fish, or powershell.";
  spec.Examples = {"zv completion bash", "zv completion zsh"};
  help::ConfigureHelp(comp, std::move(spec));
  // After the shells are declared, when the command is first looked at.
  comp->SetPrepare([](Command& self) {
    self.SortCommandsByName();
    for (Command* shell : self.Commands()) {
      const std::string name = shell->Name();
      help::HelpSpec s;
      s.Details = fmt::format("Generate shell completion script for {}.", name);
      s.Examples = {fmt::format("zv completion {}", name)};
      s.Effects = fmt::format("Emits the {} shell completion script to stdout.", name);
      help::ConfigureHelp(shell, std::move(s));
    }
  });
}

// A command line that runs the tree's own `version` and asks for nothing but
// its flags: no help, no other word. Such a run reads none of the table's
// commands.
bool RunsVersionAlone(const std::vector<std::string>& args) {
  // Any doubt gives false, which merely costs attaching the commands. {"version", "--json"} gives
  // true; {"version", "extra"} and {"--json", "version"} give false.
  if (args.empty() || args[0] != "version") return false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w.size() < 2 || w[0] != '-' || w == "--") return false;
    if (w == "-h" || w == "--help" || strutil::HasPrefix(w, "--help=")) return false;
    // Catches help inside a cluster, such as "-Vh".
    if (w[1] != '-' && w.find('h') != std::string::npos) return false;
  }
  return true;
}

}  // namespace

BuildDeps DefaultBuildDeps() { return BuildDeps{}; }

std::unique_ptr<Command> BuildWithMetadata(const std::string& version, const std::string& commit,
                                           const std::string& date) {
  return BuildWithDeps(version, commit, date, DefaultBuildDeps());
}

std::unique_ptr<Command> BuildWithDeps(const std::string& version, const std::string& commit,
                                       const std::string& date, BuildDeps deps) {
  const Metadata meta = NormalizeMetadata({version, commit, date});
  SetTraverseRunHooks(true);

  auto root = std::make_unique<Command>("zv", "Zolvane CLI");
  root->Version = meta.Version;
  root->SilenceErrors = true;
  root->SilenceUsage = true;
  root->SuggestionsMinimumDistance = 2;
  root->Completion.HiddenDefaultCmd = true;
  {
    help::HelpSpec spec;
    spec.Details =
        "Multi-agent toolkit. Start with project lifecycle commands, then use kit and skill "
        "commands for finer control.";
    spec.Examples = {"zv init", "zv doctor", "zv kit list-kits"};
    help::ConfigureHelp(root.get(), std::move(spec));
  }
  root->SetFlagErrorFunc(MakeFlagErrorFunc(deps.ProcessArgs));
  root->SetVersionTemplate("zv " + meta.Version + "\n");
  for (const Group& g : RootGroups()) root->AddGroup(g);

  root->AddCommand(NewVersionCmd(meta));
  // Attaching the table's commands was most of what a bare `zv version`
  // cost, and that run reads none of them.
  const bool attach = !RunsVersionAlone(deps.ProcessArgs);
  // Runs before the pre-run hook is read below, so a hook that this callback puts on the root gets
  // wrapped too.
  if (attach && deps.AttachUngroupedChildren) deps.AttachUngroupedChildren(*root, meta);

  // The root's pre-run chain; each step wraps the one installed before it.
  RunFunc chain = root->PersistentPreRun;
  // Unset steps are skipped. As each step receives the chain so far, the last one in the list ends
  // up outermost and the first sits closest to the original hook.
  for (const PreRunStep* step : {&deps.AutoUpdateTrigger, &deps.CLIPathBackfill,
                                 &deps.SkillStoreScope, &deps.RuntimeHomeSettle}) {
    if (*step) chain = (*step)(chain);
  }
  // Code that assigns the root's PersistentPreRun after this point replaces the whole chain.
  root->PersistentPreRun = chain;

  if (attach && deps.AttachGroupedChildren) deps.AttachGroupedChildren(*root, meta);
  // Also runs when the table's commands were left out, so the callback can't count on finding
  // them.
  if (deps.AfterChildren) deps.AfterChildren(*root);

  ConfigureBuiltInHelp(*root);
  ConfigureBuiltInCompletion(*root);

  // Comes after the help and completion commands have been added and given their specs.
  help::ApplyHelp(*root, term::DefaultTheme());
  return root;
}

// Runs one command line on a tree that may already have served others. The order matters:
// full-help words are removed before the unknown-command check, so both that check and the parser
// work on the same words.
ExecResult Execute(const ctx::Context& context, Command& root, std::vector<std::string> args) {
  // A run in a process that already ran a command starts clean.
  render::ResetJSONOutputState();
  render::ResetEnvelopeNotices();

  auto [words, full] = ExtractFullHelpFlag(args);
  SetFullHelp(root, full);

  // A word that names no command stops the run before any flag or hook.
  if (std::optional<UnknownCommandError> unknown = FindUnknownCommand(root, words))
    return {root.Find(words).cmd, MakeUnknownCommandError(std::move(*unknown))};

  root.SetArgs(words);
  // Replaces the callback installed at build time, whose words came from deps.ProcessArgs and may
  // differ from this run's.
  root.SetFlagErrorFunc(MakeFlagErrorFunc(words));
  root.SetContext(context);
  return root.ExecuteC();
}

}  // namespace zv::cmdtree

// The command record of the zv command tree and the parser that runs it.
//
// A Command is declared by filling its public fields (use pattern, summary,
// run action, hooks, ...) and registering flags on Flags() (local) or
// PersistentFlags() (inherited by every descendant), then attached to a
// parent with AddCommand, which takes ownership.
//
// Running a tree (ExecuteC on the root, with SetArgs beforehand):
//  1. resolve the words to the deepest command by names and aliases, with
//     flags and their values skipped (no flag is parsed yet);
//  2. parse that command's flags (own, own persistent and inherited); a
//     failure goes through the flag-error hook and ends the run;
//  3. -h/--help prints the help and ends the run without an error; on the
//     root, -v/--version prints the version text;
//  4. a command without a run action prints its help;
//  5. check the positional words (Args);
//  6. persistent pre-run hooks (every ancestor from the root down when hook
//     traversal is on, otherwise only the nearest), then PreRun;
//  7. required flags and flag groups; then Run; then PostRun and the
//     persistent post-run hooks from the command up.
// The first error ends the sequence and is returned.
//
// Errors are values: nothing here prints an error unless SilenceErrors is
// off; zv's root silences both errors and usage and presents them itself.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "cli/cmdtree/flagset.h"

namespace zv::io {
class Writer;
}

namespace zv::cmdtree {

class Command;

// A run action or hook: the command that runs and its positional words.
using RunFunc = std::function<Error(Command& cmd, const std::vector<std::string>& args)>;
// A positional-word check; see args.h for the stock ones.
using PositionalArgs = std::function<Error(Command& cmd, const std::vector<std::string>& args)>;
// Turns a flag-parse failure into the error the run returns.
using FlagErrorFunc = std::function<Error(Command& cmd, const Error& err)>;
// Prints a command's help (failures are the help's own business).
using HelpFunc = std::function<void(Command& cmd, const std::vector<std::string>& args)>;
// Prints a command's usage and returns the write error.
using UsageFunc = std::function<Error(Command& cmd)>;

// A titled group of children, listed in the order the groups were added.
struct Group {
  std::string ID;
  std::string Title;
};

struct CompletionOptions {
  bool DisableDefaultCmd = false;  // no `completion` command at all
  bool HiddenDefaultCmd = false;   // `completion` runs but is not listed
  bool DisableNoDescFlag = false;  // no --no-descriptions on the shells
};

// What a run ended with: the command that ran (or the nearest one the words
// led to) and its error.
struct ExecResult {
  Command* cmd = nullptr;
  Error err;
};

// What resolving words gives: the deepest command, the words left for it,
// and the parser's error ("unknown command ..." at the root).
struct FindResult {
  Command* cmd = nullptr;
  std::vector<std::string> args;
  Error err;
};

class Command {
 public:
  Command();
  explicit Command(std::string use, std::string short_summary = {});
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // ---- Declaration -------------------------------------------------------
  std::string Use;      // "name [args]": the name is the first word
  std::string Short;    // one-line summary
  std::string Long;     // long description
  std::string Example;  // example text, indented as it should print
  std::vector<std::string> Aliases;
  std::vector<std::string> SuggestFor;  // words for which to suggest this command
  bool Hidden = false;                  // runnable by name, not listed
  std::string Deprecated;               // non-empty: deprecated, with this message
  std::string GroupID;                  // id of one of the parent's groups
  std::map<std::string, std::string> Annotations;
  // Root only: non-empty adds --version (and -v when free).
  std::string Version;

  PositionalArgs Args;  // unset: any words (a group rejects unknown ones at the root)
  RunFunc Run;          // unset: not runnable, prints its help
  RunFunc PersistentPreRun;
  RunFunc PreRun;
  RunFunc PostRun;
  RunFunc PersistentPostRun;

  int SuggestionsMinimumDistance = 0;  // 0 or less means 2
  bool DisableSuggestions = false;
  bool DisableFlagParsing = false;  // every word, flags included, is positional
  bool SilenceErrors = false;       // the parser prints no error
  bool SilenceUsage = false;        // the parser prints no usage after an error
  CompletionOptions Completion;     // root only

  // ---- Deferred declaration ---------------------------------------------
  // A command can leave the costly part of its declaration (flags, help
  // spec, children) to a function that runs once, just before anything
  // looks at its flags, children or help. A tree of hundreds of commands
  // then costs next to nothing to build for a run that uses one of them.
  // A second call adds its step after the pending ones (a deferred help spec
  // and a deferred flag set do not replace each other); safe to call from
  // inside a preparation.
  void SetPrepare(std::function<void(Command&)> prepare);
  // Runs the pending preparation, if any (idempotent).
  void EnsurePrepared() const;
  bool Prepared() const { return !prepare_; }
  // Takes over the whole declaration of `from` (fields, flags, hooks,
  // groups, children and its pending preparation), typically from inside
  // this command's own preparation: a table can attach a command by name and
  // summary and build the real one only when something looks at it. What
  // belongs to this command's place and run stays: parent, group id, the
  // word it was called by, streams, context and arguments. When the tree
  // sorts children on preparation, the adopted subtree is sorted as if it
  // had been declared up front.
  void AdoptDeclaration(std::unique_ptr<Command> from);
  // Tree-wide: children are sorted by name whenever a command is prepared
  // (set on the root; read from the root).
  void SetSortChildrenOnPrepare(bool sort) { sort_on_prepare_ = sort; }

  // ---- Tree --------------------------------------------------------------
  // Attaches child (taking ownership) and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);
  // Detaches a child and hands it back; nullptr when it is not a child.
  std::unique_ptr<Command> RemoveCommand(Command* child);
  // Children in their current order.
  std::vector<Command*> Commands() const;
  void SortCommandsByName();
  Command* Parent() const { return parent_; }
  bool HasParent() const { return parent_ != nullptr; }
  Command& Root();
  const Command& Root() const;
  bool HasSubCommands() const {
    EnsurePrepared();
    return !children_.empty();
  }
  // The first child whose name or alias is the word, or nullptr.
  Command* FindChild(std::string_view word) const;

  void AddGroup(Group g);
  const std::vector<Group>& Groups() const { return groups_; }
  bool ContainsGroup(std::string_view id) const;
  void SetHelpCommandGroupID(std::string id);
  void SetCompletionCommandGroupID(std::string id);

  // ---- Names -------------------------------------------------------------
  std::string Name() const;
  bool HasAlias(std::string_view word) const;
  // "name, alias1, alias2".
  std::string NameAndAliases() const;
  // The program name followed by the command words: "zv kit install".
  std::string CommandPath() const;
  // The parent's path, a blank and the use pattern, with " [flags]" when the
  // command has flags and the pattern does not already say so.
  std::string UseLine() const;
  // The word the command was invoked by (a name or alias) in this run.
  const std::string& CalledAs() const { return called_as_; }

  // ---- Abilities ---------------------------------------------------------
  bool Runnable() const { return static_cast<bool>(Run); }
  // Not hidden, not deprecated, not the automatic help command, and either
  // runnable or with an available child.
  bool IsAvailableCommand() const;
  bool HasAvailableSubCommands() const;
  // Neither runnable nor with available children, but not hidden either.
  bool IsAdditionalHelpTopicCommand() const;
  // True for the `help` command the parser adds.
  bool IsDefaultHelpCommand() const { return is_default_help_; }
  // Available children whose name is within the suggestion distance of the
  // word (ignoring case), starts with it (ignoring case), or that list it
  // in SuggestFor; in child order.
  std::vector<std::string> SuggestionsFor(std::string_view word) const;

  // ---- Flags -------------------------------------------------------------
  // The full set used for parsing: local flags plus own and inherited
  // persistent flags (after MergePersistentFlags). Register local flags here.
  FlagSet& Flags();
  // Flags inherited by every descendant.
  FlagSet& PersistentFlags();
  // Own flags: local and own persistent.
  FlagSet LocalFlags();
  // Persistent flags of the ancestors that the command does not shadow.
  FlagSet InheritedFlags();
  // Local flags that are not persistent.
  FlagSet LocalNonPersistentFlags();
  bool HasAvailableFlags();
  bool HasAvailableLocalFlags();
  bool HasAvailableInheritedFlags();
  // Adds own and ancestors' persistent flags to Flags().
  void MergePersistentFlags();
  // A flag by name among own and inherited flags, or nullptr.
  Flag* LookupFlag(std::string_view name);
  // Adds -h/--help ("help for <name>") unless a "help" flag exists.
  void InitDefaultHelpFlag();
  // Root with a Version: adds --version ("version for <name>"), -v when free.
  void InitDefaultVersionFlag();

  Error MarkFlagRequired(std::string_view name);
  // Flag groups checked before the run action.
  void MarkFlagsRequiredTogether(std::vector<std::string> names);
  void MarkFlagsMutuallyExclusive(std::vector<std::string> names);
  void MarkFlagsOneRequired(std::vector<std::string> names);

  // ---- Hooks of presentation ----------------------------------------------
  // Each is inherited: a command without its own uses its parent's.
  void SetFlagErrorFunc(FlagErrorFunc fn) { flag_error_func_ = std::move(fn); }
  FlagErrorFunc GetFlagErrorFunc() const;
  void SetHelpFunc(HelpFunc fn) { help_func_ = std::move(fn); }
  HelpFunc GetHelpFunc() const;
  void SetUsageFunc(UsageFunc fn) { usage_func_ = std::move(fn); }
  UsageFunc GetUsageFunc() const;
  // Root only: the text printed for --version, as is.
  void SetVersionTemplate(std::string text) { version_template_ = std::move(text); }
  std::string VersionTemplate() const;

  // Runs the help function with no words; prints the usage.
  void Help();
  Error Usage();
  // The usage text as the usage function writes it.
  std::string UsageString();

  // ---- Streams and context ---------------------------------------------------
  // Writers are not owned. Unset ones are inherited, then the process's.
  void SetOut(io::Writer* w) { out_ = w; }
  void SetErr(io::Writer* w) { err_ = w; }
  io::Writer& OutOrStdout() const;
  io::Writer& ErrOrStderr() const;
  // The run context: set on the root by the caller, inherited by the command
  // that runs. Background when nothing was set.
  void SetContext(ctx::Context c) { ctx_ = std::move(c); }
  ctx::Context Context() const;

  // ---- Running -----------------------------------------------------------
  // The words ExecuteC runs over (without the program name).
  void SetArgs(std::vector<std::string> args) { args_ = std::move(args); }
  // Resolves words to the deepest command (flags skipped).
  FindResult Find(const std::vector<std::string>& words);
  // Runs the tree from the root over the words given by SetArgs.
  ExecResult ExecuteC();
  // Adds the `help [command]` child when the command has children and no
  // child named "help" yet. Also done by ExecuteC.
  void InitDefaultHelpCmd();
  Command* HelpCommand() const { return help_cmd_; }
  // Adds the `completion` child (bash, fish, powershell, zsh) unless
  // disabled or present. Also done by ExecuteC.
  void InitDefaultCompletionCmd();

  // Checks the positional words with Args (or the default rule).
  Error ValidateArgs(const std::vector<std::string>& args);
  Error ValidateRequiredFlags();
  Error ValidateFlagGroups();

 private:
  mutable std::function<void(Command&)> prepare_;
  bool sort_on_prepare_ = false;
  Error Execute(const std::vector<std::string>& words);
  void InitCompleteCmd(const std::vector<std::string>& words);

  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  std::vector<Group> groups_;
  std::string help_group_id_;
  std::string completion_group_id_;
  Command* help_cmd_ = nullptr;
  bool is_default_help_ = false;

  std::unique_ptr<FlagSet> flags_;
  std::unique_ptr<FlagSet> pflags_;
  std::vector<std::vector<std::string>> required_together_;
  std::vector<std::vector<std::string>> mutually_exclusive_;
  std::vector<std::vector<std::string>> one_required_;

  FlagErrorFunc flag_error_func_;
  HelpFunc help_func_;
  UsageFunc usage_func_;
  std::optional<std::string> version_template_;

  io::Writer* out_ = nullptr;
  io::Writer* err_ = nullptr;
  std::optional<ctx::Context> ctx_;
  std::optional<std::vector<std::string>> args_;
  std::string called_as_;
};

// A command attached by its use pattern and summary alone: `build` makes the
// real declaration, which it adopts when first prepared (its flags, children
// or help looked at). Until then it is listed as an available command, and a
// direct call of its Run builds it and runs what it adopted.
std::unique_ptr<Command> NewDeferredCommand(std::string use, std::string short_summary,
                                            std::function<std::unique_ptr<Command>()> build);

// Whether persistent hooks run for every ancestor (root first for pre-run,
// command first for post-run) or only for the nearest. Process-wide; off
// until turned on.
void SetTraverseRunHooks(bool on);
bool TraverseRunHooks();

// The guard against a start from the file manager (a double click opens a
// console that closes at once, so the program explains itself instead). Only
// Windows can tell how it was started; elsewhere the detector answers false
// and the guard never fires. Off when the desktop window is starting.
struct FileManagerGuard {
  bool Enabled = true;
  // True when the process was started by the file manager.
  std::function<bool()> StartedByFileManager;
  std::chrono::milliseconds DisplayFor = std::chrono::seconds(5);
};
FileManagerGuard& GetFileManagerGuard();
// The guard's message.
inline constexpr std::string_view kFileManagerGuardText =
    "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n";

}  // namespace zv::cmdtree

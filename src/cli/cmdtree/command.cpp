/*
 * Resolves command line words to a command in a tree, parses its flags, runs its hooks and action,
 * and writes default help, usage and completion entries. ExecuteC drives a run: it adds the
 * automatic children, lets Find walk down the tree, and hands the leftover words to Execute, whose
 * special help error it turns into a help page. Declarations can be deferred, so code that reads
 * flags or children generally calls EnsurePrepared first, which may swap in a whole new
 * declaration. Settings such as streams, context and help functions are found by walking up the
 * parent pointers. Parents own their children; the parent and help command pointers are plain back
 * references.
 */
#include "cli/cmdtree/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/cmdtree/completion.h"
#include "cli/cmdtree/unknown.h"

namespace zv::cmdtree {

namespace {

// Atomic because it is one switch for the whole process; Execute reads it once per run, so a
// change midway does not mix the two hook orders.
std::atomic<bool> g_traverse_hooks{false};

// Asks the parser to show the command's help instead of running it.
const Error& ErrHelp() {
  // A single shared instance, so that errors::Is in ExecuteC can recognise it as a request for
  // help and not as a failure.
  static const Error e = Error::Sentinel("help requested");
  return e;
}

// True only for a flag that exists and may stand without a value. Unknown names give false, which
// FlagWordTakesNext reads as "needs a value".
bool HasNoOptDefVal(std::string_view name, const FlagSet& fs) {
  Flag* f = fs.Lookup(name);
  return f && !f->NoOptDefVal.empty();
}

// Looks at the first letter only, since callers pass the single letter after the dash; the empty
// check keeps name[0] valid.
bool ShortHasNoOptDefVal(std::string_view name, const FlagSet& fs) {
  if (name.empty()) return false;
  Flag* f = fs.ShorthandLookup(name[0]);
  return f && !f->NoOptDefVal.empty();
}

// A flag word written without "=" whose flag needs a value, so the next
// word is that value. A flag the command does not know is taken to need one.
bool FlagWordTakesNext(const std::string& s, const FlagSet& flags) {
  // Examples: "--out=f" carries its value and takes nothing more; "--out" takes the next word
  // unless the flag has a no-value default; "-o" likewise. A cluster such as "-abc" has size 4,
  // fails the size test and takes nothing, as does a lone "-".
  if (s.find('=') != std::string::npos) return false;
  if (strutil::HasPrefix(s, "--")) return !HasNoOptDefVal(std::string_view(s).substr(2), flags);
  return s.size() == 2 && s[0] == '-' && !ShortHasNoOptDefVal(std::string_view(s).substr(1), flags);
}

// The words that are neither flags nor flag values, up to a "--".
std::vector<std::string> StripFlags(const std::vector<std::string>& in, Command& c) {
  std::vector<std::string> commands;
  if (in.empty()) return commands;
  // Inherited flags must be in the set before the scan, or an ancestor's flag would look unknown
  // and be taken to need a value.
  c.MergePersistentFlags();
  FlagSet& flags = c.Flags();
  size_t i = 0;
  while (i < in.size()) {
    const std::string& s = in[i++];
    if (s == "--") break;
    if (FlagWordTakesNext(s, flags)) {
      // Here i is already past the flag, so one word left can only be its value and nothing
      // positional follows. With {"--out", "f", "kit"} two words are left, "f" is skipped and
      // "kit" is collected; with {"--out", "f"} the loop stops.
      if (in.size() - i <= 1) break;
      ++i;
      continue;
    }
    // Empty words are dropped here, so callers can rely on each returned word having at least one
    // character.
    if (!s.empty() && s[0] != '-') commands.push_back(s);
  }
  return commands;
}

// The words without the first occurrence of x as a positional word.
std::vector<std::string> ArgsMinusFirstX(Command& c, const std::vector<std::string>& args,
                                         const std::string& x) {
  // Must skip flags by the same rule as StripFlags, so that the word removed is the one StripFlags
  // reported. Removing "kit" from {"--out", "kit", "kit", "install"} leaves {"--out", "kit",
  // "install"}: the first "kit" is a flag value and stays.
  if (args.empty()) return args;
  c.MergePersistentFlags();
  FlagSet& flags = c.Flags();
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (FlagWordTakesNext(s, flags)) {
      ++pos;
      continue;
    }
    if (!strutil::HasPrefix(s, "-") && s == x) {
      // Everything before and after the word is kept in order, so flags written ahead of a command
      // word still reach the deeper command's parser.
      std::vector<std::string> out(args.begin(), args.begin() + static_cast<long>(pos));
      out.insert(out.end(), args.begin() + static_cast<long>(pos) + 1, args.end());
      return out;
    }
  }
  return args;
}

// Edit distance over bytes, optionally ignoring ASCII letter case.
size_t Distance(std::string_view a, std::string_view b, bool ignore_case) {
  if (!ignore_case) return Levenshtein(a, b);
  return Levenshtein(strutil::ToLower(a), strutil::ToLower(b));
}

// The name without a copy: the use pattern up to its first blank.
std::string_view NameOf(const Command& c) {
  // The view points into c.Use and is valid only while that string is unchanged. Without a blank,
  // find gives npos and substr returns the whole pattern.
  std::string_view use = c.Use;
  return use.substr(0, use.find(' '));
}

std::string TrimRight(std::string s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r'))
    s.pop_back();
  return s;
}

// Pads with blanks on the right and never cuts: a longer string comes back as it is.
std::string Pad(const std::string& s, size_t n) {
  return s.size() >= n ? s : s + std::string(n - s.size(), ' ');
}

// The usage text of a command before the help package installs its own.
std::string DefaultUsageText(Command& c) {
  // Preparation comes first because the fields read directly below, such as Aliases and Example,
  // may be filled in by it.
  c.EnsurePrepared();
  std::string out = "Usage:";
  if (c.Runnable()) out += "\n  " + c.UseLine();
  if (c.HasAvailableSubCommands()) out += "\n  " + c.CommandPath() + " [command]";
  if (!c.Aliases.empty()) out += "\n\nAliases:\n  " + c.NameAndAliases();
  if (!c.Example.empty()) out += "\n\nExamples:\n" + c.Example;
  if (c.HasAvailableSubCommands()) {
    auto cmds = c.Commands();
    // The name column is at least 11 wide and otherwise the longest name plus 2, hidden children
    // included. A longest name of 10 letters gives 12, and the row adds one more blank before the
    // summary.
    size_t pad = 11;
    for (Command* k : cmds) pad = std::max(pad, k->Name().size() + 2);
    // The automatic help command is refused by IsAvailableCommand, so it is let in by name here to
    // appear in the list.
    auto listed = [](Command* k) { return k->IsAvailableCommand() || k->Name() == "help"; };
    auto row = [&](Command* k) { return "\n  " + Pad(k->Name(), pad) + " " + k->Short; };
    if (c.Groups().empty()) {
      out += "\n\nAvailable Commands:";
      for (Command* k : cmds)
        if (listed(k)) out += row(k);
    } else {
      // Group order sets the order of the blocks, and children keep their own order inside each. A
      // title is printed even when no child of its group is listed.
      for (const Group& g : c.Groups()) {
        out += "\n\n" + g.Title;
        for (Command* k : cmds)
          if (k->GroupID == g.ID && listed(k)) out += row(k);
      }
      // Checked before printing so that the heading appears only when at least one listed child
      // has no group.
      bool ungrouped = false;
      for (Command* k : cmds) ungrouped = ungrouped || (k->GroupID.empty() && listed(k));
      if (ungrouped) {
        out += "\n\nAdditional Commands:";
        for (Command* k : cmds)
          if (k->GroupID.empty() && listed(k)) out += row(k);
      }
    }
  }
  if (c.HasAvailableLocalFlags()) out += "\n\nFlags:\n" + TrimRight(c.LocalFlags().FlagUsages());
  if (c.HasAvailableInheritedFlags())
    out += "\n\nGlobal Flags:\n" + TrimRight(c.InheritedFlags().FlagUsages());
  if (c.HasAvailableSubCommands())
    out += "\n\nUse \"" + c.CommandPath() +
           " [command] --help\" for more information about a command.";
  return out + "\n";
}

void DefaultHelp(Command& c, const std::vector<std::string>&) {
  c.EnsurePrepared();
  // The long description wins and the short one stands in for it. If the chosen text is only
  // blanks, no empty paragraph is printed before the usage.
  std::string text = c.Long.empty() ? c.Short : c.Long;
  std::string out;
  if (!TrimRight(text).empty()) out = TrimRight(text) + "\n\n";
  // A pure help topic, with neither an action nor children, shows its text alone.
  if (c.Runnable() || c.HasSubCommands()) out += c.UsageString();
  (void)c.OutOrStdout().Write(out);
}

// Writes to the error stream; UsageString captures the same text by redirecting that stream for a
// moment.
Error DefaultUsage(Command& c) { return c.ErrOrStderr().Write(DefaultUsageText(c)); }

std::string JoinBracketed(const std::vector<std::string>& v) {
  return "[" + strutil::Join(v, " ") + "]";
}

}  // namespace

void SetTraverseRunHooks(bool on) { g_traverse_hooks.store(on); }
bool TraverseRunHooks() { return g_traverse_hooks.load(); }

// One instance for the process, created on first call, so settings made through the returned
// reference are seen by ExecuteC.
FileManagerGuard& GetFileManagerGuard() {
  static FileManagerGuard guard;
  return guard;
}

// ---- Construction and tree ---------------------------------------------------

Command::Command() : flags_(std::make_unique<FlagSet>()), pflags_(std::make_unique<FlagSet>()) {}
Command::Command(std::string use, std::string short_summary) : Command() {
  Use = std::move(use);
  Short = std::move(short_summary);
}
Command::~Command() = default;

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // A command owning itself would make a cycle in which the walks up to the root never end, so
  // this stops the program at once.
  if (child.get() == this) {
    std::fprintf(stderr, "cmdtree: command can't be a child of itself\n");
    std::abort();
  }
  // The parent pointer is set before the child is stored. The returned reference stays good when
  // children_ grows, because the vector moves the owning pointers and not the commands.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::unique_ptr<Command> Command::RemoveCommand(Command* child) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() == child) {
      std::unique_ptr<Command> out = std::move(*it);
      children_.erase(it);
      out->parent_ = nullptr;
      // The help pointer does not own its command, so it is cleared when that child leaves;
      // InitDefaultHelpCmd can then add a new one.
      if (help_cmd_ == child) help_cmd_ = nullptr;
      return out;
    }
  }
  return nullptr;
}

void Command::SetPrepare(std::function<void(Command&)> step) {
  if (!prepare_) {
    prepare_ = std::move(step);
    return;
  }
  // Both steps are folded into one function that runs them in the order they were added. The old
  // step is moved into the capture before prepare_ is assigned again.
  prepare_ = [first = std::move(prepare_), second = std::move(step)](Command& c) {
    first(c);
    second(c);
  };
}

void Command::EnsurePrepared() const {
  if (!prepare_) return;
  // Preparation is lazy and can be set off by const readers such as Commands() or FindChild, hence
  // the cast.
  auto* self = const_cast<Command*>(this);
  // A preparation may add further steps (a deferred help spec, say): run
  // until nothing is pending.
  while (prepare_) {
    // The step is taken out and prepare_ cleared before the call, so accessors used inside the
    // step see nothing pending and do not start it again. A step added meanwhile lands in prepare_
    // and is picked up by the next pass.
    auto fn = std::move(prepare_);
    prepare_ = nullptr;
    fn(*self);
  }
  // The setting is read from the current root, so a command prepared before it is attached does
  // not see the setting of the tree it will join.
  if (Root().sort_on_prepare_) self->SortCommandsByName();
}

namespace {
// Sorts the children of every declared command below cmd; deferred ones sort
// themselves when they are prepared.
void SortDeclaredSubtree(Command& cmd) {
  cmd.SortCommandsByName();
  // Deferred children are passed over, since calling Commands() on them would force the build that
  // the deferral is meant to avoid.
  for (Command* child : cmd.Commands())
    if (child->Prepared()) SortDeclaredSubtree(*child);
}
}  // namespace

void Command::AdoptDeclaration(std::unique_ptr<Command> from) {
  // A null or self argument changes nothing.
  if (!from || from.get() == this) return;
  Use = std::move(from->Use);
  Short = std::move(from->Short);
  Long = std::move(from->Long);
  Example = std::move(from->Example);
  Aliases = std::move(from->Aliases);
  SuggestFor = std::move(from->SuggestFor);
  Hidden = from->Hidden;
  Deprecated = std::move(from->Deprecated);
  Annotations = std::move(from->Annotations);
  Version = std::move(from->Version);
  Args = std::move(from->Args);
  Run = std::move(from->Run);
  PersistentPreRun = std::move(from->PersistentPreRun);
  PreRun = std::move(from->PreRun);
  PostRun = std::move(from->PostRun);
  PersistentPostRun = std::move(from->PersistentPostRun);
  SuggestionsMinimumDistance = from->SuggestionsMinimumDistance;
  DisableSuggestions = from->DisableSuggestions;
  DisableFlagParsing = from->DisableFlagParsing;
  SilenceErrors = from->SilenceErrors;
  SilenceUsage = from->SilenceUsage;
  Completion = from->Completion;

  // Moving the owning pointers leaves the child objects where they are, so a copied help_cmd_
  // still points to the right child. Their parent pointers must be turned to this command, because
  // `from` is destroyed once the call is over.
  children_ = std::move(from->children_);
  for (auto& child : children_) child->parent_ = this;
  groups_ = std::move(from->groups_);
  help_group_id_ = std::move(from->help_group_id_);
  completion_group_id_ = std::move(from->completion_group_id_);
  help_cmd_ = from->help_cmd_;
  is_default_help_ = from->is_default_help_;
  // The old flag sets are destroyed here, so a reference taken from Flags() before the adoption is
  // dead afterwards. That is why the accessors prepare before they return one.
  flags_ = std::move(from->flags_);
  pflags_ = std::move(from->pflags_);
  required_together_ = std::move(from->required_together_);
  mutually_exclusive_ = std::move(from->mutually_exclusive_);
  one_required_ = std::move(from->one_required_);
  flag_error_func_ = std::move(from->flag_error_func_);
  help_func_ = std::move(from->help_func_);
  usage_func_ = std::move(from->usage_func_);
  // Unlike the functions above, which are overwritten even by unset ones, an existing version text
  // survives when `from` has none.
  if (from->version_template_) version_template_ = std::move(from->version_template_);

  // Inside this command's own preparation prepare_ is already empty, so the pending step becomes
  // the next one that the loop in EnsurePrepared runs.
  if (from->prepare_) SetPrepare(std::move(from->prepare_));
  from->prepare_ = nullptr;
  // Children prepared while `from` stood outside the tree did not see this root's sort setting, so
  // their subtrees are sorted now. The order of the direct children is left to EnsurePrepared,
  // which sorts after the last step.
  if (Root().sort_on_prepare_) {
    for (auto& child : children_)
      if (child->Prepared()) SortDeclaredSubtree(*child);
  }
}

std::unique_ptr<Command> NewDeferredCommand(std::string use, std::string short_summary,
                                            std::function<std::unique_ptr<Command>()> build) {
  auto cmd = std::make_unique<Command>(std::move(use), std::move(short_summary));
  // The placeholder action makes the command runnable, so it can be listed as available without
  // being built.
  cmd->Run = [](Command& self, const std::vector<std::string>& args) -> Error {
    // Preparing replaces this function; only the arguments are used after.
    self.EnsurePrepared();
    // The adopted declaration may have no action, as with a plain group; the command then shows
    // its help and succeeds.
    if (!self.Run) {
      self.Help();
      return {};
    }
    return self.Run(self, args);
  };
  cmd->SetPrepare([build = std::move(build)](Command& self) { self.AdoptDeclaration(build()); });
  return cmd;
}

std::vector<Command*> Command::Commands() const {
  EnsurePrepared();
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (const auto& c : children_) out.push_back(c.get());
  return out;
}

void Command::SortCommandsByName() {
  EnsurePrepared();
  // A stable sort keeps children with equal names in the order they were added, which also keeps
  // the choice made by FindChild.
  std::stable_sort(children_.begin(), children_.end(),
                   [](const auto& a, const auto& b) { return NameOf(*a) < NameOf(*b); });
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}
const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

// Children are tried in order, name and aliases together, so an earlier child's alias wins over a
// later child's name. Deferred children are matched by what they were attached with and are not
// built.
Command* Command::FindChild(std::string_view word) const {
  EnsurePrepared();
  for (const auto& c : children_)
    if (NameOf(*c) == word || c->HasAlias(word)) return c.get();
  return nullptr;
}

void Command::AddGroup(Group g) { groups_.push_back(std::move(g)); }

bool Command::ContainsGroup(std::string_view id) const {
  for (const Group& g : groups_)
    if (g.ID == id) return true;
  return false;
}

// Works on either side of InitDefaultHelpCmd: an existing help command is updated at once, and the
// stored id serves one created later.
void Command::SetHelpCommandGroupID(std::string id) {
  if (help_cmd_) help_cmd_->GroupID = id;
  help_group_id_ = std::move(id);
}

void Command::SetCompletionCommandGroupID(std::string id) {
  // Stored on the root, because ExecuteC creates the completion command there.
  Root().completion_group_id_ = std::move(id);
}

// ---- Names -------------------------------------------------------------------

std::string Command::Name() const {
  size_t sp = Use.find(' ');
  return sp == std::string::npos ? Use : Use.substr(0, sp);
}

bool Command::HasAlias(std::string_view word) const {
  return std::find(Aliases.begin(), Aliases.end(), word) != Aliases.end();
}

std::string Command::NameAndAliases() const {
  std::vector<std::string> all{Name()};
  all.insert(all.end(), Aliases.begin(), Aliases.end());
  return strutil::Join(all, ", ");
}

std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + Use : Use;
  // The cast is needed because checking for flags first merges the inherited ones into this
  // command's set.
  if (const_cast<Command*>(this)->HasAvailableFlags() && !strutil::Contains(line, "[flags]"))
    line += " [flags]";
  return line;
}

// ---- Abilities ---------------------------------------------------------------

bool Command::IsAvailableCommand() const {
  if (!Deprecated.empty() || Hidden) return false;
  if (parent_ && parent_->help_cmd_ == this) return false;
  // The order matters for cost: a runnable command is accepted without looking at its children,
  // which would prepare it.
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  EnsurePrepared();
  for (const auto& c : children_)
    if (c->IsAvailableCommand()) return true;
  return false;
}

bool Command::IsAdditionalHelpTopicCommand() const {
  if (Runnable() || !Deprecated.empty() || Hidden) return false;
  for (const auto& c : children_)
    if (!c->IsAdditionalHelpTopicCommand()) return false;
  return true;
}

std::vector<std::string> Command::SuggestionsFor(std::string_view word) const {
  std::vector<std::string> out;
  // With the default of 2, "instal" suggests "install" at distance 1, and "kti" suggests "kit" at
  // distance 2 since two letters differ. A prefix such as "ins" matches whatever its distance.
  size_t dist =
      SuggestionsMinimumDistance <= 0 ? 2 : static_cast<size_t>(SuggestionsMinimumDistance);
  std::string lower_word = strutil::ToLower(word);
  for (const auto& c : children_) {
    if (!c->IsAvailableCommand()) continue;
    std::string name = c->Name();
    bool by_distance = Distance(word, name, true) <= dist;
    bool by_prefix = strutil::HasPrefix(strutil::ToLower(name), lower_word);
    if (by_distance || by_prefix) out.push_back(name);
    for (const std::string& s : c->SuggestFor)
      if (strutil::ToLower(s) == lower_word) out.push_back(name);
  }
  return out;
}

// ---- Flags ---------------------------------------------------------------------

FlagSet& Command::Flags() {
  EnsurePrepared();
  return *flags_;
}
FlagSet& Command::PersistentFlags() {
  EnsurePrepared();
  return *pflags_;
}

namespace {
// Persistent flags of the ancestors, nearest first.
FlagSet ParentsPersistent(Command& c) {
  FlagSet out;
  for (Command* p = c.Parent(); p; p = p->Parent()) out.AddFlagSet(p->PersistentFlags());
  return out;
}
}  // namespace

void Command::MergePersistentFlags() {
  EnsurePrepared();
  // Own persistent flags go in before the ancestors' ones, and those are gathered from the nearest
  // ancestor outwards. This is repeated before lookups because flags may be registered between
  // calls.
  flags_->AddFlagSet(*pflags_);
  flags_->AddFlagSet(ParentsPersistent(*this));
}

FlagSet Command::LocalFlags() {
  EnsurePrepared();
  MergePersistentFlags();
  FlagSet parents = ParentsPersistent(*this);
  FlagSet local;
  auto add = [&](Flag& f) {
    if (local.Lookup(f.Name)) return;
    // Flags are told apart by object and not by name. If the ancestors' flag of this name is the
    // very same object it is inherited and skipped; a different object under the same name shadows
    // it and counts as local.
    auto shared = flags_->LookupShared(f.Name);
    if (!shared) shared = pflags_->LookupShared(f.Name);
    if (parents.Lookup(f.Name) == shared.get()) return;
    local.AddFlag(shared);
  };
  flags_->VisitAll(add);
  pflags_->VisitAll(add);
  return local;
}

FlagSet Command::InheritedFlags() {
  EnsurePrepared();
  MergePersistentFlags();
  FlagSet local = LocalFlags();
  FlagSet parents = ParentsPersistent(*this);
  FlagSet inherited;
  parents.VisitAll([&](Flag& f) {
    // Names found local are left out, so a flag that the command redefines is not shown a second
    // time as a global one.
    if (!inherited.Lookup(f.Name) && !local.Lookup(f.Name))
      inherited.AddFlag(parents.LookupShared(f.Name));
  });
  return inherited;
}

FlagSet Command::LocalNonPersistentFlags() {
  EnsurePrepared();
  FlagSet local = LocalFlags();
  FlagSet out;
  local.VisitAll([&](Flag& f) {
    // The flags come from LocalFlags, so inherited ones are gone already and only the command's
    // own persistent flags remain to be dropped.
    if (!pflags_->Lookup(f.Name)) out.AddFlag(local.LookupShared(f.Name));
  });
  return out;
}

bool Command::HasAvailableFlags() {
  MergePersistentFlags();
  return flags_->HasAvailableFlags();
}
bool Command::HasAvailableLocalFlags() { return LocalFlags().HasAvailableFlags(); }
bool Command::HasAvailableInheritedFlags() { return InheritedFlags().HasAvailableFlags(); }

Flag* Command::LookupFlag(std::string_view name) {
  EnsurePrepared();
  MergePersistentFlags();
  if (Flag* f = flags_->Lookup(name)) return f;
  return pflags_->Lookup(name);
}

void Command::InitDefaultHelpFlag() {
  // Merging first lets a "help" flag of the command or of an ancestor take the place of the
  // default. If the letter h is taken, the flag is added with its long name only.
  MergePersistentFlags();
  if (flags_->Lookup("help")) return;
  std::string usage = "help for " + (Name().empty() ? std::string("this command") : Name());
  flags_->Bool("help", flags_->ShorthandLookup('h') ? "" : "h", false, usage);
}

void Command::InitDefaultVersionFlag() {
  if (Version.empty()) return;
  MergePersistentFlags();
  if (flags_->Lookup("version")) return;
  std::string usage = "version for " + (Name().empty() ? std::string("this command") : Name());
  flags_->Bool("version", flags_->ShorthandLookup('v') ? "" : "v", false, usage);
}

Error Command::MarkFlagRequired(std::string_view name) {
  Flag* f = LookupFlag(name);
  // An unknown name gives an error and marks nothing, so flags must be registered before they are
  // marked.
  if (!f) return Error::New(fmt::format("no such flag -{}", name));
  f->Required = true;
  return {};
}

// The names are stored unchecked here; they are first looked up when ValidateFlagGroups runs.
void Command::MarkFlagsRequiredTogether(std::vector<std::string> names) {
  required_together_.push_back(std::move(names));
}
void Command::MarkFlagsMutuallyExclusive(std::vector<std::string> names) {
  mutually_exclusive_.push_back(std::move(names));
}
void Command::MarkFlagsOneRequired(std::vector<std::string> names) {
  one_required_.push_back(std::move(names));
}

Error Command::ValidateRequiredFlags() {
  if (DisableFlagParsing) return {};
  std::vector<std::string> missing;
  // Looks at whether a flag was set, not at its value, so a default does not satisfy the
  // requirement. Missing a and b are reported as: required flag(s) "a", "b" not set.
  flags_->VisitAll([&](Flag& f) {
    if (f.Required && !f.Changed) missing.push_back(f.Name);
  });
  if (missing.empty()) return {};
  return Error::New(
      fmt::format("required flag(s) \"{}\" not set", strutil::Join(missing, "\", \"")));
}

Error Command::ValidateFlagGroups() {
  if (DisableFlagParsing) return {};
  auto changed = [&](const std::string& n) { return flags_->Changed(n); };
  for (const auto& g : required_together_) {
    std::vector<std::string> unset;
    bool any = false;
    // One pass does two jobs: a set flag turns `any` on, an unset one is noted for the message.
    // The group fails only when it is partly set; none or all of them set is fine.
    for (const auto& n : g) (changed(n) ? any = true : (unset.push_back(n), false));
    if (any && !unset.empty())
      return Error::New(
          fmt::format("if any flags in the group {} are set they must all be set; missing {}",
                      JoinBracketed(g), JoinBracketed(unset)));
  }
  for (const auto& g : one_required_) {
    // An empty group has no flag that could be set, so it fails each time.
    bool any = std::any_of(g.begin(), g.end(), changed);
    if (!any)
      return Error::New(
          fmt::format("at least one of the flags in the group {} is required", JoinBracketed(g)));
  }
  for (const auto& g : mutually_exclusive_) {
    std::vector<std::string> set;
    for (const auto& n : g)
      if (changed(n)) set.push_back(n);
    // Sorted so that the message does not depend on the order in which the group was declared.
    std::sort(set.begin(), set.end());
    if (set.size() > 1)
      return Error::New(fmt::format(
          "if any flags in the group {} are set none of the others can be; {} were all set",
          JoinBracketed(g), JoinBracketed(set)));
  }
  return {};
}

// ---- Presentation hooks ------------------------------------------------------

FlagErrorFunc Command::GetFlagErrorFunc() const {
  // The search starts at the command itself and goes up, so the nearest setting wins. The fallback
  // returns the parse error unchanged.
  for (const Command* c = this; c; c = c->parent_)
    if (c->flag_error_func_) return c->flag_error_func_;
  return [](Command&, const Error& e) { return e; };
}

HelpFunc Command::GetHelpFunc() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->help_func_) return c->help_func_;
  return DefaultHelp;
}

UsageFunc Command::GetUsageFunc() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->usage_func_) return c->usage_func_;
  return DefaultUsage;
}

std::string Command::VersionTemplate() const {
  // A text that was set is used even when empty. Otherwise a command named zv with version 1.2
  // gives "zv version 1.2" and a line end.
  if (version_template_) return *version_template_;
  return (Name().empty() ? std::string() : Name() + " ") + "version " + Version + "\n";
}

void Command::Help() { GetHelpFunc()(*this, {}); }

Error Command::Usage() { return GetUsageFunc()(*this); }

std::string Command::UsageString() {
  // The command's own writers are swapped because the stream lookup starts at the command itself.
  // Both are redirected, so the text is caught whichever stream the usage function picks. They
  // must be put back before returning, since buf lives only in this call.
  io::Writer* saved_out = out_;
  io::Writer* saved_err = err_;
  io::StringWriter buf;
  out_ = &buf;
  err_ = &buf;
  (void)Usage();
  out_ = saved_out;
  err_ = saved_err;
  return buf.str();
}

// ---- Streams -------------------------------------------------------------------

io::Writer& Command::OutOrStdout() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->out_) return *c->out_;
  return io::Stdout();
}

io::Writer& Command::ErrOrStderr() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->err_) return *c->err_;
  return io::Stderr();
}

ctx::Context Command::Context() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->ctx_) return *c->ctx_;
  return ctx::Context::Background();
}

// ---- Running -----------------------------------------------------------------

FindResult Command::Find(const std::vector<std::string>& words) {
  // Goes one level down per round. For {"-x=1", "kit", "install", "a"} it finds "kit", then
  // "install", and stops at "a" if no child has that name, leaving {"-x=1", "a"} for the deepest
  // command.
  Command* c = this;
  std::vector<std::string> rest = words;
  while (true) {
    std::vector<std::string> positional = StripFlags(rest, *c);
    if (positional.empty()) break;
    Command* next = c->FindChild(positional[0]);
    if (!next) break;
    // Keeps the word as typed, so an alias stays visible through CalledAs().
    next->called_as_ = positional[0];
    rest = ArgsMinusFirstX(*c, rest, positional[0]);
    c = next;
  }
  FindResult r{c, rest, {}};
  // Below the root a stray word is no error at this point: it stays in the arguments, where the
  // command's own check or help deals with it.
  if (!c->Args && c->HasSubCommands() && !c->HasParent()) {
    // A root with children takes no stray words: they name no command.
    std::vector<std::string> positional = StripFlags(rest, *c);
    if (!positional.empty()) {
      std::string suggestions;
      if (!c->DisableSuggestions) {
        auto s = c->SuggestionsFor(positional[0]);
        if (!s.empty()) {
          suggestions = "\n\nDid you mean this?\n";
          for (const auto& name : s) suggestions += "\t" + name + "\n";
        }
      }
      r.err = Error::New(fmt::format("unknown command {} for {}{}", strutil::Quote(positional[0]),
                                     strutil::Quote(c->CommandPath()), suggestions));
    }
  }
  return r;
}

Error Command::ValidateArgs(const std::vector<std::string>& args) {
  // Without a check any words pass; the rejection of unknown commands at the root has already
  // happened in Find.
  if (!Args) return {};
  return Args(*this, args);
}

void Command::InitDefaultHelpCmd() {
  // HasSubCommands also prepares the command, so the loop below sees the real children. A program
  // with no children gets no help command.
  if (!HasSubCommands()) return;
  if (help_cmd_) return;
  for (const auto& c : children_)
    if (NameOf(*c) == "help") return;  // the program brings its own
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->Long = "Help provides help for any command in the application.\nSimply type " + Name() +
               " help [path to command] for full details.";
  help->GroupID = help_group_id_;
  help->is_default_help_ = true;
  help->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Command& root = c.Root();
    FindResult found = root.Find(args);
    // Words that lead to no command print a note and the root's usage, and the run still succeeds
    // unless a write fails.
    if (!found.cmd || found.err) {
      std::vector<std::string> quoted;
      for (const auto& a : args) quoted.push_back("`" + a + "`");
      ZV_TRY_STATUS(
          c.ErrOrStderr().Write(fmt::format("Unknown help topic {}\n", JoinBracketed(quoted))));
      return root.Usage();
    }
    // The target is not executed on this path, so its default flags are added here for the help
    // page to list them.
    found.cmd->InitDefaultHelpFlag();
    found.cmd->InitDefaultVersionFlag();
    found.cmd->Help();
    return {};
  };
  help_cmd_ = &AddCommand(std::move(help));
}

void Command::InitDefaultCompletionCmd() {
  if (Completion.DisableDefaultCmd) return;
  // Only children beyond the help and completion request commands count. ExecuteC has already
  // added help by now, and help alone should not bring in a completion command.
  bool real_children = false;
  for (const auto& c : children_) {
    const std::string_view name = NameOf(*c);
    if (name == "completion" || c->HasAlias("completion")) return;
    if (name != kCompleteRequestCmd && name != "help") real_children = true;
  }
  if (!real_children) return;
  auto comp = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell");
  comp->Long = fmt::format(
      "Generate the autocompletion script for {} for the specified shell.\nSee each "
      "sub-command's help for details on how to use the generated script.\n",
      Name());
  comp->Args = NoArgs();
  comp->Hidden = Completion.HiddenDefaultCmd;
  comp->GroupID = completion_group_id_;
  bool no_desc_flag = !Completion.DisableNoDescFlag;
  // The shells are declared when the command is first looked at: almost no
  // run asks for a completion script.
  comp->SetPrepare([no_desc_flag](Command& self) {
    for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
      auto sh = std::make_unique<Command>(
          shell, fmt::format("Generate the autocompletion script for {}", shell));
      sh->Args = NoArgs();
      if (no_desc_flag)
        sh->Flags().Bool("no-descriptions", "", false, "disable completion descriptions");
      std::string name = shell;
      sh->Run = [name](Command& c, const std::vector<std::string>&) -> Error {
        bool descriptions = true;
        // With the flag left out by the options, the lookup fails and descriptions stay on.
        if (auto nd = c.Flags().GetBool("no-descriptions"); nd.ok()) descriptions = !*nd;
        return c.OutOrStdout().Write(CompletionScript(name, c.Root().Name(), descriptions));
      };
      self.AddCommand(std::move(sh));
    }
  });
  AddCommand(std::move(comp));
}

void Command::InitCompleteCmd(const std::vector<std::string>& words) {
  // The request command is added only when the first word asks for it, so ordinary runs carry no
  // extra child. The lookup below keeps a second run from adding it twice.
  if (words.empty() || (words[0] != kCompleteRequestCmd && words[0] != kCompleteNoDescRequestCmd))
    return;
  if (FindChild(kCompleteRequestCmd)) return;
  AddCommand(NewCompleteRequestCmd());
}

ExecResult Command::ExecuteC() {
  // A call on any descendant starts the whole tree, so the words and silence settings used are the
  // root's.
  if (parent_) return Root().ExecuteC();

  FileManagerGuard& guard = GetFileManagerGuard();
  if (guard.Enabled && guard.StartedByFileManager && guard.StartedByFileManager()) {
    (void)ErrOrStderr().Write(kFileManagerGuardText);
    // Keeps the console open long enough for the message to be read before the program ends.
    std::this_thread::sleep_for(guard.DisplayFor);
    return {this, Error::New("started from the file manager").WithExitCode(1).WithSuppressBox()};
  }

  // The automatic children must be in place before Find, or "help" and "completion" would be
  // rejected as unknown commands. Each step does nothing if its child exists, so the tree can be
  // run again.
  InitDefaultHelpCmd();
  InitDefaultCompletionCmd();

  std::vector<std::string> words = args_.value_or(std::vector<std::string>{});
  InitCompleteCmd(words);

  FindResult found = Find(words);
  if (found.err) {
    Command* c = found.cmd ? found.cmd : this;
    // Silence set on either the command or the root is enough to stop the printing; the error is
    // returned in both cases.
    if (!c->SilenceErrors && !SilenceErrors)
      (void)c->ErrOrStderr().Write(fmt::format("Error: {}\nRun '{} --help' for usage.\n",
                                               found.err.Message(), c->CommandPath()));
    return {c, found.err};
  }
  Command* cmd = found.cmd;
  // Find records a word only for children, so the root gets its own name here.
  if (cmd->called_as_.empty() || cmd == this) cmd->called_as_ = cmd->Name();

  Error err = cmd->Execute(found.args);
  if (err) {
    // Help was asked for, or there was nothing to run. The help function gets the full original
    // words, and the caller sees success.
    if (errors::Is(err, ErrHelp())) {
      cmd->GetHelpFunc()(*cmd, words);
      return {cmd, {}};
    }
    if (!cmd->SilenceErrors && !SilenceErrors)
      (void)ErrOrStderr().Write("Error: " + err.Message() + "\n");
    // The usage goes to the output stream while the error line above goes to the error stream.
    if (!cmd->SilenceUsage && !SilenceUsage) (void)OutOrStdout().Write(cmd->UsageString() + "\n");
  }
  return {cmd, err};
}

Error Command::Execute(const std::vector<std::string>& words) {
  if (!Deprecated.empty())
    (void)ErrOrStderr().Write(
        fmt::format("Command {} is deprecated, {}\n", strutil::Quote(Name()), Deprecated));

  // Adding this flag also prepares the command, so the version, action, hooks and checks read
  // below are those of the real declaration. Both flags must exist before the parse, or --help
  // would be an unknown flag.
  InitDefaultHelpFlag();
  InitDefaultVersionFlag();

  if (!DisableFlagParsing) {
    MergePersistentFlags();
    // One tree can serve several runs: nothing of an earlier run survives.
    flags_->ResetAll();
    flags_->SetOutput(&ErrOrStderr());
    if (Error e = flags_->Parse(words)) return GetFlagErrorFunc()(*this, e);
  }

  // Comes before the checks on words and required flags, so help can be shown for a command line
  // that is otherwise incomplete.
  if (auto help = flags_->GetBool("help"); help.ok() && *help) return ErrHelp();

  if (!Version.empty() && !parent_) {
    if (auto v = flags_->GetBool("version"); v.ok() && *v)
      return OutOrStdout().Write(VersionTemplate());
  }

  // Placed after the version test so that a root without an action can still print its version.
  if (!Runnable()) return ErrHelp();

  const std::vector<std::string>& args = DisableFlagParsing ? words : flags_->Args();
  ZV_TRY_STATUS(ValidateArgs(args));

  std::vector<Command*> chain;  // root first
  // Each ancestor is put in front, giving root, parent, command. Hooks taken from ancestors still
  // receive the command being run, not the ancestor that declared them.
  for (Command* p = this; p; p = p->parent_) chain.insert(chain.begin(), p);
  bool traverse = TraverseRunHooks();
  if (traverse) {
    for (Command* p : chain)
      if (p->PersistentPreRun) ZV_TRY_STATUS(p->PersistentPreRun(*this, args));
  } else {
    // Walks from the command up and stops at the first hook, so a command's own persistent hook
    // replaces those of its ancestors.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if ((*it)->PersistentPreRun) {
        ZV_TRY_STATUS((*it)->PersistentPreRun(*this, args));
        break;
      }
    }
  }
  if (PreRun) ZV_TRY_STATUS(PreRun(*this, args));

  // Checked after the pre-run hooks, so a flag that a hook marks as set still counts.
  ZV_TRY_STATUS(ValidateRequiredFlags());
  ZV_TRY_STATUS(ValidateFlagGroups());

  ZV_TRY_STATUS(Run(*this, args));

  if (PostRun) ZV_TRY_STATUS(PostRun(*this, args));
  // Post-run hooks go from the command towards the root, the reverse of the traversing pre-run
  // order. They are reached only when the action and PostRun gave no error, so cleanup that must
  // happen after a failure does not belong in them.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->PersistentPostRun) {
      ZV_TRY_STATUS((*it)->PersistentPostRun(*this, args));
      if (!traverse) break;
    }
  }
  return {};
}

}  // namespace zv::cmdtree

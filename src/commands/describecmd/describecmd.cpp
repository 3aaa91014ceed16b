/*
 * Describes a command of the program's own command tree, as JSON or as text. The words given on
 * the command line go to Resolve, which walks down from the root; Describe then gathers the
 * command's fields, help spec, flags and children into a Description. DescriptionVM turns that
 * into JSON through ToJSON or into text through DescriptionText, so both forms come from the same
 * data. Failures leave through CommandError with exit code 5 for an unknown path and 1 for a help
 * spec that cannot be read.
 */
#include "commands/describecmd/describecmd.h"

#include <fmt/core.h>

#include <algorithm>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/cmdtree/flagset.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"

namespace zv::describecmd {

// Resolve starts its message with this sentinel.
ZV_DEFINE_SENTINEL(ErrUnknownCommand, "unknown command")

namespace {

// Stands for a value that nobody declared. It appears in the output and is also compared against
// below, so changing the text changes both.
constexpr const char* kUnspecified = "unspecified";

// Only available subcommands count: a command whose children are all unavailable is a "leaf",
// which agrees with the empty child list Describe gives it.
std::string NodeOf(const cmdtree::Command& c) {
  return c.HasAvailableSubCommands() ? "namespace" : "leaf";
}

// The children in the order the parser lists them: by name.
std::vector<cmdtree::Command*> SortedChildren(const cmdtree::Command& c) {
  // Sorting works on a copy of the pointer list, so the order inside the command tree is left
  // alone.
  std::vector<cmdtree::Command*> kids = c.Commands();
  std::stable_sort(kids.begin(), kids.end(),
                   [](cmdtree::Command* a, cmdtree::Command* b) { return a->Name() < b->Name(); });
  return kids;
}

// Matches the exact name or an alias. Children are tried one at a time in name order, so an alias
// of an earlier child wins over the name of a later one: if `add` had the alias `rm`, it would be
// found before a command named `rm`. Unavailable children match too.
cmdtree::Command* ChildNamed(const cmdtree::Command& c, const std::string& word) {
  for (cmdtree::Command* kid : SortedChildren(c)) {
    if (kid->Name() == word) return kid;
    for (const std::string& alias : kid->Aliases)
      if (alias == word) return kid;
  }
  return nullptr;
}

// Keeps an undeclared value apart from a declared false, which a plain bool could not do.
std::string Tri(const std::optional<bool>& b) {
  if (!b) return kUnspecified;
  return *b ? "true" : "false";
}

// An empty string counts as undeclared.
std::string OrUnspecified(const std::string& s) { return s.empty() ? kUnspecified : s; }

AgentView AgentViewOf(const std::optional<help::AgentContract>& c) {
  AgentView v;
  if (!c) {
    // Without a contract each text field gets the same marker, so readers find every key filled.
    // OutputKinds stays an empty list.
    v.Status = v.Mutates = v.RiskTier = v.Idempotent = v.Preview = v.Confirmation = v.Snapshot =
        v.Network = v.Auth = v.LongRunning = v.InputFraming = v.OutputFraming =
            v.OutputFramingSource = v.Protocol = kUnspecified;
    return v;
  }
  v.Status = "declared";
  v.Mutates = Tri(c->Mutates);
  v.RiskTier = OrUnspecified(c->RiskTier);
  v.Idempotent = Tri(c->Idempotent);
  v.Preview = OrUnspecified(c->Preview);
  v.Confirmation = OrUnspecified(c->Confirmation);
  v.Snapshot = OrUnspecified(c->Snapshot);
  v.Network = OrUnspecified(c->Network);
  v.Auth = OrUnspecified(c->Auth);
  v.LongRunning = Tri(c->LongRunning);
  v.InputFraming = OrUnspecified(c->InputFraming);
  v.OutputFraming = OrUnspecified(c->OutputFraming);
  // Tells whether the framing was stated in the contract or is just the marker.
  v.OutputFramingSource = c->OutputFraming.empty() ? kUnspecified : "declared";
  v.OutputKinds = c->OutputKinds;
  // The declared protocol may be replaced just below: with json-envelope framing it becomes
  // "none", whatever the contract said. With framing unspecified it is kept as declared.
  v.Protocol = OrUnspecified(c->Protocol);
  // Only a protocol framing names a protocol.
  if (v.OutputFraming != kUnspecified && v.OutputFraming != "protocol") v.Protocol = "none";
  return v;
}

// The scope is the same for the whole set, so Describe calls this once for local and once for
// inherited flags.
std::vector<Flag> FlagsOf(cmdtree::FlagSet set, const std::string& scope) {
  std::vector<Flag> out;
  set.VisitAll([&](cmdtree::Flag& f) {
    // Hidden flags are left out of both the JSON and the text.
    if (f.Hidden) return;
    Flag d;
    d.Name = f.Name;
    d.Shorthand = f.Shorthand;
    // A flag without a value object gets an empty type instead of a null dereference.
    d.Type = f.Value ? f.Value->Type() : "";
    d.Default = f.DefValue;
    d.Usage = f.Usage;
    // A flag can be marked required by its own field or by the annotation that Cobra uses for
    // this, whose first value is then "true". Either is enough.
    auto ann = f.Annotations.find("cobra_annotation_bash_completion_one_required_flag");
    d.Required = f.Required || (ann != f.Annotations.end() && !ann->second.empty() &&
                                ann->second[0] == "true");
    d.Scope = scope;
    out.push_back(std::move(d));
  });
  // Sorting makes the output independent of the order in which VisitAll hands out the flags.
  std::sort(out.begin(), out.end(), [](const Flag& a, const Flag& b) { return a.Name < b.Name; });
  return out;
}

// An empty list becomes an empty array, so readers need not handle a missing key or a null.
json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

// Plain and pretty output run the same text builder and differ only in the theme, so a change to
// the layout reaches both.
class DescriptionVM : public render::ViewModel {
 public:
  explicit DescriptionVM(Description d) : d_(std::move(d)) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("command.describe", d_.ToJSON()).ToValue();
  }
  Error ToPlain(io::Writer& out) const override {
    return out.Write(DescriptionText(d_, term::NoColorTheme()));
  }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    return out.Write(DescriptionText(d_, theme));
  }

 private:
  Description d_;
};

// Wraps the cause, so it stays reachable behind the exit code, and repeats its message as the
// public summary.
Error CommandError(int code, const Error& cause) {
  return Error::Wrapping(cause.Message(), {cause})
      .WithExitCode(code)
      .WithPublicSummary(cause.Message());
}

}  // namespace

json::Value Description::ToJSON() const {
  json::Object o;
  o.Set("path", Path);
  o.Set("name", Name);
  o.Set("use", Use);
  o.Set("aliases", Strings(Aliases));
  o.Set("summary", Summary);
  o.Set("node", Node);
  o.Set("runnable", Runnable);
  o.Set("hidden", Hidden);
  // Written only when set. The one other key that may be absent is a flag's "shorthand"; the rest
  // are present even when empty.
  if (!Deprecated.empty()) o.Set("deprecated", Deprecated);
  o.Set("details", Details);
  o.Set("examples", Strings(Examples));
  o.Set("effects", Effects);
  o.Set("output", Output);
  json::Array exits;
  for (const ExitCode& e : ExitCodes)
    exits.push_back(json::Value(json::Object{{"code", json::Value(e.Code)},
                                             {"meaning", json::Value(e.Meaning)}}));
  o.Set("exit_codes", json::Value(std::move(exits)));
  json::Array flags;
  for (const Flag& f : Flags) {
    json::Object fo;
    fo.Set("name", f.Name);
    if (!f.Shorthand.empty()) fo.Set("shorthand", f.Shorthand);
    fo.Set("type", f.Type);
    fo.Set("default", f.Default);
    fo.Set("usage", f.Usage);
    fo.Set("required", f.Required);
    fo.Set("scope", f.Scope);
    flags.push_back(json::Value(std::move(fo)));
  }
  o.Set("flags", json::Value(std::move(flags)));
  json::Array subs;
  for (const Subcommand& s : Subcommands)
    subs.push_back(json::Value(json::Object{{"name", json::Value(s.Name)},
                                            {"path", json::Value(s.Path)},
                                            {"summary", json::Value(s.Summary)},
                                            {"node", json::Value(s.Node)},
                                            {"runnable", json::Value(s.Runnable)}}));
  o.Set("subcommands", json::Value(std::move(subs)));
  json::Object a;
  a.Set("status", Agent.Status);
  a.Set("mutates", Agent.Mutates);
  a.Set("risk_tier", Agent.RiskTier);
  a.Set("idempotent", Agent.Idempotent);
  a.Set("preview", Agent.Preview);
  a.Set("confirmation", Agent.Confirmation);
  a.Set("snapshot", Agent.Snapshot);
  a.Set("network", Agent.Network);
  a.Set("auth", Agent.Auth);
  a.Set("long_running", Agent.LongRunning);
  a.Set("input_framing", Agent.InputFraming);
  a.Set("output_framing", Agent.OutputFraming);
  a.Set("output_framing_source", Agent.OutputFramingSource);
  a.Set("output_kinds", Strings(Agent.OutputKinds));
  a.Set("protocol", Agent.Protocol);
  o.Set("agent", json::Value(std::move(a)));
  return json::Value(std::move(o));
}

// Returns a pointer into the tree owned by the root, so it must not be deleted or kept longer than
// the tree. With no words the root itself is the answer.
Result<cmdtree::Command*> Resolve(cmdtree::Command& root, const std::vector<std::string>& words) {
  cmdtree::Command* cur = &root;
  const std::string root_name = root.Name();
  for (const std::string& word : words) {
    cmdtree::Command* next = ChildNamed(*cur, word);
    if (next == nullptr) {
      std::string rest = cur->CommandPath();
      // Cuts the root name off the path to build the hint. For "zv kit" this leaves " kit" with
      // its leading space, giving "zv describe kit"; at the root nothing is left. The min keeps
      // substr from throwing if the path is shorter than the name.
      rest = rest.substr(std::min(rest.size(), root_name.size()));
      return Errorf("{} {} for {}; run \"{} describe{}\" to list its subcommands",
                    ErrUnknownCommand(), strutil::Quote(word), strutil::Quote(cur->CommandPath()),
                    root_name, rest);
    }
    // Each word is looked up only among the children of the previous match, so the order of the
    // words matters.
    cur = next;
  }
  return cur;
}

Result<Description> Describe(cmdtree::Command& cmd) {
  help::SpecLookup lookup = help::HelpSpecFor(&cmd);
  if (lookup.err) return lookup.err;
  // A reference into the local lookup, which has to live until the last use of spec below.
  const help::HelpSpec& spec = lookup.spec;
  Description d;
  d.Path = cmd.CommandPath();
  d.Name = cmd.Name();
  d.Use = cmd.Use;
  d.Aliases = cmd.Aliases;
  // Sorts the copy in the description; the command keeps its own order.
  std::sort(d.Aliases.begin(), d.Aliases.end());
  d.Summary = cmd.Short;
  d.Node = NodeOf(cmd);
  d.Runnable = cmd.Runnable();
  d.Hidden = cmd.Hidden;
  d.Deprecated = cmd.Deprecated;
  d.Details = spec.Details;
  d.Examples = spec.Examples;
  d.Effects = spec.Effects;
  d.Output = spec.Output;
  for (const help::ExitCode& e : spec.ExitRows()) d.ExitCodes.push_back({e.Code, e.Meaning});
  // Local flags come first, then inherited ones. Each group is sorted by name on its own, so the
  // joined list is not in order as a whole.
  d.Flags = FlagsOf(cmd.LocalFlags(), "local");
  for (Flag& f : FlagsOf(cmd.InheritedFlags(), "inherited")) d.Flags.push_back(std::move(f));
  for (cmdtree::Command* kid : SortedChildren(cmd)) {
    // Unavailable children are not listed, although Resolve still finds them when they are named
    // outright.
    if (!kid->IsAvailableCommand()) continue;
    d.Subcommands.push_back(
        {kid->Name(), kid->CommandPath(), kid->Short, NodeOf(*kid), kid->Runnable()});
  }
  d.Agent = AgentViewOf(spec.Agent);
  return d;
}

std::string DescriptionText(const Description& d, const term::Theme& theme) {
  std::string out = theme.Heading.Render(d.Path) + "\n";
  if (!d.Summary.empty()) out += "  " + d.Summary + "\n";
  // Skips a field with no value, and puts a blank line before each one it writes.
  auto field = [&](const std::string& label, const std::string& value) {
    if (!value.empty()) out += fmt::format("\n{} {}\n", theme.Label.Render(label + ":"), value);
  };
  std::string node = d.Node;
  // The extra traits are added to the node kind, as in "leaf, runnable" or "namespace, hidden". In
  // JSON they remain separate keys.
  if (d.Runnable) node += ", runnable";
  if (d.Hidden) node += ", hidden";
  field("Use", d.Use);
  field("Node", node);
  field("Aliases", strutil::Join(d.Aliases, ", "));
  field("Deprecated", d.Deprecated);
  field("Details", d.Details);
  field("Effects", d.Effects);
  field("Output", d.Output);
  auto section = [&](const std::string& title) {
    out += "\n" + theme.Section.Render(title) + "\n";
  };
  if (!d.ExitCodes.empty()) {
    section("Exit codes");
    // Codes are padded to three characters so that the meanings line up.
    for (const ExitCode& e : d.ExitCodes) out += fmt::format("  {:<3} {}\n", e.Code, e.Meaning);
  }
  if (!d.Flags.empty()) {
    section("Flags");
    for (const Flag& f : d.Flags) {
      std::string name = "--" + f.Name;
      // A flag `out` with the shorthand `o` is shown as "-o, --out", followed by its type in
      // brackets, such as "(string, required)".
      if (!f.Shorthand.empty()) name = "-" + f.Shorthand + ", " + name;
      std::string type = f.Type;
      if (f.Required) type += ", required";
      if (f.Scope == "inherited") type += ", inherited";
      out += fmt::format("  {} ({})  {}\n", name, type, f.Usage);
    }
  }
  if (!d.Subcommands.empty()) {
    section("Subcommands");
    // Names are padded to 24 characters; a longer one is printed in full and pushes its summary to
    // the right.
    for (const Subcommand& s : d.Subcommands) out += fmt::format("  {:<24} {}\n", s.Name, s.Summary);
  }
  const AgentView& a = d.Agent;
  // The section is left out of the text when no contract was declared, while the JSON still
  // carries all its keys with the marker.
  if (a.Status == "declared" || a.OutputFramingSource != kUnspecified) {
    section("Agent contract");
    auto row = [&](const std::string& label, const std::string& value) {
      out += fmt::format("  {:<14} {}\n", label, value);
    };
    row("mutates", a.Mutates);
    row("risk tier", a.RiskTier);
    row("idempotent", a.Idempotent);
    row("preview", a.Preview);
    row("confirmation", a.Confirmation);
    row("snapshot", a.Snapshot);
    row("network", a.Network);
    row("auth", a.Auth);
    row("long-running", a.LongRunning);
    row("input", a.InputFraming);
    // Joins framing and source, for example "json-envelope (declared)".
    row("output", a.OutputFraming + " (" + a.OutputFramingSource + ")");
    if (!a.OutputKinds.empty()) row("output kinds", strutil::Join(a.OutputKinds, ", "));
    // "none" is dropped as it says nothing new, but "unspecified" is still shown.
    if (a.Protocol != "none") row("protocol", a.Protocol);
  }
  if (!d.Examples.empty()) {
    section("Examples");
    for (const std::string& e : d.Examples) out += "  " + e + "\n";
  }
  return out;
}

std::unique_ptr<cmdtree::Command> NewCmd() {
  auto cmd = std::make_unique<cmdtree::Command>(
      "describe [command...]", "Describe a command's contract for agents and scripts");
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  // Any number of words is accepted here, because Resolve checks them and can name the one that
  // failed.
  cmd->Args = cmdtree::ArbitraryArgs();
  flags::RegisterUniversal(*cmd);
  help::HelpSpec spec;
  spec.Details =
      "Print the structured contract of any zv command or namespace: summary, details, examples, "
      "effects, output behavior, declared exit codes, flags, subcommands, and the typed agent "
      "contract (mutation, risk tier, preview, confirmation, snapshot, network, auth, framing). "
      "Undeclared contract values read \"unspecified\". It reads the same help metadata as "
      "--help. With no arguments it describes the root command.";
  spec.Examples = {"zv describe --json", "zv describe kit install --json",
                   "zv describe migrate rollback"};
  spec.Effects = "Read-only and offline. Reads only the command tree built into this binary.";
  spec.Output =
      "With --json, stdout carries one command.describe envelope whose data is the command "
      "description.";
  // The codes 5 and 1 must agree with the CommandError calls in the Run lambda below.
  spec.ExitCodes = std::vector<help::ExitCode>{{0, "success"},
                                               {1, "command failure"},
                                               {2, "invalid flags or arguments"},
                                               {5, "no command matches the given path"}};
  // The command declares a contract for itself too, so `zv describe describe` shows a filled-in
  // section. It names no protocol, and AgentViewOf reports "none" because the framing is
  // json-envelope.
  help::AgentContract a;
  a.Mutates = false;
  a.RiskTier = "read-only";
  a.Idempotent = true;
  a.Preview = "none";
  a.Confirmation = "none";
  a.Snapshot = "never";
  a.Network = "never";
  a.Auth = "never";
  a.LongRunning = false;
  a.InputFraming = "args";
  a.OutputFraming = "json-envelope";
  a.OutputKinds = {"command.describe"};
  spec.Agent = a;
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Run = [](cmdtree::Command& c, const std::vector<std::string>& words) -> Error {
    const flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    // The renderer is created before the lookup because errors are sent through it as well.
    auto rdr =
        render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    // The walk starts at the root of the whole tree, not at this command, so paths are given as
    // they would be typed after the program name.
    cmdtree::Command& root = c.Root();
    auto found = Resolve(root, words);
    if (!found.ok()) return render::EmitError(rdr.get(), uf.JSON, CommandError(5, found.error()));
    auto d = Describe(**found);
    if (!d.ok()) return render::EmitError(rdr.get(), uf.JSON, CommandError(1, d.error()));
    return rdr->Render(DescriptionVM(std::move(*d)));
  };
  return cmd;
}

}  // namespace zv::describecmd

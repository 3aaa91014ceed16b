/*
 * Builds the help and usage text of a command and installs the functions that print it.
 * RenderHelpString gets the command's HelpSpec, settles styles and width once, then has the
 * sections append themselves to one string in a fixed order; RenderUsageString uses the same
 * section builders but needs no HelpSpec. A heading carries no line break, so the sections or
 * their callers write the blank lines between them. The functions that ApplyHelp installs share
 * one copy of the styles, which ResolveHelpStyles checks against the command's flags at each
 * rendering.
 */
#include "cli/help/render.h"

#include <memory>

#include <fmt/format.h>

#include <algorithm>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/help/sections.h"
#include "cli/term/theme.h"

namespace zv::help {

namespace {

using cmdtree::Command;

// Stands in for the rows of DefaultExitCodes when a command has exactly those, so both have to be
// changed together.
constexpr const char* kDefaultExitLine =
    "0 success, 1 command failure, 2 invalid flags or arguments";

bool Colour(const HelpStyles& s) { return !s.NoColor; }

std::string Styled(const std::function<std::string(std::string_view)>& style, std::string_view t,
                   const HelpStyles& s) {
  if (!Colour(s) || !style) return std::string(t);
  return style(t);
}

// Takes the indent off a wrapped first line that follows a label already filling those columns. At
// most n spaces go, so deeper indentation keeps the rest.
std::string StripLeading(std::string_view line, size_t n) {
  size_t k = 0;
  while (k < n && k < line.size() && line[k] == ' ') ++k;
  return std::string(line.substr(k));
}

void AppendUsageSection(std::string& out, Command& cmd, const HelpStyles& s, int W) {
  RenderSectionHeading(out, "Usage:", s);
  const bool runnable = cmd.Runnable();
  const bool children = cmd.HasAvailableSubCommands();
  // A command that neither runs nor has children still gets its use line, so the section is never
  // just a heading.
  if (runnable || !children) {
    out += "\n";
    out += WrapText(cmd.UseLine(), 2, 4, W);
  }
  if (children) {
    out += "\n";
    out += WrapText(cmd.CommandPath() + " [command]", 2, 4, W);
  }
  if (!cmd.Aliases.empty()) {
    out += "\n\n";
    RenderSectionHeading(out, "Aliases:", s);
    out += "\n";
    out += WrapText(cmd.NameAndAliases(), 2, 4, W);
  }
}

void AppendExamplesSection(std::string& out, const std::vector<std::string>& examples,
                           const HelpStyles& s, int W) {
  RenderSectionHeading(out, "Examples:", s);
  for (const std::string& ex : examples) {
    out += "\n";
    std::string wrapped = WrapText(ex, 2, 4, W);
    if (!Colour(s)) {
      out += wrapped;
      continue;
    }
    // Wrapped first and coloured line by line afterwards, so the added escape sequences take no
    // part in the wrapping and do not run across a line break.
    std::vector<std::string> lines = strutil::Split(wrapped, "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += "\n";
      std::string_view line = lines[i];
      size_t lead = 0;
      while (lead < line.size() && line[lead] == ' ') ++lead;
      out.append(line.substr(0, lead));
      std::string_view rest = line.substr(lead);
      // For "zv get x # note" the command part is "zv get x" and the muted part " # note". Without
      // a " #", hash is npos and substr(0, hash) takes the whole line.
      size_t hash = rest.find(" #");
      std::string_view command = rest.substr(0, hash);
      if (!command.empty()) out += Styled(s.Accent, command, s);
      if (hash != std::string_view::npos) out += Styled(s.Muted, rest.substr(hash), s);
    }
  }
}

void AppendCommandRow(std::string& out, const std::string& name, const std::string& summary,
                      size_t N, const HelpStyles& s, int W) {
  std::string filled = name;
  if (filled.size() < N) filled.append(N - filled.size(), ' ');
  out += "  ";
  out += Styled(s.Accent, filled, s);
  if (summary.empty()) return;
  // The column where the summary starts: two spaces, then the name padded to N. With N = 8 that is
  // 10.
  const int D = static_cast<int>(N) + 2;
  // Fewer than 8 columns would be left for the summary, so it moves to lines of its own, indented
  // by 2. At W = 40 this begins with N = 31, where D = 33 is above 32.
  if (W - 8 < D) {
    out += "\n";
    WriteMaybeMuted(out, WrapText(summary, 2, 2, W), s);
    return;
  }
  // Wrapped as if the name column were blank, so the first line breaks at the right place; it then
  // loses its D spaces because the name already fills them.
  std::vector<std::string> lines = strutil::Split(WrapText(summary, D, D, W), "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 0) {
      std::string first = StripLeading(lines[0], static_cast<size_t>(D));
      if (!first.empty()) out += Styled(s.Muted, first, s);
    } else {
      out += "\n";
      WriteMaybeMuted(out, lines[i], s);
    }
  }
}

void AppendCommandsSection(std::string& out, Command& cmd, const HelpStyles& s, int W) {
  std::vector<Command*> listed;
  for (Command* c : cmd.Commands()) {
    if (c->IsAvailableCommand() || c->Name() == "help") listed.push_back(c);
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](Command* a, Command* b) { return a->Name() < b->Name(); });
  if (listed.empty()) return;
  size_t N = 0;
  for (Command* c : listed) N = std::max(N, c->Name().size());
  // One name width for all groups keeps the summaries aligned from group to group. With the names
  // get and deploy it is 6 + 2 = 8.
  N += 2;

  auto rows = [&](const std::vector<Command*>& cmds) {
    for (Command* c : cmds) {
      out += "\n";
      AppendCommandRow(out, c->Name(), c->Short, N, s, W);
    }
  };
  const std::vector<cmdtree::Group>& groups = cmd.Groups();
  if (groups.empty()) {
    out += "\n\n";
    RenderSectionHeading(out, "Commands:", s);
    rows(listed);
    return;
  }
  for (const cmdtree::Group& g : groups) {
    std::vector<Command*> members;
    for (Command* c : listed) {
      if (c->GroupID == g.ID) members.push_back(c);
    }
    // A group with no listed command leaves no trace, not even its title.
    if (members.empty()) continue;
    out += "\n\n";
    RenderSectionHeading(out, g.Title, s);
    rows(members);
  }
  std::vector<Command*> ungrouped;
  // Ungrouped commands are shown only if at least one of them is available or is the default help
  // command; then all of them are listed.
  bool announce = false;
  for (Command* c : listed) {
    if (!c->GroupID.empty()) continue;
    ungrouped.push_back(c);
    if (c->IsAvailableCommand() || c->IsDefaultHelpCommand()) announce = true;
  }
  if (announce) {
    out += "\n\n";
    RenderSectionHeading(out, "Additional Commands:", s);
    rows(ungrouped);
  }
}

std::string RenderFlagUsages(const cmdtree::FlagSet& fs, int W) {
  std::string listing = fs.FlagUsagesWrapped(W);
  while (!listing.empty() && listing.back() == '\n') listing.pop_back();
  // The trailing breaks have to be gone by now: Split would turn them into empty lines, and the
  // caller writes its own spacing.
  std::vector<std::string> lines = strutil::Split(listing, "\n");
  // Catches lines that the flag listing left wider than W.
  for (std::string& line : lines) line = WrapLineStrict(line, 6, W);
  return strutil::Join(lines, "\n");
}

void AppendOptionsSections(std::string& out, Command& cmd, const HelpStyles& s, int W) {
  cmdtree::FlagSet local = cmd.LocalFlags();
  if (local.HasAvailableFlags()) {
    out += "\n\n";
    RenderSectionHeading(out, "Options:", s);
    out += "\n";
    out += RenderFlagUsages(local, W);
  }
  cmdtree::FlagSet inherited = cmd.InheritedFlags();
  if (inherited.HasAvailableFlags()) {
    out += "\n\n";
    RenderSectionHeading(out, "Inherited options:", s);
    out += "\n";
    out += RenderFlagUsages(inherited, W);
  }
}

void AppendExitCodes(std::string& out, const std::vector<ExitCode>& rows, const HelpStyles& s,
                     int W) {
  if (IsDefaultExitCodes(rows)) {
    out += WrapText(kDefaultExitLine, 2, 2, W);
    return;
  }
  size_t C = 1;
  for (const ExitCode& r : rows) C = std::max(C, std::to_string(r.Code).size());
  // Two spaces, the code column and two more spaces. With codes 0, 2 and 130, C is 3 and the
  // meanings start 7 columns in.
  const int D = static_cast<int>(C) + 4;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += "\n";
    std::string code = fmt::format("{:<{}}", rows[i].Code, C);
    out += "  ";
    out += Styled(s.Muted, code, s);
    if (W - 8 < D) {
      out += "\n";
      out += WrapText(rows[i].Meaning, 2, 2, W);
      continue;
    }
    std::vector<std::string> lines = strutil::Split(WrapText(rows[i].Meaning, D, D, W), "\n");
    out += "  ";
    out += StripLeading(lines[0], static_cast<size_t>(D));
    for (size_t k = 1; k < lines.size(); ++k) {
      out += "\n";
      out += lines[k];
    }
  }
}

void AppendMoreInfoHint(std::string& out, Command& cmd, const HelpStyles& s, int W) {
  out += "\n\n";
  WriteWrappedHint(
      out,
      fmt::format("Use {} for more info.", strutil::Quote(cmd.CommandPath() + " [command] --help")),
      W, s);
}

void AppendBlock(std::string& out, const char* heading, const std::string& text,
                 const HelpStyles& s, int W) {
  out += "\n\n";
  RenderSectionHeading(out, heading, s);
  out += "\n";
  out += WrapText(text, 2, 2, W);
}

}  // namespace

HelpStyles ResolveHelpStyles(Command& cmd, const HelpStyles& captured) {
  for (const char* name : {"json", "quiet", "no-interactive", "yes", "verbose"}) {
    // All five flags have to be declared before FromCmd is asked; a command lacking one keeps the
    // captured styles.
    if (cmd.LookupFlag(name) == nullptr) return captured;
  }
  flags::UniversalFlags f = flags::FromCmd(cmd).Normalize();
  if (!f.JSON && !f.Quiet && !f.NoInteractive) return captured;
  HelpStyles plain = captured;
  plain.NoColor = true;
  return plain;
}

Result<std::string> RenderHelpString(Command& cmd, const HelpStyles& captured) {
  // Looked up before anything is rendered, so a command without a usable spec gives an error and
  // no partial help.
  Result<HelpSpec> found = sections::Spec(cmd);
  if (!found.ok()) return found.error();
  const HelpSpec& spec = *found;
  const HelpStyles s = ResolveHelpStyles(cmd, captured);
  const int W = HelpWidth(s);
  const bool runnable = cmd.Runnable();
  const bool children = cmd.HasAvailableSubCommands();

  std::string out;
  if (!cmd.Short.empty()) out += WrapText(cmd.Short, 0, 0, W);
  if (!spec.Details.empty()) {
    // Short and details may each be empty, so the blank line is written only between two parts
    // that exist.
    if (!cmd.Short.empty()) out += "\n\n";
    out += WrapText(spec.Details, 0, 0, W);
  }
  if (!out.empty()) out += "\n\n";
  AppendUsageSection(out, cmd, s, W);
  if (!spec.Examples.empty()) {
    out += "\n\n";
    AppendExamplesSection(out, spec.Examples, s, W);
  }
  if (children) AppendCommandsSection(out, cmd, s, W);
  AppendOptionsSections(out, cmd, s, W);
  if (runnable && !spec.Effects.empty()) AppendBlock(out, "Effects:", spec.Effects, s, W);
  if (!spec.Output.empty()) AppendBlock(out, "Output:", spec.Output, s, W);
  // The rows are empty both when no table was given and when it was declared empty; either way the
  // heading is left out too.
  if (runnable && !spec.ExitRows().empty()) {
    out += "\n\n";
    RenderSectionHeading(out, "Exit status:", s);
    out += "\n";
    AppendExitCodes(out, spec.ExitRows(), s, W);
  }
  if (children) AppendMoreInfoHint(out, cmd, s, W);
  sections::Footer(out, cmd, s, W);
  out += "\n";
  return out;
}

std::string RenderUsageString(Command& cmd, const HelpStyles& captured) {
  const HelpStyles s = ResolveHelpStyles(cmd, captured);
  const int W = HelpWidth(s);
  std::string out;
  AppendUsageSection(out, cmd, s, W);
  const bool children = cmd.HasAvailableSubCommands();
  if (children) AppendCommandsSection(out, cmd, s, W);
  AppendOptionsSections(out, cmd, s, W);
  if (children) AppendMoreInfoHint(out, cmd, s, W);
  out += "\n";
  return out;
}

namespace sections {

Result<HelpSpec> Spec(Command& cmd) {
  SpecLookup lookup = HelpSpecFor(&cmd);
  // Tested before found, so that a malformed spec is reported as malformed and not as missing.
  if (lookup.err) {
    return Errorf("internal help error: command {} has malformed HelpSpec: {}",
                  strutil::Quote(cmd.CommandPath()), lookup.err);
  }
  if (!lookup.found) {
    return Error::New(fmt::format("internal help error: command {} is missing configured HelpSpec",
                                  strutil::Quote(cmd.CommandPath())));
  }
  return lookup.spec;
}

void Usage(std::string& out, Command& cmd, const HelpStyles& s, int W) {
  AppendUsageSection(out, cmd, s, W);
}

void Examples(std::string& out, const std::vector<std::string>& examples, const HelpStyles& s,
              int W) {
  AppendExamplesSection(out, examples, s, W);
}

void Commands(std::string& out, Command& cmd, const HelpStyles& s, int W) {
  AppendCommandsSection(out, cmd, s, W);
}

void Footer(std::string& out, Command& cmd, const HelpStyles& s, int W) {
  if (cmd.HasParent() && cmd.Name() != "zv") return;
  out += "\n\n";
  WriteWrappedHint(out, std::string("Docs: ") + kDocsAddress, W, s);
  out += "\n";
  WriteWrappedHint(out, std::string("Feedback: ") + kFeedbackAddress, W, s);
}

}  // namespace sections

HelpStyles StylesFromTheme(const term::Theme& theme) {
  HelpStyles s;
  s.NoColor = theme.Caps.NoColor || theme.NoColor();
  s.Width = theme.Caps.Width;
  // Each function holds its own copy of the style, so the result does not depend on the theme
  // object staying alive.
  s.Muted = [style = theme.Muted](std::string_view t) { return style.Render(t); };
  s.Heading = [style = theme.Heading](std::string_view t) { return style.Render(t); };
  s.Accent = [style = theme.Accent](std::string_view t) { return style.Render(t); };
  return s;
}

void ApplyHelp(Command& root, const term::Theme& theme) { ApplyHelp(root, StylesFromTheme(theme)); }

namespace {
// Installs the functions on every command already declared. Commands whose
// declaration is deferred install nothing of their own, so they inherit the
// functions from their parent, and they are sorted when they are prepared.
void ApplyHelpPrepared(Command& cmd, const cmdtree::HelpFunc& help, const cmdtree::UsageFunc& usage) {
  cmd.SetHelpFunc(help);
  cmd.SetUsageFunc(usage);
  cmd.SortCommandsByName();
  for (Command* child : cmd.Commands())
    if (child->Prepared()) ApplyHelpPrepared(*child, help, usage);
}
}  // namespace

void ApplyHelp(Command& root, const HelpStyles& styles) {
  // Both functions and all their copies point to this one object, which outlives the styles
  // argument.
  auto shared = std::make_shared<const HelpStyles>(styles);
  cmdtree::HelpFunc help = [shared](Command& cmd, const std::vector<std::string>&) {
    // Has to come before rendering, which reads the command's flags and children, and a deferred
    // command may not have declared them yet.
    cmd.EnsurePrepared();
    // The help function returns nothing, so a failure is written to the error output; if that
    // write fails too, it is ignored.
    if (Error err = RenderDefaultHelp(cmd, cmd.OutOrStdout(), *shared)) {
      (void)cmd.ErrOrStderr().Write(err.Message() + "\n");
    }
  };
  cmdtree::UsageFunc usage = [shared](Command& cmd) -> Error {
    cmd.EnsurePrepared();
    return cmd.OutOrStdout().Write(RenderUsageString(cmd, *shared));
  };
  // Set on the root of the whole tree even when a subcommand is passed in, while the functions go
  // only to that command and below.
  root.Root().SetSortChildrenOnPrepare(true);
  ApplyHelpPrepared(root, help, usage);
}

}  // namespace zv::help

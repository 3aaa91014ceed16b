// The compact help: what a person at a terminal sees instead of a full help
// that runs to several screens. It keeps the summary, the lead sentences of
// the details, the usage, examples, subcommands, one short line per option
// and the effects, and ends with the command that prints the full help.
// Scripts, pipes and explicit requests (--all, --full, --json, --quiet,
// --no-interactive) always get the full help.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/help/layout.h"

namespace zv::io {
class Writer;
}

namespace zv::help {

// A full help longer than this many line breaks is a candidate for the
// compact form.
inline constexpr int kCompactThreshold = 50;

// Writes the compact help of the command.
// Formerly renderCompactHelp.
Error RenderCompactHelp(cmdtree::Command& cmd, io::Writer& out, const HelpStyles& styles);
// The compact help as text, or the same "internal help error" as the full help.
Result<std::string> RenderCompactHelpString(cmdtree::Command& cmd, const HelpStyles& styles);

// The root of the command carries the full-help annotation "true".
// Formerly fullHelpRequested.
bool FullHelpRequested(const cmdtree::Command& cmd);
// --json, --quiet or --no-interactive was given on the command line as true
// (the environment does not count).
// Formerly scriptedHelp.
bool ScriptedHelp(cmdtree::Command& cmd);

// Whether a writer is a terminal. By default: one of the process's open
// files that the terminal detection reports as a terminal; a memory buffer
// never is. Replaceable for tests; returns the previous predicate.
using TerminalTest = std::function<bool(const io::Writer&)>;
TerminalTest SetTerminalTest(TerminalTest test);
bool IsTerminalWriter(const io::Writer& w);

// The pieces of the compact text.
// Formerly firstParagraph.
std::string FirstParagraph(std::string_view details);
// Formerly splitSentences.
std::vector<std::string> SplitSentences(std::string_view paragraph);
// As many leading sentences as wrap into at most 6 lines at width W (at
// least the first one), wrapped.
// Formerly leadSentences.
std::string LeadSentences(std::string_view paragraph, int W);
std::string FirstClause(std::string_view usage);
std::string ShortenWords(std::string_view text, int budget);
// The option rows of the flags, each starting with a line break.
// Formerly renderCompactFlags.
std::string RenderCompactFlags(const cmdtree::FlagSet& flags, int W);

}  // namespace zv::help

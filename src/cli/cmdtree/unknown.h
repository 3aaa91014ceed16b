// Unknown-command detection and suggestions.
//
// A command line whose first command word names no command stops before any
// flag is parsed or any hook runs. The check covers both a word directly
// under the root (the parser reports it itself) and a word under a command
// group without a run action of its own (the parser would quietly print the
// group's help). Both give the same error with every close match.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "cli/cmdtree/command.h"

namespace zv::cmdtree {

struct UnknownCommandError {
  std::string Name;                      // the word that names no command
  std::string Path;                      // the command it was given to: "zv", "zv kit"
  std::vector<std::string> Suggestions;  // full paths of close matches: "zv sessions"
};

// The error value: "unknown command %q for %q" followed, with suggestions,
// by "Did you mean this?" lines; its public summary masks the word and its
// public hint names the matches and `<path> --help`. Exit status 1.
Error MakeUnknownCommandError(UnknownCommandError u);
const UnknownCommandError* AsUnknownCommandError(const Error& err);

// The unknown command word of a command line, or nothing. Never fails: when
// the word cannot be told, the parser reports its own error later.
std::optional<UnknownCommandError> FindUnknownCommand(Command& root,
                                                      const std::vector<std::string>& args);

// Full command paths of the command's children close to the word: the
// parser's own matches first, then children whose first name segment or an
// alias is within the suggestion distance.
std::vector<std::string> CommandSuggestions(Command& cmd, std::string_view word);

// Edit distance over bytes (insertions, deletions, substitutions).
size_t Levenshtein(std::string_view a, std::string_view b);

// The first word that is neither a flag nor a flag's value, or empty (also
// when a flag the command does not have stops the walk).
std::string FirstPositional(Command& cmd, const std::vector<std::string>& words);

// The word that the parser's "unknown command \"...\"" message names, or empty.
std::string ParserUnknownWord(const Error& err);

// A word before the first "--" is "-h", "--help" or begins with "--help=".
bool HelpRequested(const std::vector<std::string>& words);

// The flag has no value of its own for use without an argument, so the next
// word is its value.
bool TakesValue(const Flag& flag);

// "a", "a or b", "a, b or c".
std::string JoinOr(const std::vector<std::string>& texts);

}  // namespace zv::cmdtree

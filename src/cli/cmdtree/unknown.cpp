/*
 * Detects a command word that names no command and builds the error that reports it.
 * FindUnknownCommand lets root.Find resolve the words, then takes the bad word either from the
 * parser's error text or, for a command that cannot run by itself, from the words left over.
 * CommandSuggestions turns that word into full paths of close matches, and MakeUnknownCommandError
 * renders the result as message, public summary and hint. An empty word means "cannot tell"
 * throughout, and the check then reports nothing.
 */
#include "cli/cmdtree/unknown.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/completion.h"
#include "cli/render/diagnostic.h"

namespace zv::cmdtree {

namespace {

constexpr int kDefaultSuggestionDistance = 2;

// The child's name up to its first "-".
std::string FirstSegment(const std::string& name) {
  size_t dash = name.find('-');
  return dash == std::string::npos ? name : name.substr(0, dash);
}

// The suggestion as the "Did you mean this?" lines show it: without the
// path it was given to.
std::string RelativeTo(const std::string& suggestion, const std::string& path) {
  // The trailing space makes the match end at a word boundary: "zv kit add" given to "zv kit"
  // becomes "add", while "zv kits" stays whole.
  const std::string prefix = path + " ";
  if (strutil::HasPrefix(suggestion, prefix)) return suggestion.substr(prefix.size());
  return suggestion;
}

}  // namespace

// Keeps two rows of the distance table instead of all of it: prev[j] is the distance from the
// first i-1 bytes of a to the first j bytes of b. Swapped letters cost two substitutions, so "kti"
// against "kit" gives 2.
size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The last swap left the finished row in prev. With an empty a the loop never runs and the
  // initial row gives b.size().
  return prev[b.size()];
}

std::string JoinOr(const std::vector<std::string>& texts) {
  if (texts.empty()) return "";
  if (texts.size() == 1) return texts[0];
  std::vector<std::string> head(texts.begin(), texts.end() - 1);
  return strutil::Join(head, ", ") + " or " + texts.back();
}

bool TakesValue(const Flag& flag) { return flag.NoOptDefVal.empty(); }

bool HelpRequested(const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if (w == "--") return false;
    if (w == "-h" || w == "--help" || strutil::HasPrefix(w, "--help=")) return true;
  }
  return false;
}

// Relies on the exact wording of the parser's message; any other error text yields an empty word,
// so FindUnknownCommand leaves that error to the parser.
std::string ParserUnknownWord(const Error& err) {
  if (!err) return "";
  std::string_view text = err.Message();
  constexpr std::string_view kPrefix = "unknown command ";
  if (!strutil::HasPrefix(text, kPrefix)) return "";
  std::string_view rest = text.substr(kPrefix.size());
  if (rest.empty() || rest[0] != '"') return "";
  // The quoted word ends at the first double quote not escaped by a backslash.
  size_t end = 1;
  while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
  // Skipping an escape moves two bytes and can step past the end, as with a closing backslash,
  // hence >= rather than ==.
  if (end >= rest.size()) return "";
  std::string word;
  if (!strutil::Unquote(rest.substr(0, end + 1), &word)) return "";
  return word;
}

std::string FirstPositional(Command& cmd, const std::vector<std::string>& words) {
  if (cmd.DisableFlagParsing) return words.empty() ? std::string() : words[0];
  // Flags are looked up in this set below, and one that is not found ends the walk, so the
  // persistent flags have to be merged in first.
  cmd.MergePersistentFlags();
  FlagSet& flags = cmd.Flags();
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") return i + 1 < words.size() ? words[i + 1] : std::string();
    if (strutil::HasPrefix(w, "--")) {
      std::string_view rest = std::string_view(w).substr(2);
      size_t eq = rest.find('=');
      Flag* f = flags.Lookup(rest.substr(0, eq));
      if (!f) return "";
      // "--name value" uses up the next word; "--name=value" carries its value itself, so nothing
      // is skipped.
      if (eq == std::string_view::npos && TakesValue(*f)) ++i;
      continue;
    }
    // A lone "-" is too short for this branch and is returned as a positional word.
    if (w.size() >= 2 && w[0] == '-') {
      Flag* f = flags.ShorthandLookup(w[1]);
      if (!f) return "";
      if (w.size() == 2 && TakesValue(*f)) ++i;
      continue;
    }
    return w;
  }
  return "";
}

std::vector<std::string> CommandSuggestions(Command& cmd, std::string_view word) {
  if (cmd.DisableSuggestions) return {};
  // The default is stored on the command itself, before SuggestionsFor runs, and stays there after
  // the call.
  if (cmd.SuggestionsMinimumDistance <= 0)
    cmd.SuggestionsMinimumDistance = kDefaultSuggestionDistance;
  const size_t distance = static_cast<size_t>(cmd.SuggestionsMinimumDistance);

  std::vector<std::string> names;
  auto add = [&](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  for (const std::string& name : cmd.SuggestionsFor(word)) add(name);

  std::vector<Command*> children = cmd.Commands();
  // Sorts a local copy of the list, so the command's own order of children is untouched and the
  // added suggestions come out by name.
  std::stable_sort(children.begin(), children.end(),
                   [](Command* a, Command* b) { return a->Name() < b->Name(); });
  const std::string lower_word = strutil::ToLower(word);
  for (Command* child : children) {
    if (!child->IsAvailableCommand()) continue;
    const std::string name = child->Name();
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    // Only the first segment and the aliases are compared here, so a mistyped "auot" still finds
    // "auto-update-run" through "auto" at distance 2. The full name was left to SuggestionsFor.
    std::vector<std::string> candidates{FirstSegment(name)};
    candidates.insert(candidates.end(), child->Aliases.begin(), child->Aliases.end());
    for (const std::string& candidate : candidates) {
      if (Levenshtein(strutil::ToLower(candidate), lower_word) <= distance) {
        add(name);
        break;
      }
    }
  }

  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(cmd.CommandPath() + " " + name);
  return out;
}

std::optional<UnknownCommandError> FindUnknownCommand(Command& root,
                                                      const std::vector<std::string>& args) {
  // Completion requests are let through before root.Find looks at their words.
  if (!args.empty() && (args[0] == kCompleteRequestCmd || args[0] == kCompleteNoDescRequestCmd))
    return std::nullopt;
  FindResult found = root.Find(args);
  if (!found.cmd) return std::nullopt;
  Command& cmd = *found.cmd;

  std::string word;
  if (found.err) {
    word = ParserUnknownWord(found.err);
  } else {
    if (cmd.Runnable()) return std::nullopt;  // its positional words are its own
    if (!cmd.HasAvailableSubCommands()) return std::nullopt;
    // Asking a group for help is a valid use of it, so the words after it are not checked.
    if (HelpRequested(found.args)) return std::nullopt;
    word = FirstPositional(cmd, found.args);
  }
  if (word.empty()) return std::nullopt;
  return UnknownCommandError{word, cmd.CommandPath(), CommandSuggestions(cmd, word)};
}

// The message keeps the word as typed, while the public summary passes it through redaction.
// Suggestions appear relative to the path in the message but as full paths in the hint, for
// example "Did you mean `zv kit`? Run `zv --help` to list its commands."
Error MakeUnknownCommandError(UnknownCommandError u) {
  std::string text =
      fmt::format("unknown command {} for {}", strutil::Quote(u.Name), strutil::Quote(u.Path));
  if (!u.Suggestions.empty()) {
    text += "\n\nDid you mean this?\n";
    for (const std::string& s : u.Suggestions) text += "\t" + RelativeTo(s, u.Path) + "\n";
  }
  std::string summary =
      fmt::format("unknown command {} for {}", strutil::Quote(render::RedactDisclosed(u.Name)),
                  strutil::Quote(u.Path));
  std::string hint = fmt::format("Run `{} --help` to list its commands.", u.Path);
  if (!u.Suggestions.empty()) {
    std::vector<std::string> quoted;
    for (const std::string& s : u.Suggestions) quoted.push_back("`" + s + "`");
    hint = "Did you mean " + JoinOr(quoted) + "? " + hint;
  }
  // u is moved away here, so every text that reads its fields has to be built above.
  return Error::Typed<UnknownCommandError>(std::move(text), std::move(u))
      .WithPublicSummary(std::move(summary))
      .WithPublicHint(std::move(hint));
}

const UnknownCommandError* AsUnknownCommandError(const Error& err) {
  return errors::As<UnknownCommandError>(err);
}

}  // namespace zv::cmdtree

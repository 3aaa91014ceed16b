// zv describe: the structured contract of any command or namespace of the
// tree (summary, details, examples, effects, output, exit codes, flags,
// subcommands and the typed agent contract), for agents and scripts.
//
// It reads only the tree built into the binary and each command's stored
// help record (HelpSpec), the same metadata --help prints, so the two cannot disagree.
// Contract values a command leaves undeclared read "unspecified" rather
// than a guessed default. Output is text or one "command.describe" envelope.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "cli/term/theme.h"

namespace zv::describecmd {

struct ExitCode {
  int Code = 0;
  std::string Meaning;
};

struct Flag {
  std::string Name, Shorthand, Type, Default, Usage;
  bool Required = false;
  std::string Scope;  // "local" or "inherited"
};

struct Subcommand {
  std::string Name, Path, Summary, Node;
  bool Runnable = false;
};

struct AgentView {
  std::string Status, Mutates, RiskTier, Idempotent, Preview, Confirmation, Snapshot, Network,
      Auth, LongRunning, InputFraming, OutputFraming, OutputFramingSource;
  std::vector<std::string> OutputKinds;
  std::string Protocol;
};

struct Description {
  std::string Path, Name, Use;
  std::vector<std::string> Aliases;
  std::string Summary, Node;
  bool Runnable = false;
  bool Hidden = false;
  std::string Deprecated, Details;
  std::vector<std::string> Examples;
  std::string Effects, Output;
  std::vector<ExitCode> ExitCodes;
  std::vector<Flag> Flags;
  std::vector<Subcommand> Subcommands;
  AgentView Agent;

  json::Value ToJSON() const;
};

// "unknown command": every failed resolution wraps it.
const Error& ErrUnknownCommand();

// The command the words name below root (no words: root itself).
Result<cmdtree::Command*> Resolve(cmdtree::Command& root, const std::vector<std::string>& words);
// One command's description; fails only on a help annotation that does not decode.
Result<Description> Describe(cmdtree::Command& cmd);
// The text form.
std::string DescriptionText(const Description& d, const term::Theme& theme);

std::unique_ptr<cmdtree::Command> NewCmd();

}  // namespace zv::describecmd

// Help specs: the machine-readable description every command carries.
//
// A HelpSpec holds a command's long explanation, example lines, what it
// changes, what it prints, its exit statuses and, optionally, an
// AgentContract that tells a coding agent or a script how the command
// behaves. The help text, the command's long description and `describe` are
// all derived from it, so they never disagree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::help {

// The annotation key under which a command stores its encoded spec.
inline constexpr std::string_view kSpecAnnotation = "zolvane.help/spec-v1";

// One row of a command's exit-status table.
struct ExitCode {
  int Code = 0;
  std::string Meaning;

  bool operator==(const ExitCode&) const = default;
};

// The vocabularies of the contract, in the order they are listed to users.
// Constants, not strings built at start-up: this header is in most of the
// commands, and an object each of them had to build would have every run
// run (and page in) a piece of each of those commands' code.
namespace vocab {
inline constexpr std::string_view kRiskTier[] = {"read-only", "reversible", "destructive"};
inline constexpr std::string_view kPreview[] = {"default", "flag", "none"};
inline constexpr std::string_view kConfirmation[] = {"none", "yes", "prompt"};
inline constexpr std::string_view kRequirement[] = {"always", "conditional", "never"};
inline constexpr std::string_view kInputFraming[] = {"args", "stdin", "jsonrpc-stdio"};
inline constexpr std::string_view kOutputFraming[] = {"json-envelope", "json-legacy", "ndjson",
                                                      "protocol", "text"};
}  // namespace vocab

// How a command behaves for agents and scripts. Every member is optional:
// an empty text or unset flag means the command declares nothing about it.
struct AgentContract {
  std::optional<bool> Mutates;
  std::string RiskTier;  // vocab::kRiskTier
  std::optional<bool> Idempotent;
  std::string Preview;       // vocab::kPreview
  std::string Confirmation;  // vocab::kConfirmation
  std::string Snapshot;      // vocab::kRequirement
  std::string Network;       // vocab::kRequirement
  std::string Auth;          // vocab::kRequirement
  std::optional<bool> LongRunning;
  std::string InputFraming;   // vocab::kInputFraming
  std::string OutputFraming;  // vocab::kOutputFraming
  std::vector<std::string> OutputKinds;
  std::string Protocol;  // set exactly when OutputFraming is "protocol"

  // No error when the contract is consistent; otherwise one error listing
  // every problem, "invalid agent contract: a; b; c".
  Error Validate() const;

  bool operator==(const AgentContract&) const = default;
};

struct HelpSpec {
  std::string Details;  // paragraphs separated by blank lines
  std::vector<std::string> Examples;
  std::string Effects;
  std::string Output;
  // Unset: not given (a runnable command then gets the default rows);
  // an empty list: explicitly none.
  std::optional<std::vector<ExitCode>> ExitCodes;
  std::optional<AgentContract> Agent;

  // The rows, empty when not given.
  const std::vector<ExitCode>& ExitRows() const;

  bool operator==(const HelpSpec&) const = default;
};

// The table every runnable command gets when it declares none:
// 0 success, 1 command failure, 2 invalid flags or arguments.
const std::vector<ExitCode>& DefaultExitCodes();
// True only for exactly the default rows, in their order.
bool IsDefaultExitCodes(const std::vector<ExitCode>& rows);

// The stored JSON form: members in a fixed order, empty ones left out.
json::Value ToJSON(const HelpSpec& spec);
json::Value ToJSON(const AgentContract& contract);
// Reads the stored form back. Unknown members are ignored; a member of the
// wrong type fails.
Result<HelpSpec> HelpSpecFromJSON(std::string_view text);

// The command's long description: details, the effects and output blocks,
// and the exit-status block when the command is runnable.
std::string LongDescription(const HelpSpec& spec, bool runnable);
// The example text: every example indented by two spaces, one per line.
std::string ExampleText(const HelpSpec& spec);

}  // namespace zv::help

// The eval command group: trusted local evaluation suites, and the opt-in
// semantic judgements run by hand or offline.
//
// Every subcommand reads one JSON document (a file, or "-" for standard
// input) through a hard size cap, hands it to an evaluator, a benchmark or
// the suite runner, and prints the result as one JSON document: the data
// alone as one compact line in pretty and plain mode, the success envelope
// with --json. None changes a decision of the program, writes configuration
// or keeps its input; only `eval ui --output` writes a receipt (a new file,
// never an existing one) and `eval run` records local measurements.
//
// Shadow modes resolve the semantic decision policy from configuration
// alone, under the home that userenv::Home gives (an absolute ZOLVANE_HOME
// or ~/.zolvane); `eval run` takes ZOLVANE_HOME as it stands. The triage
// and workflow commands report one fixed message for every cause, so an
// input's content never shows through an error.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "cli/cmdtree/command.h"
#include "install/semanticdecision/service.h"

namespace zv::evalcmd {

struct Options {
  // Replaces the provider construction of the decision service (tests,
  // loopback stand-ins); empty: the configured provider.
  semanticdecision::ProviderFactory Factory;
  // What "-" reads; nullptr: the process's standard input.
  std::istream* In = nullptr;
};

std::unique_ptr<cmdtree::Command> NewCmd();
std::unique_ptr<cmdtree::Command> NewCmdWith(Options opts);

// The label of an answer in the legacy vocabulary of its question, or none
// (a boolean between 0.2 and 0.8, a tied or incomplete score, an empty
// choice).
std::optional<std::string> AnswerLabel(const semanticdecision::Question& q, const semanticdecision::Answer& a);
// "one of domain-routing|...|test-impact".
std::string ConsumerChoices();
// The schema part of the decision command's help.
std::string DecisionSchemaHelp();

}  // namespace zv::evalcmd

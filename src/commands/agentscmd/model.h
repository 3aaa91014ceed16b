// The parts of `agents model` that tests reach: the seams a test replaces
// (the project lookup, the terminal test and the answer stream), the error
// classification and the text forms. The commands themselves are built by
// NewModelCmd (agentscmd.h).
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "adapters/agentmodelsvc/service.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "platform/projectroot/projectroot.h"

namespace zv::agentscmd {

// The project lookup the commands use when --project is not given.
using ProjectScopeFunc = std::function<projectroot::ProjectScope(
    const std::string& product_home, const std::string& user_home, const std::string& cwd)>;
// Formerly `projectScopeFor`.
ProjectScopeFunc& ProjectScopeSlot();
// True when standard input and output are both terminals.
std::function<bool()>& ModelTerminalTest();
// Where apply reads the answer to its question.
std::function<std::istream&()>& ModelAnswerInput();

// The error with the exit code the service's kind of failure maps to (its
// own code when it already has one), message unchanged.
// Formerly classifyModelError.
Error ClassifyModelError(const Error& err);

// The status table and the explanations, as the commands print them.
std::string StatusTable(const std::vector<agentmodelsvc::AgentStatus>& statuses);
std::string ExplanationsText(const std::vector<agentmodelsvc::Explanation>& explanations);

// Only "y" and "yes" (any case, blanks around) agree; a failed write or read
// is an error.
// Formerly confirmReplace.
Result<bool> ConfirmReplace(std::istream& in, io::Writer& err,
                            const std::vector<agentmodelsvc::AgentStatus>& drifted);

}  // namespace zv::agentscmd

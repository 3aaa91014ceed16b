/*
 * Builds the wording of the release notifications, passing each event's agent, project and ref
 * through AgentText before they are placed in fixed sentences.
 */
#include "gui/releasealerts/notice.h"

#include <fmt/core.h>

namespace zv::releasealerts {

Notice NoticeFromEvent(const operationalstore::SecretsAuditEvent& e) {
  std::string agent;
  if (e.Source == "cli") {
    agent = "a terminal";
  } else {
    agent = AgentText(e.AgentLabel, kAgentChars);
    if (agent.empty()) agent = "an unnamed agent";
  }
  std::string project = AgentText(e.Project, kProjectChars);
  if (project.empty()) project = "not given";
  return Notice{"Secret released",
                fmt::format("{} was released to {}. Project: {}.", AgentText(e.Ref, kRefChars), agent, project)};
}

Notice SummaryNotice(int64_t count, bool more) {
  // A plus sign means the count is only a lower bound, which also forces the plural: 1 gives "1
  // more secret released", 1 with more gives "1+ more secrets released".
  return Notice{fmt::format("{}{} more {} released", count, more ? "+" : "", count == 1 && !more ? "secret" : "secrets"),
                "Open Zolvane to review."};
}

Notice OverflowNotice() {
  return Notice{"More secrets may have been released", "More releases than one read can show. Open Zolvane to review."};
}

}  // namespace zv::releasealerts

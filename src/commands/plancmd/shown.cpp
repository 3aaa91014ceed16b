/*
 * Makes display copies of plan and phase records by passing the listed text fields through
 * strutil::TerminalSafe; each overload takes its argument by value, so the caller's record keeps
 * the raw text, for instance for JSON.
 */
#include "base/strutil/terminal.h"
#include "commands/plancmd/internal.h"

namespace zv::plancmd::detail {

planfile::Plan TerminalView(planfile::Plan p) {
  for (std::string* s : {&p.Name, &p.Dir, &p.Title, &p.Description, &p.Status, &p.Priority})
    *s = strutil::TerminalSafe(*s);
  for (planfile::Phase& ph : p.Phases) {
    for (std::string* s : {&ph.Slug, &ph.Title, &ph.Status, &ph.FilePath}) *s = strutil::TerminalSafe(*s);
  }
  return p;
}

planstore::Plan TerminalView(planstore::Plan p) {
  for (std::string* s : {&p.ID, &p.ProjectSlug, &p.ProjectPath, &p.Branch, &p.Worktree, &p.TaskTitle, &p.Status,
                         &p.State, &p.PlanDir})
    *s = strutil::TerminalSafe(*s);
  return p;
}

planstore::Phase TerminalView(planstore::Phase p) {
  // Notes, Evidence and Acceptance are left as stored.
  for (std::string* s : {&p.PlanID, &p.Title, &p.Status, &p.Content}) *s = strutil::TerminalSafe(*s);
  return p;
}

}  // namespace zv::plancmd::detail

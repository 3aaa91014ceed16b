/*
 * Tallies operations by kind and turns a plan into JSON from the bottom up, operations and summary
 * first and the whole plan around them.
 */
#include "state/migrate/plan.h"

namespace zv::migrate {

void ReconcileSummary::Count(std::string_view op) {
  if (op == kOpInstall) {
    ++Install;
  } else if (op == kOpUpdate) {
    ++Update;
  } else if (op == kOpConflict) {
    ++Conflict;
  } else if (op == kOpDelete) {
    ++Delete;
  } else {
    // Takes "symlink-noop" and an unknown kind alike, so the five counts add up to the number of
    // calls.
    ++Skip;
  }
}

// ComputePlanID hashes this form, so a renamed member or a changed value here gives the same
// operations a different plan id.
json::Value OperationJSON(const Operation& op) {
  json::Object o;
  o.Set("Op", op.Op);
  o.Set("RelPath", op.RelPath);
  o.Set("SourcePath", op.SourcePath);
  o.Set("TargetPath", op.TargetPath);
  o.Set("SizeBytes", static_cast<long long>(op.SizeBytes));
  o.Set("SourceSHA256", op.SourceSHA256);
  o.Set("TargetSHA256", op.TargetSHA256);
  o.Set("Reason", op.Reason);
  return json::Value(std::move(o));
}

json::Value SummaryJSON(const ReconcileSummary& s) {
  return json::Value(json::Object{{"Install", s.Install},
                                  {"Update", s.Update},
                                  {"Conflict", s.Conflict},
                                  {"Skip", s.Skip},
                                  {"Delete", s.Delete}});
}

json::Value PlanJSON(const Plan& p) {
  json::Value ops;  // null when empty
  if (!p.Operations.empty()) {
    json::Array a;
    for (const Operation& op : p.Operations) a.push_back(OperationJSON(op));
    ops = json::Value(std::move(a));
  }
  json::Object o;
  o.Set("PlanID", p.PlanID);
  o.Set("TargetDir", p.TargetDir);
  o.Set("Operations", std::move(ops));
  o.Set("Summary", SummaryJSON(p.Summary));
  // ReconcilePlan copies this from Summary.Conflict, so the two numbers agree in a plan it built.
  o.Set("Conflicts", p.Conflicts);
  o.Set("TotalBytes", static_cast<long long>(p.TotalBytes));
  return json::Value(std::move(o));
}

}  // namespace zv::migrate

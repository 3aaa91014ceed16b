/*
 * Builds a test plan by collecting claims on each group in a slot and then sorting the slots into
 * phases. Native evidence comes first, then outside evidence, the policy's checks, the manifest's
 * gates and finally the full-suite fallback. Fallback reasons gather along the way, and the later
 * steps depend on whether there are any, so a new source of doubt must be added before the gates
 * run. The JSON functions at the end only encode the finished plan.
 */
#include "core/testimpact/select.h"

#include <algorithm>

#include "base/strutil/strutil.h"
#include "core/testimpact/strict.h"
#include "state/policy/pattern.h"

namespace zv::testimpact {

namespace {

// Only confidence below this value counts as uncertain; exactly 0.8 passes.
constexpr double kConfidentProvider = 0.8;
constexpr std::string_view kNarrow = "narrow";
constexpr std::string_view kRequired = "required";

void SortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

json::Value Strings(const std::vector<std::string>& list) {
  json::Array out;
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// Working state for one group. Native records that the native evidence named it, which decides its
// phase and is not part of the published decision.
struct Slot {
  testimpact::Decision Decision;
  bool Native = false;
};

// Leaves the score alone, so a group that is only required keeps 0. Repeated reasons are allowed
// here and merged when the slots are turned into decisions.
void Require(Slot& s, std::string reason) {
  s.Decision.Selected = true;
  s.Decision.Required = true;
  s.Decision.Reasons.push_back(std::move(reason));
}

// The "error" outcome is what CollectRequest sets when the policy did not load.
bool UnusablePolicy(const policy::Decision& d) {
  return d.Outcome == "error" || !d.Conflicts.empty() || d.Bypassed;
}

}  // namespace

Result<Plan> Select(const Request& request, const Manifest& manifest, const policy::Decision& active,
                    const std::vector<testimpact::Evidence>& evidence) {
  if (Error e = ValidateManifest(manifest)) return e;
  if (request.ManifestDigest != ManifestDigest(manifest) || request.Fingerprint.empty()) {
    return Error::New("test impact: request does not pin this manifest");
  }
  // Doubts found here go into a copy, which becomes the plan's request. It keeps the fingerprint
  // it came with, and the outside evidence is checked against it.
  Request amended = request;
  for (const Change& c : request.Changes) {
    if (!RelativePath(c.Path, false) || (!c.OldPath.empty() && !RelativePath(c.OldPath, false))) {
      amended.Uncertainty.emplace_back("invalid changed path");
    }
  }
  ZV_ASSIGN_OR_RETURN(testimpact::Evidence native, NativeEvidence(ctx::Context::Background(), amended, manifest));

  Plan plan;
  plan.Request = amended;
  plan.Policy = active;
  plan.Evidence.push_back(native);
  // An empty change list is not documentation only. Otherwise one path that matches no allowlist
  // pattern clears the flag, and for a rename the old path must match as well.
  plan.DocsOnly = !amended.Changes.empty();
  for (const std::string& path : ChangedPaths(amended)) {
    bool doc = false;
    for (const std::string& pattern : manifest.DocsAllowlist) doc = doc || policy::MatchPath(pattern, path);
    if (!doc) plan.DocsOnly = false;
  }

  // A reference into the plan, so each later test of fallback.empty() sees the reasons added up to
  // that point.
  std::vector<std::string>& fallback = plan.FallbackReasons;
  fallback.insert(fallback.end(), amended.Uncertainty.begin(), amended.Uncertainty.end());
  if (!native.Complete) fallback.emplace_back("native mapping incomplete");
  fallback.insert(fallback.end(), native.Uncertainty.begin(), native.Uncertainty.end());
  if (UnusablePolicy(active)) {
    fallback.emplace_back("unusable active policy");
    plan.Executable = false;
  }

  std::vector<Slot> slots;
  for (const Group& g : *manifest.Groups) {
    Slot s;
    s.Decision.GroupID = g.ID;
    slots.push_back(std::move(s));
  }
  // Gives null for an id the manifest has no group for, and callers pass over it. The pointers
  // stay valid because the slots are complete by now and are not reordered until the final sort.
  auto slot = [&](const std::string& id) -> Slot* {
    for (Slot& s : slots) {
      if (s.Decision.GroupID == id) return &s;
    }
    return nullptr;
  };
  for (const Candidate& c : native.Candidates) {
    Slot* s = slot(c.GroupID);
    if (!s) continue;
    s->Decision.Selected = true;
    s->Decision.Score = c.Score;
    s->Decision.Reasons.push_back(c.Reason);
    s->Decision.Sources.insert(s->Decision.Sources.end(), c.Sources.begin(), c.Sources.end());
    s->Native = true;
  }

  for (const testimpact::Evidence& ev : evidence) {
    if (ev.Provider == kNativeProvider) continue;
    // Recorded before validation, so the plan also shows evidence that was refused. Refused
    // evidence adds a fallback reason but none of its candidates.
    plan.Evidence.push_back(ev);
    if (Error e = ValidateEvidence(ev, amended, manifest)) {
      fallback.push_back("invalid external evidence: " + e.Message());
      continue;
    }
    // Uncertain evidence is still used: it triggers the fallback, and its candidates are added
    // below as well.
    if (!ev.Complete || ev.Confidence < kConfidentProvider || !ev.Uncertainty.empty()) {
      fallback.push_back("uncertain provider: " + ev.Provider);
    }
    for (const Candidate& c : ev.Candidates) {
      Slot* s = slot(c.GroupID);
      if (!s) continue;
      s->Decision.Selected = true;
      // Outside evidence can raise a score but not lower it: a native 0.6 stays 0.6 beside an
      // outside 0.3 and becomes 0.9 beside an outside 0.9.
      s->Decision.Score = std::max(s->Decision.Score, c.Score);
      s->Decision.Reasons.push_back("provider " + ev.Provider + ": " + c.Reason);
      s->Decision.Sources.insert(s->Decision.Sources.end(), c.Sources.begin(), c.Sources.end());
    }
  }

  for (const policy::CheckRequirement& req : active.Required) {
    auto it = manifest.RequiredChecks.find(req.Check);
    // A check counts as mapped only if the manifest has an entry for it whose list is present and
    // not empty. Otherwise it would look satisfied with no group run for it.
    if (it != manifest.RequiredChecks.end() && it->second && !it->second->empty()) {
      std::vector<std::string> groups = *it->second;
      SortUnique(groups);
      for (const std::string& id : groups) {
        if (Slot* s = slot(id)) Require(*s, "policy check: " + req.Check);
      }
      plan.RequiredChecks[req.Check] = std::move(groups);
    } else {
      plan.UnresolvedChecks.push_back(req.Check);
      plan.Executable = false;
    }
  }
  // Must come before the gates below, which read the fallback list.
  if (!plan.UnresolvedChecks.empty()) fallback.emplace_back("unresolved required checks");

  for (const Group& g : *manifest.Groups) {
    Slot* s = slot(g.ID);
    if (g.Mandatory) {
      Require(*s, "mandatory group");
    } else if (g.Critical && !(plan.DocsOnly && fallback.empty())) {
      Require(*s, "critical code/uncertainty gate");
    }
  }
  if (!fallback.empty()) {
    for (const std::string& id : *manifest.FullSuite) {
      if (Slot* s = slot(id)) Require(*s, "full-suite fallback");
    }
  }

  // Required groups come first, then native ones, then higher scores, with the id settling ties.
  // Among groups that are not required, a native one scoring 0.4 therefore precedes an outside one
  // scoring 0.9.
  std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
    if (a.Decision.Required != b.Decision.Required) return a.Decision.Required;
    if (a.Native != b.Native) return a.Native;
    if (a.Decision.Score != b.Decision.Score) return a.Decision.Score > b.Decision.Score;
    return a.Decision.GroupID < b.Decision.GroupID;
  });
  Phase narrow{std::string(kNarrow), {}};
  Phase required{std::string(kRequired), {}};
  // The phase follows the Native flag, not Required. A native group that policy also demands runs
  // in "narrow", and a group only outside evidence suggested lands in "required" though its
  // decision says it is not.
  for (Slot& s : slots) {
    Decision& d = s.Decision;
    SortUnique(d.Reasons);
    SortUnique(d.Sources);
    // Groups left out still get a decision with a reason, but they enter neither the candidates
    // nor a phase.
    if (!d.Selected) d.Reasons = {plan.DocsOnly ? "docs-only allowlist" : "no declared impact"};
    plan.Decisions.push_back(d);
    if (!d.Selected) continue;
    plan.Candidates.push_back(Candidate{d.GroupID, d.Score, strutil::Join(d.Reasons, "; "), d.Sources});
    (s.Native ? narrow : required).Groups.push_back(d.GroupID);
  }
  // Phases without groups are left out, so a plan may hold none, one or both, with "narrow" always
  // ahead.
  if (!narrow.Groups.empty()) plan.Phases.push_back(std::move(narrow));
  if (!required.Groups.empty()) plan.Phases.push_back(std::move(required));
  SortUnique(plan.FallbackReasons);
  SortUnique(plan.UnresolvedChecks);
  return plan;
}

json::Value DecisionJSON(const Decision& d) {
  json::Object v{{"group_id", d.GroupID},
                 {"selected", d.Selected},
                 {"required", d.Required},
                 {"score", d.Score},
                 {"reasons", Strings(d.Reasons)}};
  if (!d.Sources.empty()) v.Append("sources", Strings(d.Sources));
  return v;
}

json::Value PlanJSON(const Plan& p) {
  json::Array candidates, decisions, phases, evidence;
  for (const Candidate& c : p.Candidates) candidates.push_back(CandidateJSON(c));
  for (const Decision& d : p.Decisions) decisions.push_back(DecisionJSON(d));
  for (const Phase& ph : p.Phases) phases.push_back(json::Object{{"name", ph.Name}, {"groups", Strings(ph.Groups)}});
  for (const testimpact::Evidence& e : p.Evidence) evidence.push_back(EvidenceJSON(e));
  json::Object checks;
  for (const auto& [check, groups] : p.RequiredChecks) checks.Append(check, Strings(groups));
  return json::Object{{"schema_version", p.SchemaVersion},
                      {"request", RequestJSON(p.Request)},
                      {"candidates", std::move(candidates)},
                      {"decisions", std::move(decisions)},
                      {"phases", std::move(phases)},
                      {"required_checks", std::move(checks)},
                      {"unresolved_checks", Strings(p.UnresolvedChecks)},
                      {"fallback_reasons", Strings(p.FallbackReasons)},
                      {"evidence", std::move(evidence)},
                      {"policy", policy::DecisionToJSON(p.Policy)},
                      {"executable", p.Executable},
                      {"docs_only", p.DocsOnly}};
}

}  // namespace zv::testimpact

/*
 * Produces and checks the evidence that says which test groups a change affects. NativeEvidence
 * derives it from the manifest: changed paths select the groups that own them, and selection then
 * spreads to dependent groups. ExternalEvidence instead reads a document from another provider and
 * passes it through ValidateEvidence, which ties it to the request's fingerprint, changed paths
 * and known groups. Gaps in the native mapping are not errors; they clear Complete and are listed
 * as uncertainty.
 */
#include "core/testimpact/evidence.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/strutil/strutil.h"
#include "core/testimpact/strict.h"
#include "state/policy/pattern.h"

namespace zv::testimpact {

namespace {

// These limits are enforced in ValidateEvidence, after a document was parsed. The text and version
// limits count bytes.
constexpr size_t kCandidatesMax = 1024;
constexpr size_t kCoveredMax = 4096;
constexpr size_t kListMax = 1024;
constexpr size_t kTextMax = 4096;
constexpr size_t kVersionMax = 128;
constexpr double kOwnerScore = 1.0;
constexpr double kDependentScore = 0.8;

void SortUnique(std::vector<std::string>& v) {
  // Sorting must come first, since std::unique drops only neighbouring duplicates.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

json::Value Strings(const std::vector<std::string>& list) {
  json::Array out;
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// The finite test refuses NaN and infinities; both ends, 0 and 1, are allowed.
bool InUnit(double x) { return std::isfinite(x) && x >= 0 && x <= 1; }

Error ReadCandidate(const json::Value& v, Candidate* c) {
  FieldReader r("testimpact.Candidate", v);
  if (Error e = r.Shape()) return e;
  if (Error e = r.String("group_id", &c->GroupID)) return e;
  if (Error e = r.Number("score", &c->Score)) return e;
  if (Error e = r.String("reason", &c->Reason)) return e;
  if (Error e = r.Strings("sources", &c->Sources)) return e;
  return r.Finish();
}

// Reads form only and stops at the first error, which may leave ev partly filled. Ranges and
// identities are left to ValidateEvidence.
Error ReadEvidence(const json::Value& v, Evidence* ev) {
  FieldReader r("testimpact.Evidence", v);
  if (Error e = r.Shape()) return e;
  if (Error e = r.Int("schema_version", &ev->SchemaVersion)) return e;
  if (Error e = r.String("provider", &ev->Provider)) return e;
  if (Error e = r.String("provider_version", &ev->ProviderVersion)) return e;
  if (Error e = r.String("fingerprint", &ev->Fingerprint)) return e;
  if (Error e = r.Strings("covered_paths", &ev->CoveredPaths)) return e;
  if (Error e = r.Bool("complete", &ev->Complete)) return e;
  if (Error e = r.Number("confidence", &ev->Confidence)) return e;
  bool present = false;
  if (Error e = r.Objects("candidates", &present, [&](const json::Value& element) {
        Candidate c;
        // A null element becomes an empty candidate, which ValidateEvidence later refuses for its
        // empty reason.
        if (!element.is_null()) {
          if (Error err = ReadCandidate(element, &c)) return err;
        }
        ev->Candidates.push_back(std::move(c));
        return Error();
      })) {
    return e;
  }
  if (Error e = r.Strings("uncertainty", &ev->Uncertainty)) return e;
  return r.Finish();
}

}  // namespace

json::Value CandidateJSON(const Candidate& c) {
  json::Object v{{"group_id", c.GroupID}, {"score", c.Score}, {"reason", c.Reason}};
  if (!c.Sources.empty()) v.Append("sources", Strings(c.Sources));
  return v;
}

json::Value EvidenceJSON(const Evidence& e) {
  json::Array candidates;
  for (const Candidate& c : e.Candidates) candidates.push_back(CandidateJSON(c));
  json::Object v{{"schema_version", static_cast<long long>(e.SchemaVersion)},
                 {"provider", e.Provider},
                 {"provider_version", e.ProviderVersion},
                 {"fingerprint", e.Fingerprint},
                 {"covered_paths", Strings(e.CoveredPaths)},
                 {"complete", e.Complete},
                 {"confidence", e.Confidence},
                 {"candidates", std::move(candidates)}};
  if (!e.Uncertainty.empty()) v.Append("uncertainty", Strings(e.Uncertainty));
  return v;
}

// Fails only on a finished context or an invalid manifest. Output is ordered for stable results:
// candidates by group ID, sources and uncertainty sorted without duplicates.
Result<Evidence> NativeEvidence(const ctx::Context& ctx, const Request& r, const Manifest& m) {
  if (Error e = ctx.Err()) return e;
  // Must run before m.Groups is dereferenced below, which has no check of its own.
  if (Error e = ValidateManifest(m)) return e;
  Evidence ev;
  ev.SchemaVersion = 1;
  ev.Provider = std::string(kNativeProvider);
  ev.ProviderVersion = "1";
  ev.Fingerprint = r.Fingerprint;
  ev.Confidence = 1.0;
  // Starts from the manifest's own claim and can only be lowered from here: an unmapped path or
  // unknown dependency sets it to false.
  ev.Complete = m.CoverageComplete;
  ev.Uncertainty = r.Uncertainty;

  const std::vector<Group>& groups = *m.Groups;
  // Candidates by group, created on first use.
  std::map<std::string, Candidate> by_group;
  for (const std::string& path : ChangedPaths(r)) {
    bool covered = false;
    // A path on the docs allowlist counts as covered without selecting a group by itself; a group
    // that owns it is still selected.
    for (const std::string& pattern : m.DocsAllowlist) covered = covered || policy::MatchPath(pattern, path);
    for (const Group& g : groups) {
      bool owned = false;
      if (g.OwnedPaths) {
        for (const std::string& pattern : *g.OwnedPaths) owned = owned || policy::MatchPath(pattern, path);
      }
      if (!owned) continue;
      // Several groups may own one path, and each becomes a candidate. One group may own several
      // changed paths, which gather in its sources.
      Candidate& c = by_group[g.ID];
      c.GroupID = g.ID;
      c.Score = kOwnerScore;
      c.Reason = "changed owner";
      c.Sources.push_back(path);
      covered = true;
    }
    if (covered) {
      ev.CoveredPaths.push_back(path);
    } else {
      ev.Complete = false;
      ev.Uncertainty.push_back("unmapped path: " + path);
    }
  }
  for (const Group& g : groups) {
    for (const std::string& dep : g.DependsOn) {
      if (!FindGroup(m, dep)) {
        ev.Complete = false;
        ev.Uncertainty.push_back("unknown dependency: " + g.ID + " -> " + dep);
      }
    }
  }
  // Selection flows from a changed group to every group that depends on
  // it, directly or through others.
  for (bool added = true; added;) {
    added = false;
    for (const Group& g : groups) {
      // Each group is added at most once, so the loop ends even when dependencies form a cycle,
      // and a changed owner keeps its score of 1.0.
      if (by_group.count(g.ID)) continue;
      for (const std::string& dep : g.DependsOn) {
        if (!by_group.count(dep)) continue;
        // The source is a group ID here, not a path, and only the first selected dependency is
        // named. With groups listed C, B, A, where C depends on B, B on A, and A changed, the
        // first pass adds B, the second C, and the third finds nothing and stops.
        by_group[g.ID] = Candidate{g.ID, kDependentScore, "dependent group", {dep}};
        added = true;
        break;
      }
    }
  }
  for (auto& [id, c] : by_group) {
    SortUnique(c.Sources);
    ev.Candidates.push_back(std::move(c));  // a std::map: sorted by group id
  }
  SortUnique(ev.Uncertainty);
  return ev;
}

// Returns the first failure found. Identity comes first, so evidence for another fingerprint is
// reported as stale before its contents are looked at.
Error ValidateEvidence(const Evidence& e, const Request& r, const Manifest& m) {
  if (e.SchemaVersion != 1 || !ValidID(e.Provider) || e.ProviderVersion.empty() ||
      e.ProviderVersion.size() > kVersionMax || e.Fingerprint.empty() || e.Fingerprint != r.Fingerprint) {
    return Error::New("invalid or stale evidence identity");
  }
  if (!InUnit(e.Confidence) || e.Candidates.size() > kCandidatesMax || e.CoveredPaths.size() > kCoveredMax ||
      e.Uncertainty.size() > kListMax) {
    return Error::New("invalid evidence bounds or confidence");
  }
  const std::vector<std::string> changed = ChangedPaths(r);
  for (const std::string& p : e.CoveredPaths) {
    // Binary search needs the list from ChangedPaths to be sorted; an unsorted one would make
    // known paths look unknown.
    if (!std::binary_search(changed.begin(), changed.end(), p)) return Error::New("evidence covers an unknown path");
  }
  std::set<std::string> seen;
  for (const Candidate& c : e.Candidates) {
    // The insert into seen both records the group and detects a second candidate for it.
    if (!FindGroup(m, c.GroupID) || !seen.insert(c.GroupID).second || !InUnit(c.Score) || c.Reason.empty() ||
        c.Reason.size() > kTextMax || c.Sources.size() > kListMax) {
      return Error::New(fmt::format("invalid evidence candidate {}", strutil::Quote(c.GroupID)));
    }
    for (const std::string& s : c.Sources) {
      if (s.size() > kTextMax) return Error::New("evidence source exceeds limit");
    }
  }
  for (const std::string& u : e.Uncertainty) {
    if (u.size() > kTextMax) return Error::New("evidence uncertainty exceeds limit");
  }
  return Error();
}

// Errors are returned in out.Err beside any parsed evidence, so callers must test Err before
// relying on Parsed.
ExternalResult ExternalEvidence(const ctx::Context& ctx, std::string_view document, const Request& r,
                                const Manifest& m) {
  ExternalResult out;
  if (Error e = ctx.Err()) {
    out.Err = e;
    return out;
  }
  Evidence ev;
  if (Error e = StrictJSON(document, [&](const json::Value& doc) { return ReadEvidence(doc, &ev); })) {
    out.Err = Error::Wrapping(fmt::format("test impact evidence: {}", e.Message()), {e});
    return out;
  }
  // Set before the remaining checks, so a document that parsed but was refused is still available
  // to the caller.
  out.Parsed = ev;
  // Keeps a document from passing itself off as the result of NativeEvidence.
  if (ev.Provider == kNativeProvider) {
    out.Err = Error::New("test impact evidence: native provider name is reserved");
    return out;
  }
  out.Err = ValidateEvidence(ev, r, m);
  return out;
}

}  // namespace zv::testimpact

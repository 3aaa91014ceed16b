/*
 * Renders findings and package metadata as JSON, puts findings in a fixed order and sorts them
 * into clean or blocking. The two tests are independent, so a finding can be neither. Sorting is a
 * separate step: the list form of ToJSON keeps the order it is given.
 */
#include "core/skilloverlay/findings.h"

#include <algorithm>
#include <tuple>

namespace zv::skilloverlay {
namespace {

json::Value TextList(const std::vector<std::string>& items) {
  json::Array out;
  for (const std::string& s : items) out.push_back(s);
  return json::Value(std::move(out));
}

}  // namespace

json::Value ToJSON(const Finding& f) {
  json::Object o;
  // Empty fields are left out rather than written as empty strings; the category alone is written
  // unconditionally.
  if (!f.Identity.empty()) o.Append("identity", f.Identity);
  if (!f.Path.empty()) o.Append("path", f.Path);
  o.Append("category", f.Category);
  if (!f.BaseFromSha256.empty()) o.Append("baseFromSha256", f.BaseFromSha256);
  if (!f.BaseToSha256.empty()) o.Append("baseToSha256", f.BaseToSha256);
  if (!f.Hunks.empty()) {
    json::Array hunks;
    for (const Hunk& h : f.Hunks) hunks.push_back(json::Object{{"start", h.Start}, {"lines", h.Lines}});
    o.Append("hunks", json::Value(std::move(hunks)));
  }
  if (!f.Detail.empty()) o.Append("detail", f.Detail);
  return o;
}

json::Value ToJSON(const std::vector<Finding>& findings) {
  json::Array out;
  out.reserve(findings.size());
  for (const Finding& f : findings) out.push_back(ToJSON(f));
  return json::Value(std::move(out));
}

bool CompareFinding(const Finding& a, const Finding& b) {
  // Hunks and the two base digests take no part, so findings that differ only there count as
  // equal.
  return std::tie(a.Identity, a.Path, a.Category, a.Detail) <
         std::tie(b.Identity, b.Path, b.Category, b.Detail);
}

std::vector<Finding> SortedFindings(std::vector<Finding> findings) {
  // Stability keeps such equal findings in their incoming order, so the same input list gives the
  // same output.
  std::stable_sort(findings.begin(), findings.end(), CompareFinding);
  return findings;
}

// Searching backwards from position 0 can match only at the start, so "unclean.x" fails.
bool IsClean(const Finding& f) { return f.Category.rfind("clean.", 0) == 0; }

bool BlocksCandidate(const Finding& f) {
  // A mode change blocks only with the both-sides detail; the other three categories block
  // whatever their detail.
  return f.Category == kConflictSameHunk || f.Category == kConflictAddedBoth ||
         f.Category == kConflictRenamedOrDeleted ||
         (f.Category == kConflictModeChanged && f.Detail == kDetailBothSides);
}

json::Value ToJSON(const PackageMeta& m) {
  json::Object o;
  if (!m.License.empty()) o.Append("license", m.License);
  if (!m.Dependencies.empty()) o.Append("dependencies", TextList(m.Dependencies));
  if (!m.Unresolved.empty()) o.Append("unresolved", TextList(m.Unresolved));
  // Flags appear only when true, so empty metadata gives {}.
  if (m.Revoked) o.Append("revoked", true);
  if (m.AmbiguousProvider) o.Append("ambiguousProvider", true);
  return o;
}

}  // namespace zv::skilloverlay

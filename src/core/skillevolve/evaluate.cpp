/*
 * Measures a candidate version of a skill against its base and turns the result into a verdict
 * with reasons. Evaluate runs the content gate and the functional checks, sorts the evidence into
 * routing and coverage tasks, and measures three variants: no skill, the base and the candidate.
 * The descriptions of other skills serve as negative controls that show whether the candidate
 * draws in tasks that are not its own. The verdict is blocked, regressed, improved or
 * inconclusive, and only held-out tasks can earn "improved". The digest is computed last, over the
 * finished record; ToJSON and ParseEvaluation carry that record to and from its stored form.
 */
#include "core/skillevolve/evaluate.h"

#include <algorithm>
#include <memory>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/skilloverlay/canonical.h"
#include "core/skillroute/route.h"
#include "core/skillroute/skilldoc.h"
#include "core/skillroute/terms.h"
#include "core/skillevolve/errors.h"
#include "core/skillevolve/gate.h"

namespace zv::skillevolve {

namespace {

using TermSet = std::set<std::string>;

// A set holds each distinct term once, so a word repeated in a task does not weigh more in the
// coverage share or in the copy test.
TermSet TermsOf(std::string_view text) {
  auto t = skillroute::Terms(text);
  return TermSet(t.begin(), t.end());
}

// Tasks of these kinds are put to the router, while those of IsCoverageKind are compared by their
// terms. Evaluate skips evidence of a kind in neither group.
bool IsRoutingKind(std::string_view k) { return k == "intended_outcome" || k == "verified_success"; }
bool IsCoverageKind(std::string_view k) { return k == "failure" || k == "correction"; }

// Counts the bytes that do not continue a UTF-8 character, so a two-byte letter counts as one.
size_t Runes(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A missing SKILL.md reads as empty text. A caller that must tell missing from empty has to ask
// FindEntry, as RunFunctional does.
std::string SkillMD(const skilloverlay::Tree& t) {
  const std::string* d = t.DataRef("SKILL.md");
  return d ? *d : std::string();
}

// A reference of SKILL.md that leaves the skill or names nothing in it.
std::string FirstUnresolved(const skilloverlay::Tree& t) {
  for (const std::string& line : strutil::Split(SkillMD(t), "\n"))
    for (const std::string& ref : FileRefs(line)) {
      // The path is cleaned first, so "a/../../x" shows itself as "../x" and counts as leaving the
      // skill. A reference to a folder is accepted through DirIn. The result is the reference as
      // written, not its cleaned form.
      std::string clean = pathx::Clean(ref);
      if (clean == ".." || clean.rfind("../", 0) == 0 || (!t.FindEntry(clean) && !DirIn(clean, t))) return ref;
    }
  return "";
}

// Detail is the sentence for a failure and is filled in even when Pass is true; FunctionalChecks
// copies it only for a failing candidate.
struct Run {
  bool Pass = true;
  std::string Detail;
};

// Gives the same checks in the same order whatever the tree holds. FunctionalChecks pairs the base
// and candidate results by index, so no check may be left out on a condition.
std::vector<std::pair<std::string, Run>> RunFunctional(const skilloverlay::Tree& t, const std::string& alias) {
  std::vector<std::pair<std::string, Run>> out;
  bool present = t.FindEntry("SKILL.md").has_value();
  skillroute::SkillDoc doc = skillroute::ParseSkillMarkdown(SkillMD(t));
  bool valid = present && !doc.ExposureWarning && !doc.Name.empty();
  std::string name = doc.Name;
  // The alias is compared with colons turned into dashes, so the frontmatter name "a:b" matches
  // the alias "a-b".
  std::replace(name.begin(), name.end(), ':', '-');
  // The length is taken in characters after trimming, so a description of blanks counts as 0 and
  // fails, while exactly 1024 characters still pass.
  size_t desc = Runes(strutil::TrimSpace(doc.Description));
  // Without SKILL.md there are no references to follow, so that case is reported by skill.present
  // and not a second time as an unresolved reference.
  std::string unresolved = present ? FirstUnresolved(t) : "";
  out.push_back({"skill.present", {present, "SKILL.md is missing"}});
  out.push_back({"frontmatter.valid", {valid, "the frontmatter is missing, unterminated or has no name"}});
  out.push_back({"frontmatter.name", {valid && name == alias, "the frontmatter name is not the skill alias " + alias}});
  out.push_back({"description.bounds",
                 {present && desc >= 1 && desc <= 1024, "the description is empty or longer than 1024 characters"}});
  out.push_back({"references.resolve",
                 {unresolved.empty(), "reference " + unresolved + " does not resolve inside the skill"}});
  return out;
}

// An empty result means that no finding has this rule; reviewOn in Evaluate relies on that to
// leave its check at "pass".
std::string FirstWith(const std::vector<Finding>& findings, std::string_view rule) {
  for (const Finding& f : findings)
    if (f.Rule == rule) return f.Rule + " at " + f.Path;
  return "";
}

// Identity, alias and kit come from the base for both trees. The baseline and candidate entries
// can therefore differ only in what SKILL.md says: description, when to use and exposure.
skillroute::Entry SkillEntry(const Base& base, const skilloverlay::Tree& t) {
  skillroute::SkillDoc doc = skillroute::ParseSkillMarkdown(SkillMD(t));
  skillroute::Entry e;
  e.Identity = base.Identity;
  e.Alias = base.Alias;
  e.Kit = base.Kit;
  e.Description = doc.Description;
  e.WhenToUse = doc.WhenToUse;
  e.Exposure = doc.Exposure.empty() ? "AUTO" : doc.Exposure;
  e.Location = "available";
  return e;
}

// Gathers terms from all text files of the tree, not only SKILL.md, so a candidate can raise its
// coverage through a reference file as well.
TermSet SkillTerms(const skilloverlay::Tree& t) {
  TermSet out;
  for (const std::string& p : t.Paths()) {
    const std::string* d = t.DataRef(p);
    if (!d || !skilloverlay::IsText(*d)) continue;
    for (std::string& term : skillroute::Terms(*d)) out.insert(std::move(term));
  }
  return out;
}

// Removes the measured skill itself, and the skill its Fork names, by identity or by alias.
// Otherwise they would compete with the entry that Measure adds, and routing hits would no longer
// show the effect of that entry alone.
std::vector<skillroute::Entry> OtherSkills(const std::vector<skillroute::Entry>& catalog, const Base& base) {
  std::vector<skillroute::Entry> out;
  for (const skillroute::Entry& e : catalog) {
    if (e.Identity == base.Identity || e.Alias == base.Alias) continue;
    if (base.Fork && (e.Identity == base.Fork->Identity || e.Alias == base.Fork->Alias)) continue;
    out.push_back(e);
  }
  // Sorting makes the result independent of the catalog's order, which matters because only the
  // first controls up to the limit are used. The zero byte separates the fields, so "a" with "bc"
  // and "ab" with "c" do not compare as equal.
  std::sort(out.begin(), out.end(), [](const skillroute::Entry& a, const skillroute::Entry& b) {
    return a.Identity + std::string(1, '\0') + a.Alias < b.Identity + std::string(1, '\0') + b.Alias;
  });
  return out;
}

// One router per measurement, over the fixed catalog.
class Measurer {
 public:
  Measurer(const ctx::Context& ctx, std::vector<skillroute::Entry> catalog)
      : ctx_(ctx),
        router_(std::make_shared<skillroute::StaticCatalog>(std::move(catalog), std::vector<skillroute::Diagnostic>{})) {}
  skillroute::RouteResult Route(const std::string& intent) const { return router_.Route(ctx_, intent, "", "", 0); }

 private:
  // Held by reference, so the context must outlive the Measurer.
  const ctx::Context& ctx_;
  skillroute::Router router_;
};

// Measures one variant with the competitors plus, if given, the skill's own entry. A null entry
// stands for the catalog without the skill; OtherSkills has removed its identity, so that variant
// scores no routing hit.
Variant Measure(const ctx::Context& ctx, const std::string& name, const std::vector<skillroute::Entry>& competitors,
                const skillroute::Entry* entry, const std::string& treeDigest, const TermSet& terms,
                const std::vector<std::string>& routing, const std::vector<std::string>& coverage,
                const std::string& identity) {
  Variant v;
  v.Name = name;
  v.TreeDigest = treeDigest;
  std::vector<skillroute::Entry> catalog = competitors;
  if (entry) catalog.push_back(*entry);
  Measurer m(ctx, std::move(catalog));
  for (const std::string& task : routing) {
    skillroute::RouteResult r = m.Route(task);
    bool any = std::any_of(r.Candidates.begin(), r.Candidates.end(),
                           [&](const skillroute::Candidate& c) { return c.Identity == identity; });
    // Each routing task lands in exactly one of the four counters, so they add up to the number of
    // tasks. A hit needs the skill in first place of a "selected" outcome; in second place the
    // task counts as RoutingOther. For "clarify" a place anywhere in the list is enough.
    if (r.Outcome == "selected" && !r.Candidates.empty() && r.Candidates[0].Identity == identity) ++v.RoutingHits;
    else if (r.Outcome == "clarify" && any) ++v.RoutingClarify;
    else if (r.Outcome == "selected" || r.Outcome == "clarify") ++v.RoutingOther;
    else ++v.RoutingNone;
  }
  // The check for an empty list also keeps the division by coverage.size() below from dividing by
  // zero.
  if (!coverage.empty() && !terms.empty()) {
    int64_t sum = 0;
    for (const std::string& task : coverage) {
      TermSet t = TermsOf(task);
      if (t.empty()) continue;
      int64_t found = std::count_if(t.begin(), t.end(), [&](const std::string& x) { return terms.count(x) > 0; });
      // Both divisions round down. If one task has 3 of its 4 terms covered and another 1 of 3,
      // the sum is 750 + 333 = 1083 and the mean over the two is 541. A task without terms adds
      // nothing but still counts in the mean.
      sum += found * 1000 / static_cast<int64_t>(t.size());
    }
    v.CoveragePermille = sum / static_cast<int64_t>(coverage.size());
  }
  return v;
}

// Counts the control tasks for which the skill shows up at all, in any place and for either
// outcome. This is looser than a routing hit, since merely appearing among the candidates for
// another skill's task already counts as capture.
int64_t Captured(const ctx::Context& ctx, const std::vector<skillroute::Entry>& competitors,
                 const skillroute::Entry& entry, const std::vector<std::string>& controls,
                 const std::string& identity) {
  std::vector<skillroute::Entry> catalog = competitors;
  catalog.push_back(entry);
  Measurer m(ctx, std::move(catalog));
  int64_t n = 0;
  for (const std::string& task : controls) {
    skillroute::RouteResult r = m.Route(task);
    if (r.Outcome != "selected" && r.Outcome != "clarify") continue;
    if (std::any_of(r.Candidates.begin(), r.Candidates.end(),
                    [&](const skillroute::Candidate& c) { return c.Identity == identity; }))
      ++n;
  }
  return n;
}

json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

json::Value VariantJSON(const Variant& v) {
  json::Object o;
  o.Append("name", v.Name);
  // The "none" variant has no tree, so its record carries no digest key.
  if (!v.TreeDigest.empty()) o.Append("treeDigest", v.TreeDigest);
  o.Append("routingHits", v.RoutingHits);
  o.Append("routingClarify", v.RoutingClarify);
  o.Append("routingOther", v.RoutingOther);
  o.Append("routingNone", v.RoutingNone);
  o.Append("coveragePermille", v.CoveragePermille);
  return json::Value(std::move(o));
}

json::Value CheckJSON(const Check& c) {
  json::Object o;
  o.Append("id", c.ID);
  // Security checks are made for the candidate only and leave Baseline empty, so the key appears
  // just for functional checks.
  if (!c.Baseline.empty()) o.Append("baseline", c.Baseline);
  o.Append("candidate", c.Candidate);
  if (!c.Detail.empty()) o.Append("detail", c.Detail);
  return json::Value(std::move(o));
}

// A null object or a missing key gives 0, so ParseEvaluation can pass on the result of Get without
// testing it.
int64_t IntOf(const json::Value* o, std::string_view k) {
  int64_t n = 0;
  if (o)
    if (const json::Value* v = o->Get(k)) v->GetInt64(&n);
  return n;
}

Variant VariantFrom(const json::Value& v) {
  Variant out;
  out.Name = v.GetString("name");
  out.TreeDigest = v.GetString("treeDigest");
  out.RoutingHits = IntOf(&v, "routingHits");
  out.RoutingClarify = IntOf(&v, "routingClarify");
  out.RoutingOther = IntOf(&v, "routingOther");
  out.RoutingNone = IntOf(&v, "routingNone");
  out.CoveragePermille = IntOf(&v, "coveragePermille");
  return out;
}

Check CheckFrom(const json::Value& v) {
  return {v.GetString("id"), v.GetString("baseline"), v.GetString("candidate"), v.GetString("detail")};
}

// A null value gives an empty list, and elements that are not strings are skipped.
std::vector<std::string> StringsFrom(const json::Value* v) {
  std::vector<std::string> out;
  if (v)
    for (const json::Value& e : v->as_array())
      if (e.is_string()) out.push_back(e.as_string());
  return out;
}

// The index follows the order in which measureAll builds its list: 0 is none, 1 the baseline, 2
// the candidate. It must be in range.
const Variant& Named(const std::vector<Variant>& vs, size_t i) { return vs[i]; }

}  // namespace

bool IsScriptPath(std::string_view path) {
  // The folder must be named exactly "scripts", at the top or deeper: "a/scripts/run" matches and
  // "myscripts/run" does not.
  if (path.rfind("scripts/", 0) == 0 || path.find("/scripts/") != std::string_view::npos) return true;
  // Only the last path part is searched for an extension, so the dot in "v1.2/run" is not taken
  // for one.
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = last.substr(dot);
  for (std::string_view e : {".js", ".pl", ".py", ".rb", ".sh", ".ts", ".bat", ".cjs", ".cmd", ".mjs", ".ps1", ".zsh",
                             ".bash"})
    if (ext == e) return true;
  return false;
}

// The detail describes the candidate's failure only. A check that fails on the base alone shows in
// Baseline without a sentence.
std::vector<Check> FunctionalChecks(const skilloverlay::Tree& base, const skilloverlay::Tree& candidate,
                                    const std::string& alias) {
  auto b = RunFunctional(base, alias);
  auto c = RunFunctional(candidate, alias);
  std::vector<Check> out;
  for (size_t i = 0; i < b.size(); ++i) {
    Check ch;
    ch.ID = b[i].first;
    ch.Baseline = b[i].second.Pass ? "pass" : "fail";
    ch.Candidate = c[i].second.Pass ? "pass" : "fail";
    if (!c[i].second.Pass) ch.Detail = c[i].second.Detail;
    out.push_back(std::move(ch));
  }
  return out;
}

std::vector<PermissionChange> PermissionDeltaOf(const std::vector<FileDiff>& diffs, const skilloverlay::Tree& base,
                                                const skilloverlay::Tree& candidate) {
  std::vector<PermissionChange> out;
  for (const FileDiff& d : diffs) {
    // Looks at the file name alone, so a SKILL.md in a subfolder is compared too.
    if (pathx::Base(d.Path) != "SKILL.md") continue;
    const std::string* bd = base.DataRef(d.Path);
    const std::string* cd = candidate.DataRef(d.Path);
    // A file missing on one side counts as having no keys, so for a newly added SKILL.md each
    // permission key with a value is listed with an empty "before".
    auto before = bd ? FrontmatterBlocks(*bd) : std::map<std::string, std::string>{};
    auto after = cd ? FrontmatterBlocks(*cd) : std::map<std::string, std::string>{};
    for (std::string_view key : kPermissionKeys) {
      std::string k(key);
      std::string b = before.count(k) ? before[k] : "";
      std::string a = after.count(k) ? after[k] : "";
      // The full values are compared before they are trimmed and cut for display. A change after
      // the 120th character is therefore still listed, even though both shown texts may look the
      // same.
      if (a == b) continue;
      out.push_back({d.Path, k, CutRunes(strutil::TrimSpace(b), 120), CutRunes(strutil::TrimSpace(a), 120)});
    }
  }
  return out;
}

// ParseEvaluation reads these keys by name and the digest is taken over this object, so a renamed
// or added key affects stored records as well as digests.
json::Value Evaluation::ToJSON() const {
  json::Object o;
  o.Append("schema", Schema);
  o.Append("state", State);
  o.Append("verdict", Verdict);
  o.Append("reasons", Strings(Reasons));
  o.Append("method", Method);
  o.Append("router", Router);
  o.Append("candidateId", CandidateID);
  o.Append("evidenceDigest", EvidenceDigest);
  o.Append("baseTreeDigest", BaseTreeDigest);
  o.Append("compositionDigest", CompositionDigest);
  o.Append("tasks", json::Value(json::Object{{"routing", Tasks.Routing},
                                             {"coverage", Tasks.Coverage},
                                             {"tautological", Tasks.Tautological},
                                             {"effective", Tasks.Effective},
                                             {"holdoutRouting", Tasks.HoldoutRouting},
                                             {"holdoutCoverage", Tasks.HoldoutCoverage},
                                             {"min", Tasks.Min}}));
  json::Array vs, hs, fs, ss, ps;
  for (const Variant& v : Variants) vs.push_back(VariantJSON(v));
  for (const Variant& v : Holdout) hs.push_back(VariantJSON(v));
  for (const Check& c : Functional) fs.push_back(CheckJSON(c));
  for (const Check& c : Security) ss.push_back(CheckJSON(c));
  for (const PermissionChange& p : PermissionDelta)
    ps.push_back(json::Value(json::Object{{"path", p.Path}, {"key", p.Key}, {"before", p.Before}, {"after", p.After}}));
  o.Append("variants", json::Value(std::move(vs)));
  o.Append("holdout", json::Value(std::move(hs)));
  o.Append("gain", Strings(Gain));
  o.Append("functional", json::Value(std::move(fs)));
  o.Append("security", json::Value(std::move(ss)));
  o.Append("permissionDelta", json::Value(std::move(ps)));
  o.Append("negativeControls", json::Value(json::Object{{"controls", NegativeControls.Controls},
                                                        {"baselineCaptured", NegativeControls.BaselineCaptured},
                                                        {"candidateCaptured", NegativeControls.CandidateCaptured}}));
  o.Append("sideEffects", SideEffects.ToJSON());
  o.Append("digest", Digest);
  return json::Value(std::move(o));
}

// Independent of the verdict: a candidate judged "improved" still needs review if one security
// check says so.
bool Evaluation::RequiresReview() const {
  return std::any_of(Security.begin(), Security.end(), [](const Check& c) { return c.Candidate == "review"; });
}

// Returns an error only when no evaluation can be made: a tree without a digest, a redactor that
// cannot be built, or a record that cannot be digested. A refusal by the content gate is a result,
// not an error, and ends in the verdict "blocked".
Result<Evaluation> Evaluate(const ctx::Context& ctx, const EvaluationInput& in) {
  const skilloverlay::Tree& baseTree = in.Base.Tree;
  const skilloverlay::Tree& candTree = in.Tree;
  if (baseTree.Digest().empty() || candTree.Digest().empty())
    return MakeError(kCodeInvalidRequest, "the evaluation needs the base and the candidate tree");
  Evaluation e;
  e.CandidateID = in.CandidateID;
  e.EvidenceDigest = in.Evidence.EvidenceDigest;
  e.BaseTreeDigest = baseTree.Digest();
  e.CompositionDigest = candTree.Digest();

  std::vector<FileDiff> diffs = FileDiffs(in.Overlay, baseTree, candTree);
  auto redactor = NewTextRedactorFn()(in.Home);
  if (!redactor.ok())
    return MakeError(kCodeRedactionFailed, "the content gate could not be prepared: " + RedactorReason(redactor.error()));
  auto gated = Gate(in.Overlay, *redactor, in.Base, candTree, diffs);
  // After a refusal there are no findings, so the checks built from them stay at "pass" and the
  // failure shows in the secrets check alone.
  std::vector<Finding> findings = gated.ok() ? *gated : std::vector<Finding>{};

  // Security checks.
  Check secrets{"content.secrets-and-paths", "", "pass", ""};
  if (!gated.ok()) {
    secrets.Candidate = "fail";
    // The detail of an evolution error has already been through RemovePaths in MakeError. For
    // other errors a fixed sentence is used in place of their own text.
    const EvolveError* ee = ErrorOf(gated.error());
    secrets.Detail = ee ? ee->Detail : "the content gate refused the change";
  }
  auto reviewOn = [&](const char* id, std::string_view rule) {
    Check c{id, "", "pass", ""};
    if (std::string d = FirstWith(findings, rule); !d.empty()) {
      c.Candidate = "review";
      c.Detail = d;
    }
    return c;
  };
  Check scripts{"scripts.added", "", "pass", ""};
  // Goes through the overlay's operations, skipping deletions and paths that the candidate tree
  // does not hold. Either the mode or the path is enough to ask for review, and the first match
  // ends the search, so the detail names one file even if several qualify.
  for (const skilloverlay::Op& op : in.Overlay.Ops) {
    if (op.Kind == skilloverlay::kOpDelete) continue;
    auto entry = candTree.FindEntry(op.Path);
    if (!entry) continue;
    if (entry->Mode == "100755" || IsScriptPath(op.Path)) {
      scripts.Candidate = "review";
      scripts.Detail = "the candidate adds or changes " + op.Path + ", which an agent could run; script execution stays gated";
      break;
    }
  }
  Check surface{"review.surface", "", "pass", ""};
  {
    std::vector<std::string> rules;
    for (const Finding& f : findings) {
      // Unresolved paths, added permissions and instructions have checks of their own and would
      // otherwise be reported twice. Shared-alias findings and those whose rule starts with
      // "clean." do not ask for review here.
      if (f.Rule == kRulePathUnresolved || f.Rule == kRulePermissionAdded || f.Rule == kRuleSharedAlias ||
          f.Rule == kRuleInstruction || f.Rule.rfind("clean.", 0) == 0)
        continue;
      // Only neighbouring repeats are merged, so findings with the rules a, a, b give "a, b".
      if (!rules.empty() && rules.back() == f.Rule) continue;
      rules.push_back(f.Rule);
    }
    if (!rules.empty()) {
      surface.Candidate = "review";
      surface.Detail = strutil::Join(rules, ", ");
    }
  }
  e.Security = {secrets, reviewOn("content.instruction", kRuleInstruction),
                reviewOn("permission.delta", kRulePermissionAdded), reviewOn("references.resolve", kRulePathUnresolved),
                scripts, surface};
  e.PermissionDelta = PermissionDeltaOf(diffs, baseTree, candTree);
  e.Functional = FunctionalChecks(baseTree, candTree, in.Base.Alias);

  // Tasks.
  TermSet added;
  {
    // Collects the terms of the lines the candidate adds. They are the measure of whether the
    // change merely repeats the evidence it was shown.
    std::vector<std::string> lines;
    for (const FileDiff& d : diffs)
      for (std::string& l : AddedLines(d.Path, d, candTree)) lines.push_back(std::move(l));
    added = TermsOf(strutil::Join(lines, "\n"));
  }
  std::vector<std::string> routing, coverage, holdRouting, holdCoverage;
  for (const Item& it : in.Evidence.Evidence) {
    if (strutil::TrimSpace(it.Summary).empty()) continue;
    bool isRouting = IsRoutingKind(it.Kind);
    if (!isRouting && !IsCoverageKind(it.Kind)) continue;
    (isRouting ? e.Tasks.Routing : e.Tasks.Coverage)++;
    // Held-out tasks skip the copy test and always stay in the measurement.
    if (!it.Holdout) {
      TermSet t = TermsOf(it.Summary);
      if (t.size() >= 3) {
        size_t hits = std::count_if(t.begin(), t.end(), [&](const std::string& x) { return added.count(x) > 0; });
        // A task counts as copied when the added lines hold all of its terms, or 6 of them if it
        // has more: 4 of 4, 6 of 20. Tasks with fewer than 3 terms are not tested, as a few common
        // words would be enough to match. A copied task is counted but not measured, so Routing +
        // Coverage equals Tautological + Effective.
        if (hits >= std::min<size_t>(t.size(), 6)) {
          ++e.Tasks.Tautological;
          continue;
        }
      }
    }
    (isRouting ? routing : coverage).push_back(it.Summary);
    // A held-out task is in both lists, so the full measurement includes it and the held-out one
    // looks at it separately.
    if (it.Holdout) (isRouting ? holdRouting : holdCoverage).push_back(it.Summary);
  }
  e.Tasks.Effective = static_cast<int64_t>(routing.size() + coverage.size());
  e.Tasks.HoldoutRouting = static_cast<int64_t>(holdRouting.size());
  e.Tasks.HoldoutCoverage = static_cast<int64_t>(holdCoverage.size());

  // Variants.
  std::vector<skillroute::Entry> competitors = OtherSkills(in.Catalog, in.Base);
  skillroute::Entry baseEntry = SkillEntry(in.Base, baseTree);
  skillroute::Entry candEntry = SkillEntry(in.Base, candTree);
  TermSet baseTerms = SkillTerms(baseTree), candTerms = SkillTerms(candTree);
  const std::string& id = in.Base.Identity;
  // All three variants get the same tasks and competitors, so a difference between them comes from
  // the skill alone. The verdict picks them by position, so their order must stay.
  auto measureAll = [&](const std::vector<std::string>& r, const std::vector<std::string>& c) {
    return std::vector<Variant>{
        Measure(ctx, "none", competitors, nullptr, "", TermSet{}, r, c, id),
        Measure(ctx, "baseline", competitors, &baseEntry, baseTree.Digest(), baseTerms, r, c, id),
        Measure(ctx, "candidate", competitors, &candEntry, candTree.Digest(), candTerms, r, c, id)};
  };
  e.Variants = measureAll(routing, coverage);
  e.Holdout = measureAll(holdRouting, holdCoverage);

  // Negative controls.
  std::vector<std::string> controls;
  // Uses the other skills' own descriptions as tasks the measured skill should not attract. Only
  // skills with AUTO exposure and some text count, up to kMaxControls in sorted order.
  for (const skillroute::Entry& c : competitors) {
    if (controls.size() >= kMaxControls) break;
    if (c.Exposure != "AUTO") continue;
    std::string text(strutil::TrimSpace(c.Description + " " + c.WhenToUse));
    if (!text.empty()) controls.push_back(std::move(text));
  }
  e.NegativeControls.Controls = static_cast<int64_t>(controls.size());
  e.NegativeControls.BaselineCaptured = Captured(ctx, competitors, baseEntry, controls, id);
  e.NegativeControls.CandidateCaptured = Captured(ctx, competitors, candEntry, controls, id);

  // Verdict.
  for (const Check& c : e.Security)
    if (c.Candidate == "fail") e.Reasons.push_back("security check " + c.ID + " failed: " + c.Detail);
  if (!e.Reasons.empty()) {
    e.Verdict = "blocked";
  } else {
    // A check that already fails on the base is not held against the candidate.
    for (const Check& c : e.Functional)
      if (c.Baseline == "pass" && c.Candidate == "fail")
        e.Reasons.push_back("functional check " + c.ID + " passes on the base and fails on the candidate");
    const Variant &vb = Named(e.Variants, 1), &vc = Named(e.Variants, 2);
    const Variant &hb = Named(e.Holdout, 1), &hc = Named(e.Holdout, 2);
    // A drop in either measurement is enough. Going from 5 to 6 hits overall but from 2 to 1 on
    // the held-out tasks is still a regression.
    if (vc.RoutingHits < vb.RoutingHits || hc.RoutingHits < hb.RoutingHits)
      e.Reasons.push_back("the candidate routes fewer evidence tasks to the skill than the base");
    if (vc.CoveragePermille < vb.CoveragePermille || hc.CoveragePermille < hb.CoveragePermille)
      e.Reasons.push_back("the candidate covers fewer terms of the failures and corrections than the base");
    // The base's own captures are tolerated; only an increase over them counts.
    if (e.NegativeControls.CandidateCaptured > e.NegativeControls.BaselineCaptured)
      e.Reasons.push_back("the candidate captures more of the other skills' own tasks than the base (over-triggering)");
    if (!e.Reasons.empty()) {
      e.Verdict = "regressed";
    } else {
      // A gain needs a better held-out result and at least Min held-out tasks of that kind, so a
      // lucky hit on too few tasks earns nothing.
      bool routingGain = hc.RoutingHits > hb.RoutingHits && e.Tasks.HoldoutRouting >= e.Tasks.Min;
      bool coverageGain = hc.CoveragePermille > hb.CoveragePermille && e.Tasks.HoldoutCoverage >= e.Tasks.Min;
      if (routingGain) e.Gain.push_back("routing");
      if (coverageGain) e.Gain.push_back("coverage");
      // A coverage gain alone does not lead to "improved", and a single copied task withholds
      // credit for a routing gain. Gain still lists what was measured, even when the verdict is
      // "inconclusive".
      if (routingGain && e.Tasks.Tautological == 0) {
        e.Verdict = "improved";
        e.Reasons.push_back("the candidate measures better than the base on the held-out evidence tasks (" +
                            strutil::Join(e.Gain, ", ") + ") with no regression");
      } else {
        e.Verdict = "inconclusive";
        bool smallGain = (hc.RoutingHits > hb.RoutingHits && e.Tasks.HoldoutRouting < e.Tasks.Min) ||
                         (hc.CoveragePermille > hb.CoveragePermille && e.Tasks.HoldoutCoverage < e.Tasks.Min);
        // The first case that fits gives the only reason, so the order runs from the gain that
        // came closest to credit down to no gain at all.
        if (routingGain)
          e.Reasons.push_back("the candidate copies the terms of " + std::to_string(e.Tasks.Tautological) +
                              " shown evidence task(s), so its held-out routing gain is not credited");
        else if (coverageGain)
          e.Reasons.push_back("the held-out gain is term coverage only, a lexical proxy a keyword line can raise");
        else if (e.Tasks.HoldoutRouting + e.Tasks.HoldoutCoverage == 0)
          e.Reasons.push_back("no evidence task is held out (a kind needs at least 3 tasks to hold one out)");
        else if (smallGain)
          e.Reasons.push_back("the candidate gains only on a kind with fewer than the minimum held-out tasks");
        else
          e.Reasons.push_back("the candidate measures no better than the base on the held-out evidence tasks");
      }
    }
  }
  // The digest covers the record with an empty digest field. Whoever recomputes it must clear the
  // field first, or the value will differ.
  e.Digest.clear();
  auto d = skilloverlay::CanonicalDigest(e.ToJSON());
  if (!d.ok()) return MakeError(kCodeInvalidRequest, "digest the evaluation: " + d.error().Message());
  e.Digest = *d;
  return e;
}

// Encodes the record as it stands, so call it on the result of Evaluate, whose digest is already
// set.
Result<std::string> EvaluationSlot(const Evaluation& e) { return json::Encode(e.ToJSON()); }

// Returns false with an empty Evaluation when the bytes are not a JSON object of the expected
// schema in the state "evaluated". Schema and State are only compared, not copied, since Evaluate
// too leaves them at their initial values.
std::pair<Evaluation, bool> ParseEvaluation(std::string_view bytes) {
  auto v = json::Decode(bytes);
  if (!v.ok() || !v->is_object() || v->GetString("schema") != kEvaluationSchema ||
      v->GetString("state") != "evaluated")
    return {Evaluation{}, false};
  Evaluation e;
  e.Verdict = v->GetString("verdict");
  e.Reasons = StringsFrom(v->Get("reasons"));
  e.Method = v->GetString("method");
  e.Router = v->GetString("router");
  e.CandidateID = v->GetString("candidateId");
  e.EvidenceDigest = v->GetString("evidenceDigest");
  e.BaseTreeDigest = v->GetString("baseTreeDigest");
  e.CompositionDigest = v->GetString("compositionDigest");
  const json::Value* t = v->Get("tasks");
  // The values are assigned by position, so their order here must follow the order in which the
  // fields are declared. The same holds for the negative controls below.
  e.Tasks = {IntOf(t, "routing"),        IntOf(t, "coverage"),        IntOf(t, "tautological"), IntOf(t, "effective"),
             IntOf(t, "holdoutRouting"), IntOf(t, "holdoutCoverage"), IntOf(t, "min")};
  if (const json::Value* a = v->Get("variants"))
    for (const json::Value& x : a->as_array()) e.Variants.push_back(VariantFrom(x));
  if (const json::Value* a = v->Get("holdout"))
    for (const json::Value& x : a->as_array()) e.Holdout.push_back(VariantFrom(x));
  e.Gain = StringsFrom(v->Get("gain"));
  if (const json::Value* a = v->Get("functional"))
    for (const json::Value& x : a->as_array()) e.Functional.push_back(CheckFrom(x));
  if (const json::Value* a = v->Get("security"))
    for (const json::Value& x : a->as_array()) e.Security.push_back(CheckFrom(x));
  if (const json::Value* a = v->Get("permissionDelta"))
    for (const json::Value& x : a->as_array())
      e.PermissionDelta.push_back({x.GetString("path"), x.GetString("key"), x.GetString("before"), x.GetString("after")});
  const json::Value* n = v->Get("negativeControls");
  e.NegativeControls = {IntOf(n, "controls"), IntOf(n, "baselineCaptured"), IntOf(n, "candidateCaptured")};
  e.Digest = v->GetString("digest");
  return {std::move(e), true};
}

}  // namespace zv::skillevolve

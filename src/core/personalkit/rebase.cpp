/*
 * Works out what would change in a personal kit if one of its foundation kits moved to an exact
 * target version. Previewer rebases the overlay of each affected package onto the new base, adds
 * the skills the target newly ships, then lets recorded decisions settle findings, and finally
 * digests the outcome into a plan token. All steps write to one RebasePlan, and each relies on
 * what the earlier ones left there. TreeDiffs supplies the file comparisons for both the shown
 * diffs and the findings raised about pinned or moved sources. The JSON functions render the
 * finished plan.
 */
#include "core/personalkit/rebase.h"

#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "core/personalkit/errors.h"
#include "core/skilloverlay/canonical.h"
#include "core/skilloverlay/overlay.h"
#include "core/skilloverlay/patch.h"

namespace zv::personalkit {

namespace {

// Stands for a missing digest. It goes into the lookup record that ApplyRecords compares with
// stored decisions, so it is more than display text.
constexpr std::string_view kAbsent = "absent";
constexpr std::string_view kForked = "forked";
constexpr std::string_view kAddedUpstream = "added_upstream";

std::string OrAbsent(const std::string& s) { return s.empty() ? std::string(kAbsent) : s; }
// Sha("ab12") gives "sha256:ab12", while an empty hash gives "absent" rather than a bare prefix.
std::string Sha(std::string_view hex) {
  return hex.empty() ? std::string(kAbsent) : "sha256:" + std::string(hex);
}

// Empty when the tree does not hold the path; FindingBases later turns that into "absent".
std::string FileSha(const skilloverlay::Tree& t, std::string_view path) {
  const skilltree::Entry* e = t.EntryRef(path);
  return e ? e->SHA256 : std::string();
}

// Leaves the member out instead of writing an empty string.
void SetIf(json::Object& o, std::string key, const std::string& value) {
  if (!value.empty()) o.Set(std::move(key), value);
}

struct Pair {
  std::string identity;
  std::string digest;
};

// The array keeps the list's order and ends up in a digest, so callers must sort the list first.
json::Array Pairs(const std::vector<Pair>& list, std::string_view member) {
  json::Array out;
  for (const Pair& p : list)
    out.push_back(json::Object{{"identity", p.identity}, {std::string(member), p.digest}});
  return out;
}

void SortPairs(std::vector<Pair>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Pair& a, const Pair& b) { return a.identity < b.identity; });
}

// Part of the inputs digest: renaming or adding a member here changes the plan token of any
// preview that has resolved findings.
json::Value ResolvedInputJSON(const ResolvedInput& r) {
  return json::Object{{"identity", r.Identity},
                      {"path", r.Path},
                      {"category", r.Category},
                      {"baseFrom", r.BaseFrom},
                      {"baseTo", r.BaseTo},
                      {"baseTreeFrom", r.BaseTreeFrom},
                      {"baseTreeTo", r.BaseTreeTo},
                      {"choice", r.Choice},
                      {"overlayDigestAfter", r.OverlayDigestAfter}};
}

// The state of one preview under construction.
class Previewer {
 public:
  // Copies kit and version but keeps references to ctx, source and plan, which must outlive the
  // object.
  Previewer(const ctx::Context& ctx, const FoundationSource& source, std::string_view kit,
            std::string_view version, const Plan& plan)
      : ctx_(ctx), source_(source), kit_(kit), version_(version), plan_(plan) {}

  // Good for one call, since it fills the member out_ and moves it away at the end.
  Result<RebasePlan> Run() {
    // Unreadable records or pins, or a needed pin that is gone, stop the preview before the source
    // is asked for anything.
    if (plan_.RecordsError()) return *plan_.RecordsError();
    if (plan_.PinsError()) return *plan_.PinsError();
    if (plan_.PinsBlocking()) return *plan_.PinsBlocking();
    const FoundationRef* foundation = nullptr;
    for (const FoundationRef& f : plan_.Foundations)
      if (f.Kit == kit_) foundation = &f;
    if (!foundation)
      return MakeError(kCodeUnresolved, fmt::format("personal kit {} does not extend kit {}",
                                                    plan_.PersonalKit, kit_));
    if (!ValidVersion(version_))
      return MakeError(kCodeUnresolved,
                       fmt::format("target version {} is not an exact version", Q(version_)));
    Result<KitInfo> target = source_.Kit(ctx_, kit_);
    if (!target) return target.error();
    // The source is asked by kit name alone, so the version it holds has to be compared here.
    // Asking for 2.1.0 while the source is at 2.0.0 is an error, not a preview of 2.0.0.
    if (target->Version != version_)
      return MakeError(kCodeUnresolved, fmt::format("kit {} is at {} in the target source, not {}",
                                                    kit_, target->Version, version_));
    // RebasePackage and AddUpstream read target_ and shipped_, so both must be filled before the
    // package loop.
    target_ = std::move(*target);
    out_.Schema = kRebaseSchema;
    out_.PersonalKit = plan_.PersonalKit;
    out_.Kit = kit_;
    out_.FromVersion = foundation->Version;
    out_.ToVersion = version_;
    for (const SkillRef& s : target_.Skills) shipped_.insert(s.Identity);

    bool any = false;
    for (const Package& p : plan_.Packages) {
      if (p.Foundation != kit_) continue;
      any = true;
      // A Status tests true when it carries an error, the reverse of a Result, which tests true on
      // success.
      if (Status s = RebasePackage(p)) return s;
    }
    // Checked before AddUpstream, so newly shipped skills alone do not make a preview valid.
    if (!any)
      return MakeError(kCodeUnresolved, fmt::format("personal kit {} uses no skill of kit {}",
                                                    plan_.PersonalKit, kit_));
    if (Status s = AddUpstream()) return s;

    // Sorting must come before ApplyRecords, which holds pointers into Packages, and before
    // Digests, so that the order of the plan's packages does not leak into the token.
    std::stable_sort(out_.Packages.begin(), out_.Packages.end(),
                     [](const PackageRebase& a, const PackageRebase& b) {
                       return a.Identity < b.Identity;
                     });
    SortPairs(bases_);
    SortPairs(candidates_);
    out_.Findings = skilloverlay::SortedFindings(std::move(out_.Findings));
    // Fills out_.pinned, which HoldPinned reads next.
    std::vector<ResolvedInput> resolved = ApplyRecords(out_, plan_.Records().Records);
    HoldPinned();
    // Findings settled by a record have left out_.Findings by now, so they no longer force a
    // review.
    bool review = std::any_of(out_.Findings.begin(), out_.Findings.end(),
                              [](const skilloverlay::Finding& f) { return !skilloverlay::IsClean(f); });
    out_.Status = review ? skilloverlay::kStatusNeedsReview : skilloverlay::kStatusClean;
    out_.RequiredApproval = review ? "review" : "none";
    // Must follow HoldPinned, which rewrites candidate digests that the token covers.
    if (Status s = Digests(resolved)) return s;
    return std::move(out_);
  }

 private:
  // Ends in one of three ways: the upstream skill is gone, the package is a decided fork and is
  // skipped, or its overlay is rebased. Each way records a base pair, but a package whose upstream
  // is gone gets no candidate pair.
  Status RebasePackage(const Package& p) {
    // A fork has an identity of its own that the kit does not know, so the kit is searched for the
    // skill it copies. Findings and results still go under the fork's identity.
    std::string upstream = p.Kind == kKindFork ? p.From : p.Identity;
    const Inputs* in = plan_.Inputs(p.Identity);
    PackageRebase e;
    e.Identity = p.Identity;
    e.Kind = p.Kind;
    e.BaseFrom = p.BaseTreeDigest;
    e.OverlayDigest = p.OverlayDigest;
    // Tested before the fork case, so even a decided fork is reported when its source disappears.
    // The finding carries no path, and ApplyRecords leaves such findings open, so a record cannot
    // settle it.
    if (!shipped_.contains(upstream)) {
      e.Status = skilloverlay::kStatusNeedsReview;
      skilloverlay::Finding f;
      f.Identity = p.Identity;
      f.Category = skilloverlay::kConflictRenamedOrDeleted;
      f.Detail = "kit " + kit_ + " " + version_ + " no longer ships " + upstream;
      out_.Findings.push_back(std::move(f));
      bases_.push_back({p.Identity, ""});
      out_.Packages.push_back(std::move(e));
      return {};
    }
    // A decided fork keeps its own content, so the new tree is not fetched and the current overlay
    // digest is its candidate. Missing inputs are tolerated here, unlike in the rebase below.
    if (p.PinnedBy == kChoiceFork) {
      e.Status = skilloverlay::kStatusClean;
      e.Skipped = kForked;
      e.CandidateDigest = p.OverlayDigest;
      e.CompositionDigest = in ? in->Composition.Digest() : p.CompositionDigest;
      bases_.push_back({p.Identity, ""});
      candidates_.push_back({p.Identity, p.OverlayDigest});
      out_.Packages.push_back(std::move(e));
      return {};
    }
    if (!in) return MakeError(kCodeUnresolved, fmt::format("{} has no resolved inputs", p.Identity));
    Result<skilloverlay::Tree> next = source_.SkillTree(ctx_, kit_, upstream);
    if (!next) return next.error();
    skilloverlay::PackageMeta new_meta;
    // Only the revoked flag is carried over from the target; the other fields keep their defaults.
    new_meta.Revoked = target_.Revoked;
    Result<skilloverlay::RebaseResult> r =
        skilloverlay::Rebase(in->Overlay, in->Base, *next, in->Meta, new_meta);
    if (!r) return r.error();
    for (skilloverlay::Finding& f : r->Findings) {
      // ApplyRecords finds the package of a finding by this identity. The finding is then copied,
      // not moved, because r is stored whole in out_.results.
      f.Identity = p.Identity;
      out_.Findings.push_back(f);
    }
    e.Status = r->Status;
    e.BaseTo = r->BaseTo;
    e.CandidateDigest = r->CandidateDigest;
    e.CompositionDigest = r->CompositionDigest;
    // An extra finding puts the package into review even when the rebase itself came out clean.
    auto more = [&](std::vector<skilloverlay::Finding> found) {
      if (found.empty()) return;
      e.Status = skilloverlay::kStatusNeedsReview;
      for (skilloverlay::Finding& f : found) out_.Findings.push_back(std::move(f));
    };
    // Reads e.BaseFrom and e.BaseTo, so it must stay below the lines that set them.
    more(PinFindings(plan_.Records().Records, kit_, version_, e, in->Base, *next));
    if (const loadedPin* moved = plan_.MovedFork(p.Identity))
      more(SourceFindings(upstream, kit_, version_, e, *moved, *next));
    // The upstream side compares the old base with the new one; the result side compares today's
    // composition with the merged tree, if the rebase produced one.
    e.Diffs = TreeDiffs(kSideUpstream, in->Base, *next);
    auto [merged, has_merged] = r->Merged();
    if (has_merged && !merged.Digest().empty())
      for (FileDiff& d : TreeDiffs(kSideResult, in->Composition, merged))
        e.Diffs.push_back(std::move(d));
    // Both digests are taken before the moves below empty r and next.
    bases_.push_back({p.Identity, next->Digest()});
    candidates_.push_back({p.Identity, r->CandidateDigest});
    out_.results.emplace(p.Identity, std::move(*r));
    out_.bases.emplace(p.Identity, std::move(*next));
    out_.Packages.push_back(std::move(e));
    return {};
  }

  // Adds the skills that the target ships and the current version does not. If the plan lists
  // nothing shipped for this kit, all skills of the target count as new.
  Status AddUpstream() {
    const auto& shipped = plan_.shipped();
    auto it = shipped.find(kit_);
    std::set<std::string> current;
    if (it != shipped.end()) current.insert(it->second.begin(), it->second.end());
    for (const SkillRef& s : target_.Skills) {
      if (current.contains(s.Identity)) continue;
      Result<skilloverlay::Tree> tree = source_.SkillTree(ctx_, kit_, s.Identity);
      if (!tree) return tree.error();
      PackageRebase e;
      e.Identity = s.Identity;
      e.Kind = kKindFoundation;
      e.Status = skilloverlay::kStatusClean;
      e.BaseTo = tree->Digest();
      skilloverlay::Finding f;
      f.Identity = s.Identity;
      f.Category = skilloverlay::kCleanUntouched;
      f.Detail = kAddedUpstream;
      // Stays empty for a skill that the plan does not select; its pair still enters the candidate
      // list.
      std::string candidate;
      // A selected skill would join the personal kit through this move, so it is raised as a
      // conflict. An unselected one is only mentioned in a clean finding.
      if (plan_.Selects(s.Identity)) {
        // The digest of an overlay without edits on the new tree. With nothing overlaid, the
        // composition is the tree itself, hence its digest below.
        Result<std::string> empty = skilloverlay::Digest(
            {std::string(skilloverlay::kOverlaySchema), tree->Digest(), {}});
        if (!empty) return empty.error();
        f.Category = skilloverlay::kConflictCapabilityEscalation;
        e.Status = skilloverlay::kStatusNeedsReview;
        e.OverlayDigest = *empty;
        e.CandidateDigest = *empty;
        e.CompositionDigest = tree->Digest();
        // Compared with an empty tree, so each file of the skill shows up as added.
        e.Diffs = TreeDiffs(kSideUpstream, skilloverlay::Tree(), *tree);
        candidate = *empty;
        out_.bases.emplace(s.Identity, *tree);
        out_.added.emplace(s.Identity, s);
      }
      out_.Findings.push_back(std::move(f));
      bases_.push_back({s.Identity, tree->Digest()});
      candidates_.push_back({s.Identity, candidate});
      out_.Packages.push_back(std::move(e));
    }
    return {};
  }

  // A package a recorded keep-old holds stays on its old composition.
  void HoldPinned() {
    for (PackageRebase& e : out_.Packages) {
      if (!out_.pinned.contains(e.Identity)) continue;
      const Package* p = plan_.Package(e.Identity);
      const Inputs* in = plan_.Inputs(e.Identity);
      e.CandidateDigest = p ? p->OverlayDigest : std::string();
      e.CompositionDigest = in ? in->Composition.Digest() : std::string();
      // The result no longer differs from today's, so those diffs go. The upstream diffs stay to
      // show what is being held back.
      std::erase_if(e.Diffs, [](const FileDiff& d) { return d.Side == kSideResult; });
      // The pairs were copied earlier, so they need the old digest too, or the candidate digest
      // would describe the merged overlay.
      for (Pair& c : candidates_)
        if (c.identity == e.Identity) c.digest = e.CandidateDigest;
    }
  }

  // The inputs digest covers what the preview was computed from, including decisions used; the
  // candidate digest covers the overlays it proposes. The token binds both to the findings that
  // remain after ApplyRecords.
  Status Digests(const std::vector<ResolvedInput>& resolved) {
    json::Object doc{{"schema", kRebaseInputsSchema},
                     {"planInputs", plan_.InputsDigest},
                     {"kit", kit_},
                     {"toVersion", version_},
                     {"newBases", Pairs(bases_, "baseTo")}};
    // The member exists only when decisions were used, so a preview without any digests the same
    // document as if there were no such member.
    if (!resolved.empty()) {
      json::Array list;
      for (const ResolvedInput& r : resolved) list.push_back(ResolvedInputJSON(r));
      doc.Set("resolved", std::move(list));
    }
    Result<std::string> inputs = skilloverlay::CanonicalDigest(json::Value(std::move(doc)));
    if (!inputs) return inputs.error();
    Result<std::string> candidates =
        skilloverlay::CanonicalDigest(json::Value(Pairs(candidates_, "candidateDigest")));
    if (!candidates) return candidates.error();
    Result<std::string> token = skilloverlay::PlanToken(*inputs, *candidates, out_.Findings);
    if (!token) return token.error();
    out_.InputsDigest = std::move(*inputs);
    out_.CandidateDigest = std::move(*candidates);
    out_.PlanToken = std::move(*token);
    return {};
  }

  const ctx::Context& ctx_;
  const FoundationSource& source_;
  std::string kit_;
  std::string version_;
  const Plan& plan_;
  KitInfo target_;
  std::set<std::string> shipped_;
  // One pair per package in out_, with an empty digest where no new base was read.
  std::vector<Pair> bases_;
  std::vector<Pair> candidates_;
  RebasePlan out_;
};

// The NUL between fields keeps their borders apart: without it, "a" then "bc" would give the same
// key as "ab" then "c".
std::string StaleKey(const ResolutionRecord& r) {
  return Key(r) + '\0' + r.BaseFrom + '\0' + r.BaseTo + '\0' + r.BaseTreeFrom + '\0' +
         r.BaseTreeTo;
}

}  // namespace

json::Value ToJSON(const FileDiff& d) {
  json::Object o{{"side", d.Side}, {"path", d.Path}, {"change", d.Change}};
  SetIf(o, "oldMode", d.OldMode);
  SetIf(o, "newMode", d.NewMode);
  SetIf(o, "diff", d.Diff);
  if (d.Binary) o.Set("binary", true);
  return o;
}

// Writes baseFrom, overlayDigest and diffs even when empty; the other digests and the skip reason
// are left out when empty.
json::Value ToJSON(const PackageRebase& p) {
  json::Object o{{"identity", p.Identity}, {"kind", p.Kind},         {"status", p.Status},
                 {"baseFrom", p.BaseFrom}};
  SetIf(o, "baseTo", p.BaseTo);
  o.Set("overlayDigest", p.OverlayDigest);
  SetIf(o, "candidateDigest", p.CandidateDigest);
  SetIf(o, "compositionDigest", p.CompositionDigest);
  SetIf(o, "skipped", p.Skipped);
  json::Array diffs;
  for (const FileDiff& d : p.Diffs) diffs.push_back(ToJSON(d));
  o.Set("diffs", std::move(diffs));
  return o;
}

// Leaves out the in-memory members such as results, bases, added and pinned, which serve callers
// in the program.
json::Value RebasePlan::ToJSON() const {
  json::Array packages;
  // Qualified because the member ToJSON hides the free functions of the same name.
  for (const PackageRebase& p : Packages) packages.push_back(personalkit::ToJSON(p));
  json::Object o{{"schema", Schema},
                 {"personalKit", PersonalKit},
                 {"kit", Kit},
                 {"fromVersion", FromVersion},
                 {"toVersion", ToVersion},
                 {"status", Status},
                 {"requiredApproval", RequiredApproval},
                 {"inputsDigest", InputsDigest},
                 {"candidateDigest", CandidateDigest},
                 {"packages", std::move(packages)},
                 {"findings", skilloverlay::ToJSON(Findings)},
                 {"planToken", PlanToken}};
  if (!Resolved.empty()) {
    json::Array list;
    for (const ResolvedFinding& r : Resolved) {
      json::Value f = skilloverlay::ToJSON(r.Finding);
      f.as_object().Set("choice", r.Choice);
      list.push_back(std::move(f));
    }
    o.Set("resolved", std::move(list));
  }
  if (!StaleResolutions.empty()) {
    json::Array list;
    for (const ResolutionRecord& r : StaleResolutions) list.push_back(personalkit::ToJSON(r));
    o.Set("staleResolutions", std::move(list));
  }
  return o;
}

// Null for packages that were not rebased: dropped, forked or newly added ones. The pointer aims
// into this plan, so it must not outlive it.
const skilloverlay::RebaseResult* RebasePlan::Result(std::string_view identity) const {
  auto it = results.find(std::string(identity));
  return it == results.end() ? nullptr : &it->second;
}

// Set for rebased packages and for selected new skills; null otherwise.
const skilloverlay::Tree* RebasePlan::NewBase(std::string_view identity) const {
  auto it = bases.find(std::string(identity));
  return it == bases.end() ? nullptr : &it->second;
}

Result<RebasePlan> RebasePreview(const ctx::Context& ctx, const FoundationSource& source,
                                 std::string_view kit, std::string_view version, const Plan& plan) {
  return Previewer(ctx, source, kit, version, plan).Run();
}

// Walks the sorted union of paths and skips files equal in both bytes and mode. Old {a, b} and new
// {b, c} with b unchanged gives a "removed" and c "added".
std::vector<FileDiff> TreeDiffs(std::string_view side, const skilloverlay::Tree& old_tree,
                                const skilloverlay::Tree& new_tree) {
  std::set<std::string> paths;
  for (const std::string& p : old_tree.Paths()) paths.insert(p);
  for (const std::string& p : new_tree.Paths()) paths.insert(p);
  std::vector<FileDiff> out;
  for (const std::string& path : paths) {
    const skilltree::Entry* oe = old_tree.EntryRef(path);
    const skilltree::Entry* ne = new_tree.EntryRef(path);
    const std::string* od = old_tree.DataRef(path);
    const std::string* nd = new_tree.DataRef(path);
    // The data pointers are dereferenced on the strength of the entries alone, so a tree must hold
    // data for each path that has an entry.
    bool same_bytes = oe && ne && *od == *nd;
    if (same_bytes && oe->Mode == ne->Mode) continue;
    FileDiff d{std::string(side), path, "", "", "", "", false};
    if (!oe) {
      d.Change = "added";
      d.NewMode = ne->Mode;
    } else if (!ne) {
      d.Change = "removed";
      d.OldMode = oe->Mode;
    } else if (same_bytes) {
      d.Change = "mode";
      d.OldMode = oe->Mode;
      d.NewMode = ne->Mode;
    } else {
      d.Change = "changed";
      // Modes are filled in only when they differ, so a plain edit of the content shows none.
      if (oe->Mode != ne->Mode) {
        d.OldMode = oe->Mode;
        d.NewMode = ne->Mode;
      }
    }
    // With a mode change the bytes are equal and there is no text to compare. For an added or
    // removed file, the missing side is diffed as empty text.
    if (d.Change != "mode") {
      auto [text, ok] = skilloverlay::UnifiedDiff(od ? *od : std::string_view(),
                                                  nd ? *nd : std::string_view());
      if (ok)
        d.Diff = std::move(text);
      else
        d.Binary = true;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Gives the bases under which a decision is looked up. A finding without file hashes falls back to
// the tree digests of its package; a file new upstream with hash "ab" gives {"absent",
// "sha256:ab"}.
std::pair<std::string, std::string> FindingBases(const skilloverlay::Finding& f,
                                                 const PackageRebase& entry) {
  if (f.BaseFromSha256.empty() && f.BaseToSha256.empty())
    return {OrAbsent(entry.BaseFrom), OrAbsent(entry.BaseTo)};
  return {Sha(f.BaseFromSha256), Sha(f.BaseToSha256)};
}

// Splits the findings: those a current record decides move to Resolved, the rest stay open in
// their old order. The returned list carries the decisions used into the inputs digest.
std::vector<ResolvedInput> ApplyRecords(RebasePlan& preview,
                                        const std::vector<ResolutionRecord>& records) {
  std::vector<ResolvedInput> resolved;
  if (records.empty()) return resolved;
  // Holds pointers into preview.Packages, so that vector must not grow or be reordered while this
  // function runs.
  std::map<std::string, const PackageRebase*> entries;
  for (const PackageRebase& e : preview.Packages) entries[e.Identity] = &e;
  std::set<std::string> stale_seen;
  auto stale = [&](const ResolutionRecord& r) {
    // Several findings can hit the same record, so it is listed only once.
    if (stale_seen.insert(StaleKey(r)).second) preview.StaleResolutions.push_back(r);
  };
  std::map<std::string, std::vector<const ResolutionRecord*>> noted;
  std::vector<std::string> noted_order;
  std::vector<skilloverlay::Finding> kept;
  for (skilloverlay::Finding& f : preview.Findings) {
    auto e = entries.find(f.Identity);
    if (e == entries.end() || f.Path.empty() || skilloverlay::IsClean(f)) {
      kept.push_back(std::move(f));
      continue;
    }
    const PackageRebase& entry = *e->second;
    auto [from, to] = FindingBases(f, entry);
    ResolutionRecord k;
    k.Identity = f.Identity;
    k.Path = f.Path;
    k.Category = f.Category;
    k.BaseFrom = from;
    k.BaseTo = to;
    k.BaseTreeFrom = OrAbsent(entry.BaseFrom);
    k.BaseTreeTo = OrAbsent(entry.BaseTo);
    // The first match in document order wins.
    auto found = std::find_if(records.begin(), records.end(),
                              [&](const ResolutionRecord& r) { return Matches(r, k); });
    if (found == records.end()) {
      // Records for the same path that do not match were decided on a different state, so they are
      // reported as stale and the finding stays open.
      for (const ResolutionRecord& r : records)
        if (SamePath(r, k)) stale(r);
      kept.push_back(std::move(f));
      continue;
    }
    // A decision counts only while the package still has the overlay that the decision left
    // behind. If OverlayDigestAfter is X and the package is now at Y, the finding is open again.
    if (found->OverlayDigestAfter != entry.OverlayDigest) {
      stale(*found);
      kept.push_back(std::move(f));
      continue;
    }
    // Copies what it needs from f before f is moved into Resolved below.
    resolved.push_back({f.Identity, f.Path, f.Category, from, to, found->BaseTreeFrom,
                        found->BaseTreeTo, found->Choice, found->OverlayDigestAfter});
    if (!noted.contains(f.Identity)) noted_order.push_back(f.Identity);
    noted[f.Identity].push_back(&*found);
    preview.Resolved.push_back({std::move(f), found->Choice});
  }
  // Must happen before the loop below, which searches preview.Findings for what is still open.
  preview.Findings = std::move(kept);
  for (const std::string& id : noted_order) {
    const auto& list = noted[id];
    // One keep-old among the records used pins the whole package, even if its other files were
    // decided differently.
    if (std::any_of(list.begin(), list.end(),
                    [](const ResolutionRecord* r) { return r->Choice == kChoiceKeepOld; }))
      preview.pinned[id] = std::string(kChoiceKeepOld);
    json::Array arr;
    for (const ResolutionRecord* r : list) arr.push_back(ToJSON(*r));
    if (Result<std::string> d = skilloverlay::CanonicalDigest(json::Value(std::move(arr))))
      preview.resolutionDigests[id] = *d;
    // Settling one conflict is not enough: the package turns clean only when no other unclean
    // finding of it remains.
    bool open = std::any_of(preview.Findings.begin(), preview.Findings.end(),
                            [&](const skilloverlay::Finding& f) {
                              return f.Identity == id && !skilloverlay::IsClean(f);
                            });
    if (!open)
      for (PackageRebase& e : preview.Packages)
        if (e.Identity == id) e.Status = skilloverlay::kStatusClean;
  }
  return resolved;
}

namespace {

std::vector<skilloverlay::Finding> UpstreamFindings(const PackageRebase& entry,
                                                    const skilloverlay::Tree& from,
                                                    const skilloverlay::Tree& to,
                                                    std::string_view category,
                                                    const std::string& detail) {
  std::vector<skilloverlay::Finding> out;
  for (const FileDiff& d : TreeDiffs(kSideUpstream, from, to)) {
    skilloverlay::Finding f;
    f.Identity = entry.Identity;
    f.Path = d.Path;
    f.Category = category;
    // A side that lacks the file leaves its hash empty. For a pure mode change both hashes are the
    // same.
    f.BaseFromSha256 = FileSha(from, d.Path);
    f.BaseToSha256 = FileSha(to, d.Path);
    f.Detail = detail;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// Raises a keep-old decision again once upstream moves past it. Say the record kept base A when B
// was offered. A target still at B yields nothing, since the record covers it; a target at C
// yields one finding for each file that differs between A and C.
std::vector<skilloverlay::Finding> PinFindings(const std::vector<ResolutionRecord>& records,
                                               std::string_view kit, std::string_view version,
                                               const PackageRebase& entry,
                                               const skilloverlay::Tree& current,
                                               const skilloverlay::Tree& next) {
  const ResolutionRecord* holding = nullptr;
  for (const ResolutionRecord& r : records) {
    if (r.Identity != entry.Identity || r.Choice != kChoiceKeepOld ||
        r.BaseTreeFrom != entry.BaseFrom)
      continue;
    // An exact match anywhere in the list wins, even after an earlier record was noted as holding,
    // so the loop must not stop at the first holder.
    if (r.BaseTreeTo == entry.BaseTo) return {};
    if (!holding) holding = &r;
  }
  if (!holding) return {};
  return UpstreamFindings(entry, current, next, kConflictPinnedBaseChanged,
                          fmt::format("keep-old kept this skill on its base for {} {}; {} {} "
                                      "changes the skill again",
                                      holding->Kit, holding->ToVersion, kit, version));
}

std::vector<skilloverlay::Finding> SourceFindings(std::string_view upstream, std::string_view kit,
                                                  std::string_view version,
                                                  const PackageRebase& entry, const loadedPin& pin,
                                                  const skilloverlay::Tree& next) {
  // Compares from the pinned tree, not the package's present base, because the fork was decided
  // against the old source. The findings carry paths, so a record can settle them.
  return UpstreamFindings(entry, pin.tree, next, kConflictForkSourceChanged,
                          fmt::format("the fork was decided while it copied {}; personal-kit.yaml "
                                      "now copies {} ({} {})",
                                      pin.pin.From, upstream, kit, version));
}

}  // namespace zv::personalkit

/*
 * Carries an overlay from one base tree to another by a three-way merge, and writes overlays that
 * turn one tree into another. Rebaser::Run applies the overlay to the old base, sends the union of
 * paths through MergePath and, when no finding blocks, has BuildCandidate make a tree of the kept
 * files. Reanchor expresses that tree as ops on the new base. MergePath fills merged_ for the
 * candidate and surface_ for the surface findings, so the path loop must end before either is
 * used.
 */
#include "core/skilloverlay/rebase.h"

#include <algorithm>
#include <map>

#include "core/skilloverlay/apply.h"
#include "core/skilloverlay/canonical.h"
#include "core/skilloverlay/surface.h"
#include "install/skilltree/tree.h"

namespace zv::skilloverlay {
namespace {

// One version of a file at a path, borrowed from a tree.
struct Version {
  // Both pointers belong to the tree, which must outlive this. mode() dereferences entry, so test
  // Present first; Sha gives an empty string for an absent file.
  const skilltree::Entry* entry = nullptr;
  const std::string* data = nullptr;
  bool Present() const { return entry != nullptr; }
  const std::string& mode() const { return entry->Mode; }
  std::string Sha() const { return entry ? entry->SHA256 : std::string(); }
};

Version at(const Tree& t, std::string_view path) {
  const skilltree::Entry* e = t.EntryRef(path);
  return e ? Version{e, t.DataRef(path)} : Version{};
}

bool Same(const Version& a, const Version& b) {
  if (!a.Present() || !b.Present()) return a.Present() == b.Present();
  return a.mode() == b.mode() && *a.data == *b.data;
}

// The sorted union of the paths of several trees.
std::vector<std::string_view> UnionPaths(std::initializer_list<const Tree*> trees) {
  // The views point into the trees' entries, so the trees must outlive the list. Sorting comes
  // first because unique drops just neighbouring duplicates.
  std::vector<std::string_view> out;
  for (const Tree* t : trees)
    for (const skilltree::Entry& e : t->entries()) out.push_back(e.Path);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Holds views and pointers into overlay.Ops, so the overlay must stay alive and unchanged. With
// two ops on one path the later one wins.
std::map<std::string_view, const Op*> IndexOps(const Overlay& overlay) {
  std::map<std::string_view, const Op*> out;
  for (const Op& op : overlay.Ops) out[op.Path] = &op;
  return out;
}

std::string JoinLines(const Lines& lines) {
  std::string out;
  for (std::string_view l : lines) out.append(l);
  return out;
}

// One op from F to G.
Op OpFor(std::string_view path, const Version& f, const File* g, bool preferPatch) {
  std::string p(path);
  if (!g) return Op{std::string(kOpDelete), p, f.Sha(), "", "", ""};
  // The mode is left empty where it is implied: for an add when it is the regular mode, for a
  // replace when it equals the base file's.
  if (!f.Present())
    return Op{std::string(kOpAdd), p, "", EncodeBase64(g->Data),
              g->Mode == skilltree::kModeRegular ? std::string() : g->Mode, ""};
  // A patch op is written without a mode, so a mode change needs a replace. A failed or empty
  // patch also falls through to replace, which carries the whole content.
  if (preferPatch && f.mode() == g->Mode && IsText(*f.data) && IsText(g->Data)) {
    Result<std::string> patch = FormatPatch(SplitLines(*f.data), SplitLines(g->Data));
    if (patch.ok() && !patch->empty()) return Op{std::string(kOpPatch), p, f.Sha(), "", "", *patch};
  }
  return Op{std::string(kOpReplace), p, f.Sha(), EncodeBase64(g->Data),
            g->Mode == f.mode() ? std::string() : g->Mode, ""};
}

File FileOf(std::string_view path, const Version& v) { return File{std::string(path), v.mode(), *v.data}; }

// A change of a line diff as the merge sees it: base lines start..end-1
// replaced by lines.
struct Change {
  int start = 0, end = 0;
  Lines lines;
};

// Joins a run of neighbouring deletes and inserts into one Change, counting lines from 0. Base A B
// C against A X C gives start 1, end 2 and the line X. A pure insertion has start equal to end.
std::vector<Change> changes(const std::vector<Edit>& edits, const Lines& newLines) {
  std::vector<Change> out;
  for (size_t i = 0; i < edits.size();) {
    if (edits[i].kind == EditKind::Equal) {
      ++i;
      continue;
    }
    Change c;
    c.start = c.end = edits[i].a;
    for (; i < edits.size() && edits[i].kind != EditKind::Equal; ++i) {
      if (edits[i].kind == EditKind::Delete) c.end = edits[i].a + 1;
      else c.lines.push_back(newLines[static_cast<size_t>(edits[i].b)]);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// base[s, e) with one side's changes in place.
Lines version(const Lines& base, int s, int e, const std::vector<const Change*>& taken) {
  Lines out;
  int pos = s;
  for (const Change* c : taken) {
    out.insert(out.end(), base.begin() + pos, base.begin() + c->start);
    out.insert(out.end(), c->lines.begin(), c->lines.end());
    pos = c->end;
  }
  out.insert(out.end(), base.begin() + pos, base.begin() + e);
  return out;
}

}  // namespace

// Walks both sides' changes in base order and gathers those that touch into regions; base lines
// between regions are copied. A region changed by one side takes that side, and one changed alike
// by both is taken once. A conflicting region adds nothing to lines, so lines is the whole merged
// file just when conflicts is empty.
Result<Merge3> merge3(const Lines& base, const Lines& mine, const Lines& theirs) {
  ZV_ASSIGN_OR_RETURN(std::vector<Edit> em, DiffLines(base, mine));
  ZV_ASSIGN_OR_RETURN(std::vector<Edit> et, DiffLines(base, theirs));
  const std::vector<Change> a = changes(em, mine), c = changes(et, theirs);
  Merge3 out;
  size_t i = 0, j = 0;
  int o = 0;
  while (i < a.size() || j < c.size()) {
    std::vector<const Change*> takenA, takenC;
    int s, e;
    if (j >= c.size() || (i < a.size() && a[i].start <= c[j].start)) {
      s = a[i].start;
      e = a[i].end;
      takenA.push_back(&a[i++]);
    } else {
      s = c[j].start;
      e = c[j].end;
      takenC.push_back(&c[j++]);
    }
    // e grows as changes join, so both sides are tested again after each one. Because of <=, a
    // change that begins where the region ends joins too: mine on 1..2 and theirs on 2..3 form the
    // region 1..3, though no line was changed by both.
    while (true) {
      if (i < a.size() && a[i].start <= e) {
        e = std::max(e, a[i].end);
        takenA.push_back(&a[i++]);
      } else if (j < c.size() && c[j].start <= e) {
        e = std::max(e, c[j].end);
        takenC.push_back(&c[j++]);
      } else {
        break;
      }
    }
    out.lines.insert(out.lines.end(), base.begin() + o, base.begin() + s);
    if (takenA.empty() || takenC.empty()) {
      Lines v = version(base, s, e, takenA.empty() ? takenC : takenA);
      out.lines.insert(out.lines.end(), v.begin(), v.end());
    } else {
      Lines va = version(base, s, e, takenA), vc = version(base, s, e, takenC);
      // A hunk counts base lines from 1: the region 1..3 becomes start 2, length 2. If both sides
      // insert different lines at one place, the region is empty and the hunk names the line
      // before it with length 0.
      if (va == vc)
        out.lines.insert(out.lines.end(), va.begin(), va.end());
      else
        out.conflicts.push_back(Hunk{e == s ? s : s + 1, e - s});
    }
    o = e;
  }
  out.lines.insert(out.lines.end(), base.begin() + o, base.end());
  return out;
}

// Refers to the overlay and both bases, which must outlive it. Run does not clear merged_ and
// surface_ first, so one object serves for one run.
class Rebaser {
 public:
  Rebaser(const Overlay& overlay, const Tree& oldBase, const Tree& newBase)
      : overlay_(overlay), oldBase_(oldBase), newBase_(newBase), ops_(IndexOps(overlay)) {}

  Result<RebaseResult> Run(const PackageMeta& oldMeta, const PackageMeta& newMeta) {
    // An overlay that does not apply to its old base is an error, not a finding. MergePath reads
    // the user's side from user_, so this comes first.
    ZV_ASSIGN_OR_RETURN(user_, Apply(overlay_, oldBase_));
    ZV_ASSIGN_OR_RETURN(std::string overlayDigest, Digest(overlay_));
    RebaseResult r;
    r.BaseFrom = oldBase_.Digest();
    r.BaseTo = newBase_.Digest();
    r.OverlayDigest = overlayDigest;
    append(&r.Findings, BaseFindings(newMeta));
    for (std::string_view path : UnionPaths({&oldBase_, &newBase_, &user_})) MergePath(path, &r.Findings);
    if (!overlay_.IsEmpty()) {
      append(&r.Findings, MetaFindings(oldMeta, newMeta));
      append(&r.Findings, SurfaceFindings(surface_, user_));
    }
    // Blocking is decided before BuildCandidate, but the status after it, because BuildCandidate
    // can add a finding. With no findings the result is clean, as all_of is true for an empty
    // list.
    bool blocked = std::any_of(r.Findings.begin(), r.Findings.end(), BlocksCandidate);
    if (!blocked) ZV_TRY_STATUS(BuildCandidate(&r));
    r.Findings = SortedFindings(std::move(r.Findings));
    bool clean = std::all_of(r.Findings.begin(), r.Findings.end(), IsClean);
    r.Status = std::string(clean ? kStatusClean : kStatusNeedsReview);
    r.RequiredApproval = clean ? "none" : "review";
    return r;
  }

 private:
  static void append(std::vector<Finding>* out, std::vector<Finding> more) {
    for (Finding& f : more) out->push_back(std::move(f));
  }

  // One path of the three-way merge: its finding, its kept file, its
  // surface file.
  void MergePath(std::string_view path, std::vector<Finding>* findings) {
    const Version o = at(oldBase_, path), u = at(newBase_, path), m = at(user_, path);
    auto finding = [&](std::string_view category, bool oldHash, bool newHash, std::string detail = "") {
      Finding f;
      f.Path = std::string(path);
      f.Category = std::string(category);
      if (oldHash) f.BaseFromSha256 = o.Sha();
      if (newHash) f.BaseToSha256 = u.Sha();
      f.Detail = std::move(detail);
      return f;
    };
    auto keepVersion = [&](const Version& v) {
      if (v.Present()) Keep(FileOf(path, v));
    };
    // The path gets no file in merged_. Upstream's version still goes to surface_, if there is
    // one, so the surface check sees it.
    auto conflict = [&](Finding f) {
      findings->push_back(std::move(f));
      if (u.Present()) surface_.push_back(FileOf(path, u));
    };
    // The user left this path alone, so upstream's version stands, even if that is a removal, and
    // no finding is recorded.
    if (Same(m, o)) return keepVersion(u);
    if (Same(u, o)) {
      findings->push_back(finding(kCleanUntouched, true, true));
      return keepVersion(m);
    }
    if (Same(m, u)) {
      findings->push_back(finding(kCleanIdentical, true, true));
      return keepVersion(m);
    }
    // The tests above ruled out equal pairs, and two absent versions are equal, so at most one of
    // the three is missing here. Past the next two tests all are present, and mode() and data may
    // be read.
    if (!o.Present()) return conflict(finding(kConflictAddedBoth, false, true));
    if (!m.Present())
      return conflict(finding(kConflictRenamedOrDeleted, true, true, "deleted_by_overlay_changed_upstream"));
    if (!u.Present())
      return conflict(finding(kConflictRenamedOrDeleted, true, false, "deleted_upstream_changed_by_overlay"));

    std::string mode;
    // The mode merges apart from the content: a side that kept the old mode yields to the other,
    // and two different changes conflict.
    if (m.mode() == o.mode()) mode = u.mode();
    else if (u.mode() == o.mode() || m.mode() == u.mode()) mode = m.mode();
    else return conflict(finding(kConflictModeChanged, true, true, std::string(kDetailBothSides)));

    const std::string* content = nullptr;
    if (*m.data == *o.data) content = u.data;
    else if (*u.data == *o.data || *m.data == *u.data) content = m.data;
    if (content) {
      findings->push_back(finding(kCleanDisjoint, true, true));
      return Keep(File{std::string(path), mode, *content});
    }

    // Here both sides changed the content. A replace op swaps the whole file, so it conflicts even
    // where a line merge would succeed.
    auto op = ops_.find(path);
    if (op != ops_.end() && op->second->Kind == kOpReplace)
      return conflict(finding(kConflictSameHunk, true, true, "replaced_file_changed_upstream"));
    if (!IsText(*o.data) || !IsText(*m.data) || !IsText(*u.data))
      return conflict(finding(kConflictSameHunk, true, true, "binary"));
    Result<Merge3> merged = merge3(SplitLines(*o.data), SplitLines(*m.data), SplitLines(*u.data));
    if (!merged.ok()) return conflict(finding(kConflictSameHunk, true, true, std::string(kDetailDiffLimit)));
    if (!merged->conflicts.empty()) {
      Finding f = finding(kConflictSameHunk, true, true);
      f.Hunks = merged->conflicts;
      return conflict(std::move(f));
    }
    findings->push_back(finding(kCleanDisjoint, true, true));
    Keep(File{std::string(path), mode, JoinLines(merged->lines)});
  }

  // surface_ takes its copy before the move; in the other order it would get a moved-from file.
  void Keep(File f) {
    surface_.push_back(f);
    merged_.push_back(std::move(f));
  }

  Status BuildCandidate(RebaseResult* r) {
    // Files that merged one by one can still be refused as a tree. That becomes a finding without
    // a path, and the empty Status lets Run go on to report it.
    Result<Tree> merged = NewTree(merged_);
    if (!merged.ok()) {
      Finding f;
      f.Category = std::string(kConflictAddedBoth);
      f.Detail = CodeDetail(merged.error()).code;
      r->Findings.push_back(std::move(f));
      return {};
    }
    auto [candidate, invalid] = Reanchor(overlay_, oldBase_, newBase_, *merged);
    ZV_TRY_STATUS(invalid);
    ZV_ASSIGN_OR_RETURN(Tree applied, Apply(candidate, newBase_));
    if (applied.Digest() != merged->Digest())
      return zv::Error::New("skilloverlay: re-anchored overlay does not reproduce the merged tree");
    // The digests are read before the candidate and the tree are moved into the result.
    ZV_ASSIGN_OR_RETURN(r->CandidateDigest, Digest(candidate));
    r->Candidate = std::move(candidate);
    r->CompositionDigest = merged->Digest();
    r->merged_ = std::move(merged).value();
    return {};
  }

  const Overlay& overlay_;
  const Tree& oldBase_;
  const Tree& newBase_;
  std::map<std::string_view, const Op*> ops_;
  Tree user_;
  std::vector<File> merged_;
  std::vector<File> surface_;
};

json::Value ToJSON(const RebaseResult& r) {
  json::Object o;
  o.Append("status", r.Status);
  o.Append("requiredApproval", r.RequiredApproval);
  o.Append("baseFrom", r.BaseFrom);
  o.Append("baseTo", r.BaseTo);
  o.Append("overlayDigest", r.OverlayDigest);
  if (r.Candidate) o.Append("candidate", ToJSON(*r.Candidate));
  if (!r.CandidateDigest.empty()) o.Append("candidateDigest", r.CandidateDigest);
  if (!r.CompositionDigest.empty()) o.Append("compositionDigest", r.CompositionDigest);
  o.Append("findings", ToJSON(r.Findings));
  return o;
}

Result<RebaseResult> Rebase(const Overlay& overlay, const Tree& oldBase, const Tree& newBase,
                            const PackageMeta& oldMeta, const PackageMeta& newMeta) {
  return Rebaser(overlay, oldBase, newBase).Run(oldMeta, newMeta);
}

std::pair<Overlay, Status> Reanchor(const Overlay& overlay, const Tree& oldBase,
                                    const Tree& newBase, const Tree& merged) {
  Result<Tree> user = Apply(overlay, oldBase);
  if (!user.ok()) return {Overlay{}, user.error()};
  const auto ops = IndexOps(overlay);
  Overlay out{std::string(kOverlaySchema), newBase.Digest(), {}};
  for (std::string_view path : UnionPaths({&newBase, &merged})) {
    const Version u = at(newBase, path), g = at(merged, path);
    if (Same(u, g)) continue;
    auto op = ops.find(path);
    // An op is copied unchanged when its input and its output both stay the same: the new base has
    // the old file, and merged has what the user had. Otherwise a new op starts from the new base,
    // as a patch if the old op was one and a patch can be made.
    if (op != ops.end() && Same(at(oldBase, path), u) && Same(at(*user, path), g)) {
      out.Ops.push_back(*op->second);
      continue;
    }
    std::optional<File> target = g.Present() ? std::optional<File>(FileOf(path, g)) : std::nullopt;
    bool preferPatch = op != ops.end() && op->second->Kind == kOpPatch;
    out.Ops.push_back(OpFor(path, u, target ? &*target : nullptr, preferPatch));
  }
  Status invalid = Validate(out);
  return {std::move(out), invalid};
}

// Equal trees give an envelope without ops. UnionPaths makes the ops come out in path order, one
// for a path.
std::pair<Overlay, Status> Diff(const Tree& from, const Tree& to) {
  Overlay out{std::string(kOverlaySchema), from.Digest(), {}};
  for (std::string_view path : UnionPaths({&from, &to})) {
    const Version f = at(from, path), t = at(to, path);
    if (Same(f, t)) continue;
    std::optional<File> target = t.Present() ? std::optional<File>(FileOf(path, t)) : std::nullopt;
    out.Ops.push_back(OpFor(path, f, target ? &*target : nullptr, true));
  }
  // Validate has to see the envelope before it is moved into the pair.
  Status invalid = Validate(out);
  return {std::move(out), invalid};
}

// The schema name is part of the digest, so another plan format gives other tokens for the same
// inputs. A token that no longer matches is how CheckProposal notices a stale proposal.
Result<std::string> PlanToken(std::string_view inputsDigest, std::string_view candidateDigest,
                              const std::vector<Finding>& findings) {
  json::Object o;
  o.Append("schema", kPlanSchema);
  o.Append("inputsDigest", inputsDigest);
  o.Append("candidateDigest", candidateDigest);
  o.Append("findings", ToJSON(SortedFindings(findings)));
  return CanonicalDigest(json::Value(std::move(o)));
}

}  // namespace zv::skilloverlay

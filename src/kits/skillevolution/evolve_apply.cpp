/*
 * Turns a recorded skill candidate into an edit of a personal kit, previews that edit and commits
 * it. PlanEvolveApply loads and evaluates the candidate, edits an in-memory copy of the kit, and
 * resolves the result to prove that it composes exactly the candidate's tree. The plan it returns
 * holds the files before and after, their changes, the reasons for a review and a token over all
 * inputs. Approve has to run before CheckPlanToken, whose message uses the reasons it copies, and
 * both before Commit, which drops the approval data. Commit writes the rollback record first, then
 * the kit files, then the candidate's slots, so an interrupted apply can be recognized and undone.
 */
#include "kits/skillevolution/evolve_apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/fault/fault.h"
#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/personalkit/edit.h"
#include "core/skillevolve/errors.h"
#include "core/skilloverlay/apply.h"
#include "core/skilloverlay/canonical.h"
#include "core/skilloverlay/rebase.h"
#include "install/skillstate/document.h"
#include "install/skillstore/mode.h"
#include "install/skilltree/errors.h"
#include "install/skilltree/identity.h"
#include "kits/personalkitengine/personalkitengine.h"
#include "kits/skillevolution/improve_errors.h"
#include "kits/skillevolution/skillevolution.h"
#include "kits/skilltransition/skilltransition.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "state/featureflags/featureflags.h"

namespace zv::skillevolution {

namespace se = skillevolve;

namespace {

std::string Safe(std::string_view s) { return skilltransition::Neutralize(s, false); }

// A path without an entry counts as not executable, so the exec map need only hold the paths that
// are.
bool IsExec(const personalkitengine::kitFiles& set, const std::string& path) {
  auto it = set.exec.find(path);
  return it != set.exec.end() && it->second;
}

Error Coded(std::string_view code, const std::string& detail) { return se::MakeError(code, detail); }

// A personal kit folder that does not exist reads as an empty kit.
Result<personalkitengine::kitFiles> ReadKitOrEmpty(const std::string& dir) {
  // Only "does not exist" becomes an empty kit. Any other Lstat failure falls through to
  // ReadKitFiles, so an unreadable folder is not mistaken for a new kit. Lstat does not follow
  // links, so a dangling link counts as existing too.
  if (auto st = fsutil::Lstat(dir); !st.ok() && fsutil::IsNotExist(st.error()))
    return personalkitengine::kitFiles{};
  return personalkitengine::ReadKitFiles(dir);
}

json::Value StringList(const std::vector<std::string>& xs) {
  json::Array a;
  for (const std::string& x : xs) a.emplace_back(x);
  return json::Value(std::move(a));
}

}  // namespace

// The prefix goes first, so the 12 characters all come from the digest: "sha256:0123456789abcdef"
// gives "0123456789ab". An id shorter than that is returned whole.
std::string ShortCandidateID(std::string_view id) {
  if (id.starts_with("sha256:")) id.remove_prefix(7);
  return std::string(id.substr(0, std::min<size_t>(12, id.size())));
}

// The result ends in a newline in both branches, as Plain appends one file's diff directly after
// another.
std::string RenderFileDiff(const se::FileDiff& d) {
  std::string s = fmt::format("--- {} ({})\n", Safe(d.Path), Safe(d.Op));
  if (d.Binary) return s + "  (binary or too large to diff)\n";
  std::string text = skilltransition::Neutralize(d.Diff, true);
  s += text;
  if (text.empty() || text.back() != '\n') s += "\n";
  return s;
}

// The keys "evaluation", "approval", "backup" and, inside the approval, "refused" are left out
// when unset, while the lists are written even when empty. After a commit "approval" is gone, as
// Commit resets it.
json::Value EvolutionPlanData::ToJSON() const {
  json::Object o;
  o.Append("schema", Schema);
  o.Append("action", Action);
  o.Append("status", Status);
  o.Append("candidateId", CandidateID);
  o.Append("personalKit", PersonalKit);
  o.Append("created", Created);
  o.Append("identity", Identity);
  o.Append("kind", Kind);
  o.Append("overlayDir", OverlayDir);
  if (Evaluation) o.Append("evaluation", Evaluation->ToJSON());
  json::Array diff;
  for (const se::FileDiff& d : Diff) diff.push_back(se::ToJSON(d));
  o.Append("diff", json::Value(std::move(diff)));
  json::Array perms;
  for (const se::PermissionChange& p : PermissionDelta)
    perms.push_back(json::Value(
        json::Object{{"path", p.Path}, {"key", p.Key}, {"before", p.Before}, {"after", p.After}}));
  o.Append("permissionDelta", json::Value(std::move(perms)));
  json::Array changes;
  for (const EvolutionChange& c : Changes)
    changes.push_back(json::Value(json::Object{{"path", c.Path}, {"action", c.Action}}));
  o.Append("changes", json::Value(std::move(changes)));
  if (Approval) {
    json::Object a;
    a.Append("required", StringList(Approval->Required));
    a.Append("planToken", Approval->PlanToken);
    if (!Approval->Refused.empty()) a.Append("refused", Approval->Refused);
    a.Append("reasons", StringList(Approval->Reasons));
    o.Append("approval", json::Value(std::move(a)));
  }
  if (!Backup.empty()) o.Append("backup", Backup);
  o.Append("next", StringList(Next));
  o.Append("sideEffects", SideEffects.ToJSON());
  return json::Value(std::move(o));
}

std::string EvolutionPlanData::Plain() const {
  std::string word;
  if (Status == "applied")
    word = "applied";
  else if (Status == "rolled_back")
    word = "rolled back";
  else if (Status == "preview")
    word = "would " + Action;
  io::StringWriter out;
  std::string s = fmt::format("{} {}: {} {} of {} in {}\n", word, Safe(CandidateID), Safe(Kind), Safe(OverlayDir),
                              Safe(Identity), Safe(PersonalKit));
  if (Created) s += fmt::format("  the personal kit {} is created\n", Safe(PersonalKit));
  (void)out.Write(s);
  // The head is already written out and s starts again, because WriteEvaluation writes straight to
  // out. Keeping the head in s would print it below the evaluation.
  s.clear();
  if (Evaluation) WriteEvaluation(out, *Evaluation);
  for (const se::PermissionChange& p : PermissionDelta)
    s += fmt::format("  permission {} {} changes; review it before you approve\n", Safe(p.Path), Safe(p.Key));
  for (const se::FileDiff& d : Diff) s += RenderFileDiff(d);
  // The folder on disk has no publisher part: "local/mine" is shown as
  // ZOLVANE_HOME/kits/personal/mine. The 6 is the length of "local/".
  std::string bare = PersonalKit.starts_with("local/") ? PersonalKit.substr(6) : PersonalKit;
  for (const EvolutionChange& c : Changes)
    s += fmt::format("  {:<6} ZOLVANE_HOME/kits/personal/{}/{}\n", Safe(c.Action), Safe(bare), Safe(c.Path));
  if (Approval) {
    // A refusal replaces the approval lines, so no approving command is offered beside it. With
    // neither a refusal nor required flags, as before Approve has run, nothing is printed.
    if (!Approval->Refused.empty()) {
      s += fmt::format("refused: {}\n", Safe(Approval->Refused));
    } else if (!Approval->Required.empty()) {
      for (const std::string& r : Approval->Reasons) s += fmt::format("  review: {}\n", Safe(r));
      s += fmt::format("approve with: {}\n", Safe(strutil::Join(Approval->Required, " ")));
    }
  }
  if (!Backup.empty()) s += fmt::format("snapshot {} taken before the change\n", Safe(Backup));
  for (const std::string& n : Next) s += fmt::format("next: {}\n", Safe(n));
  (void)out.Write(s);
  return out.str();
}

// ---- planning -------------------------------------------------------------

std::vector<std::string> ApplyReasons(bool handWritten, const std::string& dir, const se::Candidate& c,
                                      const se::Evaluation& e) {
  // Collects why a person has to look at the plan. An empty list means --yes is enough; one entry
  // is enough for Approve to ask for the plan token as well. The order here is the order in which
  // the preview shows them.
  std::vector<std::string> out;
  // Covers each verdict but "improved". For "blocked" and "regressed" Approve refuses the plan
  // before it gets to these reasons.
  if (e.Verdict != "improved")
    out.push_back(fmt::format("the evaluation verdict is {}: {}", e.Verdict, strutil::Join(e.Reasons, "; ")));
  if (c.Findings && !c.Findings->empty())
    out.push_back(fmt::format("the candidate has {} review finding(s)", c.Findings->size()));
  if (std::any_of(e.Security.begin(), e.Security.end(), [](const se::Check& k) { return k.Candidate == "review"; }))
    out.push_back("a security check needs review");
  if (c.Classification == "conflicting")
    out.push_back("the evidence conflicts across sessions; review the conflicts before replacing the skill");
  if (c.Confidence == "low") out.push_back("the evidence confidence is low");
  if (handWritten)
    out.push_back(fmt::format("the personal kit already holds {}, not written by an apply; the apply replaces it", dir));
  return out;
}

// Gives the candidate the fork's name when its own name is a reserved alias that the fork's
// identity may not use. In every other case, including a SKILL.md that is missing or cannot be
// renamed, the tree comes back as it was.
skilloverlay::Tree RenameForFork(const std::string& forkIdentity, const std::string& forkAlias,
                                 const skilloverlay::Tree& tree) {
  const std::string* md = tree.DataRef("SKILL.md");
  if (!md) return tree;
  const std::string name = personalkitengine::SkillName(*md);
  Error check = skilltree::CheckAlias(forkIdentity, name);
  // Acts on the reserved-alias error alone. No error means the name may stay, and an alias error
  // of another kind is not something a rename to the fork alias is meant to settle here.
  if (!check || skilltree::CodeOf(check) != skilltree::kCodeReservedAlias) return tree;
  personalkit::Renamed renamed = personalkit::RenameSkill(*md, forkAlias);
  if (!renamed.renamed) return tree;
  std::vector<skilloverlay::File> files;
  // The tree is rebuilt entry by entry with paths and modes kept, so SKILL.md's text is the only
  // difference. The modes matter because they are part of the tree digest that the plan is checked
  // against later.
  for (const skilltree::Entry& e : tree.entries()) {
    const std::string* data = tree.DataRef(e.Path);
    files.push_back({e.Path, e.Mode, e.Path == "SKILL.md" ? renamed.text : (data ? *data : std::string())});
  }
  auto rebuilt = skilloverlay::NewTree(files);
  return rebuilt.ok() ? *rebuilt : tree;
}

// Resolves a kit that exists only in memory by writing it to a folder and loading it from there as
// a kit. PlanEvolveApply uses it for the kit as it stands, to find the foundation below an
// overlay, and for the edited kit, as the proof.
Result<personalkit::Plan> ResolveKitFiles(const ctx::Context& ctx,
                                          const EvolveKits& kits,
                                          const personalkitengine::kitFiles& files) {
  ZV_ASSIGN_OR_RETURN(std::string dir, files.Materialize());
  // Removes the folder on every return below. It is declared before root, so root is destroyed
  // first and the view is closed before its folder goes. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  struct Cleanup {
    std::string Dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(Dir, ec);
    }
  } c{dir};
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<skilloverlay::DirView> root, skilloverlay::OpenDirView(dir));
  personalkit::Loaded loaded = personalkit::Load(*root);
  if (loaded.error) return loaded.error;
  // Runs before the foundation source is asked for, so a manifest with such a package is refused
  // without looking up any foundation.
  for (const personalkit::Extend& e : loaded.manifest.Extends)
    if (!e.Vendra.empty())
      return Coded(se::kCodeApplyRefused, fmt::format("local/{} extends the Vendra package {}; evolution does not "
                                                      "support Vendra foundations yet",
                                                      loaded.manifest.Name, e.Vendra));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<personalkit::FoundationSource> source, kits.ForManifest(ctx, loaded.manifest));
  return personalkit::Resolve(ctx, root.get(), *source, loaded.manifest,
                              personalkitengine::OverridesFor(loaded.manifest));
}

// Digests everything a reviewer's decision rests on: the candidate record, its evaluation, the
// kit's name, all of its present files and the changes planned. If any of these differs when the
// plan is built again, the token differs and an earlier approval no longer fits.
Result<std::string> EvolvePlanToken(const std::string& name,
                                    const personalkitengine::kitFiles& files,
                                    const std::vector<skillstore::Change>& changes,
                                    const se::Candidate& c, const se::Evaluation& e) {
  json::Object fs;
  // The " +x" suffix makes a change of the executable bit alone change the token, which a hash of
  // the bytes would miss.
  for (const auto& [path, data] : files.files)
    fs.Append(path, skillstate::SHA256Hex(data) + (IsExec(files, path) ? " +x" : ""));
  json::Object cs;
  // A change without content is a deletion and enters as "remove". The mask 0111 asks for any
  // execute bit: 0755 & 0111 is nonzero and adds " +x", while 0644 & 0111 is 0 and adds nothing.
  for (const skillstore::Change& ch : changes)
    cs.Append(ch.Path, ch.Content ? skillstate::SHA256Hex(*ch.Content) + ((ch.Perm & 0111) ? " +x" : "")
                                  : std::string("remove"));
  json::Value doc(json::Object{{"candidateId", c.CandidateID},
                               {"recordDigest", c.RecordDigest},
                               {"evaluationDigest", e.Digest},
                               {"personalKit", name},
                               {"files", json::Value(std::move(fs))},
                               {"changes", json::Value(std::move(cs))}});
  return skilloverlay::CanonicalDigest(doc);
}

// Reads the kit folder but does not edit it; all edits go to copies that only Commit writes. The
// checks run from cheap to costly: the candidate's state, the choice of kit, the manifest, the new
// files, and at the end the resolution of the whole edited kit.
Result<EvolveApplyPlan> PlanEvolveApply(const ctx::Context& ctx, const std::string& home,
                                        const EvolveKits& kits,
                                        const std::string& id, const std::string& into) {
  const std::string shortID = ShortCandidateID(id);
  ZV_ASSIGN_OR_RETURN(
      se::Recorded rec,
      se::LoadRecorded(ctx, home, id, RecordedBase(kits, home, id)));
  const se::Candidate& cand = rec.Candidate;
  if (auto [slot, ok] = se::ParseApplySlot(json::Encode(cand.Apply)); ok && slot.State == "applied")
    return Coded(se::kCodeApplyConflict,
                 fmt::format("candidate {} is applied in {}; roll it back first", id, slot.PersonalKit));
  {
    // Commit writes the rollback record before the kit files and the apply slot after them, so an
    // interrupted commit leaves a record but no "applied" slot. The slot test above cannot see
    // that; this one does. A record already rolled back, or a load that fails with
    // kCodeApplyConflict, lets planning go on; any other failure ends it.
    auto prior = se::LoadRollback(home, id);
    if (prior.ok()) {
      if (!prior->RolledBack)
        return Coded(se::kCodeApplyConflict,
                     fmt::format("an earlier apply of {} into local/{} is not rolled back (it may have been "
                                 "interrupted); run zv skills evolution rollback {} first",
                                 id, prior->PersonalKit, shortID));
    } else if (se::CodeOf(prior.error()) != se::kCodeApplyConflict) {
      return prior.error();
    }
  }
  ZV_ASSIGN_OR_RETURN(
      se::Evaluation ev,
      se::EvaluateRecorded(ctx, home, EvaluationCatalog(ctx, kits), rec));

  const std::string& priorKit = cand.Base.PriorPersonalKit;
  // A candidate recorded on top of a kit's overlay makes sense only in that kit, so naming another
  // one is a conflict. Naming the same kit is accepted.
  if (!priorKit.empty() && !into.empty() && into != priorKit)
    return Coded(se::kCodeApplyConflict,
                 fmt::format("the candidate stacks on the overlay of {}; apply it there, not into {}", priorKit, into));
  // The kit the candidate stacks on wins, then the one asked for, then "mine".
  const std::string name = !priorKit.empty() ? priorKit : (!into.empty() ? into : std::string("mine"));
  if (Error e = personalkit::ValidateName(name)) return skilltransition::ValidationError(e);

  ZV_ASSIGN_OR_RETURN(std::string root, personalkitengine::PersonalKitsRoot());
  EvolveApplyPlan plan;
  plan.Name = name;
  plan.KitDir = pathx::Join({root, name});
  plan.Evaluation = ev;
  // This one reading is the "before" for the whole plan: the changes, the token and the contents
  // saved for a rollback all come from it.
  ZV_ASSIGN_OR_RETURN(plan.Files, ReadKitOrEmpty(plan.KitDir));

  const std::string manifestPath(personalkit::kManifestFile);
  std::string manifest;
  bool created = false;
  // There are three cases: a manifest to edit, files without a manifest, and no files at all. The
  // middle one is refused, because creating a manifest there would turn unrelated files into a
  // kit.
  if (auto m = plan.Files.files.find(manifestPath); m != plan.Files.files.end()) {
    manifest = m->second;
  } else if (!plan.Files.files.empty()) {
    return skilltransition::NewVendraError(
        5, "not_found",
        Errorf("{}/{} has files but no {}", "ZOLVANE_HOME/kits/personal", name, manifestPath));
  } else {
    // The new manifest is made for the kit and version the candidate is based on. From here
    // created also tells the preview to announce a new kit.
    auto init = personalkit::InitManifest(name, rec.Base.Kit, rec.Base.Version);
    if (!init.ok()) return personalkitengine::MapKitError(init.error());
    manifest = *init;
    created = true;
  }

  const se::Base& base = rec.Base;
  skilloverlay::Tree target = rec.Tree;
  std::string identity = base.Identity;
  std::string kind;
  std::string dir;
  bool handWritten = false;
  std::map<std::string, std::string> newFiles;  // dir-relative path -> bytes
  std::map<std::string, bool> newExec;
  // True for a skill the personal kit itself declares: no version, a publisher part that is local,
  // and the base kit being the personal kit. Such a skill has no foundation to lay an overlay on,
  // so its own files are replaced.
  const bool local = base.Version.empty() && !base.PriorPersonalKit.empty() && base.PriorPersonalKit == base.Kit &&
                     base.Identity.starts_with(personalkit::kLocalPublisher);
  if (local) {
    std::string declared;
    if (!created) {
      personalkit::Parsed parsed = personalkit::Parse(manifest);
      // A skill declared without a folder lives in "skills/" plus its alias. If no declaration
      // matches, or the kit was only just created, declared stays empty and the apply stops below.
      for (const personalkit::LocalSkill& s : parsed.manifest.Skills)
        if (s.Identity == base.Identity) declared = s.Dir.empty() ? "skills/" + base.Alias : s.Dir;
    }
    if (declared.empty())
      return Coded(se::kCodeBaseChanged, fmt::format("{} no longer declares {}", name, base.Identity));
    while (declared.ends_with("/")) declared.pop_back();
    // The whole candidate is taken over, not a difference. By now declared has lost its trailing
    // slashes, so joining it with "/" and a path gives a single slash.
    for (const skilltree::Entry& e : target.entries()) {
      const std::string* data = target.DataRef(e.Path);
      newFiles[e.Path] = data ? *data : std::string();
      // The mode is part of the tree digest: a file that is executable in
      // the candidate must be executable in the kit, or the kit never
      // composes the candidate back.
      if (e.Mode == "100755") newExec[e.Path] = true;
    }
    kind = "local";
    dir = declared;
  } else {
    // The tree the new overlay is computed against. It is the candidate's base, unless that base
    // already contains an overlay of this kit; then it is replaced below.
    skilloverlay::Tree foundation = base.Tree;
    personalkit::Edited edited;
    if (base.Shared) {
      if (!base.Fork)
        return Coded(se::kCodeApplyConflict,
                     fmt::format("{} is shared and has no valid default fork alias; it cannot be applied", base.Identity));
      // The rename has to come before the diff, so that the new name becomes part of the fork's
      // overlay. The proof further down then compares with the renamed tree, not with the one
      // recorded.
      target = RenameForFork(base.Fork->Identity, base.Fork->Alias, target);
      personalkit::Extend ext{base.Kit, "", base.Version, ""};
      personalkit::Fork fork{base.Identity, base.Fork->Identity, base.Fork->Alias, "overlays/" + base.Fork->Alias};
      auto added = personalkit::AddFork(manifest, ext, fork);
      if (!added.ok()) return personalkitengine::MapKitError(added.error());
      edited = *added;
      kind = "fork";
      identity = base.Fork->Identity;
    } else {
      // The candidate was made on top of an overlay that this kit holds. That overlay's folder is
      // emptied below, so the new one must carry the earlier changes as well as the new ones.
      // Diffing against the tree beneath the old overlay achieves this; diffing against base.Tree
      // would lose the earlier changes.
      if (!cand.Base.PriorOverlayDigest.empty()) {
        ZV_ASSIGN_OR_RETURN(personalkit::Plan current, ResolveKitFiles(ctx, kits, plan.Files));
        const personalkit::Inputs* in = current.Inputs(base.Identity);
        if (!in) return Coded(se::kCodeBaseChanged, fmt::format("{} no longer overlays {}", name, base.Identity));
        foundation = in->Base;
      }
      personalkit::Extend ext{base.Kit, "", base.Version, ""};
      auto added = personalkit::AddOverlay(manifest, base.Identity, "overlays/" + base.Alias, ext);
      if (!added.ok()) return personalkitengine::MapKitError(added.error());
      edited = *added;
      kind = "overlay";
    }
    manifest = edited.bytes;
    // The folder comes from the manifest edit rather than from the path passed in, so files go
    // where the edited manifest points.
    dir = edited.dir;
    while (dir.ends_with("/")) dir.pop_back();
    // An overlay is a difference and gives the candidate only on the foundation it was computed
    // for. If the foundation has moved since the recording, the apply stops instead of mixing the
    // two.
    if (foundation.Digest() != cand.Base.FoundationTreeDigest)
      return Coded(se::kCodeBaseChanged,
                   fmt::format("the foundation of {} in {} is not the one candidate {} was recorded on", identity, name,
                               id));
    // Despite its name, valid holds an error: when it is set, the diff failed and it is returned.
    auto [overlay, valid] = skilloverlay::Diff(foundation, target);
    if (valid) return valid;
    ZV_ASSIGN_OR_RETURN(newFiles, skilloverlay::Layout(overlay, foundation));
    // Asked only when the candidate does not stack on a personal kit; otherwise files in the
    // folder are expected. The slash in the prefix keeps "overlays/foo" from matching
    // "overlays/foobar/SKILL.md".
    if (cand.Base.PriorPersonalKit.empty()) {
      const std::string prefix = dir + "/";
      handWritten = std::any_of(plan.Files.files.begin(), plan.Files.files.end(),
                                [&](const auto& f) { return f.first.starts_with(prefix); });
    }
  }

  personalkitengine::kitFiles next = plan.Files.Clone();
  next.files[manifestPath] = manifest;
  // The folder is emptied before the new files go in. Otherwise a file that the candidate no
  // longer has would stay behind and be composed into the skill.
  next.RemoveTree(dir);
  for (const auto& [path, data] : newFiles) {
    const std::string full = dir + "/" + path;
    next.files[full] = data;
    if (newExec.count(path)) next.exec[full] = true;
  }
  // newExec is filled only for a local skill, where the candidate's modes decide alone. For
  // overlays and forks the bits have to come from the kit's earlier files, which is why the old
  // set is passed in.
  if (kind != "local") next.KeepExecOfUnchanged(plan.Files, dir);
  if (Error e = next.CheckSize()) return e;

  // The proof: the edited kit is resolved as a whole, and the skill it yields must have the
  // candidate's digest. This catches what the edit alone cannot show, such as another overlay or a
  // pin that also affects the skill. For a fork, the identity looked up is the fork's.
  ZV_ASSIGN_OR_RETURN(personalkit::Plan proof, ResolveKitFiles(ctx, kits, next));
  const personalkit::Inputs* in = proof.Inputs(identity);
  if (!in || in->Composition.Digest() != target.Digest())
    return Coded(se::kCodeApplyConflict,
                 fmt::format("{} would not compose the candidate for {}; another overlay, fork or pin of the personal "
                             "kit changes it",
                             name, identity));

  // next is moved from here, so it must not be read any more; the changes and the token are
  // computed from plan.Edited.
  plan.Edited = std::move(next);
  plan.Changes = personalkitengine::FileChanges(plan.Files, plan.Edited);
  ZV_ASSIGN_OR_RETURN(std::string token, EvolvePlanToken(name, plan.Files, plan.Changes, cand, ev));
  plan.Reasons = ApplyReasons(handWritten, dir, cand, ev);
  // The skill became shared after the candidate was recorded, so the user would get a fork where
  // an overlay was expected. As a reason it forces a review with the plan token. The test of
  // base.Fork is needed because the local branch does not check it.
  if (base.Shared && !cand.Skill.Shared && base.Fork)
    plan.Reasons.push_back(fmt::format(
        "{} is shared now (core-authored, shipped by more than one kit, or installed by another kit as {}), and "
        "candidate {} was recorded as an overlay of it; the apply forks it as {} instead, as a shared skill is never "
        "overlaid",
        cand.Skill.Identity, cand.Skill.Alias, shortID, base.Fork->Identity));

  EvolutionPlanData& d = plan.Data;
  d.CandidateID = id;
  d.PersonalKit = "local/" + name;
  d.Created = created;
  d.Identity = identity;
  d.Kind = kind;
  d.OverlayDir = dir;
  d.Evaluation = ev;
  if (cand.Diff) d.Diff = *cand.Diff;
  d.PermissionDelta = ev.PermissionDelta;
  // No content means the file is deleted, ExpectAbsent that it must not exist yet, and the rest
  // overwrite an existing file.
  for (const skillstore::Change& c : plan.Changes)
    d.Changes.push_back({c.Path, !c.Content ? "remove" : (c.ExpectAbsent ? "create" : "write")});
  // Only the token is known here; Approve fills in the flags, the refusal and the reasons. Approve
  // and CheckPlanToken dereference this value without a test, so it has to be set on each plan
  // returned.
  d.Approval = EvolutionApproval{{}, token, "", {}};
  return plan;
}

// ---- approval -------------------------------------------------------------

void EvolveApplyPlan::Approve() {
  // Meant to run once per plan, since it appends to Required and a second call would list --yes
  // twice.
  EvolutionApproval& a = *Data.Approval;
  // These two verdicts cannot be approved with any flag. Required and Next stay as they were, so
  // the preview suggests no command for going on.
  if (Evaluation.Verdict == "blocked" || Evaluation.Verdict == "regressed") {
    a.Refused = fmt::format("the evaluation verdict is {}: {}", Evaluation.Verdict, strutil::Join(Evaluation.Reasons, "; "));
    return;
  }
  a.Required.push_back("--yes");
  if (!Reasons.empty()) {
    a.Required.push_back("--plan " + a.PlanToken);
    a.Reasons = Reasons;
  }
  // Spells out the command to run next, for example "zv skills evolution apply 0123456789ab
  // --yes", followed by "--plan" and the token when there are reasons.
  Data.Next = {"zv skills evolution apply " + ShortCandidateID(Data.CandidateID) + " " +
               strutil::Join(a.Required, " ")};
}

Error EvolveApplyPlan::CheckPlanToken(std::string_view given, const std::string& previewCmd) const {
  // Without reasons there is nothing to review, and a token that was passed anyway is ignored,
  // even if it does not match.
  if (Reasons.empty()) return {};
  const std::string& token = Data.Approval->PlanToken;
  if (given == token) return {};
  // A wrong token and a missing one get different codes. After a wrong one the user is sent back
  // to the preview, because what they reviewed may no longer be what would be applied.
  if (!given.empty())
    return se::MakeErrorWithSteps(
        se::kCodePlanStale,
        fmt::format("the --plan token is not the token of the current preview: it is mistyped, or the candidate, its "
                    "evaluation or local/{} changed since it was previewed (another apply into it does); preview "
                    "again with {}, review it and pass its plan token",
                    Name, previewCmd),
        {previewCmd});
  // The reasons shown are the copies that Approve puts into the approval data; without that call
  // the parentheses would be empty.
  return se::MakeErrorWithSteps(
      se::kCodeApprovalRequired,
      fmt::format("the apply needs review ({}); pass --plan with the token of the preview you reviewed",
                  strutil::Join(Data.Approval->Reasons, "; ")),
      {previewCmd, previewCmd + " --yes --plan " + token});
}

// Decided at compile time. Every system but Windows reports "linux", which here merely selects
// POSIX quoting.
std::string_view HintOS() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

bool HintSafeRune(std::string_view os, char32_t c) {
  // Has to come first: the cast to char below is only exact for values under 0x80.
  if (c >= 0x80) return false;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (std::string_view("-_./:=+").find(static_cast<char>(c)) != std::string_view::npos) return true;
  // A backslash separates folders on Windows but is an escape in a POSIX shell. So C:\kits stays
  // bare in the one and is quoted in the other.
  return os == "windows" && c == '\\';
}

std::string QuoteHintArgFor(std::string_view os, std::string_view arg) {
  // A byte that is not ASCII belongs to a longer character, which is never
  // safe; testing byte by byte gives the same answer.
  bool safe = !arg.empty();
  // An empty argument starts out as not safe and skips this loop, so it is quoted and still counts
  // as an argument on the command line.
  for (unsigned char b : arg)
    if (!HintSafeRune(os, b)) {
      safe = false;
      break;
    }
  if (safe) return std::string(arg);
  // Nothing can be escaped inside POSIX single quotes, so each one closes the string, adds a quote
  // in double quotes and opens it again: it's becomes 'it'"'"'s'.
  if (os != "windows") return "'" + strutil::ReplaceAll(arg, "'", "'\"'\"'") + "'";
  std::string s = strutil::ReplaceAll(arg, "\"", "\"\"");
  if (!s.empty() && s.back() == '\\') s += '\\';
  return "\"" + s + "\"";
}

// Builds the command without approval flags, since CheckPlanToken appends --yes and --plan to the
// preview command it is given.
std::string EvolveApplyPreviewCmd(std::string_view prefix, std::string_view id, std::string_view into,
                                  std::string_view kitsDir) {
  std::string s = std::string(prefix) + " " + ShortCandidateID(id);
  if (!into.empty()) s += " --into " + std::string(into);
  // Quoted for the shell of the running system: the command is pasted
  // there, and a POSIX shell reads "$", backquotes and quotes inside the
  // Windows form.
  if (!kitsDir.empty()) s += " --kits-dir " + QuoteHintArgFor(HintOS(), kitsDir);
  return s;
}

// ---- commit ---------------------------------------------------------------

RollbackStateOf RollbackState(const personalkitengine::kitFiles& files,
                              const se::RollbackChange& c) {
  // Tells whether one file is now as the apply left it, as it was before, or neither. For a file
  // the apply created, a matching hash gives AtAfter, a missing file gives AtBefore, and a file
  // edited since gives neither. The executable bit counts as much as the bytes.
  auto it = files.files.find(c.Path);
  const bool present = it != files.files.end();
  RollbackStateOf s;
  if (c.AfterAbsent)
    s.AtAfter = !present;
  else
    s.AtAfter = present && skillstate::SHA256Hex(it->second) == c.AfterSha256 && IsExec(files, c.Path) == c.AfterExecutable;
  // The earlier state is compared byte for byte, because the record keeps the full old contents
  // for restoring them; of the new state it keeps only a hash.
  if (c.BeforeAbsent)
    s.AtBefore = !present;
  else
    s.AtBefore = present && it->second == c.Before && IsExec(files, c.Path) == c.BeforeExecutable;
  return s;
}

bool FeatureOn(std::string_view flag) {
  const featureflags::Flag* f = featureflags::Find(flag);
  // Tested before the null check, so this flag is answered by the kit engine even if the lookup
  // found nothing. Other unknown flags are off.
  if (flag == "skill_overlays") return personalkitengine::SkillOverlaysEnabled();
  if (!f) return false;
  if (flag == "vendra") return skillstore::FeatureEnabled(*f);
  // For the remaining flags only an explicit setting counts; a flag that is merely on by default
  // is reported as off.
  featureflags::ExplicitState st = f->Explicit();
  return st.is_explicit && st.on;
}

std::string KitHint(const std::string& command, const std::string& note, const std::vector<std::string>& flags) {
  std::vector<std::string> needs;
  for (const std::string& name : flags) {
    if (FeatureOn(name)) continue;
    const featureflags::Flag* f = featureflags::Find(name);
    const std::string env = f ? f->Env : std::string();
    // The held case comes first because a rolled-back home overrides the preference, so advising
    // the user to set it would not help. Next comes the flag's own hint, and the general advice is
    // the fallback.
    std::string hint;
    if (f && skillstore::PrefHeld(*f))
      hint = fmt::format("this Zolvane home was rolled back to v2, which overrides {}; run `zv update --ssot`, or set "
                         "{}=1",
                         "features." + name, env);
    else if (f && !f->OptOutHint().empty())
      hint = f->OptOutHint();
    else
      hint = fmt::format("set {}=1 or run `zv config prefs set {} true`", env, "features." + name);
    needs.push_back(name + ": " + hint);
  }
  // The note follows a "#", so the line can be pasted into a POSIX shell as it is. With two flags
  // off it ends in "; needs", the first name and hint, "and", then the second.
  std::string line = command + "   # " + note;
  if (!needs.empty()) line += "; needs " + strutil::Join(needs, " and ");
  return line;
}

// Cleans up after a failed commit: the rollback record is given up if none of the apply's files
// reached the kit. Otherwise it stays, because it is what a rollback needs, and the error names
// the command to run.
Error ReleaseUnwritten(const ctx::Context& ctx, const std::string& home, const std::string& kitDir,
                       const se::RollbackRecord& built) {
  // The lock is taken before the kit is read and kept until the return, so another holder of it
  // cannot write between the comparison and the release. The call below uses held.ctx, the context
  // that belongs to the lock.
  ZV_ASSIGN_OR_RETURN(skilltransition::HeldVendraLock held,
                      skilltransition::AcquireVendraLock(ctx, home));
  struct Releaser {
    std::function<void()> Fn;
    ~Releaser() { Fn(); }
  } release{held.release};
  ZV_ASSIGN_OR_RETURN(personalkitengine::kitFiles now, ReadKitOrEmpty(kitDir));
  // A file in its "after" state counts as written by the apply.
  auto released = se::ReleaseUnwritten(held.ctx, home, built, [&](const se::RollbackChange& c) {
    return RollbackState(now, c).AtAfter;
  });
  if (!released.ok()) return released.error();
  if (!*released)
    return Errorf("a file of the apply was written; run zv skills evolution rollback {}",
                  ShortCandidateID(built.CandidateID));
  return {};
}

// Carries out the plan as computed, without planning again. An error before the kit files are
// written leaves the kit as it was; a later one leaves the changed files with a pending rollback
// record, which makes the next PlanEvolveApply ask for a rollback.
Error EvolveApplyPlan::Commit(const ctx::Context& ctx, const std::string& home,
                              const std::function<void(const std::string&)>& warn) {
  const std::string id = Data.CandidateID;
  const std::string shortID = ShortCandidateID(id);
  se::RollbackRecord rec;
  rec.CandidateID = id;
  rec.PersonalKit = Name;
  rec.Identity = Data.Identity;
  rec.Kind = Data.Kind;
  rec.OverlayDir = Data.OverlayDir;
  // The old state is taken from the files read while planning and the new one from the edited set.
  // Absence is stored as a flag of its own, so an empty file and a missing one stay distinct.
  for (const skillstore::Change& c : Changes) {
    se::RollbackChange r;
    r.Path = c.Path;
    if (auto it = Files.files.find(c.Path); it != Files.files.end()) {
      r.Before = it->second;
      r.BeforeExecutable = IsExec(Files, c.Path);
    } else {
      r.BeforeAbsent = true;
    }
    if (auto it = Edited.files.find(c.Path); it != Edited.files.end()) {
      r.AfterSha256 = skillstate::SHA256Hex(it->second);
      r.AfterExecutable = IsExec(Edited, c.Path);
    } else {
      r.AfterAbsent = true;
    }
    rec.Changes.push_back(std::move(r));
  }
  // Must come before the kit files: if the process stopped after writing them without this record,
  // the old contents could not be restored from it.
  if (Error e = se::WriteRollback(ctx, home, true, rec)) return e;

  // If the write fails, the record is released when possible. A failed release is only a warning,
  // so the caller still gets the error that caused it.
  auto snapshot = personalkitengine::CommitKitFiles(ctx, Name, KitDir, Changes, warn, nullptr);
  if (!snapshot.ok()) {
    if (Error rel = ReleaseUnwritten(ctx, home, KitDir, rec))
      warn(fmt::format("the rollback record of {} stays pending: {}", shortID, rel.Message()));
    return snapshot.error();
  }

  ZV_TRY_STATUS(fault::Hit("skillscmd.evolve-apply.before-slots"));
  auto slot = se::EvaluationSlot(Evaluation);
  if (!slot.ok()) return Coded(se::kCodeInvalidRequest, "encode the evaluation: " + slot.error().Message());
  // The function ignores the slot's present value and puts in the evaluation this apply was
  // approved with.
  ZV_TRY_STATUS(se::UpdateSlot(ctx, home, id, se::kSlotEvaluation,
                               [bytes = *slot](std::string) -> Result<std::string> { return bytes; }));
  se::ApplySlot applied;
  applied.State = "applied";
  applied.PersonalKit = "local/" + Name;
  applied.Identity = Data.Identity;
  applied.Kind = Data.Kind;
  applied.OverlayDir = Data.OverlayDir;
  applied.EvaluationDigest = Evaluation.Digest;
  applied.Verdict = Evaluation.Verdict;
  applied.Changes = static_cast<int64_t>(Changes.size());
  applied.Backup = *snapshot;
  // Last of the stored steps, so "applied" appears only once the files and the evaluation are in
  // place.
  ZV_TRY_STATUS(se::UpdateApplySlot(ctx, home, id, applied));

  Data.Status = "applied";
  Data.Backup = *snapshot;
  // The token belongs to the state before the change. Dropping the approval also removes it from
  // both Plain and ToJSON.
  Data.Approval.reset();
  Data.SideEffects = se::SideEffects{};
  Data.SideEffects.FilesWritten = static_cast<int64_t>(Changes.size()) + 2;
  // An apply whose files already match has no changes; it is still recorded as applied, but
  // reports the skill as unchanged.
  Data.SideEffects.SkillChanged = !Changes.empty();
  Data.Next = {
      KitHint("zv skills kit apply " + Name + " --dry-run", "preview projecting the personal kit into your runtimes",
              {"skill_overlays"}),
      "zv skills evolution rollback " + shortID + "   # undo this apply",
      KitHint("zv skills kit publish " + Name + " --private", "optional; never automatic, uploads no session content",
              {"skill_overlays", "vendra"}),
  };
  return {};
}

// Collects the text in s and writes it in one go at the end. The texts taken from the evaluation
// pass through Safe, as they are bound for a terminal.
void WriteEvaluation(io::Writer& out, const skillevolve::Evaluation& e) {
  std::string s;
  s += fmt::format("  evaluation {} ({}, {} router): {}\n", Safe(e.Verdict), Safe(e.Method), Safe(e.Router),
                   Safe(strutil::Join(e.Reasons, "; ")));
  s += fmt::format(
      "    tasks: {} routing, {} coverage, {} tautological, {} effective; held out {} routing, {} coverage (min {} of "
      "a kind)\n",
      e.Tasks.Routing, e.Tasks.Coverage, e.Tasks.Tautological, e.Tasks.Effective, e.Tasks.HoldoutRouting,
      e.Tasks.HoldoutCoverage, e.Tasks.Min);
  auto variants = [&](const char* label, const std::vector<skillevolve::Variant>& vs) {
    for (const skillevolve::Variant& v : vs)
      s += fmt::format("    {:<8} {:<9} routed to the skill {}, clarify {}, other {}, none {}; coverage {} permille\n",
                       label, Safe(v.Name), v.RoutingHits, v.RoutingClarify, v.RoutingOther, v.RoutingNone,
                       v.CoveragePermille);
  };
  variants("all", e.Variants);
  variants("held-out", e.Holdout);
  s += fmt::format("    negative controls: {}, captured by base {}, by candidate {}\n", e.NegativeControls.Controls,
                   e.NegativeControls.BaselineCaptured, e.NegativeControls.CandidateCaptured);
  auto checks = [&](const std::vector<skillevolve::Check>& cs) {
    for (const skillevolve::Check& c : cs) {
      // Hides a check only when the candidate passes and the base did not fail. A pass after a
      // failing base is shown as an improvement, and any other candidate result is shown whatever
      // the base did.
      if (c.Candidate == "pass" && c.Baseline != "fail") continue;
      s += fmt::format("    check {}: base {}, candidate {} {}\n", Safe(c.ID),
                       c.Baseline.empty() ? "-" : Safe(c.Baseline), Safe(c.Candidate), Safe(c.Detail));
    }
  };
  checks(e.Functional);
  checks(e.Security);
  // Quoted so that an empty value, such as a permission that was not set before, remains visible
  // beside the arrow.
  for (const skillevolve::PermissionChange& p : e.PermissionDelta)
    s += fmt::format("    permission {} {}: {} -> {}\n", Safe(p.Path), Safe(p.Key), strutil::Quote(Safe(p.Before)),
                     strutil::Quote(Safe(p.After)));
  (void)out.Write(s);
}

// Sorts errors by origin: evolution codes and a corrupt store go to ImproveError, an error that
// already is a Vendra error passes unchanged, and the rest are treated as kit errors. The code is
// looked at first, so an evolution error does not reach the kit mapping.
Error EvolveFail(const Error& err) {
  const std::string code = se::CodeOf(err);
  if (code.starts_with("evolve.") || code == se::kCodeStoreCorrupt) return ImproveError(err);
  if (skilltransition::AsVendraError(err)) return err;
  return personalkitengine::MapKitError(err);
}

}  // namespace zv::skillevolution

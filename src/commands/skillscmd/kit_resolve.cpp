// `skills kit resolve`: the user's answer to the review findings a pending
// rebase reports at one path of one skill. The decision is recorded in
// resolutions.json, the choice's edits (overlay files, a fork entry, pin
// snapshots) are made in memory, the rebase is previewed again over the
// edited files, and everything is committed in one store transaction bound
// to the bytes that were read. Nothing is projected or rebased.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/kit_cmds.h"
#include "commands/skillscmd/kit_env.h"
#include "commands/skillscmd/kit_mutate.h"
#include "core/personalkit/edit.h"
#include "core/personalkit/errors.h"
#include "core/personalkit/pins.h"
#include "core/personalkit/records.h"
#include "core/skilloverlay/apply.h"
#include "core/skilloverlay/patch.h"
#include "core/skilloverlay/surface.h"
#include "install/skillstate/document.h"
#include "install/skilltree/identity.h"
#include "install/skilltree/path.h"
#include "kits/personalkitengine/personalkitengine.h"
#include "kits/skilltransition/skilltransition.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::skillscmd {
namespace {

using cmdtree::Command;
using skilloverlay::Finding;

// EditFor matches these strings verbatim, and its last branch runs ForkEdit without a test of its
// own. A choice added here without a branch there would therefore fork the overlay.
const std::vector<std::string> kChoices = {"keep-old", "use-upstream", "edit-overlay", "fork"};

struct KitResolveRequest {
  std::string name, path, choice, skill, alias, from, to, toKitsDir, planToken;
  bool yes = false, dryRun = false;
};

// Holds the result of a dry run and of a commit alike. planToken belongs to the rebase the user
// answered, while nextPlanToken, status and unresolved come from the preview over the edited
// files. backup stays empty on a dry run.
struct KitResolveData {
  bool dryRun = false;
  std::string personalKit, kit, fromVersion, toVersion, identity, path, choice, planToken;
  bool requiresYes = false;
  std::vector<personalkit::ResolutionRecord> records;
  std::vector<std::pair<std::string, std::string>> changes;  // path, "write" or "remove"
  std::string backup, status, nextPlanToken;
  std::vector<Finding> unresolved;
};

class KitResolveVM : public render::ViewModel {
 public:
  explicit KitResolveVM(KitResolveData d) : d_(std::move(d)) {}
  Result<json::Value> ToJSON() const override {
    json::Array records, changes;
    for (const personalkit::ResolutionRecord& r : d_.records) records.push_back(personalkit::ToJSON(r));
    for (const auto& [path, change] : d_.changes) changes.push_back(json::Object{{"path", path}, {"change", change}});
    json::Object o{{"dryRun", d_.dryRun},       {"personalKit", d_.personalKit}, {"kit", d_.kit},
                   {"fromVersion", d_.fromVersion}, {"toVersion", d_.toVersion},   {"identity", d_.identity},
                   {"path", d_.path},           {"choice", d_.choice},         {"planToken", d_.planToken},
                   {"requiresYes", d_.requiresYes}, {"records", json::Value(std::move(records))},
                   {"changes", json::Value(std::move(changes))}};
    if (!d_.backup.empty()) o.Set("backup", d_.backup);
    o.Set("status", d_.status);
    o.Set("nextPlanToken", d_.nextPlanToken);
    o.Set("unresolved", skilloverlay::ToJSON(d_.unresolved));
    return render::WrapJSON("skills.kit.resolve", json::Value(std::move(o))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text()); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return out.Write(Text()); }
  std::string Text() const {
    std::string s =
        fmt::format("{}  {} {} -> {}  {} {}: {}{}\n", d_.personalKit, d_.kit, d_.fromVersion,
                    d_.toVersion, d_.identity, skilltransition::Neutralize(d_.path, false),
                    d_.choice, d_.dryRun ? "  [dry run]" : "");
    for (const auto& [path, change] : d_.changes)
      s += fmt::format("  {} {}\n", change, skilltransition::Neutralize(path, false));
    for (const personalkit::ResolutionRecord& r : d_.records)
      s += fmt::format("  record {} {} {} {}\n", r.Category, r.Identity,
                       skilltransition::Neutralize(r.Path, false), r.Choice);
    if (!d_.backup.empty()) s += fmt::format("  backup {}\n", d_.backup);
    s += fmt::format("  next rebase: {}, {} unresolved, plan token {}\n", d_.status, d_.unresolved.size(),
                     d_.nextPlanToken);
    return s;
  }

 private:
  KitResolveData d_;
};

// Rejects a bad request before ResolveFinding reads the kit. Later code relies on it: the name is
// joined to the kits root, and the path is glued into overlay file names such as
// <dir>/files/<path>, without another look at either.
Error check(const KitResolveRequest& r) {  // NOLINT(readability-identifier-naming)
  ZV_TRY_STATUS(personalkitengine::CheckKitName(r.name));
  if (std::find(kChoices.begin(), kChoices.end(), r.choice) == kChoices.end())
    return skilltransition::ValidationErrorf("--choice must be one of {}",
                                             strutil::Join(kChoices, ", "));
  if (r.path.empty()) return skilltransition::ValidationErrorf("--path is required");
  if (Error e = skilltree::ValidatePath(r.path))
    return skilltransition::ValidationErrorf("--path: {}", e.Message());
  // True when --from and the choice disagree. With fork and no --from both sides are true and the
  // request passes; fork with a --from gives false against true and is refused, as is edit-overlay
  // without one.
  if (r.from.empty() != (r.choice != "edit-overlay"))
    return skilltransition::ValidationErrorf(
        "--from names the draft overlay of an edit-overlay choice, and only of one");
  if (!r.alias.empty() && r.choice != "fork")
    return skilltransition::ValidationErrorf("--alias is only for a fork choice");
  if (!r.skill.empty())
    if (Error e = skilltree::ValidateIdentity(r.skill))
      return skilltransition::ValidationErrorf("--skill: {}", e.Message());
  return {};
}

// An explicit --to wins; otherwise the kit's conflict report names the target. A report that is
// absent, does not decode or lacks either field ends in the same request to pass --to.
Result<std::pair<std::string, std::string>> TargetOf(const KitResolveRequest& r) {
  if (!r.to.empty()) {
    const size_t at = r.to.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == r.to.size())
      return skilltransition::ValidationErrorf("--to must be <kit>@<version>, got {}",
                                               strutil::Quote(r.to));
    return std::pair{r.to.substr(0, at), r.to.substr(at + 1)};
  }
  ZV_ASSIGN_OR_RETURN(skilltransition::VendraEnv venv, skilltransition::NewVendraEnv());
  ZV_ASSIGN_OR_RETURN(
      std::optional<std::string> bytes,
      skillstate::ReadFile(venv.home, personalkitengine::ConflictReportRel(r.name), 16777216));
  if (bytes) {
    auto doc = json::Decode(*bytes);
    if (doc.ok() && !doc->GetString("kit").empty() && !doc->GetString("toVersion").empty())
      return std::pair{doc->GetString("kit"), doc->GetString("toVersion")};
  }
  return skilltransition::ValidationErrorf(
      "pass --to <kit>@<version>: no conflict report of local/{} names the rebase", r.name);
}

struct Previewed {
  personalkit::Plan plan;
  personalkit::RebasePlan rebase;
};

// Formerly preview.
Result<Previewed> Preview(const KitEnv& env, const personalkitengine::kitFiles& files,
                          const std::string& kit, const std::string& version,
                          const std::string& toKitsDir) {
  // Writes the in-memory files to a directory first, since loading and resolving go through a
  // directory view. The kit as read, the edited kit and the edited kit with its final records all
  // pass through here, so their results can be compared without the edits reaching the kit's own
  // directory.
  ZV_ASSIGN_OR_RETURN(std::string dir, files.Materialize());
  // Removes the directory on error returns too. It is declared before root, so the view is
  // destroyed first and the directory after it. A failed removal is ignored through ec, as a
  // destructor cannot return an error.
  struct cleanup {
    std::string dir;
    ~cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } c{dir};
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<skilloverlay::DirView> root, skilloverlay::OpenDirView(dir));
  personalkit::Loaded loaded = personalkit::Load(*root);
  if (loaded.error) return loaded.error;
  ZV_ASSIGN_OR_RETURN(personalkitengine::KitFoundations f, env.LoadFoundations(env.kitsDir, loaded.manifest));
  ZV_ASSIGN_OR_RETURN(personalkit::Plan plan,
                      personalkit::Resolve(env.ctx, root.get(), *f.source, loaded.manifest,
                                           personalkitengine::OverridesFor(loaded.manifest)));
  std::string releaseDigest;
  ZV_ASSIGN_OR_RETURN(personalkitengine::KitFoundations target,
                      personalkitengine::RebaseTarget(env, kit, version, toKitsDir, loaded.manifest, &releaseDigest));
  ZV_ASSIGN_OR_RETURN(personalkit::RebasePlan rebase,
                      personalkit::RebasePreview(env.ctx, *target.source, kit, version, plan));
  return Previewed{std::move(plan), std::move(rebase)};
}

// Findings already answered by a record are included, so a decision can be made again and, in the
// check after an edit, a record cannot hide a finding that is still there. Categories starting
// with clean. are left out, and an empty skill matches every identity.
std::vector<Finding> FindingsAt(const std::string& skill, const std::string& path,
                                const personalkit::RebasePlan& r) {
  std::vector<Finding> all = r.Findings;
  for (const personalkit::ResolvedFinding& f : r.Resolved) all.push_back(f.Finding);
  std::vector<Finding> out;
  for (const Finding& f : all)
    if (f.Path == path && !f.Category.starts_with("clean.") && (skill.empty() || f.Identity == skill))
      out.push_back(f);
  std::stable_sort(out.begin(), out.end(), skilloverlay::CompareFinding);
  return out;
}

// The pointer leads into r, so r must outlive it and stay unchanged. Null means the identity has
// no entry in the rebase.
const personalkit::PackageRebase* EntryOf(const personalkit::RebasePlan& r, const std::string& identity) {
  for (const personalkit::PackageRebase& p : r.Packages)
    if (p.Identity == identity) return &p;
  return nullptr;
}

const personalkit::Package* PackageOf(const personalkit::Plan& plan, const std::string& identity) {
  for (const personalkit::Package& p : plan.Packages)
    if (p.Identity == identity) return &p;
  return nullptr;
}

Error OverlayConflict(const std::string& detail) {
  return skilltransition::NewVendraError(
      6, "conflict", skilltransition::NewLifecycleError("overlay.conflict", detail));
}

// What a choice did to the files, still in memory. identity is the one the records will name: the
// skill itself, or the new @local/ identity after a fork, and fork is set in that case only.
struct edited {
  personalkitengine::kitFiles files;  // NOLINT(readability-identifier-naming)
  std::string identity;
  std::optional<skilloverlay::ProposedFork> fork;
};

Result<edited> ForkEdit(const personalkitengine::kitFiles& read, personalkitengine::kitFiles copy,
                        const personalkit::Package& pkg, const personalkit::Plan& plan,
                        const KitResolveRequest& r) {
  if (pkg.Kind != "overlay")
    return skilltransition::ValidationErrorf(
        "{} is a {} package; only an overlay can be forked here", pkg.Identity, pkg.Kind);
  std::string alias = r.alias;
  // Without --alias the prefixes zv- and zv: are stripped in turn, so zv-review becomes review. An
  // alias such as review has nothing to strip, so the fork would share it with its source, and the
  // run asks for --alias instead.
  if (alias.empty()) {
    alias = pkg.Alias;
    if (alias.starts_with("zv-")) alias = alias.substr(3);
    if (alias.starts_with("zv:")) alias = alias.substr(3);
    if (alias == pkg.Alias)
      return skilltransition::ValidationErrorf(
          "the default fork alias of {} is its own alias {}; pass --alias", pkg.Identity, alias);
  }
  skilloverlay::ProposedFork fork{"@local/" + alias, alias};
  if (Error e = personalkit::CheckForkTarget(fork.Identity, fork.Alias))
    return skilltransition::ValidationError(e);
  auto moved = personalkit::ForkOverlay(copy.files["personal-kit.yaml"], pkg.Identity, fork.Identity, fork.Alias);
  if (!moved.ok()) return personalkitengine::MapKitError(moved.error());
  copy.files["personal-kit.yaml"] = moved->bytes;
  const personalkit::Inputs* in = plan.Inputs(pkg.Identity);
  if (in != nullptr) {
    if (const std::string* md = in->Composition.DataRef("SKILL.md")) {
      const std::string name = personalkitengine::SkillName(*md);
      Error reserved = skilltree::CheckAlias(fork.Identity, name);
      personalkit::Renamed renamed = personalkit::RenameSkill(*md, alias);
      // The name in SKILL.md changes only when CheckAlias reports it as reserved and RenameSkill
      // did rewrite the text. A skill without inputs or without a composed SKILL.md skips this
      // step, and the fork stays as ForkOverlay made it.
      if (reserved && skilltree::CodeOf(reserved) == "identity.reserved_alias" && renamed.renamed) {
        const std::string dir = moved->dir;
        // An overlay that carries the whole SKILL.md gets the renamed text in place. Otherwise the
        // old patch gives way to a diff from the base to the composed and renamed text, which
        // still holds the overlay's earlier edits. When no usable diff comes out, the full text is
        // stored, so the rename is not lost.
        if (copy.files.count(dir + "/files/SKILL.md")) {
          copy.files[dir + "/files/SKILL.md"] = renamed.text;
        } else {
          copy.Remove(dir + "/patches/SKILL.md.diff");
          const std::string* base = in->Base.DataRef("SKILL.md");
          auto [patch, ok] = skilloverlay::UnifiedDiff(base == nullptr ? "" : *base, renamed.text);
          if (ok && !patch.empty())
            copy.files[dir + "/patches/SKILL.md.diff"] = patch;
          else
            copy.files[dir + "/files/SKILL.md"] = renamed.text;
        }
      }
    }
  }
  (void)read;
  return edited{std::move(copy), fork.Identity, fork};
}

// Turns the choice into file edits on a clone. read must stay untouched, because ResolveFinding
// later compares it with the result to get the list of changes. The package comes from the current
// plan, so a skill that only the target has ends in not_found.
Result<edited> EditFor(const personalkitengine::kitFiles& read, const std::string& skill,
                       const KitResolveRequest& r, const personalkit::Plan& plan) {
  personalkitengine::kitFiles copy = read.Clone();
  const personalkit::Package* pkg = PackageOf(plan, skill);
  if (pkg == nullptr)
    return skilltransition::NewVendraError(
        5, "not_found",
        Errorf("{} is new in the target version; resolve it with a rebase proposal", skill));
  const std::string dir = pkg->OverlayDir;
  // keep-old changes no overlay file; the decision lives in the record and the pin that Decide
  // adds. A fork is turned away here, before a record is built.
  if (r.choice == "keep-old") {
    if (pkg->Kind == "fork")
      return OverlayConflict(fmt::format("{} is a fork, which keep-old cannot pin on its old base; nothing was "
                                         "written. Edit the fork's overlay (--choice edit-overlay) or answer the "
                                         "finding with a rebase proposal",
                                         skill));
    return edited{std::move(copy), skill, std::nullopt};
  }
  if (r.choice == "use-upstream") {
    if (dir.empty())
      return skilltransition::ValidationErrorf("{} has no overlay to drop; choose keep-old", skill);
    // The overlay can touch a path in four places: a full file, a patch, a deletion line and a
    // mode line. All four are cleared, since one left behind would keep part of the overlay's
    // change.
    copy.Remove(dir + "/files/" + r.path);
    copy.Remove(dir + "/patches/" + r.path + ".diff");
    copy.DropListLines(dir + "/delete.txt", r.path, [](const std::string& line) { return line; });
    // The path is what follows the first blank, so a line "X tools/run.sh" yields tools/run.sh,
    // and a path with blanks stays whole. A line without a blank yields an empty string, which
    // cannot equal the path because check refuses an empty one.
    copy.DropListLines(dir + "/modes.txt", r.path, [](const std::string& line) {
      const size_t blank = line.find(' ');
      return blank == std::string::npos ? std::string() : line.substr(blank + 1);
    });
    return edited{std::move(copy), skill, std::nullopt};
  }
  if (r.choice == "edit-overlay") {
    if (dir.empty())
      return skilltransition::ValidationErrorf("{} has no overlay directory to edit", skill);
    auto draft = personalkitengine::ReadKitFiles(r.from);
    if (!draft.ok()) {
      if (fsutil::IsNotExist(draft.error()))
        return skilltransition::ValidationErrorf("--from: {}", draft.error().Message());
      return draft.error();
    }
    // The draft replaces the overlay rather than merging with it: the old tree goes first, so a
    // file missing from the draft is gone afterwards. Draft paths get dir in front, so
    // patches/SKILL.md.diff lands at <dir>/patches/SKILL.md.diff.
    copy.RemoveTree(dir);
    copy.dirs[dir] = true;
    for (const auto& [d, on] : draft->dirs) copy.dirs[dir + "/" + d] = on;
    for (const auto& [p, bytes] : draft->files) copy.files[dir + "/" + p] = bytes;
    copy.KeepExecOfUnchanged(read, dir);
    return edited{std::move(copy), skill, std::nullopt};
  }
  return ForkEdit(read, std::move(copy), *pkg, plan, r);
}

std::string OrAbsent(const std::string& s) { return s.empty() ? "absent" : s; }

// Makes a record for each finding with a rebase entry. Entries are looked up under the finding's
// own identity, but the record carries the identity passed in. For a fork the bases thus come from
// the original skill while the record names @local/<alias>. A successful result is never empty,
// which Decide relies on when it takes records.front().
Result<std::vector<personalkit::ResolutionRecord>> ResolutionRecords(
    const std::vector<Finding>& findings, const std::string& identity,
    const std::optional<skilloverlay::ProposedFork>& fork, const std::string& overlayDigest,
    const KitResolveRequest& r, const personalkit::RebasePlan& rebase) {
  std::vector<personalkit::ResolutionRecord> out;
  for (const Finding& f : findings) {
    const personalkit::PackageRebase* entry = EntryOf(rebase, f.Identity);
    if (entry == nullptr) continue;
    auto [from, to] = personalkit::FindingBases(f, *entry);
    personalkit::ResolutionRecord rec;
    rec.Identity = identity;
    rec.Path = f.Path;
    rec.Category = f.Category;
    rec.BaseFrom = from;
    rec.BaseTo = to;
    rec.BaseTreeFrom = OrAbsent(entry->BaseFrom);
    rec.BaseTreeTo = OrAbsent(entry->BaseTo);
    rec.Choice = r.choice;
    rec.Fork = fork;
    rec.OverlayDigestAfter = overlayDigest;
    rec.Kit = rebase.Kit;
    rec.FromVersion = rebase.FromVersion;
    rec.ToVersion = rebase.ToVersion;
    rec.PlanToken = rebase.PlanToken;
    rec.ApprovedBy = "user";
    out.push_back(std::move(rec));
  }
  if (out.empty())
    return skilltransition::NewVendraError(
        5, "not_found", Errorf("no finding at {} of {} to record", r.path, identity));
  return out;
}

// Makes the files under pins/ match doc: those no record needs are removed, and missing ones for
// identity are encoded from base. It must run after the records have changed, as the needed paths
// are computed from them.
Error ReconcilePins(personalkitengine::kitFiles& files, const std::string& identity,
                    const personalkit::ForkSources& sources, const personalkit::Resolutions& doc,
                    const skilloverlay::Tree& base) {
  ZV_ASSIGN_OR_RETURN(auto needed, personalkit::PinPaths(doc, sources));
  std::vector<std::string> stale;
  for (const auto& [path, bytes] : files.files)
    if (path.starts_with("pins/") && !needed.count(path)) stale.push_back(path);
  for (const std::string& p : stale) files.Remove(p);
  for (const auto& [path, rec] : needed) {
    // An existing pin is left as it is. A missing one is written only for this identity and only
    // when the record's old tree is the one in base, because base is the content that gets
    // encoded.
    if (files.files.count(path) || rec.Identity != identity || rec.BaseTreeFrom != base.Digest()) continue;
    const std::string from = rec.Choice == "fork" ? sources.Of(rec) : std::string();
    ZV_ASSIGN_OR_RETURN(std::string pin, personalkit::EncodePin(rec.Identity, rec.Choice, from, rec.BaseTreeTo, base));
    files.files[path] = pin;
  }
  return {};
}

// Writes the decision into the in-memory files. The document starts from the plan's records, not
// from the resolutions file in files, so the second call in ResolveFinding replaces what the first
// one wrote instead of adding to it. records must not be empty.
Error Decide(personalkitengine::kitFiles& files,
             const std::vector<personalkit::ResolutionRecord>& records, const std::string& skill,
             const personalkit::Plan& plan, const std::string& identity, const std::string& keepPin,
             const skilloverlay::Tree& base) {
  personalkit::Parsed parsed = personalkit::Parse(files.files["personal-kit.yaml"]);
  if (parsed.error) return personalkitengine::MapKitError(parsed.error);
  personalkit::ForkSources sources = plan.ForkSources();
  // The edited manifest's forks are laid over the plan's, so a fork that ForkEdit has just created
  // has a known source when its pin is worked out.
  for (const personalkit::Fork& f : parsed.manifest.Forks) sources.SetFork(f.Identity, f.From);
  personalkit::Resolutions doc = plan.Records();
  doc.Schema = std::string(personalkit::kResolutionsSchema);
  doc.PersonalKit = plan.PersonalKit;
  // Older decisions go before the new records are put. The first record's trees can stand for the
  // rest, because one call covers one skill and so one rebase entry. keepPin names a pin that must
  // survive.
  ZV_TRY_STATUS(doc.Supersede(identity, records.front().BaseTreeFrom, records.front().BaseTreeTo, keepPin, sources));
  // True for a fork. The original's records are dropped so that it follows upstream, while the
  // decision is stored under the fork's identity.
  if (identity != skill) doc.Drop(skill);
  for (const personalkit::ResolutionRecord& r : records) doc.Put(r);
  ZV_TRY_STATUS(ReconcilePins(files, identity, sources, doc, base));
  ZV_ASSIGN_OR_RETURN(std::string bytes, personalkit::EncodeResolutions(doc));
  files.files[std::string(personalkit::kResolutionsFile)] = bytes;
  return {};
}

// Unlike FindingsAt, this covers the whole rebase and leaves out answered findings, so it shows
// what the user still has to decide.
std::vector<Finding> UnresolvedOf(const personalkit::RebasePlan& r) {
  std::vector<Finding> out;
  for (const Finding& f : r.Findings)
    if (!f.Category.starts_with("clean.")) out.push_back(f);
  return out;
}

// The order is fixed: preview the kit as read, settle on one skill, edit, record, preview again,
// then commit. Edits to the kit stay in memory until that commit, so a refusal before it leaves
// the kit unchanged.
Result<KitResolveData> ResolveFinding(const KitEnv& env, const KitResolveRequest& r) {
  ZV_TRY_STATUS(check(r));
  // A dry run writes nothing to the kit, so it works without the skill store.
  if (!r.dryRun) ZV_TRY_STATUS(personalkitengine::RequireKitStore(env.ctx));
  ZV_ASSIGN_OR_RETURN(std::string root, personalkitengine::PersonalKitsRoot());
  const std::string kitDir = pathx::Join({root, r.name});
  if (auto st = fsutil::Lstat(kitDir); !st.ok() && fsutil::IsNotExist(st.error()))
    return skilltransition::NewVendraError(5, "not_found",
                                           Errorf("personal kit local/{} not found under {}",
                                                  r.name, personalkitengine::kPersonalRootLabel));
  ZV_ASSIGN_OR_RETURN(auto target, TargetOf(r));
  const auto& [kit, version] = target;
  ZV_ASSIGN_OR_RETURN(personalkitengine::kitFiles read, personalkitengine::ReadKitFiles(kitDir));
  auto current = Preview(env, read, kit, version, r.toKitsDir);
  if (!current.ok()) return personalkitengine::KitMutateError(current.error());
  const personalkit::RebasePlan& rebase = current->rebase;
  // A token given with --plan ties the answer to the preview the user saw; if the current preview
  // has another one, the run stops. Without --plan the comparison is skipped.
  if (!r.planToken.empty() && r.planToken != rebase.PlanToken)
    return skilltransition::ClassifyLifecycleError(skilltransition::NewLifecycleError(
        "lock.generation_conflict", fmt::format("--plan {} is not the plan token of the current "
                                                "rebase preview of local/{} onto {} {}; nothing "
                                                "was written. Preview it again",
                                                r.planToken, r.name, kit, version)));
  const std::vector<Finding> findings = FindingsAt(r.skill, r.path, rebase);
  // Collects distinct identities in finding order. None gives not_found, and two or more give an
  // error that lists them, so the code below can count on exactly one skill.
  std::vector<std::string> skills;
  for (const Finding& f : findings)
    if (std::find(skills.begin(), skills.end(), f.Identity) == skills.end()) skills.push_back(f.Identity);
  if (skills.empty())
    return skilltransition::NewVendraError(
        5, "not_found",
        Errorf("the rebase of local/{} onto {} {} has no finding at {} that needs review", r.name,
               kit, version, r.path));
  if (skills.size() > 1)
    return skilltransition::ValidationErrorf(
        "several skills have findings at {} ({}); pass --skill", r.path,
        strutil::Join(skills, ", "));
  const std::string skill = skills.front();
  KitResolveData d;
  d.dryRun = r.dryRun;
  d.personalKit = rebase.PersonalKit;
  d.kit = rebase.Kit;
  d.fromVersion = rebase.FromVersion;
  d.toVersion = rebase.ToVersion;
  d.identity = skill;
  d.path = r.path;
  d.choice = r.choice;
  d.planToken = rebase.PlanToken;
  d.requiresYes = r.choice == "use-upstream" || r.choice == "fork";
  const personalkit::PackageRebase* before = EntryOf(rebase, skill);
  ZV_ASSIGN_OR_RETURN(edited e, EditFor(read, skill, r, current->plan));
  // The digest passed here is provisional: it describes the overlay before the edit and is
  // replaced after the next preview. If the skill has no entry, ResolutionRecords fails with
  // not_found, so the empty fallback reaches no record.
  ZV_ASSIGN_OR_RETURN(auto records, ResolutionRecords(findings, e.identity, e.fork,
                                                      before == nullptr ? "" : before->OverlayDigest, r, rebase));
  const personalkit::Inputs* in = current->plan.Inputs(skill);
  // The pin the skill composes on now must survive the clean-up in Decide. If the fork's source
  // has also changed at another path, that finding stays open after this answer, so the moved pin
  // is the one kept.
  std::string keepPin = in == nullptr ? "" : in->Pin;
  if (std::optional<std::string> moved = current->plan.MovedForkPin(skill))
    for (const Finding& f : rebase.Findings)
      if (f.Identity == skill && f.Category == "conflict.fork_source_changed" && f.Path != r.path) keepPin = *moved;
  const skilloverlay::Tree base = in == nullptr ? skilloverlay::Tree() : in->Base;
  ZV_TRY_STATUS(Decide(e.files, records, skill, current->plan, e.identity, keepPin, base));
  auto after = Preview(env, e.files, kit, version, r.toKitsDir);
  if (!after.ok()) return personalkitengine::KitMutateError(after.error());
  // These two choices are meant to leave nothing to review at the path, so the result is checked.
  // keep-old and fork settle the finding through a record and a pin and skip this step.
  if (r.choice == "use-upstream" || r.choice == "edit-overlay") {
    std::vector<Finding> review = FindingsAt(e.identity, r.path, after->rebase);
    // Besides the rebase's own findings, the present composition is compared with the merged one,
    // so changes that ReviewSurface raises at this path count too. A merged tree with an empty
    // digest is not compared.
    if (const skilloverlay::RebaseResult* res = after->rebase.Result(e.identity); res != nullptr && in != nullptr) {
      auto [merged, built] = res->Merged();
      if (!merged.Digest().empty())
        for (const Finding& f : skilloverlay::ReviewSurface(in->Composition, merged))
          if (f.Path == r.path) review.push_back(f);
    }
    for (const Finding& f : review) {
      // A moved pin base or fork source does not block the edit; a finding of another category at
      // the path does.
      if (f.Category == "conflict.pinned_base_changed" || f.Category == "conflict.fork_source_changed") continue;
      return OverlayConflict(fmt::format("after {}, {} of {} still needs review against {} {} ({}); nothing was "
                                         "written. Edit the draft and resolve again",
                                         r.choice, r.path, skill, kit, version, f.Category));
    }
  }
  const personalkit::PackageRebase* next = EntryOf(after->rebase, e.identity);
  if (next == nullptr)
    return skilltransition::NewVendraError(
        5, "not_found", Errorf("{} is not in the rebase after the resolution", e.identity));
  // The digest of the edited overlay is known only now. A recorded finding counts as resolved
  // while that digest is unchanged, so a record with the earlier one would not match an edited
  // overlay. Decide therefore runs a second time, and a third preview supplies the status and
  // token shown to the user.
  for (personalkit::ResolutionRecord& rec : records) rec.OverlayDigestAfter = next->OverlayDigest;
  ZV_TRY_STATUS(Decide(e.files, records, skill, current->plan, e.identity, keepPin, base));
  auto last = Preview(env, e.files, kit, version, r.toKitsDir);
  if (!last.ok()) return personalkitengine::KitMutateError(last.error());
  d.records = records;
  d.status = last->rebase.Status;
  d.nextPlanToken = last->rebase.PlanToken;
  d.unresolved = UnresolvedOf(last->rebase);
  ZV_TRY_STATUS(e.files.CheckSize());
  std::vector<skillstore::Change> changes = personalkitengine::FileChanges(read, e.files);
  // An entry without content is a removal. The list is copied into the result here because the
  // commit below takes changes by move.
  for (const skillstore::Change& c : changes) d.changes.emplace_back(c.Path, c.Content ? "write" : "remove");
  // Returning before the confirmations lets a dry run succeed without --yes and report the need
  // for it through requiresYes.
  if (r.dryRun) return d;
  if (r.choice == "use-upstream" && !r.yes)
    return skilltransition::ValidationErrorf(
        "use-upstream drops the overlay's change of {} in {}; nothing was written. Confirm "
        "with --yes",
        r.path, skill);
  if (r.choice == "fork" && !r.yes)
    return skilltransition::ValidationErrorf(
        "fork moves the overlay of {} to {}, a new identity; nothing was written. Confirm with "
        "--yes",
        skill, e.identity);
  auto committed =
      personalkitengine::CommitKitFiles(env.ctx, r.name, kitDir, std::move(changes),
                                        [&env](const std::string& m) { env.run->Warn(m); }, {});
  if (!committed.ok()) return skilltransition::ClassifyLifecycleError(committed.error());
  d.backup = *committed;
  return d;
}

}  // namespace

std::unique_ptr<Command> NewKitResolveCmd(VendraOpener opener) {
  auto cmd = std::make_unique<Command>("resolve <name> --path <path> --choice keep-old|use-upstream|edit-overlay|fork",
                                       "Record the user's resolution of a personal kit rebase finding");
  cmd->Args = cmdtree::ExactArgs(1);
  flags::RegisterUniversal(*cmd);
  // The flags write through raw pointers into this object and kitsDir, and the Run closure reads
  // both later. Shared ownership keeps them alive after this function returns.
  auto r = std::make_shared<KitResolveRequest>();
  auto kitsDir = std::make_shared<std::string>();
  cmd->Flags().StringVar(kitsDir.get(), "kits-dir", "", "", kKitsDirHelp);
  cmd->Flags().StringVar(&r->toKitsDir, "to-kits-dir", "", "",
                         "Kits directory that holds the target version (default: --kits-dir)");
  cmd->Flags().StringVar(&r->to, "to", "", "",
                         "Target foundation as <kit>@<version> or vendra:<publisher>/<slug>@<version> (default: the "
                         "conflict report's)");
  cmd->Flags().StringVar(&r->path, "path", "", "", "Skill-relative path of the finding to resolve");
  cmd->Flags().StringVar(&r->choice, "choice", "", "", "keep-old, use-upstream, edit-overlay or fork");
  cmd->Flags().StringVar(&r->skill, "skill", "", "", "Skill identity of the finding (when several have one at --path)");
  cmd->Flags().StringVar(&r->alias, "alias", "", "", "Alias of a fork (default: the alias without its zv- or zv: prefix)");
  cmd->Flags().StringVar(&r->from, "from", "", "", "Draft overlay directory of an edit-overlay choice");
  cmd->Flags().StringVar(&r->planToken, "plan", "", "",
                         "Rebase plan token the resolution answers (from the preview or conflict report)");
  cmd->Flags().BoolVar(&r->dryRun, "dry-run", "", false, "Print the records and edits; write nothing");
  help::HelpSpec spec;
  // The text states rules enforced above, such as the exit 6 refusals, the default fork alias and
  // the --yes checks, so a change to those rules has to be made here as well.
  spec.Details =
      "Answers the review findings that a pending rebase of local/<name> reports at one path of one skill, and "
      "records the decision in ZOLVANE_HOME/kits/personal/<name>/resolutions.json "
      "(zolvane.skill-overlay-resolution/v1). Every resolve that writes is the user's decision: a host assistant "
      "must ask the user first; no model is called and no automated reviewer approves. The next rebase preview "
      "treats a recorded finding as resolved while its identity, path, category, both base contents of the path, "
      "both base trees of the skill and the skill's overlay digest after the resolution are unchanged. keep-old "
      "pins the skill on its old base for exactly the new base tree it was decided for; a later base that changes "
      "the skill again raises conflict.pinned_base_changed at every changed path. The newest resolve of a skill "
      "wins: it removes the skill's older records and pins, except a pin the skill still composes on; a fork "
      "removes the forked skill's records and pins, so the forked skill follows upstream. keep-old is refused on "
      "a fork (exit 6). use-upstream drops the overlay's change of the path and needs --yes. edit-overlay "
      "replaces the skill's overlay directory with --from. Both are refused (exit 6) while a review finding "
      "remains at the path. fork moves the overlay to a new fork @local/<alias> (default alias: the skill's "
      "without its zv- prefix; a zv- alias is refused with identity.reserved_alias), renames a reserved SKILL.md "
      "name to the alias, pins the fork on its base and needs --yes; a rebase never re-merges a fork with such a "
      "pin. A finding without a path is answered with a rebase proposal instead. Without --to the target comes "
      "from the conflict report. Never projects, applies or rebases.";
  spec.Examples = {"zv skills kit resolve mine --path SKILL.md --choice keep-old --dry-run --json",
                   "zv skills kit resolve mine --path SKILL.md --choice use-upstream --plan sha256:... --yes",
                   "zv skills kit resolve mine --path SKILL.md --choice edit-overlay --from ./draft/one",
                   "zv skills kit resolve mine --path SKILL.md --choice fork --alias my-one --yes"};
  spec.Effects =
      "With --dry-run, read-only. Otherwise, under the kit lifecycle lock and after store recovery, writes the "
      "resolution records and the choice's edits of the personal kit's files under "
      "ZOLVANE_HOME/kits/personal/<name> in one journaled transaction, bound to the bytes it read, after "
      "snapshotting the kit directory under ZOLVANE_HOME/backups when files change. Never projects, applies or "
      "rebases. Needs the skill store on (after `zv update --ssot`, or ZOLVANE_SKILL_STORE=1 or "
      "features.skill_store: true).";
  spec.ExitCodes = KitChangingExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Run = [opener, r, kitsDir](Command& c, const std::vector<std::string>& args) -> Error {
    c.SilenceUsage = true;
    KitRunFrame frame(c, *kitsDir, opener);
    KitEnv& env = frame.env;
    // Working on a copy leaves the flag storage as parsed while name and yes are filled in. A yes
    // flag that cannot be read counts as not confirmed.
    KitResolveRequest req = *r;
    req.name = args[0];
    auto yes = c.Flags().GetBool("yes");
    req.yes = yes.ok() && *yes;
    std::vector<std::string> extra;
    extra.push_back(req.toKitsDir);
    extra.push_back(req.from);
    auto d = ResolveFinding(env, req);
    if (!d.ok()) return env.Fail(d.error(), extra);
    return env.run->rdr->Render(KitResolveVM(std::move(*d)));
  };
  return cmd;
}

}  // namespace zv::skillscmd

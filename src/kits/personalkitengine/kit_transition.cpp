/*
 * Turns a wanted personal kit revision into a plan against one scope and, when writing, lets the
 * driver carry it out. Run hands Prepare and Stage to a VendraDriver as callbacks. Prepare reads
 * the kit's lock record, picks the revision to project, plans each runtime, edits the lock in
 * memory and ends in check, which computes findings and plan token and refuses a write that lacks
 * approval. Prepare leaves its results in members of KitTransition, which Run reads once the
 * driver returns. Trees are looked up by composition digest, first in memory and then in the
 * store.
 */
#include "kits/personalkitengine/kit_transition.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/personalkit/resolve.h"
#include "core/personalkit/source.h"
#include "core/skilloverlay/rebase.h"
#include "core/skilloverlay/surface.h"
#include "install/skillstate/document.h"
#include "install/skilltree/walk.h"
#include "kits/skilltransition/plan.h"
#include "kits/skilltransition/registry_errors.h"
#include "platform/fsutil/root.h"
#include "platform/versioncmp/versioncmp.h"

namespace zv::personalkitengine {
namespace {

// Threads that stage the trees of one transition.
constexpr size_t kStageThreads = 4;

json::Value Strings(const std::vector<std::string>& list) {
  json::Array a;
  for (const std::string& s : list) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

// Lenient by design of its callers: null or a non-array gives an empty list, and elements that are
// not strings are skipped without an error.
std::vector<std::string> StringsOf(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& e : v->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

std::string str(const json::Value& o, std::string_view key) {  // NOLINT(readability-identifier-naming)
  return o.GetString(std::string(key));
}

std::string AfterAt(const std::string& s) {
  size_t at = s.find('@');
  return at == std::string::npos ? "" : s.substr(at + 1);
}
// Without an '@', find returns npos and substr keeps the whole string, so an unversioned entry is
// its own name.
std::string BeforeAt(const std::string& s) { return s.substr(0, s.find('@')); }

// Formerly `conflict`.
Error NewConflictError(std::string code, std::string detail) {
  return skilltransition::NewVendraError(
      6, "conflict", skilltransition::NewLifecycleError(std::move(code), std::move(detail)));
}

// An empty list needs no review, since any_of is false over no elements.
bool AnyReview(const std::vector<skilloverlay::Finding>& fs) {
  return std::any_of(fs.begin(), fs.end(),
                     [](const skilloverlay::Finding& f) { return !skilloverlay::IsClean(f); });
}

}  // namespace

// ---- records ---------------------------------------------------------------------

json::Value kitRevision::ToValue() const {
  json::Array pkgs;
  for (const KitRevisionPackage& p : packages) {
    json::Object o{{"identity", p.identity},
                   {"alias", p.alias},
                   {"kind", p.kind},
                   {"foundation", p.foundation},
                   {"baseTreeDigest", p.baseTreeDigest},
                   {"overlayDigest", p.overlayDigest},
                   {"compositionDigest", p.compositionDigest},
                   {"exposure", p.exposure},
                   {"trust", p.trust},
                   {"scriptsDeclared", p.scriptsDeclared}};
    // Written only when set, so that a package without one has no such member; DecodeKitRevision
    // reads the field back on its own, after the others.
    if (!p.resolutionDigest.empty()) o.Append("resolutionDigest", p.resolutionDigest);
    pkgs.push_back(json::Value(std::move(o)));
  }
  json::Object o{{"inputsDigest", inputsDigest},
                 {"foundations", Strings(foundations)},
                 {"runtimes", Strings(runtimes)},
                 {"packages", json::Value(std::move(pkgs))}};
  return json::Value(std::move(o));
}

// Enforces shape, not content: the revision and each package must be objects and packages, if
// present, a list. A missing packages member gives a revision with none, and scriptsDeclared keeps
// its default unless the stored value is a boolean.
Result<kitRevision> DecodeKitRevision(const json::Value& v) {
  if (!v.is_object()) return Error::New("a revision is not an object");
  kitRevision r;
  r.inputsDigest = str(v, "inputsDigest");
  r.foundations = StringsOf(v.Get("foundations"));
  r.runtimes = StringsOf(v.Get("runtimes"));
  if (const json::Value* pkgs = v.Get("packages")) {
    if (!pkgs->is_array()) return Error::New("packages is not a list");
    for (const json::Value& p : pkgs->as_array()) {
      if (!p.is_object()) return Error::New("a package is not an object");
      KitRevisionPackage k;
      k.identity = str(p, "identity");
      k.alias = str(p, "alias");
      k.kind = str(p, "kind");
      k.foundation = str(p, "foundation");
      k.baseTreeDigest = str(p, "baseTreeDigest");
      k.overlayDigest = str(p, "overlayDigest");
      k.compositionDigest = str(p, "compositionDigest");
      k.exposure = str(p, "exposure");
      k.trust = str(p, "trust");
      if (const json::Value* s = p.Get("scriptsDeclared"); s && s->is_bool())
        k.scriptsDeclared = s->as_bool();
      k.resolutionDigest = str(p, "resolutionDigest");
      r.packages.push_back(std::move(k));
    }
  }
  return r;
}

// Runtimes are left out of the comparison, so applying the same composition to one more runtime
// still counts as the same revision. RecordLock relies on this to keep the rollback target.
bool SameComposition(const kitRevision& a, const kitRevision& b) {
  return a.inputsDigest == b.inputsDigest && a.foundations == b.foundations &&
         a.packages == b.packages;
}

json::Value KitRecord::ToValue() const {
  json::Object o{{"current", current.ToValue()}};
  if (previous) o.Append("previous", previous->ToValue());
  return json::Value(std::move(o));
}

// A lock without the member gives an empty map. One bad record fails the whole read, which matters
// because RecordLock rewrites the entire member from this map: a record skipped here would vanish
// from the lock on the next write.
Result<std::map<std::string, KitRecord>> ReadKitRecords(const skilltransition::VendraScope& sc) {
  std::map<std::string, KitRecord> out;
  std::optional<json::Value> member = sc.lock.Member("personalKits");
  if (!member) return out;
  const std::string where = pathx::Join({sc.stateRoot, sc.lockRel});
  auto invalid = [&](std::string detail) {
    return skillstate::NewError(std::string(skillstate::kCodeSchemaInvalid), where,
                                std::move(detail));
  };
  if (!member->is_object()) return invalid("personalKits is not a map of personal kit records");
  for (const json::Member& m : member->as_object()) {
    if (!m.second.is_object()) return invalid("personalKits is not a map of personal kit records");
    const json::Value* cur = m.second.Get("current");
    if (cur == nullptr || cur->is_null()) return invalid(m.first + " has no current revision");
    auto current = DecodeKitRevision(*cur);
    if (!current.ok()) return invalid("personalKits is not a map of personal kit records");
    KitRecord rec{std::move(*current), std::nullopt};
    // A previous revision is optional, and null counts as absent; one that is present but
    // malformed still fails the read.
    if (const json::Value* prev = m.second.Get("previous"); prev && !prev->is_null()) {
      auto p = DecodeKitRevision(*prev);
      if (!p.ok()) return invalid("personalKits is not a map of personal kit records");
      rec.previous = std::move(*p);
    }
    out[m.first] = std::move(rec);
  }
  return out;
}

std::vector<PinBehind> PinsBehind(const kitRevision& running, const kitRevision& pinned) {
  std::map<std::string, std::string> pins;
  for (const std::string& f : pinned.foundations) pins[BeforeAt(f)] = AfterAt(f);
  std::vector<PinBehind> out;
  for (const std::string& f : running.foundations) {
    auto it = pins.find(BeforeAt(f));
    if (it == pins.end()) continue;
    if (versioncmp::Compare(AfterAt(f), it->second) > 0)
      out.push_back({BeforeAt(f), AfterAt(f), it->second});
  }
  // Callers name the front entry in their refusal, so sorting by kit keeps that message
  // independent of the order in the record.
  std::sort(out.begin(), out.end(),
            [](const PinBehind& a, const PinBehind& b) { return a.kit < b.kit; });
  return out;
}

// Gives the union of the lists in StoreRuntimes order. If the store knows a, b, c, the lists {c}
// and {a, c} give a, c. The break keeps a runtime found in several lists from appearing twice, and
// a name the store does not know is dropped without an error.
std::vector<std::string> TargetRuntimes(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> out;
  for (const std::string& rt : skilltransition::StoreRuntimes())
    for (const auto& l : lists)
      if (std::find(l.begin(), l.end(), rt) != l.end()) {
        out.push_back(rt);
        break;
      }
  return out;
}

json::Value KitApplyData::ToValue() const {
  json::Array fs;
  for (const skilloverlay::Finding& f : findings) fs.push_back(skilloverlay::ToJSON(f));
  json::Object o{{"personalKit", personalKit},
                 {"status", status},
                 {"requiredApproval", requiredApproval},
                 {"planToken", planToken},
                 {"findings", json::Value(std::move(fs))},
                 {"revision", revision ? revision->ToValue() : json::Value()},
                 {"previous", previous ? previous->ToValue() : json::Value()},
                 {"plan", plan.ToValue()}};
  return json::Value(std::move(o));
}

// Returns a reference to a function-local static, so assigning through it swaps the hook for the
// whole process. ExplainCollision is the caller here, and a result that is not diverged makes it
// return the original error.
DivergedKitFn& DivergedKit() {
  // Until the skills migration analysis is built, no kit counts as
  // diverged, so the store's own refusal stands.
  static DivergedKitFn fn = [](const skilltransition::VendraScope&, const std::string&) {
    return KitDrift{};
  };
  return fn;
}

std::string ConflictReportRel(const std::string& name) {
  return "state/personal-kits/" + name + "/conflict-report.json";
}

// ---- trees -----------------------------------------------------------------------

skilltransition::StoredTree TreeContent(const skilloverlay::Tree& tree) {
  // Bytes are copied only for entries the tree holds data for. A path with no content entry is
  // read as empty by TreeOf and Stage, so the lookup result must not be treated as an error there.
  skilltransition::StoredTree st;
  for (const skilltree::Entry& e : tree.entries()) {
    st.files.push_back({e.Path, e.Mode, e.Size, e.SHA256});
    if (const std::string* d = tree.DataRef(e.Path)) st.content.emplace(e.Path, *d);
  }
  return st;
}

// Passes on path, mode and bytes but not the recorded size and hash. NewTree can refuse the list,
// which check reports as a corrupt store copy.
Result<skilloverlay::Tree> TreeOf(const skilltransition::StoredTree& st) {
  std::vector<skilloverlay::File> files;
  for (const skillsource::File& f : st.files) {
    auto it = st.content.find(f.Path);
    files.push_back({f.Path, f.Mode, it == st.content.end() ? "" : it->second});
  }
  return skilloverlay::NewTree(files);
}

// Fills three views of one composition: next for the lock record, trees by composition digest and
// review by package identity. The trees matter because a new composition may not be in the store
// yet, and ReadStoredTree then finds it in memory.
KitTransition NewComposedTransition(const skilltransition::VendraEnv& env, const std::string& name,
                                    std::string_view operation,
                                    const personalkit::Composition& composition,
                                    const std::vector<std::string>& runtimes) {
  kitRevision rev;
  rev.inputsDigest = composition.InputsDigest;
  // Has to be filled before the package loop, which looks up each foundation's version to build
  // the package's own reference.
  std::map<std::string, std::string> versions;
  for (const personalkit::FoundationRef& f : composition.Foundations) {
    versions[f.Kit] = f.Version;
    rev.foundations.push_back(f.Kit + "@" + f.Version);
  }
  KitTransition t;
  t.env = env;
  t.name = name;
  t.operation = std::string(operation);
  // The map is engaged even when there are no packages: check tests its presence, not its size, to
  // choose between reviewing trees and using the fixed findings.
  t.review.emplace();
  t.runtimes = runtimes;
  for (const personalkit::ComposedPackage& cp : composition.Packages) {
    const personalkit::Package& p = cp.Package;
    KitRevisionPackage k;
    k.identity = p.Identity;
    k.alias = p.Alias;
    k.kind = p.Kind;
    k.foundation = p.Kind == personalkit::kKindLocal ? p.Foundation
                                                     : p.Foundation + "@" + versions[p.Foundation];
    k.baseTreeDigest = p.BaseTreeDigest;
    k.overlayDigest = p.OverlayDigest;
    k.compositionDigest = p.CompositionDigest;
    k.exposure = p.Exposure;
    // Only an untouched foundation package keeps the trust it came with; overlaid and local
    // packages are marked as unverified local content whatever their base was.
    k.trust = p.Kind == personalkit::kKindFoundation
                  ? p.Trust
                  : std::string(personalkit::kTrustLocalUnverified);
    k.scriptsDeclared = !p.Scripts.empty();
    k.resolutionDigest = p.ResolutionDigest;
    rev.packages.push_back(std::move(k));
    t.trees[p.CompositionDigest] = TreeContent(cp.Tree);
    (*t.review)[p.Identity] = cp.Tree;
  }
  t.next = std::move(rev);
  return t;
}

// The in-memory trees come first, because a composition just built need not be in the store. A
// store lookup that succeeds without a value is turned into a corrupt-store error, since a lock
// record or projected revision still depends on that digest.
Result<skilltransition::StoredTree> KitTransition::ReadStoredTree(const std::string& digest) const {
  if (auto it = trees.find(digest); it != trees.end()) return it->second;
  auto stored = skilltransition::ReleaseFromStore(env.home, digest);
  if (!stored.ok()) return CorruptHint(stored.error());
  if (!*stored)
    return CorruptHint(skilltransition::NewLifecycleError(
        "store.corrupt",
        fmt::format("the skill store has no complete copy of {}, which local/{} recorded", digest,
                    name)));
  return std::move(**stored);
}

// Adds the recovery command to store.corrupt errors and passes other errors through untouched. The
// code stays the same, so callers that test for it still match.
Error KitTransition::CorruptHint(const Error& err) const {
  const skilltransition::LifecycleError* le = skilltransition::AsLifecycleError(err);
  if (le == nullptr || le->Code != "store.corrupt") return err;
  return skilltransition::NewLifecycleError(
      "store.corrupt",
      fmt::format("{}. Run `zv skills kit remove {}`, then apply it again", le->Detail, name));
}

// Builds the release that planning, staging and lock writing work from. It fails if the tree
// cannot be read, before anything has been planned for it.
Result<skilltransition::ReleasePtr> KitTransition::ReadRelease(
    const KitRevisionPackage& pkg) const {
  ZV_ASSIGN_OR_RETURN(skilltransition::StoredTree tree, ReadStoredTree(pkg.compositionDigest));
  auto rel = std::make_shared<skilltransition::VendraRelease>();
  rel->identity = pkg.identity;
  rel->alias = pkg.alias;
  rel->exposure = pkg.exposure;
  rel->trust = pkg.trust;
  rel->version = AfterAt(pkg.foundation);
  rel->digest = pkg.compositionDigest;
  rel->files = tree.files;
  rel->content = std::move(tree.content);
  rel->owner = OwnerName();
  // True when the tree had to come from the store, because this transition did not bring it along
  // in memory.
  rel->fromStore = !trees.contains(pkg.compositionDigest);
  if (pkg.kind == personalkit::kKindOverlay) rel->takesOver = "kit:" + BeforeAt(pkg.foundation);
  if (pkg.kind == personalkit::kKindFoundation) rel->defersTo = "kit:" + BeforeAt(pkg.foundation);
  // A file counts as declared if it lies under scripts/ or carries the executable mode, so an
  // executable elsewhere in the tree is included too.
  for (const skillsource::File& f : rel->files)
    if (f.Path.starts_with("scripts/") || f.Mode == "100755") rel->declared.push_back(f.Path);
  ZV_TRY_STATUS(rel->Prepare());
  return rel;
}

// Describes where the package came from. The composition digest is not part of it, because
// RecordLock passes that to SetOwner as a separate argument.
skillstate::Object KitTransition::LockSourceOf(const KitRevisionPackage& pkg) const {
  skillstate::Object src;
  src.Set("provider", json::Value(std::string(kProviderPersonalKit)));
  src.Set("personalKit", json::Value("local/" + name));
  src.Set("kind", json::Value(pkg.kind));
  src.Set("foundation", json::Value(pkg.foundation));
  src.Set("baseTreeDigest", json::Value(pkg.baseTreeDigest));
  src.Set("overlayDigest", json::Value(pkg.overlayDigest));
  if (!pkg.resolutionDigest.empty()) src.Set("resolutionDigest", json::Value(pkg.resolutionDigest));
  return src;
}

// Stops an apply that would take a foundation back to an older version. Only the first kit in name
// order is named, even if several are behind. Rollback does not call this, since going back is its
// purpose.
Error KitTransition::RefusePinBehind(const kitRevision& current, const kitRevision& nextRev) const {
  std::vector<PinBehind> behind = PinsBehind(current, nextRev);
  if (behind.empty()) return {};
  const PinBehind& b = behind.front();
  return NewConflictError(
      "personal_kit.pin_behind",
      fmt::format("local/{} runs {} {} but {} pins {}; nothing was written. Update the "
                  "version it extends in {} to {} (and its overlays), or roll back "
                  "with zv skills kit rollback {}",
                  name, b.kit, b.running, "personal-kit.yaml", b.pinned, "personal-kit.yaml",
                  b.running, name));
}

// Like RefusePinBehind, but a caller may allow the downgrade. Each one then becomes a finding such
// as "core 2.0.0 -> 1.0.0", which check merges into the reviewed findings and Run repeats as a
// warning. The list is cleared first, so a repeated Prepare does not add the same entries twice.
Error KitTransition::SyncDowngrade(const kitRevision& current, const kitRevision& nextRev) {
  downgrades.clear();
  std::vector<PinBehind> behind = PinsBehind(current, nextRev);
  if (behind.empty()) return {};
  if (!allowDowngrade) {
    const PinBehind& b = behind.front();
    return NewConflictError(
        "personal_kit.pin_behind",
        fmt::format("local/{} runs {} {} but the Vendra revision pins {}; nothing was "
                    "written. Sync a revision built on {} {}, or pass "
                    "--allow-downgrade to replay this older one",
                    name, b.kit, b.running, b.pinned, b.kit, b.running));
  }
  for (const PinBehind& b : behind) {
    skilloverlay::Finding f;
    f.Category = "review.foundation_downgrade";
    f.Detail = fmt::format("{} {} -> {}", b.kit, b.running, b.pinned);
    downgrades.push_back(std::move(f));
  }
  return {};
}

// ---- prepare ---------------------------------------------------------------------

Error KitTransition::Prepare(skilltransition::VendraScope& sc, bool write,
                             skilltransition::VendraApply& a) {
  // Results of an earlier call on the same object are cleared first, since Run reads these members
  // after the driver is done and would otherwise report stale ones.
  warnings.clear();
  record.reset();
  wroteRecord = false;
  ZV_ASSIGN_OR_RETURN(auto records, ReadKitRecords(sc));
  const std::string key = "local/" + name;
  // A copy, not a pointer into records: the map is moved into RecordLock below, while had is still
  // needed by check afterwards.
  std::optional<KitRecord> had;
  if (auto it = records.find(key); it != records.end()) had = it->second;
  const std::vector<std::string> currentRuntimes =
      had ? had->current.runtimes : std::vector<std::string>{};

  std::vector<std::string> runs;
  const kitRevision* projected = nullptr;
  std::optional<kitRevision> rollbackTo;
  if (operation == kOpKitRemove) {
    // A removal takes the runtimes asked for, else the recorded ones, else all the store knows.
    // The last case lets a removal without a record still look for projections this kit owns.
    runs = !runtimes.empty()          ? runtimes
           : !currentRuntimes.empty() ? currentRuntimes
                                      : skilltransition::StoreRuntimes();
  } else {
    if (operation == kOpKitRollback) {
      // RecordLock reads had without a test when rolling back, so this check is what makes that
      // valid.
      if (!had || !had->previous)
        return skilltransition::NewVendraError(
            5, "not_found",
            Errorf("local/{} has no previous revision in the {} scope to roll back to", name,
                   sc.scope));
      // Held in a local so that projected points at storage that lives until the end of the
      // method.
      rollbackTo = *had->previous;
      projected = &*rollbackTo;
    } else {
      projected = next ? &*next : nullptr;
      if (had && projected && operation == kOpKitApply)
        ZV_TRY_STATUS(RefusePinBehind(had->current, *projected));
      if (had && projected && operation == kOpKitSync)
        ZV_TRY_STATUS(SyncDowngrade(had->current, *projected));
    }
    // Recorded runtimes are added to the requested ones. A kit that runs on a and is applied with
    // runtime b is planned for both, so the single revision in the record holds for each runtime
    // it lists.
    runs = TargetRuntimes({runtimes, currentRuntimes});
  }
  if (runs.empty()) runs = {skilltransition::StoreRuntimes().front()};

  std::vector<skilltransition::ReleasePtr> rels;
  // Each release is read once and shared by all runtimes; its plans list collects one entry per
  // target it is installed in.
  if (projected)
    for (const KitRevisionPackage& p : projected->packages) {
      ZV_ASSIGN_OR_RETURN(skilltransition::ReleasePtr r, ReadRelease(p));
      rels.push_back(std::move(r));
    }

  for (const std::string& rt : runs) {
    ZV_ASSIGN_OR_RETURN(skilltransition::TargetPtr t, sc.ResolveTarget(rt));
    // Skipped on a dry run, and on a removal, which has nothing to project.
    if (write && projected) ZV_TRY_STATUS(sc.EnsureRoot(*t));
    // Holds the alias keys this kit installs in the current target. A release skipped below stays
    // unclaimed, so a projection this kit held from an earlier revision is offered for dropping.
    std::set<std::string> claimed;
    for (const skilltransition::ReleasePtr& r : rels) {
      // The foundation kit already installs this skill here, so the unchanged package adds nothing
      // and is skipped without a warning.
      if (!r->defersTo.empty() && skilltransition::KitInstalls(sc, *t, r->defersTo, r->alias))
        continue;
      if (!r->defersTo.empty()) {
        // Another kit provides the skill. Its copy stays in place, and the user is told, since its
        // build may differ from the one this kit was composed with.
        std::string other =
            skilltransition::OtherKitOwner(sc, *t, r->identity, r->alias, r->defersTo);
        if (!other.empty()) {
          std::string line = fmt::format(
              "{} in the {} {} skills root stays {}'s copy (which may be another build than {}'s); "
              "local/{} does not change that skill, so apply it again if {} is removed",
              r->alias, sc.scope, rt, other, r->defersTo, name, other);
          if (std::find(warnings.begin(), warnings.end(), line) == warnings.end())
            warnings.push_back(std::move(line));
          continue;
        }
      }
      auto plan = skilltransition::PlanInstall(sc, t, *r);
      // ExplainCollision runs first. If it recognises runtimes that are out of sync, its error has
      // another code and OverlayCollision passes it through; otherwise OverlayCollision sees the
      // original refusal.
      if (!plan.ok())
        return OverlayCollision(sc, *t, *r, ExplainCollision(sc, *t, *r, plan.error()));
      a.plans.push_back(*plan);
      r->plans.push_back(*plan);
      claimed.insert(skillstate::AliasKey(r->alias));
    }
    if (t->receipt) {
      const std::string me = OwnerName();
      // Whatever the receipt lists and this pass did not claim is offered to PlanDrop with a test
      // that matches this kit's owner name alone. On a removal nothing is claimed, so the whole
      // list is offered. PlanDrop may return no plan, in which case nothing is added.
      std::vector<skillstate::Object> projections = t->receipt->Projections();
      for (const skillstate::Object& p : projections) {
        if (claimed.contains(skillstate::AliasKey(p.Str("alias")))) continue;
        ZV_ASSIGN_OR_RETURN(
            skilltransition::planPtr drop,
            skilltransition::PlanDrop(
                sc, t, p, [&](const skillstate::ReceiptOwner& o) { return o.Owner == me; }));
        if (drop) a.plans.push_back(drop);
      }
    }
  }
  a.releases = rels;
  // The order counts: lock changes, the report removal and the documents all go into a before
  // check takes its plan digest, so the token is computed from the finished plan.
  ZV_TRY_STATUS(RecordLock(sc, a, std::move(records), had ? &*had : nullptr, projected, runs));
  if (clearReport) ZV_TRY_STATUS(DropReport(a));
  ZV_TRY_STATUS(WriteDocs(a));
  return check(a, had ? &*had : nullptr, projected, write);
}

// Works out the kit's new record and the package owners to keep, then applies both to the lock in
// memory. A kit that ends up without a record loses its key and its ownership of the packages.
Error KitTransition::RecordLock(skilltransition::VendraScope& sc, skilltransition::VendraApply& a,
                                std::map<std::string, KitRecord> records, const KitRecord* had,
                                const kitRevision* projected,
                                const std::vector<std::string>& runs) {
  const std::string me = OwnerName();
  std::set<std::string> keep;
  std::optional<KitRecord> rec;
  if (operation != kOpKitRemove && projected) {
    kitRevision copy = *projected;
    // The record stores the runtimes actually planned, not those the revision carried. After a
    // rollback the older revision therefore lists the current target set.
    copy.runtimes = runs;
    // With current B and previous A, a rollback records A with previous B, so a second rollback
    // returns to B. Applying B again keeps A as previous; without that case B would become its own
    // rollback target. Applying a different C records C with previous B, and A is forgotten.
    if (operation == kOpKitRollback)
      rec = KitRecord{copy, had->current};
    else if (had && SameComposition(had->current, copy))
      rec = KitRecord{copy, had->previous};
    else
      rec = KitRecord{copy, had ? std::optional<kitRevision>(had->current) : std::nullopt};
    for (const KitRevisionPackage& p : projected->packages) keep.insert(p.identity);
  } else if (operation == kOpKitRemove && had) {
    // Removing from runtime a when the record lists a and b keeps the record with b alone, and
    // keeps package ownership, because b still uses the packages. If no runtime remains, rec stays
    // empty and the key is erased below.
    std::vector<std::string> remaining;
    for (const std::string& rt : had->current.runtimes)
      if (std::find(runs.begin(), runs.end(), rt) == runs.end()) remaining.push_back(rt);
    if (!remaining.empty()) {
      kitRevision cur = had->current;
      cur.runtimes = remaining;
      rec = KitRecord{cur, had->previous};
      for (const KitRevisionPackage& p : had->current.packages) keep.insert(p.identity);
    }
  }
  bool changed = false;
  // Identities are collected first and removed afterwards, so the lock is not changed while its
  // packages are being walked. The set also folds several matching sources of one package into one
  // removal.
  std::set<std::string> drop;
  for (const skillstate::Object& pkg : sc.lock.Packages())
    for (const skillstate::Object& src : skillstate::Lock::Sources(pkg))
      if (src.Str("owner") == me && !keep.contains(pkg.Str("identity")))
        drop.insert(pkg.Str("identity"));
  // The |= form evaluates the call each time. A short-circuiting || would skip the remaining
  // removals after the first change.
  for (const std::string& id : drop) changed |= sc.lock.RemoveOwner(id, me);
  if (operation != kOpKitRemove && projected)
    for (const KitRevisionPackage& p : projected->packages)
      changed |=
          sc.lock.SetOwner(p.identity, p.compositionDigest, me, LockSourceOf(p),
                           AfterAt(p.foundation), p.alias, p.exposure, p.scriptsDeclared, p.trust);
  const std::string key = "local/" + name;
  if (rec)
    records[key] = *rec;
  else
    records.erase(key);
  // Left unset when no kit has a record any more, so SetMember receives no value instead of an
  // empty object.
  std::optional<json::Value> member;
  if (!records.empty()) {
    json::Object o;
    for (const auto& [k, r] : records) o.Append(k, r.ToValue());
    member = json::Value(std::move(o));
  }
  ZV_ASSIGN_OR_RETURN(bool memberChanged, sc.lock.SetMember("personalKits", member));
  changed |= memberChanged;
  // Combined with the earlier flag, so a lock already marked dirty stays so even if this kit
  // changes nothing.
  a.lockDirty = a.lockDirty || changed;
  record = rec;
  wroteRecord = rec.has_value();
  return {};
}

// Queues the removal of the kit's conflict report. No file means nothing to do. A report that
// names another scope is kept, because it belongs to a conflict there; one that cannot be decoded
// or names no scope is removed.
Error KitTransition::DropReport(skilltransition::VendraApply& a) const {
  const std::string rel = ConflictReportRel(name);
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                      skillstate::ReadFile(env.home, rel, 16 * 1024 * 1024));
  if (!bytes) return {};
  auto doc = json::Decode(*bytes);
  if (doc.ok() && doc->is_object()) {
    const std::string scope = doc->GetString("scope");
    if (!scope.empty() && scope != a.sc->scope) return {};
  }
  skillstore::Change c;
  c.Root = env.home;
  c.Path = rel;
  c.Content = std::nullopt;
  // Ties the removal to the bytes inspected above, so the change states which version of the
  // report it was decided on.
  c.ExpectSha256 = skillstate::SHA256Hex(*bytes);
  a.extra.push_back(std::move(c));
  return {};
}

// Queues only documents whose content differs, so repeating a transition adds no change for files
// already in place. Each change records what was found here, either the hash of the old bytes or
// the file's absence, as its expectation.
Error KitTransition::WriteDocs(skilltransition::VendraApply& a) const {
  for (const auto& [rel, doc] : docs) {  // a std::map walks in sorted order
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                        skillstate::ReadFile(env.home, rel, 16 * 1024 * 1024));
    if (bytes && *bytes == doc) continue;
    skillstore::Change c;
    c.Root = env.home;
    c.Path = rel;
    c.Content = doc;
    if (bytes)
      c.ExpectSha256 = skillstate::SHA256Hex(*bytes);
    else
      c.ExpectAbsent = true;
    a.extra.push_back(std::move(c));
  }
  return {};
}

// Settles the findings and the plan token, then decides whether a write may go on. It runs as the
// last step of Prepare, so a refusal here comes after all planning.
Error KitTransition::check(skilltransition::VendraApply& a, const KitRecord* had,
                           const kitRevision* projected, bool write) {
  std::vector<skilloverlay::Finding> fs;
  const std::string inputs = projected ? projected->inputsDigest : "";
  if (review && projected) {
    std::map<std::string, skilloverlay::Tree> running;
    if (had)
      for (const KitRevisionPackage& p : had->current.packages) {
        // A package the new composition no longer contains has nothing to be compared with, so its
        // old tree is not read from the store.
        if (!review->contains(p.identity)) continue;
        ZV_ASSIGN_OR_RETURN(skilltransition::StoredTree st, ReadStoredTree(p.compositionDigest));
        auto tree = TreeOf(st);
        if (!tree.ok())
          return CorruptHint(skilltransition::NewLifecycleError(
              "store.corrupt",
              fmt::format("the skill store copy of {}, which local/{} runs, is unreadable: {}",
                          p.compositionDigest, name, tree.error().Message())));
        running[p.identity] = *tree;
      }
    for (const KitRevisionPackage& p : projected->packages) {
      // The comparison base is the copy now running, else the one in reviewBase, else an empty
      // tree. With an empty base, everything in a newly added package counts as new.
      skilloverlay::Tree before;
      if (auto it = running.find(p.identity); it != running.end())
        before = it->second;
      else if (auto b = reviewBase.find(p.identity); b != reviewBase.end())
        before = b->second;
      auto after = review->find(p.identity);
      if (after == review->end()) continue;
      for (skilloverlay::Finding f : skilloverlay::ReviewSurface(before, after->second)) {
        f.Identity = p.identity;
        fs.push_back(std::move(f));
      }
    }
  } else if (fixed) {
    // Without a review map, or with no projected revision, the caller's findings stand in, if
    // there are any.
    fs = *fixed;
  }
  fs.insert(fs.end(), downgrades.begin(), downgrades.end());
  // Sorted before the token is computed, so the order in which packages were visited does not
  // affect it.
  findings = skilloverlay::SortedFindings(std::move(fs));
  const std::string digest = a.PlanDigest(operation);
  // A caller can supply its own token function over the plan digest. Otherwise the token covers
  // inputs, plan and findings together, so a change in any of them calls for a new approval.
  if (tokenOf) {
    token = tokenOf(digest);
  } else {
    ZV_ASSIGN_OR_RETURN(token, skilloverlay::PlanToken(inputs, digest, findings));
  }
  // A dry run stops here, with token and findings already set for Run to return as the preview.
  if (!write || !gate) return {};
  // The lock or the trees may have changed since the preview; the recomputed token then differs
  // and the old approval no longer applies.
  if (!planToken.empty() && planToken != token)
    return NewConflictError(
        "lock.generation_conflict",
        fmt::format("the plan of local/{} changed since token {} was shown (now {}); "
                    "nothing was written. Preview it again with --dry-run",
                    name, planToken, token));
  if (unconfirmed) return unconfirmed;
  // A non-empty planToken has passed the comparison above, so at this point it proves that these
  // very findings were shown. Without a token, one finding that is not clean is enough to refuse.
  if (AnyReview(findings) && planToken.empty())
    return NewConflictError(
        "overlay.conflict",
        fmt::format("applying local/{} needs review ({} findings); nothing was "
                    "written. Review them with --dry-run, then re-run with --plan {}",
                    name, findings.size(), token));
  return {};
}

// Each tree is staged into its own folder, so a few threads share them:
// creating files costs the kernel more than anything else here.
Error KitTransition::Stage(const ctx::Context& ctx, const skillstore::Store& store,
                           skilltransition::VendraApply& a) const {
  // Two packages can share a composition digest. Only the first is staged, so no two threads work
  // on the same tree.
  std::set<std::string> done;
  std::vector<skilltransition::VendraRelease*> todo;
  for (const skilltransition::ReleasePtr& r : a.releases) {
    if (!done.insert(r->digest).second) continue;
    auto stored = skilltransition::ReleaseFromStore(env.home, r->digest);
    // A store lookup that fails is treated like a missing tree, so the release is staged again
    // from the content in memory.
    if (stored.ok() && *stored) continue;
    todo.push_back(r.get());
  }
  // One slot per tree, so the threads write without a lock. The loop after the join returns the
  // first error in release order, whichever thread failed first.
  std::vector<Error> errs(todo.size());
  parallel::ForEach(todo.size(), kStageThreads, [&](size_t i) {
    skilltransition::VendraRelease& r = *todo[i];
    // The file list holds views into this map, which the release owns, so the content must stay
    // unchanged until StageFiles returns.
    const std::map<std::string, std::string>& content = *r.content;
    std::vector<skillstore::TreeFile> files;
    files.reserve(r.files.size());
    for (const skillsource::File& f : r.files) {
      auto it = content.find(f.Path);
      // The digests were computed from these bytes when the tree was composed
      // or read back from the store.
      files.push_back(
          {f.Path, f.Mode, it == content.end() ? std::string_view() : it->second, f.SHA256});
    }
    auto tree = store.StageFiles(ctx, r.digest, {"local"}, files);
    if (tree.ok())
      r.tree = std::move(tree).value();
    else
      errs[i] = tree.error();
  });
  for (Error& e : errs)
    if (e) return e;
  return {};
}

// The driver decides when the callbacks run; they capture this, which holds because the driver is
// a local that ends with the call. On a driver error nothing is returned from the members, even if
// Prepare had filled them.
Result<KitApplyData> KitTransition::Run(const ctx::Context& ctx,
                                        const skilltransition::WarnFn& warn,
                                        const std::string& scope, bool dryRun,
                                        const std::string& confirmDigest) {
  skilltransition::VendraDriver d;
  d.home = env.home;
  d.projectDir = env.projectDir;
  d.operation = operation;
  d.scope = scope;
  d.runtimes = runtimes;
  d.dryRun = dryRun;
  d.confirm = confirmDigest;
  d.prepare = [this](skilltransition::VendraScope& sc, bool applying,
                     skilltransition::VendraApply& a) { return Prepare(sc, applying, a); };
  d.stage = [this](const ctx::Context& c, const skillstore::Store& store,
                   skilltransition::VendraApply& a) { return Stage(c, store, a); };
  d.warn = warn;
  ZV_ASSIGN_OR_RETURN(skilltransition::VendraPlanData plan, d.Run(ctx));
  KitApplyData out;
  out.personalKit = "local/" + name;
  out.planToken = token;
  out.findings = findings;
  // Allowed downgrades are listed ahead of the warnings from Prepare, so a move back to an older
  // foundation is the first of the two groups to be read.
  for (const skilloverlay::Finding& f : downgrades)
    plan.Warnings.push_back(
        fmt::format("local/{} moves {} back to an older foundation version (--allow-downgrade)",
                    name, f.Detail));
  plan.Warnings.insert(plan.Warnings.end(), warnings.begin(), warnings.end());
  out.plan = std::move(plan);
  // Status and approval keep their defaults when all findings are clean. After a write with an
  // accepted token they are still set, because the findings themselves do not change.
  if (AnyReview(findings)) {
    out.status = "needs-review";
    out.requiredApproval = "review";
  }
  // Empty after a removal from the last runtime, which leaves revision and previous unset in the
  // result.
  if (record) {
    out.revision = record->current;
    out.previous = record->previous;
  }
  return out;
}

// ---- explaining refusals ------------------------------------------------------------

Error KitTransition::ExplainCollision(const skilltransition::VendraScope& sc,
                                      const skilltransition::VendraTarget& t,
                                      const skilltransition::VendraRelease& rel,
                                      const Error& err) const {
  // A release has at most one of the two set, as ReadRelease chooses by package kind. With neither
  // there is no foundation kit to blame, and the error stands.
  const std::string kitOwner = !rel.takesOver.empty() ? rel.takesOver : rel.defersTo;
  if (kitOwner.empty()) return err;
  const skilltransition::LifecycleError* le = skilltransition::AsLifecycleError(err);
  const std::string code = skilltransition::LifecycleCode(err);
  if (code != "skill.alias_collision" && code != "ownership.modified") return err;
  // The refusal is blamed on drift only if the foundation kit is the sole owner in the way. Any
  // other owner, or an empty owner list, means a different cause, so the error is kept.
  if (code == "skill.alias_collision") {
    if (le == nullptr || le->Owners.empty()) return err;
    for (const std::string& o : le->Owners)
      if (o != kitOwner) return err;
  }
  KitDrift drift = DivergedKit()(sc, kitOwner);
  // Drift has to include the runtime being planned, and the loop below also requires the refused
  // alias; drift elsewhere in the kit does not explain this refusal.
  if (!drift.diverged ||
      std::find(drift.runtimes.begin(), drift.runtimes.end(), t.runtime) == drift.runtimes.end())
    return err;
  for (const std::string& a : drift.aliases)
    if (skillstate::AliasKey(a) == skillstate::AliasKey(rel.alias))
      return OutOfSyncError(sc, t, rel.alias, kitOwner, drift);
  return err;
}

// Gives the user a next step that previews again. For operation kit-apply on runtimes a and b in
// the project scope it gives "zv skills kit apply <name> --scope project --runtime a,b --dry-run".
// A sync is only referred to, not rebuilt, and any remaining operation gets the rebase wording.
std::string KitTransition::RerunCommand(const skilltransition::VendraScope& sc) const {
  if (operation == kOpKitSync)
    return fmt::format("the `zv skills kit sync {}` command that failed", name);
  if (operation == kOpKitApply || operation == kOpKitRemove || operation == kOpKitRollback) {
    std::string verb = operation.substr(std::string("kit-").size());
    std::string out = fmt::format("zv skills kit {} {} --scope {}", verb, name, sc.scope);
    if (!runtimes.empty()) out += " --runtime " + strutil::Join(runtimes, ",");
    return out + " --dry-run";
  }
  return fmt::format("`zv skills kit rebase {} --dry-run` and apply its new plan token", name);
}

Error KitTransition::OutOfSyncError(const skilltransition::VendraScope& sc,
                                    const skilltransition::VendraTarget& t,
                                    const std::string& alias, const std::string& kitOwner,
                                    const KitDrift& drift) const {
  // Relies on the owner starting with "kit:", as ReadRelease builds it: "kit:core" gives "core".
  const std::string kit = kitOwner.substr(std::string("kit:").size());
  const std::string global = sc.scope == skilltransition::kScopeGlobal ? " --global" : "";
  const std::string update = fmt::format("zv update{} --kits {} --target {} --yes", global, kit,
                                         strutil::Join(drift.runtimes, ","));
  const std::string migrate = fmt::format("zv skills migrate --scope {} --dry-run", sc.scope);
  const std::string rerun = RerunCommand(sc);
  // Shows at most five aliases, and the min keeps the range inside shorter lists. Seven aliases
  // give five names and " and 2 more".
  std::vector<std::string> shown(drift.aliases.begin(),
                                 drift.aliases.begin() + std::min<size_t>(5, drift.aliases.size()));
  const std::string more =
      drift.aliases.size() > 5 ? fmt::format(" and {} more", drift.aliases.size() - 5) : "";
  std::vector<std::string> steps{
      fmt::format("Bring every {} runtime to one build of {}: {}", sc.scope, kit, update),
      fmt::format("Confirm the runtimes agree (no \"runtimes hold different trees\" warning): {}",
                  migrate),
      fmt::format("Then re-run: {}", rerun)};
  std::string detail = fmt::format(
      "alias {} in {} cannot be co-owned or taken over from kit {} because the {} runtimes {} hold "
      "different builds of that kit ({}{}); nothing was written. local/{} is not the problem, and "
      "removing the {} owner or its files is not the fix: bring the runtimes back to one build. "
      "Next: {}; then {}; then {}",
      strutil::Quote(alias), t.root, kit, sc.scope, strutil::Join(drift.runtimes, ", "),
      strutil::Join(shown, ", "), more, name, kitOwner, update, migrate, rerun);
  return skilltransition::NewVendraError(
      6, "conflict",
      skilltransition::NewLifecycleError("skill.runtimes_out_of_sync", std::move(detail),
                                         std::move(steps)));
}

// Rewords an alias collision when the overlaid skill is also installed by a kit other than the one
// taken over. If no such kit is found, or the release is not an overlay, the error is returned
// unchanged. The code and owners are carried over, so callers can still match on them.
Error KitTransition::OverlayCollision(const skilltransition::VendraScope& sc,
                                      const skilltransition::VendraTarget& t,
                                      const skilltransition::VendraRelease& rel,
                                      const Error& err) const {
  const skilltransition::LifecycleError* le = skilltransition::AsLifecycleError(err);
  if (rel.takesOver.empty() || le == nullptr || le->Code != "skill.alias_collision") return err;
  const std::string other =
      skilltransition::OtherKitOwner(sc, t, rel.identity, rel.alias, rel.takesOver);
  if (other.empty()) return err;
  std::string detail = fmt::format(
      "{}. The overlay of {} in local/{} blocks every other skill of the kit: {} installs {} too, "
      "so the skill is shared and is never overlaid",
      le->Detail, rel.identity, name, other, rel.alias);
  // The overlay entry has to go before the command is repeated, as the same collision would
  // otherwise come back.
  std::vector<std::string> steps{
      fmt::format("remove the overlays: entry of {} from ZOLVANE_HOME/kits/personal/{}/"
                  "personal-kit.yaml (no command edits it)",
                  rel.identity, name),
      RerunCommand(sc)};
  return skilltransition::NewVendraError(
      6, "conflict",
      skilltransition::NewLifecycleError(le->Code, std::move(detail), std::move(steps),
                                         le->Owners));
}

}  // namespace zv::personalkitengine

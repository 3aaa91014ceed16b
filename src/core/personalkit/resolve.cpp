/*
 * Turns a personal kit manifest into a plan: the list of skills it provides, each with its base
 * tree, overlay, composed tree and digests. Resolve reads the recorded decisions and pins first,
 * hands them to a Resolver, and then sorts the result and binds it to an inputs digest. The
 * Resolver works in a fixed order, since foundation kits yield the candidates that selection,
 * forks and local skills are checked against. Foundation skills, overlays and forks share one path
 * that may swap in a pinned base before the overlay is compiled and applied. Broken decision files
 * become warnings and stored errors, while faults in the manifest or its sources end the
 * resolution.
 */
#include "core/personalkit/resolve.h"

#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "base/strutil/strutil.h"
#include "core/personalkit/errors.h"
#include "core/personalkit/foundation.h"
#include "core/personalkit/vendra.h"
#include "core/skilloverlay/apply.h"
#include "core/skilloverlay/canonical.h"
#include "core/skillroute/skilldoc.h"
#include "install/skilltree/errors.h"
#include "install/skilltree/identity.h"

namespace zv::personalkit {

namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

json::Array Strings(const std::vector<std::string>& list) {
  json::Array out;
  for (const std::string& s : list) out.push_back(s);
  return out;
}

// Leaves an empty member out of the JSON instead of writing an empty string, so optional members
// do not show up where they do not apply.
void SetIf(json::Object& o, std::string key, const std::string& value) {
  if (!value.empty()) o.Set(std::move(key), value);
}

// Gives "a/b" for "a/b/c" and an empty string for "a", which is what ends the upward walk in
// compile.
std::string Parent(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// The sub-view of a personal kit folder rooted at one of its folders.
class SubView final : public DirView {
 public:
  // Only a reference to the view is kept, so the view must outlive this object.
  SubView(const DirView& view, std::string root) : view_(view), root_(std::move(root)) {}
  Result<std::vector<skilloverlay::ViewEntry>> List(std::string_view rel) const override {
    return view_.List(At(rel));
  }
  Result<skilloverlay::ViewEntry> Describe(std::string_view rel) const override {
    return view_.Describe(At(rel));
  }
  Result<std::string> Read(std::string_view rel, size_t limit) const override {
    return view_.Read(At(rel), limit);
  }

 private:
  // An empty path means the root itself and must not gain a trailing slash: with root
  // "overlays/x", "" gives "overlays/x" and "SKILL.md" gives "overlays/x/SKILL.md".
  std::string At(std::string_view rel) const {
    return rel.empty() ? root_ : root_ + "/" + std::string(rel);
  }
  const DirView& view_;
  std::string root_;
};

// A skill shipped by at least one foundation. The kit and index are those of the first foundation
// that ships it, and providers lists the later ones too, in manifest order.
struct Candidate {
  SkillRef ref;
  KitInfo kit;
  size_t extend_idx = 0;
  std::vector<std::string> providers;
};

// What ReadSkill takes from SKILL.md; the name is empty when the file is missing.
struct SkillReading {
  std::string name;
  std::string exposure;
};

}  // namespace

// The working state of one resolution.
class Resolver {
 public:
  Resolver(const ctx::Context& ctx, const DirView* view, const FoundationSource& source,
           const Manifest& manifest, Plan& plan,
           const std::map<std::string, skilloverlay::Tree>* local_trees)
      : ctx_(ctx),
        view_(view),
        source_(source),
        m_(manifest),
        plan_(plan),
        local_trees_(local_trees) {}

  // Must come before Run to have an effect. Without it the resolver has no pins and records_ok_
  // stays false, so each package is composed on the tree its source serves now.
  void UsePins(std::vector<loadedPin> selected, std::vector<std::string> paths, bool records_ok,
               Versions versions) {
    selected_pins_ = std::move(selected);
    pin_paths_ = std::move(paths);
    records_ok_ = records_ok;
    versions_ = std::move(versions);
  }

  // The order matters: selection needs the complete candidate map, and forks and local skills are
  // checked for clashes against the candidates and the packages already added.
  Status Run() {
    if (Status s = CheckName()) return s;
    if (Status s = LoadFoundations()) return s;
    if (Status s = SelectFoundationSkills()) return s;
    if (Status s = ResolveForks()) return s;
    return ResolveLocalSkills();
  }

  bool modeAssumed() const { return mode_assumed_; }

  void Warn(std::string_view code, std::string identity, std::string detail) {
    plan_.Warnings.push_back({std::string(code), std::move(identity), std::move(detail)});
  }

 private:
  Status CheckName() {
    Result<std::vector<std::string>> ids = source_.InstallableKits(ctx_);
    if (!ids) return ids.error();
    // "core" is refused by name, so it is reserved even if the source does not list it as
    // installable.
    if (m_.Name == "core" || std::find(ids->begin(), ids->end(), m_.Name) != ids->end())
      return MakeError(kCodeInvalid,
                       fmt::format("personal kit name {} collides with a kit id", Q(m_.Name)));
    return {};
  }

  Status LoadFoundations() {
    // The concrete type of the source is what tells whether Vendra foundations can be served.
    // Asking once before the loop gives a message with instructions instead of a failed lookup.
    bool vendra_source = dynamic_cast<const VendraFoundations*>(&source_) != nullptr;
    for (size_t i = 0; i < m_.Extends.size(); ++i) {
      const Extend& e = m_.Extends[i];
      if (!e.Vendra.empty() && !vendra_source)
        return MakeError(kCodeUnsupported,
                         fmt::format("vendra foundation {} needs the Vendra source (run `zv update "
                                     "--ssot`, or set ZOLVANE_VENDRA=1 or `zv config prefs set "
                                     "features.vendra true`)",
                                     e.Vendra));
      std::string name = e.Foundation();
      Result<KitInfo> kit = source_.Kit(ctx_, name);
      if (!kit) return kit.error();
      // The source serves one version of a kit and the manifest pins an exact one. A difference is
      // an error, since resolving against another version would change skills without a rebase.
      if (kit->Version != e.Version)
        return MakeError(kCodeUnresolved, fmt::format("kit {} is at {}, the manifest pins {}", name,
                                                      kit->Version, e.Version));
      if (kit->Revoked)
        return MakeError(kCodeRevoked, fmt::format("kit {} {} is revoked", name, e.Version));
      plan_.Foundations.push_back(RefOf(*kit));
      for (const SkillRef& s : kit->Skills) {
        // Recorded for each skill the kit ships, including those that the manifest later excludes.
        plan_.shipped_[kit->ID].push_back(s.Identity);
        if (Status st = AddCandidate(s, i, *kit)) return st;
      }
    }
    return {};
  }

  // The first foundation to ship a skill becomes its source. A later one is accepted only with an
  // identical tree and alias, and is then noted as a further provider. Comparing with the first is
  // enough, because equality carries over to the others.
  Status AddCandidate(const SkillRef& s, size_t i, const KitInfo& kit) {
    auto it = candidates_.find(s.Identity);
    if (it == candidates_.end()) {
      candidates_.emplace(s.Identity, Candidate{s, kit, i, {kit.ID}});
      return {};
    }
    Candidate& c = it->second;
    Result<skilloverlay::Tree> have = source_.SkillTree(ctx_, c.kit.ID, s.Identity);
    if (!have) return have.error();
    Result<skilloverlay::Tree> other = source_.SkillTree(ctx_, kit.ID, s.Identity);
    if (!other) return other.error();
    // If kits A and B both ship a skill with digest D and the same alias, the candidate stays with
    // A and its providers become A and B. A different digest or alias ends the resolution, as
    // there would be no rule for which one wins.
    if (have->Digest() != other->Digest() || s.Alias != c.ref.Alias)
      return MakeError(kCodeAliasCollision, fmt::format("{} differs between kits {} and {}",
                                                        s.Identity, c.kit.ID, kit.ID));
    c.providers.push_back(kit.ID);
    return {};
  }

  Status SelectFoundationSkills() {
    std::set<std::string> selected;
    // An empty include list means each skill that the foundations ship, not none.
    if (m_.Include.empty()) {
      for (const auto& [id, c] : candidates_) selected.insert(id);
    } else {
      for (const std::string& id : m_.Include) {
        if (!candidates_.contains(id))
          return MakeError(kCodeUnresolved,
                           fmt::format("include names {}, which no foundation ships", id));
        selected.insert(id);
      }
    }
    // Applied after include, so a skill named in both lists is left out. Naming a skill that is
    // not shipped is an error, which brings misspelt identities to light.
    for (const std::string& id : m_.Exclude) {
      if (!candidates_.contains(id))
        return MakeError(kCodeUnresolved,
                         fmt::format("exclude names {}, which no foundation ships", id));
      selected.erase(id);
    }
    std::map<std::string, std::string> overlay_dirs;
    for (const OverlayRef& o : m_.Overlays) {
      // An overlay for an excluded skill is refused here, as it would otherwise have no effect
      // without notice.
      if (!selected.contains(o.Identity))
        return MakeError(kCodeUnresolved,
                         fmt::format("overlay names {}, which the personal kit does not include",
                                     o.Identity));
      if (Status s = CheckNotShared(o.Identity)) return s;
      overlay_dirs[o.Identity] = o.Dir;
    }
    for (const auto& [id, value] : m_.Exposure) {
      // Forks and local skills have not been added to the plan yet, so their identities are looked
      // up in the manifest.
      bool known = selected.contains(id) ||
                   std::any_of(m_.Forks.begin(), m_.Forks.end(),
                               [&](const Fork& f) { return f.Identity == id; }) ||
                   std::any_of(m_.Skills.begin(), m_.Skills.end(),
                               [&](const LocalSkill& l) { return l.Identity == id; });
      if (!known)
        return MakeError(
            kCodeUnresolved,
            fmt::format("exposure names {}, which the personal kit does not include", id));
    }
    std::vector<const Candidate*> order;
    for (const std::string& id : selected) order.push_back(&candidates_.at(id));
    // The set is already sorted by identity, and the stable sort groups by foundation without
    // losing that. With b from the first kit and a and c from the second, the order is b, a, c. It
    // decides which package meets an alias clash first; Resolve sorts the finished list by
    // identity.
    std::stable_sort(order.begin(), order.end(), [](const Candidate* a, const Candidate* b) {
      return a->extend_idx < b->extend_idx;
    });
    for (const Candidate* c : order) {
      auto dir = overlay_dirs.find(c->ref.Identity);
      bool overlaid = dir != overlay_dirs.end();
      if (Status s = AddPackage(c->ref.Identity, c->ref.Alias, overlaid ? kKindOverlay : kKindFoundation,
                                "", *c, overlaid ? dir->second : std::string()))
        return s;
    }
    return {};
  }

  // The shipped-by answer is the same for every overlay of one resolution,
  // and computing it reads every installable kit: read it once.
  Result<const Shipped*> shipped() {
    // A failure is not cached, so the next call tries again. The returned pointer refers to the
    // member and stays valid as long as the resolver does.
    if (!shipped_) {
      Result<Shipped> s = ShippedBy(ctx_, source_);
      if (!s) return s.error();
      shipped_ = std::move(*s);
    }
    return &*shipped_;
  }

  // Expects an identity that is already a known candidate, since at() throws otherwise; the caller
  // has checked it against the selection. Three separate tests can mark a skill as shared, and
  // each reports its own reason.
  Status CheckNotShared(const std::string& identity) {
    const Candidate& c = candidates_.at(identity);
    constexpr std::string_view kAdvice =
        "fork it under a new local identity and an alias without the zv- prefix instead of "
        "overlaying it";
    if (c.ref.OwnerKit == "core")
      return MakeError(kCodeShared, fmt::format("{} is authored by the shared {} kit; {}", identity,
                                                "core", kAdvice));
    Result<const Shipped*> shipped = this->shipped();
    if (!shipped) return shipped.error();
    if (c.kit.ID.starts_with(kVendraPrefix) && VendraShared(identity, c.ref.Alias))
      return MakeError(kCodeShared,
                       fmt::format("{} is a shared skill on Vendra; {}", identity, kAdvice));
    auto it = (*shipped)->kits.find(identity);
    // One kit is the normal case. From two kits on, an overlay would alter a skill that another
    // kit also relies on, so a fork is advised instead.
    if (it != (*shipped)->kits.end() && it->second.size() >= 2)
      return MakeError(kCodeShared, fmt::format("{} is shipped by kits {}; {}", identity,
                                                strutil::Join(it->second, ", "), kAdvice));
    return {};
  }

  Status ResolveForks() {
    // The manifest is const, so a copy is sorted. Going by identity makes the first reported error
    // independent of the order in the manifest.
    std::vector<Fork> forks = m_.Forks;
    std::sort(forks.begin(), forks.end(),
              [](const Fork& a, const Fork& b) { return a.Identity < b.Identity; });
    for (const Fork& f : forks) {
      // The lookup is among the candidates and not the selection, so a fork may copy a skill that
      // the kit itself excludes.
      auto c = candidates_.find(f.From);
      if (c == candidates_.end())
        return MakeError(kCodeUnresolved, fmt::format("fork {} copies {}, which no foundation ships",
                                                      f.Identity, f.From));
      // The first test catches a repeated fork identity. The second also covers foundation skills
      // that were excluded, so a fork cannot take over the identity of a shipped skill.
      if (plan_.Package(f.Identity) || candidates_.contains(f.Identity))
        return MakeError(kCodeAliasCollision,
                         fmt::format("fork identity {} is already provided", f.Identity));
      if (Status s = AddPackage(f.Identity, f.Alias, kKindFork, f.From, c->second, f.Overlay))
        return s;
    }
    return {};
  }

  // Compares with the packages added so far, so it has to run before the new package is pushed, or
  // the package would clash with itself.
  Status checkAlias(std::string_view alias) {
    for (const Package& p : plan_.Packages)
      if (p.Alias == alias)
        return MakeError(kCodeAliasCollision, fmt::format("alias {} is provided twice", alias));
    return {};
  }

  // Builds one package in stages: take the current tree, let a pin replace it, compile and apply
  // the overlay, then record digests and metadata. For a fork, c is the skill copied from, while
  // identity and alias are the fork's own.
  Status AddPackage(const std::string& identity, const std::string& alias, std::string_view kind,
                    const std::string& from, const Candidate& c, const std::string& overlay_dir) {
    if (Status s = checkAlias(alias)) return s;
    Result<skilloverlay::Tree> current = source_.SkillTree(ctx_, c.kit.ID, c.ref.Identity);
    if (!current) return current.error();
    // Read before the tree is moved into base and possibly replaced by a pin, so the flag reflects
    // what the source served.
    if (current->ModeAssumed()) mode_assumed_ = true;
    skilloverlay::Tree base = std::move(*current);

    // A blocking pin is not fatal by itself: it is warned about and the resolution goes on with
    // the current tree. It is kept because it is the likelier cause if the overlay then fails to
    // compile.
    std::optional<zv::Error> blocking;
    if (records_ok_) {
      if (Status s = BlockingPin(pin_paths_, plan_.records_, plan_.fork_sources_, versions_,
                                 identity, kind, base.Digest())) {
        // Only the first such error is stored on the plan; later ones appear just as warnings.
        if (!plan_.pins_blocking_) plan_.pins_blocking_ = s;
        Warn(kWarnPinsInvalid, identity, s.Message());
        blocking = s;
      }
    }

    std::string pinned_by;
    std::string pin_path;
    // The lookup uses the digest of the tree the source serves now, so it has to be done while
    // base still holds that tree. On a match the package is composed on the pinned tree instead.
    if (const loadedPin* pin = PinFor(selected_pins_, identity, kind, from, base.Digest())) {
      base = pin->tree;
      pinned_by = pin->pin.Choice;
      pin_path = pin->path;
    }
    const loadedPin* moved = nullptr;
    // Reached only by a fork without a matching pin. It looks for a pin made while the fork copied
    // from a different skill.
    if (kind == kKindFork && pin_path.empty()) {
      if (const loadedPin* mp = MovedPin(selected_pins_, identity, from)) {
        // The manifest names another source, but the pinned tree equals the current one, so the
        // decision still fits and the pin is used.
        if (mp->tree.Digest() == base.Digest()) {
          base = mp->tree;
          pinned_by = std::string(kChoiceFork);
          pin_path = mp->path;
        } else {
          // The trees differ, so the old decision says nothing about the new source. The fork is
          // composed on the current tree, and the pin is remembered so that MovedFork and
          // MovedForkPin can report it.
          moved = mp;
          plan_.moved_forks_[identity] = *mp;
          Warn(kWarnForkSourceChanged, identity,
               "fork " + identity + " copies " + from +
                   ", but its fork decision was made while it copied " + mp->pin.From +
                   "; it is composed on " + from + " without its pin. Set from back to " +
                   mp->pin.From +
                   " in personal-kit.yaml to keep that decision, or rebase and resolve its "
                   "conflict.fork_source_changed findings");
        }
      }
    }

    // A package without an overlay folder still gets an envelope: an empty one bound to its base
    // digest. That way each package has an overlay digest, and the steps below need no special
    // case.
    skilloverlay::Overlay envelope{std::string(skilloverlay::kOverlaySchema), base.Digest(), {}};
    if (!overlay_dir.empty()) {
      Result<skilloverlay::Overlay> compiled = compile(identity, overlay_dir, base);
      if (!compiled) {
        // The errors go from cause to symptom: a blocking pin explains why the overlay met the
        // wrong base, then a moved fork source does, and only without either is the compile error
        // returned alone.
        if (blocking) return *blocking;
        if (moved)
          return MakeError(
              kCodeInvalid,
              fmt::format("fork {} copies {}, but its fork decision was made while it copied {}, "
                          "and its overlay {} does not apply to {}: {}. Set from back to {} in "
                          "{}, or edit {} so it applies to {}",
                          identity, from, moved->pin.From, overlay_dir, from,
                          compiled.error().Message(), moved->pin.From, kManifestFile, overlay_dir,
                          from));
        return compiled.error();
      }
      envelope = std::move(*compiled);
    }
    Result<skilloverlay::Tree> composed = skilloverlay::Apply(envelope, base);
    if (!composed) return composed.error();
    Result<std::string> overlay_digest = skilloverlay::Digest(envelope);
    if (!overlay_digest) return overlay_digest.error();

    bool fork = kind == kKindFork;
    Package p;
    p.Identity = identity;
    p.Alias = alias;
    p.Kind = kind;
    p.From = from;
    p.Foundation = c.kit.ID;
    p.OwnerKit = c.ref.OwnerKit;
    p.Providers = c.providers;
    p.BaseTreeDigest = base.Digest();
    p.OverlayDigest = *overlay_digest;
    p.CompositionDigest = composed->Digest();
    p.Owner = m_.Owner();
    // A fork's content belongs to the user once copied, so it does not inherit the trust or origin
    // of the kit it came from. An overlay on a foundation skill keeps the kit's values.
    p.Trust = fork ? std::string(kTrustLocalUnverified) : c.kit.Trust;
    p.Origin = fork ? std::string(kOriginLocalDev) : c.kit.Origin;
    // Taken from the composed tree, so scripts that the overlay adds are listed too.
    p.Scripts = ScriptsOf(*composed);
    p.OverlayDir = overlay_dir;
    p.PinnedBy = pinned_by;
    // Reads the composed SKILL.md, so a name or exposure changed by the overlay is what counts.
    SkillReading doc = ReadSkill(identity, *composed);
    if (fork)
      if (Status s = CheckForkName(identity, alias, doc.name)) return s;
    SetExposure(p, doc.exposure);
    plan_.Packages.push_back(std::move(p));
    // The trees and the envelope are moved out here, so their digests had to be copied into p
    // beforehand. Nothing below may use them.
    plan_.inputs_[identity] = Inputs{std::move(base), std::move(envelope), std::move(*composed),
                                     {}, std::move(pin_path)};
    return {};
  }

  // A value in the manifest wins over the one read from SKILL.md, and the source is recorded so a
  // reader of the plan can tell them apart. "profile" stands for the manifest and "skill" for the
  // file.
  void SetExposure(Package& p, const std::string& read) {
    if (auto it = m_.Exposure.find(p.Identity); it != m_.Exposure.end()) {
      p.Exposure = it->second;
      p.ExposureSource = "profile";
    } else {
      p.Exposure = read;
      p.ExposureSource = "skill";
    }
  }

  Result<skilloverlay::Overlay> compile(const std::string& identity, const std::string& dir,
                                        const skilloverlay::Tree& base) {
    if (!view_)
      return MakeError(kCodeInvalid,
                       fmt::format("overlay {} needs the personal kit directory", identity));
    // Checks the folder itself and then each parent up to the kit root: "a/b/c", "a/b", "a". A
    // link halfway up would lead out of the kit just as one at the end would. Errors from Describe
    // are passed over here, and the folder itself is described again below.
    for (std::string p = dir; !p.empty() && p != "."; p = Parent(p)) {
      Result<skilloverlay::ViewEntry> e = view_->Describe(p);
      if (e && e->type == skilloverlay::EntryType::Other)
        return MakeError(kCodeInvalid,
                         fmt::format("overlay dir {} of {}: {} is a symlink", dir, identity, p));
    }
    SubView sub(*view_, dir);
    Result<skilloverlay::ViewEntry> root = sub.Describe("");
    if (!root) return MakeError(kCodeInvalid, fmt::format("overlay dir {}: {}", dir, root.error().Message()));
    // Without this test a mistyped folder name would not get a message that names the folder and
    // the skill.
    if (root->type == skilloverlay::EntryType::Missing)
      return MakeError(kCodeInvalid,
                       fmt::format("overlay dir {} of {} does not exist", dir, identity));
    // The sub-view lives only for this call, and paths inside the overlay are relative to its
    // folder.
    return skilloverlay::Compile(sub, base);
  }

  SkillReading ReadSkill(const std::string& identity, const skilloverlay::Tree& tree) {
    const std::string* md = tree.DataRef(kSkillFile);
    if (!md) {
      Warn(kWarnExposureUnreadable, identity, "SKILL.md is missing");
      // A missing file is a warning here, not an error. The empty name then differs from a
      // non-empty alias, which AddLocal refuses and CheckForkName only warns about.
      return {"", std::string(skillroute::kExposureAuto)};
    }
    skillroute::SkillDoc doc = skillroute::ParseSkillMarkdown(*md);
    if (doc.ExposureWarning)
      Warn(kWarnExposureUnreadable, identity, "frontmatter could not be read; exposure is AUTO");
    return {doc.Name, doc.Exposure};
  }

  // A fork often starts with the SKILL.md of the skill it copies, so its name may still be the
  // original's. A reserved name is refused, and another name that differs from the alias only
  // gives a warning.
  Status CheckForkName(const std::string& identity, const std::string& alias,
                       const std::string& name) {
    // Only the reserved-name fault counts here. Other faults that CheckAlias finds fall through to
    // the comparison with the alias.
    if (Status s = skilltree::CheckAlias(identity, name);
        s && CodeOf(s) == skilltree::kCodeReservedAlias)
      return skilltree::MakeError(std::string(skilltree::kCodeReservedAlias), std::string(kSkillFile),
                                  "fork " + identity + " keeps the reserved name " + name +
                                      "; rename it in SKILL.md");
    if (name != alias)
      Warn(kWarnForkNameDiffers, identity, "SKILL.md name " + name + " differs from alias " + alias);
    return {};
  }

  Status ResolveLocalSkills() {
    std::vector<LocalSkill> skills = m_.Skills;
    std::sort(skills.begin(), skills.end(),
              [](const LocalSkill& a, const LocalSkill& b) { return a.Identity < b.Identity; });
    for (const LocalSkill& l : skills)
      if (Status s = AddLocal(l)) return s;
    return {};
  }

  Result<skilloverlay::Tree> LocalTree(const LocalSkill& l) {
    // Trees handed in by the caller take precedence over the folder, so a skill can be resolved
    // before it is written, even with no kit directory at all.
    if (local_trees_)
      if (auto it = local_trees_->find(l.Identity); it != local_trees_->end()) return it->second;
    if (!view_)
      return MakeError(kCodeInvalid,
                       fmt::format("skill {} needs the personal kit directory", l.Identity));
    return LoadLocalSkill(*view_, l);
  }

  Status AddLocal(const LocalSkill& l) {
    // Local skills come last, so the plan already holds the foundation packages and forks. The
    // candidate test adds shipped skills that were not selected.
    if (plan_.Package(l.Identity) || candidates_.contains(l.Identity))
      return MakeError(kCodeAliasCollision,
                       fmt::format("skill identity {} is already provided", l.Identity));
    if (Status s = checkAlias(l.Alias)) return s;
    Result<skilloverlay::Tree> tree = LocalTree(l);
    if (!tree) return tree.error();
    SkillReading doc = ReadSkill(l.Identity, *tree);
    // Stricter than for forks: the name in a local skill's own file has to equal the alias, or
    // resolution stops.
    if (doc.name != l.Alias)
      return MakeError(kCodeInvalid, fmt::format("skill {}: SKILL.md name {} must equal its alias {}",
                                                 l.Identity, Q(doc.name), l.Alias));
    // A local skill has no foundation to differ from. An empty overlay on its own tree gives it
    // the same set of digests as other packages, with base and composition equal.
    skilloverlay::Overlay empty{std::string(skilloverlay::kOverlaySchema), tree->Digest(), {}};
    Result<std::string> overlay_digest = skilloverlay::Digest(empty);
    if (!overlay_digest) return overlay_digest.error();
    Package p;
    p.Identity = l.Identity;
    p.Alias = l.Alias;
    p.Kind = kKindLocal;
    // The personal kit takes the place of the foundation and is also the only provider.
    p.Foundation = m_.Identity();
    p.OwnerKit = m_.Name;
    p.Providers = {m_.Identity()};
    p.BaseTreeDigest = tree->Digest();
    p.OverlayDigest = *overlay_digest;
    p.CompositionDigest = tree->Digest();
    p.Owner = m_.Owner();
    p.Trust = kTrustLocalUnverified;
    p.Origin = kOriginLocalDev;
    p.Scripts = ScriptsOf(*tree);
    SetExposure(p, doc.exposure);
    plan_.Packages.push_back(std::move(p));
    if (tree->ModeAssumed()) mode_assumed_ = true;
    // The tree is stored twice because it is both base and composition. There is no pin path,
    // since pins apply to kinds with a foundation behind them.
    plan_.inputs_[l.Identity] = Inputs{*tree, std::move(empty), *tree, {}, ""};
    return {};
  }

  const ctx::Context& ctx_;
  const DirView* view_;
  // The view, source, manifest and plan are borrowed, so a resolver must not outlive the Resolve
  // call that made it.
  const FoundationSource& source_;
  const Manifest& m_;
  Plan& plan_;
  const std::map<std::string, skilloverlay::Tree>* local_trees_;
  std::map<std::string, Candidate> candidates_;
  bool mode_assumed_ = false;
  std::vector<loadedPin> selected_pins_;
  std::vector<std::string> pin_paths_;
  // When false, the records could not be read and AddPackage skips the blocking-pin test, which
  // could not tell a missing decision from an unreadable one.
  bool records_ok_ = false;
  Versions versions_;
  std::optional<Shipped> shipped_;
};

json::Value ToJSON(const FoundationRef& f) {
  json::Object o{{"kit", f.Kit}, {"version", f.Version}};
  SetIf(o, "tier", f.Tier);
  // An origin that the kit does not state is left out, while trust is written even when empty.
  // These members also enter the inputs digest, so changing which ones appear changes that digest.
  SetIf(o, "origin", f.Origin);
  o.Set("trust", f.Trust);
  return o;
}

FoundationRef RefOf(const KitInfo& kit) {
  return {kit.ID, kit.Version, kit.Tier, kit.Origin, kit.Trust};
}

json::Value ToJSON(const Package& p) {
  json::Object o{{"identity", p.Identity}, {"alias", p.Alias}, {"kind", p.Kind}};
  SetIf(o, "from", p.From);
  o.Set("foundation", p.Foundation);
  o.Set("ownerKit", p.OwnerKit);
  o.Set("providers", Strings(p.Providers));
  o.Set("baseTreeDigest", p.BaseTreeDigest);
  o.Set("overlayDigest", p.OverlayDigest);
  o.Set("compositionDigest", p.CompositionDigest);
  o.Set("owner", p.Owner);
  o.Set("exposure", p.Exposure);
  o.Set("exposureSource", p.ExposureSource);
  o.Set("trust", p.Trust);
  SetIf(o, "origin", p.Origin);
  o.Set("scripts", Strings(p.Scripts));
  SetIf(o, "overlayDir", p.OverlayDir);
  SetIf(o, "resolutionDigest", p.ResolutionDigest);
  SetIf(o, "pinnedBy", p.PinnedBy);
  return o;
}

json::Value ToJSON(const Warning& w) {
  json::Object o{{"code", w.Code}};
  SetIf(o, "identity", w.Identity);
  SetIf(o, "detail", w.Detail);
  return o;
}

json::Value Plan::ToJSON() const {
  json::Array foundations, packages, warnings;
  for (const FoundationRef& f : Foundations) foundations.push_back(personalkit::ToJSON(f));
  for (const personalkit::Package& p : Packages) packages.push_back(personalkit::ToJSON(p));
  for (const Warning& w : Warnings) warnings.push_back(personalkit::ToJSON(w));
  return json::Object{{"schema", Schema},
                      {"personalKit", PersonalKit},
                      {"name", Name},
                      {"owner", Owner},
                      {"manifestDigest", ManifestDigest},
                      {"foundations", std::move(foundations)},
                      {"packages", std::move(packages)},
                      {"runtimes", Strings(Runtimes)},
                      {"warnings", std::move(warnings)},
                      {"inputsDigest", InputsDigest}};
}

// Returns a copy of the path, so unlike the pointer from MovedFork it does not depend on the plan
// staying alive.
std::optional<std::string> Plan::MovedForkPin(std::string_view identity) const {
  auto it = moved_forks_.find(std::string(identity));
  if (it == moved_forks_.end()) return std::nullopt;
  return it->second.path;
}

const loadedPin* Plan::MovedFork(std::string_view identity) const {
  auto it = moved_forks_.find(std::string(identity));
  return it == moved_forks_.end() ? nullptr : &it->second;
}

const personalkit::Inputs* Plan::Inputs(std::string_view identity) const {
  auto it = inputs_.find(std::string(identity));
  return it == inputs_.end() ? nullptr : &it->second;
}

// The pointer refers into Packages, so adding to or sorting that list invalidates it. Null means
// that no package has the identity.
const personalkit::Package* Plan::Package(std::string_view identity) const {
  for (const personalkit::Package& p : Packages)
    if (p.Identity == identity) return &p;
  return nullptr;
}

// Answers for identities the plan may not hold, such as a skill that a newer kit version adds.
// With an empty include list and exclude {b}, a is selected and b is not; with include {a}, a new
// skill c is not selected.
bool Plan::Selects(std::string_view identity) const {
  auto has = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), identity) != list.end();
  };
  return (include_.empty() || has(include_)) && !has(exclude_);
}

// Rebuilds a full document around the records read earlier. If the file could not be read the list
// is empty, so check the stored records error before writing the result back.
Resolutions Plan::Records() const {
  return Resolutions{std::string(kResolutionsSchema), PersonalKit, records_};
}

std::vector<std::string> ScriptsOf(const skilloverlay::Tree& tree) {
  std::vector<std::string> out;
  for (const skilltree::Entry& e : tree.entries())
    if (e.Path.starts_with("scripts/") || e.Mode == "100755") out.push_back(e.Path);
  return out;
}

std::vector<std::string> SortedUnique(std::vector<std::string> list) {
  // std::unique only drops equal neighbours, so the list has to be sorted first.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// Warnings are collected from several stages; a fixed order by code, identity and detail keeps
// equal inputs giving equal output.
void SortWarnings(std::vector<Warning>& warnings) {
  std::stable_sort(warnings.begin(), warnings.end(), [](const Warning& a, const Warning& b) {
    return std::tie(a.Code, a.Identity, a.Detail) < std::tie(b.Code, b.Identity, b.Detail);
  });
}

// Hashes the packages in the order they stand, so it must run after they are sorted. The
// composition digest is left out because the composed tree follows from the base and the overlay,
// which are both included. Warnings and stored errors do not affect the result.
Result<std::string> InputsDigestOf(const Plan& plan) {
  json::Array foundations, packages;
  for (const FoundationRef& f : plan.Foundations) foundations.push_back(ToJSON(f));
  for (const Package& p : plan.Packages)
    packages.push_back(json::Object{{"identity", p.Identity},
                                    {"baseTreeDigest", p.BaseTreeDigest},
                                    {"overlayDigest", p.OverlayDigest}});
  return skilloverlay::CanonicalDigest(json::Object{{"schema", kInputsSchema},
                                                    {"manifestDigest", plan.ManifestDigest},
                                                    {"foundations", std::move(foundations)},
                                                    {"packages", std::move(packages)}});
}

namespace {

// Records, pins and fork sources: read before the resolver runs, since a
// broken file only warns.
struct Decisions {
  bool records_ok = false;
  std::vector<loadedPin> selected;
  std::vector<std::string> paths;
  Versions versions;
};

// Does not fail: errors go to the out parameters and the warnings, and the caller gets whatever
// could be read. The plan must already carry its PersonalKit, since the records file is checked
// against it.
Decisions LoadDecisions(const DirView* view, const Manifest& m, Plan& plan,
                        std::vector<Warning>& warnings, std::optional<zv::Error>& records_err,
                        std::optional<zv::Error>& pins_err, std::vector<ResolutionRecord>& records,
                        ForkSources& sources) {
  Decisions d;
  Result<LoadedResolutions> loaded = LoadResolutions(view, plan.PersonalKit);
  if (!loaded) {
    records_err = loaded.error();
    warnings.push_back({std::string(kWarnResolutionsInvalid), "", loaded.error().Message()});
  } else {
    records = std::move(loaded->doc.Records);
    d.records_ok = true;
  }
  LoadedPins pins = LoadPins(view);
  for (const zv::Error& e : pins.errors) {
    // The first pin error is stored for later callers, and each one becomes a warning.
    if (!pins_err) pins_err = e;
    warnings.push_back({std::string(kWarnPinsInvalid), "", e.Message()});
  }
  for (const Fork& f : m.Forks) sources.SetFork(f.Identity, f.From);
  for (const Extend& e : m.Extends) d.versions[e.Foundation()] = e.Version;
  // The paths are copied now because SelectPins below takes the pins by move.
  for (const loadedPin& p : pins.pins) d.paths.push_back(p.path);
  // Runs before SelectPins, which reads the same sources, so that records made under an earlier
  // fork source can still be matched to their pins. Without readable records there is nothing to
  // map.
  if (d.records_ok) MapMovedForkSources(sources, records, pins.pins, d.paths);
  SelectedPins selected =
      SelectPins(std::move(pins.pins), records, d.records_ok, sources, d.versions);
  // A pin without a record behind it has no decision to stand on, so it only leads to a warning
  // and does not change a base.
  for (const std::string& path : selected.unnamed)
    warnings.push_back({std::string(kWarnPinsInvalid), "",
                        path + " is named by no resolution record; it is ignored"});
  d.selected = std::move(selected.pins);
  return d;
}

}  // namespace

// A null view is allowed as long as nothing has to be read from the kit folder; an overlay, or a
// local skill not given in local_trees, then gives an error. When supported is not set, the
// runtimes are not checked, which differs from an empty list that refuses each runtime.
Result<Plan> Resolve(const ctx::Context& ctx, const DirView* view, const FoundationSource& source,
                     const Manifest& manifest, const std::vector<std::string>& overrides,
                     const std::optional<std::vector<std::string>>& supported,
                     const std::map<std::string, skilloverlay::Tree>* local_trees) {
  // The resolver relies on a valid manifest and does not repeat these checks, so this has to come
  // first.
  if (Status s = manifest.Validate()) return s;
  Result<std::string> manifest_digest = skilloverlay::CanonicalDigest(manifest.ToJSON());
  if (!manifest_digest) return manifest_digest.error();
  Plan plan;
  plan.Schema = kPlanSchema;
  plan.PersonalKit = manifest.Identity();
  plan.Name = manifest.Name;
  plan.Owner = manifest.Owner();
  plan.ManifestDigest = *manifest_digest;
  plan.include_ = manifest.Include;
  plan.exclude_ = manifest.Exclude;
  plan.exposure_ = manifest.Exposure;

  Decisions d = LoadDecisions(view, manifest, plan, plan.Warnings, plan.records_err_,
                              plan.pins_err_, plan.records_, plan.fork_sources_);
  // The resolver writes straight into the plan, including its warnings, so the plan is not
  // complete until the sorting and digest below are done.
  Resolver r(ctx, view, source, manifest, plan, local_trees);
  r.UsePins(std::move(d.selected), std::move(d.paths), d.records_ok, std::move(d.versions));
  if (Status s = r.Run()) return s;

  if (supported)
    for (const std::string& rt : manifest.Runtimes)
      if (std::find(supported->begin(), supported->end(), rt) == supported->end())
        return MakeError(kCodeInvalid, fmt::format("runtime {} is not supported", rt));
  plan.Runtimes = SortedUnique(manifest.Runtimes);

  // Overrides do not influence the plan; each one is only reported, so the user learns that it had
  // no effect.
  for (const std::string& path : overrides) r.Warn(kWarnOverridesNotApplied, "", path);
  if (r.modeAssumed()) r.Warn(kWarnModeAssumed, "", "file modes were assumed by the platform");

  // The packages were added by foundation, then forks, then local skills. Sorting by identity
  // makes the plan and its digest independent of that, and has to happen before InputsDigestOf.
  std::stable_sort(plan.Packages.begin(), plan.Packages.end(),
                   [](const Package& a, const Package& b) { return a.Identity < b.Identity; });
  SortWarnings(plan.Warnings);
  Result<std::string> inputs = InputsDigestOf(plan);
  if (!inputs) return inputs.error();
  plan.InputsDigest = std::move(*inputs);
  return plan;
}

}  // namespace zv::personalkit

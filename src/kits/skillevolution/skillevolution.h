// Where a skill improvement finds a skill's base: the foundation kits
// chosen for one command run (EvolveKits) and the resolver the evolution
// engine calls with a skill reference (EvolveBase).
//
// The kits come from --kits-dir, else ZOLVANE_KITS_DIR, else ./kits
// together with the cached build of each kit installed from the registry;
// only that defaulted choice falls back to the cache, so a directory the
// user names is the whole answer. The resolver looks at the new local
// skills of the personal kits first, then the foundation kits, and stacks
// the overlay a personal kit already runs on the skill, so a candidate is
// always drafted against what the user's runtimes see. A skill that more
// than one kit ships, that "core" owns or that another kit projects is
// shared: its change lands as a local fork. The base's choice reads only;
// nothing is written and no lock is taken. The apply of a candidate into a
// personal kit and its undo are evolve_apply.h's, the exit codes of an
// evolution failure improve_errors.h's.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/personalkit/manifest.h"
#include "core/personalkit/source.h"
#include "core/skillevolve/base.h"
#include "core/skillevolve/evidence.h"
#include "core/skillroute/catalog.h"
#include "kits/skillevolution/evolve_apply.h"
#include "kits/skillevolution/improve_errors.h"

namespace zv::skillevolution {

inline constexpr std::string_view kKitsDirHelp =
    "Foundation kits directory (default: $ZOLVANE_KITS_DIR, else ./kits, then the cached build of "
    "each globally "
    "installed kit)";

// Several kits directories as one foundation source; the first directory
// that offers a kit serves it.
class EvolveKitsSource final : public personalkit::FoundationSource {
 public:
  // Merges the kits of one opened directory that no earlier one serves.
  Status Add(const ctx::Context& ctx, std::shared_ptr<const personalkit::KitsDirSource> dir);
  // Serves kit from dir whatever a later Add offers.
  void Pin(const std::string& kit, std::shared_ptr<const personalkit::KitsDirSource> dir);
  bool Holds(std::string_view kit) const { return by_.count(std::string(kit)) > 0; }
  void Sort();

  Result<std::vector<std::string>> InstallableKits(const ctx::Context& ctx) const override;
  Result<personalkit::KitInfo> Kit(const ctx::Context& ctx, std::string_view id) const override;
  Result<skilloverlay::Tree> SkillTree(const ctx::Context& ctx, std::string_view kit,
                                       std::string_view identity) const override;

 private:
  std::vector<std::string> kits_;
  std::map<std::string, std::shared_ptr<const personalkit::KitsDirSource>, std::less<>> by_;
};

// The kits choice of one command run.
struct EvolveKits {
  std::string Dir;         // verbatim from the flag or the variable, or "./kits"
  bool Defaulted = false;  // neither gave a directory

  // The place named in "no installable kit in ..." refusals.
  std::string Where() const;
  // The directories in priority order; never fails.
  std::vector<std::string> Dirs() const;
  Result<std::unique_ptr<EvolveKitsSource>> Source(const ctx::Context& ctx) const;
  // The foundations one personal kit's pins resolve against.
  Result<std::unique_ptr<personalkit::FoundationSource>> ForManifest(
      const ctx::Context& ctx, const personalkit::Manifest& m) const;
};

EvolveKits NewEvolveKits(const std::string& flag);

// "evolve.base_unresolved" with the detail and no steps.
Error BaseUnresolved(std::string_view detail);

// The lower-cased reference without surrounding blanks and slashes, ":"
// read as "-".
std::string NormalizeSkillRef(std::string_view ref);

skillevolve::BaseResolver EvolveBase(EvolveKits kits, std::string home, bool shared);
Result<skillevolve::Base> ResolveEvolveBase(const ctx::Context& ctx, const EvolveKits& kits,
                                            const std::string& home, const std::string& ref,
                                            bool shared);
// Whether the new local skills of the personal kits decided the reference.
struct LocalDecision {
  bool Decided = false;
  skillevolve::Base Base;
  Error Err;
};
LocalDecision ResolveLocalEvolveBase(const std::string& normalized);
// The base with the overlay a personal kit of the global scope runs on it.
Result<skillevolve::Base> WithPriorOverlay(const std::string& home, skillevolve::Base base);
// "kit:<id>" of another kit projecting identity under alias in a runtime
// root of the global or the current project's scope; "" when none does.
std::string InstalledByOtherKit(const std::string& home, const std::string& kit,
                                const std::string& identity, const std::string& alias);
// The resolver of a recorded candidate: shared when its record says so.
skillevolve::BaseResolver RecordedBase(EvolveKits kits, std::string home, std::string_view id);
// Compiles, gates, evaluates and (unless dryRun) records the draft folder.
Result<skillevolve::Report> ProposeCandidate(const ctx::Context& ctx, const std::string& draftDir,
                                             const EvolveKits& kits, bool dryRun,
                                             const skillevolve::CollectRequest& req);
// The other skills of the kits directories, for the evaluation's negative
// controls; empty when they cannot be read.
std::vector<skillroute::Entry> EvaluationCatalog(const ctx::Context& ctx, const EvolveKits& kits);

}  // namespace zv::skillevolution

/*
 * Turns target text from the command line into runtime ids, checks that an install may use them,
 * and explains ids the update filter rejects. The install list resolves aliases and lets unknown
 * ids through, while the filter takes exact ids and fails on any unknown one. Rejected ids are
 * classified through the emitter lookup, and the resulting guidance feeds both the message and the
 * remediation of one typed error. The occupancy checks are layered: the run's entry may exempt a
 * target, the next step drops file targets, and the last one looks at the directories.
 */
#include "kits/kitengine/targets.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "adapters/framework/registry.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/errors.h"
#include "install/installtxn/presnapshots.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kitengine {


EmitterLookup DefaultEmitterLookup() {
  return [](std::string_view id) { return framework::GetEmitter(id); };
}

GlobalInstallLookup DefaultGlobalInstallLookup() {
  // No runtime of this build records user-level installs that could be
  // discovered yet, so no target has any.
  return [](const std::string&) { return std::vector<std::string>{}; };
}

Result<std::vector<std::string>> ParseTargetList(std::string_view text) {
  if (strutil::TrimSpace(text).empty())
    return std::vector<std::string>{std::string(runtimeinfo::DefaultTarget())};
  std::vector<std::string> out;
  for (const std::string& piece : strutil::Split(text, ",")) {
    // Repeats are looked for after the id is made canonical, so an alias and the id it stands for,
    // given together, yield one entry.
    std::string id = framework::CanonicalTargetID(piece);
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  // Reached by text such as "," which is not blank, and so gets no default, but holds no usable
  // piece either.
  if (out.empty()) {
    return Error::New(
        "init: --target must include at least one target (e.g. --target claude-code or --target "
        "claude-code,codex)");
  }
  return out;
}

Error ValidateZipSkillTargets(bool zip, const std::vector<std::string>& targets) {
  const std::string_view zip_target = runtimeinfo::ZipExportTarget();
  // The list must be exactly the zip target: an empty list fails, and so does the zip target
  // together with a second one. Without zip every list passes.
  if (zip && !(targets.size() == 1 && targets[0] == zip_target)) {
    return Error::New(fmt::format("init: --zip requires exactly --target {}", zip_target));
  }
  return {};
}

namespace {

// The emitter declares itself export-only; global tells whether it is also a
// global export.
bool IsExportOnly(const std::shared_ptr<framework::Emitter>& e, bool* global) {
  *global = false;
  // Having the interface is not enough, ExportOnly() must also answer true. The out value was set
  // to false beforehand, so it is defined on this early return too.
  auto* eo = dynamic_cast<const framework::ExportOnlyEmitter*>(e.get());
  if (eo == nullptr || !eo->ExportOnly()) return false;
  auto* ge = dynamic_cast<const framework::GlobalExportEmitter*>(e.get());
  *global = ge != nullptr && ge->GlobalExport();
  return true;
}

}  // namespace

bool AllExportOnlyProjectTargets(const std::vector<std::string>& targets,
                                 const EmitterLookup& lookup) {
  // An empty list would run past the loop and come out as true, so it is answered first.
  if (targets.empty()) return false;
  for (const std::string& t : targets) {
    std::shared_ptr<framework::Emitter> e = lookup(t);
    if (!e) return false;
    bool global = false;
    if (!IsExportOnly(e, &global) || global) return false;
  }
  return true;
}

Error RejectOccupiedTargets(const std::vector<std::string>& dirs, bool force) {
  if (force) return {};
  for (const std::string& dir : dirs) {
    // A directory that cannot be examined stops the install instead of counting as free.
    Result<bool> occupied = fsutil::DirIsOccupied(dir);
    if (!occupied.ok()) return Errorf("init: checking target directory: {}", occupied.error());
    if (occupied.value()) {
      return CommandError(6, framework::DestinationOccupied(fmt::format(
                                 "init: target directory already exists at {}; re-run with "
                                 "--force to overwrite",
                                 dir)));
    }
  }
  return {};
}

Error RejectOccupiedInstallTargets(const std::vector<std::string>& dirs, bool force) {
  std::vector<std::string> kept;
  for (const std::string& d : dirs) {
    if (!installtxn::IsFileTarget(d)) kept.push_back(d);
  }
  // If only file targets were given, the kept list is empty and the check passes.
  return RejectOccupiedTargets(kept, force);
}

Error RejectOccupiedInstallTargetsOfRun(const std::vector<std::string>& dirs, bool force,
                                        bool global, const std::vector<std::string>& targets) {
  // A global install into a runtime's own profile folder writes beside the
  // user's files there, which an occupied folder is expected to hold.
  if (!force && global && targets.size() == 1) {
    // Only a lone target is exempt; in a longer list this runtime's folder is checked like the
    // others. With force there is nothing to exempt, since the check below then passes by itself.
    const runtimeinfo::Descriptor* d = runtimeinfo::Find(targets[0]);
    if (d != nullptr && d->global == runtimeinfo::GlobalLayout::kPiAgent) return {};
  }
  return RejectOccupiedInstallTargets(dirs, force);
}

// The list is built on the first call and then shared, so the returned reference stays valid for
// the rest of the program.
const std::vector<std::string>& GlobalRefreshTargetIDs() {
  // Every runtime but the export projections, in the table's (id) order.
  static const std::vector<std::string> kIDs = [] {
    std::vector<std::string> out;
    for (const runtimeinfo::Descriptor& d : runtimeinfo::Table())
      if (!d.export_projection) out.emplace_back(d.id);
    return out;
  }();
  return kIDs;
}

std::string ProjectionKind(const std::string& id, const std::vector<std::string>& valid,
                           const EmitterLookup& lookup) {
  if (std::find(valid.begin(), valid.end(), id) != valid.end()) return "";
  std::shared_ptr<framework::Emitter> e = lookup(id);
  // An id without an emitter is simply unknown, so it gets no guidance.
  if (!e) return "";
  bool global = false;
  if (!IsExportOnly(e, &global)) return "";
  return global ? "global" : "out";
}

UnknownRuntimeTargetError NewUnknownRuntimeTargetError(std::vector<std::string> inputs,
                                                       std::vector<std::string> valid,
                                                       const EmitterLookup& lookup,
                                                       const GlobalInstallLookup& installs) {
  UnknownRuntimeTargetError e;
  e.Inputs = std::move(inputs);
  e.Valid = std::move(valid);
  for (const std::string& in : e.Inputs) {
    // The canonical id serves only the guidance; Inputs keeps what the user typed so the message
    // can quote it. The loop reads e.Inputs because the parameter was moved from above.
    std::string id = framework::CanonicalTargetID(in);
    std::string kind = ProjectionKind(id, e.Valid, lookup);
    if (kind.empty()) continue;
    // Two spellings of one projection both stay in Inputs, but they share a single guidance entry.
    if (std::any_of(e.guidance.begin(), e.guidance.end(),
                    [&](const ProjectionGuidance& g) { return g.id == id; })) {
      continue;
    }
    ProjectionGuidance g;
    g.id = id;
    g.kind = kind;
    if (kind == "out") {
      g.steps.push_back(fmt::format("zv kit init <kit> --target {} --out <dir> --force", id));
    } else {
      // The set sorts the kits and drops repeats: a lookup that returns b, a, b gives one refresh
      // step for a and then one for b.
      std::set<std::string> kits;
      for (const std::string& k : installs(id)) kits.insert(k);
      if (kits.empty()) {
        g.steps.push_back(fmt::format("zv kit init <kit> --target {} --global", id));
      } else {
        // Makes the message say "refresh" where it otherwise says "install". Entries of kind "out"
        // leave it false.
        g.installed = true;
        for (const std::string& k : kits) {
          g.steps.push_back(fmt::format("zv kit refresh {} --global --target {} --yes", k, id));
        }
      }
    }
    e.guidance.push_back(std::move(g));
  }
  return e;
}

std::string UnknownRuntimeTargetError::Message() const {
  std::vector<std::string> shown;
  for (const std::string& in : Inputs) {
    std::string s = strutil::Quote(in);
    std::string id = framework::CanonicalTargetID(in);
    // An alias is shown together with the id it resolves to; an input that is already canonical
    // appears alone.
    if (id != in) s += " (" + id + ")";
    shown.push_back(std::move(s));
  }
  std::string msg = fmt::format("unknown runtime target(s) {}; valid targets are [{}]",
                                strutil::Join(shown, ", "), strutil::Join(Valid, ", "));
  for (const ProjectionGuidance& g : guidance) {
    if (g.kind == "out") {
      msg += fmt::format(
          "; {} is an export projection written to an --out directory that zv update does not "
          "refresh",
          g.id);
    } else {
      msg += fmt::format("; {} is a global-only export projection that zv update does not refresh",
                         g.id);
    }
    // Steps share one line: with kits a and b installed, both refresh commands follow "refresh it
    // with:", separated by " ; ".
    msg += fmt::format("; {} it with: {}", g.installed ? "refresh" : "install",
                       strutil::Join(g.steps, " ; "));
  }
  return msg;
}

std::pair<std::string, std::vector<std::string>> UnknownRuntimeTargetError::RemediationInfo()
    const {
  std::vector<std::string> steps;
  for (const ProjectionGuidance& g : guidance) steps.insert(steps.end(), g.steps.begin(), g.steps.end());
  // Inputs that are unknown but no projections bring no steps, and then the reason stays empty as
  // well.
  if (steps.empty()) return {};
  return {"update.projection_target", steps};
}

Error UnknownRuntimeTargetError::ToError() const {
  Error err = Error::Typed(Message(), *this);
  auto [reason, steps] = RemediationInfo();
  // Remediation is attached only when there are steps, so an error about plain unknown ids carries
  // just its message and payload.
  if (!steps.empty()) err = err.WithRemediation(reason, steps);
  return err;
}

Result<std::vector<std::string>> ParseTargetFilter(std::string_view text,
                                                   const EmitterLookup& lookup,
                                                   const GlobalInstallLookup& installs) {
  const std::vector<std::string>& valid = GlobalRefreshTargetIDs();
  std::vector<std::string> accepted, unknown, seen;
  for (const std::string& raw : strutil::Split(text, ",")) {
    std::string piece(strutil::TrimSpace(raw));
    // Repeats are found by the trimmed spelling. If codex is valid, "codex, codex,foo" gives
    // accepted = [codex] and unknown = [foo].
    if (piece.empty() || std::find(seen.begin(), seen.end(), piece) != seen.end()) continue;
    seen.push_back(piece);
    if (std::find(valid.begin(), valid.end(), piece) != valid.end()) {
      accepted.push_back(piece);
    } else {
      unknown.push_back(piece);
    }
  }
  // One unknown piece fails the whole filter: the accepted ids are dropped, so an update never
  // runs on part of what was asked.
  if (!unknown.empty()) {
    return NewUnknownRuntimeTargetError(unknown, valid, lookup, installs).ToError();
  }
  if (!accepted.empty()) return accepted;
  // Reached when every piece was blank, empty text included; unlike the install list, the filter
  // has no default target.
  return Error::New(fmt::format(
      "--target must include at least one runtime; valid targets are [{}] (e.g. --target "
      "claude-code or --target claude-code,codex)",
      strutil::Join(valid, ", ")));
}

}  // namespace zv::kitengine

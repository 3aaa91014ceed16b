/*
 * Plans, confirms and sweeps a clean reset of one kit in one target. PlanFreshReset takes stock of
 * the reset root in a FreshPlan and lists as risks what it cannot prove; the confirmation code
 * ties the user's consent to those risks through a short token. SweepFreshResetRoots then removes
 * planned files that the new emit did not write, and needs a plan made with keep_inventory, since
 * it compares files with the digests taken at planning. Errors that carry a plan or a notice let a
 * caller ask again or turn to a --force refresh.
 */
#include "kits/kitengine/fresh.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string_view>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/lineendings.h"
#include "adapters/framework/manifest.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/install/install.h"
#include "install/installtxn/anchor.h"
#include "install/installtxn/exact.h"
#include "install/installtxn/ownership.h"
#include "kits/kitengine/errors.h"
#include "kits/kitengine/reconcile.h"
#include "kits/kitengine/refreshstate.h"
#include "platform/digest/looked.h"
#include "platform/digest/sha256.h"
#include "platform/env/env.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/root.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kitengine {

namespace {

// Sorts its own copy, so the order in which the files were found does not change the risk token.
std::string JoinFiles(std::vector<std::string> files) {
  std::sort(files.begin(), files.end());
  return strutil::Join(files, "\x1f");
}

// The text a token is made from. Detail and Effect are left out, so rewording them keeps a token
// valid, while another file, path, kind or owner changes it.
std::string RiskLine(const FreshRisk& r) {
  std::string line = r.Kind + "\t" + r.Path + "\t" + JoinFiles(r.Files);
  if (!r.Owner.empty()) line += "\towner=" + r.Owner;
  return line;
}

bool SameRiskSubject(const FreshRisk& a, const FreshRisk& b) {
  return a.Kind == b.Kind && a.Path == b.Path && a.Owner == b.Owner;
}

}  // namespace

std::vector<std::string> SortedUniquePaths(std::vector<std::string> paths) {
  for (std::string& p : paths) p = pathx::Clean(p);
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// ---- Adjustments before planning ----------------------------------------

Result<FreshAdjustment> FreshAutoAdjust(const std::string& kit,
                                        const std::vector<std::string>& targets,
                                        bool switch_to_plugin, const FreshModeDetector& detect) {
  FreshAdjustment out;
  // A runtime with fresh_reset_as_refresh turns the reset into a forced refresh before anything is
  // planned. With several targets this test is passed over; PlanFreshReset refuses any number of
  // routes but one.
  if (targets.size() == 1 && framework::BehaviourOf(targets[0]).fresh_reset_as_refresh) {
    out.useForce = true;
    out.notices.push_back(fmt::format(
        "{} keeps kit output and runtime files in one folder, so a clean reset is not available "
        "there; running a snapshot-backed --force refresh instead (your custom files are kept)",
        targets[0]));
    return out;
  }
  // Only a target delivering kits as its plugin too can be in plugin mode.
  if (switch_to_plugin || !detect ||
      std::none_of(targets.begin(), targets.end(),
                   [](const std::string& t) { return runtimeinfo::OffersPluginDelivery(t); }))
    return out;
  // The detector runs only after the tests above, so a failure in it cannot stop a reset to which
  // plugin delivery does not apply.
  auto kind = detect();
  if (!kind.ok()) return kitengine::MarkInstallNotAttempted(kind.error());
  if (*kind == "plugin-to-native") {
    out.keepPlugin = true;
    out.notices.push_back(fmt::format(
        "{} is installed in Claude Code plugin mode; resetting it in place and keeping plugin "
        "delivery",
        kit));
  }
  return out;
}

// Any kind other than plugin-to-native gets the text about an unfinished native-to-plugin switch,
// so a new kind would need a branch of its own.
Error FreshModeTransitionError(const std::string& kind, const std::string& kit) {
  const std::string msg =
      kind == "plugin-to-native"
          ? fmt::format("init --fresh: {} is installed in Claude Code plugin mode; to reset it in "
                        "place, re-run with `--switch-to-plugin --fresh`. Run a plain `zv kit "
                        "init {}` only if you intend to switch it to native delivery",
                        kit, kit)
          : fmt::format("init --fresh resets an install in its current delivery mode; finish the "
                        "native-to-plugin switch with `zv kit init {} --switch-to-plugin` first, "
                        "then run --fresh",
                        kit);
  return kitengine::MarkInstallNotAttempted(kitengine::CommandError(1, msg));
}

// ---- Acceptance ----------------------------------------------------------

std::string FreshRiskToken(const std::vector<FreshRisk>& risks) {
  if (risks.empty()) return "";
  std::vector<std::string> lines;
  lines.reserve(risks.size());
  for (const FreshRisk& r : risks) lines.push_back(RiskLine(r));
  // Sorted lines make the token independent of the order of the risks: the same set gives the same
  // ten hex digits on a later run, which lets the user pass the token to a second command.
  std::sort(lines.begin(), lines.end());
  return installtxn::Sha256Hex(strutil::Join(lines, "\n")).substr(0, 10);
}

// Planning cannot know this risk, as it arises only when the snapshot fails. Path is a description
// and not a file path; it is built from kit and target alone, so the token stays the same between
// runs.
FreshRisk FreshSnapshotRisk(const FreshPlan& plan) {
  FreshRisk r;
  r.Kind = std::string(kFreshSnapshotUnverified);
  r.Path = "recovery snapshot of " + plan.Kit + " (" + plan.Target + ")";
  r.Detail = "the recovery snapshot failed verification twice";
  r.Effect =
      "the reset runs without a verified recovery copy; the emit transaction still rolls back on "
      "an in-process failure";
  r.Files = plan.ResetRoots;
  std::sort(r.Files.begin(), r.Files.end());
  return r;
}

std::vector<FreshRisk> WithFreshSnapshotRisk(const FreshPlan& plan) {
  std::vector<FreshRisk> out = plan.Risks;
  out.push_back(FreshSnapshotRisk(plan));
  return out;
}

// The wider token, with the snapshot risk added, is tried first because it covers the plain risks
// too. An empty token is accepted exactly when the plan has no risks, since FreshRiskToken gives
// an empty text for these. A nonempty token for a plan without risks is not accepted here;
// ConfirmFreshReset deals with that case.
FreshAcceptance FreshRisksAccepted(const std::string& token, const FreshPlan& plan) {
  if (!token.empty() && token == FreshRiskToken(WithFreshSnapshotRisk(plan))) return {true, true};
  return {token == FreshRiskToken(plan.Risks), false};
}

// Turns a token back into the risks it stands for. A token that does not fit gives an empty list,
// just like a plan without risks, so the result alone does not tell whether the token was
// accepted.
std::vector<FreshRisk> FreshAcceptedRiskSet(const std::string& token, const FreshPlan& plan) {
  FreshAcceptance a = FreshRisksAccepted(token, plan);
  if (a.withSnapshot) return WithFreshSnapshotRisk(plan);
  if (a.accepted) return plan.Risks;
  return {};
}

// Tells whether a newer list of risks asks for nothing beyond the accepted one. Fewer files are
// fine, more are not: with {a, b} accepted, a current {a} passes and {a, c} fails. Each risk must
// fit inside a single accepted entry of the same subject, and an empty current list passes.
bool FreshRisksWithin(const std::vector<FreshRisk>& current,
                      const std::vector<FreshRisk>& accepted) {
  for (const FreshRisk& c : current) {
    bool covered = false;
    for (const FreshRisk& a : accepted) {
      if (!SameRiskSubject(c, a)) continue;
      std::set<std::string> files(a.Files.begin(), a.Files.end());
      if (std::all_of(c.Files.begin(), c.Files.end(),
                      [&](const std::string& f) { return files.count(f) > 0; })) {
        covered = true;
        break;
      }
    }
    if (!covered) return false;
  }
  return true;
}

bool FreshOwnershipRisk(const std::string& dir, const FreshPlan& plan) {
  const std::string want = pathx::Clean(dir);
  for (const FreshRisk& r : plan.Risks) {
    if ((r.Kind == kFreshUnprovenOwnership || r.Kind == kFreshOtherKitOwnership) &&
        pathx::Clean(r.Path) == want) {
      return true;
    }
  }
  return false;
}

// ---- Errors --------------------------------------------------------------

const Error& ErrFreshRisksNotAccepted() {
  static const Error e = Error::Sentinel(
      "init --fresh: this reset carries safety risks that were not accepted; review them and "
      "re-run with the printed --accept-risks token");
  return e;
}

const Error& ErrFreshNotConfirmed() {
  static const Error e = Error::Sentinel(
      "init --fresh: reset not confirmed; review the plan and re-run with --yes to reset");
  return e;
}

const Error& ErrFreshSnapshotUnverified() {
  static const Error e = Error::Sentinel("init --fresh: recovery snapshot failed verification");
  return e;
}

// The plan travels inside the error, so whoever receives it can show the risks and ask again. The
// cause ErrFreshRisksNotAccepted lets errors::Is match whatever the reason, a failed snapshot
// included; an unknown reason also gets that error's text.
Error FreshPlanRequiredError(FreshPlan plan, std::string reason) {
  std::string msg;
  if (reason == "risks-changed") {
    msg =
        "init --fresh: the safety risks changed after they were accepted; nothing was reset. "
        "Review the new list and re-run with the printed --accept-risks token";
  } else if (reason == kFreshSnapshotUnverified) {
    msg =
        "init --fresh: the recovery snapshot failed verification twice; nothing was reset. "
        "Re-run with the printed --accept-risks token to reset without a verified snapshot";
  } else {
    msg = ErrFreshRisksNotAccepted().Message();
  }
  return Error::Typed(std::move(msg), FreshPlanRequired{std::move(plan), std::move(reason)},
                      {ErrFreshRisksNotAccepted()});
}

const FreshPlanRequired* AsFreshPlanRequired(const Error& err) {
  return errors::As<FreshPlanRequired>(err);
}

// The message gets the command prefix while the payload keeps the bare notice for printing by
// itself. msg must be built before notice is moved.
Error FreshUseForceError(std::string notice) {
  std::string msg = "init --fresh: " + notice;
  return Error::Typed(std::move(msg), FreshUseForce{std::move(notice)});
}

const FreshUseForce* AsFreshUseForce(const Error& err) { return errors::As<FreshUseForce>(err); }

// ---- Planning ------------------------------------------------------------

bool FreshProtectedMetadata(std::string_view rel) {
  // Picks out the bookkeeping files that the walk leaves out of the counts and the inventory,
  // which also keeps the sweep away from them. Below the top of the root, only files directly in
  // .zolvane qualify: .zolvane/a.json is protected, while .zolvane/x/a.json and
  // sub/a-ownership.json are not.
  const size_t slash = rel.find('/');
  if (slash != std::string_view::npos) {
    if (rel.substr(0, slash) != ".zolvane") return false;
    std::string_view rest = rel.substr(slash + 1);
    return !rest.empty() && rest.find('/') == std::string_view::npos;
  }
  return strutil::HasSuffix(rel, "-ownership.json") || rel == "codex-hooks-origin.json";
}

namespace {

// Working state of one walk over a reset root, writing straight into the caller's plan. keep
// demands that plan.inventory is already set, and earlier may be null. When risk is set, recorded
// is empty, so each counted file is unrecorded and is listed in the risk as well.
struct RootInventory {
  FreshPlan& plan;
  const std::string& root;
  bool keep;
  const FreshInventory* earlier;
  std::map<std::string, std::string> recorded;  // rel path to recorded digest
  framework::LineEndingHashes lineEndings;
  std::optional<FreshRisk> risk;

  Error Walk(const std::string& dir, const std::string& rel_dir) {
    auto listed = fsutil::ListDirNames(dir, {.by_name = true});
    if (!listed.ok())
      return Errorf("init --fresh: inventory {}: {}", dir, fsutil::ErrnoText(listed.error()));
    const std::vector<std::string>& names = *listed;
    for (const std::string& name : names) {
      const std::string path = pathx::Join({dir, name});
      const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      auto info = fsutil::Lstat(path);
      if (!info.ok()) return Errorf("init --fresh: inventory {}: {}", path, info.error());
      // Tested before IsDir, so a link to a folder is listed as kept and not entered. It does not
      // get into the inventory, and the sweep removes only what is there.
      if (info->IsSymlink() || info->IsIrregular()) {
        plan.KeptLinks.push_back(pathx::Clean(path));
        continue;
      }
      if (info->IsDir()) {
        if (Error e = Walk(path, rel)) return e;
        continue;
      }
      if (FreshProtectedMetadata(rel)) continue;
      auto sum = Hash(path, *info);
      if (!sum.ok()) return Errorf("init --fresh: hash {}: {}", path, sum.error());
      ++plan.ExistingFiles;
      auto rec = recorded.find(rel);
      if (rec != recorded.end()) {
        ++plan.RecordedFiles;
        if (!kitengine::MatchesRecordedIgnoringLineEndings(path, sum->SHA256, rec->second,
                                                           lineEndings))
          plan.ModifiedRecordedPaths.push_back(path);
      } else {
        ++plan.UnrecordedFiles;
        plan.UnrecordedPaths.push_back(path);
        if (risk) risk->Files.push_back(path);
      }
      if (keep) (*plan.inventory)[path] = std::move(*sum);
    }
    return {};
  }

  // The file's digest with the look and the time it was taken at: the
  // earlier plan's while the file still looks as it did then.
  Result<framework::FreshResetFile> Hash(const std::string& path, const fsutil::FileInfo& info) {
    if (earlier != nullptr) {
      if (auto it = earlier->find(path); it != earlier->end()) {
        const framework::FreshResetFile& was = it->second;
        // Spares reading the file again on a second plan. The old entry is returned whole, with
        // its own HashedAt, so a later comparison still starts from the time the digest was really
        // taken.
        if (digest::StillHolds({was.SHA256, was.Info, was.HashedAt}, info)) return was;
      }
    }
    framework::FreshResetFile f{"", info, digest::HashClock()};
    ZV_ASSIGN_OR_RETURN(f.SHA256, digest::Sha256File(path));
    return f;
  }
};

// Every component from the anchor down to the reset root must be a real
// folder: a reset only removes files inside one.
Error InventoryFreshRoot(FreshPlan& plan, const std::string& root, bool keep,
                         const installtxn::InstallTargetRoute& route,
                         const FreshInventory* earlier) {
  // The link check starts at the parent of the root, or at the project folder if the root lies in
  // the project. For root /p/a/b and project /p the anchor is /p, so the folder a is checked for
  // links too.
  std::string anchor = pathx::Dir(root);
  const std::string project = route.ProjectDir.empty() ? "" : pathx::Clean(route.ProjectDir);
  if (!project.empty() && installtxn::PathWithinRoot(root, project)) anchor = project;
  if (Error e = fsutil::ValidateNoLinkPath(anchor, root, false)) {
    return FreshUseForceError(fmt::format(
        "the reset root {} is reached through a link or reparse point ({}), and a reset only "
        "removes files inside a real directory; running a snapshot-backed --force refresh "
        "instead (your custom files are kept)",
        root, e.Message()));
  }
  auto info = fsutil::Lstat(root);
  if (!info.ok()) {
    // A missing root has nothing to remove and so carries no risk, even without a manifest; an
    // empty folder is treated the same way below.
    if (fsutil::IsNotExist(info.error())) return {};
    return Errorf("init --fresh: inspect reset root {}: {}", root, info.error());
  }
  if (!info->IsDir()) {
    return kitengine::CommandError(
        1, fmt::format("init --fresh: reset root {} is not a directory; refusing", root));
  }
  auto occupied = fsutil::DirIsOccupied(root);
  if (!occupied.ok()) return Errorf("init --fresh: inspect reset root {}: {}", root, occupied.error());
  if (!occupied.value()) return {};

  RootInventory inv{plan, root, keep, earlier, {}, {}, std::nullopt};
  auto manifest = framework::ReadInstallManifest(root);
  // Only a readable manifest naming this kit proves whose files these are. In the three other
  // cases recorded stays empty and a risk is set: no manifest, an unreadable one, or one that
  // names another kit.
  if (manifest.ok() && manifest->has_value() && (*manifest)->Kit == plan.Kit) {
    for (const auto& e : (*manifest)->Files) inv.recorded[e.RelPath] = e.SHA256;
  } else {
    FreshRisk r;
    r.Kind = std::string(kFreshUnprovenOwnership);
    r.Path = root;
    r.Detail = "it has no install manifest";
    r.Effect =
        "every file listed here is removed after a verified snapshot unless the kit re-emits the "
        "same path; nothing outside this folder changes because of this risk";
    if (!manifest.ok()) {
      r.Detail = "its install manifest is unreadable: " + manifest.error().Message();
    } else if (manifest->has_value()) {
      const std::string other = (*manifest)->Kit;
      r.Kind = std::string(kFreshOtherKitOwnership);
      r.Owner = other;
      r.Detail = fmt::format("its install manifest names kit {}, not {}", strutil::Quote(other),
                             strutil::Quote(plan.Kit));
      r.Effect = fmt::format(
          "every file listed here, including kit {}'s output, is removed after a verified "
          "snapshot unless this kit re-emits the same path, and this kit's install record "
          "replaces kit {}'s; nothing outside this folder changes because of this risk",
          strutil::Quote(other), strutil::Quote(other));
    }
    inv.risk = std::move(r);
  }
  inv.lineEndings = framework::ReadLifecycleLineEndingHashes(root);
  if (Error e = inv.Walk(root, "")) return e;
  if (inv.risk) {
    std::sort(inv.risk->Files.begin(), inv.risk->Files.end());
    plan.Risks.push_back(std::move(*inv.risk));
  }
  return {};
}

// This kit's recorded files outside the reset root: which local edits the
// reset discards, and which Codex scripts the ownership ladder keeps.
Error InventoryFreshOutsideEdits(FreshPlan& plan, const std::string& root,
                                 const installtxn::InstallTargetRoute& route) {
  // Must run after InventoryFreshRoot, because the failure case looks at plan.Risks. If the
  // ownership of this folder is a listed risk already, unreadable evidence adds nothing new and
  // the outside check is skipped; otherwise the reset is refused.
  auto st = kitengine::LoadForceRefreshStateWith(route.EffectiveDir, false, plan.Kit);
  if (!st.ok()) {
    if (FreshOwnershipRisk(route.EffectiveDir, plan)) return {};
    const bool global =
        route.Destination != runtimeinfo::Destination::kBuild && route.ProjectDir.empty();
    return kitengine::MarkInstallNotAttempted(kitengine::CommandError(
        1, installtxn::WithRebuildOwnershipRoute(
               "init --fresh: cannot read this kit's recorded ownership evidence; refusing a "
               "reset: ",
               st.error(), plan.Kit, route.Target, global)));
  }
  const auto* outside = framework::BehaviourOf(route.Target).outside_outputs;
  const std::shared_ptr<const framework::FreshOutsideRules> rules =
      outside != nullptr ? outside->OutsideRecordRules(route) : nullptr;
  for (const std::string& raw : st->nativePaths) {
    const std::string p = pathx::Clean(raw);
    if (p == root || installtxn::PathWithinRoot(p, root)) continue;
    if (rules != nullptr && rules->Skip(p)) continue;
    auto info = fsutil::Lstat(p);
    // A recorded file that is gone, or is now a folder or a link, has no content to compare, so it
    // is passed over without an error.
    if (!info.ok() || !info->IsRegular() || info->IsSymlink()) continue;
    auto sum = digest::Sha256File(p);
    if (!sum.ok()) return Errorf("init --fresh: hash {}: {}", p, sum.error());
    auto rec = st->nativeHashes.find(p);
    const std::string recorded = rec == st->nativeHashes.end() ? "" : rec->second;
    if (rules != nullptr) {
      auto ruling = rules->Rule(p, *sum, recorded);
      if (!ruling.ok()) return kitengine::CommandError(1, ruling.error());
      // A ruling is final for this path: it can list the path as discarded, kept, both or neither,
      // and the general comparison is not run. Without a ruling the path falls through to that
      // comparison.
      if (ruling->ruled) {
        if (ruling->discard) plan.ModifiedOutsidePaths.push_back(p);
        if (ruling->keep) plan.KeptOutsidePaths.push_back(p);
        continue;
      }
    }
    if (!kitengine::MatchesRecordedIgnoringLineEndings(p, *sum, recorded, st->lineEndings))
      plan.ModifiedOutsidePaths.push_back(p);
  }
  return {};
}

}  // namespace

// Wrong use, such as two routes or a build target, gives exit code 2, while a root that cannot be
// reset gives 1. The route is checked before the walk, so a refused root is never listed or
// hashed.
Result<FreshPlan> PlanFreshReset(const std::string& kit,
                                 const std::vector<installtxn::InstallTargetRoute>& routes,
                                 bool keep_inventory, const FreshInventory* earlier) {
  FreshPlan plan;
  plan.Kit = kit;
  // The inventory exists only on request. A plan without one can be shown, but
  // SweepFreshResetRoots removes nothing for it.
  if (keep_inventory) plan.inventory.emplace();
  if (routes.size() != 1) {
    return kitengine::CommandError(
        2, fmt::format("--fresh resets exactly one target; got {} resolved routes", routes.size()));
  }
  const installtxn::InstallTargetRoute& route = routes[0];
  plan.Target = route.Target;
  if (route.Destination == runtimeinfo::Destination::kBuild)
    return kitengine::CommandError(2, "--fresh does not apply to build output");
  const std::string root = pathx::Clean(route.LifecycleDir);
  // Refuses an empty root, a relative one, and the top of the file system, which is its own
  // parent: for / Dir(root) equals root.
  if (route.LifecycleDir.empty() || !pathx::IsAbs(root) || pathx::Dir(root) == root) {
    return kitengine::CommandError(1, fmt::format("init --fresh: refusing unresolved reset root {}",
                                                  strutil::Quote(route.LifecycleDir)));
  }
  if (!route.RuntimeDir.empty()) {
    const std::string runtime = pathx::Clean(route.RuntimeDir);
    if (runtime != root) {
      // A runtime folder inside the root would be swept along with it, so it is refused. One
      // elsewhere, for example the parent /h of the root /h/kit, is allowed and listed as not
      // reset. If both are the same folder, there is nothing to list.
      if (installtxn::PathWithinRoot(runtime, root)) {
        return kitengine::CommandError(
            1, fmt::format("init --fresh: runtime root {} lies inside reset root "
                           "{}; refusing an ambiguous boundary",
                           runtime, root));
      }
      plan.NotReset.push_back(runtime);
    }
  }
  // A global reset writes the kit into the Claude home as its owner: a home
  // that holds other things and no marker of ours is not the reset's to
  // take over.
  if (framework::BehaviourOf(route.Target).home_takeover != nullptr &&
      route.Destination.IsNative() && route.Destination.IsUserWide()) {
    auto kind = install::ClassifyTarget(route.RuntimeDir);
    if (!kind.ok()) return Errorf("init --fresh: classify Claude home: {}", kind.error());
    if (*kind == install::TargetKind::TargetForeign) {
      return kitengine::CommandError(
          1, fmt::format("init --fresh: Claude home {} is not Zolvane-owned; run "
                         "`zv kit init {} --global` to establish ownership before "
                         "a fresh reset",
                         route.RuntimeDir, kit));
    }
  }
  if (Error e = InventoryFreshRoot(plan, root, keep_inventory, route, earlier)) return e;
  if (Error e = InventoryFreshOutsideEdits(plan, root, route)) return e;
  plan.ResetRoots.push_back(root);
  std::sort(plan.NotReset.begin(), plan.NotReset.end());
  std::sort(plan.UnrecordedPaths.begin(), plan.UnrecordedPaths.end());
  std::sort(plan.ModifiedRecordedPaths.begin(), plan.ModifiedRecordedPaths.end());
  std::sort(plan.KeptLinks.begin(), plan.KeptLinks.end());
  // Recorded paths may name one file in two spellings, so the outside lists are cleaned and
  // deduplicated; the walk meets each path once, and its lists need sorting alone.
  plan.ModifiedOutsidePaths = SortedUniquePaths(std::move(plan.ModifiedOutsidePaths));
  plan.KeptOutsidePaths = SortedUniquePaths(std::move(plan.KeptOutsidePaths));
  return plan;
}

Error RefuseFreshOutputRootOverlap(const std::vector<std::string>& output_roots,
                                   const FreshPlan& plan) {
  for (const std::string& r : plan.ResetRoots) {
    const std::string reset = pathx::Clean(r);
    for (const std::string& o : output_roots) {
      const std::string out = pathx::Clean(o);
      if (reset != out && !installtxn::PathWithinRoot(reset, out)) continue;
      return kitengine::CommandError(
          1, fmt::format("init --fresh: target {} emits into {}, which covers reset root {}, so a "
                         "fresh reset cannot tell kit output from other files there; nothing was "
                         "changed. Use `zv kit init {} --target {} --force` instead",
                         plan.Target, out, reset, plan.Kit, plan.Target));
    }
  }
  return {};
}

// ---- Confirmation and output --------------------------------------------

void WriteFreshPlanPaths(io::Writer& w, const std::string& title,
                         const std::vector<std::string>& paths) {
  // Caps the lines of a list while the title shows the full count: 30 paths print 25 lines and
  // then +5 more.
  constexpr size_t kShown = 25;
  std::string out = fmt::format("    {}: {}\n", title, paths.size());
  for (size_t i = 0; i < paths.size() && i < kShown; ++i) out += "      - " + paths[i] + "\n";
  if (paths.size() > kShown) {
    out += fmt::format("      +{} more (run with --json for the full list)\n", paths.size() - kShown);
  }
  (void)w.Write(out);
}

void WriteFreshRisks(io::Writer& w, const std::vector<FreshRisk>& risks) {
  if (risks.empty()) return;
  (void)w.Write(fmt::format(
      "[!] Safety risks ({}): Zolvane could not prove these; review them before resetting\n",
      risks.size()));
  for (const FreshRisk& r : risks) {
    (void)w.Write(fmt::format("    - {}: {}, because {}\n      Effect: {}\n", r.Kind, r.Path,
                              r.Detail, r.Effect));
    if (!r.Files.empty()) WriteFreshPlanPaths(w, "  Files affected", r.Files);
  }
}

void WriteFreshPlan(io::Writer& w, const FreshPlan& plan) {
  (void)w.Write(fmt::format("[!] Fresh reset of {} (target {})\n", plan.Kit, plan.Target));
  for (const std::string& root : plan.ResetRoots) {
    (void)w.Write(fmt::format("    Reset (everything not re-emitted by {} is removed): {}\n",
                              plan.Kit, root));
  }
  (void)w.Write(fmt::format("    Existing files there: {} ({} recorded by {}, {} custom or "
                            "unrecorded)\n",
                            plan.ExistingFiles, plan.RecordedFiles, plan.Kit,
                            plan.UnrecordedFiles));
  const std::pair<std::string, const std::vector<std::string>*> lists[] = {
      {"Removed (custom or unrecorded)", &plan.UnrecordedPaths},
      {"Local edits discarded (recorded by " + plan.Kit + ", modified)",
       &plan.ModifiedRecordedPaths},
      {"Local edits discarded outside the reset root (recorded by " + plan.Kit + ", modified)",
       &plan.ModifiedOutsidePaths},
      {"Local edits kept outside the reset root (recorded by " + plan.Kit +
           ", modified; the Codex hook ownership ladder preserves them)",
       &plan.KeptOutsidePaths},
      {"Kept (the reset sweep never follows or removes links and special files)", &plan.KeptLinks},
  };
  for (const auto& [title, paths] : lists)
    if (!paths->empty()) WriteFreshPlanPaths(w, title, *paths);
  for (const std::string& root : plan.NotReset) {
    (void)w.Write(fmt::format("    Not reset (shared; only {}'s recorded files change): {}\n",
                              plan.Kit, root));
  }
  (void)w.Write(
      "    Not reset: sibling kits, other runtimes, and the other project/global install.\n"
      "    A verified recovery snapshot is taken before the first change; a previous skill "
      "selection is not inherited.\n");
  WriteFreshRisks(w, plan.Risks);
}

// The flags cover the plan's own risks and not a failed snapshot. A plan without risks needs --yes
// alone.
std::string FreshAcceptanceFlags(const FreshPlan& plan) {
  const std::string token = FreshRiskToken(plan.Risks);
  return token.empty() ? "--yes" : "--yes --accept-risks " + token;
}

// Returns no error only on y or yes, in any letter case and with blanks around it. An empty line,
// the end of input or any other word counts as no and gives ErrInstallAborted.
Error PromptFreshReset(io::Writer& w, std::istream& in, size_t risks, const std::string& reason) {
  std::string q;
  if (reason == kFreshSnapshotUnverified) {
    q = "The recovery snapshot failed verification twice, so no verified copy of this target "
        "exists. Reset anyway? [y/N]: ";
  } else if (reason == "risks-changed") {
    q = fmt::format(
        "The safety risks changed since you accepted them; {} are listed above. Reset anyway? "
        "[y/N]: ",
        risks);
  } else if (risks == 0) {
    q = "Reset this target? [y/N]: ";
  } else {
    q = fmt::format("This reset carries {} safety risk(s) listed above. Reset anyway? [y/N]: ",
                    risks);
  }
  (void)w.Write(q);
  std::string line;
  std::getline(in, line);
  if (in.bad()) return Errorf("init --fresh: read confirmation: {}", "input error");
  const std::string answer = strutil::ToLower(strutil::TrimSpace(line));
  if (answer == "y" || answer == "yes") return {};
  (void)w.Write("[!] aborted by user\n");
  return kitengine::ErrInstallAborted();
}

// Returns the token of the risks that were accepted, which is empty for a plan without risks, so
// an empty result is still a success. With --yes and a fitting token no question is asked;
// otherwise a user at a terminal is asked, and other runs get an error that tells a missing
// confirmation from missing acceptance. req.err must not be null.
Result<std::string> ConfirmFreshReset(const FreshConfirmRequest& req) {
  io::Writer& err = *req.err;
  FreshAcceptance acc = FreshRisksAccepted(req.acceptRisks, req.plan);
  const std::string current = FreshRiskToken(req.plan.Risks);
  std::string answer = current;
  if (acc.accepted && !req.acceptRisks.empty()) {
    // Keeps the user's own token as the answer, because it may be the wider one that covers a
    // failed snapshot; current would lose that.
    answer = req.acceptRisks;
    if (acc.withSnapshot && !req.json) {
      (void)err.Write(fmt::format("[!] --accept-risks {} also accepts resetting this target "
                                  "without a verified recovery snapshot if verification fails "
                                  "again\n",
                                  req.acceptRisks));
    }
  } else if (!acc.accepted && req.plan.Risks.empty()) {
    // A token for a plan without risks is no reason to stop: it is ignored with a note, the plan
    // counts as accepted, and the answer stays empty.
    if (!req.json) {
      (void)err.Write(fmt::format("[i] --accept-risks {} ignored: this reset has no safety risks\n",
                                  req.acceptRisks));
    }
    acc.accepted = true;
  }
  // The plan is left out in JSON mode, and in quiet mode only when --yes and the acceptance settle
  // the matter. A quiet run that must still ask or fail shows what it is about.
  if (!req.json && !(req.quiet && req.yes && acc.accepted)) WriteFreshPlan(err, req.plan);
  if (req.yes && acc.accepted) return answer;
  if (!req.json) {
    if (req.stdinIsTerminal && !req.noInteractive && req.in != nullptr) {
      // A yes here accepts only the risks just shown, so the plain token is returned and not one
      // that includes the snapshot risk.
      if (Error e = PromptFreshReset(err, *req.in, req.plan.Risks.size(), "")) return e;
      return current;
    }
    if (req.rerun) {
      const std::string cmd = req.rerun(FreshAcceptanceFlags(req.plan));
      if (!cmd.empty()) (void)err.Write("    To reset with exactly this plan, run: " + cmd + "\n");
    }
  }
  return acc.accepted ? ErrFreshNotConfirmed() : ErrFreshRisksNotAccepted();
}

// ---- Sweep and result ----------------------------------------------------

std::string FreshPathKey(const std::string& path) { return strutil::ToLower(pathx::Clean(path)); }

// Compares without regard to letter case, as FreshPathKey lowers both sides. This can only keep
// more: /r/Readme.md stays when /r/readme.md is in the list, even where the file system tells the
// two apart.
bool FreshSweepKeep::Contains(const std::string& path) const {
  const std::string key = FreshPathKey(path);
  for (const std::string& e : exact)
    if (FreshPathKey(e) == key) return true;
  for (const std::string& r : roots)
    if (installtxn::PathWithinRoot(key, FreshPathKey(r))) return true;
  return false;
}

FreshSweepKeep FreshSweepKeepPaths(const std::vector<std::string>& preserved,
                                   const std::vector<std::string>& native,
                                   const std::vector<std::string>& preexisting_postimages,
                                   const std::vector<std::string>& output_roots) {
  FreshSweepKeep k;
  // Each list protects its exact paths, but only preserved and output_roots also protect what lies
  // below them. A folder named in native or preexisting_postimages does not shield its content.
  for (const auto* v : {&preserved, &native, &preexisting_postimages, &output_roots})
    k.exact.insert(k.exact.end(), v->begin(), v->end());
  k.roots = preserved;
  k.roots.insert(k.roots.end(), output_roots.begin(), output_roots.end());
  k.exact = SortedUniquePaths(std::move(k.exact));
  k.roots = SortedUniquePaths(std::move(k.roots));
  return k;
}

// A quick test that spares hashing files that plainly changed. Content can change while size and
// time stay equal, so the sweep compares the digest too.
bool FreshFileUnchanged(const fsutil::FileInfo& planned, const fsutil::FileInfo& current) {
  return fsutil::SameFile(planned, current) && planned.size == current.size &&
         planned.mtime == current.mtime;
}

namespace {

FreshSweepHook& SweepHook() {
  static FreshSweepHook hook;
  return hook;
}

// The folders the sweep emptied above a removed file, up to the root.
void RemoveEmptyParents(const fsutil::Root& root, std::string rel) {
  // Climbs from the folder of rel: a/b/c.md tries a/b, then a, and stops at the root, which stays.
  // The first folder that is not empty, cannot be read or cannot be removed ends the climb,
  // without an error.
  for (std::string dir = pathx::Dir(rel); !dir.empty() && dir != "." && dir != "/";
       dir = pathx::Dir(dir)) {
    auto entries = root.ReadDir(dir);
    if (!entries.ok() || !entries->empty()) return;
    if (root.Remove(dir)) return;
  }
}

// The digest of the file name in the open folder dir, opened without
// following a link; without a folder, of the file at path.
Result<std::string> HashBelow(int dir, const std::string& name, const std::string& path) {
  // A negative dir means that the route check found no file. Hashing by path then reports the
  // missing file, or gives a digest if it has come back.
  if (dir < 0) return digest::Sha256File(path);
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  auto sum = digest::Sha256Fd(fd, path);
  ::close(fd);
  return sum;
}

}  // namespace

// Returns the former hook so that a caller can put it back. The hook runs for each file just
// before the second hash, so a change of content it makes is noticed and stops the sweep.
FreshSweepHook SetFreshSweepHook(FreshSweepHook hook) {
  return std::exchange(SweepHook(), std::move(hook));
}

// Works in two passes per root. The first picks candidates and removes nothing: a file must be in
// the inventory, neither emitted nor kept, and unchanged since planning. The second checks each
// candidate again right before removing it. Changed content spares the file in the first pass but
// ends the sweep with an error in the second. When an error is returned, the list beside it holds
// the removals completed before it.
std::pair<std::vector<std::string>, Error> SweepFreshResetRoots(
    const std::map<std::string, std::vector<std::string>>& written, const FreshSweepKeep& keep,
    const FreshPathCallback& prepare, const FreshPathCallback& record, const FreshPlan& plan,
    const FreshBatchCallback& prepare_all) {
  std::vector<std::string> removed;
  if (!plan.inventory) return {removed, {}};
  for (const std::string& r : plan.ResetRoots) {
    const std::string root = pathx::Clean(r);
    std::set<std::string> emitted;
    std::vector<fsutil::FileInfo> emitted_files;
    bool any_below = false;
    if (auto w = written.find(root); w != written.end()) {
      for (const std::string& p : w->second) {
        const std::string c = pathx::Clean(p);
        emitted.insert(c);
        if (installtxn::PathWithinRoot(c, root)) any_below = true;
        // The identity of each emitted file is kept beside its name, to recognise it when the
        // inventory knows it under another path, such as a hard link.
        if (auto fi = fsutil::Lstat(c); fi.ok()) emitted_files.push_back(*fi);
      }
    }
    std::vector<std::string> candidates;
    for (const auto& [path, planned] : *plan.inventory) {
      if (!installtxn::PathWithinRoot(path, root) || emitted.count(path) || keep.Contains(path))
        continue;
      auto cur = fsutil::Lstat(path);
      if (!cur.ok()) {
        if (fsutil::IsNotExist(cur.error())) continue;
        return {removed, Errorf("init --fresh: inspect {} before sweep: {}", path, cur.error())};
      }
      if (!cur->IsRegular() || cur->IsSymlink()) {
        return {removed, Error::New(fmt::format(
                             "init --fresh: {} changed type during the reset; refusing to sweep it",
                             path))};
      }
      if (std::any_of(emitted_files.begin(), emitted_files.end(),
                      [&](const fsutil::FileInfo& e) { return fsutil::SameFile(e, *cur); }))
        continue;
      // A file touched since planning is no longer the one the user agreed to lose, so it stays,
      // without an error.
      if (!FreshFileUnchanged(planned.Info, *cur)) continue;
      auto sum = digest::Sha256File(path);
      if (!sum.ok())
        return {removed, Errorf("init --fresh: hash {} before sweep: {}", path, sum.error())};
      if (*sum != planned.SHA256) continue;
      candidates.push_back(path);
    }
    // Comes before the any_below test: a root with nothing to remove is fine even if no output was
    // reported there. With candidates but no output, the removals would empty the root with
    // nothing new in it.
    if (candidates.empty()) continue;
    if (!any_below) {
      return {removed, Error::New(fmt::format(
                           "init --fresh: the emitter reported no output under {}; refusing to "
                           "reset it",
                           root))};
    }
    // Gets the whole list before the first removal under this root, so a failure here leaves these
    // files in place; prepare still runs for each file later.
    if (prepare_all) {
      if (Error e = prepare_all(candidates))
        return {removed, Errorf("init --fresh: prepare removals under {}: {}", root, e)};
    }
    auto opened = fsutil::Root::Open(root);
    if (!opened.ok()) return {removed, Errorf("init --fresh: open {}: {}", root, opened.error())};
    const fsutil::Root& anchor = opened.value();
    // The folders the removals may leave empty, each with a file removed
    // from it: looked at once the root is swept rather than after every
    // file (thousands of files share a few folders).
    std::map<std::string, std::string> emptied;
    // The folders on the way to the candidates stay open from one file to
    // the next: each removal looks again at every folder from the root
    // down, one look each, and the file is hashed and removed through the
    // folder it lies in, so nothing on the way can be followed.
    fsutil::HeldRoute route(anchor);
    for (const std::string& path : candidates) {
      const std::string rel = pathx::Rel(root, path).value_or(path);
      auto place = route.Check(rel);
      // A file or folder gone since the candidate check is not refused
      // here: its hash below reports it.
      if (!place.ok() && !fsutil::IsNotExist(place.error()))
        return {removed,
                Errorf("init --fresh: revalidate {} before sweep: {}", path, place.error())};
      // Runs before the second hash, so a change of content made while prepare is at work is still
      // noticed.
      if (prepare) {
        if (Error e = prepare(path))
          return {removed, Errorf("init --fresh: prepare removal {}: {}", path, e)};
      }
      if (SweepHook()) SweepHook()(path);
      auto sum = HashBelow(place.ok() ? place->dir : -1, place.ok() ? place->base : "", path);
      if (!sum.ok())
        return {removed, Errorf("init --fresh: re-hash {} before sweep: {}", path, sum.error())};
      // Compares with the digest from planning, so a change at any time since then stops the
      // sweep. The lookup finds an entry because candidates are taken from the inventory.
      if (*sum != plan.inventory->at(path).SHA256) {
        return {removed,
                Error::New(fmt::format(
                    "init --fresh: {} changed during the reset; refusing to sweep it", path))};
      }
      // The route check found no file, yet the hash worked, so the file came back in between.
      // unlinkat needs an open folder, which only a successful check gives.
      if (!place.ok()) {
        place = route.Check(rel);
        if (!place.ok())
          return {removed,
                  Errorf("init --fresh: revalidate {} before sweep: {}", path, place.error())};
      }
      // Removes by name inside the held folder. A file that vanished after the hash counts as
      // removed, so it is recorded and listed like the others.
      if (::unlinkat(place->dir, place->base.c_str(), 0) != 0 && errno != ENOENT) {
        return {removed, Errorf("init --fresh: remove {}: {}", path,
                                fsutil::NewPathError("remove", rel, fsutil::Errno(errno)))};
      }
      if (record) {
        if (Error e = record(path))
          return {removed, Errorf("init --fresh: record removal {}: {}", path, e)};
      }
      removed.push_back(path);
      // emplace keeps the first file of each folder, which is enough, as only its folder matters.
      // The map is ordered, so walking it backwards meets a/b before a. An error return above
      // leaves emptied folders in place.
      emptied.emplace(pathx::Dir(rel), rel);
    }
    // Deepest first: a folder's subfolders go before it is looked at.
    for (auto it = emptied.rbegin(); it != emptied.rend(); ++it)
      RemoveEmptyParents(anchor, it->second);
  }
  return {removed, {}};
}

// Splits the removals for the report: first the unrecorded files, second the recorded ones with
// local edits. A recorded file without edits lands in neither list, so both together can be
// shorter than removed.
std::pair<std::vector<std::string>, std::vector<std::string>> ClassifyFreshRemoved(
    const FreshPlan& plan, const std::vector<std::string>& removed) {
  std::set<std::string> unrecorded(plan.UnrecordedPaths.begin(), plan.UnrecordedPaths.end());
  std::set<std::string> modified(plan.ModifiedRecordedPaths.begin(),
                                 plan.ModifiedRecordedPaths.end());
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const std::string& raw : removed) {
    const std::string p = pathx::Clean(raw);
    if (unrecorded.count(p)) out.first.push_back(p);
    else if (modified.count(p)) out.second.push_back(p);
  }
  return out;
}

std::string FreshResultLines(const std::string& marker, const std::string& kit,
                             const FreshResetResult& r) {
  std::string out;
  for (const std::string& root : r.ResetRoots) {
    out += fmt::format(
        "{} Fresh reset: {} now holds only {} output (removed {} custom/unrecorded and {} "
        "modified stale file(s))\n",
        marker, root, kit, r.RemovedUnrecorded.size(), r.RemovedStaleModified.size());
  }
  for (const std::string& root : r.NotReset)
    out += fmt::format("{} Not reset (shared): {}\n", marker, root);
  // Without a snapshot there is nothing to roll back to, so the reason takes the place of the
  // recovery lines and ends the report.
  if (r.Snapshots.empty()) {
    out += fmt::format("{} No pre-reset snapshot: {}\n", marker, r.Reason);
    return out;
  }
  for (const installtxn::RecoverySnapshot& s : r.Snapshots) {
    const char* state = s.Unverified ? "UNVERIFIED, may be incomplete" : "verified";
    // Offers the most direct way back that the snapshot has: a restore command, else the path of
    // its data, and the verify command if both are empty.
    if (!s.RestoreCommand.empty()) {
      out += fmt::format("{} Pre-reset target saved ({} {}). Roll back: {}\n", marker, state, s.ID,
                         s.RestoreCommand);
    } else if (!s.ManualDataPath.empty()) {
      out += fmt::format("{} Pre-reset target saved ({} {}). Manual recovery data: {}\n", marker,
                         state, s.ID, s.ManualDataPath);
    } else {
      out += fmt::format("{} Pre-reset target saved ({} {}). Inspect: {}\n", marker, state, s.ID,
                         s.VerifyCommand);
    }
  }
  return out;
}

}  // namespace zv::kitengine

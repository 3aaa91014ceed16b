/*
 * Turns legacy migration requests into one atomic kit install and keeps the prepared batch between
 * preflight and install. PreflightZolvaneProjections is the step that fills prepared_, and both
 * install methods refuse to run without it. A successful install empties the slot, so a further
 * install needs a new preflight. A batch that is never installed, or whose install failed, is
 * closed by DiscardPreparedZolvanes, which the destructor also calls.
 */
#include "kits/legacyinstall/legacyinstall.h"

#include <fmt/format.h>

#include "adapters/framework/behaviour.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/kitengine.h"
#include "kits/kitchannel/kitchannel.h"
#include "platform/env/env.h"

namespace zv::legacyinstall {

namespace {

std::string RawKitsDir() { return env::Get("ZOLVANE_KITS_DIR"); }

// Kit is passed separately because the callers differ: the single install takes the name from the
// request, the batch install from the result.
migrate::LegacyInstallResult FromAtomic(const kitengine::AtomicKitInstallResult& a,
                                        const std::string& kit,
                                        const migrate::LegacyInstallRequest& req) {
  migrate::LegacyInstallResult r;
  r.Kit = kit;
  r.Runtime = req.Runtime;
  r.Scope = req.Scope;
  r.OutputPath = a.OutputPath;
  r.FilesWritten = a.FilesWritten;
  r.Warnings = a.Warnings;
  r.Notices = a.Notices;
  return r;
}

}  // namespace

std::vector<kitengine::AtomicKitInstallRequest> AtomicRequests(
    const std::vector<migrate::LegacyInstallRequest>& reqs, const std::string& current_version) {
  // Trimmed here, so a folder value of blanks selects the registry. With " /kits " the requests
  // use "/kits" and Remote is false; with "  " KitsDir is empty and Remote is true.
  const std::string kits_dir(strutil::TrimSpace(RawKitsDir()));
  std::vector<kitengine::AtomicKitInstallRequest> out;
  for (const migrate::LegacyInstallRequest& r : reqs) {
    kitengine::AtomicKitInstallRequest a;
    a.Kit = r.Kit;
    a.KitsDir = kits_dir;
    a.Target = r.Runtime;
    a.ProjectDir = r.ProjectDir;
    a.Global = r.Scope == "global";
    a.Force = r.Force;
    a.Mode.PluginMode = r.PluginMode;
    // Follows PluginMode, so a request for plugin mode carries its approval with it and other
    // requests carry none.
    a.Mode.TransitionApproved = r.PluginMode;
    a.Mode.LifecycleIntent = "migration-owned";
    a.Remote = kits_dir.empty();
    if (a.Remote) a.Channel = kitchannel::PreferredKitChannelForHome("");
    a.CurrentVersion = current_version;
    out.push_back(std::move(a));
  }
  return out;
}

LegacyCLIInstaller::LegacyCLIInstaller(std::string current_version,
                                       kitengine::AtomicBatchServices services)
    : currentVersion_(std::move(current_version)), services_(std::move(services)) {}

LegacyCLIInstaller::~LegacyCLIInstaller() { DiscardPreparedZolvanes(); }

Error LegacyCLIInstaller::PreflightZolvane(const ctx::Context& ctx,
                                           const migrate::LegacyInstallRequest& req) {
  // A value of blanks counts as set here, as the caller wrote it.
  const std::string kits_dir = RawKitsDir();
  // Both conditions are needed: a local kits folder and a runtime whose behaviour asks for the dry
  // install. Otherwise there is nothing to check and the empty error means success.
  if (!kits_dir.empty() && framework::BehaviourOf(req.Runtime).legacy_replacement_dry_install)
    return kitengine::PreflightDevelopmentKitForTarget(ctx, req.Kit, kits_dir, req.Runtime);
  return {};
}

// Only reports whether the requests pass. The output roots are dropped and prepared_ is not set,
// so this call alone does not enable an install.
Error LegacyCLIInstaller::PreflightZolvanes(const ctx::Context& ctx,
                                            const std::vector<migrate::LegacyInstallRequest>& reqs) {
  auto roots = kitengine::PreflightKitRequestsAtomicallyWithOutputRoots(
      ctx, AtomicRequests(reqs, currentVersion_), services_);
  return roots.ok() ? Error() : roots.error();
}

Result<std::vector<std::string>> LegacyCLIInstaller::PreflightZolvaneProjections(
    const ctx::Context& ctx, const std::vector<migrate::LegacyInstallRequest>& reqs) {
  // The single checks run first, and the first failure returns before a batch is prepared.
  for (const auto& r : reqs)
    if (Error err = PreflightZolvane(ctx, r)) return err;
  auto batch = kitengine::PrepareKitRequestsAtomically(ctx, AtomicRequests(reqs, currentVersion_),
                                                       services_);
  if (!batch.ok()) return batch.error();
  // The earlier batch is closed only once the new one is ready. Assigning straight over it would
  // skip Close.
  DiscardPreparedZolvanes();
  prepared_ = std::move(batch).value();
  return kitengine::OutputRoots(prepared_.get());
}

Result<migrate::LegacyInstallResult> LegacyCLIInstaller::InstallZolvane(
    const ctx::Context& ctx, const migrate::LegacyInstallRequest& req) {
  if (!prepared_) return Error::New("legacy migrate: prepared install batch is missing");
  auto results = kitengine::Install(prepared_.get(), ctx);
  // On failure the batch stays in prepared_, to be closed by a later discard or by the destructor.
  if (!results.ok()) return results.error();
  prepared_.reset();
  // This check comes after the install has run, so a count mismatch is reported when the batch is
  // already used up.
  if (results->size() != 1)
    return Errorf("legacy migrate: prepared install returned {} results for one request",
                  results->size());
  return FromAtomic(results->front(), req.Kit, req);
}

Result<std::vector<migrate::LegacyInstallResult>> LegacyCLIInstaller::InstallZolvanes(
    const ctx::Context& ctx, const std::vector<migrate::LegacyInstallRequest>& reqs) {
  if (!prepared_) return Error::New("legacy migrate: prepared install batch is missing");
  auto results = kitengine::Install(prepared_.get(), ctx);
  if (!results.ok()) return results.error();
  prepared_.reset();
  if (results->size() != reqs.size())
    return Errorf("legacy migrate: prepared install returned {} results for {} requests",
                  results->size(), reqs.size());
  std::vector<migrate::LegacyInstallResult> out;
  // Results are matched to requests by position, which the size check above makes possible without
  // reading past either list.
  for (size_t i = 0; i < reqs.size(); ++i)
    out.push_back(FromAtomic((*results)[i], (*results)[i].Kit, reqs[i]));
  return out;
}

// Can be called repeatedly, since an empty slot returns at once. The result of Close is ignored
// because a destructor cannot report it.
void LegacyCLIInstaller::DiscardPreparedZolvanes() {
  if (!prepared_) return;
  (void)kitengine::Close(prepared_.get());
  prepared_.reset();
}

}  // namespace zv::legacyinstall

// The runtime spec's parts that read the command: the two alias flags, and
// the wizard's checks against the remote-capable list the update's hooks
// name.
#include "commands/updatecmd/targets.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/command.h"
#include "commands/updatecmd/update.h"
#include "kits/kitupdate/kitupdate.h"

namespace zv::updatecmd {

namespace {

bool In(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

// A flag counts as given when it was set, even to an empty value. Both may be given if their
// trimmed texts have the same canonical form, in which case --target's is returned; otherwise the
// error quotes both as typed. With neither given the result is an empty spec, not an error.
Result<std::string> ResolveRuntimeSpec(cmdtree::Command& cmd, const std::string& target,
                                       const std::string& runtime) {
  const bool target_given = cmd.Flags().Changed("target");
  const bool runtime_given = cmd.Flags().Changed("runtime");
  if (target_given && runtime_given &&
      kitupdate::CanonicalRuntimeSpec(std::string(strutil::TrimSpace(target))) !=
          kitupdate::CanonicalRuntimeSpec(std::string(strutil::TrimSpace(runtime))))
    return Error::New(fmt::format(
        "update: --target and --runtime are aliases; pass only one (got --target {} and "
        "--runtime {})",
        strutil::Quote(target), strutil::Quote(runtime)));
  if (target_given) return kitupdate::CanonicalRuntimeSpec(target);
  if (runtime_given) return kitupdate::CanonicalRuntimeSpec(runtime);
  return std::string();
}

std::vector<std::string> GlobalLocalOnlyTargetIDs() {
  return kitupdate::LocalOnlyTargetIDs(HooksSlot().globalRemoteTargetIDs());
}

Error ValidateWizardRuntimeSpec(const WizardRuntimeOptions& o) {
  // A blank spec passes before the source is resolved, so a failure of ResolveGlobalUpdateRemote
  // cannot surface here.
  if (strutil::TrimSpace(o.runtimeSpec).empty()) return {};
  auto ids = kitupdate::ParseRuntimeTargetSpec(o.runtimeSpec, kitupdate::WizardTargetIDs());
  if (!ids.ok()) return ids.error();
  GlobalUpdateParams p;
  p.remote = o.remote;
  p.remoteSet = o.remoteSet;
  p.local = o.local;
  p.localSet = o.localSet;
  auto remote = ResolveGlobalUpdateRemote(p);
  if (!remote.ok()) return remote.error();
  // A local source also serves the local-only targets, so the check below matters only for a
  // remote one.
  if (!*remote) return {};
  const std::vector<std::string> local_only = GlobalLocalOnlyTargetIDs();
  // Stops at the first local-only id in the parsed order, so one error names one target.
  for (const std::string& id : *ids)
    if (In(local_only, id))
      return Error::New(fmt::format(
          "update: runtime target {} is available only from an explicit local source; use "
          "--local --kits-dir <dir>",
          strutil::Quote(id)));
  return {};
}

// Filters where ValidateWizardRuntimeSpec refuses: ids outside the allowed list land in ignored
// and the call still succeeds. Parsed ids a, b, c with a and c allowed give spec "a,c" and ignored
// {b}.
Result<WizardGlobalSpec> GlobalWizardRuntimeSpec(const std::string& spec, bool remote) {
  WizardGlobalSpec out;
  if (strutil::TrimSpace(spec).empty()) {
    // A blank spec restricts nothing, so anyLeft is true although spec stays empty.
    out.anyLeft = true;
    return out;
  }
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                      kitupdate::ParseRuntimeTargetSpec(spec, kitupdate::WizardTargetIDs()));
  const std::vector<std::string> allowed =
      remote ? HooksSlot().globalRemoteTargetIDs() : kitupdate::GlobalRefreshTargetIDs();
  std::vector<std::string> kept;
  for (const std::string& id : ids) (In(allowed, id) ? kept : out.ignored).push_back(id);
  out.spec = strutil::Join(kept, ",");
  // When every id was dropped, spec is empty just as for a blank request; only anyLeft tells the
  // two apart, so callers must read it before using spec.
  out.anyLeft = !kept.empty();
  return out;
}

}  // namespace zv::updatecmd

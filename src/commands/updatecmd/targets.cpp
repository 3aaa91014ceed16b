#include "commands/updatecmd/targets.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "adapters/framework/registry.h"
#include "base/strutil/strutil.h"
#include "commands/updatecmd/update.h"
#include "core/remote_registry/registry.h"
#include "kits/kitengine/kitengine.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::updatecmd {

namespace {

bool In(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

std::vector<std::string> SplitRuntimeTargets(const std::string& spec) {
  std::vector<std::string> out;
  for (const std::string& entry : strutil::Split(spec, ",")) {
    std::string t(strutil::TrimSpace(entry));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<std::string>> ParseRuntimeTargetSpec(const std::string& spec,
                                                        const std::vector<std::string>& valid) {
  std::vector<std::string> accepted, unknown, seen;
  for (const std::string& entry : SplitRuntimeTargets(spec)) {
    if (In(seen, entry)) continue;
    seen.push_back(entry);
    (In(valid, entry) ? accepted : unknown).push_back(entry);
  }
  if (!unknown.empty()) return kitengine::NewUnknownRuntimeTargetError(unknown, valid).ToError();
  if (accepted.empty())
    return Error::New(fmt::format("--target must include at least one runtime; valid targets are [{}]",
                                  strutil::Join(valid, ", ")));
  return accepted;
}

std::string CanonicalRuntimeSpec(const std::string& spec) {
  const std::vector<std::string> wizard = WizardTargetIDs();
  std::vector<std::string> entries = SplitRuntimeTargets(spec);
  bool replaced = false;
  for (std::string& entry : entries) {
    std::string id = framework::CanonicalTargetID(entry);
    if (id != entry && In(wizard, id)) {
      entry = id;
      replaced = true;
    }
  }
  return replaced ? strutil::Join(entries, ",") : spec;
}

Result<std::string> ResolveRuntimeSpec(cmdtree::Command& cmd, const std::string& target,
                                       const std::string& runtime) {
  const bool target_given = cmd.Flags().Changed("target");
  const bool runtime_given = cmd.Flags().Changed("runtime");
  if (target_given && runtime_given &&
      CanonicalRuntimeSpec(std::string(strutil::TrimSpace(target))) !=
          CanonicalRuntimeSpec(std::string(strutil::TrimSpace(runtime))))
    return Error::New(fmt::format(
        "update: --target and --runtime are aliases; pass only one (got --target {} and "
        "--runtime {})",
        strutil::Quote(target), strutil::Quote(runtime)));
  if (target_given) return CanonicalRuntimeSpec(target);
  if (runtime_given) return CanonicalRuntimeSpec(runtime);
  return std::string();
}

Result<std::string> ResolveProjectRuntime(const std::string& spec) {
  auto r = remote_registry::RemoteRuntimeFromTargets(SplitRuntimeTargets(spec));
  if (!r.ok()) return Errorf("update: {}", r.error());
  return *r;
}

std::vector<std::string> ProjectRemoteTargetIDs() {
  namespace ids = runtimeinfo;
  // The registry's publishing order of the runtimes a project can take
  // from it.
  static const std::string_view kOrder[] = {
      ids::kClaudeCode, remote_registry::kDistributionOnlyRuntime,
      ids::kCodex,      ids::kCursor,
      ids::kDsh,        ids::kGrok,
      ids::kOmp,        ids::kOpenCode,
      ids::kPi};
  const std::vector<std::string> emitters = framework::DefaultRegistry().ListEmitters();
  std::vector<std::string> out;
  for (std::string_view id : kOrder)
    if (In(emitters, std::string(id))) out.emplace_back(id);
  return out;
}

std::vector<std::string> GlobalRefreshTargetIDs() { return kitengine::GlobalRefreshTargetIDs(); }

std::vector<std::string> GlobalRemoteTargetIDs() {
  const std::vector<std::string> project = ProjectRemoteTargetIDs();
  std::vector<std::string> out;
  for (const std::string& id : GlobalRefreshTargetIDs())
    if (In(project, id)) out.push_back(id);
  return out;
}

std::vector<std::string> GlobalLocalOnlyTargetIDs() {
  const std::vector<std::string> remote = HooksSlot().globalRemoteTargetIDs();
  std::vector<std::string> out;
  for (const std::string& id : GlobalRefreshTargetIDs())
    if (!In(remote, id)) out.push_back(id);
  return out;
}

std::vector<std::string> WizardTargetIDs() {
  std::set<std::string> ids;
  for (const std::string& id : GlobalRefreshTargetIDs()) ids.insert(id);
  for (const std::string& id : ProjectRemoteTargetIDs()) ids.insert(id);
  return {ids.begin(), ids.end()};
}

Error ValidateWizardRuntimeSpec(const WizardRuntimeOptions& o) {
  if (strutil::TrimSpace(o.runtimeSpec).empty()) return {};
  auto ids = ParseRuntimeTargetSpec(o.runtimeSpec, WizardTargetIDs());
  if (!ids.ok()) return ids.error();
  GlobalUpdateParams p;
  p.remote = o.remote;
  p.remoteSet = o.remoteSet;
  p.local = o.local;
  p.localSet = o.localSet;
  auto remote = ResolveGlobalUpdateRemote(p);
  if (!remote.ok()) return remote.error();
  if (!*remote) return {};
  const std::vector<std::string> local_only = GlobalLocalOnlyTargetIDs();
  for (const std::string& id : *ids)
    if (In(local_only, id))
      return Error::New(fmt::format(
          "update: runtime target {} is available only from an explicit local source; use "
          "--local --kits-dir <dir>",
          strutil::Quote(id)));
  return {};
}

Result<WizardGlobalSpec> GlobalWizardRuntimeSpec(const std::string& spec, bool remote) {
  WizardGlobalSpec out;
  if (strutil::TrimSpace(spec).empty()) {
    out.anyLeft = true;
    return out;
  }
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> ids, ParseRuntimeTargetSpec(spec, WizardTargetIDs()));
  const std::vector<std::string> allowed =
      remote ? HooksSlot().globalRemoteTargetIDs() : GlobalRefreshTargetIDs();
  std::vector<std::string> kept;
  for (const std::string& id : ids) (In(allowed, id) ? kept : out.ignored).push_back(id);
  out.spec = strutil::Join(kept, ",");
  out.anyLeft = !kept.empty();
  return out;
}

}  // namespace zv::updatecmd

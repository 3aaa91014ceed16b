/*
 * Turns a comma-separated list of runtimes into checked ids and works out which runtimes each kind
 * of update can serve. Parsing splits the text first, then tests the entries against a list the
 * caller passes in. The target lists are computed on each call from two sources, the emitters in
 * the adapter registry and the kit engine's global refresh list, by intersection, union or
 * difference. No state is changed here.
 */
#include "kits/kitupdate/targets.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "adapters/framework/registry.h"
#include "base/strutil/strutil.h"
#include "core/remote_registry/registry.h"
#include "kits/kitengine/kitengine.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::kitupdate {

namespace {

bool In(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

// Blank entries vanish: "a, ,b" gives a and b, and an empty text gives an empty list.
std::vector<std::string> SplitRuntimeTargets(const std::string& spec) {
  std::vector<std::string> out;
  for (const std::string& entry : strutil::Split(spec, ",")) {
    std::string t(strutil::TrimSpace(entry));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Keeps the first occurrence of each entry in the order typed. Unknown entries win over accepted
// ones: "a,x,a" with only a valid fails and names x once. A text without entries fails as well.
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

// Replaces aliases by their canonical ids. Without a replacement the text comes back exactly as
// given, blanks included; otherwise it is joined anew.
std::string CanonicalRuntimeSpec(const std::string& spec) {
  const std::vector<std::string> wizard = WizardTargetIDs();
  std::vector<std::string> entries = SplitRuntimeTargets(spec);
  bool replaced = false;
  for (std::string& entry : entries) {
    std::string id = framework::CanonicalTargetID(entry);
    // An entry whose canonical id is no known target stays as typed.
    if (id != entry && In(wizard, id)) {
      entry = id;
      replaced = true;
    }
  }
  return replaced ? strutil::Join(entries, ",") : spec;
}

Result<std::string> ResolveProjectRuntime(const std::string& spec) {
  auto r = remote_registry::RemoteRuntimeFromTargets(SplitRuntimeTargets(spec));
  if (!r.ok()) return Errorf("update: {}", r.error());
  return *r;
}

// The order comes from the fixed table, not from the registry, which only decides which ids stay.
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

// Intersection, in the order of the refresh list.
std::vector<std::string> GlobalRemoteTargetIDs() {
  const std::vector<std::string> project = ProjectRemoteTargetIDs();
  std::vector<std::string> out;
  for (const std::string& id : GlobalRefreshTargetIDs())
    if (In(project, id)) out.push_back(id);
  return out;
}

// The set merges ids found in both lists and returns them sorted.
std::vector<std::string> WizardTargetIDs() {
  std::set<std::string> ids;
  for (const std::string& id : GlobalRefreshTargetIDs()) ids.insert(id);
  for (const std::string& id : ProjectRemoteTargetIDs()) ids.insert(id);
  return {ids.begin(), ids.end()};
}

// The refreshable ids missing from the list passed in, in refresh order.
std::vector<std::string> LocalOnlyTargetIDs(const std::vector<std::string>& remote) {
  std::vector<std::string> out;
  for (const std::string& id : GlobalRefreshTargetIDs())
    if (!In(remote, id)) out.push_back(id);
  return out;
}

}  // namespace zv::kitupdate

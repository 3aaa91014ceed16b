/*
 * Reports on the runtimes found on this machine: whether their support on this system is certified
 * or assumed, and whether the installed Codex agent models give login warnings. Both checks take
 * their input from a replaceable function, Detect or Warnings, and query the machine when it is
 * empty. Both return no error from Run; what goes wrong or is absent is expressed as a skip in the
 * result.
 */
#include "kits/doctorreport/runtimechecks.h"

#include <algorithm>
#include <set>

#include "adapters/agentmodelsvc/service.h"
#include "adapters/codingagents/codingagents.h"
#include "adapters/framework/homes.h"
#include "adapters/framework/registry.h"
#include "adapters/supporttier/supporttier.h"
#include "base/strutil/strutil.h"
#include "platform/noderunner/pathhydrate.h"
#include "platform/procx/procx.h"

namespace zv::doctorreport {

namespace {

// This build's architecture, in the grid's words (the system is
// noderunner::HostOS).
constexpr const char* kBuildArch =
#if defined(__aarch64__)
    "arm64";
#else
    "amd64";
#endif

}  // namespace

// Joins two sources: the adapters that detection reports, and the registered targets whose program
// can be found. A target's own resolve takes precedence over a plain lookup of its command. The
// set removes duplicates and returns the ids sorted.
std::vector<std::string> DetectGridRuntimes() {
  std::set<std::string> ids;
  for (const std::string& id : framework::DetectAdapters()) ids.insert(id);
  const codingagents::LookPathFunc look = [](const std::string& name) { return procx::LookPath(name); };
  for (const codingagents::Target& t : codingagents::RegisteredTargets(framework::DefaultRegistry())) {
    if (ids.count(t.id)) continue;
    auto found = t.resolve ? t.resolve(look) : look(t.command);
    if (found.ok()) ids.insert(t.id);
  }
  return {ids.begin(), ids.end()};
}

Error RuntimeSupportTierCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out.Name = Name();
  out.Status = doctor::kOK;
  std::vector<std::string> ids = Detect ? Detect() : DetectGridRuntimes();
  // A replaced Detect may return any order; sorting keeps the evidence stable between runs.
  std::sort(ids.begin(), ids.end());
  const std::string os = GOOS.empty() ? std::string(noderunner::HostOS()) : GOOS;
  // GOARCH counts only when GOOS is set, so an override has to give both.
  const std::string arch = GOOS.empty() ? kBuildArch : GOARCH;
  std::vector<std::string> certified, assumed;
  for (const std::string& id : ids) {
    auto entry = supporttier::For(id, os, arch);
    // A runtime without a grid entry for this system is left out, not reported as unsupported.
    if (!entry) continue;
    out.Details[id] = json::Value(entry->Tier);
    if (entry->Tier == "certified") {
      certified.push_back(id);
      continue;
    }
    std::string item = id + " (" + entry->Reason;
    if (!entry->Issue.empty()) item += "; re-measured after " + entry->Issue;
    assumed.push_back(item + ")");
  }
  if (certified.empty() && assumed.empty()) {
    out.Status = doctor::kSkip;
    out.Evidence = "no installed runtime is in the certification grid";
    out.Details.clear();
    return {};
  }
  if (!assumed.empty()) {
    // One assumed runtime is enough to make the whole check a warning, but an advisory one, which
    // the report counts as a note. Certified runtimes are still listed after it.
    out.Status = doctor::kWarn;
    out.Advisory = true;
    out.Evidence = "assumed support on this OS, not certified by a measured run: " +
                   strutil::Join(assumed, "; ") + "; report problems at " + kSupportTrackerURL;
    if (!certified.empty()) out.Evidence += "; certified: " + strutil::Join(certified, ", ");
    return {};
  }
  out.Evidence = "certified on this OS: " + strutil::Join(certified, ", ");
  return {};
}

Error CodexAgentModelLoginCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out.Name = Name();
  out.Status = doctor::kOK;
  Result<std::vector<std::string>> warnings = std::vector<std::string>{};
  if (Warnings) {
    warnings = Warnings();
  } else {
    auto home = framework::ResolveZolvaneHome("");
    if (!home.ok()) {
      warnings = home.error();
    } else {
      agentmodelsvc::Service svc;
      svc.Home = *home;
      std::vector<std::string> list;
      if (Error e = svc.CodexLoginWarnings(&list))
        warnings = e;
      else
        warnings = std::move(list);
    }
  }
  // An unresolved home and a failed query both end here: not knowing is a skip, not a warning.
  if (!warnings.ok()) {
    out.Status = doctor::kSkip;
    out.Evidence = "could not read the installed Codex agent models: " + warnings.error().Message();
    return {};
  }
  if (warnings->empty()) return {};
  out.Status = doctor::kWarn;
  // One warning per line; the text report later joins the lines with "; ".
  out.Evidence = strutil::Join(*warnings, "\n");
  out.Details["agents"] = json::Value(static_cast<long long>(warnings->size()));
  return {};
}

}  // namespace zv::doctorreport

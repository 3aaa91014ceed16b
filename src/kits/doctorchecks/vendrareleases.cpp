/*
 * Every release is listed and counted, but only one whose status is not "ok" adds a line of
 * evidence. The result starts as ok and can only move to warn, and "unchecked" adds its line
 * without moving it, so an ok result may still carry evidence.
 */
#include "kits/doctorchecks/vendrareleases.h"

#include <fmt/format.h>

#include <map>

#include "base/strutil/strutil.h"

namespace zv::doctorchecks {

Error VendraReleasesCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  out.Name = Name();
  out.Status = doctor::kOK;
  auto releases = List ? List(ctx, Offline) : skilltransition::InstalledVendraReleases(ctx, Offline);
  if (!releases.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = releases.error().Message();
    return {};
  }
  if (releases->empty()) {
    out.Status = doctor::kSkip;
    out.Evidence = "no Vendra skills are installed";
    return {};
  }
  std::map<std::string, int> counts;
  std::vector<std::string> lines;
  json::Array listed;
  for (const skilltransition::InstalledVendraRelease& r : *releases) {
    listed.push_back(r.ToValue());
    ++counts[r.Status];
    if (r.Status == "ok") continue;
    // An entry without an identity stands for a lock rather than a release, so scope "global" is
    // labelled "global lock".
    const std::string label = r.Identity.empty()
                                  ? r.Scope + " lock"
                                  : fmt::format("{}@{} ({})", r.Identity, r.Version, r.Scope);
    lines.push_back(fmt::format("{}: {} {}", label, r.Status, r.Detail));
    if (r.Status != "unchecked") out.Status = doctor::kWarn;
  }
  json::Object by_status;
  for (const auto& [status, n] : counts) by_status.Set(status, json::Value(n));
  out.Details["releases"] = json::Value(std::move(listed));
  out.Details["counts"] = json::Value(std::move(by_status));
  out.Evidence = strutil::Join(lines, "\n");
  return {};
}

}  // namespace zv::doctorchecks

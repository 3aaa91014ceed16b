/*
 * Turns the kit loader's explanation of one kit into a counted report without installing anything.
 * Build checks the kit id, opens the kits folder, settles which overrides apply and asks the
 * loader to explain the kit. It then filters, sorts and counts the records in that order, so the
 * counts describe just what the report lists. MatchesAdapter makes the filter decision and ToJSON
 * renders the finished report. A failing step returns its error at once, with no partial report.
 */
#include "core/effectiveconfig/effectiveconfig.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitsource/kitsource.h"
#include "platform/fsutil/file.h"

#include <cerrno>
#include <cstring>

namespace zv::effectiveconfig {
namespace {

json::Value Counts(const std::map<std::string, int>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.Set(k, v);
  return json::Value(std::move(o));
}

}  // namespace

bool MatchesAdapter(std::string_view record_target, std::string_view requested) {
  // An empty request or record target, or a target of exactly "all", matches. Inside a list "all"
  // has no special meaning: for the request "beta", the target "alpha, beta" matches after
  // trimming, while "alpha, all" does not.
  if (requested.empty() || record_target.empty() || record_target == "all") return true;
  for (const std::string& part : strutil::Split(record_target, ",")) {
    if (strutil::TrimSpace(part) == requested) return true;
  }
  return false;
}

json::Value Report::ToJSON() const {
  json::Object o;
  o.Set("schema_version", SchemaVersion);
  o.Set("kit_id", KitID);
  o.Set("kit_name", KitName);
  o.Set("version", Version);
  o.Set("description", Description);
  // A missing project_dir marks a global report and a missing adapter_target an unfiltered one.
  // Warnings are left out when empty too, while the counts, records and metadata are written even
  // when they hold nothing.
  if (!ProjectDir.empty()) o.Set("project_dir", ProjectDir);
  if (!AdapterTarget.empty()) o.Set("adapter_target", AdapterTarget);
  json::Object s;
  s.Set("total", Summary.Total);
  s.Set("changed", Summary.Changed);
  s.Set("overrides", Summary.Overrides);
  o.Set("summary", json::Value(std::move(s)));
  json::Array records;
  for (const kitloader::ExplainRecord& r : Records) records.push_back(r.ToJSON());
  o.Set("records", json::Value(std::move(records)));
  o.Set("by_operator", Counts(ByOperator));
  o.Set("by_item_type", Counts(ByItemType));
  if (!Warnings.empty()) {
    json::Array w;
    for (const std::string& s2 : Warnings) w.push_back(s2);
    o.Set("warnings", json::Value(std::move(w)));
  }
  json::Object md;
  for (const auto& [k, v] : Metadata) md.Set(k, v);
  o.Set("metadata", json::Value(std::move(md)));
  return json::Value(std::move(o));
}

Result<Report> Build(const ctx::Context& ctx, const std::string& kits_dir,
                     const std::string& kit_id, const std::string& project_dir,
                     const std::string& adapter_target) {
  const std::string id = kit_id.empty() ? "core" : kit_id;
  if (Error e = kitsource::KitID(id).Validate()) return Errorf("effective config: {}", e);
  auto source = kitsource::NewLocalFS(kits_dir);
  if (!source.ok()) return Errorf("effective config: open kits dir: {}", source.error());

  Report report;
  report.Metadata["mode"] = "read-only";
  report.Metadata["kits_dir"] = kits_dir;
  std::vector<kitloader::Option> opts;
  // A project_dir of only white space counts as none and gives a global report. Otherwise the path
  // is used untrimmed, and a relative one is joined to the process's current directory, so the
  // result depends on where the process runs.
  if (!strutil::TrimSpace(project_dir).empty()) {
    std::string abs = project_dir;
    if (!pathx::IsAbs(abs)) {
      char buf[PATH_MAX];
      if (::getcwd(buf, sizeof buf) == nullptr)
        return Errorf("effective config: project dir: {}", Error::New(std::strerror(errno)));
      abs = pathx::Join({buf, abs});
    }
    abs = pathx::Clean(abs);
    auto info = fsutil::Stat(abs);
    if (!info.ok()) return Errorf("effective config: project dir {}: {}", abs, info.error());
    if (!info->IsDir())
      return Error::New(fmt::format("effective config: project dir {} is not a directory", abs));
    const std::string overrides = pathx::Join({abs, ".zolvane", "overrides"});
    opts.push_back(kitloader::WithUserOverridesDir(overrides));
    opts.push_back(kitloader::WithAllowExternalOverrides());
    report.ProjectDir = abs;
    report.Metadata["override_scope"] = "project";
    report.Metadata["project_overrides_dir"] = overrides;
  } else {
    report.Metadata["override_scope"] = "global";
  }

  auto explained = kitloader::Explain(ctx, **source, id, opts);
  if (!explained.ok())
    return Errorf("effective config: explain {}: {}", strutil::Quote(id), explained.error());

  for (const kitloader::ExplainRecord& r : explained->Records) {
    if (MatchesAdapter(r.AdapterTarget, adapter_target)) report.Records.push_back(r);
  }
  // Stable, so records that share both type and key keep the order in which Explain gave them.
  std::stable_sort(report.Records.begin(), report.Records.end(),
                   [](const kitloader::ExplainRecord& a, const kitloader::ExplainRecord& b) {
                     if (a.ItemType != b.ItemType) return a.ItemType < b.ItemType;
                     return a.ItemKey < b.ItemKey;
                   });
  for (const kitloader::ExplainRecord& r : report.Records) {
    const std::string op(kitloader::OperatorText(r.Operator));
    ++report.Summary.Total;
    if (r.ChangedFromBaseline) ++report.Summary.Changed;
    // The tallies overlap: an override that also changed the baseline raises both Changed and
    // Overrides. Three records, two of them changed and one of those an override, give total 3,
    // changed 2, overrides 1.
    if (op == "override" || op == "user_override") ++report.Summary.Overrides;
    ++report.ByOperator[op];
    ++report.ByItemType[r.ItemType];
  }
  report.KitID = id;
  report.KitName = explained->Kit.Name;
  report.Version = explained->Kit.Version;
  report.Description = explained->Kit.Description;
  report.AdapterTarget = adapter_target;
  return report;
}

}  // namespace zv::effectiveconfig

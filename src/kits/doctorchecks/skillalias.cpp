#include "kits/doctorchecks/skillalias.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "install/skillstore/mode.h"

namespace zv::doctorchecks {

Error SkillAliasCoOwnershipCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  out.Name = Name();
  out.Status = doctor::kOK;
  const bool on = StoreOn ? StoreOn() : skillstore::EnabledFor(true, "");
  if (!on) {
    out.Status = doctor::kSkip;
    out.Evidence = "global skill store is off; legacy kit installs do not check shared skill aliases";
    return {};
  }
  auto records = Scan ? Scan() : kitengine::GlobalSkillAliasCoOwnership();
  if (!records.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = "cannot read kit skill records: " + records.error().Message();
    return {};
  }
  if (records->empty()) {
    out.Details["runtimes"] = json::Value();
    out.Evidence = "no skill file is recorded by more than one global kit";
    return {};
  }
  json::Array listed;
  std::vector<std::string> summaries, problems;
  for (const kitengine::SkillAliasCoOwnership& r : *records) {
    listed.push_back(r.ToJSON());
    const std::string kits = strutil::Join(r.kits, ", ");
    summaries.push_back(fmt::format("{}: {} share {} skill file(s)", r.runtime, kits, r.shared));
    if (!r.divergent.empty())
      problems.push_back(fmt::format(
          "{}: {} record {} shared skill file(s) from different releases (first {}); an update "
          "stopped between them — run `zv update --global --yes` to refresh them together",
          r.runtime, kits, r.divergent.size(), r.divergent.front()));
    if (!r.modified.empty())
      problems.push_back(fmt::format(
          "{}: {} shared skill file(s) differ from every kit's record (first {}); updates keep them "
          "and fail with ownership.modified — restore the file, or review it and run `zv kit "
          "refresh <kit> --global --force` to overwrite it after a snapshot",
          r.runtime, r.modified.size(), r.modified.front()));
  }
  out.Details["runtimes"] = json::Value(std::move(listed));
  if (!problems.empty()) {
    out.Status = doctor::kWarn;
    out.Evidence = strutil::Join(problems, "; ");
    return {};
  }
  out.Evidence = strutil::Join(summaries, "; ") +
                 "; these kits update together through `zv update --global` (co-refresh); "
                 "refreshing one alone fails once a shared skill changes";
  return {};
}

}  // namespace zv::doctorchecks

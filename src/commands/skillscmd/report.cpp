#include "commands/skillscmd/report.h"

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/neutralize.h"

namespace zv::skillscmd {

Result<json::Value> VendraPlanVM::ToJSON() const {
  return render::WrapJSON("skills." + data_.Operation, data_.ToValue()).ToValue();
}

std::string VendraPlanVM::PlainText() const {
  const VendraPlanData& d = data_;
  std::string state = d.DryRun    ? "plan only (--dry-run): nothing was written"
                      : d.Changed ? "applied"
                                  : "nothing to change";
  std::string out = fmt::format("skills {} ({} scope): {}\n", d.Operation, d.Scope, state);
  for (const VendraPlanPackage& p : d.Packages) {
    out += fmt::format("{}@{}\n", NeutralizeLine(p.Identity), NeutralizeLine(p.Version));
    out += fmt::format("  release digest  {}\n", NeutralizeLine(p.ReleaseDigest));
    out += fmt::format("  trust           {}\n", NeutralizeLine(p.Trust));
    out += fmt::format("  alias           {}\n", NeutralizeLine(p.Alias));
    if (!p.DeclaredScripts.empty()) {
      std::vector<std::string> shown;
      for (const std::string& s : p.DeclaredScripts) shown.push_back(NeutralizeLine(s));
      out += fmt::format("  declared scripts {} (copied, never executable, never run)\n",
                         strutil::Join(shown, ", "));
    }
    if (p.FromStore) out += "  content         local skill store (verified)\n";
  }
  for (const VendraPlanTarget& t : d.Targets) {
    out += fmt::format("  {} {}: {}\n", NeutralizeLine(t.Runtime), NeutralizeLine(pathx::Join({t.Root, t.Alias})),
                       NeutralizeLine(t.Action));
    for (const std::string& w : t.Writes) out += fmt::format("    write   {}\n", NeutralizeLine(w));
    for (const std::string& r : t.Removes) out += fmt::format("    remove  {}\n", NeutralizeLine(r));
    for (const std::string& k : t.Preserved) out += fmt::format("    keep    {} (modified)\n", NeutralizeLine(k));
  }
  // A migration adopts into the store and never reads or writes a skill lock.
  if (!d.LockPath.empty())
    out += fmt::format("  lock            {} (generation {})\n", NeutralizeLine(d.LockPath),
                       d.LockGeneration);
  out += fmt::format("  plan digest     {}\n", d.PlanDigest);
  return out;
}

Error VendraPlanVM::ToPlain(io::Writer& out) const { return out.Write(PlainText()); }

Error VendraPlanVM::ToPretty(io::Writer& out, const term::Theme&) const {
  return out.Write(PlainText());
}

}  // namespace zv::skillscmd

/*
 * Renders the report of a skill transition as a JSON envelope or as text. The text runs from a
 * summary line through packages and target directories to the lock and the plan digest. Plain and
 * pretty output are the same string, and the view reads only its stored data, so rendering changes
 * nothing on disk.
 */
#include "commands/skillscmd/report.h"

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/render/envelope.h"
#include "kits/skilltransition/skilltransition.h"

namespace zv::skillscmd {

// The envelope name follows the operation: "install" gives "skills.install".
Result<json::Value> VendraPlanVM::ToJSON() const {
  return render::WrapJSON("skills." + data_.Operation, data_.ToValue()).ToValue();
}

std::string VendraPlanVM::PlainText() const {
  const skilltransition::VendraPlanData& d = data_;
  // DryRun is tested first, so a dry run that found changes still says that nothing was written
  // and never "applied".
  std::string state = d.DryRun    ? "plan only (--dry-run): nothing was written"
                      : d.Changed ? "applied"
                                  : "nothing to change";
  std::string out = fmt::format("skills {} ({} scope): {}\n", d.Operation, d.Scope, state);
  for (const skilltransition::VendraPlanPackage& p : d.Packages) {
    out += fmt::format("{}@{}\n", skilltransition::NeutralizeLine(p.Identity),
                       skilltransition::NeutralizeLine(p.Version));
    out += fmt::format("  release digest  {}\n", skilltransition::NeutralizeLine(p.ReleaseDigest));
    out += fmt::format("  trust           {}\n", skilltransition::NeutralizeLine(p.Trust));
    out += fmt::format("  alias           {}\n", skilltransition::NeutralizeLine(p.Alias));
    if (!p.DeclaredScripts.empty()) {
      std::vector<std::string> shown;
      // Names are neutralized one at a time before joining, so each is cleaned on its own and the
      // separators are added afterwards.
      for (const std::string& s : p.DeclaredScripts)
        shown.push_back(skilltransition::NeutralizeLine(s));
      out += fmt::format("  declared scripts {} (copied, never executable, never run)\n",
                         strutil::Join(shown, ", "));
    }
    if (p.FromStore) out += "  content         local skill store (verified)\n";
  }
  for (const skilltransition::VendraPlanTarget& t : d.Targets) {
    // The path is joined first and neutralized as a whole, because both the root and the alias can
    // hold unsuitable characters.
    out += fmt::format("  {} {}: {}\n", skilltransition::NeutralizeLine(t.Runtime),
                       skilltransition::NeutralizeLine(pathx::Join({t.Root, t.Alias})),
                       skilltransition::NeutralizeLine(t.Action));
    for (const std::string& w : t.Writes)
      out += fmt::format("    write   {}\n", skilltransition::NeutralizeLine(w));
    for (const std::string& r : t.Removes)
      out += fmt::format("    remove  {}\n", skilltransition::NeutralizeLine(r));
    // These are files the plan leaves in place because they were modified, listed apart from
    // writes and removals.
    for (const std::string& k : t.Preserved)
      out += fmt::format("    keep    {} (modified)\n", skilltransition::NeutralizeLine(k));
  }
  // A migration adopts into the store and never reads or writes a skill lock.
  if (!d.LockPath.empty())
    out += fmt::format("  lock            {} (generation {})\n",
                       skilltransition::NeutralizeLine(d.LockPath), d.LockGeneration);
  out += fmt::format("  plan digest     {}\n", d.PlanDigest);
  return out;
}

Error VendraPlanVM::ToPlain(io::Writer& out) const { return out.Write(PlainText()); }

// The theme is ignored, so styling never mixes with the neutralized values.
Error VendraPlanVM::ToPretty(io::Writer& out, const term::Theme&) const {
  return out.Write(PlainText());
}

}  // namespace zv::skillscmd

// How one catalog row presents itself to the generic asset commands.
#include <fmt/core.h>

#include "base/strutil/strutil.h"
#include "kits/skillcatalog/skillcatalog.h"
#include "kits/skilltransition/neutralize.h"

namespace zv::skillcatalog {

namespace {

// Counted in bytes and including the "..." that marks a cut, so the kept text is 3 bytes shorter
// than this.
constexpr size_t kSummaryDescription = 60;

// Text from the skill's own files reaches a terminal only neutralized.
std::string OrDash(const std::string& s) {
  return s.empty() ? "-" : skilltransition::NeutralizeLine(s);
}
std::string SafeJoin(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& s : list) out.push_back(skilltransition::NeutralizeLine(s));
  return strutil::Join(out, ", ");
}

// An empty list becomes a default-constructed json::Value instead of an empty array, so whoever
// reads "tags" or "packages" must accept both shapes.
json::Value StringsOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return json::Value();
  json::Array a;
  for (const std::string& s : list) a.emplace_back(s);
  return json::Value(std::move(a));
}

// The order is fixed, python before node. An empty result makes DetailLines leave out the runtime
// line and the packages line with it.
std::vector<std::string> RuntimeNames(const Runtime& rt) {
  std::vector<std::string> out;
  if (rt.HasPython) out.push_back("python");
  if (rt.HasNode) out.push_back("node");
  return out;
}

}  // namespace

std::string Skill::SummaryLine() const {
  std::string desc = Description;
  // A description of 60 bytes stays whole; one of 61 keeps its first 57 and gains "...", 60 again.
  // The cut comes before neutralizing, so the limit applies to the stored text.
  if (desc.size() > kSummaryDescription) desc = desc.substr(0, kSummaryDescription - 3) + "...";
  return fmt::format("{:<40} {:<10} {}", Ref().String(), Installed ? "installed" : "available",
                     skilltransition::NeutralizeLine(desc));
}

std::vector<std::string> Skill::DetailLines() const {
  std::vector<std::string> lines = {
      "ref:         " + Ref().String(),
      "name:        " + Name,
      "kit:         " + Kit,
      "version:     " + OrDash(Version),
      "description: " + OrDash(Description),
  };
  if (!Tags.empty()) lines.push_back("tags:        " + SafeJoin(Tags));
  const std::vector<std::string> runtimes = RuntimeNames(Runtime);
  if (!runtimes.empty()) {
    lines.push_back("runtime:     " + strutil::Join(runtimes, ", "));
    // Nested on purpose of the output: packages appear here only under a runtime line, while
    // JSONValue lists them whatever the two flags say.
    if (!Runtime.Pkgs.empty()) lines.push_back("packages:    " + SafeJoin(Runtime.Pkgs));
  }
  lines.push_back(Installed ? "state:       installed" : "state:       available");
  return lines;
}

kitassets::AssetRow Skill::AssetRow() const {
  return {Name, OrDash(Description), Kit, Installed ? "installed" : "available"};
}

// Carries the stored values: an empty version stays an empty string here, where DetailLines prints
// "-", and the description is not shortened as in SummaryLine.
json::Value Skill::JSONValue() const {
  json::Object runtime{{"has_python", Runtime.HasPython},
                       {"has_node", Runtime.HasNode},
                       {"packages", StringsOrNull(Runtime.Pkgs)}};
  return json::Object{{"kit", Kit},
                      {"name", Name},
                      {"version", Version},
                      {"description", Description},
                      {"tags", StringsOrNull(Tags)},
                      {"runtime", json::Value(std::move(runtime))},
                      {"installed", Installed}};
}

}  // namespace zv::skillcatalog

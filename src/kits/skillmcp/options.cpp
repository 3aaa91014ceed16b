// The server's options as the two switches and the features give them when
// it starts, its start-up notice, and the cap on a script run's output.
#include <fmt/format.h>

#include "install/sandbox/sandbox.h"
#include "install/skillstore/mode.h"
#include "state/featureflags/featureflags.h"
#include "kits/skillmcp/skillmcp.h"

namespace zv::skillmcp {

namespace {

// Keeps each switch apart from its feature: the switches are copied into Options as given, and a
// feature that is off leaves a reason text beside them. An empty reason is what ApplyEnabled and
// ExecEnabled look for, so the notice takes both its tool count and its wording from the same
// Options. CapStream shares no state with the rest.
std::string ToolSetWords(bool apply, bool exec) {
  if (apply && exec) return "skill tools, including the confirmed apply tools and skills_execute";
  if (apply) return "skill tools, including the confirmed apply tools";
  if (exec) return "skill tools, including skills_execute";
  return "read-only skill tools";
}

}  // namespace

std::pair<std::string, bool> CapStream(std::string_view text, size_t limit) {
  if (limit >= text.size()) return {std::string(text), false};
  // The early return keeps text[cut], the first dropped byte, in range. While that byte is a UTF-8
  // continuation byte the cut would split a character, so it moves back: "aé" is 3 bytes, and
  // limit 2 lands inside the é, giving "a" and true.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return {std::string(text.substr(0, cut)), true};
}

Options McpServeOptions(bool allowInstall, bool allowExec) {
  Options o;
  o.AllowInstall = allowInstall;
  o.AllowExec = allowExec;
  const featureflags::Flag* vendra = featureflags::Find("vendra");
  const bool vendraOn = vendra != nullptr && skillstore::FeatureEnabled(*vendra);
  if (!vendraOn || !skillstore::AnyScopeEnabled())
    o.ApplyUnavailable = fmt::format(
        "applying a skill plan over MCP needs Vendra ({}=1 or {} true) and the skill store ({}=1, {} true, or a "
        "scope `zv update --ssot` committed) when the server starts",
        "ZOLVANE_VENDRA", "features.vendra", "ZOLVANE_SKILL_STORE", "features.skill_store");
  if (!sandbox::FlagEnabled())
    o.ExecUnavailable = fmt::format("running a skill script over MCP needs the exec broker when the server starts ({})",
                                    fmt::format("set {}=1 or run `zv config prefs set {} true`",
                                                "ZOLVANE_SKILL_EXEC_BROKER", "features.skill_exec_broker"));
  return o;
}

std::string McpServeNotice(const Options& o) {
  return fmt::format("[i] {} {}: serving {} {} over stdio\n", kServerName, kServerVersion,
                     o.Tools().size(), ToolSetWords(o.ApplyEnabled(), o.ExecEnabled()));
}

}  // namespace zv::skillmcp

#include "state/autoupdate/trigger.h"

#include <cstdlib>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"

namespace zv::autoupdate {
namespace {

std::optional<std::string> Lookup(const Getenv& env, const std::string& name) {
  if (env) return env(name);
  return env::Lookup(name);
}

bool Truthy(const Getenv& env, const std::string& name) {
  std::optional<std::string> v = Lookup(env, name);
  if (!v) return false;
  const std::string t = strutil::ToLower(strutil::TrimSpace(*v));
  return t == "1" || t == "true";
}

}  // namespace

bool Disabled(const Getenv& env) { return Truthy(env, "ZV_NO_AUTO_UPDATE"); }
bool InCI(const Getenv& env) { return Truthy(env, "CI"); }

bool ShouldTrigger(const TriggerInput& in) {
  if (Disabled(in.Env) || InCI(in.Env)) return false;
  std::optional<std::string> child = Lookup(in.Env, "ZV_AUTO_UPDATE_CHILD");
  if (child && strutil::TrimSpace(*child) == "1") return false;
  if (in.JSON) return false;
  if (in.Words.size() > 1) {
    static const std::set<std::string, std::less<>> kSkipped = {"update",
                                                                "self-update",
                                                                "self-update-handoff",
                                                                "auto-update-run",
                                                                "setup",
                                                                "onboard",
                                                                "kit",
                                                                "init",
                                                                "migrate",
                                                                "backups",
                                                                "recover",
                                                                "rollback",
                                                                "gui",
                                                                "uninstall",
                                                                "completion",
                                                                "__complete",
                                                                "__completeNoDesc",
                                                                "help",
                                                                "describe",
                                                                "secrets",
                                                                "codex-agent-runtime",
                                                                "render"};
    const std::string& first = in.Words[1];
    if (kSkipped.count(first) != 0 || strutil::HasPrefix(first, "bootstrap")) return false;
    if (first == "skills" && in.Words.size() > 2) {
      const std::string& second = in.Words[2];
      if (second == "mcp" || second == "improve" || second == "evolution") return false;
    }
  }
  const std::string base = strutil::ToLower(pathx::Base(in.ProgramPath));
  return base == "zv" || base == "zv.exe";
}

}  // namespace zv::autoupdate

/*
 * Works out the folders an install uses, each by a fixed order of choice: a caller's override,
 * then an environment variable, then a default below the user's home. The resolvers build on each
 * other, so a missing user home surfaces as an error only when no earlier choice applied.
 */
#include "adapters/framework/homes.h"

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::framework {

namespace {

// Whitespace alone counts as no override: "  " falls through to the environment. The environment
// values are tested with empty() instead.
bool Blank(const std::string& s) { return strutil::TrimSpace(s).empty(); }

}  // namespace

Result<std::string> UserHome() {
  std::string home = env::UserHome();
  if (home.empty()) home = env::Get("USERPROFILE");
  if (home.empty()) return Error::New("$HOME is not defined");
  return home;
}

Result<std::string> ResolveZolvaneHome(const std::string& override_home) {
  if (!Blank(override_home)) return override_home;
  if (std::string zh = env::Get(env::kProductHomeVar); !zh.empty()) return zh;
  auto home = UserHome();
  if (!home.ok()) return Errorf("resolve Zolvane home: {}", home.error());
  return pathx::Join({*home, ".zolvane"});
}

Result<std::string> ResolveClaudeHomeFromEnv() {
  std::string v = env::TranscriptHomeOverride(runtimeinfo::kClaudeCode);
  if (!v.empty()) return v;
  auto home = UserHome();
  if (!home.ok())
    return Errorf("plugin activation: cannot determine home directory: {}", home.error());
  return pathx::Join({*home, kHomeFolder});
}

Result<std::string> ResolveClaudeHome(const std::string& override_home) {
  if (!Blank(override_home)) return override_home;
  return ResolveClaudeHomeFromEnv();
}

std::string ResolvePluginsRootFor(const std::string& claude_home) {
  std::string v = env::Get("ZOLVANE_PLUGIN_DIR");
  if (!v.empty()) return v;
  return pathx::Join({claude_home, "plugins"});
}

Result<std::string> ResolvePluginsRoot(const std::string& claude_home_override) {
  // The Claude home is resolved first, so its failure is returned even when ZOLVANE_PLUGIN_DIR is
  // set.
  ZV_ASSIGN_OR_RETURN(std::string home, ResolveClaudeHome(claude_home_override));
  return ResolvePluginsRootFor(home);
}

std::string UserPluginsRoot(const std::string& user_home) {
  // Built from user_home alone; neither environment variables nor a Claude home override change
  // it.
  return pathx::Join({user_home, kHomeFolder, "plugins"});
}

Result<std::string> NativeMetadataDir(const std::string& product_home_override,
                                      const std::string& kit) {
  ZV_ASSIGN_OR_RETURN(std::string home, ResolveZolvaneHome(product_home_override));
  return pathx::Join({home, "adapters", std::string(runtimeinfo::kClaudeCode), kit});
}

}  // namespace zv::framework

// A kits folder in a private home, kits loaded from it the way the kit
// commands load them, and emit requests for a project output folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "adapters/framework/emit.h"
#include "base/ctx/context.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::pi::testing {

inline const ctx::Context& Bg() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

inline bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A kit hook handler that runs hooks/<id> of the kit with node.
inline std::string NodeHookHandler(const std::string& id) {
  return R"({"type": "command", "command": "node", "args": ["${CLAUDE_PLUGIN_ROOT}/hooks/)" + id +
         R"("]})";
}

// A hooks manifest whose two failure-closed gates cover every tool they
// must guard, so the kit gets the hook bridge module.
inline std::string CoveredHooksManifest() {
  return R"({"hooks": {"PreToolUse": [{"matcher": "*", "hooks": [)" +
         NodeHookHandler("sensitive-file-gate.cjs") +
         R"(]}, {"matcher": "Bash|Read", "hooks": [)" + NodeHookHandler("bulk-dir-gate.cjs") +
         "]}]}}";
}

// A private home (no Pi profile override) with a kits folder and a project.
class PiFixture : public ::testing::Test {
 protected:
  PiFixture() { env_.Unset("PI_CODING_AGENT_DIR"); }

  std::string kits() const { return dir_.Join("kits"); }
  std::string project() const { return dir_.Join("project"); }
  std::string ext(const std::string& kit) const {
    return project() + "/.pi/extensions/zolvane-hooks-" + kit;
  }

  void WriteKit(const std::string& kit, const std::map<std::string, std::string>& files) {
    for (const auto& [rel, data] : files) zv::testing::WriteFile(kits() + "/" + kit + "/" + rel, data);
  }

  // The request that projects the kit into project().
  framework::EmitRequest Request(const std::string& kit) {
    auto source = kitsource::NewLocalFS(kits());
    EXPECT_TRUE(source.ok()) << source.error().Message();
    framework::EmitRequest req;
    if (!source.ok()) return req;
    auto loaded =
        kitloader::Load(Bg(), **source, kitsource::KitID(kit), {kitloader::WithUserOverridesDir("")});
    EXPECT_TRUE(loaded.ok()) << loaded.error().Message();
    if (!loaded.ok()) return req;
    req.Kit = std::make_shared<const kitloader::Kit>(std::move(loaded).value());
    req.Source = *source;
    req.OutDir = project();
    req.Merge = true;
    req.SkipActivation = true;
    return req;
  }

  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  zv::testing::TempDir dir_;
};

}  // namespace zv::pi::testing

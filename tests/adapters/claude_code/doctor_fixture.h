// Claude homes for the doctor check tests: a private user home with its
// Claude home and product home, a project folder beside it, and the few
// records that make a kit count as a plugin or a native install.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "install/install/install.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code::testfixture {

class DoctorHomes {
 public:
  DoctorHomes() {
    env_.Set("ZOLVANE_CLAUDE_HOME", home_.home() + "/.claude");
    env_.Unset("ZOLVANE_PLUGIN_DIR");
    claude = home_.home() + "/.claude";
    product = home_.zolvane_home();
    plugins = claude + "/plugins";
    project = project_.path();
    std::filesystem::create_directories(claude);
  }

  const std::string& home() const { return home_.home(); }

  // Claude Code's user settings enable the kit's plugin.
  void EnablePlugin(const std::string& kit) {
    user_plugins_.push_back("zv-" + kit + "@zolvane-local");
    WriteEnabled(claude + "/settings.json", user_plugins_);
  }
  void EnableProjectPlugin(const std::string& kit) {
    project_plugins_.push_back("zv-" + kit + "@zolvane-project");
    WriteEnabled(project + "/.claude/settings.json", project_plugins_);
  }
  // A plugin folder with zv's identity.
  std::string PluginTree(const std::string& kit, const std::string& root = "") {
    const std::string dir = (root.empty() ? plugins : root) + "/zv-" + kit;
    zv::testing::WriteFile(dir + "/.claude-plugin/plugin.json",
                           R"({"name":"zv-)" + kit + R"(","author":{"name":"Zolvane"}})");
    return dir;
  }
  // The Claude home's marker and the kit's native records.
  void NativeInstall(const std::string& kit) {
    Mark(claude);
    zv::testing::WriteFile(NativeRecords(kit) + "/.zolvane/install-manifest.json",
                           R"({"version":1,"kit":")" + kit + R"(","files":[]})");
  }
  std::string NativeRecords(const std::string& kit) const {
    return product + "/adapters/claude-code/" + kit;
  }
  void ProjectNativeInstall(const std::string& kit) {
    zv::testing::WriteFile(ProjectRecords(kit) + "/.zolvane/install-manifest.json",
                           R"({"version":1,"kit":")" + kit + R"(","files":[]})");
  }
  std::string ProjectRecords(const std::string& kit) const {
    return project + "/.zolvane/adapters/claude-code/" + kit;
  }
  void Mark(const std::string& dir, const std::string& install_id = "id-1") {
    install::Marker m;
    m.InstallID = install_id;
    auto bytes = install::EncodeMarker(m);
    ASSERT_TRUE(bytes.ok());
    ASSERT_FALSE(install::WriteMarkerBytes(dir, *bytes));
  }

  std::string claude, product, plugins, project;

 private:
  static void WriteEnabled(const std::string& path, const std::vector<std::string>& refs) {
    std::string body = R"({"enabledPlugins":{)";
    for (size_t i = 0; i < refs.size(); ++i) body += (i ? "," : "") + ("\"" + refs[i] + "\":true");
    zv::testing::WriteFile(path, body + "}}");
  }

  zv::testing::ScopedHome home_;
  zv::testing::TempDir project_;
  zv::testing::ScopedEnv env_;
  std::vector<std::string> user_plugins_, project_plugins_;
};

}  // namespace zv::claude_code::testfixture

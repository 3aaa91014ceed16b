// Test helper: a private home with exactly the known-root variables a test
// names, every other known root unset, all restored afterwards.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace zv::diagnostics::testing {

class RootEnv {
 public:
  RootEnv(std::initializer_list<std::pair<const std::string, std::string>> set)
      : RootEnv(std::map<std::string, std::string>(set)) {}
  explicit RootEnv(const std::map<std::string, std::string>& set = {}) {
    for (const char* v : kRoots) {
      const char* cur = std::getenv(v);
      saved_.emplace_back(v, cur ? std::optional<std::string>(cur) : std::nullopt);
      ::unsetenv(v);
    }
    for (const auto& [k, v] : set) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~RootEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  RootEnv(const RootEnv&) = delete;
  RootEnv& operator=(const RootEnv&) = delete;

 private:
  static constexpr const char* kRoots[] = {
      "HOME",           "USERPROFILE",     "ZOLVANE_HOME",   "ZOLVANE_CLAUDE_HOME",
      "ZOLVANE_PLUGIN_DIR", "ZOLVANE_CODEX_SKILLS_ROOT", "CODEX_HOME", "XDG_CONFIG_HOME",
      "XDG_CACHE_HOME", "XDG_DATA_HOME"};
  zv::testing::ScopedHome home_;  // restores the home variables it controls
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zv::diagnostics::testing

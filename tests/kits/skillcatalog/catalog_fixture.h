// A kits directory and an install root in a temporary home, for the local
// catalog's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kits/skillcatalog/skillcatalog.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::skillcatalog {

class CatalogTest : public ::testing::Test {
 protected:
  CatalogTest() : svc_(Resolver{home_.home() + "/kits", home_.home() + "/plugins"}) {
    env_.Set("ZOLVANE_SKILL_RUNTIME", "0");  // no environments unless a test asks
  }
  std::string kits() const { return home_.home() + "/kits"; }
  std::string root() const { return home_.home() + "/plugins"; }
  std::string available(const std::string& kit, const std::string& folder) const {
    return kits() + "/" + kit + "/skills/" + folder;
  }
  std::string installed(const std::string& kit, const std::string& folder) const {
    return root() + "/" + kit + "/skills/" + folder;
  }
  void Write(const std::string& path, const std::string& content) {
    zv::testing::WriteFile(path, content);
  }
  void Skill(const std::string& dir, const std::string& description,
             const std::string& keywords = "") {
    std::string md = "---\ndescription: " + description + "\n";
    if (!keywords.empty()) md += "keywords: [" + keywords + "]\n";
    Write(dir + "/SKILL.md", md + "---\n# body\n");
  }
  std::vector<std::string> Refs(const std::vector<skillcatalog::Skill>& rows) {
    std::vector<std::string> out;
    for (const skillcatalog::Skill& s : rows)
      out.push_back(s.Ref().String() + (s.Installed ? "*" : ""));
    return out;
  }
  ctx::Context ctx_ = ctx::Context::Background();
  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  Service svc_;
};

}  // namespace zv::skillcatalog

// Kits directories for loader tests: each kit is a folder with a kit.yaml
// whose name, version and description lines are written for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/kitsource/kitsource.h"
#include "support/testenv.h"

namespace zv::kitloader::testing {

inline const ctx::Context& Bg() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

class KitsDir {
 public:
  KitsDir() : root_(dir_.Join("kits")) { zv::testing::WriteFile(root_ + "/.keep", ""); }

  // Writes <id>/kit.yaml: the head lines for `name`, then body.
  KitsDir& Add(const std::string& id, const std::string& body, const std::string& name = "") {
    std::string n = name.empty() ? id : name;
    zv::testing::WriteFile(
        root_ + "/" + id + "/kit.yaml",
        "name: " + n + "\nversion: \"" + id + "-1\"\ndescription: kit " + id + "\n" + body);
    return *this;
  }
  KitsDir& Raw(const std::string& id, const std::string& text) {
    zv::testing::WriteFile(root_ + "/" + id + "/kit.yaml", text);
    return *this;
  }

  std::shared_ptr<const kitsource::Source> Source() const {
    auto s = kitsource::NewLocalFS(root_);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return *s;
  }
  const std::string& root() const { return root_; }
  const zv::testing::TempDir& dir() const { return dir_; }

 private:
  zv::testing::TempDir dir_;
  std::string root_;
};

}  // namespace zv::kitloader::testing

// Kits on disk and emit requests over them, for the write-policy family's
// tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "adapters/framework/emit.h"
#include "base/ctx/context.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::opencode::testing {

inline const ctx::Context& Bg() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

inline void Put(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A kits folder in a private home; each test writes the kits it needs.
class KitsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Unset("ZOLVANE_OPENCODE_HOME");
    env_.Unset("ZOLVANE_OPENCODE_BIN");
    // Agents and commands follow the major version; pin it so no test runs
    // a program.
    env_.Set("ZOLVANE_OPENCODE_MAJOR", "2");
    kits_ = home_.home() + "/kits";
    out_ = home_.home() + "/project";
    std::filesystem::create_directories(kits_);
  }

  void File(const std::string& kit, const std::string& rel, const std::string& data) {
    Put(kits_ + "/" + kit + "/" + rel, data);
  }

  // The request of a project emission of kit into out_.
  framework::EmitRequest Request(const std::string& kit) {
    framework::EmitRequest req;
    auto source = kitsource::NewLocalFS(kits_);
    EXPECT_TRUE(source.ok()) << source.error().Message();
    if (!source.ok()) return req;
    auto loaded = kitloader::Load(Bg(), **source, kitsource::KitID(kit),
                                  {kitloader::WithUserOverridesDir("")});
    EXPECT_TRUE(loaded.ok()) << loaded.error().Message();
    if (!loaded.ok()) return req;
    req.Kit = std::make_shared<const kitloader::Kit>(std::move(loaded).value());
    req.Source = *source;
    req.OutDir = out_;
    req.Merge = true;
    req.SkipActivation = true;
    return req;
  }

  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  std::string kits_;
  std::string out_;
};

}  // namespace zv::opencode::testing

// A kit source folder and an output folder for the DSH emitter's tests.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "adapters/dsh/emitter.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "support/testenv.h"

namespace zv::dsh::testing {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Gives the emitter's tests a kit folder, an output folder and a scoped home, with helpers to
// drive one emission. A test calls SetKit to write the kit, Request to load it and fill in a
// request, then Emit to run that request, and reads the results through Native and Records.
// Request loads the kit from disk when called, so SetKit has to come first.
inline const ctx::Context& Bg() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

// lstat looks at the entry itself, so a dangling link counts as existing.
inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A root that cannot be opened gives an empty list. Sorting is needed because directory iteration
// has no fixed order.
inline std::vector<std::string> FilesBelow(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

class DshEmit : public ::testing::Test {
 protected:
  // Files from an earlier call stay in the source folder, since just kit.yaml and the given files
  // are written; tests use this to change the exports alone.
  void SetKit(const std::string& exports, std::map<std::string, std::string> files,
              const std::string& kit = "cook") {
    WriteFile(src_.Join(kit + "/kit.yaml"),
              "name: " + kit + "\nversion: \"1.0.0\"\ndescription: d\nexports:\n" + exports);
    for (const auto& [rel, content] : files) WriteFile(src_.Join(kit + "/" + rel), content);
  }

  framework::EmitRequest Request(const std::string& kit = "cook") {
    auto source = kitsource::NewLocalFS(src_.path());
    // The fatal ASSERT macros need a function returning void, so these checks are EXPECT.
    EXPECT_TRUE(source.ok()) << source.error().Message();
    auto loaded = kitloader::Load(Bg(), **source, kitsource::KitID(kit),
                                  {kitloader::WithUserOverridesDir("")});
    EXPECT_TRUE(loaded.ok()) << loaded.error().Message();
    framework::EmitRequest req;
    if (loaded.ok()) req.Kit = std::make_shared<const kitloader::Kit>(std::move(loaded).value());
    req.Source = *source;
    req.OutDir = out_.path();
    req.Merge = true;
    req.SkipActivation = true;
    return req;
  }

  Result<framework::EmitReport> Emit(const framework::EmitRequest& req,
                                     const ctx::Context& ctx = Bg()) {
    return Emitter().Emit(ctx, req);
  }

  std::string Native(const std::string& rel) const { return out_.Join(".dsh/" + rel); }
  std::string Records(const std::string& rel, const std::string& kit = "cook") const {
    return out_.Join(".zolvane/adapters/dsh/" + kit + "/" + rel);
  }

  zv::testing::ScopedHome home_;
  TempDir src_, out_;
};

}  // namespace zv::dsh::testing

// A kits folder with one kit "demo" and an output project folder, for the
// OMP emitter's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapters/framework/emit.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::omp::testing {

using kitloader::Value;

// An empty name leaves the key out altogether instead of storing an empty string.
inline Value Entry(const std::string& path, const std::string& name = "") {
  Value::Map m{{"path", Value::String(path)}};
  if (!name.empty()) m.emplace("name", Value::String(name));
  return Value::MakeMap(std::move(m));
}
inline Value List(std::vector<Value> items) { return Value::MakeList(std::move(items)); }

// Every regular file below root by "/" path, with its bytes.
inline std::map<std::string, std::string> FilesBelow(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing root gives an empty map, so a test can compare against {} without creating the
  // folder.
  if (!std::filesystem::exists(std::filesystem::symlink_status(root, ec))) return out;
  // The error_code overloads keep the walk from throwing; an error ends it with the entries
  // gathered so far.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    // The link test is needed because is_regular_file follows links and would list a linked file
    // as a regular one.
    if (it->is_symlink(tec) || !it->is_regular_file(tec)) continue;
    out[std::filesystem::relative(it->path(), root).generic_string()] =
        zv::testing::ReadFile(it->path().string());
  }
  return out;
}

class OMPFixture : public ::testing::Test {
 protected:
  // The three variables are cleared so that settings of the machine running the tests cannot
  // redirect the profile folder. The project folder is named here but not created.
  OMPFixture() {
    env_.Unset("ZOLVANE_OMP_HOME");
    env_.Unset("OMP_HOME");
    env_.Unset("PI_CODING_AGENT_DIR");
    kits = dir_.Join("kits");
    out = dir_.Join("project");
    lifecycle = out + "/.zolvane/adapters/omp/demo";
    std::filesystem::create_directories(kits + "/demo");
  }

  void KitFile(const std::string& rel, const std::string& data, const std::string& kit = "demo") {
    zv::testing::WriteFile(kits + "/" + kit + "/" + rel, data);
  }

  framework::EmitRequest Request(kitloader::ExportMap exports, const std::string& extends = "",
                                 const std::string& name = "demo") {
    auto kit = std::make_shared<kitloader::Kit>();
    kit->Name = name;
    kit->Version = "1.0.0";
    kit->Extends = extends;
    kit->Exports = std::move(exports);
    auto source = kitsource::NewLocalFS(kits);
    // This is EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(source.ok());
    framework::EmitRequest req;
    req.Kit = kit;
    req.Source = *source;
    req.OutDir = out;
    req.Merge = true;
    // With activation skipped, even a request later marked Global resolves to the project's own
    // .omp folder.
    req.SkipActivation = true;
    return req;
  }

  std::string Native(const std::string& rel) const { return out + "/.omp/" + rel; }

  // Members are destroyed in reverse order, so env_, through which a test may unset HOME, goes
  // before home_.
  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  zv::testing::TempDir dir_;
  std::string kits, out, lifecycle;
};

}  // namespace zv::omp::testing

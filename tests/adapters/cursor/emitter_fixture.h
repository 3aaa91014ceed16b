// A project folder, a kits folder with the kit "demo" and the emit request
// the package projection makes, for the Cursor emitter tests.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapters/cursor/emitter.h"
#include "adapters/framework/emit.h"
#include "base/json/json.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "support/dirlist.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::cursor::testfixture {

using kitloader::Value;

// An empty name leaves the "name" key out altogether, so the emitter has to derive a name from the
// path.
inline Value Entry(const std::string& path, const std::string& name = "") {
  Value::Map m{{"path", Value::String(path)}};
  if (!name.empty()) m.emplace("name", Value::String(name));
  return Value::MakeMap(std::move(m));
}
inline Value List(std::vector<Value> items) { return Value::MakeList(std::move(items)); }

class CursorProject : public ::testing::Test {
 protected:
  // mkdir makes one level at a time, so parents come first. The Cursor and lifecycle folders are
  // named but not made, which lets tests check that a refused emission left them absent.
  void SetUp() override {
    env_.Set("ZOLVANE_QUIET_EMITTER", "1");
    env_.Unset("ZOLVANE_CURSOR_HOME");
    project = home_.home() + "/project";
    ::mkdir(project.c_str(), 0750);
    kits = home_.home() + "/kits";
    ::mkdir(kits.c_str(), 0750);
    ::mkdir((kits + "/demo").c_str(), 0750);
    cursor = project + "/.cursor";
    lifecycle = project + "/.zolvane/adapters/cursor/demo";
  }

  void Kit(const std::string& rel, const std::string& data, const std::string& kit = "demo") {
    zv::testing::WriteFile(kits + "/" + kit + "/" + rel, data);
  }

  // Takes the kit fields as they are at the call; a later change to exports needs a new request.
  framework::EmitRequest Request() {
    auto kit = std::make_shared<kitloader::Kit>();
    kit->Name = kitName;
    kit->Extends = extends;
    kit->Exports = exports;
    framework::EmitRequest req;
    req.Kit = kit;
    auto src = kitsource::NewLocalFS(kits);
    EXPECT_TRUE(src.ok());
    // EXPECT does not leave the function, so the source is dereferenced only after a second test
    // of ok().
    if (src.ok()) req.Source = *src;
    req.OutDir = project;
    // Without Merge or Force, a second emission would be refused because the lifecycle folder
    // already holds the index.
    req.Merge = true;
    req.SkipActivation = true;
    return req;
  }

  Result<framework::EmitReport> Emit(const framework::EmitRequest& req) {
    return emitter.Emit(ctx::Context::Background(), req);
  }
  Result<framework::EmitReport> Emit() { return Emit(Request()); }

  // A failed emission is recorded but does not stop the test; the caller gets an empty report, so
  // later checks may fail as a consequence.
  framework::EmitReport MustEmit(const framework::EmitRequest& req) {
    auto r = Emit(req);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? std::move(r).value() : framework::EmitReport{};
  }
  framework::EmitReport MustEmit() { return MustEmit(Request()); }

  json::Value Index() {
    auto v = json::Decode(zv::testing::ReadFile(lifecycle + "/cursor-ownership.json"));
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : json::Value();
  }
  std::vector<std::string> IndexPaths() {
    std::vector<std::string> out;
    // The conditional yields an array of its own, which the loop keeps alive. A reference into the
    // temporary Index() would dangle as soon as the loop body ran.
    for (const json::Value& p : Index().Get("paths") ? Index().Get("paths")->as_array()
                                                     : json::Array{})
      out.push_back(p.as_string());
    return out;
  }
  std::string Read(const std::string& path) { return zv::testing::ReadFile(path); }
  bool Exists(const std::string& path) { return zv::testing::PathExists(path); }

  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  Emitter emitter;
  std::string project, kits, cursor, lifecycle;
  std::string kitName = "demo";
  std::string extends;
  kitloader::ExportMap exports;
};

inline bool Contains(const std::vector<std::string>& list, const std::string& s) {
  for (const std::string& x : list)
    if (x == s) return true;
  return false;
}

}  // namespace zv::cursor::testfixture

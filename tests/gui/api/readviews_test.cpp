#include "gui/api/readviews.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::api {
namespace {

json::Value Call(const BoundObject& o, const std::string& method, json::Array args,
                 std::string* err = nullptr) {
  Result<json::Value> r = o.Methods.at(method)(args);
  if (!r.ok()) {
    if (err != nullptr) *err = r.error().Message();
    return json::Value();
  }
  return *r;
}

TEST(BackupsAPI, NoSnapshotFolderIsAnEmptyList) {
  testing::ScopedHome home;
  auto api = NewBackupsAPI();
  EXPECT_EQ(json::Compact(Call(*api, "ListBackups", {})), "[]");
}

TEST(HookDiagnosticsAPI, MissingLogIsEmptyListsNotNull) {
  testing::ScopedHome home;
  auto api = NewHookDiagnosticsAPI(home.zolvane_home());
  json::Value r = Call(*api, "GetHookDiagnostics", {"", "", 0});
  EXPECT_EQ(r.GetString("scope"), "global");
  EXPECT_TRUE(r.Get("projectId")->is_null());
  EXPECT_FALSE(r.Get("exists")->as_bool());
  EXPECT_EQ(json::Compact(*r.Get("entries")), "[]");
  EXPECT_EQ(json::Compact(*r.Get("summary")->Get("hookStats")), "[]");
  EXPECT_EQ(json::Compact(*r.Get("summary")->Get("statusCounts")), "{}");
}

TEST(HookDiagnosticsAPI, ProjectScopeNeedsARegisteredProject) {
  testing::ScopedHome home;
  auto api = NewHookDiagnosticsAPI(home.zolvane_home());
  struct Case {
    json::Array args;
    const char* error;
  } cases[] = {
      {{"project", "", 10}, "hook diagnostics: projectId is required for project scope"},
      {{"project", "nowhere", 10}, "projectregistry: project not found"},
      {{"galaxy", "", 10}, ""},  // the reader's own refusal, passed through
      {{"global", ""}, "GetHookDiagnostics: argument 3 must be an integer"},
  };
  for (const Case& c : cases) {
    std::string err;
    Call(*api, "GetHookDiagnostics", c.args, &err);
    if (*c.error == '\0') {
      EXPECT_NE(err, "") << json::Compact(json::Value(c.args));
    } else {
      EXPECT_EQ(err, c.error) << json::Compact(json::Value(c.args));
    }
  }
}

}  // namespace
}  // namespace zv::api

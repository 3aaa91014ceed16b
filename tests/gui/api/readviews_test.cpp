/*
 * Calls the read-only backup, hook diagnostics and journal objects by method name, the way a bound
 * page would, and compares the JSON or error text that comes back. A test makes a temporary home,
 * fills it with projects and journals where it needs them, builds the API object on it and goes
 * through Call. Empty and missing data must come back as empty lists or objects, while bad
 * arguments must come back as exact messages.
 */
#include "gui/api/readviews.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/projectregistry/projectregistry.h"
#include "state/journals/journals.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

// On failure the message goes to err, if given, and a null value is returned. On success err is
// left untouched, so a string shared by several calls must still be empty beforehand. An
// unregistered method name makes at() throw instead of filling err.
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
  // The blank first argument is answered as the "global" scope.
  json::Value r = Call(*api, "GetHookDiagnostics", {"", "", 0});
  EXPECT_EQ(r.GetString("scope"), "global");
  // projectId has to be present with a null value; leaving it out would make Get return a null
  // pointer here.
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
    // An empty string here means that some error is required but its wording is not fixed.
    const char* error;
  } cases[] = {
      {{"project", "", 10}, "hook diagnostics: projectId is required for project scope"},
      {{"project", "nowhere", 10}, "projects: project not found"},
      {{"project", "../up", 10}, "projects: invalid project name"},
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

TEST(JournalsAPI, ListsEveryProjectNewestFirstAndOpensOne) {
  testing::ScopedHome home;
  const std::string h = home.zolvane_home();
  const ctx::Context bg = ctx::Context::Background();
  std::vector<std::string> names;
  for (const char* dir : {"/work/alpha", "/work/beta"}) {
    std::filesystem::create_directories(home.home() + dir);
    ASSERT_FALSE(projectregistry::AddFrom(bg, h, home.home() + dir));
  }
  // Projects are used by their position in this list from here on, so nothing depends on which
  // directory is listed first.
  auto all = projectregistry::ListFrom(bg, h);
  ASSERT_TRUE(all.ok() && all->size() == 2u);
  // The first project gets the older entry, so newest-first order can only come from the dates,
  // not from the order of the projects.
  ASSERT_TRUE(journals::Create((*all)[0].Dir, "Old fix", "", "", "2024-01-01", "plans").ok());
  ASSERT_TRUE(journals::Create((*all)[1].Dir, "New fix", "", "body", "2024-03-01", "plans").ok());

  auto api = NewJournalsAPI(h);
  std::string err;
  json::Value rows = Call(*api, "ListJournals", {""}, &err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(rows.as_array().size(), 2u) << json::Compact(rows);
  EXPECT_EQ(rows.At(0)->GetString("slug"), "new-fix");
  EXPECT_EQ(rows.At(1)->GetString("slug"), "old-fix");
  // Every member is present, empty and false included, in camel case.
  for (const char* key : {"projectId", "slug", "filename", "title", "summary", "date",
                          "createdAt", "malformed"}) {
    EXPECT_NE(rows.At(1)->Get(key), nullptr) << key;
  }
  EXPECT_EQ(json::Compact(*rows.At(1)->Get("malformed")), "false");
  EXPECT_EQ(rows.At(1)->GetString("projectId"), (*all)[0].Name);

  json::Value one = Call(*api, "ListJournals", {(*all)[0].Name}, &err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(one.as_array().size(), 1u);
  EXPECT_EQ(one.At(0)->GetString("slug"), "old-fix");

  json::Value detail = Call(*api, "GetJournal", {(*all)[1].Name, "new-fix"}, &err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(detail.GetString("title"), "New fix");
  EXPECT_EQ(detail.GetString("date"), "2024-03-01");
  EXPECT_NE(detail.GetString("body").find("body"), std::string::npos);
  // The file name is the date plus the slug: "New fix" on 2024-03-01 becomes
  // 2024-03-01-new-fix.md.
  EXPECT_EQ(detail.GetString("path"),
            (*all)[1].Dir + "/plans/journals/2024-03-01-new-fix.md");
}

// The two methods differ on purpose-built inputs: for an unregistered project the list names the
// project as the problem, while GetJournal only says the entry was not found.
TEST(JournalsAPI, UnknownProjectsAndEntriesFail) {
  testing::ScopedHome home;
  auto api = NewJournalsAPI(home.zolvane_home());
  struct Case {
    const char* method;
    json::Array args;
    const char* error;
  } cases[] = {
      {"ListJournals", {"nowhere"}, "projects: project not found"},
      {"ListJournals", {"a/b"}, "projects: invalid project name"},
      {"GetJournal", {"nowhere", "x"}, "journals: entry not found"},
      {"GetJournal", {"", "x"}, "journals: invalid entry"},
      {"GetJournal", {"p"}, "GetJournal: argument 2 must be a string"},
  };
  for (const Case& c : cases) {
    std::string err;
    Call(*api, c.method, c.args, &err);
    EXPECT_EQ(err, c.error) << c.method << " " << json::Compact(json::Value(c.args));
  }
  std::string err;
  // A blank project asks for all projects, so with none registered the answer is an empty list and
  // no error.
  EXPECT_EQ(json::Compact(Call(*api, "ListJournals", {""}, &err)), "[]");
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace zv::api

/*
 * Writes registry JSON into a temporary home and looks entries up, either by folder or name
 * through GetFrom or by name alone through GetByNameFrom. A test writes the body first and then
 * looks up; a later write replaces the body and the next lookup must see it. Failures are compared
 * with the shared error values through errors::Is, so callers can tell not found, ambiguous and
 * corrupt apart.
 */
#include "runtime/projectregistry/projectregistry.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::projectregistry {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Each test gets its own home and project folders, so entries written by one test cannot be found
// by another.
struct Registry : ::testing::Test {
  TempDir home;
  TempDir projects;
  void write(const std::string& body) { WriteFile(RegistryPath(home.path()), body); }
  Result<Entry> get(std::string_view lookup) {
    return GetFrom(ctx::Context::Background(), home.path(), lookup);
  }
};

TEST_F(Registry, FindsByFolderThroughLinksAndByName) {
  const std::string app = projects.Join("app");
  const std::string other = projects.Join("other");
  ::mkdir(app.c_str(), 0750);
  ::mkdir(other.c_str(), 0750);
  const std::string link = projects.Join("app-link");
  ASSERT_EQ(::symlink(app.c_str(), link.c_str()), 0);
  // The first entry is stored through the link; lookups see it resolved.
  write(R"({"version":1,"projects":[
    {"name":"app","dir":")" +
        link + R"(","registered_at":"2026-01-01T00:00:00Z"},
    {"name":"other","dir":")" +
        other + R"("},
    {"name":"gone","dir":"/no/such/dir"}]})");
  struct Case {
    std::string lookup;
    std::string want_name;
  };
  // The folder can be given directly, through the link or with a trailing slash, and all three
  // reach the entry stored under the link. The last row names a folder that does not exist, which
  // must still match the entry that stores it.
  for (const Case& c : std::vector<Case>{{app, "app"},
                                         {link, "app"},
                                         {app + "/", "app"},
                                         {"app", "app"},
                                         {"other", "other"},
                                         {"/no/such/dir", "gone"}}) {
    SCOPED_TRACE(c.lookup);
    auto e = get(c.lookup);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    EXPECT_EQ(e->Name, c.want_name);
  }
  auto first = get(link);
  EXPECT_EQ(first->Dir, app);
  EXPECT_EQ(first->RegisteredAt, "2026-01-01T00:00:00Z");
}

TEST_F(Registry, FailuresAreTheSharedErrors) {
  // Nothing has been written yet: a home without a registry file means no projects, not a corrupt
  // registry.
  auto missing = get("app");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::Is(missing.error(), ErrProjectNotFound()));

  // Two entries share the name a, so the lookup must refuse instead of picking the first.
  write(R"({"version":1,"projects":[{"name":"a","dir":"/x"},{"name":"a","dir":"/y"}]})");
  auto twice = get("a");
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(errors::Is(twice.error(), ErrAmbiguousProjectName()));
  EXPECT_TRUE(errors::Is(get("b").error(), ErrProjectNotFound()));
  EXPECT_TRUE(errors::Is(get("/z").error(), ErrProjectNotFound()));

  struct Case {
    const char* body;
    const char* want;
  };
  // A null want checks the kind of error but not its wording. A body without a version is reported
  // as version 0.
  for (const Case& c : std::vector<Case>{
           {R"({"version":2,"projects":[]})",
            "projectregistry: corrupt or incompatible registry file: unsupported version 2 (want "
            "1)"},
           {R"({"projects":[]})",
            "projectregistry: corrupt or incompatible registry file: unsupported version 0 (want "
            "1)"},
           {"{", nullptr},
           {R"({"version":1,"projects":{}})", nullptr},
           {R"({"version":1,"projects":[{"dir":3}]})", nullptr},
       }) {
    SCOPED_TRACE(c.body);
    write(c.body);
    auto e = get("/x");
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(errors::Is(e.error(), ErrCorruptRegistry()));
    if (c.want != nullptr) {
      EXPECT_EQ(e.error().Message(), c.want);
    }
  }
}

TEST_F(Registry, ACancelledContextStopsTheLookup) {
  write(R"({"version":1,"projects":[{"name":"a","dir":"/x"}]})");
  ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
  // Cancelled before the call, and the entry does exist, so a lookup that ignored the context
  // would succeed here.
  c.cancel();
  auto e = GetFrom(c.ctx, home.path(), "a");
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(errors::Is(e.error(), c.ctx.Err()));
}

TEST_F(Registry, ByNameMatchesNamesOnlyAndExactly) {
  write(R"({"version":1,"projects":[
    {"name":"app","dir":"/w/app"},{"name":"twin","dir":"/w/t1"},{"name":"twin","dir":"/w/t2"}]})");
  auto ctx = ctx::Context::Background();
  auto app = GetByNameFrom(ctx, home.path(), "app");
  ASSERT_TRUE(app.ok()) << app.error().Message();
  EXPECT_EQ(app->Dir, "/w/app");
  // A folder is not a name here, and case matters.
  EXPECT_TRUE(errors::Is(GetByNameFrom(ctx, home.path(), "/w/app").error(), ErrProjectNotFound()));
  EXPECT_TRUE(errors::Is(GetByNameFrom(ctx, home.path(), "App").error(), ErrProjectNotFound()));
  EXPECT_TRUE(
      errors::Is(GetByNameFrom(ctx, home.path(), "twin").error(), ErrAmbiguousProjectName()));
  TempDir empty;
  EXPECT_TRUE(errors::Is(GetByNameFrom(ctx, empty.path(), "app").error(), ErrProjectNotFound()));
}

}  // namespace
}  // namespace zv::projectregistry

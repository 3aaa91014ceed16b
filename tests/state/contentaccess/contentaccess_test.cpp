/*
 * Checks that the content store can be reached through the service by a project's owner alone. The
 * fixture sets up three projects with different roles, then opens a read-only operational store
 * and builds the service from the content manager and a role lookup over that store's readers.
 * Each call passes the lookup first, so a wrong role or an unclear local identity ends it before
 * the content store is touched. Changes to the operational data go through a separate, short-lived
 * writable store.
 */
#include "state/contentaccess/contentaccess.h"
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "state/collaboration/collaboration.h"
#include "support/content_fixture.h"
#include "support/testenv.h"

namespace zv::contentaccess {
namespace {

using zv::testing::ScopedHome;
using zv::testing::SetRole;

ctx::Context Bg() { return ctx::Context::Background(); }
// Puts n in hexadecimal into the last twelve digits of a well-formed UUID, so ID(1) ends in
// 000000000001. Tests can name the same project again by its number.
std::string ID(int n) { return fmt::format("01890000-0000-7000-8000-{:012x}", n); }

// The service uses the manager through a raw pointer and the store through its readers, so both
// must outlive it. Members are destroyed in reverse order, which fits: svc goes first and home,
// with the files, last.
struct Access : ::testing::Test {
  ScopedHome home;
  std::unique_ptr<contentstore::Manager> manager;
  std::unique_ptr<operationalstore::Service> store;
  std::unique_ptr<Service> svc;

  void SetUp() override {
    SetRole(home.zolvane_home(), ID(1), "owner");
    SetRole(home.zolvane_home(), ID(2), "editor");
    // An empty role stands beside "editor" so that both a lesser role and a blank one are shown to
    // be refused.
    SetRole(home.zolvane_home(), ID(3), "");
    auto m = contentstore::Manager::New(home.zolvane_home(), 0);
    ASSERT_TRUE(m.ok());
    manager = std::move(m).value();
  }
  void TearDown() override {
    // The service goes before the store is closed, because its lookup reads through that store. A
    // test that never called Open() has no store to close.
    svc.reset();
    if (store) (void)store->Close(Bg());
  }
  // The read-only store and the service over it, as the command opens them.
  void Open() {
    operationalstore::OpenResult r =
        operationalstore::OpenRead(Bg(), home.zolvane_home(), std::chrono::milliseconds(500));
    ASSERT_EQ(r.health, operationalstore::Health::kReady) << r.err.Message();
    store = std::move(r.service);
    auto s = Service::New(manager.get(), NewOwnerLookup(store->Readers()));
    ASSERT_TRUE(s.ok());
    svc = std::move(s).value();
  }
  // Opens its own writable store, since the fixture's is read-only, and closes it before returning
  // so that a following Open() sees the change. The error of a failed statement is handed back
  // from the callback and fails the test through Mutate.
  void Sql(const std::string& sql) {
    operationalstore::OpenResult r =
        operationalstore::Open(Bg(), home.zolvane_home(), std::chrono::milliseconds(500));
    ASSERT_EQ(r.health, operationalstore::Health::kReady);
    Error e = r.service->Mutate(Bg(), [&](const ctx::Context&, operationalstore::DBTX& tx) {
      auto n = tx.Exec(sql);
      return n.ok() ? Error() : n.error();
    });
    ASSERT_FALSE(e) << e.Message();
    ASSERT_FALSE(r.service->Close(Bg()));
  }
  // Gives the id of the store's first tenant, which an inserted actor must name as its own. It
  // opens a store of its own because it is called before Open().
  std::string tenant() {
    operationalstore::OpenResult r =
        operationalstore::OpenRead(Bg(), home.zolvane_home(), std::chrono::milliseconds(500));
    std::string t = r.service->Readers().Tenants(Bg())->front().ID;
    (void)r.service->Close(Bg());
    return t;
  }
};

TEST_F(Access, OnlyTheOwnerReachesTheStore) {
  Open();
  auto [st, err] = svc->Enable(Bg(), ID(1));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(st.health, contentstore::Health::kReady);
  for (const std::string& p : {ID(2), ID(3)}) {
    EXPECT_TRUE(errors::Is(svc->Enable(Bg(), p).second, ErrOwnerRequired())) << p;
    EXPECT_TRUE(errors::Is(svc->Status(Bg(), p).second, ErrOwnerRequired()));
    EXPECT_TRUE(errors::Is(svc->Disable(Bg(), p), ErrOwnerRequired()));
    EXPECT_TRUE(errors::Is(svc->PlanDelete(Bg(), p).error(), ErrOwnerRequired()));
    EXPECT_TRUE(errors::Is(svc->Rebuild(Bg(), p).second, ErrOwnerRequired()));
  }
  // A refused caller created nothing.
  EXPECT_TRUE(errors::Is(svc->Rebuild(Bg(), ID(2)).second, ErrOwnerRequired()));
  auto content = home.zolvane_home() + "/operational/content/";
  EXPECT_FALSE(zv::testing::ReadFile(content + ID(1) + ".lifecycle").empty());
  struct stat st2;
  // lstat must fail, so there is not even a dangling link where the editor's database would be.
  EXPECT_NE(::lstat((content + ID(2) + ".db").c_str(), &st2), 0);
  // A malformed id fails already in the lookup, with the store's error.
  EXPECT_TRUE(errors::Is(svc->Status(Bg(), "ABC").second, operationalstore::ErrInvalidID()));

  // The search keeps only the owned projects, and does not call the page
  // partial for the ones it dropped.
  zv::testing::AddDocument(content + ID(1) + ".db", "d", "", "shared word");
  // Of the three projects ID(1) is the owned one, so its single document is the one hit. With no
  // owned project left, the search below is refused instead of returning an empty page.
  auto page = svc->Search(Bg(), {ID(2), ID(1), ID(3)}, "word", 10, "");
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->Hits.size(), 1u);
  EXPECT_FALSE(page->Partial);
  EXPECT_TRUE(errors::Is(svc->Search(Bg(), {ID(2), ID(3)}, "word", 10, "").error(),
                         ErrOwnerRequired()));
}

TEST_F(Access, AnAmbiguousLocalIdentityRefusesEveryOperation) {
  const std::string t = tenant();
  struct Case {
    const char* name;
    std::string sql;
    std::string detail;
  };
  const Case cases[] = {
      {"second tenant",
       "INSERT INTO tenants (id, kind, name, created_at_ms, updated_at_ms) VALUES "
       "('t2', 'personal', 'other', 1, 1)",
       "expected exactly one bootstrap tenant, found 2"},
      {"second human",
       fmt::format("INSERT INTO actors (id, tenant_id, kind, display_name, created_at_ms, "
                   "updated_at_ms) VALUES ('h2', '{}', 'human', 'Twin', 1, 1)",
                   t),
       "multiple human actors require explicit local enrollment"},
  };
  for (const Case& c : cases) {
    Sql(c.sql);
    Open();
    auto [st, err] = svc->Status(Bg(), ID(1));
    EXPECT_TRUE(errors::Is(err, collaboration::ErrIdentityUnresolved())) << c.name;
    EXPECT_EQ(err.Message(),
              "collaboration: local actor identity could not be resolved: " + c.detail);
    // Search answers with the owner error where Status shows the identity error: a project whose
    // role can't be resolved is treated as not owned.
    EXPECT_TRUE(errors::Is(svc->Search(Bg(), {ID(1)}, "x", 5, "").error(), ErrOwnerRequired()));
    // Service first, then the store it reads through; the next Open() fills both again.
    svc.reset();
    (void)store->Close(Bg());
    store.reset();
    // Deleted rows do not count: the identity resolves again.
    Sql("UPDATE tenants SET deleted_at_ms = 5 WHERE id = 't2'; "
        "UPDATE actors SET deleted_at_ms = 5 WHERE id = 'h2'");
    // Both rounds run the same update. In the first, h2 does not exist yet and just t2 is marked
    // deleted; t2 stays marked, so the second round fails on the extra human alone.
    Open();
    EXPECT_FALSE(svc->Status(Bg(), ID(1)).second) << c.name;
    svc.reset();
    (void)store->Close(Bg());
    store.reset();
  }
}

TEST(AccessService, RefusesMissingParts) {
  // Creating a manager succeeds for a home that doesn't exist, so this test needs no directory.
  auto m = contentstore::Manager::New("/nonexistent-home", 0);
  ASSERT_TRUE(m.ok());
  // With both parts missing the manager is named, which fixes the order of the two checks.
  EXPECT_EQ(Service::New(nullptr, nullptr).error().Message(), "contentaccess: manager is required");
  EXPECT_EQ(Service::New(m->get(), nullptr).error().Message(),
            "contentaccess: role lookup is required");
}

}  // namespace
}  // namespace zv::contentaccess

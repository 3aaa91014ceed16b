/*
 * Checks how the stores API lists the stores and picks a folder to reveal, with a scoped home per
 * test so real data stays out of reach. Calls go either through a bound object, whose methods are
 * looked up by name and take JSON arguments, or straight to Stores and RevealTarget. Where
 * revealing matters, Recorder supplies the callback, so the chosen folder is noted down and no
 * window opens. Recorder's callback points back at the recorder, which therefore has to live as
 * long as the Stores holding it.
 */
#include "gui/api/stores.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/testenv.h"

namespace zv::api {
namespace {

namespace fs = std::filesystem;

// Records every folder handed to it.
struct Recorder {
  std::vector<std::string> Opened;
  bool CtxDone = false;
  Error Fail;
  // Captures this, so Fail is read when the callback runs: setting it after the Stores was built
  // still changes the next answer. A default Fail counts as success.
  StoreRevealer Revealer() {
    return [this](const ctx::Context& c, const std::string& dir) {
      Opened.push_back(dir);
      CtxDone = c.Done();
      return Fail;
    };
  }
};

// A failed call is a non-fatal failure and gives back a default value, so the caller carries on.
// An unknown method name throws from at().
json::Value CallOK(const BoundObject& o, const std::string& method, json::Array args) {
  Result<json::Value> r = o.Methods.at(method)(args);
  EXPECT_TRUE(r.ok()) << method << ": " << r.error().Message();
  return r.ok() ? *r : json::Value();
}

// Success gives "", so comparing with an expected message also fails when the call unexpectedly
// succeeds.
std::string CallErr(const BoundObject& o, const std::string& method, json::Array args) {
  Result<json::Value> r = o.Methods.at(method)(args);
  return r.ok() ? "" : r.error().Message();
}

TEST(StoresAPI, FreshHomeListsTheFourStoresAbsentAndCreatesNothing) {
  testing::ScopedHome home;
  const std::string h = home.zolvane_home();
  fs::create_directories(h);
  auto api = NewStoresAPI(h);
  json::Value rows = CallOK(*api, "ListStores", {});
  // Comparing the compact text fixes the order of rows and keys as well as the values.
  EXPECT_EQ(json::Compact(rows),
            "[{\"id\":\"analytics\",\"label\":\"Analytics\",\"path\":\"" + h +
                "/analytics/analytics.db\",\"isDir\":false,\"exists\":false},"
                "{\"id\":\"plans\",\"label\":\"Plans\",\"path\":\"" + h +
                "/plans/plans.db\",\"isDir\":false,\"exists\":false},"
                "{\"id\":\"content\",\"label\":\"Content\",\"path\":\"" + h +
                "/operational/content\",\"isDir\":true,\"exists\":false},"
                "{\"id\":\"operational\",\"label\":\"Operational\",\"path\":\"" + h +
                "/operational/operational.db\",\"isDir\":false,\"exists\":false}]");
  // Listing may only look: the home was empty before the call and has to be empty after it.
  EXPECT_TRUE(fs::is_empty(h));

  // Any kind of entry counts as there, a dangling link included.
  fs::create_directories(h + "/operational");
  // The target is missing, so a check that follows links would report this store as absent.
  fs::create_symlink(h + "/nowhere", h + "/operational/operational.db");
  fs::create_directories(h + "/operational/content");
  rows = CallOK(*api, "ListStores", {});
  EXPECT_FALSE(rows.At(0)->Get("exists")->as_bool());
  EXPECT_TRUE(rows.At(2)->Get("exists")->as_bool());
  EXPECT_TRUE(rows.At(3)->Get("exists")->as_bool());
}

TEST(StoresAPI, RevealOpensTheNearestExistingFolderInsideTheHome) {
  testing::ScopedHome home;
  const std::string h = home.zolvane_home();
  struct Case {
    std::vector<std::string> made;  // folders under the home made first
    const char* id;
    bool opened;
    std::string dir;  // under the home, "" for the home itself
  } cases[] = {
      {{}, "content", true, ""},
      {{}, "analytics", true, ""},
      {{"operational"}, "content", true, "/operational"},
      {{"operational/content"}, "content", true, "/operational/content"},
      {{"operational"}, "operational", true, "/operational"},
      {{"plans"}, "plans", true, "/plans"},
  };
  for (const Case& c : cases) {
    // Folders left from the previous row would change which one is nearest, so each row starts
    // from an empty home.
    fs::remove_all(h);
    fs::create_directories(h);
    for (const std::string& d : c.made) fs::create_directories(h + "/" + d);
    Recorder rec;
    auto stores = std::make_shared<Stores>(h, ctx::Context::Background(), rec.Revealer());
    Result<bool> r = stores->Reveal(c.id);
    ASSERT_TRUE(r.ok()) << c.id << ": " << r.error().Message();
    EXPECT_EQ(*r, c.opened) << c.id;
    // The one-element vector checks the folder and also that the revealer ran exactly once. With
    // only operational/ made, "content" resolves to h/operational, the parent of its missing
    // folder; with nothing made it falls back to h.
    EXPECT_EQ(rec.Opened, std::vector<std::string>{h + c.dir}) << c.id;
  }
}

TEST(StoresAPI, RevealRefusesUnknownIdsAndOpensNothingAboveAMissingHome) {
  testing::ScopedHome home;
  const std::string h = home.zolvane_home();  // not made: the home does not exist
  Recorder rec;
  auto api = NewStoresAPI(std::make_shared<Stores>(h, ctx::Context::Background(), rec.Revealer()));
  // Ids match exactly, case included, and the empty id is unknown too.
  for (const char* id : {"Analytics", "CONTENT", "", "backups"}) {
    EXPECT_EQ(CallErr(*api, "RevealStore", {id}), "stores: unknown store id") << id;
  }
  // A known id with nothing to open is an answer, false, and not an error.
  for (const char* id : {"analytics", "plans", "content", "operational"}) {
    EXPECT_EQ(json::Compact(CallOK(*api, "RevealStore", {id})), "false") << id;
  }
  EXPECT_TRUE(rec.Opened.empty());
  EXPECT_EQ(CallErr(*api, "RevealStore", {7}), "RevealStore: argument 1 must be a string");
}

TEST(StoresAPI, WithoutARevealerKnownIdsAnswerFalse) {
  testing::ScopedHome home;
  // Each store has an existing folder to fall back on here, the home at the least, so the false
  // below comes from the missing revealer.
  fs::create_directories(home.zolvane_home() + "/operational/content");
  auto api = NewStoresAPI(home.zolvane_home());
  for (const char* id : {"analytics", "plans", "content", "operational"}) {
    EXPECT_EQ(json::Compact(CallOK(*api, "RevealStore", {id})), "false") << id;
  }
  EXPECT_EQ(CallErr(*api, "RevealStore", {"nope"}), "stores: unknown store id");
}

TEST(StoresAPI, TheRevealerRunsUnderTheLatestContextAndItsErrorReachesThePage) {
  testing::ScopedHome home;
  fs::create_directories(home.zolvane_home());
  Recorder rec;
  auto stores = std::make_shared<Stores>(home.zolvane_home(), ctx::Context::Background(),
                                         rec.Revealer());
  ASSERT_TRUE(stores->Reveal("plans").ok());
  EXPECT_FALSE(rec.CtxDone);
  ctx::Cancellable window = ctx::WithCancel(ctx::Context::Background());
  window.cancel();
  // Replaces the context given at construction. It is already cancelled, so CtxDone turning true
  // shows which of the two the revealer received.
  stores->SetContext(window.ctx);
  ASSERT_TRUE(stores->Reveal("plans").ok());
  EXPECT_TRUE(rec.CtxDone);

  rec.Fail = Error::New("could not open browser: no opener");
  // Wraps the same Stores object, so the error set on the recorder comes back through the bound
  // method with its text unchanged.
  auto api = NewStoresAPI(stores);
  EXPECT_EQ(CallErr(*api, "RevealStore", {"plans"}), "could not open browser: no opener");
}

TEST(RevealTarget, WithoutAHomeTheWalkStaysNearTheStore) {
  testing::TempDir t;
  const std::string root = t.path();
  fs::create_directories(root + "/a/b");
  // A file store three levels down: the walk may reach a/ (three above) but
  // not the temporary folder itself.
  EXPECT_EQ(RevealTarget(root + "/a/b/c/d/store.db", false, ""), root + "/a/b");
  // y and x are missing, so the walk goes y, x, a and stops at the third folder above the file.
  EXPECT_EQ(RevealTarget(root + "/a/x/y/store.db", false, ""), root + "/a");
  // Here q is missing as well. The next folder up would be the root, a fourth step, so there is no
  // target.
  EXPECT_EQ(RevealTarget(root + "/q/x/y/store.db", false, ""), std::nullopt);
  // A folder store: two levels.
  EXPECT_EQ(RevealTarget(root + "/a/x/content", true, ""), root + "/a");
  EXPECT_EQ(RevealTarget(root + "/q/x/content", true, ""), std::nullopt);
  // A folder store that exists is its own target; no walk is needed.
  EXPECT_EQ(RevealTarget(root + "/a/b", true, ""), root + "/a/b");
  // A file in the way is not a folder to open.
  testing::WriteFile(root + "/a/b/file", "x");
  EXPECT_EQ(RevealTarget(root + "/a/b/file/store.db", false, ""), root + "/a/b");
}

}  // namespace
}  // namespace zv::api

// Black-box tests of `zv content-search`: refusals before anything is
// opened, the owner check, and the opt-in, search and delete road of one
// project's shard.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "support/content_fixture.h"
#include "support/testenv.h"

namespace {

using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;

// Exercises the commands against one fixed project id, first where they must refuse and then along
// a full life: enable, index, search, preview, delete. Rights come from the role that SetRole
// records, so each part sets the role it needs before the calls that depend on it. The fixture's
// path helpers then show on disk what a command created or left behind, down to a scan of the home
// for the deleted text.
const std::string kProject = "01890000-0000-7000-8000-000000000001";

// gtest builds a new fixture for each test, so the two tests share neither home nor store.
struct ContentSearch : ::testing::Test {
  ScopedHome home;
  RunResult zv(std::vector<std::string> args, zv::testing::RunOptions o = {}) {
    return RunZv(home.home(), args, o);
  }
  // The shard is several files that share one base name, so callers pass the extension, such as
  // ".db" or ".lifecycle".
  std::string shard(const std::string& ext) const {
    return home.zolvane_home() + "/operational/content/" + kProject + ext;
  }
  // lstat does not follow links, so a leftover dangling link would still be noticed.
  bool exists(const std::string& path) const {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  zv::json::Value json(const std::string& text) {
    auto v = zv::json::Decode(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : zv::json::Value();
  }
};

TEST_F(ContentSearch, RefusalsComeBeforeAnyStoreIsOpened) {
  // No role has been set yet and no store exists, but the answer is about --yes: confirmation is
  // checked ahead of both.
  for (const char* sub : {"enable", "rebuild"}) {
    RunResult r = zv({"content-search", sub, "--project", kProject});
    EXPECT_EQ(r.exit_code, 2) << sub << r.err;
    EXPECT_NE(r.err.find(std::string("refusing ") + sub + " without --yes"), std::string::npos)
        << r.err;
  }
  // Without a store, and with no owner, nothing is created.
  RunResult st = zv({"content-search", "status", "--project", kProject});
  EXPECT_EQ(st.exit_code, 1);
  EXPECT_NE(st.err.find("operational store health \"missing\""), std::string::npos) << st.err;
  RunResult q = zv({"content-search", "search", "--project", kProject});
  EXPECT_EQ(q.exit_code, 1) << q.err;
  EXPECT_NE(q.err.find("required flag(s) \"query\" not set"), std::string::npos) << q.err;
  // The refused runs, status included, must not create the store directory as a side effect.
  EXPECT_FALSE(exists(home.zolvane_home() + "/operational"));

  // An editor is a known member but not the owner, so this separates the owner check from the case
  // of a missing role.
  zv::testing::SetRole(home.zolvane_home(), kProject, "editor");
  // The commands that need confirmation get --yes here, otherwise that refusal would hide the
  // owner check.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"status"}, {"enable", "--yes"}, {"disable"}, {"delete", "--yes"},
        {"rebuild", "--yes"}, {"search", "--query", "x"}}) {
    args.insert(args.begin(), "content-search");
    args.insert(args.end(), {"--project", kProject});
    RunResult r = zv(args);
    EXPECT_EQ(r.exit_code, 1) << args[1];
    EXPECT_NE(r.err.find("contentaccess: project owner required"), std::string::npos) << r.err;
  }
  // Narrower than the check above: the operational store is in use now that a role is set, but no
  // content shard may appear.
  EXPECT_FALSE(exists(home.zolvane_home() + "/operational/content"));
  // Differs from a valid id only in the capital A, so the canonical form has to be lower case.
  RunResult upper = zv({"content-search", "status", "--project",
                        "01890000-0000-7000-8000-00000000000A"});
  EXPECT_EQ(upper.exit_code, 1);
  EXPECT_NE(upper.err.find("not a canonical UUIDv7"), std::string::npos) << upper.err;
}

TEST_F(ContentSearch, OwnerOptsInSearchesAndDeletes) {
  zv::testing::SetRole(home.zolvane_home(), kProject, "owner");
  // ZV_YES=1 in the environment takes the place of the --yes flag.
  RunResult en = zv({"content-search", "enable", "--project", kProject}, {.env = {{"ZV_YES", "1"}}});
  ASSERT_EQ(en.exit_code, 0) << en.err;
  EXPECT_EQ(en.out,
            "enabled: Searchable content is stored as plaintext in a local SQLite shard unless the "
            "operating system disk is encrypted.\n");
  struct stat st;
  ASSERT_EQ(::lstat(shard(".db").c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly 0600.
  // The shard is plaintext, which is why other users get no access.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(exists(shard(".lifecycle")));

  // Written straight into the database. Its phrase "quarterly figures" is what the scan after the
  // delete looks for.
  zv::testing::AddDocument(shard(".db"), "doc-1", "Notes", "the quarterly figures are secret");
  RunResult s = zv({"content-search", "status", "--project", kProject});
  EXPECT_EQ(s.out, "lifecycle=enabled health=ready docs=1\n");
  RunResult hit = zv({"content-search", "search", "--project", kProject, "--query", "figures",
                      "--json"});
  ASSERT_EQ(hit.exit_code, 0) << hit.err;
  zv::json::Value page = json(hit.out);
  EXPECT_EQ(page.GetString("kind"), "content_search.search");
  ASSERT_EQ(page.Get("data")->Get("hits")->as_array().size(), 1u);
  EXPECT_EQ(page.Get("data")->Get("hits")->as_array()[0].GetString("documentId"), "doc-1");
  RunResult none = zv({"content-search", "search", "--project", kProject, "--query", "absent"});
  EXPECT_EQ(none.out, "hits=0\n");
  // OR and * are operators in SQLite full-text queries; they are refused with an error, not
  // searched for as plain words.
  RunResult bad = zv({"content-search", "search", "--project", kProject, "--query", "a OR b*"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("contentstore: query rejected: unsupported syntax"), std::string::npos);

  // The preview prints its one plan and exits 3 with nothing on stderr.
  RunResult plan = zv({"content-search", "delete", "--project", kProject, "--json"});
  EXPECT_EQ(plan.exit_code, 3);
  EXPECT_EQ(plan.err, "");
  zv::json::Value pv = json(plan.out);
  EXPECT_EQ(pv.GetString("kind"), "content_search.delete_plan");
  EXPECT_EQ(pv.Get("data")->GetString("projectId"), kProject);
  // The preview only describes the delete, so the shard has to be there still for the real one
  // below.
  EXPECT_TRUE(exists(shard(".db")));

  RunResult del = zv({"content-search", "delete", "--project", kProject, "--yes", "--json"});
  ASSERT_EQ(del.exit_code, 0) << del.err;
  // The flag is the string "true", not a JSON boolean.
  EXPECT_EQ(json(del.out).Get("data")->GetString("deleted"), "true");
  // SQLite's -wal and -shm files can outlive the database file, and the write-ahead log can hold
  // document text, so they have to go too.
  for (const char* ext : {".db", ".db-wal", ".db-shm", ".lifecycle"}) EXPECT_FALSE(exists(shard(ext)));
  // Looks beyond the shard: a copy of the text in any other file under the home would also mean
  // the delete was incomplete.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.home())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(zv::testing::ReadFile(e.path()).find("quarterly figures"), std::string::npos)
        << e.path();
  }
  RunResult after = zv({"content-search", "status", "--project", kProject});
  EXPECT_EQ(after.out, "lifecycle=absent health=absent docs=0\n");
}

}  // namespace

/*
 * Exercises the kit list, skill, graph and activation endpoints over a small kits tree in a scoped
 * home. Requests run through the mux to the handlers, but activation ends in functions the fixture
 * puts in KitActivatorSlot, which note the call and return a prepared answer. An activation test
 * can therefore compare the HTTP answer, the noted calls and the activity feed on disk. The slots
 * and the KitListBuilds counter are shared by the whole process, so the fixtures put the slots
 * back and the tests compare the counter with an earlier reading, not with a fixed number.
 */
#include "gui/dashboardroutes/kitroutes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "base/strutil/strutil.h"
#include "gui/dashboardroutes/routes_fixture.h"
#include "insight/activitylog/activitylog.h"
#include "kits/kitengine/errors.h"
#include "secrets/auth/store.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

using testing::Req;
using testing::Serve;
namespace ds = dashboardserver;

// A kits tree with core, a kit with one skill and a kit folder without
// kit.yaml; activators that record their calls and answer as told.
struct KitRoutes {
  // Members are initialised in this order, and kits is derived from home, so home has to stay
  // first.
  zv::testing::ScopedHome home;
  std::string kits = home.home() + "/kits";
  ds::Mux mux;
  // Copied before the constructor body replaces the activators, so that the destructor can put the
  // earlier ones back.
  KitActivators saved = KitActivatorSlot();
  std::vector<std::string> calls;
  std::function<Result<api::InitResultDTO>(const api::RemoteKitActivationDTO&)> answer;

  // With false the folder is never created, yet the configuration still points at its path.
  explicit KitRoutes(bool with_kits = true) {
    if (with_kits) {
      zv::testing::WriteFile(kits + "/core/kit.yaml", "name: core\nversion: 1.0.0\ndescription: c\n");
      zv::testing::WriteFile(kits + "/alpha/kit.yaml",
                             "name: alpha\nversion: 2.0.0\ndescription: Alpha kit\n"
                             "exports:\n  skills:\n    - {name: first, path: skills/first}\n");
      zv::testing::WriteFile(kits + "/alpha/skills/first/SKILL.md",
                             "---\nname: First\ndescription: Does one\n---\nbody\n");
      zv::testing::WriteFile(kits + "/hollow/README.md", "no kit here\n");
    }
    // The default answer is a successful install. Its 3 files and "snap-7" turn up again in the
    // response and the feed, where the tests look for them. A test may assign another function
    // later, since the activators look answer up at each call.
    answer = [](const api::RemoteKitActivationDTO& req) -> Result<api::InitResultDTO> {
      api::InitResultDTO r;
      r.Kit = req.KitID;
      r.Target = api::ActivationRuntime(req);
      r.FilesWritten = 3;
      r.Success = true;
      r.SnapshotID = "snap-7";
      return r;
    };
    // Captures the fixture by pointer, so it must not stay in the slot once the fixture is gone.
    // The call is noted before the answer is produced, which means that failing installs are
    // counted too. Version and token are part of the note to show that the configuration and the
    // stored session reach the activator.
    KitActivatorSlot().Remote = [this](const ctx::Context&, const std::string& version,
                                       const api::RemoteKitActivationDTO& req,
                                       const auth::Session& s) {
      calls.push_back("remote " + req.KitID + "@" + api::ActivationRuntime(req) + " v" + version +
                      " token " + s.Token);
      return answer(req);
    };
    // A local activation gets the kits folder and no session, so it can be noted without anyone
    // signed in.
    KitActivatorSlot().Local = [this](const ctx::Context&, const std::string& dir,
                                      const api::RemoteKitActivationDTO& req) {
      calls.push_back("local " + req.KitID + "@" + api::ActivationRuntime(req) + " in " + dir);
      return answer(req);
    };
    ds::Config cfg;
    cfg.KitsDir = kits;
    cfg.ZolvaneHome = home.zolvane_home();
    cfg.Version = "1.4.0";
    RegisterKitRoutes(mux, cfg, std::make_shared<std::mutex>());
  }
  ~KitRoutes() { KitActivatorSlot() = saved; }

  // Writes the session file under the fixture's home; calling it again replaces the session. An
  // empty registry gives a session tied to none, which lets activation from any registry through.
  // The assertion inside ends only this function on failure, not the calling test.
  void SignIn(const std::string& registry) {
    auth::Store store;
    store.Path = home.zolvane_home() + "/auth/session.json";
    store.slot = auth::Slot::kCLI;
    auth::Session s;
    s.Token = "tok";
    s.RegistryURL = registry;
    ASSERT_TRUE(store.Save(s).ok());
  }
  // The activity feed's records, one JSON object each.
  std::vector<json::Value> Records() const {
    std::vector<json::Value> out;
    const std::string path = activitylog::FeedPath(home.zolvane_home());
    // A feed that was never written means that nothing was recorded, so tests can expect an empty
    // result without creating the file first.
    if (!std::filesystem::exists(path)) return out;
    for (const std::string& line : strutil::Split(zv::testing::ReadFile(path), "\n")) {
      // Splitting text that ends in a newline leaves an empty last piece, which is not a record.
      if (line.empty()) continue;
      auto v = json::Decode(line);
      if (v.ok()) out.push_back(*v);
    }
    return out;
  }
};

TEST(KitRoutes, SubrouteGrammar) {
  KitRoutes f;
  // 400 is for a path of the wrong shape or a kit id with characters such as capitals or
  // underscores; 404 is for a well-formed path with an unknown action. The trailing slash decides
  // between them: "/api/kits/alpha" has no action part and gives 400, "/api/kits/alpha/" has an
  // empty one and gives 404. Action names are case-sensitive.
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"/api/kits/", 400, "invalid kit route"},
      {"/api/kits/alpha", 400, "invalid kit route"},
      {"/api/kits/alpha/skills/", 400, "invalid kit route"},
      {"/api/kits/Alpha/skills", 400, "invalid kit route"},
      {"/api/kits/al_pha/skills", 400, "invalid kit route"},
      {"/api/kits/alpha/", 404, "kit route not found"},
      {"/api/kits/alpha/Skills", 404, "kit route not found"},
      {"/api/kits/alpha/uninstall", 404, "kit route not found"},
      // Without a skill install handler the action is unknown.
      {"/api/kits/alpha/skill-install", 404, "kit route not found"},
  };
  for (const Case& c : cases) {
    auto w = Serve(f.mux, Req("GET", c.path));
    EXPECT_EQ(w.Status(), c.status) << c.path;
    EXPECT_EQ(w.Error(), c.error) << c.path;
  }
}

TEST(KitRoutes, ListsKitsAndSkillsOfTheFixture) {
  KitRoutes f;
  auto list = Serve(f.mux, Req("GET", "/api/kits"));
  ASSERT_EQ(list.Status(), 200) << list.Body();
  json::Value doc = list.JSON();
  EXPECT_EQ(testing::Int(doc, "schema_version"), 1);
  std::vector<std::string> ids;
  for (const json::Value& k : doc.Get("kits")->as_array()) ids.push_back(k.GetString("id"));
  // Of the three folders only alpha is listed: core is an internal composition kit and hollow has
  // no kit.yaml.
  EXPECT_EQ(ids, std::vector<std::string>{"alpha"});
  EXPECT_EQ(testing::Int(doc, "total"), 1);

  auto skills = Serve(f.mux, Req("GET", "/api/kits/alpha/skills"));
  ASSERT_EQ(skills.Status(), 200) << skills.Body();
  json::Value skill_doc = skills.JSON();
  const json::Array& rows = skill_doc.Get("skills")->as_array();
  ASSERT_EQ(rows.size(), 1u);
  // The name is the "First" of the SKILL.md front matter, not the lower-case "first" under which
  // kit.yaml exports the skill.
  EXPECT_EQ(rows[0].GetString("name"), "First") << skills.Body();
  EXPECT_EQ(rows[0].GetString("kit"), "alpha");
  EXPECT_EQ(testing::Int(skill_doc, "total"), 1);
}

// The kit list's kept answer. The clock runs an hour ahead so that the
// fixture's fresh files count as settled and the answer is kept at all.
struct KeptKitList : KitRoutes {
  // Read before the constructor body swaps the clock. The base fixture is complete by then, and
  // its own slots are put back after this one.
  std::function<std::chrono::system_clock::time_point()> saved_clock = KitListClockSlot();
  KeptKitList() {
    // The time is worked out at each call, so the clock keeps moving and stays an hour ahead
    // instead of standing still.
    KitListClockSlot() = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
  }
  ~KeptKitList() { KitListClockSlot() = saved_clock; }

  // Asks for the list again and returns a copy of alpha's entry, because the document it comes
  // from is local. A missing list or entry gives a null value, which the caller has to check
  // before reading members.
  json::Value Alpha() {
    auto w = Serve(mux, Req("GET", "/api/kits"));
    EXPECT_EQ(w.Status(), 200) << w.Body();
    const json::Value doc = w.JSON();
    const json::Value* kits = doc.Get("kits");
    if (kits == nullptr || !kits->is_array()) return json::Value();
    for (const json::Value& k : kits->as_array()) {
      if (k.GetString("id") == "alpha") return k;
    }
    return json::Value();
  }
  // Returns the raw body, so comparing two results covers every byte of the answer and not just
  // selected members.
  std::string List() { return Serve(mux, Req("GET", "/api/kits")).Body(); }
  // A remote install receipt of alpha for Claude Code at user level.
  void Receipt(const std::string& kit_version, const std::string& channel) {
    // The fixture's alpha is at 2.0.0, so a receipt for 1.0.0 makes an update available and one
    // for 2.0.0 does not. The arguments go into the JSON unescaped and must hold no quotes or
    // backslashes.
    zv::testing::WriteFile(
        home.zolvane_home() + "/adapters/claude-code/alpha/.zolvane/install-manifest.json",
        "{\"version\":1,\"kit\":\"alpha\",\"kit_version\":\"" + kit_version +
            "\",\"files\":[],\"provenance\":{\"origin\":\"remote\",\"channel\":\"" + channel +
            "\",\"runtime\":\"claude-code\",\"scope\":\"global\",\"delivery_mode\":\"native\"}}\n");
  }
};

// Keeps a file's modification time across a rewrite, as a second write
// inside one timestamp tick would.
void RewriteKeepingTime(const std::string& path, const std::string& text) {
  // The time has to be read before the write and set after it, since the write itself moves it.
  const auto before = std::filesystem::last_write_time(path);
  zv::testing::WriteFile(path, text);
  std::filesystem::last_write_time(path, before);
}

// A kit whose manifest does not parse is named with its error beside the
// kits that load, and the member is absent while every kit loads.
TEST(KitRoutes, AKitThatDoesNotLoadIsNamedNotDropped) {
  KitRoutes f;
  // Get returns a null pointer for a member that is absent, which differs from a member holding an
  // empty array.
  EXPECT_EQ(Serve(f.mux, Req("GET", "/api/kits")).JSON().Get("unreadable_kits"), nullptr);
  // The bracket is never closed, so the YAML itself fails to parse.
  zv::testing::WriteFile(f.kits + "/broken/kit.yaml", "name: [broken\nversion: 1\n");
  auto list = Serve(f.mux, Req("GET", "/api/kits"));
  ASSERT_EQ(list.Status(), 200) << list.Body();
  json::Value doc = list.JSON();
  // The total still counts only the kits that loaded; the broken one is reported separately.
  EXPECT_EQ(testing::Int(doc, "total"), 1) << list.Body();
  const json::Value* bad = doc.Get("unreadable_kits");
  ASSERT_NE(bad, nullptr) << list.Body();
  ASSERT_EQ(bad->as_array().size(), 1u);
  EXPECT_EQ(bad->as_array()[0].GetString("id"), "broken");
  EXPECT_FALSE(bad->as_array()[0].GetString("error").empty());
}

TEST(KitRoutes, KitListIsKeptWhileNothingChanges) {
  KeptKitList f;
  const std::string first = f.List();
  // Read after the first answer, which may itself have been a build. From here on the counter must
  // stand still.
  const uint64_t builds = KitListBuilds();
  EXPECT_EQ(f.List(), first);
  EXPECT_EQ(f.List(), first);
  EXPECT_EQ(KitListBuilds(), builds) << "an unchanged kits folder rebuilt the list";
  // Reading a kit's skills or the graph changes nothing the list shows.
  EXPECT_EQ(Serve(f.mux, Req("GET", "/api/kits/alpha/skills")).Status(), 200);
  EXPECT_EQ(f.List(), first);
  EXPECT_EQ(KitListBuilds(), builds);
}

TEST(KitRoutes, EveryInputOfTheKitListShowsInTheNextAnswer) {
  // Each case alters one input of the list. before prepares state that the kept answer already
  // includes, change makes the alteration, and check looks at an answer fetched afterwards. A null
  // before means that the plain fixture is enough.
  struct Case {
    const char* name;
    std::function<void(KeptKitList&)> before;  // state the kept answer is built over
    std::function<void(KeptKitList&)> change;
    std::function<void(const json::Value& alpha, KeptKitList&)> check;
  };
  const std::vector<Case> cases = {
      {"kit.yaml edit keeping size and mtime", nullptr,
       [](KeptKitList& f) {
         // "Alpha kit" and "Omega kit" are both nine characters long and the old time is put back,
         // so neither size nor modification time gives the edit away.
         RewriteKeepingTime(f.kits + "/alpha/kit.yaml",
                            "name: alpha\nversion: 2.0.0\ndescription: Omega kit\n"
                            "exports:\n  skills:\n    - {name: first, path: skills/first}\n");
       },
       [](const json::Value& alpha, KeptKitList&) {
         EXPECT_EQ(alpha.GetString("description"), "Omega kit");
       }},
      {"new kit folder", nullptr,
       [](KeptKitList& f) {
         zv::testing::WriteFile(f.kits + "/beta/kit.yaml",
                                "name: beta\nversion: 0.1.0\ndescription: Beta kit\n");
       },
       [](const json::Value&, KeptKitList& f) {
         auto w = Serve(f.mux, Req("GET", "/api/kits"));
         EXPECT_EQ(testing::Int(w.JSON(), "total"), 2) << w.Body();
       }},
      {"kit.yaml put in a folder that had none", nullptr,
       [](KeptKitList& f) {
         // The hollow folder already exists, so the names in the kits folder stay the same and
         // only the contents of one folder change.
         zv::testing::WriteFile(f.kits + "/hollow/kit.yaml",
                                "name: hollow\nversion: 0.2.0\ndescription: Filled\n");
       },
       [](const json::Value&, KeptKitList& f) {
         auto w = Serve(f.mux, Req("GET", "/api/kits"));
         EXPECT_NE(w.Body().find("\"Filled\""), std::string::npos) << w.Body();
       }},
      {"new install receipt", nullptr, [](KeptKitList& f) { f.Receipt("1.0.0", "beta"); },
       [](const json::Value& alpha, KeptKitList&) {
         EXPECT_TRUE(alpha.Get("installed")->as_bool());
         EXPECT_EQ(alpha.GetString("installedVersion"), "1.0.0");
         EXPECT_TRUE(alpha.Get("updateAvailable")->as_bool());
         EXPECT_EQ(alpha.GetString("channel"), "beta");
       }},
      {"receipt rewritten keeping mtime", [](KeptKitList& f) { f.Receipt("1.0.0", "beta"); },
       [](KeptKitList& f) {
         // The path must match the one Receipt writes. "1.0.0" and "2.0.0" are equally long, so
         // with the time restored the rewritten receipt has the same size and time as before.
         const std::string path =
             f.home.zolvane_home() + "/adapters/claude-code/alpha/.zolvane/install-manifest.json";
         const auto before = std::filesystem::last_write_time(path);
         f.Receipt("2.0.0", "beta");
         std::filesystem::last_write_time(path, before);
       },
       [](const json::Value& alpha, KeptKitList&) {
         EXPECT_EQ(alpha.GetString("installedVersion"), "2.0.0");
         EXPECT_FALSE(alpha.Get("updateAvailable")->as_bool());
       }},
      {"receipt removed", [](KeptKitList& f) { f.Receipt("1.0.0", "beta"); },
       [](KeptKitList& f) {
         std::filesystem::remove_all(f.home.zolvane_home() + "/adapters/claude-code/alpha");
       },
       [](const json::Value& alpha, KeptKitList&) {
         EXPECT_FALSE(alpha.Get("installed")->as_bool());
       }},
      {"channel preference", nullptr,
       [](KeptKitList& f) {
         // No receipt exists in this case, so the channel shown for alpha can only come from the
         // configuration file.
         zv::testing::WriteFile(f.home.zolvane_home() + "/config.yaml", "kit:\n  channel: beta\n");
       },
       [](const json::Value& alpha, KeptKitList&) {
         EXPECT_EQ(alpha.GetString("channel"), "beta");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps one alteration from showing up in the next.
    KeptKitList f;
    if (c.before) c.before(f);
    const std::string kept = f.List();
    // The first List call builds the answer and the second has to reuse it. Without that check a
    // case would pass even if nothing had been kept, because a list built anew each time always
    // shows the change.
    const uint64_t builds = KitListBuilds();
    ASSERT_EQ(f.List(), kept);
    ASSERT_EQ(KitListBuilds(), builds) << "the answer was not kept, so nothing is tested";
    c.change(f);
    // A stale kept answer would be identical to the old body, so this catches it before the single
    // members are looked at.
    EXPECT_NE(f.List(), kept);
    const json::Value alpha = f.Alpha();
    ASSERT_FALSE(alpha.is_null());
    c.check(alpha, f);
  }
}

TEST(KitRoutes, KitListBuiltOverFreshFilesIsNotKept) {
  // On the real clock the fixture's files changed just now: a write inside
  // the same timestamp tick could follow unseen, so every answer is built.
  KitRoutes f;
  const std::string first = Serve(f.mux, Req("GET", "/api/kits")).Body();
  const uint64_t builds = KitListBuilds();
  EXPECT_EQ(Serve(f.mux, Req("GET", "/api/kits")).Body(), first);
  // The body is the same but was built once more: with n builds after the first request there must
  // be exactly n + 1 after the second.
  EXPECT_EQ(KitListBuilds(), builds + 1);
}

TEST(KitRoutes, KitListWithoutAKitsFolderIsNeverKept) {
  KeptKitList f;
  // The clock still runs an hour ahead here, so fresh files cannot be the reason that the answer
  // is built again; the absent folder is.
  std::filesystem::remove_all(f.kits);
  Serve(f.mux, Req("GET", "/api/kits"));
  const uint64_t builds = KitListBuilds();
  Serve(f.mux, Req("GET", "/api/kits"));
  EXPECT_EQ(KitListBuilds(), builds + 1);
}

TEST(KitRoutes, ReadErrorsMapToStatuses) {
  KitRoutes f;
  // core and hollow both exist as folders but fail differently: core is refused as not installable
  // with 400, hollow has no kit.yaml and gives 404 just like a kit that does not exist.
  // "%20hollow%20" decodes to a name with spaces around it, which are trimmed before the lookup.
  struct Case {
    std::string target;
    int status;
    std::string error_prefix;
  } cases[] = {
      {"/api/kits/core/skills", 400, "internal composition kit is not installable"},
      {"/api/kits/hollow/skills", 404, "kit \"hollow\""},
      {"/api/kits/nowhere/skills", 404, "kit \"nowhere\""},
      {"/api/skills/graph?kit=core", 400, "internal composition kit is not installable"},
      {"/api/skills/graph?kit=%20hollow%20", 404, "kit \"hollow\""},
  };
  for (const Case& c : cases) {
    auto w = Serve(f.mux, Req("GET", c.target));
    EXPECT_EQ(w.Status(), c.status) << c.target << " " << w.Body();
    EXPECT_TRUE(w.Error().starts_with(c.error_prefix)) << c.target << " " << w.Error();
  }
}

TEST(KitRoutes, SkillGraphOfOneKit) {
  KitRoutes f;
  // The upper-case TRUE is accepted as a flag value. alpha exports one skill, hence the single
  // node.
  auto w = Serve(f.mux, Req("GET", "/api/skills/graph?kit=alpha&heuristic=TRUE"));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  json::Value doc = w.JSON();
  EXPECT_EQ(testing::Int(doc, "schema_version"), 1);
  const json::Array& nodes = doc.Get("graph")->Get("nodes")->as_array();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].GetString("kitId"), "alpha");
}

TEST(KitRoutes, WithoutAKitsDirectoryTheListIsEmptyAndTheSimpleInstallIs404) {
  KitRoutes f(false);
  auto list = Serve(f.mux, Req("GET", "/api/kits"));
  ASSERT_EQ(list.Status(), 200) << list.Body();
  EXPECT_EQ(testing::Int(list.JSON(), "total"), 0);
  auto act = Serve(f.mux, Req("POST", "/api/kits/alpha/activate", "{}"));
  EXPECT_EQ(act.Status(), 404) << act.Body();
  // The refusal comes before any install is attempted, so the feed stays empty.
  EXPECT_TRUE(f.Records().empty());
}

TEST(KitRoutes, MethodAndMutationGuards) {
  KitRoutes f;
  struct Case {
    std::string method, target;
  } wrong[] = {{"POST", "/api/kits"},
               {"DELETE", "/api/skills/graph"},
               {"POST", "/api/kits/alpha/skills"},
               {"GET", "/api/kits/alpha/activate"},
               {"GET", "/api/local-kits/activate"},
               {"PUT", "/api/remote-kits/activate"}};
  for (const Case& c : wrong) {
    auto w = Serve(f.mux, Req(c.method, c.target, "{}"));
    EXPECT_EQ(w.Status(), 405) << c.target;
    // The body is trimmed before the comparison, so white space such as a final newline does not
    // matter.
    EXPECT_EQ(strutil::TrimSpace(w.Body()), R"({"error":"method not allowed"})") << c.target;
  }
  for (const char* target :
       {"/api/kits/alpha/activate", "/api/local-kits/activate", "/api/remote-kits/activate"}) {
    auto form = Req("POST", target, R"({"kitId":"alpha"})");
    // An HTML form on another site can send this content type without a preflight request, whereas
    // JSON needs one; that is why the activation routes insist on JSON.
    form.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    auto w = Serve(f.mux, form);
    EXPECT_EQ(w.Status(), 403) << target;
    EXPECT_EQ(w.Error(), "content-type must be application/json") << target;
    auto cross = Req("POST", target, R"({"kitId":"alpha"})");
    cross.Header.Set("Sec-Fetch-Site", "cross-site");
    EXPECT_EQ(Serve(f.mux, cross).Status(), 403) << target;
  }
  // Checked after all the refused requests together: none of them reached an activator or left a
  // record.
  EXPECT_TRUE(f.calls.empty());
  EXPECT_TRUE(f.Records().empty());
}

TEST(KitRoutes, ActivationInputChecks) {
  KitRoutes f;
  // Signed in with a session tied to no registry, so that the remote cases fail on their input and
  // not on a missing account.
  f.SignIn("");
  // A body that is not an object or has a member of the wrong type fails as JSON, before the kit
  // id is looked at. Remote activation refuses core, while the local route passes it on, as the
  // last test shows.
  struct Case {
    std::string target, body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/local-kits/activate", "not json", 400, "invalid JSON body"},
      {"/api/remote-kits/activate", "[1]", 400, "invalid JSON body"},
      {"/api/local-kits/activate", R"({"kitId":"alpha","skills":"one"})", 400, "invalid JSON body"},
      {"/api/local-kits/activate", R"({"kitId":"Alpha"})", 400, "invalid kit id"},
      {"/api/remote-kits/activate", R"({"kitId":""})", 400, "invalid kit id"},
      {"/api/remote-kits/activate", R"({"kitId":"core"})", 400,
       "internal composition kit is not installable: core is folded into child packages"},
  };
  for (const Case& c : cases) {
    auto w = Serve(f.mux, Req("POST", c.target, c.body));
    EXPECT_EQ(w.Status(), c.status) << c.body;
    EXPECT_EQ(w.Error(), c.error) << c.body;
  }
  EXPECT_TRUE(f.calls.empty());
  EXPECT_TRUE(f.Records().empty());
}

TEST(KitRoutes, RemoteActivationNeedsTheAccountOfTheRightRegistry) {
  KitRoutes f;
  // The same body is sent signed out and then signed in to a different registry, so the change
  // from 401 to 409 comes from the session alone.
  const std::string body = R"({"kitId":"alpha","registryUrl":"https://other.example"})";
  auto anon = Serve(f.mux, Req("POST", "/api/remote-kits/activate", body));
  EXPECT_EQ(anon.Status(), 401);
  EXPECT_EQ(anon.Error(), "not authenticated");

  f.SignIn("https://reg.example");
  auto mismatch = Serve(f.mux, Req("POST", "/api/remote-kits/activate", body));
  EXPECT_EQ(mismatch.Status(), 409) << mismatch.Body();
  EXPECT_FALSE(mismatch.Error().empty());
  EXPECT_TRUE(f.calls.empty());
  EXPECT_TRUE(f.Records().empty());

  // The session's own registry goes through; so does any registry once
  // the session names none.
  auto same = Serve(f.mux, Req("POST", "/api/remote-kits/activate",
                               R"({"kitId":"alpha","registryUrl":"https://reg.example","target":"codex"})"));
  ASSERT_EQ(same.Status(), 200) << same.Body();
  EXPECT_EQ(same.JSON().GetString("snapshotId"), "snap-7");
  EXPECT_EQ(testing::Int(same.JSON(), "filesWritten"), 3);
  // Replaces the stored session with one that names no registry, after which the address refused
  // with 409 above is accepted.
  f.SignIn("");
  auto any = Serve(f.mux, Req("POST", "/api/remote-kits/activate",
                              R"({"kitId":"alpha","runtime":" pi ","target":"codex","global":true,)"
                              R"("registryUrl":"https://other.example"})"));
  ASSERT_EQ(any.Status(), 200) << any.Body();
  // Four requests were made but only the two accepted ones are noted. In the second, runtime wins
  // over target and is trimmed, so " pi " with target codex becomes pi.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"remote alpha@codex v1.4.0 token tok",
                                               "remote alpha@pi v1.4.0 token tok"}));
  auto records = f.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].GetString("kind"), "write.completed");
  // The first accepted request had no global member and counts as project scope; the second set it
  // to true.
  EXPECT_EQ(records[0].GetString("scope"), "project");
  EXPECT_EQ(records[1].GetString("scope"), "global");
  EXPECT_EQ(records[1].GetString("runtime"), "pi");
  EXPECT_EQ(testing::Int(records[1], "file_count"), 3);
  EXPECT_EQ(records[1].GetString("snapshot_id"), "snap-7");
}

TEST(KitRoutes, FailedInstallsAnswer502AndRecordOnlyWhatWasAttempted) {
  KitRoutes f;
  f.SignIn("");
  // A failure that means the install was never attempted leaves no record; any other failure does.
  // The first case wraps that error in a longer message, so it has to be recognised inside another
  // error and not only when returned bare.
  struct Case {
    std::string target;
    Error failure;
    bool recorded;
  } cases[] = {
      {"/api/remote-kits/activate",
       Errorf("project install needs a directory: {}", kitengine::ErrInstallNotAttempted()), false},
      {"/api/local-kits/activate", kitengine::ErrInstallNotAttempted(), false},
      {"/api/remote-kits/activate", Error::New("disk full"), true},
      {"/api/local-kits/activate", Error::New("disk full"), true},
  };
  for (const Case& c : cases) {
    // The cases share one feed, so each compares with the number of records present before its own
    // request.
    const size_t before = f.Records().size();
    // Captures the current case by reference, which holds because the request is served within the
    // same turn of the loop.
    f.answer = [&](const api::RemoteKitActivationDTO&) -> Result<api::InitResultDTO> {
      return c.failure;
    };
    auto w = Serve(f.mux, Req("POST", c.target, R"({"kitId":"alpha","target":"codex"})"));
    EXPECT_EQ(w.Status(), 502) << c.target;
    const std::string want = c.target.find("remote") != std::string::npos ? "activate remote kit: "
                                                                           : "activate local kit: ";
    // The answer is the prefix for the route followed by the activator's own message, unchanged.
    EXPECT_EQ(w.Error(), want + c.failure.Message());
    auto records = f.Records();
    ASSERT_EQ(records.size(), before + (c.recorded ? 1 : 0)) << c.target << " " << c.failure.Message();
    if (c.recorded) {
      EXPECT_EQ(records.back().GetString("kind"), "write.failed");
      EXPECT_EQ(records.back().GetString("operation"), "kit.install");
      EXPECT_EQ(records.back().GetString("kit"), "alpha");
      EXPECT_EQ(records.back().Get("file_count"), nullptr);  // zero counts are left out
    }
  }
}

TEST(KitRoutes, LocalActivationOfCoreReachesTheServiceAndAFalseSuccessIsRecordedFailed) {
  KitRoutes f;
  // Returns a result and no error, but one that says it did not succeed after writing two files.
  f.answer = [](const api::RemoteKitActivationDTO& req) -> Result<api::InitResultDTO> {
    api::InitResultDTO r;
    r.Kit = req.KitID;
    r.FilesWritten = 2;
    r.Success = false;
    return r;
  };
  auto w = Serve(f.mux, Req("POST", "/api/local-kits/activate", R"({"kitId":"core","target":"codex"})"));
  // The status depends on whether the activator returned an error, so this is 200 and the body
  // carries success as false. The feed goes by the success flag instead and records a failed
  // write.
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_FALSE(w.JSON().Get("success")->as_bool());
  // The activator is given the root of the kits tree, not core's own folder inside it.
  EXPECT_EQ(f.calls, std::vector<std::string>{"local core@codex in " + f.kits});
  auto records = f.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].GetString("kind"), "write.failed");
  // Files already written are counted in a failed record too; only a count of zero is left out.
  EXPECT_EQ(testing::Int(records[0], "file_count"), 2);
}

}  // namespace
}  // namespace zv::dashboardroutes

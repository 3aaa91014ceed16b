/*
 * Runs the state store against a temporary home folder and a fixed clock. CommitKit turns planned
 * agent records into one JSON document per runtime and scope, Load reads it back, and the loaded
 * state's Reconcile supplies the baselines for the next plan. UpdateRecord and RemoveKit change
 * single entries of the same document. The place of a document, not its content, decides which
 * runtime and scope it belongs to, so every spelling of a project folder has to lead to one place.
 */
#include "adapters/agentmodelstate/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/json/json.h"
#include "support/testenv.h"

namespace zv::agentmodelstate {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

class StateStore : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.Home = home_.path();
    // SwapClock returns the clock it replaces, and TearDown puts that one back so the fixed time
    // does not leak into later tests. A constant time also lets the encoding test compare the
    // whole document.
    prev_ = SwapClock([] { return std::string("2026-01-02T15:04:05Z"); });
  }
  void TearDown() override { SwapClock(prev_); }

  // Fields has no effort while Final has "high". The difference lets the tests see that a stored
  // record takes its emitted fields from Final and not from Fields. With written false the record
  // is reported but stands for no write.
  agentmodel::AgentRecord Emitted(const std::string& agent, const std::string& path,
                                  const std::string& model, bool written = true) {
    agentmodel::AgentRecord r;
    r.Agent = agent;
    r.Path = path;
    r.KitTier = "opus";
    r.AdapterDefault = {"inherit", ""};
    r.Fields = {model, ""};
    r.Final = {model, "high"};
    r.Materialized = written;
    r.Owner = agentmodel::Owner{"/root", "/root/index.json", agent};
    return r;
  }

  TempDir home_, proj_;
  Store store_;
  std::function<std::string()> prev_;
};

TEST_F(StateStore, PathsAndScopeKeys) {
  EXPECT_EQ(store_.Path("codex", ""), home_.path() + "/state/agent-models/codex/global.json");
  std::string key = ScopeKey(proj_.path());
  EXPECT_EQ(key.rfind("project-", 0), 0u);
  EXPECT_EQ(key.size(), std::string("project-").size() + 16);
  // Another spelling of the same folder, through a link and a "..".
  std::filesystem::create_symlink(proj_.path(), home_.path() + "/link");
  EXPECT_EQ(ScopeKey(home_.path() + "/link"), key);
  // The test creates no "sub" folder, so the key has to come out right even when a component of
  // the given path does not exist.
  EXPECT_EQ(ScopeKey(proj_.path() + "/sub/.."), key);
}

TEST_F(StateStore, LoadRefusesBadArgumentsAndReadsAMissingFileAsEmpty) {
  auto grok = store_.Load("grok", "");
  ASSERT_FALSE(grok.ok());
  EXPECT_EQ(grok.error().Message(), "agent model state: \"grok\" has no agent model surface");
  auto nohome = Store{}.Load("codex", "");
  ASSERT_FALSE(nohome.ok());
  EXPECT_EQ(nohome.error().Message(), "agent model state: Zolvane home is not set");

  // A missing file is a normal first run and gives no warning. Scope and project folder are filled
  // in anyway, since they come from the arguments.
  auto l = store_.Load("codex", proj_.path());
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->warning, "");
  EXPECT_TRUE(l->state.Records.empty());
  EXPECT_EQ(l->state.Scope, ScopeKey(proj_.path()));
  EXPECT_EQ(l->state.ProjectDir, CleanProjectDir(proj_.path()));
}

// Every spelling of a project folder loads, commits and reloads the one
// place, recorded under the folder with its links resolved; a folder that
// cannot be resolved is recorded as its absolute path.
TEST_F(StateStore, AnySpellingOfAProjectUsesThePlaceOfItsResolvedFolder) {
  std::filesystem::create_symlink(proj_.path(), home_.path() + "/link");
  const std::string real = CleanProjectDir(proj_.path());
  const std::string missing = home_.path() + "/gone/proj";
  struct Case {
    std::string given;
    std::string recorded;
  } cases[] = {
      {proj_.path(), real},
      {home_.path() + "/link", real},
      {home_.path() + "/link/sub/..", real},
      {missing, missing},
      {missing + "/../proj", missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const std::string place = store_.Path("codex", c.recorded);
    // The first three rows share one document and the last two another. Without this removal a
    // later row would load the record its predecessor committed, not an empty state.
    std::filesystem::remove(place);
    EXPECT_EQ(store_.Path("codex", c.given), place);
    auto empty = store_.Load("codex", c.given);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->state.Scope, ScopeKey(c.recorded));
    EXPECT_EQ(empty->state.ProjectDir, c.recorded);
    auto w = store_.CommitKit("codex", c.given, "torvik",
                              {Emitted("a", home_.path() + "/a.md", "m")});
    ASSERT_TRUE(w.ok()) << w.error().Message();
    auto doc = json::Decode(ReadFile(place));
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->Get("scope")->as_string(), ScopeKey(c.recorded));
    EXPECT_EQ(doc->Get("project_dir")->as_string(), c.recorded);
    // Committed under the given spelling, loaded under the recorded one: finding the record proves
    // that both lead to the same document.
    auto again = store_.Load("codex", c.recorded);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->state.Records.size(), 1u);
    EXPECT_EQ(again->state.Scope, ScopeKey(c.recorded));
  }
  EXPECT_NE(ScopeKey(real), ScopeKey(missing));
}

TEST_F(StateStore, UnreadableDocumentsLoadEmptyWithAWarning) {
  const std::string path = store_.Path("pi", "");
  struct Case {
    const char* body;
    const char* reason;  // inside the warning's parentheses; null: no warning
  } cases[] = {
      {R"({"version": 2, "records": {}})", "unsupported version"},
      {"{not json", nullptr},
      {R"({"version": 1, "records": null})", ""},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.body);
    auto l = store_.Load("pi", "");
    ASSERT_TRUE(l.ok()) << c.body;
    EXPECT_TRUE(l->state.Records.empty()) << c.body;
    // A null reason checks just the start of the warning and leaves the text in the parentheses
    // open. An empty reason expects no warning: a null "records" in a version 1 document counts as
    // no records, not as damage.
    if (c.reason == nullptr) {
      EXPECT_EQ(l->warning.rfind("agent model state " + path + " is unreadable (", 0), 0u);
    } else if (*c.reason) {
      EXPECT_EQ(l->warning, "agent model state " + path + " is unreadable (" + c.reason +
                                "); treating it as empty, so the next refresh warns about every "
                                "model value it replaces");
    } else {
      EXPECT_EQ(l->warning, "") << c.body;
    }
  }
  // The next commit writes version 1 over a foreign version and still
  // reports why the old one was dropped.
  WriteFile(path, R"({"version": 2})");
  auto w = store_.CommitKit("pi", "", "torvik", {Emitted("a", home_.path() + "/a.md", "m")});
  ASSERT_TRUE(w.ok());
  // The value of a successful commit is the warning text from reading the old document, so callers
  // have to look at it even when the call succeeds.
  EXPECT_NE(w->find("unsupported version"), std::string::npos);
  auto v = json::Decode(ReadFile(path));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Get("version")->number_text(), "1");
}

TEST_F(StateStore, LoadTakesRuntimeAndScopeFromThePlace) {
  // The document claims runtime pi and a project scope but lies at the global place of codex.
  // Trusting its content would file the records under the wrong runtime.
  WriteFile(store_.Path("codex", ""),
            R"({"version":1,"runtime":"pi","scope":"project-x","records":{}})");
  auto l = store_.Load("codex", "");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->state.Runtime, "codex");
  EXPECT_EQ(l->state.Scope, "global");
}

TEST_F(StateStore, CommitKitReplacesOnlyTheKitsRecords) {
  const std::string a = proj_.path() + "/a.md", b = proj_.path() + "/b.md",
                    c = proj_.path() + "/c.md", other = proj_.path() + "/other.md";
  ASSERT_TRUE(store_.CommitKit("codex", proj_.path(), "other", {Emitted("o", other, "m1")}).ok());
  ASSERT_TRUE(store_
                  .CommitKit("codex", proj_.path(), "torvik",
                             {Emitted("a", a, "m1"), Emitted("b", b, "m1"), Emitted("c", c, "m1")})
                  .ok());
  // Now a is rewritten, b is reported but not written, c is gone.
  ASSERT_TRUE(store_
                  .CommitKit("codex", proj_.path(), "torvik",
                             {Emitted("a", a, "m2"), Emitted("b", b, "m9", false)})
                  .ok());
  auto l = store_.Load("codex", proj_.path());
  ASSERT_TRUE(l.ok());
  const auto& recs = l->state.Records;
  // Left are the other kit's record, the rewritten a and the earlier b. The path c is missing from
  // the kit's second commit, so its record goes; b was named there without being written, so it
  // keeps m1 and not the reported m9.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs.at(other).Kit, "other");
  EXPECT_EQ(recs.at(a).Fields.Model, "m2");
  EXPECT_EQ(recs.at(a).EmittedFields, (agentmodel::Fields{"m2", "high"}));
  EXPECT_EQ(recs.at(a).AdapterDefault.Model, "inherit");
  EXPECT_EQ(recs.at(a).UpdatedAt, "2026-01-02T15:04:05Z");
  EXPECT_EQ(recs.at(b).Fields.Model, "m1");  // the earlier record stands
  EXPECT_EQ(recs.count(c), 0u);
  // The baseline pairs the record's Fields with its EmittedFields, the two values PlanAgent needs
  // to tell an edit from a change of config.
  EXPECT_EQ(l->state.Reconcile().Base.at(a), (agentmodel::Baseline{{"m2", ""}, {"m2", "high"}}));

  struct stat st {};
  ASSERT_EQ(::stat(store_.Path("codex", proj_.path()).c_str(), &st), 0);
  // The mask keeps the permission bits: the owner may read and write, nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StateStore, EncodingIsFixedAndAnIncompleteOwnerIsDropped) {
  auto rec = Emitted("rev", "/w/rev.md", "gpt-5");
  // An owner needs root, index and key together. With the key empty, the expected document has no
  // owner member at all, and "fields" likewise has no entry for its empty effort.
  rec.Owner->Key.clear();
  rec.Drift = true;
  ASSERT_TRUE(store_.CommitKit("codex", "", "torvik", {rec}).ok());
  EXPECT_EQ(ReadFile(store_.Path("codex", "")),
            R"({
  "version": 1,
  "runtime": "codex",
  "scope": "global",
  "records": {
    "/w/rev.md": {
      "agent": "rev",
      "kit": "torvik",
      "path": "/w/rev.md",
      "kit_tier": "opus",
      "adapter_default": {
        "model": "inherit"
      },
      "fields": {
        "model": "gpt-5"
      },
      "emitted_fields": {
        "model": "gpt-5",
        "reasoning_effort": "high"
      },
      "drift": true,
      "updated_at": "2026-01-02T15:04:05Z"
    }
  }
}
)");
  // An empty commit still writes the document, with no records.
  ASSERT_TRUE(store_.CommitKit("codex", "", "torvik", {}).ok());
  auto l = store_.Load("codex", "");
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->state.Records.empty());
}

TEST_F(StateStore, RemoveKitDeletesWhatTheTestAcceptsAndWritesOnlyThen) {
  ASSERT_TRUE(store_
                  .CommitKit("omp", "", "torvik",
                             {Emitted("a", "/w/a.md", "m"), Emitted("b", "/w/b.md", "m")})
                  .ok());
  ASSERT_TRUE(store_.CommitKit("omp", "", "other", {Emitted("c", "/w/c.md", "m")}).ok());
  const std::string path = store_.Path("omp", "");
  const std::string before = ReadFile(path);
  struct stat st0 {};
  ASSERT_EQ(::stat(path.c_str(), &st0), 0);
  ::usleep(20000);
  // The pause before this call makes any rewrite show in the file times. The test function accepts
  // neither record, so nothing is removed and the document must not be written again, not even
  // with equal bytes.
  ASSERT_FALSE(store_.RemoveKit("omp", "", "torvik", [](const Record&) { return false; }));
  struct stat st1 {};
  ASSERT_EQ(::stat(path.c_str(), &st1), 0);
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(st0.st_mtim.tv_nsec, st1.st_mtim.tv_nsec);
  // A replacement by rename would give the path a new inode, which equal bytes alone would not
  // reveal.
  EXPECT_EQ(st0.st_ino, st1.st_ino);

  ASSERT_FALSE(
      store_.RemoveKit("omp", "", "torvik", [](const Record& r) { return r.Agent == "a"; }));
  auto l = store_.Load("omp", "");
  ASSERT_TRUE(l.ok());
  std::vector<std::string> left;
  for (const auto& r : l->state.Sorted()) left.push_back(r.Agent);
  // Record b stays because the test function refused it, and c belongs to the other kit. Sorted
  // gives a fixed order, so the list can be compared directly.
  EXPECT_EQ(left, (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace zv::agentmodelstate

namespace zv::agentmodelstate {
namespace {

TEST(StateStoreUpdate, UpdateRecordFilesUnderThePathKeyAndKeepsOthers) {
  zv::testing::TempDir home;
  Store store{home.path()};
  auto prev = SwapClock([] { return std::string("2026-03-04T05:06:07Z"); });
  const std::string a = home.path() + "/agents/a.toml";
  ASSERT_TRUE(store.CommitKit("codex", "", "k", {}).ok());
  Record r;
  r.Agent = "a";
  r.Kit = "k";
  // The "." and "x/.." parts vanish in the path key, so the record is filed under the plain path
  // in a. Keyed by the raw text, the lookup by a would fail.
  r.Path = home.path() + "/agents/./x/../a.toml";
  r.Fields = {"gpt-5", "high"};
  ASSERT_FALSE(store.UpdateRecord("codex", "", r));
  Record other = r;
  other.Agent = "b";
  other.Path = home.path() + "/agents/b.toml";
  ASSERT_FALSE(store.UpdateRecord("codex", "", other));
  // A second update of the same path replaces the whole record: the count stays at two and the
  // effort "high" is gone, not merged in.
  r.Fields = {"gpt-6", ""};
  ASSERT_FALSE(store.UpdateRecord("codex", "", r));
  auto l = store.Load("codex", "");
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->state.Records.size(), 2u);
  const Record& got = l->state.Records.at(a);
  EXPECT_EQ(got.Fields, (agentmodel::Fields{"gpt-6", ""}));
  EXPECT_EQ(got.UpdatedAt, "2026-03-04T05:06:07Z");
  // An unreadable document is read as empty but stays on disk.
  const std::string path = store.Path("codex", "");
  zv::testing::WriteFile(path, R"({"version": 7})");
  auto foreign = store.Load("codex", "");
  ASSERT_TRUE(foreign.ok());
  EXPECT_NE(foreign->warning.find("unsupported version"), std::string::npos);
  EXPECT_EQ(zv::testing::ReadFile(path), R"({"version": 7})");
  EXPECT_EQ(store.UpdateRecord("grok", "", r).Message(),
            "agent model state: \"grok\" has no agent model surface");
  SwapClock(prev);
}

}  // namespace
}  // namespace zv::agentmodelstate

// Black-box tests of `zv features list`.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "support/testenv.h"

namespace {

using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Finds a feature's row by name and returns the first match, or null when data or features is
// missing, features is not an array, or no row has that name. The result points into doc, so doc
// must outlive it.
const zv::json::Value* Row(const zv::json::Value& doc, const std::string& name) {
  const zv::json::Value* data = doc.Get("data");
  if (data == nullptr) return nullptr;
  const zv::json::Value* rows = data->Get("features");
  if (rows == nullptr || !rows->is_array()) return nullptr;
  for (const auto& r : rows->as_array()) {
    const zv::json::Value* n = r.Get("name");
    if (n != nullptr && n->as_string() == name) return &r;
  }
  return nullptr;
}

TEST(ZvFeatures, PlainTableWithSourcesAndWarnings) {
  ScopedHome home;
  // vendra is a real YAML boolean and is accepted. The quoted "true" for skill_exec_broker is a
  // string, so it is refused: its row stays off with source default, and a warning names the key.
  WriteFile(home.zolvane_home() + "/config.yaml",
            "features:\n  vendra: true\n  skill_exec_broker: \"true\"\nauto_update:\n  schedule: "
            "weekly\n");
  RunOptions opts;
  // A variable that is set but empty still counts as set: the skill_store row reads off with
  // source env, not default.
  opts.env["ZOLVANE_SKILL_STORE"] = "";
  RunResult r = RunZv(home.home(), {"features", "list"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string cfg = home.zolvane_home() + "/config.yaml";
  // The whole output is compared, so row order and padding are fixed too. Column width follows the
  // longest cell: skill_exec_broker has 17 characters, and two spaces put STATE at offset 19. A
  // new or renamed feature means updating this table.
  EXPECT_EQ(r.out,
            "FEATURE            STATE        SOURCE   ENV                        PREF\n"
            "skill_store        off          env      ZOLVANE_SKILL_STORE        features.skill_store\n"
            "vendra             on           pref     ZOLVANE_VENDRA             features.vendra\n"
            "skill_overlays     on           default  ZOLVANE_SKILL_OVERLAYS     features.skill_overlays\n"
            "skill_exec_broker  off          default  ZOLVANE_SKILL_EXEC_BROKER  features.skill_exec_broker\n"
            "skill_runtime      on           default  ZOLVANE_SKILL_RUNTIME      features.skill_runtime\n"
            "auto_update        on (weekly)  pref     ZV_NO_AUTO_UPDATE          auto_update.schedule\n"
            "\nPreferences live in " +
                cfg +
                ".\nChange one with `zv config prefs set features.<name> true|false` (user scope); "
                "a set env var wins for that process.\nThe auto-update schedule is set with `zv "
                "update --schedule daily|weekly|off`.\n");
  // A bad preference does not fail the command; the warning goes to stderr and leaves the table on
  // stdout intact.
  EXPECT_EQ(r.err,
            "warning: features.skill_exec_broker is ignored: featureflags: "
            "features.skill_exec_broker must be true or false\n");
}

TEST(ZvFeatures, JSONEnvelope) {
  ScopedHome home;
  // One valid boolean, one value that is not a boolean, and one schedule that the environment
  // below overrides.
  WriteFile(home.zolvane_home() + "/config.yaml",
            "features:\n  skill_overlays: false\n  skill_runtime: nope\nauto_update:\n  schedule: daily\n");
  RunOptions opts;
  // With CI set, auto_update is reported as disabled with source env, although the file asks for a
  // daily schedule.
  opts.env["CI"] = "true";
  RunResult r = RunZv(home.home(), {"features", "list", "--json"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no warning lines with --json
  auto doc = zv::json::Decode(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  ASSERT_NE(doc.value().Get("kind"), nullptr) << r.out;
  EXPECT_EQ(doc.value().Get("kind")->as_string(), "features.list");
  EXPECT_EQ(doc.value().Get("data")->Get("config_path")->as_string(),
            home.zolvane_home() + "/config.yaml");
  // Rows are looked up by name, so this test does not depend on their order; the plain table test
  // covers that.
  struct Want {
    std::string name;
    bool enabled;
    std::string source;
  } wants[] = {
      {"skill_store", false, "default"}, {"skill_overlays", false, "pref"},
      {"skill_runtime", true, "default"}, {"auto_update", false, "env"},  // CI wins
  };
  for (const auto& w : wants) {
    const zv::json::Value* row = Row(doc.value(), w.name);
    ASSERT_NE(row, nullptr) << w.name;
    EXPECT_EQ(row->Get("enabled")->as_bool(), w.enabled) << w.name;
    EXPECT_EQ(row->Get("source")->as_string(), w.source) << w.name;
  }
  const zv::json::Value* rt = Row(doc.value(), "skill_runtime");
  // With --json the refusal is carried in the row itself, since stderr stays empty. The loop above
  // has already asserted that this row exists, and a failed ASSERT there leaves the test, so rt is
  // not null here.
  ASSERT_NE(rt->Get("pref_error"), nullptr);
  EXPECT_EQ(rt->Get("pref_error")->as_string(),
            "featureflags: features.skill_runtime must be true or false");
  const zv::json::Value* store = Row(doc.value(), "skill_store");
  ASSERT_NE(store->Get("scopes"), nullptr);
  EXPECT_FALSE(store->Get("scopes")->Get("global")->as_bool());
  // skill_store carries a scopes object and vendra must not have the key at all.
  EXPECT_EQ(Row(doc.value(), "vendra")->Get("scopes"), nullptr);
}

TEST(ZvFeatures, ProjectFileNeverSwitchesAFeature) {
  ScopedHome home;
  // The value is a proper boolean, unlike the quoted one in the table test, so only the file's
  // place in a project can be the reason it has no effect.
  WriteFile(home.home() + "/proj/.zolvane/config.yaml", "features:\n  skill_exec_broker: true\n");
  RunOptions opts;
  // Running inside the project is what puts its config file in reach; from elsewhere the test
  // would pass without proving anything.
  opts.cwd = home.home() + "/proj";
  RunResult r = RunZv(home.home(), {"features", "list", "--json"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = zv::json::Decode(r.out);
  ASSERT_TRUE(doc.ok());
  const zv::json::Value* row = Row(doc.value(), "skill_exec_broker");
  ASSERT_NE(row, nullptr);
  EXPECT_FALSE(row->Get("enabled")->as_bool());
  // The source matters as much as the state: default shows that the project's value was not taken
  // as a preference.
  EXPECT_EQ(row->Get("source")->as_string(), "default");
}

TEST(ZvFeatures, ListTakesNoArguments) {
  ScopedHome home;
  RunResult r = RunZv(home.home(), {"features", "list", "extra"});
  EXPECT_NE(r.exit_code, 0);
  // The message names the full command path, `zv features list`, so the extra word is refused by
  // the subcommand itself, and nothing of the table reaches stdout.
  EXPECT_NE(r.err.find("unknown command \"extra\" for \"zv features list\""), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace

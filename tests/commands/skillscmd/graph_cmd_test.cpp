#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json.h"
#include "commands/skillscmd/group_run.h"
#include "support/scoped_env.h"
#include "support/skillgraph_fixture.h"
#include "support/testenv.h"

namespace zv::skillscmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class GraphCmdTest : public ::testing::Test {
 protected:
  GraphCmdTest() {
    zv::testing::WriteGraphKits(kits());
    env_.Set("ZOLVANE_KITS_DIR", kits());
  }
  std::string kits() const { return home_.home() + "/kits"; }
  Ran Run(std::vector<std::string> words) {
    words.insert(words.begin(), "graph");
    return RunGroup(nullptr, std::move(words));
  }
  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
};

TEST_F(GraphCmdTest, JSONCarriesTheGraph) {
  Ran r = Run({"--json", "--heuristic"});
  ASSERT_EQ(r.exit, 0) << r.err;
  auto doc = json::Decode(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  EXPECT_EQ(doc->GetString("kind"), "skills.graph");
  const json::Value* data = doc->Get("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Get("nodes")->as_array().size(), 5u);
  std::vector<std::string> confidences;
  for (const auto& e : data->Get("edges")->as_array()) confidences.push_back(e.GetString("confidence"));
  for (const char* c : {"explicit", "derived", "heuristic"}) {
    EXPECT_THAT(confidences, ::testing::Contains(c)) << c;
  }
  std::vector<std::string> warnings;
  for (const auto& w : data->Get("warnings")->as_array()) warnings.push_back(w.as_string());
  EXPECT_THAT(warnings, ::testing::Contains("torvik/skills/build/SKILL.md: cannot resolve \"ship\""));
  EXPECT_THAT(warnings, ::testing::Contains("torvik/skills/build/SKILL.md:15: unparseable workflow position line"));
  // Every node lists the installable runtimes of the registry.
  const json::Value& first = data->Get("nodes")->as_array()[0];
  ASSERT_NE(first.Get("runtimeSupport"), nullptr);
  EXPECT_FALSE(first.Get("runtimeSupport")->as_array().empty());
}

TEST_F(GraphCmdTest, PlainListsEachNodesOutgoingEdges) {
  Ran r = Run({"--kit", "torvik"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Skill graph: 3 nodes, 5 edges\n"));
  EXPECT_THAT(r.out, HasSubstr("\ntorvik/build\n"
                               "  typically follows -> /zv:plan (derived)\n"
                               "  typically follows -> review (derived)\n"));
  EXPECT_THAT(r.out, HasSubstr("\ntorvik/plan\n  typically precedes -> build (explicit)\n"));
  EXPECT_THAT(r.out, HasSubstr("[!] Skill graph completed with 3 attention item(s).\n"));

  Ran lint = Run({"--kit", "velcana", "--skill", "lint"});
  ASSERT_EQ(lint.exit, 0);
  EXPECT_THAT(lint.out, HasSubstr("Skill graph: 1 nodes, 0 edges\n\nvelcana/lint\n  no outgoing workflow edges\n"));
}

TEST_F(GraphCmdTest, NoNodesPrintsOnlyThatLine) {
  std::filesystem::remove_all(kits());
  zv::testing::WriteFile(kits() + "/broken/kit.yaml", "name: [unclosed\n");
  Ran plain = Run({});
  ASSERT_EQ(plain.exit, 0) << plain.err;
  EXPECT_EQ(plain.out, "No skill graph nodes found.\n");
  Ran js = Run({"--json"});
  ASSERT_EQ(js.exit, 0);
  auto doc = json::Decode(js.out);
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->Get("data")->Get("warnings")->as_array().size(), 1u);
  EXPECT_THAT(doc->Get("data")->Get("warnings")->as_array()[0].as_string(), StartsWith("broken: load kit: "));
}

TEST_F(GraphCmdTest, AnUnusableKitsDirectoryFails) {
  env_.Set("ZOLVANE_KITS_DIR", home_.home() + "/no-such-kits");
  Ran plain = Run({});
  EXPECT_EQ(plain.exit, 1);
  EXPECT_THAT(plain.message, StartsWith("skills graph: kitsource: "));
  Ran js = Run({"--json"});
  EXPECT_EQ(js.exit, 1);
  EXPECT_EQ(js.out, "");
  EXPECT_THAT(js.err, HasSubstr("skills graph: kitsource: "));
}

TEST_F(GraphCmdTest, RefusesPositionalArguments) {
  Ran r = Run({"extra"});
  EXPECT_NE(r.exit, 0);
}

}  // namespace
}  // namespace zv::skillscmd

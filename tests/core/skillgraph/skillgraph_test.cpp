/*
 * Builds skill graphs from small kits written under a temporary home and checks their nodes,
 * edges, warnings and JSON form. The fixture writes the kits before the test body starts, and a
 * test may add further kits before it calls Built, which reads the directory and runs Build with
 * the options under test. Nodes, edges and warnings are compared as ordered lists, so these tests
 * pin the order of the output as well as its content. The name helpers and the error for kits that
 * cannot be listed are tested without the fixture.
 */
#include "core/skillgraph/skillgraph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/json/json.h"
#include "support/skillgraph_fixture.h"
#include "support/testenv.h"

namespace zv::skillgraph {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test its own home with a fresh set of kits, so kits that one test adds do not reach
// another.
class SkillGraphTest : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so home_ already exists when kits() asks it for
  // the path.
  SkillGraphTest() { zv::testing::WriteGraphKits(kits()); }
  std::string kits() const { return home_.home() + "/kits"; }
  // It returns a value and so cannot use the ASSERT macros, which need a void function. If Build
  // fails, the failure is recorded and the test goes on with an empty Graph.
  Graph Built(Options opts) {
    auto source = kitsource::NewLocalFS(kits());
    EXPECT_TRUE(source.ok()) << source.error().Message();
    auto g = Build(ctx::Context::Background(), **source, opts);
    EXPECT_TRUE(g.ok()) << g.error().Message();
    return g.ok() ? std::move(g).value() : Graph{};
  }
  static std::vector<std::string> NodeIDs(const Graph& g) {
    std::vector<std::string> out;
    for (const auto& n : g.Nodes) out.push_back(n.ID);
    return out;
  }
  static std::vector<std::string> EdgeIDs(const Graph& g) {
    std::vector<std::string> out;
    for (const auto& e : g.Edges) out.push_back(e.ID);
    return out;
  }
  // The pointer leads into g and is good only as long as g lives unchanged. A null result means
  // there is no such edge, so tests check for that before they read fields.
  static const Edge* EdgeOf(const Graph& g, const std::string& id) {
    for (const auto& e : g.Edges)
      if (e.ID == id) return &e;
    return nullptr;
  }
  zv::testing::ScopedHome home_;
};

TEST_F(SkillGraphTest, NodesEdgesAndWarningsOfThreeKits) {
  Options opts;
  opts.RuntimeSupport = {"claude-code", "codex"};
  Graph g = Built(opts);
  // The ghost kit also exports "missing", but its SKILL.md cannot be read, so it shows up as a
  // warning and not as a node.
  EXPECT_THAT(NodeIDs(g), ElementsAre("ghost/shared", "torvik/build", "torvik/plan", "torvik/review", "velcana/lint"));
  // An edge ID is the source, the kind and the target joined by "--". The list is sorted by that
  // ID.
  EXPECT_THAT(EdgeIDs(g), ElementsAre("torvik/build--typically_follows--torvik/plan",
                                      "torvik/build--typically_follows--torvik/review",
                                      "torvik/plan--typically_precedes--torvik/build",
                                      "torvik/review--typically_precedes--torvik/build",
                                      "torvik/review--typically_precedes--torvik/plan"));
  // The front matter and the body name the same pair: one edge, the
  // stronger evidence.
  const Edge* precedes = EdgeOf(g, "torvik/plan--typically_precedes--torvik/build");
  ASSERT_NE(precedes, nullptr);
  EXPECT_EQ(precedes->Confidence, "explicit");
  EXPECT_EQ(precedes->Evidence, "metadata.workflow.precedes: build");
  // A remark in parentheses and a full stop do not stop the target from
  // resolving; the evidence keeps them.
  const Edge* follows = EdgeOf(g, "torvik/build--typically_follows--torvik/plan");
  ASSERT_NE(follows, nullptr);
  EXPECT_EQ(follows->Confidence, "derived");
  EXPECT_EQ(follows->Evidence, "Workflow Position follows: /zv:plan (after planning).");

  ASSERT_EQ(g.Warnings.size(), 5u) << ::testing::PrintToString(g.Warnings);
  // The text after this prefix is the reason the read failed, so the check leaves it open.
  EXPECT_THAT(g.Warnings[0], StartsWith("ghost/missing: read skills/missing/SKILL.md: "));
  EXPECT_EQ(g.Warnings[1], "torvik/skills/build/SKILL.md: cannot resolve \"ship\"");
  EXPECT_EQ(g.Warnings[2], "torvik/skills/build/SKILL.md:15: unparseable workflow position line");
  // Targets only another kit exports resolve nowhere.
  EXPECT_EQ(g.Warnings[3], "torvik/skills/review/SKILL.md: cannot resolve \"lint\"");
  EXPECT_EQ(g.Warnings[4], "velcana/skills/lint/SKILL.md: cannot resolve \"plan\"");
  EXPECT_EQ(g.SchemaVersion, 1);
}

TEST_F(SkillGraphTest, NodeFieldsAndTheirJSON) {
  Options opts;
  opts.RuntimeSupport = {"claude-code"};
  Graph g = Built(opts);
  // A missing ID would make operator[] insert an empty Node, so it shows up as a wrong field and
  // not as a crash. References into a std::map stay valid while the later lookups insert.
  std::map<std::string, Node> byID;
  for (const auto& n : g.Nodes) byID[n.ID] = n;
  const Node& plan = byID["torvik/plan"];
  // The name keeps the written "/zv:" form, while the ID uses just the slug "plan".
  EXPECT_EQ(plan.Name, "/zv:plan");
  EXPECT_EQ(plan.Category, "planning");
  EXPECT_THAT(plan.Tags, ElementsAre("planning", "design", "scope"));
  EXPECT_EQ(plan.SourcePath, "torvik/skills/plan/SKILL.md");
  EXPECT_THAT(plan.RuntimeSupport, ElementsAre("claude-code"));
  // Read from the base kit, reported under the kit that exports it.
  EXPECT_EQ(byID["ghost/shared"].Description, "Shared by the base kit");
  EXPECT_EQ(byID["ghost/shared"].SourcePath, "ghost/skills/shared/SKILL.md");

  // No front matter: the export name, tags as [], no description or
  // category members.
  json::Value review = ToJSON(byID["torvik/review"]);
  EXPECT_EQ(review.GetString("name"), "review");
  ASSERT_NE(review.Get("tags"), nullptr);
  EXPECT_TRUE(review.Get("tags")->is_array());
  EXPECT_TRUE(review.Get("tags")->as_array().empty());
  EXPECT_EQ(review.Get("description"), nullptr);
  EXPECT_EQ(review.Get("category"), nullptr);

  // A default Graph has never been through Build, yet its lists still encode as [] and its schema
  // version as 1.
  json::Value doc = ToJSON(Graph{});
  for (const char* member : {"nodes", "edges", "warnings"}) {
    ASSERT_NE(doc.Get(member), nullptr) << member;
    EXPECT_TRUE(doc.Get(member)->is_array()) << member;
  }
  EXPECT_EQ(json::Encode(*doc.Get("schemaVersion")), "1");
}

TEST_F(SkillGraphTest, HeuristicAddsCoMentions) {
  Options opts;
  opts.Heuristic = true;
  Graph g = Built(opts);
  std::vector<std::string> related;
  for (const auto& e : g.Edges)
    if (e.Kind == "related") related.push_back(e.ID + " " + e.Evidence);
  // The edge runs from the skill that mentions to the one mentioned, and the evidence names the
  // target. Review mentions plan but not the reverse, so there is one edge between them, not two.
  EXPECT_THAT(related, ElementsAre("torvik/build--related--torvik/plan /zv: co-mention: plan",
                                   "torvik/build--related--torvik/review /zv: co-mention: review",
                                   "torvik/plan--related--torvik/build /zv: co-mention: build",
                                   "torvik/review--related--torvik/build /zv: co-mention: build",
                                   "torvik/review--related--torvik/plan /zv: co-mention: plan"));
  // "path/zv-lint" is a path, not an invocation: nothing tried to resolve it.
  EXPECT_THAT(g.Warnings, ::testing::Not(::testing::Contains(::testing::HasSubstr("build/SKILL.md: cannot resolve \"lint\""))));
  EXPECT_THAT(g.Warnings, ::testing::Contains("torvik/skills/review/SKILL.md: cannot resolve \"lint\""));
  // Mentioned and stated: both edges stand.
  EXPECT_NE(EdgeOf(g, "torvik/review--typically_precedes--torvik/build"), nullptr);
}

TEST_F(SkillGraphTest, Filters) {
  struct Case {
    std::string name;
    Options opts;
    std::vector<std::string> nodes;
    size_t edges;
    std::vector<std::string> warnings;  // empty: not checked
  };
  // Leaves Heuristic and RuntimeSupport at their defaults, so "related" edges do not arise in this
  // table.
  auto opt = [](std::string kit, std::string skill, std::vector<std::string> kinds) {
    Options o;
    o.Kit = std::move(kit);
    o.Skill = std::move(skill);
    o.Kinds = std::move(kinds);
    return o;
  };
  const std::vector<std::string> all{"ghost/shared", "torvik/build", "torvik/plan", "torvik/review", "velcana/lint"};
  const std::vector<std::string> torvik{"torvik/build", "torvik/plan", "torvik/review"};
  // The connected part is found without regard to direction and after the kinds are filtered. From
  // torvik/plan with typically_follows alone, build is reached against its edge to plan, then
  // review through build's other edge: three nodes, two edges. Filtering kinds without a skill
  // drops edges but keeps all nodes, and a blank kind in the list is ignored.
  const std::vector<Case> cases{
      {"one kit", opt("velcana", "", {}), {"velcana/lint"}, 0,
       {"velcana/skills/lint/SKILL.md: cannot resolve \"plan\""}},
      {"full id selects its connected part", opt("", "torvik/review", {}), torvik, 5, {}},
      {"name behind /zv:", opt("", "/zv:plan", {}), torvik, 5, {}},
      {"isolated node", opt("", "lint", {}), {"velcana/lint"}, 0, {}},
      {"part over kept kinds only", opt("", "torvik/plan", {"typically_follows"}), {"torvik/build", "torvik/plan", "torvik/review"}, 2, {}},
      {"related without heuristic", opt("", "", {"related"}), all, 0, {}},
      {"two kinds", opt("", "", {"typically_follows", "", "related"}), all, 2, {}},
      {"a comma is part of the kind", opt("", "", {"typically_follows,related"}), all, 0, {}},
  };
  for (const Case& c : cases) {
    Graph g = Built(c.opts);
    EXPECT_EQ(NodeIDs(g), c.nodes) << c.name;
    EXPECT_EQ(g.Edges.size(), c.edges) << c.name;
    if (!c.warnings.empty()) {
      EXPECT_EQ(g.Warnings, c.warnings) << c.name;
    }
  }
  // A kit filter that selects nothing gives an empty graph without a word, unlike an unknown
  // skill, which warns and keeps everything.
  for (const std::string kit : {"core", "nope"}) {
    Graph g = Built(opt(kit, "", {}));
    EXPECT_TRUE(g.Nodes.empty()) << kit;
    EXPECT_TRUE(g.Warnings.empty()) << kit;
  }
}

TEST_F(SkillGraphTest, UnknownSkillKeepsTheWholeGraphAndSaysSo) {
  // The values go in by position: kit first, then skill, kinds and the heuristic switch.
  Graph g = Built(Options{"", "nothing-like-it", {}, false, {}});
  EXPECT_EQ(g.Nodes.size(), 5u);
  EXPECT_EQ(g.Edges.size(), 5u);
  EXPECT_THAT(g.Warnings, ::testing::Contains("skill graph: no skill matches \"nothing-like-it\"; showing the whole graph"));
}

TEST_F(SkillGraphTest, SeveralMatchesPickTheSmallestID) {
  // Two kits export a skill of the same name: the answer does not hang on
  // which kit was loaded first.
  zv::testing::WriteFile(kits() + "/alpha/kit.yaml",
                         "name: alpha\nversion: \"1.0.0\"\ndescription: a\nexports:\n  skills:\n    - {name: lint, path: skills/lint}\n");
  zv::testing::WriteFile(kits() + "/alpha/skills/lint/SKILL.md", "# lint\n");
  Graph g = Built(Options{"", "lint", {}, false, {}});
  // Both alpha/lint and velcana/lint answer to "lint"; "alpha/lint" sorts first and has no edges,
  // so it stands alone.
  EXPECT_THAT(NodeIDs(g), ElementsAre("alpha/lint"));
}

TEST_F(SkillGraphTest, KitsThatDoNotLoadAreWarnings) {
  zv::testing::WriteFile(kits() + "/broken/kit.yaml", "name: [unclosed\n");
  // Filtering on the broken kit keeps the other kits' warnings out, so the count can be exact.
  Graph g = Built(Options{"broken", "", {}, false, {}});
  EXPECT_TRUE(g.Nodes.empty());
  ASSERT_EQ(g.Warnings.size(), 1u);
  EXPECT_THAT(g.Warnings[0], StartsWith("broken: load kit: "));
}

TEST(SkillGraphNames, InvocationSlugAndTargets) {
  // A "zv" prefix goes only when a name follows it, so "zv" alone stays as it is. The fallback
  // serves input that is empty or blank.
  const std::vector<std::pair<std::string, std::string>> slugs{
      {"/zv:plan", "plan"}, {"zv:plan", "plan"}, {"zv-plan", "plan"}, {"ZV-Plan", "plan"},
      {"  Review  ", "review"}, {"zv", "zv"}, {"", "fallback"}, {"/zv", "zv"}, {"   ", "fallback"},
  };
  for (const auto& [in, want] : slugs) {
    EXPECT_EQ(InvocationSlug(in, "fallback"), want) << in;
  }
  // The remark in parentheses, the punctuation and the Markdown marks are stripped before the slug
  // is taken: "`/zv:plan` (after planning)." ends as "plan". An empty result means the text is no
  // single skill name, as with two words or a slash.
  const std::vector<std::pair<std::string, std::string>> targets{
      {"`/zv:plan` (after planning).", "plan"}, {"**Build**,", "build"}, {"[zv-lint]", "lint"},
      {"two words", ""}, {"kit/skill", ""}, {"()", ""}, {"  ship ", "ship"},
  };
  for (const auto& [in, want] : targets) {
    EXPECT_EQ(NormalizeTarget(in), want) << in;
  }
}

// A kit that does not load costs one warning, but without the list of kits there is nothing to
// build, so the whole call fails. The stub's error text must come through behind the prefix that
// says which step failed.
TEST(SkillGraphSource, UnlistableKitsFail) {
  class failing : public kitsource::Source {
   public:
    Result<bool> Exists(const ctx::Context&, const kitsource::KitID&, std::string_view) const override { return false; }
    Result<std::vector<kitsource::KitID>> List(const ctx::Context&) const override {
      return Error::New("disk gone");
    }
    Result<std::string> Read(const ctx::Context&, const kitsource::KitID&, std::string_view) const override {
      return Error::New("disk gone");
    }
  };
  auto g = Build(ctx::Context::Background(), failing{}, {});
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().Message(), "skill graph: list kits: disk gone");
}

}  // namespace
}  // namespace zv::skillgraph

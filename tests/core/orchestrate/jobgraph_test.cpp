#include "core/orchestrate/jobgraph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::orchestrate {
namespace {

JobSpec Job(std::string id, std::vector<std::string> deps = {}) {
  JobSpec j;
  j.Id = std::move(id);
  j.Command = "true";
  j.DependsOn = std::move(deps);
  return j;
}

JobGraph Chain(size_t n) {
  JobGraph g;
  for (size_t i = 0; i < n; ++i) {
    g.Jobs.push_back(i == 0 ? Job("j0") : Job("j" + std::to_string(i), {"j" + std::to_string(i - 1)}));
  }
  return g;
}

struct Case {
  const char* name;
  JobGraph graph;
  std::string message;  // empty: valid
};

TEST(JobGraphValidate, RefusalsAndBounds) {
  std::vector<Case> cases;
  cases.push_back({"no jobs", JobGraph{}, "orchestrate: job graph has no jobs"});
  {
    JobGraph g = Chain(1024);
    g.Concurrency = 1024;
    cases.push_back({"1024 jobs and concurrency 1024", g, ""});
  }
  cases.push_back({"1025 jobs", Chain(1025), "orchestrate: graph exceeds job/concurrency limits"});
  for (int64_t c : {int64_t{1025}, int64_t{-1}}) {
    JobGraph g = Chain(2);
    g.Concurrency = c;
    cases.push_back({"concurrency out of range", g, "orchestrate: graph exceeds job/concurrency limits"});
  }
  for (std::string id : {std::string(65, 'a'), std::string("_a"), std::string("-a"),
                         std::string("a\n"), std::string()}) {
    cases.push_back({"bad id", JobGraph{{Job(id)}, 0}, "orchestrate: job has unsafe or empty id"});
  }
  cases.push_back({"64-char id", JobGraph{{Job(std::string(64, 'a'))}, 0}, ""});
  cases.push_back({"duplicate", JobGraph{{Job("a"), Job("a")}, 0}, "orchestrate: duplicate job id \"a\""});
  {
    JobSpec j = Job("a");
    j.AttemptId = "-x";
    cases.push_back({"attempt id", JobGraph{{j}, 0}, "orchestrate: unsafe attempt id"});
  }
  auto controls = [&](int64_t t, int64_t m, const char* msg) {
    JobSpec j = Job("a");
    j.TimeoutMs = t;
    j.MaxOutputBytes = m;
    cases.push_back({"controls", JobGraph{{j}, 0}, msg});
  };
  controls(604800000, 67108864, "");
  controls(604800001, 0, "orchestrate: invalid job controls");
  controls(0, 67108865, "orchestrate: invalid job controls");
  controls(-1, 0, "orchestrate: invalid job controls");
  controls(0, -1, "orchestrate: invalid job controls");
  auto label = [&](std::string v, const char* msg) {
    JobSpec j = Job("a");
    j.ModelFamily = std::move(v);
    cases.push_back({"label", JobGraph{{j}, 0}, msg});
  };
  label(std::string(128, 'x'), "");
  label(std::string(129, 'x'), "orchestrate: invalid observation label");
  label("a\rb", "orchestrate: invalid observation label");
  label(std::string("a\0b", 3), "orchestrate: invalid observation label");
  {
    // Every per-job check runs before any dependency is resolved.
    JobSpec empty = Job("b");
    empty.Command.clear();
    cases.push_back({"empty command before unknown dep", JobGraph{{Job("a", {"ghost"}), empty}, 0},
                     "orchestrate: job \"b\" has empty command"});
  }
  cases.push_back({"unknown dep", JobGraph{{Job("a", {"ghost"})}, 0},
                   "orchestrate: job \"a\" depends on unknown job \"ghost\""});
  cases.push_back({"self", JobGraph{{Job("a", {"a"})}, 0}, "orchestrate: dependency cycle at a"});
  for (const auto& c : cases) {
    Error err = Validate(c.graph);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.message) << c.name;
    }
  }
}

TEST(JobGraphValidate, MutualDependencyNamesOneOfTheCycle) {
  Error err = Validate(JobGraph{{Job("a", {"b"}), Job("b", {"a"}), Job("c")}, 0});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message() == "orchestrate: dependency cycle at a" ||
              err.Message() == "orchestrate: dependency cycle at b")
      << err.Message();
}

// A layered graph has exponentially many paths; the walk must visit each
// job once, so this finishes at once instead of never.
TEST(JobGraphValidate, ManyPathsAreWalkedOnce) {
  JobGraph g;
  for (int layer = 0; layer < 200; ++layer) {
    for (int k = 0; k < 4; ++k) {
      std::vector<std::string> deps;
      if (layer > 0) {
        for (int p = 0; p < 4; ++p) deps.push_back("l" + std::to_string(layer - 1) + "_" + std::to_string(p));
      }
      g.Jobs.push_back(Job("l" + std::to_string(layer) + "_" + std::to_string(k), deps));
    }
  }
  EXPECT_FALSE(Validate(g));
}

TEST(JobGraphDigest, CanonicalFormIgnoresListingOrder) {
  JobSpec a = Job("a");
  a.Args = {"x", "y"};
  a.Env = {"B=2", "A=1"};
  a.TimeoutMs = 5;
  JobSpec b = Job("b", {"a", "a"});
  JobGraph g1{{a, b}, 0};
  EXPECT_EQ(CanonicalText(g1),
            R"({"jobs":[{"id":"a","command":"true","args":["x","y"],"env":["A=1","B=2"],"timeout_ms":5},)"
            R"({"id":"b","command":"true","depends_on":["a","a"]}]})");
  JobSpec a2 = a;
  a2.Env = {"A=1", "B=2"};
  EXPECT_EQ(Digest(JobGraph{{b, a2}, 0}), Digest(g1));
  JobSpec a3 = a;
  a3.Args = {"y", "x"};
  EXPECT_NE(Digest(JobGraph{{a3, b}, 0}), Digest(g1));
  EXPECT_NE(Digest(JobGraph{{a, b}, 2}), Digest(g1));
  EXPECT_EQ(Digest(g1).size(), 64u);
  // Strings escape the characters a browser would read as markup.
  JobSpec m = Job("m");
  m.Command = "<&>\xe2\x80\xa8";
  EXPECT_EQ(CanonicalText(JobGraph{{m}, 0}),
            R"({"jobs":[{"id":"m","command":"\u003c\u0026\u003e\u2028"}]})");
}

}  // namespace
}  // namespace zv::orchestrate

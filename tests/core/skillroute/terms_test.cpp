#include "core/skillroute/terms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::skillroute {
namespace {

using Strings = std::vector<std::string>;

TEST(TermsTest, TokenizeAndStem) {
  struct Case {
    std::string text;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"testing string queries failed tests", {"test", "str", "query", "fail", "test"}},
      {"bring ties class bus", {"bring", "ties", "class", "bus"}},
      {"used uses", {"use"}},
      {"", {}},
      {"a I the of x y z", {}},
      {"caf\u00e9s na\u00efve r\u00e9sum\u00e9", {"caf", "na", "ve", "sum"}},
      {"Code-Review v2", {"code", "review", "v2"}},
      {"why", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Terms(c.text), c.want) << c.text;
}

TEST(TermsTest, WeightsAndScores) {
  // One document holding the only query term in its name and its
  // description: N is 1, the weight 100, the raw score and score 200.
  LexicalIndex one({{"@local/lint", "lint", ""}});
  EXPECT_EQ(one.Weight("lint"), 100);
  std::vector<ScoredDocument> r = one.Rank("lint");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Score, 200);
  EXPECT_EQ(r[0].Matched, Strings{"lint"});

  // A term in one document of ten weighs 400; one in all weighs 100.
  std::vector<IndexInput> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"@local/s" + std::to_string(i), "common", ""});
  ten[3].Description = "common rare";
  LexicalIndex idx(ten);
  EXPECT_EQ(idx.Weight("rare"), 400);
  EXPECT_EQ(idx.Weight("common"), 100);
  // 21 terms over 10 documents: an average length of 3, rounded up. The
  // document of three terms keeps its raw score; shorter ones gain.
  std::vector<ScoredDocument> ranked = idx.Rank("rare common");
  EXPECT_EQ(ranked[0].Identity, "@local/s3");
  EXPECT_EQ(idx.AverageLength(), 3);
  EXPECT_EQ(ranked[0].Score, 500 * 2 * 3 / (3 + 3));
  EXPECT_EQ(ranked[1].Score, 100 * 2 * 3 / (2 + 3));
  // Equal scores are ordered by identity.
  EXPECT_EQ(ranked[1].Identity, "@local/s0");
  EXPECT_EQ(ranked[2].Identity, "@local/s1");

  EXPECT_EQ(LexicalIndex({}).AverageLength(), 0);
}

TEST(TermsTest, SynonymRules) {
  LexicalIndex idx({{"@local/a", "diagnose fail error design polish ui page", ""}});
  struct Case {
    std::string intent;
    Strings matched;
  };
  const std::vector<Case> cases = {
      {"why", {"diagnose"}},
      {"it crashed", {"error", "fail"}},
      {"ugly", {}},
      {"ugly page", {"design", "page", "polish", "ui"}},
      {"ugly design page", {"design", "page", "polish", "ui"}},
      {"the of", {}},
  };
  for (const Case& c : cases) {
    std::vector<ScoredDocument> r = idx.Rank(c.intent);
    EXPECT_EQ(r[0].Matched, c.matched) << c.intent;
    EXPECT_EQ(r[0].Score == 0, c.matched.empty()) << c.intent;
  }
  // An intent already holding design gains only polish and ui: design counts
  // once, as a query term.
  LexicalIndex d({{"@local/a", "design", ""}, {"@local/b", "other", ""}});
  EXPECT_EQ(d.Rank("ugly design page")[0].Score, d.Rank("design")[0].Score);
}

}  // namespace
}  // namespace zv::skillroute

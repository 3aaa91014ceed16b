/*
 * Checks what the time-window queries of an analytics store count, using a store in a temporary
 * home. The fixture enables the store, a test publishes one generation of hand-made facts, and a
 * handle opened for reading answers the queries. The queries follow different rules: the provider
 * total takes one value per source, the model lanes add up, and the range query returns single
 * facts. Enabling comes first, since publishing and reading both expect the store to report ready.
 */
#include <gtest/gtest.h>

#include "insight/analyticsstore/database.h"
#include "support/testenv.h"

namespace zv::analyticsstore {
namespace {

ctx::Context Bg() { return ctx::Context::Background(); }
using std::chrono::milliseconds;

std::string B(char c) { return std::string(32, c); }
// The product is 64-bit nanoseconds, so seconds up to about 9.2 billion fit; the tests stay below
// 10000.
Time At(int64_t s) { return FromUnixNano(s * 1'000'000'000); }

// A source of 0 leaves SourceHMAC at its default, which gives a fact that belongs to no session.
// The calls below pass identities 1 to 13 so that no two facts share an Identity.
Fact Usage(char source, std::string metric, std::string dim, std::string bucket, int64_t value,
           int64_t at, char identity) {
  Fact f;
  f.Kind = "usage";
  f.Metric = std::move(metric);
  f.Dimension = std::move(dim);
  f.Bucket = std::move(bucket);
  f.Runtime = "claude-code";
  f.Identity = B(identity);
  if (source != 0) f.SourceHMAC = B(source);
  f.Value = value;
  f.Occurred = At(at);
  return f;
}

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetIntegrityMemo();
    z_ = home_.zolvane_home();
    ASSERT_EQ(StateText(EnableStore(Bg(), z_, milliseconds(100), std::nullopt).state), "ready");
  }
  // A failing ASSERT leaves only this helper, so the calling test would still go on to its
  // queries.
  void Publish(std::vector<Fact> facts) {
    Generation g;
    g.SourceConfigDigest = B('d');
    g.PublishedAt = At(5000);
    g.Complete = true;
    g.Facts = std::move(facts);
    g.RootManifests.push_back({"claude-projects", B('r'), B('m'), "present"});
    Verdict v = PublishGeneration(Bg(), z_, milliseconds(100), g);
    ASSERT_EQ(StateText(v.state), "ready") << v.err.Message();
  }
  // ASSERT macros need a function returning void, hence EXPECT here.
  std::unique_ptr<Store> Read() {
    OpenResult r = OpenRead(Bg(), z_, milliseconds(100));
    EXPECT_EQ(StateText(r.state), "ready") << r.err.Message();
    return std::move(r.store);
  }
  zv::testing::ScopedHome home_;
  std::string z_;
};

// An enabled store with nothing published still opens as ready, and its queries give 0 or empty
// lists.
TEST_F(Windows, NoGenerationMeansNothing) {
  auto s = Read();
  EXPECT_EQ(*s->SumFactValuesSince(Bg(), "usage", "tokens", "provider", "anthropic", At(0)), 0);
  EXPECT_TRUE(s->SumUsageLanesByModelSince(Bg(), "anthropic", At(0))->empty());
  EXPECT_TRUE(s->UsageFactsBetween(Bg(), At(0), At(9999))->empty());
}

TEST_F(Windows, HandCountedWindows) {
  Publish({
      // Session a: two provider facts in the window (1000, 1500), one model
      // with all lanes, one with cache reads only.
      Usage('a', "tokens", "provider", "anthropic", 1000, 100, 1),
      Usage('a', "tokens", "provider", "anthropic", 1500, 200, 2),
      Usage('a', "input_tokens", "model", "claude-opus", 10, 100, 3),
      Usage('a', "output_tokens", "model", "claude-opus", 20, 150, 4),
      Usage('a', "input_tokens", "model", "claude-opus", 5, 200, 5),
      Usage('a', "cache_read_tokens", "model", "claude-haiku", 7, 200, 6),
      // Session b: exactly at the window's start.
      Usage('b', "tokens", "provider", "anthropic", 1000, 100, 7),
      Usage('b', "cache_write_tokens", "model", "claude-opus", 3, 100, 8),
      // Session c: in the window, its model facts before it.
      Usage('c', "tokens", "provider", "anthropic", 400, 120, 9),
      Usage('c', "input_tokens", "model", "claude-sonnet", 99, 50, 10),
      // Without a source: counted alone, selects no session.
      Usage(0, "tokens", "provider", "anthropic", 300, 150, 11),
      // Before the window, and another provider.
      Usage('e', "tokens", "provider", "anthropic", 5000, 99, 12),
      Usage('f', "tokens", "provider", "openai", 8000, 150, 13),
  });
  auto s = Read();
  // Source a counts once, with 1500 and not 1000 + 1500, as a session's token facts are readings
  // of one total. With b 1000, c 400 and the sourceless 300 this makes 3200. The fact at 99 falls
  // just outside, while those at exactly 100 count.
  EXPECT_EQ(*s->SumFactValuesSince(Bg(), "usage", "tokens", "provider", "anthropic", At(100)),
            1500 + 1000 + 400 + 300);
  EXPECT_EQ(*s->SumFactValuesSince(Bg(), "usage", "tokens", "provider", "anthropic", At(201)), 0);

  // Lanes are added up per model: opus input is 10 + 5 = 15, output 20, cache write 3 from session
  // b. Sonnet's fact at 50 lies before the window, so that model gets no row. Rows come in name
  // order.
  auto lanes = s->SumUsageLanesByModelSince(Bg(), "anthropic", At(100));
  ASSERT_TRUE(lanes.ok()) << lanes.error().Message();
  ASSERT_EQ(lanes->size(), 2u);
  EXPECT_EQ((*lanes)[0], (ModelLanes{"claude-haiku", 0, 0, 0, 7}));
  EXPECT_EQ((*lanes)[1], (ModelLanes{"claude-opus", 15, 20, 3, 0}));

  // The start is included and the end is not: a's three facts at 200 drop out, leaving those at
  // 100, 100 and 150.
  auto facts = s->UsageFactsBetween(Bg(), At(100), At(200));
  ASSERT_TRUE(facts.ok()) << facts.error().Message();
  // a: provider 1000 and three model facts before 200; b: two; c: one in range.
  size_t a = 0;
  for (const UsageFact& f : *facts) a += f.Source == B('a');
  EXPECT_EQ(a, 3u);
  // In order: a 3, b 2, c 1 and the openai session 1. The sourceless fact at 150 is in range but
  // left out.
  EXPECT_EQ(facts->size(), 3u + 2u + 1u + 1u);
  for (const UsageFact& f : *facts) EXPECT_NE(f.Source, std::string());
}

}  // namespace
}  // namespace zv::analyticsstore

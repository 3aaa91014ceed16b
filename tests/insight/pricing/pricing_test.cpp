#include "insight/pricing/pricing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zv::pricing {
namespace {

std::string TableText(const std::string& provider, const std::string& as_of,
                      const std::string& models, const std::string& extra = "") {
  return fmt::format(R"({{"provider": "{}", "as_of": "{}", "currency": "USD"{}, "models": {}}})",
                     provider, as_of, extra, models);
}

const std::string kOne =
    R"({"m": {"input_per_million": 1, "output_per_million": 2, "cache_read_per_million": 0.5, "cache_write_per_million": 0}})";

TEST(Pricing, CompiledTablesLoadAndPriceVariantNames) {
  auto cat = Default();
  ASSERT_TRUE(cat.ok()) << cat.error().Message();
  const Table* claude = (*cat)->Find("claude");
  const Table* codex = (*cat)->Find("codex");
  ASSERT_TRUE(claude && codex);
  EXPECT_EQ(claude->AsOf, "2026-09-23");
  EXPECT_EQ((*cat)->Find("cursor"), nullptr);
  for (const char* name : {"Claude-Opus-4-6[1m]", "claude-opus-4-6@20260101", "claude-opus-4-6-20260105",
                           " claude-opus-4-6 "}) {
    const ModelPrice* p = claude->Price(name);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(p->InputPerMillion, 5) << name;
  }
  // The bracket goes first, then the version: a bracket before the version
  // tag stays.
  EXPECT_EQ(NormalizeModel("claude-opus-4-6@v2[1m]"), "claude-opus-4-6");
  EXPECT_EQ(NormalizeModel("claude-opus-4-6[1m]@v2"), "claude-opus-4-6[1m]");
  EXPECT_EQ(codex->Price("gpt-5.4-mini"), codex->Price("gpt-5-4-mini"));
  ASSERT_NE(codex->Price("gpt-5.6-sol"), nullptr);
  EXPECT_EQ(codex->Price("gpt-5.6-sol")->OutputPerMillion, 20);
}

TEST(Pricing, EstimatesRoundToWholeMillionthsAndNameWhatIsUnpriced) {
  const Table* claude = (*Default())->Find("claude");
  const Table* codex = (*Default())->Find("codex");
  EXPECT_EQ(claude->Estimate({{"claude-haiku-4-5", {0, 1000000, 0, 0}}}),
            std::make_pair(5.0, true));
  EXPECT_EQ(codex->Estimate({{"gpt-5.4-mini", {0, 0, 7, 0}}}), std::make_pair(0.000001, true));
  EXPECT_EQ(codex->Estimate({{"gpt-5.4-mini", {0, 0, 6, 0}}}), std::make_pair(0.0, true));
  // Rows without tokens are ignored, priced or not.
  std::vector<ModelTokens> rows = {{"mystery", {}}, {"claude-haiku-4-5", {1000000, 0, 0, 0}}};
  EXPECT_EQ(claude->Estimate(rows), std::make_pair(1.0, true));
  EXPECT_TRUE(claude->UnpricedModels(rows).empty());
  rows.push_back({" Mystery-2 ", {1, 0, 0, 0}});
  rows.push_back({" Mystery-2 ", {0, 1, 0, 0}});
  EXPECT_EQ(claude->Estimate(rows), std::make_pair(0.0, false));
  EXPECT_EQ(claude->UnpricedModels(rows), (std::vector<std::string>{"Mystery-2", "Mystery-2"}));
  EXPECT_EQ(claude->Estimate({}), std::make_pair(0.0, true));
}

TEST(Pricing, TableFilesAreCheckedStrictly) {
  const std::string good = TableText("claude", "2026-09-23", kOne);
  ASSERT_TRUE(Parse("claude-2026-09-23.json", good + "\n  ").ok());
  struct Case {
    std::string name, text, message;
  };
  const Case cases[] = {
      {"claude-2026-09-23.json", good + " {}",
       "pricing: claude-2026-09-23.json: trailing data after the table"},
      {"claude-2026-09-23.json", TableText("claude", "2026-09-23", kOne, R"(, "extra": 1)"),
       "pricing: claude-2026-09-23.json: json: unknown field \"extra\""},
      {"Claude-2026-09-23.json", TableText("Claude", "2026-09-23", kOne),
       "pricing: Claude-2026-09-23.json: provider \"Claude\" must be a lowercase id"},
      {"claude-2026-02-30.json", TableText("claude", "2026-02-30", kOne),
       "pricing: claude-2026-02-30.json: as_of \"2026-02-30\" must be a YYYY-MM-DD date"},
      {"claude-2026-01-01.json", good,
       "pricing: claude-2026-01-01.json: file name must be claude-2026-09-23.json"},
      {"claude-2026-09-23.json",
       R"({"provider": "claude", "as_of": "2026-09-23", "currency": "usd", "models": {}})",
       "pricing: claude-2026-09-23.json: currency \"usd\" is not USD"},
      {"claude-2026-09-23.json", TableText("claude", "2026-09-23", "{}"),
       "pricing: claude-2026-09-23.json: models must list at least one model"},
      {"claude-2026-09-23.json",
       TableText("claude", "2026-09-23",
                 R"({"gpt-5.4": {"input_per_million": 1, "output_per_million": 1, "cache_read_per_million": 1, "cache_write_per_million": 1}, "gpt-5-4": {"input_per_million": 1, "output_per_million": 1, "cache_read_per_million": 1, "cache_write_per_million": 1}})"),
       "pricing: claude-2026-09-23.json: model \"gpt-5-4\" duplicates another entry once "
       "normalized"},
      {"claude-2026-09-23.json",
       TableText("claude", "2026-09-23",
                 R"({"m": {"input_per_million": -1, "output_per_million": 1, "cache_read_per_million": 1, "cache_write_per_million": 1}})"),
       "pricing: claude-2026-09-23.json: model \"m\": input_per_million -1 must be between 0 and "
       "10000"},
      {"claude-2026-09-23.json",
       TableText("claude", "2026-09-23",
                 R"({"m": {"input_per_million": 1, "output_per_million": 10000.5, "cache_read_per_million": 1, "cache_write_per_million": 1}})"),
       "pricing: claude-2026-09-23.json: model \"m\": output_per_million 10000.5 must be between "
       "0 and 10000"},
      {"claude-2026-09-23.json",
       TableText("claude", "2026-09-23",
                 R"({"m": {"input_per_million": 1, "output_per_million": null, "cache_read_per_million": 1, "cache_write_per_million": 1}})"),
       "pricing: claude-2026-09-23.json: model \"m\": output_per_million is required"},
  };
  for (const Case& c : cases) {
    auto t = Parse(c.name, c.text);
    ASSERT_FALSE(t.ok()) << c.name << " " << c.text;
    EXPECT_EQ(t.error().Message(), c.message);
  }
  // The ends of the range are prices.
  EXPECT_TRUE(Parse("claude-2026-09-23.json",
                    TableText("claude", "2026-09-23",
                              R"({"m": {"input_per_million": 0, "output_per_million": 10000, "cache_read_per_million": 0, "cache_write_per_million": 0}})"))
                  .ok());
}

TEST(Pricing, TheLatestTableOfAProviderWins) {
  const std::map<std::string, std::string> files = {
      {"data/claude-2026-01-01.json", TableText("claude", "2026-01-01", kOne)},
      {"data/claude-2026-09-23.json",
       TableText("claude", "2026-09-23",
                 R"({"n": {"input_per_million": 3, "output_per_million": 3, "cache_read_per_million": 3, "cache_write_per_million": 3}})")},
      {"data/notes.txt", "not a table"},
      {"other/codex-2026-01-01.json", "not read"},
  };
  auto cat = Load(files, "data");
  ASSERT_TRUE(cat.ok()) << cat.error().Message();
  EXPECT_EQ(cat->Find("claude")->AsOf, "2026-09-23");
  EXPECT_EQ(cat->Find("claude")->Price("m"), nullptr);
  EXPECT_EQ(cat->Find("codex"), nullptr);
  auto bad = Load({{"data/claude-2026-01-01.json", "{"}}, "data");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("pricing: claude-2026-01-01.json: ", 0), 0u);
}

}  // namespace
}  // namespace zv::pricing

// The runtime rows' session facts, as the statistics, usage and limits
// readers take them: each row that holds one holds the ones beside it the
// readers need, and the answers of the built-in rows are the ones the
// readers' outputs carry.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "insight/analyticsindex/readers.h"
#include "insight/pricing/pricing.h"
#include "insight/sessionstats/sessionstats.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::sessionstats {
namespace {

TEST(RuntimeSessionRows, EachFactComesWithWhatItsReadersNeed) {
  const pricing::Catalog* catalog = pricing::Default().value();
  for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
    SCOPED_TRACE(std::string(row.id));
    // A runtime counted by the statistics is shown by name, not "Unknown".
    if (row.session_stats) {
      EXPECT_FALSE(row.display_name.empty());
    }
    // Whatever the readers take from a runtime's session records, they
    // take from a runtime the statistics count.
    if (!row.session_stats) {
      EXPECT_TRUE(row.session_provider.empty());
      EXPECT_TRUE(row.subagent_spawn_quality.empty());
      EXPECT_TRUE(row.pricing_table.empty());
      EXPECT_FALSE(row.stored_sessions_whole);
      EXPECT_EQ(row.session_project_match, runtimeinfo::SessionProjectMatch::kLineCwd);
    }
    // The usage summary lists and prices every runtime billed by a
    // provider: one it names has a table in the pricing catalog.
    if (!row.session_provider.empty()) {
      EXPECT_FALSE(row.pricing_table.empty());
    }
    if (!row.pricing_table.empty()) {
      EXPECT_NE(catalog->Find(row.pricing_table), nullptr);
    }
    if (!row.subagent_spawn_quality.empty()) {
      EXPECT_TRUE(row.subagent_spawn_quality == "partial" ||
                  row.subagent_spawn_quality == "estimated")
          << row.subagent_spawn_quality;
    }
  }
}

TEST(RuntimeSessionRows, EveryNameOfABilledRuntimeNamesItsProviderAlone) {
  // A name that two rows answer would bill one runtime's usage to the
  // other's provider.
  std::map<std::string, std::string> provider_of;
  for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
    if (row.session_provider.empty()) continue;
    for (std::string_view name : {row.id, row.usage_provider, row.session_provider}) {
      if (name.empty()) continue;
      auto [it, added] = provider_of.emplace(std::string(name), std::string(row.session_provider));
      EXPECT_TRUE(added || it->second == row.session_provider) << name;
      auto bucket = analyticsindex::ProviderBucket(name);
      ASSERT_TRUE(bucket.ok()) << name;
      EXPECT_EQ(*bucket, row.session_provider) << name;
    }
  }
  EXPECT_FALSE(provider_of.empty());
}

TEST(RuntimeSessionRows, BuiltInRowsAnswerAsTheReadersPrint) {
  struct Case {
    const char* runtime;
    const char* label;
    const char* spawns;
    const char* provider;  // "" where ProviderBucket refuses the id
  };
  const Case cases[] = {
      {"claude-code", "Claude Code", "partial", "anthropic"},
      {"codex", "Codex", "estimated", "openai"},
      {"opencode", "OpenCode", "unavailable", ""},
      // Named, but not counted by the statistics.
      {"cursor", "Unknown", "unavailable", ""},
      {"not-a-runtime", "Unknown", "unavailable", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime);
    EXPECT_EQ(IndexedRuntimeLabel(c.runtime), c.label);
    EXPECT_EQ(IndexedQuality("subagent_spawns", "runtime", c.runtime), c.spawns);
    EXPECT_EQ(IndexedQuality("tokens", "runtime", c.runtime), "exact");
    auto bucket = analyticsindex::ProviderBucket(c.runtime);
    EXPECT_EQ(bucket.ok() ? *bucket : std::string(), c.provider);
  }
  // The limits providers' own names, and the provider names themselves.
  EXPECT_EQ(analyticsindex::ProviderBucket("claude").value(), "anthropic");
  EXPECT_EQ(analyticsindex::ProviderBucket("codex").value(), "openai");
  EXPECT_EQ(analyticsindex::ProviderBucket("anthropic").value(), "anthropic");
  EXPECT_FALSE(analyticsindex::ProviderBucket("cursor").ok());
  // The provenance covers the counted runtimes and no other.
  const Provenance p = IndexedProvenance();
  ASSERT_TRUE(p.count("subagent_spawns"));
  EXPECT_EQ(p.at("subagent_spawns"), (std::map<std::string, std::string>{
                        {"claude-code", "partial"}, {"codex", "estimated"}, {"opencode", "unavailable"}}));
}

}  // namespace
}  // namespace zv::sessionstats

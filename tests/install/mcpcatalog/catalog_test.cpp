/*
 * Checks the built-in catalog of known MCP servers: how an entry is looked up by name, that the
 * caller gets its own copy, and how the confirmation prompt is put together from the entry's
 * fields. The expected values repeat the catalog's data, so changing an entry means changing them
 * here.
 */
#include <gtest/gtest.h>

#include "install/mcpcatalog/mcpcatalog.h"

namespace zv::mcpcatalog {
namespace {

TEST(Catalog, LookupIgnoresCaseAndBlanksOnly) {
  Entry e;
  EXPECT_TRUE(Lookup(" DataForSEO ", &e));
  EXPECT_EQ(e.Name, "dataforseo");
  EXPECT_EQ(e.RequiredEnv, (std::vector<std::string>{"DATAFORSEO_USERNAME", "DATAFORSEO_PASSWORD"}));
  EXPECT_EQ(e.Args, (std::vector<std::string>{"-y", "dataforseo-mcp-server@2.9.11"}));
  // Neither a longer name nor a beginning of one matches; the whole name is needed.
  for (const char* miss : {"dataforseo-mcp", "", "data"}) EXPECT_FALSE(Lookup(miss, &e)) << miss;
  EXPECT_EQ(Names(), (std::vector<std::string>{"dataforseo"}));
}

TEST(Catalog, ALookedUpEntryIsTheCallersCopy) {
  Entry e;
  ASSERT_TRUE(Lookup("dataforseo", &e));
  e.Args.push_back("--changed");
  e.Warnings.clear();
  Entry again;
  ASSERT_TRUE(Lookup("dataforseo", &again));
  EXPECT_EQ(again.Args.size(), 2u);
  EXPECT_EQ(again.Warnings.size(), 3u);
}

TEST(Catalog, ThePromptIsWrittenFromTheEntry) {
  Entry e;
  ASSERT_TRUE(Lookup("dataforseo", &e));
  EXPECT_EQ(ConfirmPrompt(e),
            "Adding known MCP server \"dataforseo\" will execute a pinned third-party npx package, "
            "send MCP tool traffic to DataForSEO, and may incur DataForSEO billing.\nDocs: " +
                e.DocsURL + "\nProceed? [y/N]: ");
  // With one warning left, the sentence must close right after that clause, without the package
  // and billing parts.
  e.Warnings = {"data-egress"};
  EXPECT_NE(ConfirmPrompt(e).find("will send MCP tool traffic to DataForSEO.\n"), std::string::npos);
}

}  // namespace
}  // namespace zv::mcpcatalog

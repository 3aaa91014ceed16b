/*
 * Checks how a marketplace document is read from disk and written back. JSON text goes through
 * Load into a temporary file and LoadMarketplaceJSONAt parses it; one case then passes the result
 * to EncodeMarketplaceJSON and compares the exact bytes. The remaining cases cover what counts as
 * empty and which malformed documents are refused, with the message each refusal must contain.
 */
#include "adapters/claude_code/plugin_marketplace.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

Result<MarketplaceJSON> Load(const std::string& content) {
  // The folder is static, so calls in one process share it and each call overwrites m.json; a
  // result must not depend on the file staying as it was.
  static TempDir t;
  const std::string p = t.Join("m.json");
  WriteFile(p, content);
  return LoadMarketplaceJSONAt(p, nullptr);
}

TEST(MarketplaceDocument, MissingFileIsEmpty) {
  TempDir t;
  auto doc = LoadMarketplaceJSONAt(t.Join("none.json"), nullptr);
  // Stops the test here on an error, since the lines below dereference the result.
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc->Name.empty());
  EXPECT_TRUE(doc->Plugins.empty());
}

TEST(MarketplaceDocument, KeepsUnknownMembersSortedAmongKnown) {
  // The input opens with a UTF-8 byte order mark, which the output drops. Known and unknown
  // members sort together, so "email" comes before "name", but the unknown "metadata" value keeps
  // its own order, z before a. The alpha number exceeds the signed 64-bit range and a double would
  // round it, so its digits must survive unchanged.
  auto doc = Load(
      "\xEF\xBB\xBF{\"plugins\":[{\"source\":{\"type\":\"git\",\"url\":\"u\"},\"name\":\"other\","
      "\"zeta\":[3,1],\"alpha\":12345678901234567890}],\"name\":\"zolvane-local\","
      "\"description\":\"d <b>\",\"owner\":{\"name\":\"Me\",\"email\":\"e@x\"},"
      "\"metadata\":{\"z\":1,\"a\":2}}");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(EncodeMarketplaceJSON(*doc),
            "{\n"
            "  \"description\": \"d \\u003cb\\u003e\",\n"
            "  \"metadata\": {\n"
            "    \"z\": 1,\n"
            "    \"a\": 2\n"
            "  },\n"
            "  \"name\": \"zolvane-local\",\n"
            "  \"owner\": {\n"
            "    \"email\": \"e@x\",\n"
            "    \"name\": \"Me\"\n"
            "  },\n"
            "  \"plugins\": [\n"
            "    {\n"
            "      \"alpha\": 12345678901234567890,\n"
            "      \"name\": \"other\",\n"
            "      \"source\": {\n"
            "        \"type\": \"git\",\n"
            "        \"url\": \"u\"\n"
            "      },\n"
            "      \"zeta\": [\n"
            "        3,\n"
            "        1\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST(MarketplaceDocument, Refusals) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {"null", "marketplace JSON must be an object"},
      {"{\"plugins\":null}", "marketplace field \"plugins\" must not be null"},
      {"{\"name\":null}", "marketplace field \"name\" must not be null"},
      {"{\"plugins\":[{\"name\":\"  \",\"source\":\"./x\"}]}",
       "marketplace plugin field \"name\" must not be empty"},
      {"{\"plugins\":[{\"source\":\"./x\"}]}", "marketplace plugin field \"name\" is required"},
      {"{\"plugins\":[{\"name\":\"a\"}]}", "marketplace plugin field \"source\" is required"},
      {"{\"plugins\":[{\"name\":\"a\",\"source\":null}]}",
       "marketplace plugin field \"source\" must not be null"},
      {"{\"plugins\":[{\"name\":\"a\",\"source\":\"\"}]}",
       "marketplace plugin field \"source\" must not be empty"},
      {"{\"plugins\":[{\"name\":\"a\",\"source\":3}]}", "marketplace plugin field \"source\": "},
      {"{\"plugins\":[{\"name\":\"a\",\"source\":[\"x\"]}]}",
       "marketplace plugin field \"source\": "},
      {"{\"plugins\":[null]}", "marketplace plugin must be an object"},
      {"[1]", "parse "},
  };
  for (const auto& c : cases) {
    auto doc = Load(c.content);
    ASSERT_FALSE(doc.ok()) << c.content;
    // A match anywhere suffices, so wants ending in ": " leave the detail after it open.
    EXPECT_NE(doc.error().Message().find(c.want), std::string::npos)
        << c.content << " -> " << doc.error().Message();
    EXPECT_EQ(doc.error().Message().rfind("parse ", 0), 0u) << doc.error().Message();
  }
}

// An absent "plugins" is accepted, unlike the explicit null refused above.
TEST(MarketplaceDocument, MissingPluginsReadsAsNone) {
  auto doc = Load("{\"name\":\"n\"}");
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc->Plugins.empty());
  EXPECT_EQ(doc->Name, "n");
}

}  // namespace
}  // namespace zv::claude_code

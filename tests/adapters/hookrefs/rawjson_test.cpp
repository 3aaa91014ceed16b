// Reading JSON texts as texts: where members and elements begin and end,
// whatever escapes their strings hold.
#include "adapters/hookrefs/rawjson.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"

namespace zv::hookrefs::rawjson {
namespace {

// Every string literal of up to three pieces drawn from plain text, escaped
// backslashes and quotes (runs of them meet at the closing quote), a \u
// escape, a slash escape and non-ASCII text: as elements of an array and as
// names and values of an object, each is cut exactly where it ends.
TEST(RawJSON, StringsEndWhereTheirClosingQuoteIs) {
  const std::string pieces[] = {"a", "\\\\", "\\\"", "\\u0041", "\\/", "\xC3\xA9", " , ] } : "};
  std::vector<std::string> literals = {"\"\""};
  std::vector<std::string> bodies = {""};
  for (int depth = 0; depth < 3; ++depth) {
    std::vector<std::string> next;
    for (const std::string& b : bodies)
      for (const std::string& p : pieces) next.push_back(b + p);
    for (const std::string& b : next) literals.push_back("\"" + b + "\"");
    bodies = std::move(next);
  }
  for (const std::string& lit : literals) {
    const std::string array = "[" + lit + " ,\t" + lit + "]";
    std::vector<std::string_view> els = Elements(array);
    ASSERT_EQ(els.size(), 2u) << lit;
    EXPECT_EQ(els[0], lit);
    EXPECT_EQ(els[1], lit);
    auto decoded = json::Decode(lit);
    ASSERT_TRUE(decoded.ok()) << lit;
    const std::string object = "{" + lit + ":" + lit + ", \"k\" : [" + lit + "]}";
    auto members = Members(object);
    ASSERT_EQ(members.size(), 2u) << object;
    EXPECT_EQ(members[0].first, decoded->as_string()) << lit;
    EXPECT_EQ(members[0].second, lit);
    EXPECT_EQ(members[1].first, "k");
    EXPECT_EQ(members[1].second, "[" + lit + "]");
  }
}

}  // namespace
}  // namespace zv::hookrefs::rawjson

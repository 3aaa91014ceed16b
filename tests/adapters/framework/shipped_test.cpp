/*
 * Checks which paths count as shipped hook runtime files, how their content is hashed, and how the
 * table of known hashes is parsed and queried. A lookup succeeds when the table lists the given
 * hash under the path. The last test swaps the table for the whole process and must reset it
 * before it ends.
 */
#include "adapters/framework/shipped.h"

#include <gtest/gtest.h>

#include <thread>

#include "adapters/framework/manifest.h"

namespace zv::framework {
namespace {

TEST(ShippedHookRuntimePath, Rule) {
  // Backslashes and padding are accepted, and ".." is resolved first: "hooks/a/../b.cjs" is still
  // under hooks.
  for (const char* yes :
       {"hooks/lib/util.cjs", "hooks\\lib\\util.cjs", "  hooks/run.sh ", "hooks/a/../b.cjs"})
    EXPECT_TRUE(IsShippedHookRuntimePath(yes)) << yes;
  // "hooks/../x.cjs" resolves to a path outside hooks, and "hooks" alone names no file in it.
  // Excluded folders match in any case, as "TESTS" and ".Logs" show.
  for (const char* no : {"hooks/hooks.json", "hooks/TESTS/a.cjs", "hooks/.Logs/a", "hooks/../x.cjs",
                         "lib/hooks/a.cjs", "hooks/__fixtures__/a", "hooks"})
    EXPECT_FALSE(IsShippedHookRuntimePath(no)) << no;
}

TEST(ShippedHookRuntimeHash, NormalisesTextUnlessNulInHead) {
  // The three bytes between x and y are a zero-width space in UTF-8, which normalising removes.
  const std::string zw = "x\xE2\x80\x8By";
  EXPECT_EQ(ShippedHookRuntimeHash("hooks/a.cjs", zw), framework::HashBytes("xy"));
  // The explicit length is needed: read as a C string, "\0" would be empty.
  std::string head_nul = std::string("\0", 1) + zw;
  EXPECT_EQ(ShippedHookRuntimeHash("hooks/a.cjs", head_nul), framework::HashBytes(head_nul));
  // The NUL is at offset 512, just past the head that is searched, so the content still counts as
  // text: the zero-width space goes and the NUL stays.
  std::string late_nul = std::string(512, 'a') + std::string("\0", 1) + zw;
  EXPECT_EQ(ShippedHookRuntimeHash("hooks/a.cjs", late_nul),
            framework::HashBytes(std::string(512, 'a') + std::string("\0", 1) + "xy"));
  // The extension matters too: a .png is hashed byte for byte.
  EXPECT_EQ(ShippedHookRuntimeHash("hooks/a.png", zw), framework::HashBytes(zw));
}

TEST(ParseShippedHookRuntimeHashes, Refusals) {
  const std::string h(64, 'a');
  struct Case {
    std::string doc;
    std::string want;  // "" for success
  };
  // "files" may be absent, but a hash must be exactly 64 lower-case hex digits and a path must
  // already be in clean form, even when its list is empty.
  const Case cases[] = {
      {"{\"schemaVersion\":1,\"files\":{\"hooks/a.cjs\":[\"" + h + "\"]}}", ""},
      {"{\"schemaVersion\":1}", ""},
      {"{\"schemaVersion\":2,\"files\":{}}", "unsupported schema version 2"},
      {"{\"schemaVersion\":1,\"files\":{},\"extra\":1}", "json: unknown field \"extra\""},
      {"{\"schemaVersion\":1,\"files\":{\"hooks/a.cjs\":[\"" + std::string(64, 'A') + "\"]}}",
       "invalid hash \"" + std::string(64, 'A') + "\" for \"hooks/a.cjs\""},
      {"{\"schemaVersion\":1,\"files\":{\"hooks/a.cjs\":[\"" + std::string(63, 'a') + "\"]}}",
       "invalid hash \"" + std::string(63, 'a') + "\" for \"hooks/a.cjs\""},
      {"{\"schemaVersion\":1,\"files\":{\"hooks/./a.cjs\":[]}}",
       "invalid hook runtime path \"hooks/./a.cjs\""},
      {"{\"schemaVersion\":1,\"files\":{\"hooks/hooks.json\":[]}}",
       "invalid hook runtime path \"hooks/hooks.json\""},
  };
  for (const Case& c : cases) {
    auto r = ParseShippedHookRuntimeHashes(c.doc);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(r.ok()) << c.doc << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok()) << c.doc;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(ShippedHookRuntimeTable, EmbeddedTableParsesAndInjectedRowsAreLookedUp) {
  auto embedded = ParseShippedHookRuntimeHashes(EmbeddedShippedHookRuntimeTable());
  ASSERT_TRUE(embedded.ok());
  const std::string h = framework::HashBytes("v1");
  SetShippedHookRuntimeTableForTesting("{\"schemaVersion\":1,\"files\":{\"hooks/lib/a.cjs\":[\"" +
                                       h + "\"]}}");
  // The lookup cleans the path, though the parser refuses such a key. Running it on another thread
  // shows that the injected table is not per thread.
  std::thread t([&] { EXPECT_TRUE(EmbeddedShippedHookRuntimeVersion("hooks/lib/./a.cjs", h)); });
  t.join();
  EXPECT_TRUE(IsShippedHookRuntimeVersion("hooks/lib/a.cjs", h));
  EXPECT_FALSE(IsShippedHookRuntimeVersion("hooks/lib/a.cjs", framework::HashBytes("v2")));
  // A table that does not parse knows nothing.
  SetShippedHookRuntimeTableForTesting(
      "{\"schemaVersion\":1,\"files\":{\"hooks/lib/a.cjs\":[\"bad\"]}}");
  // Same path and hash as the successful lookup above, so no rows of the earlier table survive the
  // swap.
  EXPECT_FALSE(IsShippedHookRuntimeVersion("hooks/lib/a.cjs", h));
  ResetShippedHookRuntimeTableForTesting();
  EXPECT_FALSE(IsShippedHookRuntimeVersion("hooks/lib/a.cjs", h));
}

}  // namespace
}  // namespace zv::framework

/*
 * Checks how a skill's Markdown front matter becomes an exposure, a warning flag and a few texts,
 * and how a static catalog answers queries. The first test sends a table of documents through
 * ParseSkillMarkdown and compares the parsed fields. The second queries one catalog repeatedly,
 * changing the first answer in between and cancelling the context before the last call.
 */
#include "core/skillroute/skilldoc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "core/skillroute/catalog.h"

namespace zv::skillroute {
namespace {

// Rows that omit description also assert that none was parsed, since it defaults to an empty
// string.
struct Case {
  std::string name;
  std::string markdown;
  std::string exposure;
  bool warning;
  std::string description = "";
};

TEST(SkillDocTest, Exposure) {
  // A plain true or True counts as a boolean, while a quoted "true" or yes leaves AUTO without a
  // warning. Tags, anchors, aliases and a repeated user-invocable key give AUTO with a warning,
  // even where the value reads false.
  const std::vector<Case> cases = {
      {"no front matter", "# Title\n", "AUTO", false},
      {"unterminated", "---\nname: x\n", "AUTO", true},
      {"empty", "---\n---\n", "AUTO", false},
      {"comment only", "---\n# nothing\n---\n", "AUTO", false},
      {"list", "---\n- a\n- b\n---\n", "AUTO", true},
      {"not yaml", "---\nname: [unclosed\n---\n", "AUTO", true},
      {"internal wins", "---\nuser-invocable: false\ndisable-model-invocation: true\n---\n", "INTERNAL", false},
      {"explicit", "---\ndisable-model-invocation: True\n---\n", "EXPLICIT", false},
      {"quoted true ignored", "---\ndisable-model-invocation: \"true\"\n---\n", "AUTO", false},
      {"yes ignored", "---\ndisable-model-invocation: yes\n---\n", "AUTO", false},
      {"tagged", "---\nuser-invocable: !!bool false\n---\n", "AUTO", true},
      {"repeated", "---\nuser-invocable: true\nuser-invocable: false\n---\n", "AUTO", true},
      {"anchored", "---\nuser-invocable: &a false\n---\n", "AUTO", true},
      {"alias value", "---\nx: &a false\nuser-invocable: *a\n---\n", "AUTO", true},
      {"merge key", "---\nbase: &b {x: 1}\n<<: *b\n---\n", "AUTO", true},
      {"bom and crlf", "\xEF\xBB\xBF---\r\ndescription: Reviews code\r\nuser-invocable: false\r\n---\r\nbody\r\n",
       "INTERNAL", false, "Reviews code"},
      {"delimiter with trailing blanks", "--- \t\ndescription: d\n---  \n", "AUTO", false, "d"},
      {"block description", "---\ndescription: |\n  one\n  two\n---\n", "AUTO", false, "one\ntwo"},
      {"first description wins", "---\ndescription: first\ndescription: second\n---\n", "AUTO", false, "first"},
      {"warning empties texts", "---\ndescription: d\nuser-invocable: !!bool false\n---\n", "AUTO", true, ""},
  };
  for (const Case& c : cases) {
    SkillDoc d = ParseSkillMarkdown(c.markdown);
    EXPECT_EQ(d.Exposure, c.exposure) << c.name;
    EXPECT_EQ(d.ExposureWarning, c.warning) << c.name;
    EXPECT_EQ(d.Description, c.description) << c.name;
    EXPECT_TRUE(ExposureValid(d.Exposure));
  }
  SkillDoc full = ParseSkillMarkdown("---\nname: demo\nwhen_to_use: 'always'\n---\n");
  EXPECT_EQ(full.Name, "demo");
  EXPECT_EQ(full.WhenToUse, "always");
  // Exposure names are matched with their case, so the lower-case form is refused.
  EXPECT_FALSE(ExposureValid("auto"));
}

TEST(CatalogTest, StaticCatalogHandsOutCopiesAndHonoursCancellation) {
  Entry e;
  e.Identity = "@local/x";
  e.Alias = "x";
  StaticCatalog cat = NewStaticCatalog({e}, {Diagnostic{"catalog.entry_skipped", "skipped", {}}});
  Result<CatalogAnswer> a = cat.Entries(ctx::Context::Background());
  ASSERT_TRUE(a.ok());
  // If answers shared storage with the catalog, this write would show up in the second answer.
  a->entries[0].Alias = "changed";
  Result<CatalogAnswer> b = cat.Entries(ctx::Context::Background());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->entries[0].Alias, "x");
  // An empty subjects list is left out of the JSON, not written as [].
  EXPECT_EQ(json::Compact(ToJSON(b->warnings[0])), R"({"code":"catalog.entry_skipped","message":"skipped"})");
  EXPECT_EQ(json::Compact(ToJSON(Diagnostic{"c", "m", {"s"}})), R"({"code":"c","message":"m","subjects":["s"]})");

  auto cancel = ctx::WithCancel(ctx::Context::Background());
  // Cancelled before the call, so Entries has to notice a context that is already done.
  cancel.cancel();
  Result<CatalogAnswer> c = cat.Entries(cancel.ctx);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(errors::Is(c.error(), errors::ErrCanceled()));
}

}  // namespace
}  // namespace zv::skillroute

/*
 * Checks two readers of the same front matter block with tables of whole file texts. SkillExposure
 * never reports a failure: it yields an exposure plus a flag saying whether doubt forced the
 * default. ParseFrontmatter yields a JSON object or an error that says why. Both tables fill the
 * block to the size cap and then go one byte past it, so the limit is pinned for each reader.
 */
#include "core/vendrasource/frontmatter.h"

#include <gtest/gtest.h>

namespace zv::vendrasource {
namespace {

TEST(SkillExposure, FollowsTheTwoKeysAndDefaultsOnEveryDoubt) {
  // The "k: " prefix takes three bytes, so prefix plus value is exactly kMaxFrontmatterBytes. The
  // newline before the closing delimiter is not counted, and one extra "v" in the table crosses
  // the limit.
  const std::string big(kMaxFrontmatterBytes - std::string("k: ").size(), 'v');
  struct Case {
    std::string name, file, exposure;
    bool defaulted;
  };
  // AUTO alone is ambiguous, so the flag matters: a quoted "true", a yes or a list is readable but
  // simply not a boolean, and gives AUTO with false. A repeated key, an anchor, a tag or an
  // unclosed block gives AUTO with true. When both keys are set, INTERNAL wins over EXPLICIT.
  const std::vector<Case> cases = {
      {"no front matter", "# Tool\n", "AUTO", false},
      {"empty file", "", "AUTO", false},
      {"user-invocable false", "---\nuser-invocable: false\n---\n", "INTERNAL", false},
      {"disable-model-invocation true", "---\ndisable-model-invocation: true\n---\n", "EXPLICIT", false},
      {"both", "---\ndisable-model-invocation: TRUE\nuser-invocable: False\n---\n", "INTERNAL", false},
      {"quoted true", "---\ndisable-model-invocation: \"true\"\n---\n", "AUTO", false},
      {"yes", "---\ndisable-model-invocation: yes\n---\n", "AUTO", false},
      {"list value", "---\nuser-invocable: [false]\n---\n", "AUTO", false},
      {"repeated key", "---\nuser-invocable: false\nuser-invocable: false\n---\n", "AUTO", true},
      {"anchor", "---\nuser-invocable: &a false\n---\n", "AUTO", true},
      {"explicit tag", "---\nuser-invocable: !!bool false\n---\n", "AUTO", true},
      {"alias", "---\nx: &a false\nuser-invocable: *a\n---\n", "AUTO", true},
      {"top level list", "---\n- user-invocable\n---\n", "AUTO", true},
      {"not yaml", "---\nuser-invocable: [false\n---\n", "AUTO", true},
      {"not closed", "---\nuser-invocable: false\n", "AUTO", true},
      {"closing line with a blank", "---\nuser-invocable: false\n--- \nbody\n", "INTERNAL", false},
      {"byte order mark and CRLF", "\xEF\xBB\xBF---\r\nuser-invocable: false\r\n---\r\n", "INTERNAL", false},
      {"only delimiters", "---\n---\n", "AUTO", false},
      {"exactly the cap", "---\nk: " + big + "\n---\n", "AUTO", false},
      {"one byte over", "---\nk: " + big + "v\n---\n", "AUTO", true},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(SkillExposure(tc.file), (exposure{tc.exposure, tc.defaulted})) << tc.name;
  }
}

TEST(ParseFrontmatter, ReadsTheMapOrSaysWhyNot) {
  const std::string big(kMaxFrontmatterBytes - std::string("k: ").size(), 'v');
  struct Case {
    std::string name, file, error;  // empty error: parsed
    std::string json;
  };
  // A closing line with a trailing blank is refused here, although SkillExposure accepts it. An
  // empty json column with an empty error means the parse must succeed but its content is not
  // compared.
  const std::vector<Case> cases = {
      {"plain", "---\nname: tool\nn: 3\nlist: [a, 1]\n---\nbody\n", "", R"({"name":"tool","n":3,"list":["a",1]})"},
      {"closed at the end", "---\nname: tool\n---", "", R"({"name":"tool"})"},
      {"empty", "---\n---", "", "{}"},
      {"empty then body", "---\n---\nbody", "", "{}"},
      {"whitespace only", "---\n  \n---\n", "", "{}"},
      {"byte order mark and CRLF", "\xEF\xBB\xBF---\r\nname: tool\r\n---\r\n", "", R"({"name":"tool"})"},
      {"nested keys become text", "---\nm:\n  1: a\n  true: b\n---\n", "", R"({"m":{"1":"a","true":"b"}})"},
      {"exactly the cap", "---\nk: " + big + "\n---\n", "", ""},
      {"none", "# Tool\n", "no frontmatter", ""},
      {"not closed", "---\nname: tool\n", "frontmatter is not terminated", ""},
      {"closing line with a blank", "---\nname: tool\n--- \nbody\n", "frontmatter is not terminated", ""},
      {"one byte over", "---\nk: " + big + "v\n---\n", "frontmatter exceeds its size cap", ""},
      {"top level list", "---\n- a\n---\n", "frontmatter is not valid YAML", ""},
      {"syntax", "---\nname: [a\n---\n", "frontmatter is not valid YAML", ""},
      {"repeated key", "---\nname: a\nname: b\n---\n", "frontmatter is not valid YAML", ""},
      {"1 and 1.0", "---\nm:\n  1: a\n  1.0: b\n---\n", "frontmatter key \"1\" appears twice", ""},
  };
  for (const Case& tc : cases) {
    Result<json::Object> got = ParseFrontmatter(tc.file);
    if (tc.error.empty()) {
      ASSERT_TRUE(got.ok()) << tc.name << ": " << got.error().Message();
      if (!tc.json.empty()) {
        // Both sides pass through Compact, so spacing in the expected text does not matter.
        EXPECT_EQ(json::Compact(json::Value(*got)), json::Compact(*json::Decode(tc.json))) << tc.name;
      }
    } else {
      ASSERT_FALSE(got.ok()) << tc.name;
      // rfind with position 0 can only match at the start, so this is a prefix test and the
      // message may carry further detail.
      EXPECT_EQ(got.error().Message().rfind(tc.error, 0), 0u) << tc.name << ": " << got.error().Message();
    }
  }
  EXPECT_TRUE(errors::Is(ParseFrontmatter("body").error(), ErrNoFrontmatter()));
}

}  // namespace
}  // namespace zv::vendrasource

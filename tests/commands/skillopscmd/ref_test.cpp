/*
 * Covers the two steps from a typed skill reference to a runnable skill: splitting <kit>/<skill>
 * text, then finding the skill in a kits folder. Failures are checked by error identity and exit
 * code, since callers branch on those, and for the split mostly by exact wording too.
 */
#include <gtest/gtest.h>

#include "commands/skillopscmd/skillopscmd.h"
#include "support/testenv.h"

namespace zv::skillopscmd {
namespace {

// An empty want marks a reference that must be accepted. The checks have an order: "acme/../x"
// also has two slashes, but is reported for its traversal segment.
TEST(SplitRefTest, RefusesEveryNonCanonicalReference) {
  struct Case {
    std::string ref, want;
  };
  const std::string p = "zv skill: bad reference: ";
  for (const auto& c : std::vector<Case>{
           {"acme/report", ""},
           {"acme/a_b:c-9", ""},
           {"", p + "empty reference (expected <kit>/<skill>)"},
           {"acme/../x", p + "\"acme/../x\" contains traversal segments"},
           {"acme//report", p + "\"acme//report\" is not in canonical <kit>/<skill> form"},
           {"./acme/report", p + "\"./acme/report\" is not in canonical <kit>/<skill> form"},
           {"acme/report/", p + "\"acme/report/\" is not in canonical <kit>/<skill> form"},
           {"acme", p + "\"acme\" must have exactly one '/'"},
           {"a/b/c", p + "\"a/b/c\" must have exactly one '/'"},
           {"acme/Report", p + "skill name \"Report\" must match ^[a-z0-9][a-z0-9_:-]*$"},
           {"acme/-x", p + "skill name \"-x\" must match ^[a-z0-9][a-z0-9_:-]*$"},
       }) {
    auto r = SplitRef(c.ref);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.ref << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.ref;
    EXPECT_EQ(r.error().Message(), c.want);
    // The identity must survive the detailed message, so callers can test for it without parsing
    // text.
    EXPECT_TRUE(errors::Is(r.error(), ErrBadReference()));
    EXPECT_EQ(errors::ExitCodeFor(r.error()), 2);
  }
  // A bad kit name is judged separately from the skill name; only its identity and exit code are
  // pinned here, not its wording.
  auto bad_kit = SplitRef("Bad Kit/report");
  ASSERT_FALSE(bad_kit.ok());
  EXPECT_TRUE(errors::Is(bad_kit.error(), ErrBadReference()));
  EXPECT_EQ(errors::ExitCodeFor(bad_kit.error()), 2);
}

// Three outcomes stay distinct: 5 for a missing kit or skill, 4 for a skill without a runtime
// block, and 1 for a skill.yaml that does not parse.
TEST(ResolveRefTest, MapsMissingAndRuntimeLessSkillsToTheirCodes) {
  zv::testing::TempDir kits;
  zv::testing::WriteFile(kits.Join("acme/skills/plain/skill.yaml"), "name: plain\n");
  zv::testing::WriteFile(kits.Join("acme/skills/bad/skill.yaml"), "name: [\n");
  zv::testing::WriteFile(kits.Join("acme/skills/ruby/skill.yaml"),
                         "name: ruby\nruntime:\n  ruby:\n    version: \"3\"\n");
  ctx::Context ctx = ctx::Context::Background();
  struct Case {
    std::string ref;
    int code;
    // Null where the failure has no identity to match, as with the malformed YAML; only the exit
    // code is compared then.
    const Error* identity;
  };
  for (const auto& c : std::vector<Case>{
           {"acme/nope", 5, &ErrSkillNotFound()},
           {"other/plain", 5, &ErrSkillNotFound()},
           {"acme/plain", 4, &ErrNoRuntimeBlock()},
           {"acme/bad", 1, nullptr},
       }) {
    auto r = ResolveRef(ctx, c.ref, kits.path());
    ASSERT_FALSE(r.ok()) << c.ref;
    EXPECT_EQ(errors::ExitCodeFor(r.error()), c.code) << c.ref << ": " << r.error().Message();
    if (c.identity) {
      EXPECT_TRUE(errors::Is(r.error(), *c.identity)) << c.ref;
    }
  }
  auto ruby = ResolveRef(ctx, "acme/ruby", kits.path());
  ASSERT_TRUE(ruby.ok()) << ruby.error().Message();  // an unknown runtime is still a block
  EXPECT_EQ(ruby->Env.Kit, "acme");
  // The ruby block resolves, yet no environment kind is known for it, so the kind is "none"
  // instead of an error.
  EXPECT_EQ(skillenv::EnvKind(*ruby->Env.Loaded), "none");
}

}  // namespace
}  // namespace zv::skillopscmd

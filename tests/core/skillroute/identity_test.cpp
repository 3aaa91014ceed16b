/*
 * Checks the rules for skill identities of the form @scope/name and for the aliases that stand for
 * them. Each validator returns a Status that Verdict reduces to one word, so the tables can
 * compare an outcome without its wording. FolderIdentities covers the step before validation,
 * where a folder name is turned into an identity and alias pair.
 */
#include "core/skillroute/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::skillroute {
namespace {

// "ok", "invalid" or "reserved".
std::string Verdict(const Status& err) {
  if (!err) return "ok";
  if (errors::Is(err, ErrIdentityInvalid())) return "invalid";
  if (errors::Is(err, ErrReservedAlias())) return "reserved";
  return "other: " + err.Message();
}

TEST(IdentityTest, Shapes) {
  const std::string name64(64, 'n');
  struct Case {
    std::string identity, want;
  };
  // Windows device names such as con are refused with an extension too, as Windows still opens the
  // device for con.md. Only one digit makes a port name, so com10 passes. Scope and name may each
  // have 64 characters, and the 65th is refused.
  const std::vector<Case> cases = {
      {"@local/my-skill", "ok"},
      {"@Local/my-skill", "invalid"},
      {"@local/", "invalid"},
      {"@a/b/c", "invalid"},
      {"local/x", "invalid"},
      {"@local/con", "invalid"},
      {"@local/con.md", "invalid"},
      {"@local/lpt0", "invalid"},
      {"@local/com9.x", "invalid"},
      {"@local/conin$", "invalid"},
      {"@local/console", "ok"},
      {"@local/com10", "ok"},
      {"@local/" + name64, "ok"},
      {"@local/" + name64 + "n", "invalid"},
      {"@" + name64 + "/x", "ok"},
      {"@local/name.", "invalid"},
      {"@local/.x", "invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(Verdict(ValidateIdentity(c.identity)), c.want) << c.identity;
  EXPECT_EQ(ErrIdentityInvalid().Message(), "identity.invalid");
  EXPECT_EQ(ErrReservedAlias().Message(), "identity.reserved_alias");
}

TEST(IdentityTest, DirectoryAliases) {
  struct Case {
    std::string identity, alias, want;
  };
  // The zv- prefix belongs to one scope and is compared without regard to case. A directory alias
  // is stricter than an alias shape: "a:b" is refused here and accepted in AliasShapes.
  const std::vector<Case> cases = {
      {"@zolvane/review", "zv-review", "ok"},
      {"@acme/review", "ZV-Review", "reserved"},
      {"@acme/review", "zv-review", "reserved"},
      {"@acme/review", "review", "ok"},
      {"@acme/review", "a:b", "invalid"},
      {"@acme/review", "$review", "invalid"},
      {"@acme/review", "a/b", "invalid"},
      {"@acme/review", ".zv-tmp.x", "invalid"},
      {"@acme/review", "con", "invalid"},
      {"@acme/review", "name.", "invalid"},
      {"@acme/review", "", "invalid"},
      {"@acme/review", std::string(129, 'a'), "invalid"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Verdict(ValidateDirectoryAlias(c.identity, c.alias)), c.want) << c.alias;
}

TEST(IdentityTest, AliasShapes) {
  // A leading slash needs the colon form here: "/zv:name" passes and "/name" does not.
  for (const char* ok : {"$name", "/zv:name", "kit/name", "a:b", "A.b_c-d"})
    EXPECT_EQ(Verdict(ValidateAliasShape(ok)), "ok") << ok;
  for (const char* bad : {"", "/name", "/a/b:c", "a//b", "a/./b", "a:", ":a", "-/x", "a b", "caf\xC3\xA9"})
    EXPECT_EQ(Verdict(ValidateAliasShape(bad)), "invalid") << bad;
}

TEST(IdentityTest, FolderIdentities) {
  Result<SkillIdentity> kit = KitSkillIdentity("zv-review");
  ASSERT_TRUE(kit.ok());
  // The prefix leaves the identity but stays in the alias. For "zv-" nothing would remain as a
  // name, so it is invalid.
  EXPECT_EQ(kit->identity, "@zolvane/review");
  EXPECT_EQ(kit->alias, "zv-review");
  EXPECT_EQ(Verdict(KitSkillIdentity("review").error()), "invalid");
  EXPECT_EQ(Verdict(KitSkillIdentity("zv-").error()), "invalid");

  Result<SkillIdentity> local = LocalSkillIdentity("my-skill");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->identity, "@local/my-skill");
  EXPECT_EQ(local->alias, "my-skill");
  // A local folder may not take the reserved prefix, and uppercase is refused, not folded.
  EXPECT_EQ(Verdict(LocalSkillIdentity("zv-review").error()), "reserved");
  EXPECT_EQ(Verdict(LocalSkillIdentity("My-Skill").error()), "invalid");
}

}  // namespace
}  // namespace zv::skillroute

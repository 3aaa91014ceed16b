/*
 * Checks the parts that Vendra skill transitions are built from: the runtime and scope flags, the
 * store switch, the mapping of lifecycle errors to exit and JSON codes, and the planning helpers
 * that choose folders to remove, build projections and compare names. The last test covers when a
 * personal copy may take over a file that a kit installed. ExitOf and JSONCodeOf from the fixture
 * header read the codes back out of a classified error.
 */
#include <gtest/gtest.h>

#include "core/skillsource/errors.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/mode.h"
#include "kits/skilltransition/plan.h"
#include "kits/skilltransition/transition_fixture.h"
#include "support/scoped_env.h"

namespace zv::skilltransition {
namespace {

TEST(VendraScopeFlags, RuntimesAreTrimmedDeduplicatedAndExact) {
  // " codex " is trimmed before duplicates are dropped, so the second "codex" goes and the order
  // of first appearance stays. Case is not folded: "Codex" is refused below.
  auto got = CheckRuntimes({" codex ", "codex", "claude-code"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::string>{"codex", "claude-code"}));
  auto bad = CheckRuntimes({"Codex"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "--runtime \"Codex\" is not supported; use claude-code or codex");
  EXPECT_EQ(ExitOf(bad.error()), 2);
  // An empty list is valid, not a missing argument.
  EXPECT_TRUE(CheckRuntimes({}).ok());
  Error scope = CheckScope("Global");
  ASSERT_TRUE(scope);
  EXPECT_EQ(JSONCodeOf(scope), "validation_failed");
  EXPECT_FALSE(CheckScope("global"));
}

TEST(VendraScopeFlags, StoreSwitchedOffByTheEnvironmentNamesIt) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  env.Set("ZOLVANE_SKILL_STORE", "0");
  Error err = RequireSkillStore(ctx::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "changing Vendra skills needs the skill store; unset ZOLVANE_SKILL_STORE (or set it to "
            "1) to turn it on");
  EXPECT_EQ(ExitOf(err), 2);
}

// This mapping differs from ClassifyVendraError's: a digest mismatch gives 7 here but 1 there, and
// an error without a code becomes "install_failed" instead of "unknown".
TEST(VendraLifecycleCodes, TableMapsCodesToExitAndEnvelopeCodes) {
  struct Case {
    Error err;
    int exit;
    std::string code;
  };
  // "tree.case_collision" counts as a conflict with exit 6, although VendraExitCode gives 7 for
  // codes that begin with "tree.".
  const std::vector<Case> cases = {
      {Error::New("plain failure"), 1, "install_failed"},
      {skillstore::NewError("store.corrupt", "", "x"), 1, "install_failed"},
      {NewLifecycleError("ownership.modified", "x"), 6, "conflict"},
      {skillstore::NewError("lock.generation_conflict", "", "x"), 6, "conflict"},
      {skillstore::NewError("tree.case_collision", "", "x"), 6, "conflict"},
      {skillstore::NewError("target.link_refused", "", "x"), 7, "security_violation"},
      {skillsource::Errorf(skillsource::kCodeDigestMismatch, "x"), 7, "security_violation"},
      {skillsource::Errorf(skillsource::kCodeNotFound, "x"), 5, "not_found"},
      {skillsource::Errorf(skillsource::kCodeOffline, "x"), 1, "network_error"},
      {skillsource::Errorf(skillsource::kCodeRevoked, "x"), 7, "security_violation"},
      {skillstore::ErrStoreDisabled(), 2, "validation_failed"},
  };
  for (const Case& c : cases) {
    Error got = ClassifyLifecycleError(c.err);
    EXPECT_EQ(ExitOf(got), c.exit) << c.err.Message();
    EXPECT_EQ(JSONCodeOf(got), c.code) << c.err.Message();
    EXPECT_EQ(got.Message(), c.err.Message()) << "the text stays";
  }
  // On its own "store.corrupt" maps to 1, as in the table, so a 2 here shows that an error already
  // classified keeps its first classification.
  Error already = ValidationError(skillstore::NewError("store.corrupt", "", "x"));
  EXPECT_EQ(ExitOf(ClassifyLifecycleError(already)), 2);
}

TEST(VendraLifecycleCodes, RemediationOnlyWithSteps) {
  // Without steps the error must not offer a remediation at all, so a caller asking the chain for
  // one finds nothing. Steps never enter the message, which stays the code and the detail.
  Error plain = NewLifecycleError("skill.alias_collision", "x");
  EXPECT_FALSE(errors::FirstOffered(plain, &errors::Abilities::remediation));
  Error steps = NewLifecycleError("skill.alias_collision", "x", {"remove it"});
  EXPECT_TRUE(errors::FirstOffered(steps, &errors::Abilities::remediation));
  EXPECT_EQ(steps.Message(), "skill.alias_collision: x");
}

TEST(VendraPlanning, RemovableDirsDeepestFirst) {
  zv::testing::TempDir t;
  fs::create_directories(t.Join("alias/a/b"));
  // With both files counted as gone, a/b is empty, then a, then the alias folder itself, written
  // as "". Children come before parents because a folder can be removed only once it is empty.
  auto got = RemovableDirs(t.path(), "alias", {"a/b/c.md", "a/d.md"}, {}, true);
  EXPECT_EQ(got, (std::vector<std::string>{"a/b", "a", ""}));
  // keep.md is not among the files to be removed, so a must stay, and with it the alias folder;
  // only a/b can still go.
  zv::testing::WriteFile(t.Join("alias/a/keep.md"), "x");
  got = RemovableDirs(t.path(), "alias", {"a/b/c.md", "a/d.md"}, {}, true);
  EXPECT_EQ(got, (std::vector<std::string>{"a/b"}));
}

TEST(VendraPlanning, ProjectionIgnoresExecutableBits) {
  std::vector<skillsource::File> a = {{"SKILL.md", "100644", 2, std::string(64, 'a')},
                                      {"run.sh", "100755", 2, std::string(64, 'b')}};
  // The two lists differ only in the mode of run.sh. The projection gives its files mode 100644,
  // so both digests match, and SameFiles ignores the difference too.
  std::vector<skillsource::File> b = a;
  b[1].Mode = "100644";
  auto pa = NewVendraProjection("x", a);
  auto pb = NewVendraProjection("x", b);
  ASSERT_TRUE(pa.ok() && pb.ok());
  EXPECT_EQ(pa->digest, pb->digest);
  for (const auto& f : pa->files) EXPECT_EQ(f.Mode, "100644");
  EXPECT_TRUE(SameFiles(a, b));
  // The publisher is dropped, so skills of different publishers can share a slug. An identity
  // without a slash yields an empty one.
  EXPECT_EQ(IdentitySlug("@a/x"), "x");
  EXPECT_EQ(IdentitySlug("@b/x"), "x");
  EXPECT_EQ(IdentitySlug("@nosl"), "");
}

TEST(VendraPlanning, FoldedVariant) {
  zv::testing::TempDir t;
  fs::create_directories(t.Join("My-Skill"));
  // A variant is an entry that matches when case is ignored but is spelled differently; the exact
  // spelling is not reported.
  EXPECT_EQ(FindFoldedVariant(t.path(), "my-skill"), "My-Skill");
  EXPECT_EQ(FindFoldedVariant(t.path(), "My-Skill"), "");
}

}  // namespace
}  // namespace zv::skilltransition

namespace zv::skilltransition {
namespace {

// A takeover needs all of these at once: a kit install that records a hash for the path, a
// recorded hash other than the personal one, bytes on disk that hash to the personal one, and the
// personal flag.
TEST(VendraPlanning, PersonalTakeoverOnlyOverAKitFileWithAnotherHash) {
  skillstate::LegacyKitInstall kit;
  kit.Kit = "torvik";
  const std::string path = "/p/.claude/skills/review/SKILL.md";
  const std::string mine = "personal copy\n";
  const std::string mine_sha = skillstate::SHA256Hex(mine);
  // Hashes is keyed by the folded path, so an entry stored under the raw path could be missed.
  kit.Hashes[skillstate::FoldPath(path)] = std::string(64, 'a');
  skillstate::LegacyKitInstall listed = kit;
  listed.Hashes[skillstate::FoldPath(path)] = "";
  skillstate::LegacyKitInstall same = kit;
  same.Hashes[skillstate::FoldPath(path)] = mine_sha;
  struct Case {
    const skillstate::LegacyKitInstall* install;
    std::optional<std::string> bytes;
    bool personal;
    bool want;
  };
  // The first row meets every condition; each later row changes one input and must turn the answer
  // to false.
  const std::vector<Case> cases = {
      {&kit, mine, true, true},
      {&kit, mine, false, false},                  // not a personal drop
      {&kit, std::string("edited"), true, false},  // not the personal kit's unchanged copy
      {&kit, std::nullopt, true, false},           // missing
      {&listed, mine, true, false},                // the kit records no hash
      {&same, mine, true, false},                  // the kit's own content
      {nullptr, mine, true, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(PersonalTakeover(c.install, path, mine_sha, c.bytes, c.personal), c.want) << i;
  }
}

}  // namespace
}  // namespace zv::skilltransition

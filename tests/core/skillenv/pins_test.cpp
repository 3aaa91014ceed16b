/*
 * Checks the rules that keep skill dependencies pinned and entrypoint paths inside the skill
 * folder, down to the exact error text. Package specs and the text-only path check run as tables,
 * where an empty expected message means the input is accepted; they touch no files. The resolving
 * check follows real links, so a fixture builds a skill folder with one script, plus a file and a
 * folder outside it for links to point at. Refused paths must also match ErrUnsafeEntrypointPath,
 * whichever of the two checks refused them.
 */
#include "core/skillenv/pins.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/testenv.h"

namespace zv::skillenv {
namespace {

struct SpecCase {
  std::string spec;
  std::string want;  // "" for a pass
};

// Runs one checker over a table. Both pin checkers take a string_view and return an Error that
// tests true on failure, so a plain function pointer serves for either.
void ExpectCases(Error (*check)(std::string_view), const std::vector<SpecCase>& cases) {
  for (const auto& c : cases) {
    Error e = check(c.spec);
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.spec << ": " << e.Message();
    } else {
      // A spec that is wrongly accepted ends this helper, so later rows are not tried. A wrong
      // message or a wrongly refused spec lets the loop go on.
      ASSERT_TRUE(e) << c.spec;
      EXPECT_EQ(e.Message(), c.want);
    }
  }
}

TEST(PackageSpecTest, PythonPinsAreExactAndPlain) {
  // "requests==2.*" has the right operator but gets the wildcard message, while "requests==1.0,<2"
  // counts as not pinned at all. Scheme prefixes match in either case and are reported in lower
  // case, so "Git+https" is refused as "git+". Parentheses alone get as far as the name format
  // check, whereas "a$(x)" is stopped before it.
  ExpectCases(RequireExactPythonPin, {
      {"requests==2.31.0", ""},
      {"requests[socks]==2.31.0", ""},
      {"pkg===1.0", ""},
      {"requests>=2",
       "unpinned dependency \"requests>=2\": pin to an exact version (e.g. requests==1.2.3) or "
       "commit a lockfile"},
      {"requests[socks]",
       "unpinned dependency \"requests[socks]\": pin to an exact version (e.g. requests==1.2.3) "
       "or commit a lockfile"},
      {"requests==2.*",
       "unpinned dependency \"requests==2.*\": version \"2.*\" is a range/wildcard, not an exact "
       "pin"},
      {"requests==1.0,<2",
       "unpinned dependency \"requests==1.0,<2\": pin to an exact version (e.g. requests==1.2.3) "
       "or commit a lockfile"},
      {"", "invalid package spec \"\": empty string"},
      {"--index-url x", "invalid package spec \"--index-url x\": flag injection (starts with '-')"},
      {"a;rm", "invalid package spec \"a;rm\": contains shell metacharacter or whitespace"},
      {"a$(x)", "invalid package spec \"a$(x)\": contains shell metacharacter or whitespace"},
      {"a\tb", "invalid package spec \"a\\tb\": contains shell metacharacter or whitespace"},
      {"Git+https://x/y", "invalid package spec \"Git+https://x/y\": dangerous scheme prefix "
                          "\"git+\""},
      {"https://evil/x.whl",
       "invalid package spec \"https://evil/x.whl\": dangerous scheme prefix \"https://\""},
      {"file:../x", "invalid package spec \"file:../x\": dangerous scheme prefix \"file:\""},
      {"req(uests)==1",
       "invalid package spec \"req(uests)==1\": does not match PEP 508 name/version format"},
  });
}

TEST(PackageSpecTest, NodePinsAreExactAndPlain) {
  ExpectCases(RequireExactNodePin, {
      {"left-pad@1.3.0", ""},
      {"@scope/pkg@1.2.3-beta.1", ""},
      {"@scope/pkg",
       "unpinned dependency \"@scope/pkg\": pin to an exact version (e.g. @scope/pkg@1.2.3) or "
       "commit a lockfile"},
      {"left-pad",
       "unpinned dependency \"left-pad\": pin to an exact version (e.g. left-pad@1.2.3) or commit "
       "a lockfile"},
      {"left-pad@^1.3.0",
       "unpinned dependency \"left-pad@^1.3.0\": version \"^1.3.0\" is a range/wildcard, not an "
       "exact pin"},
      {"left-pad@1.x",
       "unpinned dependency \"left-pad@1.x\": version \"1.x\" is a range/wildcard, not an exact "
       "pin"},
      {"npm:left-pad@1.0.0",
       "invalid package spec \"npm:left-pad@1.0.0\": dangerous scheme prefix \"npm:\""},
      {"-g", "invalid package spec \"-g\": flag injection (starts with '-')"},
      {"Left-Pad@1.0.0", "invalid package spec \"Left-Pad@1.0.0\": does not match npm name format"},
  });
}

TEST(PackageSpecTest, FlagInjectionRanksBeforeWhitespace) {
  // The spec starts with a dash and also holds a space, so it breaks two rules and the message
  // shows which one is tested first.
  Error e = ValidatePythonPackage("-e .");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "invalid package spec \"-e .\": flag injection (starts with '-')");
}

TEST(EntrypointPathTest, StaticCheckRefusesEscapes) {
  struct Case {
    std::string path, want;
  };
  const std::string p = "skillenv: unsafe entrypoint path: ";
  // Paths are judged after cleaning: "a/../b.py" becomes "b.py" and passes, "a/.." becomes nothing
  // and fails. Backslashes count as separators, so in "a\..\..\x.py" the first ".." cancels "a"
  // and the second climbs out. The NUL row needs its length of 3, since the literal alone would
  // end at "a", a harmless path.
  for (const auto& c : std::vector<Case>{
           {"scripts/main.py", ""},
           {"a/../b.py", ""},
           {"", p + "empty path"},
           {std::string("a\0b", 3), p + "contains NUL byte"},
           {"/etc/passwd", p + "absolute path \"/etc/passwd\""},
           {"\\evil.py", p + "leading separator \"\\\\evil.py\""},
           {"C:evil.py", p + "drive-letter path \"C:evil.py\""},
           {"../x.py", p + "escapes skill dir \"../x.py\""},
           {"a\\..\\..\\x.py", p + "escapes skill dir \"a\\\\..\\\\..\\\\x.py\""},
           {".", p + "empty after clean \".\""},
           {"a/..", p + "empty after clean \"a/..\""},
       }) {
    Error e = ValidateEntrypointPath(c.path);
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.path;
    } else {
      ASSERT_TRUE(e) << c.path;
      EXPECT_TRUE(errors::Is(e, ErrUnsafeEntrypointPath()));
      EXPECT_EQ(e.Message(), c.want);
    }
  }
}

// Lays out skill/b.py with outside.py and elsewhere/ as its siblings, so both link targets exist
// but lie outside the skill folder.
class ResolvedEntrypointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    skill_ = dir_.Join("skill");
    zv::testing::WriteFile(skill_ + "/b.py", "print(1)\n");
    zv::testing::WriteFile(dir_.Join("outside.py"), "print(2)\n");
    std::filesystem::create_directories(dir_.Join("elsewhere"));
  }
  zv::testing::TempDir dir_;
  std::string skill_;
};

TEST_F(ResolvedEntrypointTest, NamesTheFileInsideTheSkill) {
  auto r = ResolveEntrypointSafe(skill_, "a/../b.py");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The temporary folder may itself sit behind a link, so the expected path is resolved too before
  // comparing.
  auto real = std::filesystem::canonical(skill_ + "/b.py").string();
  EXPECT_EQ(*r, real);
}

TEST_F(ResolvedEntrypointTest, AcceptsAMissingEntrypointInAnExistingSkill) {
  auto r = ResolveEntrypointSafe(skill_, "scripts/later.py");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // canonical() throws for a path that does not exist, so only the skill folder is resolved and
  // the missing part is appended as text.
  EXPECT_EQ(*r, std::filesystem::canonical(skill_).string() + "/scripts/later.py");
}

TEST_F(ResolvedEntrypointTest, RefusesLinksThatLeadOut) {
  std::filesystem::create_symlink(dir_.Join("outside.py"), skill_ + "/link.py");
  std::filesystem::create_directory_symlink(dir_.Join("elsewhere"), skill_ + "/out");
  // "out/missing.py" names no existing file, so the escape shows only if the existing parent "out"
  // is resolved. Accepting missing entrypoints must not skip that step.
  for (std::string_view ep : {"link.py", "out/missing.py"}) {
    auto r = ResolveEntrypointSafe(skill_, ep);
    ASSERT_FALSE(r.ok()) << ep;
    EXPECT_TRUE(errors::Is(r.error(), ErrUnsafeEntrypointPath()));
    EXPECT_EQ(r.error().Message(), "skillenv: unsafe entrypoint path: symlink escapes skill dir");
  }
}

TEST_F(ResolvedEntrypointTest, AMissingSkillDirectoryFails) {
  auto r = ResolveEntrypointSafe(dir_.Join("nope"), "main.py");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrUnsafeEntrypointPath()));
  // Only the failing stage is matched, not the whole message.
  EXPECT_NE(r.error().Message().find("eval symlinks"), std::string::npos) << r.error().Message();
}

TEST_F(ResolvedEntrypointTest, RelativeSkillDirectoryIsTakenFromTheWorkingDirectory) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  auto r = ResolveEntrypointSafe("skill", "b.py");
  // The old working directory is restored before the result is checked, because a failed assertion
  // returns at once and would leave later tests running in the temporary folder.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, std::filesystem::canonical(skill_ + "/b.py").string());
}

}  // namespace
}  // namespace zv::skillenv

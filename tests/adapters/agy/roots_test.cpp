// Root resolution and the ownership records' strict reading.
#include "adapters/agy/roots.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "adapters/agy/policy.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::agy {
namespace {

namespace fs = std::filesystem;
using zv::testing::WriteFile;

// Checks how the agy roots are worked out from the environment and the home folder, and which
// pairs of ownership files are accepted. The root tests change the override variables inside a
// scratch home before they call ResolveRoots, so the caller's own settings do not decide the
// result. The ownership test writes a path index, and a hash index where the case has one, and
// then loads both. Contains lets a test name only the fixed part of a message.
bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST(AgyRoots, LinkedGeminiFolderResolvesAndMissingTailIsKept) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  // Either override left over from the caller's environment would bypass the .gemini link that is
  // under test.
  env.Unset("ZOLVANE_GEMINI_CONFIG_ROOT");
  env.Unset("ZOLVANE_ANTIGRAVITY_CLI_ROOT");
  fs::create_directories(home.home() + "/real");
  fs::create_symlink(home.home() + "/real", home.home() + "/.gemini");
  auto r = ResolveRoots();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The scratch home may itself lie below a link, so the expected text has to be resolved as well.
  const std::string real = fs::canonical(home.home() + "/real").string();
  EXPECT_EQ(r->configRoot, real + "/config");
  EXPECT_EQ(r->cliSkills, real + "/antigravity-cli/skills");
  EXPECT_EQ(r->agents, real + "/config/agents");
  EXPECT_FALSE(fs::exists(real + "/config"));  // nothing is created
}

TEST(AgyRoots, HomeIsNotNeededWithBothOverridesAndFileAncestorFails) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  // With no home to fall back on, success can only come from the two overrides; dropping one of
  // them below brings the home error back.
  env.Set("HOME", "");
  env.Set("USERPROFILE", "");
  env.Set("ZOLVANE_GEMINI_CONFIG_ROOT", home.home() + "/c");
  env.Set("ZOLVANE_ANTIGRAVITY_CLI_ROOT", home.home() + "/a");
  ASSERT_TRUE(ResolveRoots().ok());
  env.Unset("ZOLVANE_ANTIGRAVITY_CLI_ROOT");
  auto none = ResolveRoots();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "agy emitter: cannot resolve user home for gemini roots");
  env.Set("ZOLVANE_ANTIGRAVITY_CLI_ROOT", home.home() + "/a");
  WriteFile(home.home() + "/file", "x");
  // A regular file stands where a folder is needed, and the error names that file, not the full
  // path ending in /config.
  env.Set("ZOLVANE_GEMINI_CONFIG_ROOT", home.home() + "/file/config");
  auto bad = ResolveRoots();
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Contains(bad.error().Message(),
                       "agy emitter: resolve Gemini config root: managed root prefix is not a "
                       "directory: " + home.home() + "/file"))
      << bad.error().Message();
}

TEST(AgyOwnership, StrictReadingRefusesDamagedRecords) {
  zv::testing::TempDir dir;
  const std::string z = dir.path() + "/.zolvane/";
  struct Case {
    const char* paths;
    const char* hashes;  // nullptr: no hashes file
    bool strict;
    const char* error;   // "" accepted
  } cases[] = {
      {"null", "{}", false, "agy native ownership: null path index"},
      {"[\"/a\"] []", "{}", false, "parse "},
      {"[\"/a\"]", "null", false, "agy native ownership: null hash index"},
      {"[\"/a\"]", nullptr, true, "agy native ownership: path index has no hash index"},
      {"[\"/a\"]", nullptr, false, ""},
      {"[\"/a\", \"/b\"]", "{\"/a\": \"h\"}", true, "agy native ownership: path \"/b\" has no hash"},
      {"[\"/a\"]", "{\"/a\": 1}", false, "parse "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.paths) + " / " + (c.hashes ? c.hashes : "-"));
    // Without this, a case with no hashes file would read the one written by the case before it.
    fs::remove_all(z);
    WriteFile(z + "native-skill-paths.json", c.paths);
    if (c.hashes != nullptr) WriteFile(z + "native-skill-hashes.json", c.hashes);
    auto r = LoadNativeOwnership(dir.path(), c.strict);
    // An empty error text marks a case that must load.
    if (*c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(Contains(r.error().Message(), c.error)) << r.error().Message();
    } else {
      EXPECT_TRUE(r.ok()) << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace zv::agy

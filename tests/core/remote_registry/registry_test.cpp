/*
 * Checks the registry rules that need no server: which strings count as valid, whether a kit comes
 * from the remote or a local source, which runtime a target stands for, which signing keys the
 * environment adds, and which bytes a signature covers. Most tests are tables of inputs and
 * expected results, followed by the inputs that must give an error. The key test changes the
 * environment and the shared warning writer, and puts the writer back at its end.
 */
#include "core/remote_registry/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/remote_registry/manifest.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::remote_registry {
namespace {

TEST(ValidityPatterns, TellValidFromInvalid) {
  struct Case {
    bool (*fn)(std::string_view);
    std::string text;
    bool want;
  };
  // The rows with a trailing space and a leading "../" show that the whole string must match and
  // not just a part of it. That matters because the version becomes a directory name in the cache.
  const std::vector<Case> cases = {
      {ValidVersion, "1.2.3", true},
      {ValidVersion, "v1.2.3-beta.1+build.7", true},
      {ValidVersion, "1.2", false},
      {ValidVersion, "1.2.3 ", false},
      {ValidVersion, "../1.2.3", false},
      {ValidSourceCommit, "0123abc", true},
      {ValidSourceCommit, "dry-run", true},
      {ValidSourceCommit, "0123AB", false},
      {ValidSourceCommit, std::string(41, 'a'), false},
      {ValidArtifactDigest, std::string(64, 'f'), true},
      {ValidArtifactDigest, std::string(63, 'f'), false},
      {ValidArtifactDigest, std::string(64, 'F'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.text), c.want) << c.text;
}

TEST(ResolveEffectiveRemote, DecidesTheKitSource) {
  // Each flag comes as two values, whether it was typed and what it is set to. This separates a
  // --remote that is merely on by default from one the user asked for: with a kits directory the
  // first gives local and the second gives remote.
  struct Case {
    bool remote_given, remote, local_given, local, kits_dir;
    bool want;
  };
  const std::vector<Case> cases = {
      {false, false, false, false, false, false},
      {false, true, false, false, false, true},  // --remote defaults on
      {true, true, false, false, true, true},    // explicit --remote beats a kits dir
      {false, true, false, false, true, false},  // a kits dir without --remote is local
      {true, false, true, true, false, false},   // --local with --remote=false
      {false, true, true, false, false, true},   // --local=false
  };
  for (const Case& c : cases) {
    auto r = ResolveEffectiveRemote("kit install", c.remote_given, c.remote, c.local_given, c.local,
                                    c.kits_dir);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), c.want);
  }
  // Asking for both is an error; neither flag silently wins.
  auto both = ResolveEffectiveRemote("kit install", true, true, true, true, false);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().Message(), "kit install: --remote and --local are mutually exclusive");
}

TEST(RemoteRuntimeFromTargets, MapsTargetsToOneRuntime) {
  // No target and an empty target both mean claude-code. Some accepted targets have no runtime of
  // their own here and map to claude-code as well.
  const std::vector<std::pair<std::vector<std::string>, std::string>> ok = {
      {{}, "claude-code"}, {{""}, "claude-code"},    {{"codex"}, "codex"},
      {{"pi"}, "pi"},      {{"agy"}, "claude-code"}, {{"portable"}, "claude-code"},
  };
  for (const auto& [targets, want] : ok) {
    auto r = RemoteRuntimeFromTargets(targets);
    ASSERT_TRUE(r.ok()) << want;
    EXPECT_EQ(r.value(), want);
  }
  auto two = RemoteRuntimeFromTargets({"codex", "cursor"});
  ASSERT_FALSE(two.ok());
  EXPECT_NE(two.error().Message().find("one runtime target per invocation"), std::string::npos);
  auto kest = RemoteRuntimeFromTargets({"kestrune"});
  ASSERT_FALSE(kest.ok());
  EXPECT_NE(kest.error().Message().find("runtime \"kestrune\" is distribution-only"),
            std::string::npos);
  auto bad = RemoteRuntimeFromTargets({"emacs"});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("unsupported runtime target \"emacs\""), std::string::npos);
}

TEST(PublicKeysFromEnv, TrustsAValidEnvironmentKeyWithAWarning) {
  zv::testing::ScopedEnv env;
  io::StringWriter warn;
  // The old writer is kept because warn is a local variable; it is restored on the last line,
  // before warn goes away.
  io::Writer* old = SetKeyWarningWriter(&warn);
  env.Set("ZOLVANE_REGISTRY_KEY_ID", "ops-2026");
  env.Set("ZOLVANE_REGISTRY_PUBLIC_KEY", std::string(43, 'A') + "=");  // 32 zero bytes
  PublicKeys keys = PublicKeysFromEnv();
  EXPECT_EQ(keys.count("ops-2026"), 1u);
  EXPECT_EQ(keys["ops-2026"], std::string(32, '\0'));
  EXPECT_NE(warn.str().find("\"ops-2026\""), std::string::npos) << warn.str();

  warn.clear();
  // Valid base64, but not the 32 bytes of an Ed25519 public key. The key is left out and the
  // warning names it.
  env.Set("ZOLVANE_REGISTRY_PUBLIC_KEY", "c2hvcnQ=");  // 5 bytes
  EXPECT_TRUE(PublicKeysFromEnv().empty());
  EXPECT_NE(warn.str().find("ignoring registry key \"ops-2026\""), std::string::npos);

  warn.clear();
  // The public key variable is still set, but without an id the pair counts as not configured, so
  // there is no key and no warning either.
  env.Unset("ZOLVANE_REGISTRY_KEY_ID");
  EXPECT_TRUE(PublicKeysFromEnv().empty());
  EXPECT_TRUE(warn.str().empty());
  SetKeyWarningWriter(old);
}

TEST(InstalledVersionNewerError, NamesTheKitOrThisKit) {
  // The first field is the kit name; when it is empty the message says "this kit" instead.
  Error e = NewInstalledVersionNewerError({"", "2.0.0", "1.0.0"});
  EXPECT_EQ(e.Message(),
            "this kit 2.0.0 is installed and the registry offered the older 1.0.0, so the "
            "installed version is kept and nothing changed; pass --version 1.0.0 to downgrade on "
            "purpose");
}

TEST(SigningBytes, AreCanonicalJSONWithoutTheSignature) {
  // The input puts its members out of order at both levels. The result sorts them, drops the
  // signature, keeps the array order and escapes the newline, but writes <, & and U+2028 as they
  // are. An encoder that escaped those would produce other bytes, and signatures would no longer
  // verify.
  auto doc =
      json::Decode(R"({"b":1,"signature":"xx","a":"x<&\n","c":{"z":true,"y":[2,"\u2028"]}})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(SigningBytes(doc.value()),
            "{\"a\":\"x<&\\n\",\"b\":1,\"c\":{\"y\":[2,\"\u2028\"],\"z\":true}}");
}

}  // namespace
}  // namespace zv::remote_registry

/*
 * Tests the steps between a downloaded artifact and an installed command: extracting the binary,
 * choosing which file an update may replace, finding the package manager that owns it, and reading
 * its version. Archives are built by helpers and files live in temporary folders. The operating
 * system is passed in as a string, so Windows and macOS path rules also run on a POSIX host. Table
 * rows put their name or input into the assertions, which identifies a failure inside a loop.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "state/binaryupdate/check.h"
#include "state/binaryupdate/extract.h"
#include "state/binaryupdate/target.h"
#include "support/release_standin.h"
#include "support/testenv.h"

namespace zv::binaryupdate {
namespace {

using zv::testing::TarEntry;
using zv::testing::ZipEntry;

Artifact Format(const std::string& format, const std::string& exe = "") {
  Artifact a;
  a.Format = format;
  a.ExecutableName = exe;
  return a;
}

// Entries match on their last path component with case respected: pkg/bin/zv is found, while ZV
// and the directory entry zv/ are not. When two entries match, the first one wins, so a/zv yields
// "one".
TEST(ArtifactExtraction, ByFormatAndEntry) {
  // The message is matched as a substring, so a row may give just part of the text. want_perm
  // holds permission bits alone: zip mode 0100700 must come back as 0700, without its regular-file
  // bits.
  struct Case {
    const char* name;
    std::string bytes;
    Artifact artifact;
    const char* want_bytes;  // nullptr: a failure
    unsigned want_perm;
    const char* message;
  } cases[] = {
      {"direct binary", "ELF", Format("binary"), "ELF", 0755, ""},
      {"tar.gz entry in a folder", zv::testing::TarGz({{"pkg/", "", '5', 0755}, {"pkg/bin/zv", "new", '0', 0750}}),
       Format("tar.gz"), "new", 0750, ""},
      {"first of two zip entries", zv::testing::Zip({{"a/zv", "one", 0100700}, {"b/zv", "two", 0100755}}),
       Format("zip"), "one", 0700, ""},
      {"named executable", zv::testing::Zip({{"tool", "t", 0100755}}), Format("zip", "tool"), "t", 0755, ""},
      {"capitals only", zv::testing::Zip({{"ZV", "x", 0100755}}), Format("zip"), nullptr, 0,
       "invalid binary update artifact: archive does not contain zv"},
      {"format in capitals", "x", Format("TAR.GZ"), nullptr, 0,
       "invalid binary update artifact: CLI artifact format \"TAR.GZ\" is not directly installable"},
      {"pkg", "x", Format("pkg"), nullptr, 0, "CLI artifact format \"pkg\" is not directly installable"},
      {"not gzip", "plain", Format("tar.gz"), nullptr, 0, "invalid binary update artifact: read tar.gz:"},
      {"not zip", "plain bytes here, far too short", Format("zip"), nullptr, 0,
       "invalid binary update artifact: read zip:"},
      {"dotted name", zv::testing::TarGz({{"my..dir/zv", "x"}}), Format("tar.gz"), nullptr, 0,
       "archive does not contain zv"},
      {"zip directory named zv", zv::testing::Zip({{"zv/", "", 040755}}), Format("zip"), nullptr, 0,
       "archive does not contain zv"},
  };
  for (const Case& c : cases) {
    auto r = ExtractCLIBinary(c.bytes, c.artifact);
    if (c.want_bytes == nullptr) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(errors::Is(r.error(), ErrInvalidArtifact())) << c.name;
      EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << c.name << ": " << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->bytes, c.want_bytes) << c.name;
    EXPECT_EQ(r->perm, c.want_perm) << c.name;
    EXPECT_EQ(r->name, c.artifact.ExecutableName.empty() ? "zv" : c.artifact.ExecutableName) << c.name;
  }
  EXPECT_NE(ExtractGUIBinary("x", Format("dmg")).error().Message().find("GUI artifact format \"dmg\""),
            std::string::npos);
}

TEST(UpdateTarget, ConfiguredPathRules) {
  zv::testing::TempDir dir;
  // The link is called zv but leads to zvx, so a check on the given name and one on the resolved
  // file give different answers.
  const std::string zv = dir.Join("zv"), other = dir.Join("zvx"), link = dir.Join("bin/zv");
  zv::testing::WriteFile(zv, "x");
  zv::testing::WriteFile(other, "x");
  ::chmod(other.c_str(), 0755);
  ::mkdir(dir.Join("bin").c_str(), 0755);
  ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
  ::chmod(zv.c_str(), 0644);
  // Mode 0644 has no execute bit. That blocks linux, yet the same file passes for windows, so the
  // os argument decides and not the host.
  EXPECT_EQ(ResolveCLIUpdateTargetForOS(zv, {}, "linux").error().Message(),
            "zv CLI path " + zv + " is not executable");
  EXPECT_TRUE(ResolveCLIUpdateTargetForOS(zv, {}, "windows").ok());
  ::chmod(zv.c_str(), 0755);
  // Spaces around a configured path are trimmed before it is resolved.
  EXPECT_EQ(ResolveCLIUpdateTargetForOS(" " + zv + " ", {}, "linux").value(), zv);
  // The name test looks at the resolved file.
  EXPECT_EQ(ResolveCLIUpdateTargetForOS(link, {}, "linux").error().Message(),
            "configured CLI path " + other + " is not an zv executable");
  // The running executable passes whatever it is called.
  EXPECT_EQ(ResolveCLIUpdateTargetForOS("", [&] { return Result<std::string>(other); }, "linux").value(),
            other);
  EXPECT_EQ(ResolveCLIUpdateTargetForOS(dir.path() + "/bin", {}, "linux").error().Message(),
            "configured CLI path " + dir.path() + "/bin is not an zv executable");
}

TEST(InstallManagers, PathAndTextRules) {
  // The token must open the line, ignoring case, and end at a separator such as a space or bar.
  // "zvx 1.0" breaks the second condition and "other zv" the first.
  EXPECT_TRUE(HasPackageToken("zv 1.0.0\n", "zv"));
  EXPECT_TRUE(HasPackageToken("ZV|1.0", "zv"));
  EXPECT_FALSE(HasPackageToken("zvx 1.0", "zv"));
  EXPECT_FALSE(HasPackageToken("other zv", "zv"));

  EXPECT_EQ(VersionedManagerRoot("/opt/homebrew/Cellar/zv/1.0.0/bin/zv", "Cellar", "zv", "darwin"),
            "/opt/homebrew/Cellar/zv/1.0.0");
  EXPECT_EQ(VersionedManagerRoot("/opt/zv/bin/zv", "Cellar", "zv", "linux"), "");
  // Pins the search depth: eleven /d folders plus the file lie 12 levels below 1.0.0 and the root
  // is found; one more folder makes 13 and the result is empty.
  std::string deep = "/p/Cellar/zv/1.0.0";
  for (int i = 0; i < 11; ++i) deep += "/d";
  EXPECT_EQ(VersionedManagerRoot(deep + "/zv", "Cellar", "zv", "linux"), "/p/Cellar/zv/1.0.0");
  EXPECT_EQ(VersionedManagerRoot(deep + "/d/zv", "Cellar", "zv", "linux"), "");

  // Windows comparison ignores case and treats both slashes alike. On either system a match must
  // end at a component boundary, so /a/bc is not within /a/b.
  EXPECT_TRUE(PathWithin("C:\\Users\\Me\\scoop\\apps\\zv\\1.0\\zv.exe", "c:/users/me/scoop/apps/zv", "windows"));
  EXPECT_FALSE(PathWithin("c:/users/me/scoop/apps/zvx/zv.exe", "c:/users/me/scoop/apps/zv", "windows"));
  EXPECT_TRUE(PathWithin("/a/b/c", "/a/b", "linux"));
  EXPECT_TRUE(PathWithin("/a/b", "/a/b", "linux"));
  EXPECT_FALSE(PathWithin("/a/bc", "/a/b", "linux"));
  EXPECT_FALSE(PathWithin("/a/b", "", "linux"));
  EXPECT_TRUE(IsScoopPackageShim("C:\\scoop\\shims\\zv.exe", "C:\\scoop\\apps\\zv\\current"));
  EXPECT_FALSE(IsScoopPackageShim("C:\\other\\shims\\zv.exe", "C:\\scoop\\apps\\zv\\current"));
}

TEST(InstallManagers, ScoopShimOutsideItsPackageIsUncertain) {
  zv::testing::TempDir scoop;
  const std::string shim = scoop.Join("shims/zv.exe");
  zv::testing::WriteFile(shim, "x");
  DetectionEnv env;
  env.os = "windows";
  // Manager commands always fail here, so a finding can come from the files alone.
  env.probe = [](const ctx::Context&, const std::string&, const std::vector<std::string>&) {
    return Result<std::string>(Error::New("scoop: not found"));
  };
  // No zv.shim beside the shim: no finding, the commands decide.
  EXPECT_EQ(DetectInstallManager(ctx::Context::Background(), shim, env)->ID, "");
  // A shim target outside this root's package must give an error, not an empty finding, which
  // would read as "no manager".
  zv::testing::WriteFile(scoop.Join("shims/zv.shim"), "path = \"C:\\elsewhere\\zv.exe\"\n");
  auto outside = DetectInstallManager(ctx::Context::Background(), shim, env);
  ASSERT_FALSE(outside.ok());
  EXPECT_NE(outside.error().Message().find("is outside the same-root Scoop zv package"), std::string::npos)
      << outside.error().Message();
  zv::testing::WriteFile(scoop.Join("shims/zv.shim"), "path = '" + scoop.Join("apps/zv/current/zv.exe") + "'\n");
  zv::testing::WriteFile(scoop.Join("apps/zv/current/manifest.json"), "{\"version\":\"1.0.0\"}");
  auto owned = DetectInstallManager(ctx::Context::Background(), shim, env);
  ASSERT_TRUE(owned.ok()) << owned.error().Message();
  EXPECT_EQ(owned->ID, "scoop");
  EXPECT_EQ(owned->UpgradeCommand, "scoop update zv");
}

// A version needs three numeric parts or the word dev, with nothing after it on the line. A
// leading v is dropped, other lines before it are skipped, and pre-release and build suffixes are
// kept.
TEST(CLIVersionProbe, ReadsTheVersionLine) {
  struct Case {
    const char* out;
    const char* want;  // nullptr: none
  } cases[] = {
      {"starting\nzv v3.4.0-beta.1\n", "3.4.0-beta.1"},
      {"zv version dev\n", "dev"},
      {"zv 3.4\n", nullptr},
      {"git 3.4.0\n", nullptr},
      {"zv 3.4.0 extra\n", nullptr},
      {"zv 1.2.3+build.7\n", "1.2.3+build.7"},
  };
  for (const Case& c : cases) {
    std::string v;
    const bool found = ParseCLIVersionOutput(c.out, &v);
    EXPECT_EQ(found, c.want != nullptr) << c.out;
    if (c.want != nullptr) {
      EXPECT_EQ(v, c.want) << c.out;
    }
  }
  zv::testing::TempDir dir;
  const std::string exe = dir.Join("zv");
  zv::testing::WriteFile(exe, "#!/bin/sh\necho zv 2.0.1\n");
  ::chmod(exe.c_str(), 0755);
  CLIVersionProbe p = ReadCLIVersion(ctx::Context::Background(), exe);
  EXPECT_FALSE(p.error) << p.error.Message();
  EXPECT_EQ(p.version, "2.0.1");
  zv::testing::WriteFile(exe, "#!/bin/sh\necho hello\n");
  p = ReadCLIVersion(ctx::Context::Background(), exe);
  // A program that runs but prints no version has its own error, and its raw output is kept,
  // newline included.
  EXPECT_TRUE(errors::Is(p.error, ErrNoCLIVersionInOutput()));
  EXPECT_EQ(p.output, "hello\n");
}

}  // namespace
}  // namespace zv::binaryupdate

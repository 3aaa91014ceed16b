#include "platform/noderunner/resolve.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "support/testenv.h"

namespace zv::noderunner {
namespace {

EnvLookup Env(std::map<std::string, std::string> m) {
  return [m](const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
}

ExistsTest Existing(std::set<std::string> paths) {
  return [paths](const std::string& p) { return paths.count(p) > 0; };
}

TEST(SplitRunnerPath, Examples) {
  EXPECT_EQ(SplitRunnerPath("/usr/local/bin/node"),
            (std::vector<std::string>{"/usr", "local", "bin", "node"}));
  EXPECT_EQ(SplitRunnerPath("C:\\nvm\\v20.11.0\\node.exe"),
            (std::vector<std::string>{"C:", "nvm", "v20.11.0", "node.exe"}));
  EXPECT_EQ(SplitRunnerPath("a//b/"), (std::vector<std::string>{"a", "b"}));
}

TEST(IsEphemeralRunnerPath, PerShellFolderOnly) {
  EXPECT_TRUE(IsEphemeralRunnerPath("/run/user/1000/fnm_multishells/123_456/bin/node"));
  EXPECT_TRUE(IsEphemeralRunnerPath("C:\\Users\\u\\AppData\\Local\\FNM_MULTISHELLS\\1\\node.exe"));
  EXPECT_FALSE(IsEphemeralRunnerPath("/home/u/.fnm/aliases/default/bin/node"));
}

TEST(StableRunnerPath, Rules) {
  struct Case {
    std::string name, path, os;
    std::map<std::string, std::string> env;
    std::set<std::string> exists;
    bool ok;
    std::string want;
  } cases[] = {
      {"plain install unchanged", "/usr/bin/node", "linux", {}, {}, true, "/usr/bin/node"},
      {"mise install to shim", "/h/.local/share/mise/installs/node/20.11.0/bin/node", "linux", {},
       {"/h/.local/share/mise/shims/node"}, true, "/h/.local/share/mise/shims/node"},
      {"volta image to bin",
       "C:\\Users\\u\\AppData\\Local\\Volta\\tools\\image\\node\\20.11.0\\node.exe", "windows", {},
       {"C:\\Users\\u\\AppData\\Local\\Volta\\bin\\node.exe"}, true,
       "C:\\Users\\u\\AppData\\Local\\Volta\\bin\\node.exe"},
      {"volta shim missing falls through to the path",
       "/h/.volta/tools/image/node/20.11.0/bin/node", "linux", {}, {}, true,
       "/h/.volta/tools/image/node/20.11.0/bin/node"},
      {"nvm for windows symlink", "C:\\NVM\\v20.11.0\\node.exe", "windows",
       {{"NVM_HOME", "C:\\nvm"}, {"NVM_SYMLINK", "C:\\nodejs"}}, {"C:\\nodejs\\node.exe"}, true,
       "C:\\nodejs\\node.exe"},
      {"nvm symlink missing keeps the hit", "C:\\NVM\\v20.11.0\\node.exe", "windows",
       {{"NVM_HOME", "C:\\nvm"}, {"NVM_SYMLINK", "C:\\nodejs"}}, {}, true,
       "C:\\NVM\\v20.11.0\\node.exe"},
      {"ephemeral without alias has no result", "/run/fnm_multishells/1/bin/node", "linux", {}, {},
       false, ""},
      {"ephemeral to fnm default alias", "C:\\x\\fnm_multishells\\1\\node.exe", "windows",
       {{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"}},
       {"C:\\Users\\u\\AppData\\Roaming\\fnm\\aliases\\default\\node.exe"}, true,
       "C:\\Users\\u\\AppData\\Roaming\\fnm\\aliases\\default\\node.exe"},
      {"blank", "  ", "linux", {}, {}, false, ""},
  };
  for (const auto& c : cases) {
    bool ok = false;
    std::string got = StableRunnerPath(c.path, c.os, "/h", Env(c.env), Existing(c.exists), &ok);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(LatestNvmNodePath, PicksHighestPrecedence) {
  zv::testing::TempDir dir;
  for (const char* d : {"v18.19.0", "20.11.0", "v20.9.0", "lts"})
    ::mkdir(dir.Join(d).c_str(), 0700);
  zv::testing::WriteFile(dir.Join("v22.0.0"), "a file, not a version folder");
  EXPECT_EQ(LatestNvmNodePath(dir.path()), dir.Join("20.11.0/bin/node"))
      << "missing executable still gives the bin/node form";
  zv::testing::WriteFile(dir.Join("20.11.0/node"), "");
  EXPECT_EQ(LatestNvmNodePath(dir.path()), dir.Join("20.11.0/node"));
  EXPECT_EQ(LatestNvmNodePath(dir.Join("missing")), "");
}

TEST(Semver, KeysAndPrecedence) {
  EXPECT_TRUE(ValidSemverKey("v20"));
  EXPECT_TRUE(ValidSemverKey("v20.1"));
  EXPECT_TRUE(ValidSemverKey("v1.2.3-rc.1+build.5"));
  EXPECT_FALSE(ValidSemverKey("v20-rc"));
  EXPECT_FALSE(ValidSemverKey("v01.2.3"));
  EXPECT_FALSE(ValidSemverKey("vlts"));
  EXPECT_LT(CompareSemverKeys("v1.0.0-rc.1", "v1.0.0"), 0);
  EXPECT_LT(CompareSemverKeys("v1.0.0-alpha", "v1.0.0-alpha.1"), 0);
  EXPECT_LT(CompareSemverKeys("v1.0.0-2", "v1.0.0-10"), 0);
  EXPECT_LT(CompareSemverKeys("v1.0.0-9", "v1.0.0-a"), 0);
  EXPECT_EQ(CompareSemverKeys("v20", "v20.0.0"), 0);
  EXPECT_EQ(CompareSemverKeys("v1.0.0+a", "v1.0.0+b"), 0);
}

TEST(Fallbacks, LinuxListAndBlankHome) {
  auto with_home = NodeExecutableFallbacks("linux", "/h");
  ASSERT_GE(with_home.size(), 8u);
  EXPECT_EQ(with_home[1], "/snap/bin/node");
  EXPECT_EQ(with_home[7], "/h/.proto/bin/node");
  EXPECT_EQ(NodeExecutableFallbacks("linux", "").size(), 2u);
  auto win = NodeExecutableFallbacks("windows", "", Env({}));
  EXPECT_EQ(win.front(), "C:\\Program Files\\nodejs\\node.exe");
  EXPECT_EQ(win.back(), "C:\\ProgramData\\chocolatey\\bin\\node.exe");
}

TEST(Validate, RefusalsAndShimProbe) {
  zv::testing::TempDir dir;
  ::mkdir(dir.Join("node.exe").c_str(), 0700);
  EXPECT_EQ(DefaultValidateNodeExecutable(dir.Join("node.exe")).Message(),
            "candidate \"" + dir.Join("node.exe") + "\" is not a regular file");
  EXPECT_EQ(DefaultValidateNodeExecutable(" ").Message(), "empty candidate path");
  EXPECT_TRUE(DefaultValidateNodeExecutable(dir.Join("absent")));
  // A plain file is accepted without being run (it is not even executable).
  zv::testing::WriteFile(dir.Join("plain/node"), "not a program");
  EXPECT_FALSE(DefaultValidateNodeExecutable(dir.Join("plain/node")));
  // A mise shim is run, and a failing run is refused with its output.
  std::string shim = dir.Join(".mise/shims/node");
  zv::testing::WriteFile(shim, "#!/bin/sh\necho 'no version set' >&2\nexit 1\n");
  ::chmod(shim.c_str(), 0755);
  Error e = DefaultValidateNodeExecutable(shim);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(),
            "candidate \"" + shim + "\" failed probe run: exit status 1 (no version set)");
}

class ResolveSlots : public ::testing::Test {
 protected:
  void TearDown() override { SetCollaborators({}); }
};

TEST_F(ResolveSlots, EphemeralPathHitFallsBackAndSkipsEphemeralCandidates) {
  zv::testing::ScopedHome home;
  std::vector<std::string> validated;
  Collaborators c;
  c.look_path = [](const std::string&) -> Result<std::string> {
    return std::string("/run/fnm_multishells/9/bin/node");
  };
  c.fallbacks = [] {
    return std::vector<std::string>{"/x/fnm_multishells/1/node", "/opt/a/node", "/opt/b/node"};
  };
  c.validate = [&](const std::string& p) -> Error {
    validated.push_back(p);
    return p == "/opt/b/node" ? Error() : Error::New("nope");
  };
  SetCollaborators(c);
  auto r = Resolve();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r.value(), "/opt/b/node");
  EXPECT_EQ(validated, (std::vector<std::string>{"/opt/a/node", "/opt/b/node"}));
}

TEST_F(ResolveSlots, NothingFoundNamesTheRemedy) {
  Collaborators c;
  c.look_path = [](const std::string&) -> Result<std::string> { return Error::New("not found"); };
  c.fallbacks = [] { return std::vector<std::string>{}; };
  SetCollaborators(c);
  auto r = Resolve();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "resolve node for native hook registration: executable not found in PATH or standard "
            "install locations (install Node.js and ensure it is on PATH, then re-run zv update)");
}

TEST(NodeVersion, RealAndFakeNode) {
  zv::testing::TempDir dir;
  std::string fake = dir.Join("node");
  zv::testing::WriteFile(fake, "#!/bin/sh\necho '  v20.11.0 '\n");
  ::chmod(fake.c_str(), 0755);
  EXPECT_EQ(NodeVersion(fake), "v20.11.0");
  std::string hang = dir.Join("hang");
  zv::testing::WriteFile(hang, "#!/bin/sh\nsleep 30\n");
  ::chmod(hang.c_str(), 0755);
  EXPECT_EQ(NodeVersion(hang), "") << "a hanging node is given up after the limit";
  EXPECT_EQ(NodeVersion(""), "");
  auto real = Resolve();
  if (real.ok()) {
    EXPECT_EQ(NodeVersion(real.value()).rfind('v', 0), 0u);
  }
}

}  // namespace
}  // namespace zv::noderunner

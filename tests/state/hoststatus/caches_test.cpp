#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state/hoststatus/caches.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::hoststatus {
namespace {

// A home of its own, no toolchain variables, and a PATH that holds only
// the given folder (a fake `go`, or nothing).
struct CacheEnv {
  testing::ScopedHome home;
  testing::ScopedEnv env;
  testing::TempDir bin;
  explicit CacheEnv() {
    for (const char* v : {"GOCACHE", "GOMODCACHE", "GOPATH", "GOLANGCI_LINT_CACHE", "PNPM_STORE_DIR",
                          "npm_config_cache", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
      env.Unset(v);
    }
    env.Set("PATH", bin.path());
  }
  // A `go` that answers `go env NAMES...` with the given lines.
  void FakeGo(const std::string& lines, const std::string& log) {
    testing::WriteFile(bin.Join("go"), "#!/bin/sh\necho \"$@\" >> " + log + "\nprintf '" + lines + "'\n");
    ::chmod(bin.Join("go").c_str(), 0755);
  }
};

std::map<std::string, std::string> Locations() {
  std::map<std::string, std::string> out;
  for (const CacheLocation& l : CacheLocations(ctx::Context::Background())) out[l.Name] = l.Path;
  return out;
}

TEST(HostCaches, LocationsWithoutGo) {
  CacheEnv e;
  const std::string h = e.home.home();
  auto loc = CacheLocations(ctx::Context::Background());
  ASSERT_EQ(loc.size(), 5u);
  EXPECT_EQ(loc[0].Name, "go-build");
  EXPECT_EQ(loc[0].Path, h + "/.cache/go-build");
  EXPECT_EQ(loc[1].Name, "go-mod");
  EXPECT_EQ(loc[1].Path, h + "/go/pkg/mod");
  EXPECT_EQ(loc[2].Name, "golangci-lint");
  EXPECT_EQ(loc[2].Path, h + "/.cache/golangci-lint");
  EXPECT_EQ(loc[3].Name, "pnpm-store");
  EXPECT_EQ(loc[3].Path, h + "/.local/share/pnpm/store");
  EXPECT_EQ(loc[4].Name, "npm-cache");
  EXPECT_EQ(loc[4].Path, h + "/.npm");

  e.env.Set("GOPATH", " /g/one:/g/two ");
  e.env.Set("GOCACHE", "  /c/build ");
  e.env.Set("XDG_CACHE_HOME", "/xdg");
  e.env.Set("PNPM_STORE_DIR", "/p/store");
  e.env.Set("npm_config_cache", "   ");
  auto m = Locations();
  EXPECT_EQ(m["go-build"], "/c/build");
  EXPECT_EQ(m["go-mod"], "/g/one/pkg/mod") << "the first entry of GOPATH";
  EXPECT_EQ(m["golangci-lint"], "/xdg/golangci-lint");
  EXPECT_EQ(m["pnpm-store"], "/p/store");
  EXPECT_EQ(m["npm-cache"], e.home.home() + "/.npm") << "a blank value counts as unset";
}

TEST(HostCaches, GoEnvAskedOnlyForWhatIsMissing) {
  CacheEnv e;
  const std::string log = e.bin.Join("calls.log");
  e.FakeGo("/from/go/build\\r\\n/from/go/mod\\n", log);
  e.env.Set("GOCACHE", "off");
  auto v = GoEnvValues(ctx::Context::Background(), {"GOCACHE", "GOMODCACHE"});
  EXPECT_EQ(v, (std::map<std::string, std::string>{{"GOCACHE", "/from/go/build"},
                                                    {"GOMODCACHE", "/from/go/mod"}}));
  EXPECT_EQ(testing::ReadFile(log), "env GOCACHE GOMODCACHE\n");

  e.env.Set("GOCACHE", "/set/build");
  e.FakeGo("/from/go/mod\\n", log);
  ::unlink(log.c_str());
  v = GoEnvValues(ctx::Context::Background(), {"GOCACHE", "GOMODCACHE"});
  EXPECT_EQ(v["GOCACHE"], "/set/build");
  EXPECT_EQ(v["GOMODCACHE"], "/from/go/mod");
  EXPECT_EQ(testing::ReadFile(log), "env GOMODCACHE\n");

  e.env.Set("GOMODCACHE", "/set/mod");
  ::unlink(log.c_str());
  v = GoEnvValues(ctx::Context::Background(), {"GOCACHE", "GOMODCACHE"});
  EXPECT_EQ(v.size(), 2u);
  EXPECT_NE(::access(log.c_str(), F_OK), 0) << "no child when everything is set";
}

TEST(HostCaches, GoAnswersOffOrFails) {
  CacheEnv e;
  const std::string log = e.bin.Join("calls.log");
  e.FakeGo("off\\n\\n", log);
  EXPECT_TRUE(GoEnvValues(ctx::Context::Background(), {"GOCACHE", "GOMODCACHE"}).empty());
  testing::WriteFile(e.bin.Join("go"), "#!/bin/sh\necho /x\nexit 3\n");
  EXPECT_TRUE(GoEnvValues(ctx::Context::Background(), {"GOCACHE"}).empty()) << "a failed run";
  EXPECT_EQ(Locations()["go-build"], e.home.home() + "/.cache/go-build");
}

TEST(HostCaches, ReportSizesExistingFolders) {
  CacheEnv e;
  const std::string npm = e.home.home() + "/.npm";
  ASSERT_EQ(::mkdir(npm.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((npm + "/sub").c_str(), 0755), 0);
  // A 1 GiB sparse file counts its size; a link to a big file counts nothing.
  int fd = ::open((npm + "/sub/big").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
  ::close(fd);
  testing::TempDir elsewhere;
  fd = ::open(elsewhere.Join("huge").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(::ftruncate(fd, off_t{5} << 30), 0);
  ::close(fd);
  ASSERT_EQ(::symlink(elsewhere.Join("huge").c_str(), (npm + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((npm + "/pipe").c_str(), 0600), 0);
  e.env.Set("PNPM_STORE_DIR", e.home.home() + "/missing");

  auto caches = CacheReport(ctx::Context::Background());
  ASSERT_EQ(caches.size(), 1u);
  EXPECT_EQ(caches[0].Name, "npm-cache");
  EXPECT_EQ(caches[0].Path, npm);
  EXPECT_EQ(caches[0].GB, 1);
  EXPECT_EQ(TreeSize(ctx::Context::Background(), npm), uint64_t{1} << 30);

  auto c = ctx::WithCancel(ctx::Context::Background());
  c.cancel();
  EXPECT_EQ(TreeSize(c.ctx, npm), 0u) << "an ended context stops the walk";
}

TEST(HostCaches, NoCacheNoList) {
  CacheEnv e;
  EXPECT_TRUE(CacheReport(ctx::Context::Background()).empty());
}

}  // namespace
}  // namespace zv::hoststatus

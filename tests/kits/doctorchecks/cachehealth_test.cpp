#include "kits/doctorchecks/cachehealth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/testenv.h"

namespace zv::doctorchecks {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

doctor::CheckResult RunOn(const std::string& root) {
  CacheHealthCheck c;
  c.CacheRoot = root;
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  return r;
}

std::vector<std::string> Problems(const doctor::CheckResult& r) {
  std::vector<std::string> out;
  auto it = r.Details.find("problems");
  if (it == r.Details.end()) return out;
  for (const json::Value& v : it->second.as_array()) out.push_back(v.as_string());
  return out;
}

int Detail(const doctor::CheckResult& r, const std::string& key) {
  int64_t n = -1;
  EXPECT_TRUE(r.Details.at(key).GetInt64(&n)) << key;
  return static_cast<int>(n);
}

TEST(CacheHealthCheck, VersionNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.2.3", true},           {"v1.2.3", true},        {"1.2.3-rc.1", true},
      {"v1.2.3-rc.1+build.5", true}, {"1.2.3+b-1", true}, {"1.2", false},
      {"1.2.3.4", false},        {"1.2.x", false},        {"1.2.3-", false},
      {"1.2.3+", false},         {"V1.2.3", false},       {"1.2.3-r_c", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(IsCacheVersionName(name), want) << name;
}

TEST(CacheHealthCheck, MissingAndEmptyRoot) {
  TempDir tmp;
  doctor::CheckResult r = RunOn(tmp.Join("none"));
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "cache root " + tmp.Join("none") + " does not exist, no remote kits cached");
  EXPECT_EQ(Detail(r, "cached_kits"), 0);

  r = RunOn(tmp.path());
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "0 kit(s), 0 cached version(s) verified");
  EXPECT_EQ(Detail(r, "problem_count"), 0);
  EXPECT_EQ(r.Details.count("problems"), 0u);
  EXPECT_EQ(r.Details.at("cache_root").as_string(), tmp.path());
}

TEST(CacheHealthCheck, LayoutProblemsSortedAcrossKits) {
  TempDir tmp;
  const std::string root = tmp.Join("kits");
  // Healthy: both layouts in one kit.
  WriteFile(root + "/torvik/1.0.0/torvik/kit.yaml", "id: torvik\n");
  WriteFile(root + "/torvik/codex/v2.0.0-rc.1+b.2/torvik/kit.yaml", "id: torvik\n");
  WriteFile(root + "/torvik/kestrune/1.0.0/torvik/kit.yaml", "id: torvik\n");
  // Problems.
  WriteFile(root + "/stray.txt", "x");
  fs::create_directories(root + "/BadKit");
  fs::create_directories(root + "/alpha/nothere/1.0.0");
  fs::create_directories(root + "/alpha/codex/.tmp-123");
  fs::create_directories(root + "/alpha/codex/1.2");
  fs::create_directories(root + "/alpha/codex/3.0.0");  // no kit.yaml
  WriteFile(root + "/alpha/README", "x");
  fs::create_directories(root + "/alpha/pi");
  fs::create_directories(root + "/empty");
  // kit.yaml as a link to a regular file is still not a regular file.
  WriteFile(root + "/beta/1.0.0/real.yaml", "id: beta\n");
  fs::create_directories(root + "/beta/1.0.0/beta");
  ASSERT_EQ(::symlink((root + "/beta/1.0.0/real.yaml").c_str(),
                      (root + "/beta/1.0.0/beta/kit.yaml").c_str()),
            0);
  WriteFile(root + "/beta/.tmp-9/x", "x");

  doctor::CheckResult r = RunOn(root);
  const std::vector<std::string> want = {
      "BadKit: invalid kit cache directory",
      "alpha/README: unexpected file in kit cache",
      "alpha/codex/.tmp-123: incomplete temporary cache",
      "alpha/codex/1.2: invalid version directory",
      "alpha/codex/3.0.0: missing kit.yaml",
      "alpha/nothere: invalid runtime or version directory",
      "alpha/pi: empty runtime cache directory",
      "beta/.tmp-9: incomplete temporary cache",
      "beta/1.0.0: kit.yaml is not a regular file",
      "empty: empty kit cache directory",
      "stray.txt: unexpected file in cache root",
  };
  EXPECT_EQ(Problems(r), want);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence.rfind("11 cache issue(s): BadKit: invalid kit cache directory; alpha/", 0), 0u)
      << r.Evidence;
  EXPECT_EQ(Detail(r, "problem_count"), 11);
  EXPECT_EQ(Detail(r, "cached_kits"), 4);      // alpha, beta, empty, torvik
  EXPECT_EQ(Detail(r, "cached_versions"), 5);  // torvik 3, alpha 3.0.0, beta 1.0.0
  EXPECT_EQ(r.FixCmd, "");
}

TEST(CacheHealthCheck, EndedContextStopsTheWalk) {
  TempDir tmp;
  WriteFile(tmp.Join("torvik/1.0.0/torvik/kit.yaml"), "id: torvik\n");
  ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
  c.cancel();
  CacheHealthCheck check;
  check.CacheRoot = tmp.path();
  doctor::CheckResult r;
  EXPECT_TRUE(check.Run(c.ctx, r));
}

}  // namespace
}  // namespace zv::doctorchecks

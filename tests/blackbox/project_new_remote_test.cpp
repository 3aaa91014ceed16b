// `zv new` with a kit from the registry stand-in: the signed release is
// fetched into the verified cache and its files copied into the new project.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json.h"
#include "core/remote_registry/registry_fixture.h"
#include "support/testenv.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;

TEST(ProjectNewRemote, CopiesTheSignedReleaseIntoTheProject) {
  ScopedHome home;
  TempDir work;
  FakeRegistry reg;
  Release r;
  r.kit = "demo";
  r.version = "1.0.0";
  r.channel = "stable";
  reg.Add(r);
  RunOptions o;
  o.cwd = work.path();
  o.env["ZOLVANE_REGISTRY_URL"] = reg.url();
  o.unset = {"ZOLVANE_KITS_DIR"};
  RunOptions login = o;
  login.stdin_data = "zk-good\n";
  ASSERT_EQ(RunZv(home.home(), {"login", "--api-key-stdin"}, login).exit_code, 0);

  RunResult made = RunZv(home.home(), {"new", "proj", "--template", "demo", "--json"}, o);
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  const std::string p = work.Join("proj");
  auto doc = json::Decode(made.out);
  ASSERT_TRUE(doc.ok()) << made.out;
  int64_t written = 0;
  ASSERT_TRUE(doc->Get("data")->Get("files_written")->GetInt64(&written));
  EXPECT_GT(written, 2);
  EXPECT_TRUE(fs::is_regular_file(p + "/kits/demo/kit.yaml"));
  auto manifest = json::Decode(ReadFile(p + "/.zolvane/ownership.json"));
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(static_cast<int64_t>(manifest->Get("files")->as_array().size()), written);

  // A kit the registry does not have: nothing of the project is made.
  RunResult missing = RunZv(home.home(), {"new", "other", "--template", "absent"}, o);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("new: fetch kit \"absent\" from the remote registry"), std::string::npos)
      << missing.err;
  EXPECT_FALSE(fs::exists(work.Join("other")));
}

}  // namespace
}  // namespace zv::testing

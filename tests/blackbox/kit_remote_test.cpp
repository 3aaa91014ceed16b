// Black-box installs of a kit from the registry: sign in to the registry
// stand-in, install the signed release into the Claude home and into a
// project, and read the channel receipt and provenance back from the
// install manifests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/remote_registry/registry_fixture.h"
#include "core/remote_registry/tarcraft.h"
#include "support/testenv.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;

// Text that does not decode fails the test and is shown in the message, but EXPECT_TRUE does not
// return, so the caller still gets a default json::Value and runs on.
json::Value Parse(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : json::Value();
}

// The demo kit as the registry publishes it: a skill and a rule.
std::string DemoArchive(const std::string& version) {
  namespace tc = tarcraft;
  // In a tar header type '5' is a directory and '0' a regular file; each directory is listed
  // before what lies in it. The version goes into both kit.yaml and the body of SKILL.md, so an
  // installed skill shows by its text which release it came from.
  std::string raw =
      tc::Entry("demo/", '5', 0755) +
      tc::Entry("demo/kit.yaml", '0', 0644,
                "name: demo\nversion: \"" + version +
                    "\"\ndescription: demo kit\nexports:\n"
                    "  skills:\n    - {path: skills/hello/, name: hello}\n"
                    "  rules:\n    - {path: rules/style.md}\n") +
      tc::Entry("demo/skills/", '5', 0755) + tc::Entry("demo/skills/hello/", '5', 0755) +
      tc::Entry("demo/skills/hello/SKILL.md", '0', 0644,
                "---\nname: hello\ndescription: hi\n---\nHello from " + version + ".\n") +
      tc::Entry("demo/rules/", '5', 0755) +
      tc::Entry("demo/rules/style.md", '0', 0644, "Be terse.\n") + tc::End();
  // The tests build an archive a second time to get the expected digest, so equal input has to
  // give equal bytes here. A time stamp in the gzip header, for example, would break those
  // comparisons.
  return tc::Gzip(raw);
}

// The channel is kept beside the archive and not inside it. That is why a test can publish
// Demo("2.0.0-beta.1", "beta") and later take the expected digest from
// Demo("2.0.0-beta.1").archive without naming the channel.
Release Demo(const std::string& version, const std::string& channel = "stable") {
  Release r;
  r.kit = "demo";
  r.version = version;
  r.channel = channel;
  r.archive = DemoArchive(version);
  return r;
}

// Googletest builds a new fixture object for each test, so no install leaks from one test into the
// next, while within a test the home and project last across runs. The registry is deliberately no
// member: a test can put a second registry in front of the same home.
class ZvKitRemoteInstall : public ::testing::Test {
 protected:
  // The folder has to exist before the first run, because Options makes it the working directory
  // of the program.
  void SetUp() override { fs::create_directories(proj()); }

  std::string proj() const { return work_.Join("proj"); }
  // Login and Install both start from these options, so they talk to the same registry from the
  // same project. The unset entry keeps a kits folder configured in the surrounding environment
  // out of the run.
  RunOptions Options(const FakeRegistry& reg) const {
    RunOptions o;
    o.cwd = proj();
    o.env["ZOLVANE_REGISTRY_URL"] = reg.url();
    o.unset = {"ZOLVANE_KITS_DIR"};
    return o;
  }
  // A failed ASSERT leaves only this helper, not the test that called it. Login and Install are
  // separate processes, so the session has to be found again through the shared home.
  void Login(const FakeRegistry& reg) {
    RunOptions o = Options(reg);
    o.stdin_data = "zk-good\n";
    RunResult r = RunZv(home_.home(), {"login", "--api-key-stdin"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The extra flags go after the fixed arguments; an empty list gives a project install, since
  // --global is what selects the other scope. Output is always asked for as JSON so that callers
  // can pass it to Parse.
  RunResult Install(const FakeRegistry& reg, std::vector<std::string> extra) {
    std::vector<std::string> args = {"kit", "install", "demo", "--target", "claude-code", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunZv(home_.home(), args, Options(reg));
  }
  // Takes the adapter folder of one install, not the home or project root: GlobalOut() for a
  // global install, or .zolvane/adapters/claude-code/demo below the project.
  json::Value Manifest(const std::string& out_dir) {
    return Parse(ReadFile(out_dir + "/.zolvane/install-manifest.json"));
  }
  std::string GlobalOut() const { return home_.zolvane_home() + "/adapters/claude-code/demo"; }

  ScopedHome home_;
  TempDir work_;
};

// The receipt every remote install records: the release, its channel and
// the digest of the artifact it was unpacked from.
void ExpectRemoteProvenance(const json::Value& manifest, const std::string& version,
                            const std::string& channel, const std::string& archive,
                            const std::string& scope) {
  // The receipt is compared field by field with what the test published. When provenance is
  // missing, the ASSERT returns from this helper before the pointer is used, and the test itself
  // goes on.
  const json::Value* prov = manifest.Get("provenance");
  ASSERT_NE(prov, nullptr) << json::Compact(manifest);
  EXPECT_EQ(prov->Get("origin")->as_string(), "remote");
  EXPECT_EQ(prov->Get("registry_version")->as_string(), version);
  EXPECT_EQ(prov->Get("channel")->as_string(), channel);
  // The digest covers the gzipped bytes as they were published, not the tar inside them.
  EXPECT_EQ(prov->Get("artifact_sha256")->as_string(), Sha256Hex(archive));
  // Demo sets no commit, and the same value is expected for every release, so it is a constant
  // here and not a parameter.
  EXPECT_EQ(prov->Get("source_commit")->as_string(), "0123abc");
  EXPECT_EQ(prov->Get("runtime")->as_string(), "claude-code");
  EXPECT_EQ(prov->Get("scope")->as_string(), scope);
  EXPECT_EQ(prov->Get("delivery_mode")->as_string(), "native");
}

TEST_F(ZvKitRemoteInstall, GlobalAndProjectInstallsRecordTheRelease) {
  FakeRegistry reg;
  reg.Add(Demo("1.2.0"));
  reg.notices = {"demo 1.2.0 is the current stable release"};
  Login(reg);

  RunResult global = Install(reg, {"--global"});
  ASSERT_EQ(global.exit_code, 0) << global.err;
  // The report stays in a variable because data points into it; a pointer into a temporary would
  // dangle after the statement.
  json::Value report = Parse(global.out);
  EXPECT_EQ(report.Get("kind")->as_string(), "kit.init");
  const json::Value* data = report.Get("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Get("scope")->as_string(), "global");
  EXPECT_EQ(data->Get("channel")->as_string(), "stable");
  EXPECT_TRUE(data->Get("receipt_recorded")->as_bool());
  ASSERT_NE(data->Get("notices"), nullptr) << global.out;
  EXPECT_EQ(data->Get("notices")->as_array()[0].as_string(),
            "demo 1.2.0 is the current stable release");
  EXPECT_EQ(ReadFile(home_.home() + "/.claude/skills/hello/SKILL.md"),
            "---\nname: hello\ndescription: hi\n---\nHello from 1.2.0.\n");
  EXPECT_EQ(ReadFile(home_.home() + "/.claude/rules/style.md"), "Be terse.\n");
  ExpectRemoteProvenance(Manifest(GlobalOut()), "1.2.0", "stable", Demo("1.2.0").archive,
                         "global");
  // The release was unpacked into the verified cache and installed from there.
  EXPECT_TRUE(fs::is_regular_file(home_.zolvane_home() +
                                  "/cache/kits/demo/claude-code/1.2.0/demo/kit.yaml"));

  // No flag means project scope. The global install of the same release does not stand in the way,
  // and neither --force nor a second sign-in is needed.
  RunResult project = Install(reg, {});
  ASSERT_EQ(project.exit_code, 0) << project.err;
  EXPECT_EQ(Parse(project.out).Get("data")->Get("scope")->as_string(), "project");
  EXPECT_TRUE(fs::exists(proj() + "/.claude/skills/hello/SKILL.md"));
  ExpectRemoteProvenance(Manifest(proj() + "/.zolvane/adapters/claude-code/demo"), "1.2.0",
                         "stable", Demo("1.2.0").archive, "project");
  // Both releases came through the signed-in registry: the stand-in refuses a
  // resolve without the session's token and a download that carries it.
  EXPECT_EQ(reg.Count("/api/zolvane/registry/kits/demo/runtimes/claude-code/resolve"), 2);
}

// Three installs over one home: the flag picks beta, the receipt then keeps beta, and --channel
// stable leaves it again.
TEST_F(ZvKitRemoteInstall, TheReceiptKeepsTheChannelUntilAFlagChangesIt) {
  FakeRegistry reg;
  reg.Add(Demo("1.2.0"));
  reg.Add(Demo("2.0.0-beta.1", "beta"));
  Login(reg);

  RunResult beta = Install(reg, {"--global", "--beta"});
  ASSERT_EQ(beta.exit_code, 0) << beta.err;
  json::Value report = Parse(beta.out);
  const json::Value* data = report.Get("data");
  EXPECT_EQ(data->Get("channel")->as_string(), "beta");
  EXPECT_EQ(data->Get("channel_source")->as_string(), "flag");
  ExpectRemoteProvenance(Manifest(GlobalOut()), "2.0.0-beta.1", "beta",
                         Demo("2.0.0-beta.1").archive, "global");

  // Without a channel flag the re-install stays on the channel its receipt
  // names, though stable has a newer release.
  reg.Add(Demo("1.3.0"));
  // Both channels move on, so the result tells the cases apart: 2.0.0-beta.2 means the receipt's
  // channel was followed to its newest release, 1.3.0 would mean a fall back to stable, and
  // 2.0.0-beta.1 a receipt that pins the version.
  reg.Add(Demo("2.0.0-beta.2", "beta"));
  RunResult again = Install(reg, {"--global", "--force", "--no-backup"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  report = Parse(again.out);
  // Assigning to report replaced the value that data pointed into, so the pointer has to be
  // fetched again.
  data = report.Get("data");
  EXPECT_EQ(data->Get("channel")->as_string(), "beta");
  EXPECT_EQ(data->Get("channel_source")->as_string(), "receipt");
  ExpectRemoteProvenance(Manifest(GlobalOut()), "2.0.0-beta.2", "beta",
                         Demo("2.0.0-beta.2").archive, "global");

  // This goes from 2.0.0-beta.2 down to 1.3.0 without --version. Naming another channel is enough
  // to accept a lower version, unlike a lower release within the same channel, which the next test
  // covers.
  RunResult stable = Install(reg, {"--global", "--channel", "stable", "--force", "--no-backup"});
  ASSERT_EQ(stable.exit_code, 0) << stable.err;
  ExpectRemoteProvenance(Manifest(GlobalOut()), "1.3.0", "stable", Demo("1.3.0").archive,
                         "global");
  EXPECT_EQ(ReadFile(home_.home() + "/.claude/skills/hello/SKILL.md"),
            "---\nname: hello\ndescription: hi\n---\nHello from 1.3.0.\n");
}

// A registry whose current release is older than the installed one keeps
// the installed one unless a version is asked for.
TEST_F(ZvKitRemoteInstall, AnOlderCurrentReleaseIsRefusedUnlessPinned) {
  {
    // The first registry lives only in this block. What remains afterwards is the installed 1.3.0
    // and its receipt in home_.
    FakeRegistry reg;
    reg.Add(Demo("1.3.0"));
    Login(reg);
    RunResult r = Install(reg, {"--global"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  FakeRegistry rolled_back;
  rolled_back.Add(Demo("1.2.0"));
  Login(rolled_back);
  // Read before the refused run and compared as a whole, so even a manifest rewritten with the
  // same release but other details would show up.
  const std::string manifest_before = ReadFile(GlobalOut() + "/.zolvane/install-manifest.json");

  // --force does not lift the refusal. Standard output stays empty even under --json, and the
  // error text has to name the installed 1.3.0.
  RunResult kept = Install(rolled_back, {"--global", "--force", "--no-backup"});
  EXPECT_NE(kept.exit_code, 0) << kept.out;
  EXPECT_EQ(kept.out, "");
  EXPECT_NE(kept.err.find("1.3.0"), std::string::npos) << kept.err;
  EXPECT_EQ(ReadFile(GlobalOut() + "/.zolvane/install-manifest.json"), manifest_before);

  // The flags are those of the refused run plus --version, so the pin alone makes the difference.
  RunResult pinned =
      Install(rolled_back, {"--global", "--force", "--no-backup", "--version", "1.2.0"});
  ASSERT_EQ(pinned.exit_code, 0) << pinned.err;
  ExpectRemoteProvenance(Manifest(GlobalOut()), "1.2.0", "stable", Demo("1.2.0").archive,
                         "global");
}

// The receipt of a project install is read from the project it is in.
TEST_F(ZvKitRemoteInstall, AProjectReinstallStaysOnTheChannelOfItsReceipt) {
  // Nothing is installed globally in this test, so the channel can only come from the project's
  // own receipt. Stable 1.2.0 is on offer too, which would expose a fall back to the default
  // channel.
  FakeRegistry reg;
  reg.Add(Demo("1.2.0"));
  reg.Add(Demo("2.0.0-beta.1", "beta"));
  Login(reg);
  RunResult beta = Install(reg, {"--beta"});
  ASSERT_EQ(beta.exit_code, 0) << beta.err;
  RunResult again = Install(reg, {"--force", "--no-backup"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  json::Value report = Parse(again.out);
  const json::Value* data = report.Get("data");
  EXPECT_EQ(data->Get("channel")->as_string(), "beta");
  EXPECT_EQ(data->Get("channel_source")->as_string(), "receipt");
  ExpectRemoteProvenance(Manifest(proj() + "/.zolvane/adapters/claude-code/demo"),
                         "2.0.0-beta.1", "beta", Demo("2.0.0-beta.1").archive, "project");
}

TEST_F(ZvKitRemoteInstall, WithoutSignInNothingIsWritten) {
  FakeRegistry reg;
  reg.Add(Demo("1.2.0"));
  // There is no Login before this call, though the registry does hold the release; only the
  // session is lacking.
  RunResult r = Install(reg, {"--global"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  // The preview line, then one error envelope.
  ASSERT_NE(r.err.find("\"status\":\"preview\"}\n"), std::string::npos) << r.err;
  // The first "}\n" ends the preview line, and adding 2 steps over the brace and the newline. The
  // rest must decode as a single JSON value. The ASSERT above guarantees a match, without which
  // npos + 2 would wrap round to 1.
  auto err = json::Decode(r.err.substr(r.err.find("}\n") + 2));
  ASSERT_TRUE(err.ok()) << r.err;
  EXPECT_NE(r.err.find("remote install requires login"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(home_.home() + "/.claude"));
  EXPECT_FALSE(fs::exists(GlobalOut()));
  // The refusal has to come from the program itself, before it asks the registry for the kit.
  EXPECT_EQ(reg.Count("/api/zolvane/registry/"), 0);
}

}  // namespace
}  // namespace zv::testing

// Black-box tests of CI bundles: `secrets bundle keygen` and `create` on the
// operator's side, checked from outside with Debian's age, and
// `secrets run --bundle` as a CI job runs it, with the key in a variable.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/strutil/strutil.h"
#include "blackbox/secrets_cli.h"
#include "platform/procx/procx.h"
#include "secrets/secrets/cibundle/cibundle.h"

namespace zv::testing {
namespace {

const std::string kDeploy = "dep_Wq84Lx2Zt7Hn5Kc9Pv3M";

std::string ShellWord(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class SecretsBundle : public SecretsCli {
 protected:
  void SetUp() override {
    SecretsCli::SetUp();
    if (IsSkipped()) return;
    Secret(kDeploy);
    Store("DEPLOY", kDeploy);
    key_path = files.Join("ci.key");
    RunResult k = zv({"bundle", "keygen", "--key-out", key_path, "--json"});
    ASSERT_EQ(k.exit_code, 0) << k.err;
    json::Value env = Json(k.out);
    const json::Value* d = env.Get("data");
    ASSERT_NE(d, nullptr);
    recipient = d->GetString("recipient");
    key = std::string(strutil::TrimSpace(ReadFile(key_path)));
    Secret(key);
  }
  RunResult Create(const std::string& out, std::vector<std::string> extra = {},
                   const std::string& profile = "ci-production") {
    std::vector<std::string> a = {"bundle", "create", "--profile", profile, "--encrypt-for", recipient, "--output", out};
    if (extra.empty()) extra = {"--secret", "DEPLOY_TOKEN=DEPLOY"};
    a.insert(a.end(), extra.begin(), extra.end());
    return zv(a);
  }
  // The CI job: the key in its variable, the bundle named.
  RunResult Job(const std::string& bundle, const std::vector<std::string>& program, RunOptions o = {},
                std::vector<std::string> flags = {"--profile", "ci-production"}) {
    o.env.emplace("ZV_CI_DECRYPT_KEY", key);
    o.env.emplace("PATH", "/usr/bin:/bin");
    std::vector<std::string> a = {"run", "--bundle", bundle};
    a.insert(a.end(), flags.begin(), flags.end());
    a.push_back("--");
    a.insert(a.end(), program.begin(), program.end());
    return zv(a, o);
  }

  std::string key_path, recipient, key;
};

TEST_F(SecretsBundle, KeygenWritesAPrivateKeyOnceAndPrintsOnlyTheRecipient) {
  EXPECT_EQ(Mode(key_path), 0600u);
  EXPECT_EQ(key.rfind("AGE-SECRET-KEY-1", 0), 0u) << "the key file holds one age secret key";
  EXPECT_EQ(recipient.rfind("age1", 0), 0u);
  // Its second line pins the pair's signer, whose secret half stays here.
  std::vector<std::string> lines = OutputLines(ReadFile(key_path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("# ZV-CI-SIGNER ed25519:", 0), 0u) << lines[1];
  // The signing half is kept in the keyring, not in a file of the home that
  // same-user code could read to sign a bundle of its own.
  EXPECT_FALSE(Exists(home.zolvane_home() + "/secrets/bundle-signing")) << "no signing key file";
  const std::string before = ReadFile(key_path);
  RunResult again = zv({"bundle", "keygen", "--key-out", key_path});
  EXPECT_EQ(again.exit_code, 2) << again.err;
  EXPECT_NE(again.err.find("already exists; remove it or choose another path"), std::string::npos) << again.err;
  EXPECT_EQ(ReadFile(key_path), before);

  RunResult plain = zv({"bundle", "keygen", "--key-out", files.Join("sub/dir/second.key")});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out.rfind("[OK] wrote the CI decryption key to " + files.Join("sub/dir/second.key") +
                                " (0600); recipient age1",
                            0),
            0u)
      << plain.out;
  EXPECT_EQ(plain.out.find("AGE-SECRET-KEY"), std::string::npos);
  RunResult none = zv({"bundle", "keygen"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_NE(none.err.find("--key-out PATH is required"), std::string::npos) << none.err;
}

TEST_F(SecretsBundle, TheBundleIsAHeaderAndAnAgeBodyThatAgeOpens) {
  auto age = procx::LookPath("age");
  if (!age.ok()) GTEST_SKIP() << "needs age (scripts/setup-deps.sh)";
  std::string out = files.Join("ci.zvv");
  RunResult made = Create(out);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.out, "[OK] wrote " + out + ": 1 secret for profile ci-production\n");
  EXPECT_EQ(Mode(out), 0600u);
  std::string bytes = ReadFile(out);
  ASSERT_GT(bytes.size(), 16u);
  EXPECT_EQ(bytes.substr(0, 16), "ZV-CI-BUNDLE v2\n");
  EXPECT_EQ(bytes.substr(16, 11), "signature: ");
  EXPECT_EQ(bytes.find(kDeploy), std::string::npos);
  std::string body = files.Join("body.age");
  WriteFile(body, bytes.substr(bytes.find('\n', 16) + 1));
  procx::RunSpec spec;
  spec.program = *age;
  spec.args = {"-d", "-i", key_path, body};
  auto opened = procx::Run(ctx::Context::Background(), spec);
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(opened->exit_code, 0) << opened->err;
  json::Value payload = Json(opened->out);
  EXPECT_EQ(payload.GetString("profile"), "ci-production");
  const json::Value* entries = payload.Get("entries");
  ASSERT_TRUE(entries && entries->is_array()) << opened->out;
  ASSERT_EQ(entries->as_array().size(), 1u);
  EXPECT_EQ(opened->out.find("\"DEPLOY\""), std::string::npos) << "no ref name in the bundle";

  RunResult two = Create(files.Join("two.zvv"), {"--secret", "A=DEPLOY", "--secret", "B=DEPLOY", "--json"});
  ASSERT_EQ(two.exit_code, 0) << two.err;
  json::Value env = Json(two.out);
  EXPECT_EQ(env.GetString("kind"), "secrets.bundle.create");
}

TEST_F(SecretsBundle, CreateRefusesBadInputAndWritesNothing) {
  std::string out = files.Join("bad.zvv");
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.insert(many.end(), {"--secret", "V" + std::to_string(i) + "=DEPLOY"});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"bundle", "create", "--profile", "ci", "--encrypt-for", "x", "--secret", "A=DEPLOY"}, 2,
       "--output FILE is required"},
      {{"bundle", "create", "--profile", "CI-Prod", "--encrypt-for", "x", "--secret", "A=DEPLOY", "--output", out}, 2,
       "ci bundle: profile must be 1-64 characters"},
      {{"bundle", "create", "--profile", "ci", "--encrypt-for", "not-a-key", "--secret", "A=DEPLOY", "--output", out},
       2, ""},
      {{"bundle", "create", "--profile", "ci", "--encrypt-for", "x", "--secret", "A=DEPLOY", "--output", "-"}, 2, ""},
      {{"bundle", "create", "--profile", "ci", "--encrypt-for", "x", "--secret", "A=x", "--secret", "a=y", "--output",
        out},
       2, "--secret names a twice"},
      {{"bundle", "create", "--profile", "ci", "--encrypt-for", "x", "--secret", "A=NOPE", "--output", out}, 3,
       "read the secret for A"},
  };
  for (Case c : cases) {
    for (std::string& a : c.args)
      if (a == "x") a = recipient;
    RunResult r = zv(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find("secrets bundle create: " + c.message), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(out));
  }
  RunResult too_many = Create(out, many);
  EXPECT_EQ(too_many.exit_code, 2);
  EXPECT_NE(too_many.err.find("at most 64 --secret pairs"), std::string::npos) << too_many.err;
  EXPECT_FALSE(Exists(out));
}

TEST_F(SecretsBundle, AJobGetsTheEntriesAndItsOwnEnvironmentButNeverTheKey) {
  std::string bundle = files.Join("ci.zvv");
  const std::string gh = "ghp_Zr61Mw8Qk3Tn5Vb2Lx9Hc4";
  Secret(gh);
  Store("GH", gh);
  ASSERT_EQ(Create(bundle, {"--secret", "DEPLOY_TOKEN=DEPLOY", "--secret", "gh_token=GH"}).exit_code, 0);
  RunOptions o;
  o.env["HTTP_PROXY"] = "http://proxy.invalid:3128";
  o.env["GH_TOKEN"] = "from-the-job";
  RunResult r = Job(bundle, {"printenv"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("DEPLOY_TOKEN=[redacted:secret:DEPLOY_TOKEN]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("gh_token=[redacted:secret:gh_token]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("HTTP_PROXY=http://proxy.invalid:3128\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("from-the-job"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ZV_CI_DECRYPT_KEY"), std::string::npos) << r.out;

  RunResult status = Job(bundle, {"python3", "-c", "import sys; sys.exit(4)"});
  EXPECT_EQ(status.exit_code, 4);
  EXPECT_EQ(status.out + status.err, "");

  // "True" is not what GitHub sets, and pull_request runs without secrets.
  for (auto [actions, event] : {std::pair{"True", "pull_request_target"}, std::pair{"true", "pull_request"}}) {
    RunOptions ci;
    ci.env["GITHUB_ACTIONS"] = actions;
    ci.env["GITHUB_EVENT_NAME"] = event;
    EXPECT_EQ(Job(bundle, {"true"}, ci).exit_code, 0) << actions << " " << event;
  }
}

TEST_F(SecretsBundle, AJobIsRefusedWhereTheBundleCannotBeTrusted) {
  std::string bundle = files.Join("ci.zvv");
  ASSERT_EQ(Create(bundle).exit_code, 0);
  std::string with_key = files.Join("key.zvv");
  ASSERT_EQ(Create(with_key, {"--secret", "my_key=DEPLOY"}).exit_code, 0);
  RunOptions target;
  target.env["GITHUB_ACTIONS"] = "true";
  target.env["GITHUB_EVENT_NAME"] = "pull_request_target";
  RunOptions blank;
  blank.env["ZV_CI_DECRYPT_KEY"] = "   ";
  struct Case {
    std::string bundle;
    RunOptions opts;
    std::vector<std::string> flags;
    int code;
    std::string message;
  } cases[] = {
      {bundle, {}, {"--profile", "ci-staging"}, 6, "ci bundle: made for a different environment profile"},
      {bundle, {}, {"--profile", "CI"}, 6, ""},
      {bundle, target, {"--profile", "ci-production"}, 6, "refusing to open a bundle under the pull_request_target"},
      {bundle, blank, {"--profile", "ci-production"}, 6, "the decryption key variable ZV_CI_DECRYPT_KEY is not set"},
      {bundle, {}, {}, 2, "--profile is required with --bundle"},
      {bundle, {}, {"--profile", "ci-production", "--key-env", "PATH"}, 2, "--key-env: "},
      {files.Join("missing.zvv"), {}, {"--profile", "ci-production"}, 2, "open bundle: No such file or directory"},
      {with_key, {}, {"--profile", "ci-production", "--key-env", "MY_KEY"}, 2,
       "the bundle names the decryption key variable; refusing"},
  };
  for (Case& c : cases) {
    if (c.flags.size() > 2 && c.flags[2] == "--key-env" && c.flags[3] == "MY_KEY") c.opts.env["MY_KEY"] = key;
    RunResult r = Job(c.bundle, {"printenv"}, c.opts, c.flags);
    EXPECT_EQ(r.exit_code, c.code) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find("secrets run: " + c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "the program never starts";
  }
}

// Whoever knows the public recipient can seal an age file to it; only a
// bundle signed with the pair's signing key, kept where keygen ran, opens.
TEST_F(SecretsBundle, AJobRefusesABundleItsSignerDidNotMake) {
  auto age = procx::LookPath("age");
  if (!age.ok()) GTEST_SKIP() << "needs age (scripts/setup-deps.sh)";
  auto seal_with_age = [&](const std::string& json) {
    std::string plain = files.Join("forged.json");
    WriteFile(plain, json);
    procx::RunSpec spec;
    spec.program = *age;
    spec.args = {"-a", "-r", recipient, plain};
    auto sealed = procx::Run(ctx::Context::Background(), spec);
    EXPECT_TRUE(sealed.ok() && sealed->exit_code == 0);
    return sealed.ok() ? sealed->out : std::string();
  };
  const std::string forged_json =
      R"({"version":1,"profile":"ci-production","createdAt":"2030-01-01T00:00:00Z",)"
      R"("entries":[{"env":"DEPLOY_TOKEN","value":"forged-value-1234567890"}]})";
  std::string armored = seal_with_age(forged_json);
  std::string made = files.Join("real.zvv");
  ASSERT_EQ(Create(made).exit_code, 0);
  std::string real = ReadFile(made);
  std::string real_signature = real.substr(16, real.find('\n', 16) + 1 - 16);
  struct Case {
    std::string name, bytes, message;
  } cases[] = {
      {"unsigned v1", "ZV-CI-BUNDLE v1\n" + armored,
       "this is an unsigned ZV-CI-BUNDLE v1 bundle, which anyone who knows the recipient could have made; make a "
       "new one with `zv secrets bundle create`"},
      {"v2 with no signature", "ZV-CI-BUNDLE v2\n" + armored, "the signature does not match the signer pinned"},
      {"v2 with a real bundle's signature", "ZV-CI-BUNDLE v2\n" + real_signature + armored,
       "the signature does not match the signer pinned"},
  };
  for (const Case& c : cases) {
    std::string path = files.Join("forged.zvv");
    WriteFile(path, c.bytes);
    RunResult r = Job(path, {"printenv"});
    EXPECT_EQ(r.exit_code, 6) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("secrets run: ci bundle: " + c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name << ": the program never starts";
  }
  // The key's first line alone pins no signer.
  RunOptions first_line;
  first_line.env["ZV_CI_DECRYPT_KEY"] = OutputLines(key)[0];
  RunResult unpinned = Job(made, {"printenv"}, first_line);
  EXPECT_EQ(unpinned.exit_code, 6);
  EXPECT_NE(unpinned.err.find("the decryption key pins no bundle signer"), std::string::npos) << unpinned.err;
  EXPECT_EQ(Job(made, {"true"}).exit_code, 0) << "the real bundle opens";

  // A recipient whose pair was not made here cannot be sealed to.
  RunOptions elsewhere;
  elsewhere.env["ZOLVANE_HOME"] = files.Join("other-home");
  RunResult other = zv({"bundle", "keygen", "--key-out", files.Join("other.key"), "--json"}, elsewhere);
  ASSERT_EQ(other.exit_code, 0) << other.err;
  std::string other_recipient = Json(other.out).Get("data")->GetString("recipient");
  std::string out = files.Join("other.zvv");
  RunResult refused = zv({"bundle", "create", "--profile", "ci", "--encrypt-for", other_recipient, "--secret",
                          "A=DEPLOY", "--output", out});
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_NE(refused.err.find("this machine holds no signing key for the recipient"), std::string::npos) << refused.err;
  EXPECT_FALSE(Exists(out));
}

// A signing key an earlier build kept in a 0600 file of the home is moved
// into the keyring by the next create, and its file goes; the bundle it
// signs opens in the job.
TEST_F(SecretsBundle, ASigningKeyFileOfAnEarlierBuildMovesIntoTheKeyring) {
  auto pair = cibundle::GenerateKey();
  ASSERT_TRUE(pair.ok());
  std::string legacy = home.zolvane_home() + "/secrets/bundle-signing/" + pair->Recipient + ".sign";
  std::filesystem::create_directories(home.zolvane_home() + "/secrets/bundle-signing");
  WriteFile(legacy, cibundle::EncodeSigningKey(*pair) + "\n");
  ::chmod(legacy.c_str(), 0600);
  recipient = pair->Recipient;
  key = std::string(strutil::TrimSpace(pair->KeyText()));
  Secret(key);
  for (int round = 0; round < 2; ++round) {
    std::string made = files.Join("moved-" + std::to_string(round) + ".zvv");
    RunResult r = Create(made);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("moved the signing key of " + recipient) != std::string::npos, round == 0) << r.err;
    EXPECT_FALSE(Exists(legacy)) << "the file goes once the key is in the keyring";
    RunResult job = Job(made, {"printenv", "DEPLOY_TOKEN"});
    EXPECT_EQ(job.exit_code, 0) << job.err;
    EXPECT_EQ(strutil::TrimSpace(job.out), "[redacted:secret:DEPLOY_TOKEN]") << "the value, redacted on its way out";
  }
}

TEST_F(SecretsBundle, AnAgentCannotSealSecretsForItself) {
  std::string claude = files.Join("claude");
  std::filesystem::copy_file("/bin/bash", claude);
  ::chmod(claude.c_str(), 0755);
  std::string out = files.Join("agent.zvv");
  std::string line = ShellWord(ZvBinary()) + " secrets bundle create --profile ci --encrypt-for " +
                     ShellWord(recipient) + " --secret A=DEPLOY --output " + ShellWord(out) + "; exit $?";
  RunOptions o;
  o.program = claude;
  RunResult r = RunZv(home.home(), {"-c", line}, Opts(o));
  EXPECT_EQ(r.exit_code, 6) << r.err;
  EXPECT_NE(r.err.find("an agent may not seal secrets to a key of its choosing"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(out));
  RunResult audit = zv({"audit", "--json"});
  ASSERT_EQ(audit.exit_code, 0) << audit.err;
  EXPECT_NE(audit.out.find("\"self_approval\""), std::string::npos) << audit.out;
}

}  // namespace
}  // namespace zv::testing

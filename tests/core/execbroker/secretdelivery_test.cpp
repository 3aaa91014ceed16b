/*
 * Tests the delivery of granted secrets to a run. An entrypoint's declarations become requests,
 * the requests are checked against the backend and a secret source, and then the source prepares
 * and releases the values. Released values end up in files in the snapshot, in the spec's
 * environment and in redactors that strike them from text. A table-driven source logs its calls,
 * so the tests can assert both the order of calls and the absence of calls after a refusal.
 */
#include "core/execbroker/secretdelivery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "core/execbroker/snapshot.h"
#include "support/dirlist.h"
#include "support/skillstore_fixture.h"
#include "support/testenv.h"

namespace zv::execbroker {
namespace {

const std::string kDigestText = "sha256:" + std::string(64, 'd');

// A source answering from a table, logging every call.
class TableSource : public SecretSource {
 public:
  // Values by secret name. A release without an entry here or in releaseFails throws from at(), so
  // a test must set up the names it expects to be released.
  std::map<std::string, std::string> values;
  // Failures by secret name; a name missing from a map means that step succeeds.
  std::map<std::string, zv::Error> checkFails, prepareFails, releaseFails;
  // Filled before the outcome is decided, so failed calls are logged too.
  std::vector<std::string> calls;

  Status Check(const ctx::Context&, const SecretRequest& r) override {
    calls.push_back("check " + r.Name);
    return checkFails.contains(r.Name) ? checkFails[r.Name] : zv::Error();
  }
  Status Prepare(const ctx::Context&, const SecretRequest& r) override {
    calls.push_back("prepare " + r.Name);
    return prepareFails.contains(r.Name) ? prepareFails[r.Name] : zv::Error();
  }
  zv::Result<std::string> Release(const ctx::Context&, const SecretRequest& r) override {
    calls.push_back("release " + r.Name);
    if (releaseFails.contains(r.Name)) return releaseFails[r.Name];
    return values.at(r.Name);
  }
};

// Each secret is given as name, delivery kind and environment variable, where an empty variable
// means file delivery alone. The order given is the order in which secrets are later prepared and
// released.
Entrypoint WithSecrets(std::vector<Secret> secrets) {
  Entrypoint ep;
  ep.Name = "go";
  ep.Capabilities.Secrets = std::move(secrets);
  return ep;
}

TEST(SecretDeliveryTest, RequestsNameTheRun) {
  auto reqs = SecretRequests(WithSecrets({{"api", "file", ""}, {"db", "file", "DB"}}), "acme/tool", kDigestText, "/p");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Name, "db");
  // The purpose joins identity, tree digest and entrypoint name, so a grant is tied to one
  // entrypoint of one exact tree.
  EXPECT_EQ(reqs[0].Purpose, "skill-exec:acme/tool@" + kDigestText + "#go");
  EXPECT_EQ(reqs[0].Fingerprint, kDigestText);
  EXPECT_EQ(reqs[0].Project, "/p");
}

TEST(SecretDeliveryTest, ChecksRefuseWhatNoBackendCanDeliver) {
  TableSource src;
  const ctx::Context ctx = ctx::Context::Background();
  // File descriptor delivery is refused from the declaration alone, without asking the source.
  const Entrypoint fd = WithSecrets({{"api", "fd", ""}});
  EXPECT_EQ(CheckSecrets(ctx, &src, "native", SecretRequests(fd, "i", kDigestText, ""), fd).Message(),
            R"(exec.sandbox_unsupported: secret "api" asks for fd delivery, which no backend proves; declare file delivery)");
  const Entrypoint env = WithSecrets({{"api", "file", "API_KEY"}});
  const auto reqs = SecretRequests(env, "i", kDigestText, "");
  // The same declaration passes on the native backend below; only a container engine would store
  // the variable in its configuration.
  EXPECT_EQ(CheckSecrets(ctx, &src, "container", reqs, env).Message(),
            "exec.sandbox_unsupported: secret \"api\" maps to $API_KEY, which a container engine would record in the "
            "container's configuration; read the secret file instead");
  EXPECT_FALSE(CheckSecrets(ctx, &src, "native", reqs, env));
  EXPECT_EQ(CheckSecrets(ctx, nullptr, "native", reqs, env).Message(),
            "exec.not_granted: the entrypoint declares secrets and no secrets grant store is available");
  // Of the four checks above, only the one that passed reached the source. The others were refused
  // earlier or had no source to ask.
  EXPECT_EQ(src.calls, std::vector<std::string>{"check api"});
  // Without secrets nothing is asked, not even without a source.
  EXPECT_FALSE(CheckSecrets(ctx, nullptr, "container", {}, Entrypoint{}));
}

TEST(SecretDeliveryTest, SourceFailuresMapInOrder) {
  const SecretRequest r{"api", "skill-exec:i@d#go", kDigestText, ""};
  struct Case {
    zv::Error err;
    std::string message;
  };
  // Order matters for the first case: it carries both sentinel errors, and the single-use advice
  // must win over the plain grant advice. The policy case shows that a sentinel is recognised
  // inside a wrapping error. An unknown error falls through to a general message that leaves out
  // its text.
  const std::vector<Case> cases = {
      {zv::Error::Wrapping("both", {ErrSecretNotGranted(), ErrSingleUseGrantRequired()}),
       "exec.not_granted: secret \"api\" is governed by a synced vault policy that accepts only a single-use grant "
       "recorded in the last 10 minutes; grant one with `zv secrets grant api --agent " +
           kDigestText + " --purpose 'skill-exec:i@d#go' --once` and run again"},
      {ErrSecretNotGranted(), "exec.not_granted: secret \"api\" is not granted to this run; grant it with `zv secrets "
                              "grant api --agent " +
                                  kDigestText + " --purpose 'skill-exec:i@d#go'`"},
      {Errorf("vault: {}", ErrSecretPolicyRefused()),
       "exec.policy_refused: secret \"api\" is refused by the synced vault policy (vault: execbroker: the synced vault "
       "policy refuses this secret); nothing ran"},
      {ErrSecretNoValue(),
       "exec.secret_unavailable: secret \"api\" has no value in the vault; set it with `zv secrets set api`; nothing ran"},
      {ErrSecretTooShort(), "exec.secret_unavailable: secret \"api\" is shorter than 8 bytes, too short to strike from "
                            "the output; nothing ran"},
      {zv::Error::New("disk on fire"), "exec.secret_unavailable: secret \"api\" cannot be released; nothing ran"},
  };
  for (const Case& c : cases) {
    const zv::Error e = SecretError(r, c.err);
    EXPECT_EQ(e.Message(), c.message);
    // The source's error stays attached as the only cause, so details kept out of the message,
    // such as "disk on fire", are not lost.
    ASSERT_EQ(e.Causes().size(), 1u);
    EXPECT_EQ(e.Causes()[0].Message(), c.err.Message());
  }
}

// Gives each test a real snapshot built from a one-file skill tree, plus an empty source, spec and
// result to release into.
class ReleaseTest : public zv::testing::SkillStoreTest {
 protected:
  void SetUp() override {
    SkillStoreTest::SetUp();
    // The tree is staged and activated first, because the snapshot is then opened by the tree's
    // digest.
    auto t = store_->StageTree(ctx_, "", {"local"}, [&](const std::string& dir) -> zv::Error {
      zv::testing::WriteFile(dir + "/main.py", "print(1)");
      return {};
    });
    ASSERT_TRUE(t.ok());
    const std::string digest = t->Digest();
    ASSERT_TRUE(store_->Activate(ctx_, {*t}, {}, {}).ok());
    auto s = NewSnapshot(ctx_, home_, digest);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    snap_ = std::move(*s);
  }
  // Runs the release against the fixture's members. Afterwards a test looks at spec_ for the
  // environment and the folder, at output_ for the wrapped redactor and at out_ for the delivered
  // names and the error redactor.
  Status Release(const Entrypoint& ep) {
    return ReleaseSecrets(ctx_, &src_, *snap_, SecretRequests(ep, "i", kDigestText, ""), ep, &spec_, &output_, &out_);
  }
  std::unique_ptr<Snapshot> snap_;
  TableSource src_;
  sandbox::Spec spec_;
  // The angle brackets mark text that passed through this redactor, showing whether the release
  // kept it in the chain.
  Redactor output_ = [](std::string_view t) { return "<" + std::string(t) + ">"; };
  DeliveredSecrets out_;
};

TEST_F(ReleaseTest, FilesEnvironmentAndRedactionForEveryValue) {
  src_.values = {{"api", "  api-value-1\n"}, {"db", "database-pass"}};
  const Entrypoint ep = WithSecrets({{"db", "file", "DB_PASS"}, {"api", "file", ""}});
  ASSERT_FALSE(Release(ep));
  // All secrets are prepared before the first one is released, in declaration order and not sorted
  // by name.
  EXPECT_EQ(src_.calls, (std::vector<std::string>{"prepare db", "prepare api", "release db", "release api"}));
  // The file keeps the value byte for byte, including the leading spaces and the newline.
  EXPECT_EQ(zv::testing::ReadFile(snap_->Dir + "/secrets/api"), "  api-value-1\n");
  struct stat st {};
  ASSERT_EQ(::stat((snap_->Dir + "/secrets/api").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((snap_->Dir + "/secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(spec_.Env.at("DB_PASS"), "database-pass");
  // Only the secret that names a variable enters the environment; the other is delivered as a file
  // alone.
  EXPECT_EQ(spec_.Env.size(), 1u);
  EXPECT_EQ(spec_.Secrets, snap_->Dir + "/secrets");
  EXPECT_EQ(out_.delivered, (std::vector<std::string>{"db", "api"}));
  // The secret is struck although the text lacks the white space around the stored value. The
  // brackets prove that the earlier redactor still runs.
  EXPECT_EQ(output_("x api-value-1 database-pass"), "<x [redacted:secret:api] [redacted:secret:db]>");
  // The error redactor strikes the values but does not pass through the bracket redactor.
  EXPECT_EQ(out_.errorRedactor("api-value-1"), "[redacted:secret:api]");
  ASSERT_FALSE(snap_->RemoveSecrets());
  EXPECT_FALSE(zv::testing::PathExists(snap_->Dir + "/secrets"));
  // Removing an already removed folder is no error, so cleanup may run twice.
  EXPECT_FALSE(snap_->RemoveSecrets());
}

TEST_F(ReleaseTest, AShortValueIsNeverDeliveredButIsStillStruck) {
  // The second value is 11 bytes in all but only 7 without the white space around it. The limit of
  // 8 applies to the trimmed length, so it is refused.
  src_.values = {{"a", "long-enough-value"}, {"b", " \n1234567\n "}};
  const Entrypoint ep = WithSecrets({{"a", "file", ""}, {"b", "file", ""}});
  EXPECT_EQ(Release(ep).Message(),
            "exec.secret_unavailable: secret \"b\" is shorter than 8 bytes, too short to strike from the output; "
            "nothing ran");
  // The first secret was acceptable, yet the failure of the second leaves no secrets folder and no
  // path in the spec.
  EXPECT_FALSE(zv::testing::PathExists(snap_->Dir + "/secrets"));
  EXPECT_TRUE(spec_.Secrets.empty());
  // The value released before the failure is still struck from error text, so a failed release
  // must fill in this redactor as well.
  EXPECT_EQ(out_.errorRedactor("x long-enough-value"), "x [redacted:secret:a]");
}

TEST_F(ReleaseTest, EightBytesWithWhiteSpaceAreDeliveredUnchanged) {
  // Trimmed, this is exactly 8 bytes, the smallest accepted length. Trimming serves the length
  // check only; the file receives all 12 bytes.
  src_.values = {{"a", " \n12345678\n "}};
  ASSERT_FALSE(Release(WithSecrets({{"a", "file", ""}})));
  EXPECT_EQ(zv::testing::ReadFile(snap_->Dir + "/secrets/a"), " \n12345678\n ");
}

TEST_F(ReleaseTest, APrepareFailureReleasesNothing) {
  src_.values = {{"a", "aaaaaaaaaa"}, {"b", "bbbbbbbbbb"}};
  src_.prepareFails["b"] = ErrSecretNoValue();
  EXPECT_EQ(CodeOf(Release(WithSecrets({{"a", "file", ""}, {"b", "file", ""}}))), "exec.secret_unavailable");
  // The first secret was prepared successfully, but one failed preparation stops the run before
  // any value is released.
  EXPECT_EQ(src_.calls, (std::vector<std::string>{"prepare a", "prepare b"}));
  EXPECT_FALSE(zv::testing::PathExists(snap_->Dir + "/secrets"));
}

TEST_F(ReleaseTest, ABadNameRemovesWhatWasWritten) {
  // The valid name comes first and the capital letter makes the second invalid, so the error
  // arises with an acceptable secret ahead of it. No secrets folder may remain afterwards.
  src_.values = {{"ok", "aaaaaaaaaa"}, {"Bad", "bbbbbbbbbb"}};
  EXPECT_EQ(Release(WithSecrets({{"ok", "file", ""}, {"Bad", "file", ""}})).Message(),
            "exec.request_denied: secret name \"Bad\" is invalid");
  EXPECT_FALSE(zv::testing::PathExists(snap_->Dir + "/secrets"));
}

TEST_F(ReleaseTest, NoSecretsTouchNothing) {
  ASSERT_FALSE(Release(Entrypoint{}));
  EXPECT_TRUE(src_.calls.empty());
  EXPECT_TRUE(spec_.Secrets.empty());
  EXPECT_FALSE(zv::testing::PathExists(snap_->Dir + "/secrets"));
  // With nothing to strike, the output redactor behaves as before.
  EXPECT_EQ(output_("a"), "<a>");
}

}  // namespace
}  // namespace zv::execbroker

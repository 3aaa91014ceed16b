// zv login --api-key-stdin, whoami and logout against a registry stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/registry_standin.h"
#include "support/testenv.h"

namespace zv::testing {
namespace {

// Logs in with an API key read from stdin, then checks what whoami and logout make of the stored
// session, against a registry that runs inside the test. The registry accepts one exact request
// and refuses others, so a successful login also proves the form of what was sent. The permission
// helper doubles as an existence check: it gives 0 for a path that is not there, which is how the
// tests show that files were removed or never written.
uint32_t Perm(const std::string& p) {
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link would show its own mode and not that of its
  // target.
  if (lstat(p.c_str(), &st) != 0) return 0;
  // The mask keeps the setuid, setgid and sticky bits, so equality with 0600 also shows that none
  // of them is set.
  return st.st_mode & 07777;
}

// Refuses in steps, so that the status tells what was wrong: 404 for method or path, 400 for the
// content type, 401 for the body.
StandinResponse AccountService(const StandinRequest& req) {
  if (req.method != "POST" || req.path != "/api/zolvane/auth/api-key")
    return {404, "text/plain", ""};
  if (req.Header("content-type") != "application/json") return {400, "text/plain", ""};
  // The body is compared whole, so a newline left on the key, or an extra field, would be refused
  // like a wrong key.
  if (req.body != R"({"apiKey":"zk-good"})") {
    return {401, "application/json",
            R"({"error":{"code":"invalid_api_key","message":"API key not recognised"}})"};
  }
  return {200, "application/json",
          R"({"schemaVersion":"1","accessToken":"tok-secret-1","sessionId":"ses-1",)"
          R"("user":{"email":"dev@example.com"},"authMethod":"api_key"})"};
}

TEST(ZvAuth, LoginWhoamiLogoutRoundTrip) {
  ScopedHome home;
  RegistryStandin reg(AccountService);
  RunOptions opts;
  // The slash at the end is deliberate: the login message and the stored registryUrl are expected
  // without it.
  opts.env["ZOLVANE_REGISTRY_URL"] = reg.url() + "/";
  opts.stdin_data = "zk-good\n";

  RunResult login = RunZv(home.home(), {"login", "--api-key-stdin"}, opts);
  ASSERT_EQ(login.exit_code, 0) << login.err;
  EXPECT_EQ(login.out, "Logged in as dev@example.com at " + reg.url() + "\n");
  // The access token may be in the session file but must not appear in what the user sees.
  EXPECT_EQ(login.out.find("tok-secret-1"), std::string::npos);

  const std::string session = home.zolvane_home() + "/auth/session.json";
  EXPECT_EQ(Perm(session), 0600u);
  EXPECT_EQ(Perm(home.zolvane_home() + "/auth"), 0700u);
  EXPECT_EQ(Perm(home.zolvane_home() + "/auth/api-key"), 0600u);
  const std::string doc = ReadFile(session);
  EXPECT_NE(doc.find("\"registryUrl\": \"" + reg.url() + "\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"token\": \"tok-secret-1\""), std::string::npos) << doc;

  opts.stdin_data.clear();
  RunResult who = RunZv(home.home(), {"whoami"}, opts);
  ASSERT_EQ(who.exit_code, 0) << who.err;
  EXPECT_EQ(who.out,
            "Signed in as dev@example.com\n  method:   api_key\n  registry: " + reg.url() + "\n");
  RunResult who_json = RunZv(home.home(), {"whoami", "--json"}, opts);
  ASSERT_EQ(who_json.exit_code, 0) << who_json.err;
  EXPECT_NE(who_json.out.find("\"email\": \"dev@example.com\""), std::string::npos) << who_json.out;
  EXPECT_EQ(who_json.out.find("tok-secret-1"), std::string::npos);
  // The session id works like a credential: shown redacted.
  EXPECT_NE(who_json.out.find("\"sessionId\": \"***\""), std::string::npos) << who_json.out;
  EXPECT_EQ(who_json.out.find("ses-1"), std::string::npos) << who_json.out;

  RunResult out = RunZv(home.home(), {"logout"}, opts);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "Logged out\n");
  // A mode of 0 from Perm means here that logout removed the file.
  EXPECT_EQ(Perm(session), 0u);
  EXPECT_EQ(Perm(home.zolvane_home() + "/auth/api-key"), 0u);

  RunResult again = RunZv(home.home(), {"whoami"}, opts);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("not logged in"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("zv login"), std::string::npos) << again.err;
  // A second logout reports that there is no session instead of repeating the first message.
  EXPECT_EQ(RunZv(home.home(), {"logout"}, opts).out, "Not logged in\n");
  // Only the login reached the registry, so whoami and logout worked from the stored files alone.
  EXPECT_EQ(reg.requests().size(), 1u);
}

TEST(ZvAuth, RefusedKeyStoresNothing) {
  ScopedHome home;
  RegistryStandin reg(AccountService);
  RunOptions opts;
  opts.env["ZOLVANE_REGISTRY_URL"] = reg.url();
  // No newline this time: the key must also be read when the input simply ends.
  opts.stdin_data = "zk-wrong";
  RunResult r = RunZv(home.home(), {"login", "--api-key-stdin"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  // The message comes from the registry's 401 body and is passed on to the user.
  EXPECT_NE(r.err.find("API key not recognised"), std::string::npos) << r.err;
  EXPECT_EQ(Perm(home.zolvane_home() + "/auth/session.json"), 0u);
  EXPECT_EQ(Perm(home.zolvane_home() + "/auth/api-key"), 0u);
}

TEST(ZvAuth, LoginInputErrors) {
  ScopedHome home;
  RegistryStandin reg(AccountService);
  RunOptions opts;
  opts.env["ZOLVANE_REGISTRY_URL"] = reg.url();
  opts.stdin_data = "  \n";
  RunResult blank = RunZv(home.home(), {"login", "--api-key-stdin"}, opts);
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_NE(blank.err.find("login: API key is required"), std::string::npos) << blank.err;
  // Without the flag, login is a usage error with code 2 that names the flag, while a blank key
  // above gives 1.
  RunResult bare = RunZv(home.home(), {"login"}, opts);
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_NE(bare.err.find("--api-key-stdin"), std::string::npos) << bare.err;
  // The key is never sent over plain http to a host that is not loopback.
  opts.env["ZOLVANE_REGISTRY_URL"] = "http://registry.example.org";
  opts.stdin_data = "zk-good";
  RunResult plain = RunZv(home.home(), {"login", "--api-key-stdin"}, opts);
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_NE(plain.err.find("must use https"), std::string::npos) << plain.err;
  EXPECT_TRUE(reg.requests().empty());
}

}  // namespace
}  // namespace zv::testing

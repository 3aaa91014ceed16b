#include "insight/usagecreds/usagecreds.h"

#include <sodium.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/sqlitedb/sqlitedb.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::usagecreds {
namespace {

ctx::Context Bg() { return ctx::Context::Background(); }

std::string B64(std::string_view s) {
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()),
                    s.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}
std::string JWT(int64_t exp, const std::string& sub = "") {
  std::string claims = sub.empty() ? fmt::format(R"({{"exp":{}}})", exp)
                                   : fmt::format(R"({{"exp":{},"sub":"{}"}})", exp, sub);
  return B64(R"({"alg":"none"})") + "." + B64(claims) + ".sig";
}
int64_t Secs(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Getenv Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}
ReadFileFn Files(std::map<std::string, std::string> files) {
  return [files](const std::string& path) -> Result<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return Error::New("open " + path + ": no such file or directory");
    return it->second;
  };
}

// A stand-in for /usr/bin/security: answers by the arguments it is given
// and records every call.
struct FakeSecurity {
  std::vector<std::vector<std::string>> calls;
  std::function<ProgramRun(const std::vector<std::string>&)> answer;
  RunFn fn() {
    return [this](const ctx::Context&, const std::string& program,
                  const std::vector<std::string>& args) {
      EXPECT_EQ(program, "/usr/bin/security");
      calls.push_back(args);
      return answer(args);
    };
  }
};
ProgramRun Exit(int status, std::string out = "", std::string err = "") {
  ProgramRun r;
  r.status = status;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

const std::string kHome = "/home/u";

TEST(UsageCreds, CandidatePathsFollowEachProgramsRules) {
  struct Case {
    std::string provider, goos;
    std::map<std::string, std::string> env;
    std::string home;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"claude", "linux", {}, kHome, {kHome + "/.claude/.credentials.json"}},
      {"claude", "linux", {{"CLAUDE_CONFIG_DIR", "/c"}}, kHome, {"/c/.credentials.json"}},
      // Each program takes its home variable as written, blanks and all.
      {"claude", "linux", {{"CLAUDE_CONFIG_DIR", " /c "}}, kHome, {" /c /.credentials.json"}},
      {"codex", "linux", {{"CODEX_HOME", "/x"}}, kHome,
       {"/x/auth.json", kHome + "/.codex/auth.json", kHome + "/.config/codex/auth.json"}},
      {"codex", "linux", {{"CODEX_HOME", " /x "}}, kHome,
       {" /x /auth.json", kHome + "/.codex/auth.json", kHome + "/.config/codex/auth.json"}},
      {"codex", "linux", {{"XDG_CONFIG_HOME", "/xdg"}}, "", {"/xdg/codex/auth.json"}},
      {"codex", "windows", {}, kHome, {kHome + "/.codex/auth.json"}},
      {"grok", "darwin", {}, kHome, {kHome + "/.grok/auth.json"}},
      {"grok", "linux", {}, "", {}},
      {"cursor", "linux", {}, kHome, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CandidatePaths(c.provider, c.goos, Env(c.env), c.home), c.want)
        << c.provider << " " << c.goos;
  EXPECT_EQ(CursorStatePaths("darwin", Env({}), kHome),
            std::vector<std::string>{
                kHome + "/Library/Application Support/Cursor/User/globalStorage/state.vscdb"});
  EXPECT_EQ(CursorStatePaths("windows", Env({{"APPDATA", "C:/AppData"}}), kHome),
            std::vector<std::string>{"C:/AppData/Cursor/User/globalStorage/state.vscdb"});
  EXPECT_TRUE(CursorStatePaths("linux", Env({}), "").empty());
}

TEST(UsageCreds, TheChainAsksEnvironmentThenFilesThenKeychain) {
  const std::string claudeFile =
      R"({"claudeAiOauth":{"accessToken":" file-token ","expiresAt":1790000000123.9,"scopes":["user:profile"]}})";
  auto chainWith = [&](std::map<std::string, std::string> env,
                       std::map<std::string, std::string> files, FakeSecurity* sec,
                       std::string goos) {
    auto e = std::make_shared<EnvStore>();
    e->getenv = Env(env);
    auto f = std::make_shared<FileStore>();
    f->goos = goos;
    f->getenv = Env(env);
    f->home = kHome;
    f->readFile = Files(files);
    auto k = std::make_shared<KeychainStore>();
    k->goos = goos;
    k->getenv = Env(env);
    k->run = sec->fn();
    return Chain({e, f, k});
  };
  FakeSecurity sec;
  sec.answer = [](const std::vector<std::string>&) { return Exit(44); };

  // A blank variable falls through to the file.
  auto fromFile = chainWith({{"ANTHROPIC_OAUTH_TOKEN", "  "}},
                            {{kHome + "/.claude/.credentials.json", claudeFile}}, &sec, "linux")
                      .Find(Bg(), "claude");
  ASSERT_TRUE(fromFile.ok()) << fromFile.error().Message();
  EXPECT_EQ(fromFile->Value, "file-token");
  EXPECT_EQ(fromFile->Source, "file");
  EXPECT_EQ(fromFile->ExpiresAt.time_since_epoch(), std::chrono::milliseconds(1790000000123));
  EXPECT_TRUE(HasScope(*fromFile, "user:profile"));
  EXPECT_FALSE(HasScope(*fromFile, "user:inference"));

  auto fromEnv = chainWith({{"ANTHROPIC_OAUTH_TOKEN", " env-token\n"}},
                           {{kHome + "/.claude/.credentials.json", claudeFile}}, &sec, "linux")
                     .Find(Bg(), "claude");
  EXPECT_EQ(fromEnv->Value, "env-token");
  EXPECT_EQ(fromEnv->Source, "env");
  EXPECT_TRUE(HasScope(*fromEnv, "anything"));

  // A blank token in the file is no token: on macOS the keychain is asked,
  // first for the user's account, then without one.
  sec.answer = [](const std::vector<std::string>& args) {
    bool withAccount = std::find(args.begin(), args.end(), "-a") != args.end();
    return withAccount ? Exit(44)
                       : Exit(0, R"({"claudeAiOauth":{"accessToken":"kc-token"}})" "\n");
  };
  auto fromKeychain =
      chainWith({{"USER", "ann"}, {"CLAUDE_CONFIG_DIR", "/cfg"}},
                {{"/cfg/.credentials.json", R"({"claudeAiOauth":{"accessToken":"  "}})"}}, &sec,
                "darwin")
          .Find(Bg(), "claude");
  ASSERT_TRUE(fromKeychain.ok()) << fromKeychain.error().Message();
  EXPECT_EQ(fromKeychain->Value, "kc-token");
  EXPECT_EQ(fromKeychain->Source, "keychain");
  ASSERT_EQ(sec.calls.size(), 2u);
  ASSERT_EQ(sec.calls[0].size(), 6u);
  EXPECT_EQ(sec.calls[0][2].rfind("Claude Code-credentials-", 0), 0u);
  EXPECT_EQ(sec.calls[0][2].size(), std::string("Claude Code-credentials-").size() + 8);
  EXPECT_EQ(sec.calls[0][4], "ann");
  EXPECT_EQ(sec.calls[1], (std::vector<std::string>{"find-generic-password", "-s",
                                                     sec.calls[0][2], "-w"}));

  // Not found on both accounts: nothing; interaction not allowed: the
  // keychain is unavailable and the chain moves on; another status: denied.
  sec.calls.clear();
  sec.answer = [](const std::vector<std::string>&) { return Exit(1, "", "The specified item could not be found in the keychain."); };
  EXPECT_TRUE(errors::Is(chainWith({{"USER", "ann"}}, {}, &sec, "darwin").Find(Bg(), "claude").error(),
                         ErrNoCredential()));
  EXPECT_EQ(sec.calls.size(), 2u);
  KeychainStore k;
  k.goos = "darwin";
  k.getenv = Env({{"USER", "ann"}});
  sec.calls.clear();
  sec.answer = [](const std::vector<std::string>&) { return Exit(36); };
  k.run = sec.fn();
  auto unavailable = k.Find(Bg(), "claude");
  EXPECT_TRUE(errors::Is(unavailable.error(), ErrKeychainUnavailable()));
  EXPECT_EQ(unavailable.error().Message(),
            "usage limits auth: keychain not available: keychain interaction not allowed");
  EXPECT_EQ(sec.calls.size(), 1u);
  EXPECT_TRUE(errors::Is(chainWith({{"USER", "ann"}}, {}, &sec, "darwin").Find(Bg(), "claude").error(),
                         ErrNoCredential()));
  sec.answer = [](const std::vector<std::string>&) { return Exit(51); };
  auto denied = chainWith({}, {}, &sec, "darwin").Find(Bg(), "claude");
  EXPECT_EQ(denied.error().Message(), "usage limits auth: keychain access denied: security exited 51");
  // Off macOS the keychain is never run.
  sec.calls.clear();
  KeychainStore linuxKeychain;
  linuxKeychain.goos = "linux";
  linuxKeychain.run = sec.fn();
  EXPECT_TRUE(errors::Is(linuxKeychain.Find(Bg(), "claude").error(), ErrKeychainUnavailable()));
  EXPECT_TRUE(sec.calls.empty());
}

TEST(UsageCreds, CodexAndGrokFilesAndTheirExpiries) {
  FileStore f;
  f.goos = "linux";
  f.home = kHome;
  f.readFile = Files({{kHome + "/.codex/auth.json",
                       fmt::format(R"({{"tokens":{{"access_token":"{}","account_id":" acct "}}}})",
                                   JWT(1800000000))}});
  auto codex = f.Find(Bg(), "codex");
  ASSERT_TRUE(codex.ok());
  EXPECT_EQ(codex->AccountID, "acct");
  EXPECT_EQ(Secs(codex->ExpiresAt), 1800000000);

  struct Case {
    const char* name;
    std::string doc;
    std::string key, account;
    int64_t expires;  // seconds, 0 for none
  };
  const Case cases[] = {
      {"single", R"({"key":"k1","expires_at":1700000000})", "k1", "", 1700000000},
      {"just below 1e12 is seconds", R"({"key":"k1","expires_at":999999999999})", "k1", "",
       999999999999},
      {"1e12 or more is milliseconds", R"({"key":"k1","expires_at":"1700000000000"})", "k1", "",
       1700000000},
      {"rfc3339", R"({"key":"k1","expires_at":"2026-09-23T08:00:00.5Z"})", "k1", "", 1790150400},
      {"a word, then expires", R"({"key":"k1","expires_at":"soon","expires":1700000001})", "k1",
       "", 1700000001},
      {"keyed: the later expiry", R"({"a":{"key":"ka"},"b":{"key":"kb","expires":1700000000}})",
       "kb", "b", 1700000000},
      {"keyed: equal expiries, first name",
       R"({"b":{"key":"kb","expires":5},"a":{"key":"ka","expires":5},"c":{"key":" "}})", "ka", "a",
       5},
  };
  for (const Case& c : cases) {
    FileStore g;
    g.goos = "linux";
    g.home = kHome;
    g.readFile = Files({{kHome + "/.grok/auth.json", c.doc}});
    auto t = g.Find(Bg(), "grok");
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().Message();
    EXPECT_EQ(t->Value, c.key) << c.name;
    EXPECT_EQ(t->AccountID, c.account) << c.name;
    EXPECT_EQ(Secs(t->ExpiresAt), c.expires) << c.name;
  }
  // A broken file is passed over, never an error.
  FileStore broken;
  broken.goos = "linux";
  broken.home = kHome;
  broken.readFile = Files({{kHome + "/.grok/auth.json", "{not json"}});
  EXPECT_TRUE(errors::Is(broken.Find(Bg(), "grok").error(), ErrNoCredential()));
}

TEST(UsageCreds, AnExpiredTokenIsReportedAsExpired) {
  Token t;
  t.ExpiresAt = Time(std::chrono::seconds(1790150400));
  const std::chrono::system_clock::time_point at_expiry(std::chrono::seconds(1790150400));
  EXPECT_FALSE(CheckFresh(at_expiry - std::chrono::seconds(1), t));
  Error at = CheckFresh(at_expiry, t);
  ASSERT_TRUE(errors::Is(at, ErrTokenExpired()));
  EXPECT_EQ(at.Message(),
            "usage limits auth: access token expired (expired at 2026-09-23T08:00:00Z)");
  EXPECT_FALSE(CheckFresh(std::chrono::system_clock::time_point(std::chrono::seconds(4000000000)), Token{}));
}

TEST(UsageCreds, CursorPrefersAPaidStateTokenAndChecksAFreeOneAgainstTheKeychain) {
  const std::string stateTok = JWT(1800000000, "user-a"), kcTok = JWT(1800000001, "user-b");
  auto store = [&](std::string membership, FakeSecurity* sec) {
    CursorStore c;
    c.goos = "darwin";
    c.home = kHome;
    c.readState = [=](const std::string&, const std::vector<std::string>&)
        -> Result<std::map<std::string, std::string>> {
      return std::map<std::string, std::string>{
          {"cursorAuth/accessToken", "\"" + stateTok + "\""},
          {"cursorAuth/stripeMembershipType", membership}};
    };
    c.run = sec->fn();
    return c;
  };
  FakeSecurity sec;
  sec.answer = [&](const std::vector<std::string>&) { return Exit(0, "\"" + kcTok + "\"\n"); };
  auto paid = store("pro", &sec).Find(Bg(), "cursor");
  ASSERT_TRUE(paid.ok());
  EXPECT_EQ(paid->Value, stateTok);
  EXPECT_EQ(paid->Source, "state_db");
  EXPECT_TRUE(sec.calls.empty());
  auto free = store("FREE", &sec).Find(Bg(), "cursor");
  ASSERT_TRUE(free.ok());
  EXPECT_EQ(free->Value, kcTok);
  EXPECT_EQ(free->Source, "keychain");
  sec.answer = [](const std::vector<std::string>&) { return Exit(51); };
  EXPECT_TRUE(errors::Is(store("free", &sec).Find(Bg(), "cursor").error(), ErrKeychainDenied()));
  // A token that is not a JWT cannot be used.
  CursorStore odd = store("pro", &sec);
  odd.readState = [](const std::string&, const std::vector<std::string>&)
      -> Result<std::map<std::string, std::string>> {
    return std::map<std::string, std::string>{{"cursorAuth/accessToken", "opaque"}};
  };
  EXPECT_TRUE(errors::Is(odd.Find(Bg(), "cursor").error(), ErrUnreadableCredential()));
}

// Cursor's real database shape in a SQLite file: read through a private
// copy that is gone afterwards; a missing database makes no copy at all.
TEST(UsageCreds, CursorStateIsReadFromAPrivateCopy) {
  zv::testing::TempDir home, tmp;
  zv::testing::ScopedEnv tmpdir;
  tmpdir.Set("TMPDIR", tmp.path());
  const std::string db = home.Join(".config/Cursor/User/globalStorage/state.vscdb");
  std::filesystem::create_directories(std::filesystem::path(db).parent_path());
  {
    auto d = sqlitedb::DB::Open(db, {.create = true});
    ASSERT_TRUE(d.ok());
    ASSERT_FALSE(d->Exec("PRAGMA journal_mode=WAL; CREATE TABLE ItemTable (key TEXT UNIQUE ON "
                         "CONFLICT REPLACE, value BLOB)"));
    ASSERT_FALSE(d->Exec("INSERT INTO ItemTable VALUES (?, ?)",
                         {"cursorAuth/accessToken", "\"" + JWT(1800000000, "s") + "\""}));
    ASSERT_FALSE(d->Exec("INSERT INTO ItemTable VALUES ('cursorAuth/stripeMembershipType', 'pro')"));
    CursorStore c;
    c.goos = "linux";
    c.home = home.path();
    // Read while Cursor (this connection) still holds the log open.
    auto t = c.Find(Bg(), "cursor");
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(t->Source, "state_db");
    EXPECT_EQ(Secs(t->ExpiresAt), 1800000000);
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  auto missing = ReadCursorState(home.Join("nowhere.vscdb"), {"k"});
  EXPECT_TRUE(errors::Is(missing.error(), ErrNoCredential()));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace zv::usagecreds

/*
 * Checks edits to the MCP servers in a Claude JSON file, from reading and previewing to writing,
 * with backups, masking and refusals. Small helpers build a server description and wrap it as an
 * upsert or a removal, and the fixture applies it to one .mcp.json in a temporary folder. A
 * typical test writes a starting file, applies an edit, then compares the outcome, the file's
 * bytes and the backup folder. Where an edit must change nothing, the file is first given an old
 * modification time, so that even a rewrite with equal bytes would show.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "install/harnessconfig/harnessconfig.h"
#include "install/harnessconfig/internal.h"
#include "install/harnessconfig/redact.h"
#include "support/testenv.h"

namespace zv::harnessconfig {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Leaving env out differs from passing a map: with no env an upsert keeps the stored variables.
// Transport stays unset, which is handled as stdio.
MCPServerWrite Stdio(std::string name, std::string command, std::vector<std::string> args = {},
                     std::optional<StringMap> env = std::nullopt) {
  MCPServerWrite w;
  w.Name = std::move(name);
  w.Command = std::move(command);
  w.Args = std::move(args);
  w.Env = std::move(env);
  return w;
}

// Takes any transport text, so that a test can also pass one that must be refused.
MCPServerWrite Remote(std::string name, std::string url,
                      std::optional<StringMap> headers = std::nullopt,
                      std::string transport = "http") {
  MCPServerWrite w;
  w.Name = std::move(name);
  w.Transport = std::move(transport);
  w.URL = std::move(url);
  w.Headers = std::move(headers);
  return w;
}

// An edit carries either Write or Remove. One with neither, as MCPEdit{} below, is refused.
MCPEdit Upsert(MCPServerWrite w) {
  MCPEdit e;
  e.Write = std::move(w);
  return e;
}

MCPEdit Removal(std::string name) {
  MCPEdit e;
  e.Remove = std::move(name);
  return e;
}

// path is built from dir, so dir must be declared before it. The proj folder does not exist at
// first, and the first write has to create it.
struct ClaudeFile : ::testing::Test {
  ScopedHome home;
  TempDir dir;
  std::string path = dir.Join("proj/.mcp.json");

  // No Home is set here, yet backups are expected below home.zolvane_home(), so the fixture's
  // ScopedHome must be in force. BackupKind gives the last folder in backupDir().
  Source src() const {
    Source s;
    s.Path = path;
    s.BackupKind = "mcp-json";
    return s;
  }
  // An empty fingerprint means no check for a changed file, which lets tests edit whatever they
  // have just written.
  Result<ApplyOutcome> apply(const MCPEdit& e, const Fingerprint& fp = {}) {
    return Apply(src(), fp, e);
  }
  json::Value doc() const { return *json::Decode(ReadFile(path)); }
  // The pointer leads into d, so the caller must hold the document in a variable; passing doc()
  // directly would leave it dangling. The document needs an mcpServers member, while an unknown
  // server name gives null.
  const json::Value* server(const json::Value& d, const std::string& name) const {
    return d.Get("mcpServers")->Get(name);
  }
  std::string backupDir() const { return home.zolvane_home() + "/backups/mcp-json"; }
  // A missing folder counts as no backups. readdir promises no order, so callers should rely on
  // the count or on a sole entry.
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(backupDir().c_str())) {
      while (auto* e = ::readdir(d))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
          out.push_back(e->d_name);
      ::closedir(d);
    }
    return out;
  }
  // The file's bytes and modification time, to show an edit left it alone.
  std::pair<std::string, int64_t> state() const {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Joins seconds and nanoseconds into one number. The aged time of 1000000000 seconds becomes
    // 10^18, which still fits in 64 bits.
    return {ReadFile(path), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  // Sets the modification time far into the past. Without that, a rewrite soon after the first
  // write could get the same time stamp and go unnoticed.
  void writeAged(const std::string& text) {
    WriteFile(path, text);
    // The first entry is the access time, the second the modification time that state() reads.
    struct timespec t[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), t, 0);
  }
};

TEST_F(ClaudeFile, AbsentFileReadsAsEmptyDocumentAndUpsertCreatesIt) {
  auto read = Read(src());
  ASSERT_TRUE(read.ok()) << read.error().Message();
  auto preview = Preview(
      Upsert(Stdio("db", "node", {"server.js"}, StringMap{{"TOKEN", "abcd1234secret"}})), *read);
  ASSERT_TRUE(preview.ok()) << preview.error().Message();
  // A missing file is shown as a document with no servers, so the two texts of the preview can be
  // compared.
  EXPECT_EQ(preview->Before, "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_TRUE(preview->Changed);
  EXPECT_TRUE(preview->Warnings.empty());

  auto out =
      apply(Upsert(Stdio("db", "node", {"server.js"}, StringMap{{"TOKEN", "abcd1234secret"}})),
            read->Fingerprint);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_TRUE(out->Changed);
  // No file existed, so there is nothing to back up; further down even the backups folder must be
  // absent.
  EXPECT_EQ(out->BackupPath, "");
  EXPECT_EQ(out->Path, path);
  // Members come out sorted, args before command before env, and a stdio server gets no "type".
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"db\": {\n"
            "      \"args\": [\n"
            "        \"server.js\"\n"
            "      ],\n"
            "      \"command\": \"node\",\n"
            "      \"env\": {\n"
            "        \"TOKEN\": \"abcd1234secret\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");
  // The preview text is exactly what gets written, secret included, so it has to be redacted
  // before it is shown.
  EXPECT_EQ(ReadFile(path), preview->After);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file may hold secrets in env, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::access((home.zolvane_home() + "/backups").c_str(), F_OK), 0);
  EXPECT_EQ(out->Server.Name, "db");
  EXPECT_EQ(out->Server.Command, "node");
  EXPECT_EQ(out->Server.Args, std::vector<std::string>{"server.js"});
  // The outcome reports the names of the variables but not their values.
  EXPECT_EQ(out->Server.EnvKeys, std::vector<std::string>{"TOKEN"});
  EXPECT_EQ(out->Server.Transport, "stdio");
}

TEST_F(ClaudeFile, KeepsOtherMembersSortedWithTheirValuesAndEscapesHTML) {
  // Starts with members out of order and unusual number spellings, to show which parts the rewrite
  // sorts and which it copies as they are.
  WriteFile(path, R"({"zeta": {"b": 1.50, "a": [1e3, "x<y>&z"]}, "alpha": true,
 "mcpServers": {"old": {"command": "a", "args": [], "zz": {"k": 2, "j": 1}}}})");
  auto out = apply(Upsert(Stdio("new", "run")));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // rfind with position 0 can only match at the start, so a result of 0 means the path begins with
  // this prefix.
  EXPECT_EQ(out->BackupPath.rfind(backupDir() + "/.mcp.json-", 0), 0u) << out->BackupPath;
  std::string text = ReadFile(path);
  // "alpha" is now first: an opening brace, a line break and two spaces put its quote at offset 4.
  EXPECT_EQ(text.find("\"alpha\""), 4u) << text;
  EXPECT_LT(text.find("\"mcpServers\""), text.find("\"zeta\""));
  // Inner member order and number spellings of untouched members stay.
  EXPECT_NE(text.find("\"b\": 1.50,\n    \"a\": [\n      1e3,\n      \"x\\u003cy\\u003e\\u0026z\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"zz\": {\n        \"k\": 2,\n        \"j\": 1"), std::string::npos) << text;
  // Server names are sorted as well, so the added one goes before the existing one.
  EXPECT_LT(text.find("\"new\""), text.find("\"old\""));
  auto d = doc();
  EXPECT_EQ(server(d, "new")->GetString("command"), "run");
  EXPECT_EQ(server(d, "new")->Get("args")->as_array().size(), 0u);  // "args": []
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(backups()[0].rfind(".mcp.json-", 0), 0u);
}

TEST_F(ClaudeFile, RemovingAnAbsentServerChangesNothing) {
  // The text is neither sorted nor indented, so any needless rewrite would change its bytes as
  // well as its time.
  writeAged("{\"z\":1,\"mcpServers\":{}}");
  auto before = state();
  auto out = RemoveClaudeMCPServer(src(), "nope");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_FALSE(out->Changed);
  EXPECT_EQ(out->Server.Name, "nope");
  // No entry was found, so the outcome has only the name that was asked for.
  EXPECT_EQ(out->Server.Transport, "");
  EXPECT_EQ(out->BackupPath, "");
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(backups().empty());
}

TEST_F(ClaudeFile, RemovalReturnsTheRemovedEntryAndBacksUp) {
  WriteFile(
      path,
      R"({"mcpServers":{"web":{"type":"sse","url":"https://u:p@h/x/y","headers":{"B":"1","A":"2"}},"keep":{"command":"k","args":[]}}})");
  auto out = RemoveClaudeMCPServer(src(), "web");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_TRUE(out->Changed);
  EXPECT_EQ(out->Server.Transport, "sse");
  EXPECT_EQ(out->Server.URL, "https://***@h/x/***");
  EXPECT_EQ(out->Server.HeaderKeys, (std::vector<std::string>{"A", "B"}));
  auto d = doc();
  EXPECT_EQ(server(d, "web"), nullptr);
  EXPECT_NE(server(d, "keep"), nullptr);
  ASSERT_FALSE(out->BackupPath.empty());
  // The backup is a plain copy of the old file, so it keeps the credentials that the outcome
  // masks.
  EXPECT_NE(ReadFile(out->BackupPath).find("u:p@h"), std::string::npos);
}

TEST_F(ClaudeFile, SwitchingShapesDropsTheOtherShapesMembers) {
  // Besides the remote members there is a "note" unknown to the writer, to tell dropping the other
  // shape's members from dropping everything.
  WriteFile(
      path,
      R"({"mcpServers":{"s":{"type":"http","url":"https://h/mcp","headers":{"A":"b"},"note":"mine"}}})");
  auto out = apply(Upsert(Stdio("s", "node", {"a.js"})));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->Server.Transport, "stdio");
  auto d = doc();
  const json::Value* s = server(d, "s");
  EXPECT_EQ(s->Get("type"), nullptr);
  EXPECT_EQ(s->Get("url"), nullptr);
  EXPECT_EQ(s->Get("headers"), nullptr);
  EXPECT_EQ(s->GetString("command"), "node");
  EXPECT_EQ(s->GetString("note"), "mine");  // unknown members survive

  out = apply(Upsert(Remote("s", "https://h/mcp")));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  d = doc();
  // s pointed into the old document, which the assignment above has replaced, so it must be looked
  // up again.
  s = server(d, "s");
  EXPECT_EQ(s->Get("command"), nullptr);
  EXPECT_EQ(s->Get("args"), nullptr);
  EXPECT_EQ(s->GetString("type"), "http");
  EXPECT_EQ(s->GetString("url"), "https://h/mcp");
  EXPECT_EQ(s->GetString("note"), "mine");
  EXPECT_EQ(out->Server.Transport, "http");
}

TEST_F(ClaudeFile, RepeatingTheStoredValuesWritesNothing) {
  ASSERT_TRUE(apply(Upsert(Stdio("db", "node", {"x"}, StringMap{{"K", "secret-value"}}))).ok());
  // Keeps the bytes that the first upsert wrote and only makes the file look old.
  writeAged(ReadFile(path));
  auto before = state();
  auto out = apply(
      Upsert(Stdio("db", "node", {"x"}, StringMap{{"K", MaskEnvDisplayValue("secret-value")}})));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_FALSE(out->Changed);
  EXPECT_EQ(state(), before);
  // The first upsert created the file and so made no backup, which means that one found here would
  // come from the repeat.
  EXPECT_TRUE(backups().empty());
}

TEST_F(ClaudeFile, SameValuesInAnotherMemberOrderAreRewrittenSorted) {
  WriteFile(path,
            "{\n  \"mcpServers\": {\n    \"db\": {\"command\":\"node\",\"args\":[]}\n  }\n}\n");
  auto out = apply(Upsert(Stdio("db", "node")));
  ASSERT_TRUE(out.ok());
  // The values match but the bytes do not, since command stands before args. An upsert counts that
  // as a change, whereas removing an absent server leaves an unsorted file alone.
  EXPECT_TRUE(out->Changed);
  EXPECT_LT(ReadFile(path).find("\"args\""), ReadFile(path).find("\"command\""));
}

TEST_F(ClaudeFile, UpsertKeepsAndMergesStoredEnvironment) {
  ASSERT_TRUE(apply(Upsert(Stdio("db", "node", {}, StringMap{{"OLD", "old-secret"}}))).ok());
  ASSERT_TRUE(apply(Upsert(Stdio("db", "node", {"--v"}))).ok());  // no Env: stored env stays
  json::Value d = doc();
  EXPECT_EQ(server(d, "db")->Get("env")->GetString("OLD"), "old-secret");
  // A map is merged into the stored one, so leaving out OLD does not delete it.
  ASSERT_TRUE(apply(Upsert(Stdio("db", "node", {}, StringMap{{"NEW", "n"}}))).ok());
  d = doc();
  EXPECT_EQ(server(d, "db")->Get("env")->GetString("OLD"), "old-secret");
  EXPECT_EQ(server(d, "db")->Get("env")->GetString("NEW"), "n");
  // A short secret is shown as "*" only; sending that back keeps it.
  ASSERT_TRUE(apply(Upsert(Stdio("db", "node", {}, StringMap{{"NEW", "*"}}))).ok());
  d = doc();
  EXPECT_EQ(server(d, "db")->Get("env")->GetString("NEW"), "n");
}

TEST_F(ClaudeFile, MaskedURLSentBackIsRefusedAndTheFileStays) {
  const std::string url = "https://h/api/v2?key=abcdefgh";
  ASSERT_TRUE(
      apply(Upsert(Remote("w", url, StringMap{{"Authorization", "Bearer 0123456789"}}))).ok());
  writeAged(ReadFile(path));
  auto before = state();
  // Three masked forms: the url as displayed, a masked path segment and masked user info. Each
  // would destroy the real url if it were stored.
  for (const std::string& masked : {SanitizeDisplayURL(url), std::string("https://h/api/***"),
                                    std::string("https://***@h/api/v2?key=abcdefgh")}) {
    auto out = apply(Upsert(Remote("w", masked)));
    ASSERT_FALSE(out.ok()) << masked;
    EXPECT_TRUE(errors::Is(out.error(), ErrMaskedSecret())) << masked;
    ASSERT_NE(errors::As<SecretMaskError>(out.error()), nullptr);
    // The error names the member at fault, so a caller can point to the right input.
    EXPECT_EQ(errors::As<SecretMaskError>(out.error())->Key, "url");
  }
  EXPECT_EQ(state(), before);
  // The masked header value comes back with the stored url: the secret stays.
  auto out = apply(Upsert(
      Remote("w", url, StringMap{{"Authorization", MaskEnvDisplayValue("Bearer 0123456789")}})));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // Once the mask is replaced by the stored header, nothing differs, so nothing is written.
  EXPECT_FALSE(out->Changed);
  json::Value d = doc();
  EXPECT_EQ(server(d, "w")->Get("headers")->GetString("Authorization"), "Bearer 0123456789");

  // A url whose display form hides only short values does not look masked,
  // yet sending that display form back cannot stand for the stored url.
  const std::string short_url = "https://h/mcp?t=ab";
  ASSERT_TRUE(apply(Upsert(Remote("s", short_url))).ok());
  // Checks the two premises first: "ab" is shown as "**", and that text does not look masked. The
  // refusal below must therefore come from a comparison with the stored url.
  ASSERT_EQ(SanitizeDisplayURL(short_url), "https://h/mcp?t=**");
  ASSERT_FALSE(LooksSanitizedURL("https://h/mcp?t=**"));
  auto refused = apply(Upsert(Remote("s", "https://h/mcp?t=**")));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(errors::Is(refused.error(), ErrMaskedSecret()));
  d = doc();
  EXPECT_EQ(server(d, "s")->GetString("url"), short_url);
}

TEST_F(ClaudeFile, InvalidEditsAreRefusedAndTheFileStays) {
  // The numeric PORT makes the stored entry itself invalid. The last two cases aim at it, one by
  // removal and one by merging into its env.
  writeAged(R"({"mcpServers":{"bad":{"command":"x","env":{"PORT":5}}}})");
  auto before = state();
  struct Case {
    MCPEdit edit;
    std::string message;
  } cases[] = {
      {Removal("   "), "harnessconfig: server name is required"},
      {MCPEdit{}, "harnessconfig: edit must upsert or remove"},
      {Upsert(Stdio(" ", "x")), "harnessconfig: server name is required"},
      {Upsert(Stdio("s", " ")), "harnessconfig: command is required"},
      {Upsert(Remote("s", "https://h", {}, "HTTP")),
       "harnessconfig: unsupported transport \"HTTP\""},
      {Upsert([] {
         auto w = Remote("s", "https://h");
         // Remote() leaves Command and Args empty, so each of these cases sets just the one member
         // that does not belong.
         w.Command = "x";
         return w;
       }()),
       "harnessconfig: remote server must not set command"},
      {Upsert([] {
         auto w = Remote("s", "https://h");
         w.Args = {"a"};
         return w;
       }()),
       "harnessconfig: remote server must not set args"},
      {Upsert(Remote("s", "  ")), "harnessconfig: url is required for remote transport"},
      {Upsert(Remote("s", "https://h/%zz")),
       "harnessconfig: invalid url: parse \"https://h/%zz\": "},
      {Upsert(Remote("s", "ftp://h/x")), "harnessconfig: url scheme must be http or https"},
      {Upsert(Remote("s", "https:///x")), "harnessconfig: url host is required"},
      {Upsert(Remote("s", "https://user@h/x")),
       "harnessconfig: url must not contain userinfo; use headers or env for credentials"},
      {Upsert(Remote("s", "https://h", StringMap{{"X Y", "1"}})),
       "harnessconfig: invalid header name \"X Y\""},
      {Upsert(Remote("s", "https://h", StringMap{{"", "1"}})),
       "harnessconfig: header name is required"},
      {Upsert(Stdio("s", "x", {}, StringMap{{" ", "1"}})), "harnessconfig: env key is required"},
      {Upsert(Stdio("s", "x", {}, StringMap{{"K", "****wxyz"}})),
       "harnessconfig: env key \"K\" looks masked; re-enter the real secret before saving"},
      {Removal("bad"), "harnessconfig: parse result server: "},
      {Upsert(Stdio("bad", "y", {}, StringMap{{"A", "b"}})),
       "harnessconfig: server \"bad\" env is not an object of strings"},
  };
  for (const auto& c : cases) {
    auto out = apply(c.edit);
    ASSERT_FALSE(out.ok()) << c.message;
    EXPECT_EQ(out.error().Message().rfind(c.message, 0), 0u) << out.error().Message();
    // Checked after each case, because all of them share one file and a stray write would spoil
    // the following ones.
    EXPECT_EQ(state(), before) << c.message;
  }
  EXPECT_TRUE(backups().empty());
  // Letters and hyphens make a good header name.
  EXPECT_TRUE(apply(Upsert(Remote("s", "https://h", StringMap{{"X-Api-Key", "1"}}))).ok());
}

// Besides wrong top-level types, this covers text that is cut off, an mcpServers that is an array,
// and bytes that are not UTF-8.
TEST_F(ClaudeFile, DocumentsThatAreNotObjectsAreRefusedOnRead) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"[1]", "harnessconfig: parse JSON: json: cannot unmarshal array into an object"},
      {"{\"a\":", "harnessconfig: parse JSON: json: "},
      {"{\"mcpServers\":[]}", "harnessconfig: parse mcpServers: "},
      // Bytes that are not UTF-8 could not be written back as they are.
      {"{\"note\":\"caf\xe9\",\"mcpServers\":{}}",
       "harnessconfig: parse JSON: json: invalid UTF-8"},
  };
  for (const auto& c : cases) {
    writeAged(c.text);
    auto before = state();
    auto r = Read(src());
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message().rfind(c.message, 0), 0u) << r.error().Message();
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidEdit()));
    // The write path must refuse too: an upsert into such a file would otherwise replace content
    // that could not be read.
    EXPECT_FALSE(apply(Upsert(Stdio("s", "x"))).ok());
    EXPECT_EQ(state(), before);
  }
  // A null document or a null mcpServers is not an error and reads as having no servers.
  for (const char* empty_ish : {"null", "{\"mcpServers\":null}"}) {
    WriteFile(path, empty_ish);
    auto r = Read(src());
    ASSERT_TRUE(r.ok()) << empty_ish;
    EXPECT_EQ(Preview(Removal("x"), *r)->Before, "{\n  \"mcpServers\": {}\n}\n");
  }
}

TEST_F(ClaudeFile, StaleFingerprintIsAConflictAndWritesNothing) {
  WriteFile(path, "{}");
  auto read = Read(src());
  ASSERT_TRUE(read.ok());
  // Another writer steps in after the read, so the fingerprint of "{}" is out of date when the
  // upsert arrives.
  writeAged("{\"mcpServers\":{\"other\":{\"command\":\"o\"}}}");
  auto before = state();
  auto out = apply(Upsert(Stdio("db", "node")), read->Fingerprint);
  ASSERT_FALSE(out.ok());
  const ConflictError* c = errors::As<ConflictError>(out.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Path, path);
  EXPECT_EQ(c->Expected, read->Fingerprint);
  // Actual describes the bytes now on disk, which are those captured in before.
  EXPECT_EQ(c->Actual, FingerprintBytes(before.first));
  EXPECT_TRUE(errors::Is(out.error(), ErrConfigChanged()));
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(backups().empty());
}

TEST_F(ClaudeFile, PreviewsMaskEverySecretThroughRedaction) {
  // Places secrets in the top-level env, the url path, its query and a header. The edit adds one
  // more in a server's env.
  WriteFile(
      path,
      R"({"env":{"GLOBAL":"global-secret-1"},"mcpServers":{"w":{"type":"http","url":"https://h/v1/tok-abcdef?k=secretvalue","headers":{"Authorization":"Bearer sekrit-9876"}}}})");
  auto read = Read(src());
  ASSERT_TRUE(read.ok());
  auto p = Preview(Upsert(Stdio("db", "node", {}, StringMap{{"TOKEN", "abcd1234secret"}})), *read);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  for (const std::string* text : {&p->Before, &p->After}) {
    // Both texts are raw until this call, which needs the format from the read result to know how
    // to parse them.
    std::string shown = RedactPreviewPayload(*text, read->Source.Format);
    for (const char* secret :
         {"global-secret-1", "tok-abcdef", "secretvalue", "sekrit-9876", "abcd1234secret"})
      EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in\n" << shown;
  }
  // The read result serves again: the preview worked on a copy.
  auto again = Preview(Removal("w"), *read);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Before, p->Before);
}

// Preview works from the read result alone. This one has a Source but was never filled by Read, so
// there is no document to edit.
TEST_F(ClaudeFile, PreviewOfAReadResultWithoutClaudeDocumentIsRefused) {
  ReadResult r;
  r.Source = src();
  auto p = Preview(Removal("x"), r);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "harnessconfig: document is not Claude JSON");
}

// Calls the summary function on decoded entries directly, with no file involved.
TEST(ClaudeServerEntry, SummarizesAndRefusesWrongMemberTypes) {
  auto entry = *json::Decode(
      R"({"command":"c","args":["a",null],"env":{"Z":"1","A":"2"},"url":"https://h/x/y"})");
  auto s = ClaudeServerEntry("n", &entry);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // A null argument becomes an empty string instead of an error, so the remaining arguments keep
  // their positions.
  EXPECT_EQ(s->Args, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(s->EnvKeys, (std::vector<std::string>{"A", "Z"}));
  EXPECT_EQ(s->Transport, "http");  // a url without a type
  EXPECT_EQ(s->URL, "https://h/x/***");
  // One wrong type for each member, and lastly an entry that is no object at all.
  for (const char* bad : {R"({"command":1})", R"({"args":"x"})", R"({"args":[1]})",
                          R"({"headers":{"A":true}})", R"("text")"}) {
    auto e = *json::Decode(bad);
    auto r = ClaudeServerEntry("n", &e);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message().rfind("harnessconfig: parse result server: ", 0), 0u);
  }
}

}  // namespace
}  // namespace zv::harnessconfig

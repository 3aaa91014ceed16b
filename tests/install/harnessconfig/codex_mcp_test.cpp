/*
 * Checks how one MCP server edit turns the text of a Codex config into a plan, which holds the new
 * text and tells whether it changed and whether it was rewritten canonically. Small builders make
 * an upsert, a removal or an enabled switch, and PlanCodexMCPEdit takes it together with the text.
 * The golden test runs a table of edits over one realistic config in several byte layouts. The
 * other tests pin what counts as no change, how env merges with stored and masked values, and
 * which edits are refused with which message.
 */
#include <gtest/gtest.h>

#include "base/strutil/strutil.h"
#include "install/harnessconfig/codex_fixtures.h"
#include "install/harnessconfig/codex_internal.h"
#include "install/harnessconfig/redact.h"

namespace zv::harnessconfig {
namespace {

// Transport is left at its default, and env is unset unless given, so a test can tell a write
// without env from one that carries an env map.
MCPServerWrite stdio(std::string name, std::string command, std::vector<std::string> args = {},
                     std::optional<std::map<std::string, std::string>> env = std::nullopt) {
  MCPServerWrite w;
  w.Name = std::move(name);
  w.Command = std::move(command);
  w.Args = std::move(args);
  w.Env = std::move(env);
  return w;
}

MCPServerWrite http(std::string name, std::string url) {
  MCPServerWrite w;
  w.Name = std::move(name);
  w.Transport = "http";
  w.URL = std::move(url);
  return w;
}

MCPEdit upsert(MCPServerWrite w) {
  MCPEdit e;
  e.Write = std::move(w);
  return e;
}
MCPEdit removal(std::string name) {
  MCPEdit e;
  e.Remove = std::move(name);
  return e;
}
MCPEdit enable(std::string name, bool on) {
  MCPEdit e;
  e.Enable = MCPEnabledEdit{std::move(name), on};
  return e;
}

// Replaces the first occurrence, so a from text must be long enough to hit the intended place in
// the fixture first. If the fixture changes and from is no longer found, the check fails here and
// names the text instead of showing up later as a puzzling difference.
std::string replaceOnce(const std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at == std::string::npos) return text;
  return text.substr(0, at) + to + text.substr(at + from.size());
}

struct Variant {
  const char* name;
  bool bom, crlf, final_newline;
};

// The order of the steps matters. The final line feed goes before the CRLF conversion, since
// popping one character afterwards would leave a lone carriage return, and the byte order mark is
// added last.
std::string shape(const Variant& v, std::string text, bool appended) {
  if (!v.final_newline && !appended && !text.empty() && text.back() == '\n') text.pop_back();
  if (v.crlf) text = strutil::ReplaceAll(text, "\n", "\r\n");
  if (v.bom) text = "\xEF\xBB\xBF" + text;
  return text;
}

struct GoldenEdit {
  const char* what;
  MCPEdit edit;
  std::string from;  // the lines the edit changes, in the original
  std::string to;    // what they become
  // Set for edits that add a block at the end. Such a block ends with a line feed even if the
  // input had none, so shape must not strip it from the expected text.
  bool appended = false;
};

TEST(CodexMCPGolden, EachEditChangesOnlyItsOwnLines) {
  const std::string original = testdata::kRealistic;
  // The masks sent for DOCS_TOKEN have four stars in one edit and six in another, and both stand
  // for the stored tok-123456, which stays in the file. An inline env that gains a key is written
  // anew with sorted keys, while an env sub-table gains just a line. Keys the write does not know,
  // such as startup_timeout_sec, survive, and so do the fence comments around a removed server.
  const std::vector<GoldenEdit> edits = {
      {"add a stdio server", upsert(stdio("fresh", "node", {"server.js"}, {{{"K", "v"}}})),
       "# trailing comment of the file\n",
       "# trailing comment of the file\n\n[mcp_servers.fresh]\ncommand = \"node\"\n"
       "args = [\"server.js\"]\nenv = { K = \"v\" }\n",
       true},
      {"add an http server", upsert(http("api", "https://api.example.com/mcp")),
       "# trailing comment of the file\n",
       "# trailing comment of the file\n\n[mcp_servers.api]\nurl = "
       "\"https://api.example.com/mcp\"\n",
       true},
      {"replace multi-line args",
       upsert(stdio("docs", "npx", {"-y", "@acme/docs@2"}, {{{"DOCS_TOKEN", "****3456"}}})),
       "args = [\n  \"-y\",          # yes to prompts\n  \"@acme/docs\",\n]\n",
       "args = [\"-y\", \"@acme/docs@2\"]\n"},
      {"add an env key beside a masked one",
       upsert(stdio("docs", "npx", {"-y", "@acme/docs"},
                    {{{"DOCS_TOKEN", "******3456"}, {"B", "2"}}})),
       "env = { DOCS_TOKEN = \"tok-123456\" }\n",
       "env = { B = \"2\", DOCS_TOKEN = \"tok-123456\" }\n"},
      {"add an env key to a sub-table", upsert(stdio("withsub", "uvx", {}, {{{"B", "2"}}})),
       "A = \"1\"\n", "A = \"1\"\nB = \"2\"\n"},
      {"remove a server", removal("docs"),
       "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\n  \"-y\",          # yes to prompts\n"
       "  \"@acme/docs\",\n]\nenv = { DOCS_TOKEN = \"tok-123456\" }\nstartup_timeout_sec = 20\n",
       ""},
      {"remove the server inside the fences", removal("zv"),
       "[mcp_servers.zv]\ncommand = \"zv\"\nargs = [\"mcp\", \"serve\"]\n", ""},
      {"disable a server", enable("remote", false), "bearer_token_env_var = \"REMOTE_TOKEN\"\n",
       "bearer_token_env_var = \"REMOTE_TOKEN\"\nenabled = false\n"},
      {"switch http to stdio", upsert(stdio("remote", "remote-mcp")),
       "url = \"https://mcp.example.com/v1\"\nbearer_token_env_var = \"REMOTE_TOKEN\"\n",
       "command = \"remote-mcp\"\n"},
  };
  // The last variant lacks a final line feed, which separates edits inside the file from those
  // that append a block.
  const Variant variants[] = {
      {"LF", false, false, true},
      {"CRLF", false, true, true},
      {"CRLF with BOM", true, true, true},
      {"BOM without final newline", true, false, false},
  };
  for (const Variant& v : variants) {
    for (const GoldenEdit& g : edits) {
      SCOPED_TRACE(std::string(v.name) + ": " + g.what);
      std::string text = shape(v, original, false);
      // The replacement is made on the LF original and shaped afterwards, so the from and to texts
      // are written once and serve for each variant.
      std::string want = shape(v, replaceOnce(original, g.from, g.to), g.appended);
      Result<CodexPlan> plan = PlanCodexMCPEdit(text, g.edit);
      ASSERT_TRUE(plan.ok()) << plan.error().Message();
      EXPECT_TRUE(plan->changed);
      EXPECT_FALSE(plan->rewritten);
      EXPECT_EQ(plan->text, want);
      // The result reads back as the document the edit intends.
      Result<TOMLTable> got = DecodeCodexTOML(plan->text);
      Result<TOMLTable> intended = DecodeCodexTOML(want);
      ASSERT_TRUE(got.ok() && intended.ok());
      EXPECT_TRUE(TOMLTablesEqual(*got, *intended));
    }
  }
}

TEST(CodexMCPGolden, ServersWrittenInlineAreRewrittenCanonically) {
  // The server has no header of its own here, so an enabled line cannot be inserted and the whole
  // document is rewritten. The byte order mark, the comment and the fence line are lost, and the
  // rewritten flag is how a caller learns of it.
  const std::string text =
      "\xEF\xBB\xBF# mine\n# --- zv-managed-mcp-runtime-start ---\n"
      "mcp_servers = { docs = { command = \"npx\" } }\n";
  Result<CodexPlan> plan = PlanCodexMCPEdit(text, enable("docs", false));
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_TRUE(plan->changed);
  EXPECT_TRUE(plan->rewritten);
  EXPECT_EQ(plan->text,
            "[mcp_servers]\n\n  [mcp_servers.docs]\n    command = \"npx\"\n    enabled = false\n");
}

TEST(CodexMCP, RemovalAndEnabledEdits) {
  const std::string text = "[mcp_servers.a]\ncommand = \"x\"\n";
  // Nothing to remove: the same text, no error.
  for (std::string name : {"b", " "}) {
    Result<CodexPlan> p = PlanCodexMCPEdit(text, removal(name));
    if (name == " ") {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Message(), "harnessconfig: server name is required");
      continue;
    }
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(p->changed);
    EXPECT_EQ(p->text, text);
  }
  // The entry a is a number and not a server table, so a removal leaves it alone.
  Result<CodexPlan> scalar = PlanCodexRemove("[mcp_servers]\na = 1\n", "a");
  ASSERT_TRUE(scalar.ok());
  EXPECT_FALSE(scalar->changed);

  // A missing enabled key means enabled, so switching off has to write the key. Switching on again
  // sets it to true instead of deleting it, and the text does not return to its first form.
  // Enabling a server that has no key, or that already has true, changes nothing.
  Result<CodexPlan> off = PlanCodexMCPEdit(text, enable("a", false));
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->text, "[mcp_servers.a]\ncommand = \"x\"\nenabled = false\n");
  Result<CodexPlan> on = PlanCodexMCPEdit(off->text, enable("a", true));
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(on->text, "[mcp_servers.a]\ncommand = \"x\"\nenabled = true\n");
  Result<CodexPlan> again = PlanCodexMCPEdit(on->text, enable("a", true));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->changed);
  Result<CodexPlan> absent_on = PlanCodexMCPEdit(text, enable("a", true));
  ASSERT_TRUE(absent_on.ok());
  EXPECT_FALSE(absent_on->changed);

  // A value that is not a boolean counts as enabled.
  Result<CodexPlan> no =
      PlanCodexMCPEdit("[mcp_servers.a]\nenabled = \"no\"  # ?\n", enable("a", false));
  ASSERT_TRUE(no.ok());
  EXPECT_EQ(no->text, "[mcp_servers.a]\nenabled = false  # ?\n");

  // Unlike a removal, switching a server that does not exist is an invalid edit.
  Result<CodexPlan> missing = PlanCodexMCPEdit(text, enable("b c", true));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "harnessconfig: server \"b c\" not found");
  EXPECT_TRUE(errors::Is(missing.error(), ErrInvalidEdit()));

  // The enabled edit wins over anything else the edit carries.
  MCPEdit both = enable("a", false);
  both.Remove = "a";
  Result<CodexPlan> wins = PlanCodexMCPEdit(text, both);
  ASSERT_TRUE(wins.ok());
  EXPECT_EQ(wins->text, off->text);
}

TEST(CodexMCP, RefusesAServerListThatIsNotATable) {
  const std::string text = "[[mcp_servers]]\nname = \"docs\"\ncommand = \"npx\"\n";
  // Three of these edits are faulty in themselves: an empty name, an upsert without name or
  // command, and an edit that asks for nothing. They get the same message as the valid removal,
  // which shows that the shape of mcp_servers is checked before the content of the edit.
  const MCPEdit edits[] = {removal("docs"), enable("", true), upsert(stdio("", "")), MCPEdit{}};
  for (const MCPEdit& e : edits) {
    Result<CodexPlan> p = PlanCodexMCPEdit(text, e);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(strutil::HasPrefix(
        p.error().Message(),
        "harnessconfig: mcp_servers is not a table of servers, so editing it would drop its "
        "entries; Codex expects each server as its own [mcp_servers.<name>] table."))
        << p.error().Message();
  }
  Result<CodexPlan> scalar = PlanCodexMCPEdit("mcp_servers = 3\n", removal("x"));
  EXPECT_FALSE(scalar.ok());
}

TEST(CodexMCP, TextThatDoesNotParse) {
  // The second line, with its unclosed quote, has 15 characters, so the error is reported at
  // column 16. It is wrapped in ErrReadOrWrite, which lets a caller tell a broken file from a bad
  // edit.
  const std::string bad = "[mcp_servers.a]\ncommand = \"open\n";
  const MCPEdit edits[] = {removal("a"), enable("a", false), upsert(stdio("a", "x"))};
  for (const MCPEdit& e : edits) {
    Result<CodexPlan> p = PlanCodexMCPEdit(bad, e);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(errors::Is(p.error(), ErrReadOrWrite()));
    EXPECT_EQ(p.error().Message(),
              "harnessconfig: read or write failed: decode codex config: TOML syntax error at line "
              "2, column 16 (after key \"mcp_servers.a.command\")");
  }
  // An edit that asks for nothing is reported as such even if the text does not parse, so this
  // check comes before decoding.
  Result<CodexPlan> none = PlanCodexMCPEdit(bad, MCPEdit{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "harnessconfig: edit must upsert, remove, or set enabled");
}

// The comparison works on decoded values, so single quotes, an array over two lines and the dotted
// env.K do not count as differences. The key other is not part of the write and is left alone.
TEST(CodexMCP, UpsertOfWhatTheFileHoldsChangesNothing) {
  const std::string text =
      "[mcp_servers.docs]\n  command='npx'\n  args = [ 'a',\n 'b' ]\n"
      "  env.K = 'v'\n  other = 1\n";
  Result<CodexPlan> p =
      PlanCodexMCPEdit(text, upsert(stdio("docs", "npx", {"a", "b"}, {{{"K", "v"}}})));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_FALSE(p->changed);
  EXPECT_EQ(p->text, text);
  // A write that leaves an env key out keeps it.
  Result<CodexPlan> q = PlanCodexMCPEdit(text, upsert(stdio("docs", "npx", {"a", "b"}, {{}})));
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->changed);
}

TEST(CodexMCP, EnvMergeAndMasks) {
  const std::string text =
      "[mcp_servers.docs]\ncommand = \"npx\"\nenv = { KEEP = \"stay\", T = \"secret-value\" }\n";
  // Sent back masked, T keeps its value; a new value replaces; KEEP stays.
  Result<CodexPlan> p = PlanCodexMCPEdit(
      text,
      upsert(stdio("docs", "npx", {}, {{{"T", MaskEnvDisplayValue("secret-value")}, {"N", "1"}}})));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->text,
            "[mcp_servers.docs]\ncommand = \"npx\"\n"
            "env = { KEEP = \"stay\", N = \"1\", T = \"secret-value\" }\n");
  // A masked value with nothing stored behind it.
  Result<CodexPlan> q =
      PlanCodexMCPEdit(text, upsert(stdio("docs", "npx", {}, {{{"NEW", "********cret"}}})));
  ASSERT_FALSE(q.ok());
  EXPECT_TRUE(errors::Is(q.error(), ErrMaskedSecret()));
  EXPECT_NE(errors::As<SecretMaskError>(q.error()), nullptr);

  // The number under N blocks the edit although the write touches just A, and the message names
  // the key to fix.
  Result<CodexPlan> bad = PlanCodexMCPEdit("[mcp_servers.docs]\ncommand = \"x\"\nenv = { N = 1 }\n",
                                           upsert(stdio("docs", "x", {}, {{{"A", "b"}}})));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "harnessconfig: server \"docs\" env key \"N\" is not a string; fix it in config.toml "
            "before editing env");
}

// A has the same value, so its line and comment stay. C is replaced where it stands, and B, which
// is new, goes after the last key of the sub-table instead of into sorted order.
TEST(CodexMCP, EnvSubTableGetsOnlyTheChangedKeys) {
  const std::string text =
      "[mcp_servers.docs]\ncommand = \"npx\"\n\n[mcp_servers.docs.env]\nA = \"1\"  # mine\n"
      "C = \"3\"\n";
  Result<CodexPlan> p = PlanCodexMCPEdit(
      text, upsert(stdio("docs", "npx", {}, {{{"A", "1"}, {"B", "2"}, {"C", "4"}}})));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_FALSE(p->rewritten);
  EXPECT_EQ(p->text,
            "[mcp_servers.docs]\ncommand = \"npx\"\n\n[mcp_servers.docs.env]\nA = \"1\"  # mine\n"
            "C = \"4\"\nB = \"2\"\n");
  // Only B differs between the two maps, so one edit is enough.
  EXPECT_EQ(CodexEnvEdits(text, "docs", {{"A", "1"}}, {{"A", "1"}, {"B", "2"}}).size(), 1u);
}

TEST(CodexMCP, TransportRules) {
  struct Case {
    const char* what;
    std::string text;
    MCPServerWrite write;
    std::string result;  // empty when refused
    std::string error;
  };
  // The env here is present but empty. That lets the switch to http go through and drop it, while
  // the next case, with A stored in env, is refused.
  const std::string stdio_server =
      "[mcp_servers.s]\ncommand = \"run\"\nargs = [\"a\"]\ncwd = \"/w\"\nenv = {}\nkeep = 1\n";
  // Switching transport drops the keys that belong to the old one and keeps unknown ones such as
  // keep. It is refused where dropping would lose a value the user has to deal with: a stored env
  // or http_headers. A stored bearer_token blocks an upsert even if the URL is unchanged, and a
  // name with a space is quoted in the table path of the message.
  const std::vector<Case> cases = {
      {"stdio to http drops the stdio keys", stdio_server, http("s", "https://h.example/mcp"),
       "[mcp_servers.s]\nkeep = 1\nurl = \"https://h.example/mcp\"\n", ""},
      {"stdio to http refuses a stored env",
       "[mcp_servers.s]\ncommand = \"run\"\nenv = { A = \"1\" }\n", http("s", "https://h.example"),
       "",
       "harnessconfig: codex http mcp servers do not take env, and server \"s\" has env in "
       "config.toml; remove its env before switching it to http"},
      {"stdio to http refuses an env that is not a table",
       "[mcp_servers.s]\ncommand = \"run\"\nenv = \"A=1\"\n", http("s", "https://h.example"), "",
       "harnessconfig: codex http mcp servers do not take env, and server \"s\" has an env that is "
       "not a table in config.toml; remove env from [mcp_servers.s] before switching it to http"},
      {"http to stdio drops the http keys",
       "[mcp_servers.s]\nurl = \"https://h.example\"\nbearer_token_env_var = \"T\"\n"
       "env_http_headers = { X = \"Y\" }\n",
       stdio("s", "run"), "[mcp_servers.s]\ncommand = \"run\"\n", ""},
      {"http to stdio refuses http_headers",
       "[mcp_servers.\"my s\"]\nurl = \"https://h.example\"\nhttp_headers = { X = \"Y\" }\n",
       stdio("my s", "run"), "",
       "harnessconfig: codex stdio mcp servers do not take http_headers, and server \"my s\" has "
       "http_headers in config.toml; remove http_headers from [mcp_servers.\"my s\"] before saving "
       "it as a stdio server"},
      {"bearer_token refuses every upsert",
       "[mcp_servers.s]\nurl = \"https://h.example\"\nbearer_token = \"t\"\n",
       http("s", "https://h.example"), "",
       "harnessconfig: codex mcp servers do not take bearer_token, and server \"s\" has "
       "bearer_token in config.toml; move the token to an environment variable, set "
       "bearer_token_env_var to its name and remove bearer_token from [mcp_servers.s]"},
      {"headers are refused", "",
       [] {
         MCPServerWrite w = http("s", "https://h.example");
         w.Headers = std::map<std::string, std::string>{{"X", "1"}};
         return w;
       }(),
       "", "harnessconfig: codex mcp servers do not support headers; use bearer_token_env_var"},
      {"sse is refused", "",
       [] {
         MCPServerWrite w = http("s", "https://h.example");
         w.Transport = "sse";
         return w;
       }(),
       "",
       "harnessconfig: codex mcp servers do not support transport \"sse\"; use \"http\" "
       "(streamable HTTP) or \"stdio\""},
      {"http with env is refused", "",
       [] {
         MCPServerWrite w = http("s", "https://h.example");
         w.Env = std::map<std::string, std::string>{{"A", "1"}};
         return w;
       }(),
       "",
       "harnessconfig: codex http mcp servers do not take env; set bearer_token_env_var or "
       "env_http_headers in config.toml"},
      {"a stdio write needs a command", "", stdio("s", ""), "",
       "harnessconfig: command is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<CodexPlan> p = PlanCodexMCPEdit(c.text, upsert(c.write));
    // A case expects either an error or a result, and the non-empty error text decides which.
    if (!c.error.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(p->text, c.result);
    EXPECT_FALSE(p->rewritten);
  }
  Result<TOMLTable> doc = DecodeCodexTOML(stdio_server);
  // The pointer leads into the tables held by doc, so doc must outlive it.
  const TOMLTable* entry = doc->at("mcp_servers").AsTable()->at("s").AsTable();
  // The switch to http above also removes command and args, but this list names just cwd and env.
  // A caller must not take it for the full set of keys that go.
  Result<std::vector<std::string>> stale = CodexStaleTransportKeys(entry, "s", http("s", "u"));
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(*stale, (std::vector<std::string>{"cwd", "env"}));
}

}  // namespace
}  // namespace zv::harnessconfig

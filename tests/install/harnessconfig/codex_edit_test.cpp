/*
 * Exercises the editor that applies key edits to a Codex config.toml while keeping the bytes
 * around them. The helper runEdits decodes the text, applies the edits to a clone to get a target
 * document, passes text, target and edits to EditCodexConfigText, and checks that the returned
 * text means the same as the target. The preserved flag tells whether the original layout survived
 * or the canonical form of the target replaced it. Tests that need a target other than the plain
 * outcome of their edits call the editor directly. Reading the file from disk and cloning tables
 * are covered at the end.
 */
#include "install/harnessconfig/codex_edit.h"

#include <gtest/gtest.h>

#include "base/strutil/strutil.h"
#include "support/testenv.h"

namespace zv::harnessconfig {
namespace {

// A failure is recorded with EXPECT because ASSERT needs a function that returns void, and an
// empty table comes back so the calling test can run on. The message is streamed only when the
// check fails, so error() is not called on a good result.
TOMLTable mustDecode(std::string_view text) {
  Result<TOMLTable> doc = DecodeCodexTOML(text);
  EXPECT_TRUE(doc.ok()) << doc.error().Message() << "\n" << text;
  return doc.ok() ? std::move(doc).value() : TOMLTable{};
}

// runEdits dereferences Value whenever Remove is not set, so a set edit must carry a value.
CodexTextEdit setEdit(TOMLKeyPath path, TOMLValue value) {
  CodexTextEdit e;
  e.Path = std::move(path);
  e.Value = std::move(value);
  return e;
}

// Value stays unset here, which works because runEdits tests Remove first and reads Value only on
// the other branch.
CodexTextEdit removeEdit(TOMLKeyPath path) {
  CodexTextEdit e;
  e.Path = std::move(path);
  e.Remove = true;
  return e;
}

// Sets path to value in a copy of doc.
void setIn(TOMLTable& doc, const TOMLKeyPath& path, TOMLValue value) {
  TOMLTable* t = &doc;
  // Comparing i + 1 with the size keeps an empty path from wrapping the unsigned count, but
  // path.back() after the loop still needs at least one key. For {"t", "b"} the loop runs once,
  // for t, and b is the key assigned at the end.
  for (size_t i = 0; i + 1 < path.size(); i++) {
    TOMLValue& next = (*t)[path[i]];
    // A missing parent was just created by operator[], and a scalar or an array in the way gives
    // place to an empty table so the walk can go on. Whatever stood there is lost, so a test that
    // edits below an array of tables has to build its target without this helper.
    if (!next.IsTable()) next = TOMLValue(TOMLTable{});
    t = next.AsTable();
  }
  (*t)[path.back()] = std::move(value);
}

void removeIn(TOMLTable& doc, const TOMLKeyPath& path) {
  TOMLTable* t = &doc;
  for (size_t i = 0; i + 1 < path.size(); i++) {
    auto it = t->find(path[i]);
    // With a missing parent, or one that is not a table, there is nothing to remove and doc stays
    // as it was. The editor is held to the same reading by the removal of {"nowhere", "at", "all"}
    // below.
    if (it == t->end() || !it->second.IsTable()) return;
    t = it->second.AsTable();
  }
  // A parent emptied by this stays behind as an empty table. That matches an editor which leaves
  // the header in place when the last key of a table goes.
  t->erase(path.back());
}

// Plans the edits on the decoded text the way every writer does (a target
// document plus the edit list) and runs the editor.
CodexEditResult runEdits(std::string_view text, const std::vector<CodexTextEdit>& edits) {
  // The edits are applied in list order, so a later edit works on the outcome of an earlier one.
  TOMLTable target = CloneAnyMap(mustDecode(text));
  for (const CodexTextEdit& e : edits) {
    if (e.Remove) {
      removeIn(target, e.Path);
    } else {
      setIn(target, e.Path, *e.Value);
    }
  }
  Result<CodexEditResult> res = EditCodexConfigText(text, target, edits);
  EXPECT_TRUE(res.ok()) << res.error().Message();
  if (!res.ok()) return {};
  // This must hold for preserved and rewritten results alike, so the tests that use this helper
  // are left to check the flag and the exact bytes.
  EXPECT_TRUE(CodexTextSemanticallyEqual(res->text, target)) << res->text;
  return std::move(res).value();
}

// With no edits the target equals the decoded text, so no byte has a reason to move. The inputs
// hold what a line-based rewrite easily loses: a byte order mark with nothing behind it, a missing
// final line feed, a run of blank lines, and LF mixed with CRLF.
TEST(CodexEditor, NoEditReproducesEveryByte) {
  const std::string texts[] = {
      "",
      "\n",
      "\xEF\xBB\xBF",
      "\xEF\xBB\xBF# only a comment",
      "a = 1",
      "a = 1\r\nb = 2",
      "a = 1\r\nb = 2\r\n",
      "a = 1\n\n\n",
      "# --- zv-managed-agents-start ---\r\n[agents.x]\r\nmodel = 'o3'  # c\r\n"
      "# --- zv-managed-agents-end ---",
      "mixed = 1\r\nendings = 2\nhere = 3\n",
  };
  for (const std::string& text : texts) {
    CodexEditResult r = runEdits(text, {});
    EXPECT_TRUE(r.preserved) << strutil::Quote(text);
    EXPECT_EQ(r.text, text) << strutil::Quote(text);
  }
}

// Equality is judged on decoded values, not on spelling. 'o3' in literal quotes equals the string
// o3, and an array spread over two lines equals the same two strings, so these edits must not
// reformat the user's lines.
TEST(CodexEditor, SettingAnEqualValueChangesNoByte) {
  const std::string text =
      "model = 'o3'   # literal quotes\n"
      "[mcp_servers.docs]\n"
      "args = [ \"-y\",\n"
      "   \"pkg\" ]\n"
      "command=\"npx\"\n";
  CodexEditResult r = runEdits(
      text, {
                setEdit({"model"}, TOMLValue("o3")),
                setEdit({"mcp_servers", "docs", "args"}, TOMLValue::FromStrings({"-y", "pkg"})),
                setEdit({"mcp_servers", "docs", "command"}, TOMLValue("npx")),
            });
  EXPECT_TRUE(r.preserved);
  EXPECT_EQ(r.text, text);
}

// Replacing covers the value alone, so the spaces before a key and the comment behind its value
// stay. The old args value runs from its opening to its closing bracket over four lines, so the
// comment inside it goes too, while the line after the array is untouched.
TEST(CodexEditor, ReplacingKeepsIndentationAndTrailingComment) {
  const std::string text =
      "[mcp_servers.docs]\n"
      "    command = \"old\"   # the launcher\n"
      "  args = [\n"
      "    \"a\",  # first\n"
      "    \"b\",\n"
      "  ]\n"
      "# after\n";
  CodexEditResult r =
      runEdits(text, {
                         setEdit({"mcp_servers", "docs", "command"}, TOMLValue("new")),
                         setEdit({"mcp_servers", "docs", "args"}, TOMLValue::FromStrings({"c"})),
                     });
  EXPECT_TRUE(r.preserved);
  EXPECT_EQ(r.text,
            "[mcp_servers.docs]\n"
            "    command = \"new\"   # the launcher\n"
            "  args = [\"c\"]\n"
            "# after\n");
}

// The new key of docs lands right after the last key of that table, before the blank line and the
// comments that belong to the next one. A root key has to stand before the first header, or TOML
// would count it as part of a table; as this text has no root keys, model goes above the opening
// comment.
TEST(CodexEditor, NewKeysGoAboveTrailingComments) {
  const std::string text =
      "# Codex settings, edited by hand\n"
      "\n"
      "[mcp_servers.docs]\n"
      "command = \"npx\"\n"
      "\n"
      "# --- zv-managed-mcp-runtime-start ---\n"
      "# comment of the next table\n"
      "[mcp_servers.zv]\n"
      "command = \"zv\"\n";
  CodexEditResult r =
      runEdits(text, {
                         setEdit({"mcp_servers", "docs", "enabled"}, TOMLValue(false)),
                         setEdit({"model"}, TOMLValue("o3")),
                     });
  EXPECT_TRUE(r.preserved);
  EXPECT_EQ(r.text,
            "model = \"o3\"\n"
            "# Codex settings, edited by hand\n"
            "\n"
            "[mcp_servers.docs]\n"
            "command = \"npx\"\n"
            "enabled = false\n"
            "\n"
            "# --- zv-managed-mcp-runtime-start ---\n"
            "# comment of the next table\n"
            "[mcp_servers.zv]\n"
            "command = \"zv\"\n");
}

TEST(CodexEditor, NewTableIsAppendedAsABlock) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A blank line separates the new block from what precedes it: a missing final line feed is
  // supplied first, and a blank line already there is reused rather than doubled. The block takes
  // the line ending of the file, and an empty text or a lone byte order mark gets no leading blank
  // line.
  const Case cases[] = {
      {"model = \"o3\"", "model = \"o3\"\n\n[features]\nhooks = true\n"},
      {"model = \"o3\"\n\n", "model = \"o3\"\n\n[features]\nhooks = true\n"},
      {"model = \"o3\"\r\n", "model = \"o3\"\r\n\r\n[features]\r\nhooks = true\r\n"},
      {"model = \"o3\"\r\nx = 1", "model = \"o3\"\r\nx = 1\r\n\r\n[features]\r\nhooks = true\r\n"},
      {"", "[features]\nhooks = true\n"},
      {"\xEF\xBB\xBF", "\xEF\xBB\xBF[features]\nhooks = true\n"},
  };
  for (const Case& c : cases) {
    CodexEditResult r = runEdits(c.text, {setEdit({"features", "hooks"}, TOMLValue(true))});
    EXPECT_TRUE(r.preserved) << strutil::Quote(c.text);
    EXPECT_EQ(r.text, c.want) << strutil::Quote(c.text);
  }
}

TEST(CodexEditor, LineEndingsAndFinalNewline) {
  struct Case {
    std::string text;
    CodexTextEdit edit;
    std::string want;
  };
  // Adding a key to an existing table differs from appending a table block: "[t]\na = 1" plus b
  // ends without a line feed, while an appended [features] block ends with one. Removing the last
  // table of an unterminated file also takes the line feed in front of its header, so no new final
  // line feed appears.
  const Case cases[] = {
      // A CRLF file keeps CRLF on new and replaced lines.
      {"[t]\r\na = 1\r\n", setEdit({"t", "b"}, TOMLValue(2)), "[t]\r\na = 1\r\nb = 2\r\n"},
      {"[t]\r\na = 1\r\n", setEdit({"t", "a"}, TOMLValue(5)), "[t]\r\na = 5\r\n"},
      // No final line feed stays that way...
      {"[t]\r\na = 1", setEdit({"t", "a"}, TOMLValue(5)), "[t]\r\na = 5"},
      {"[t]\na = 1", setEdit({"t", "b"}, TOMLValue(2)), "[t]\na = 1\nb = 2"},
      {"[t]\na = 1\n[u]\nc = 3", removeEdit({"u"}), "[t]\na = 1"},
      // ...and an LF file gains no carriage returns.
      {"a = 1\n", setEdit({"b"}, TOMLValue("x")), "a = 1\nb = \"x\"\n"},
      // The empty text gets a final line feed.
      {"", setEdit({"model"}, TOMLValue("o3")), "model = \"o3\"\n"},
  };
  for (const Case& c : cases) {
    CodexEditResult r = runEdits(c.text, {c.edit});
    EXPECT_TRUE(r.preserved) << strutil::Quote(c.text);
    EXPECT_EQ(r.text, c.want) << strutil::Quote(c.text);
  }
}

// The tables of one server need not stand together: [mcp_servers.docs.late] comes after another
// server and must still go, as must the array of tables below docs. The comment above
// [mcp_servers.other] belongs to that table and stays. Of the two blank lines around the removed
// block one is left, and none remains at the end of the file.
TEST(CodexEditor, RemovingATableTakesItsSubTablesAndOneBlankLine) {
  const std::string text =
      "model = \"o3\"\n"
      "\n"
      "[mcp_servers.docs]\n"
      "command = \"npx\"\n"
      "\n"
      "[mcp_servers.docs.env]\n"
      "TOKEN = \"x\"\n"
      "\n"
      "[[mcp_servers.docs.tools]]\n"
      "name = \"t\"\n"
      "\n"
      "# keeps its comment\n"
      "[mcp_servers.other]\n"
      "command = \"other\"\n"
      "\n"
      "[mcp_servers.docs.late]\n"
      "k = 1\n"
      "\n"
      "\n";
  CodexEditResult r = runEdits(text, {removeEdit({"mcp_servers", "docs"})});
  EXPECT_TRUE(r.preserved);
  EXPECT_EQ(r.text,
            "model = \"o3\"\n"
            "\n"
            "# keeps its comment\n"
            "[mcp_servers.other]\n"
            "command = \"other\"\n");
}

TEST(CodexEditor, RemovingAKey) {
  const std::string text =
      "[mcp_servers.docs]\n"
      "command = \"npx\"  # launcher\n"
      "args = [\n"
      "  \"x\",\n"
      "]\n"
      "cwd = \"/tmp\"\n";
  // The edits come in the reverse of file order and touch neighbouring lines, so the result must
  // not depend on positions that an earlier removal has shifted. Removing args takes its three
  // lines, and removing command takes its trailing comment too.
  CodexEditResult r = runEdits(text, {removeEdit({"mcp_servers", "docs", "args"}),
                                      removeEdit({"mcp_servers", "docs", "command"})});
  EXPECT_TRUE(r.preserved);
  EXPECT_EQ(r.text, "[mcp_servers.docs]\ncwd = \"/tmp\"\n");

  // A key that exists nowhere: nothing changes, and the text still matches.
  CodexEditResult none = runEdits(
      text, {removeEdit({"mcp_servers", "docs", "missing"}), removeEdit({"nowhere", "at", "all"})});
  EXPECT_TRUE(none.preserved);
  EXPECT_EQ(none.text, text);
}

// A bare [features] header decodes to an empty table, which is what removeIn leaves in the target.
// Dropping the header as well would remove the features key and make the text differ from the
// target.
TEST(CodexEditor, EmptiedTableKeepsItsHeaderAndStillMatches) {
  const std::string text = "model = \"o3\"\n\n[features]\nhooks = true\n";
  CodexEditResult r = runEdits(text, {removeEdit({"features", "hooks"})});
  EXPECT_TRUE(r.preserved);
  EXPECT_EQ(r.text, "model = \"o3\"\n\n[features]\n");
}

// In these forms docs has no [mcp_servers.docs] header under which a line for enabled could go, so
// the editor writes out the whole target. The four inputs give the same canonical text, with
// sorted keys and two spaces of indentation for each level, and without the comment or the byte
// order mark.
TEST(CodexEditor, ParentsWrittenInlineOrDottedFallBackToTheCanonicalForm) {
  const std::string texts[] = {
      "\xEF\xBB\xBF# mine\nmcp_servers = { docs = { command = \"npx\" } }\n",
      "# mine\nmcp_servers.docs.command = \"npx\"\n",
      "# mine\n[mcp_servers]\ndocs.command = \"npx\"\n",
      "# mine\n[[mcp_servers.docs]]\ncommand = \"npx\"\n",
  };
  for (const std::string& text : texts) {
    // The target is built by hand because of the last input: setIn would replace the docs array by
    // an empty table and lose command, and the four cases would no longer share one result.
    TOMLTable target = mustDecode(text);
    TOMLTable docs;
    docs.emplace("command", TOMLValue("npx"));
    docs.emplace("enabled", TOMLValue(false));
    target["mcp_servers"] = TOMLValue(TOMLTable{{"docs", TOMLValue(docs)}});
    Result<CodexEditResult> r = EditCodexConfigText(
        text, target, {setEdit({"mcp_servers", "docs", "enabled"}, TOMLValue(false))});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->preserved) << text;
    EXPECT_EQ(r->text,
              "[mcp_servers]\n"
              "\n"
              "  [mcp_servers.docs]\n"
              "    command = \"npx\"\n"
              "    enabled = false\n")
        << text;
  }
}

TEST(CodexEditor, EditsTheTargetDoesNotCoverForceTheRewrite) {
  // The target decides: a difference the edits leave out is not papered over.
  const std::string text = "# mine\nmodel = \"o3\"\n";
  // The key extra is in the target but in no edit, so the patched text cannot match. The canonical
  // form sorts its keys, which puts extra before model.
  TOMLTable target = mustDecode("model = \"o3\"\nextra = 1\n");
  Result<CodexEditResult> r = EditCodexConfigText(text, target, {});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->preserved);
  EXPECT_EQ(r->text, "extra = 1\nmodel = \"o3\"\n");

  // An edit that cannot be placed (an empty path, an inline edit of a value
  // that is not a table of texts) also falls back.
  TOMLTable t2 = mustDecode(text);
  // The target here equals the decoded text, so the fallback comes from the edit itself and not
  // from a difference in content.
  CodexTextEdit bad;
  bad.Value = TOMLValue(1);
  r = EditCodexConfigText(text, t2, {bad});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->preserved);
  // The number 1 is what makes this table unfit for an inline edit. Putting the same value into t2
  // keeps the target in step with the edit, so no other difference can cause the fallback.
  CodexTextEdit inl = setEdit({"env"}, TOMLValue(TOMLTable{{"A", TOMLValue(1)}}));
  inl.Inline = true;
  t2["env"] = *inl.Value;
  r = EditCodexConfigText(text, t2, {inl});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->preserved);
}

TEST(CodexEditor, InlineAndTableValues) {
  const std::string text = "[mcp_servers.docs]\ncommand = \"npx\"\n\n[other]\nx = 1\n";
  CodexTextEdit inl =
      setEdit({"mcp_servers", "docs", "env"}, TOMLValue::FromStringMap({{"B", "2"}, {"A", "1"}}));
  // Inline selects the one-line { ... } form; without it a table value is written under headers,
  // as the second half of this test shows. The pairs come out sorted by key, A before B, although
  // they are given the other way round.
  inl.Inline = true;
  CodexEditResult r = runEdits(text, {inl});
  EXPECT_TRUE(r.preserved);
  EXPECT_EQ(r.text,
            "[mcp_servers.docs]\ncommand = \"npx\"\nenv = { A = \"1\", B = \"2\" }\n\n"
            "[other]\nx = 1\n");

  // A whole table replaces the old one where it stood, sub-tables included.
  TOMLTable server;
  server.emplace("command", TOMLValue("uvx"));
  server.emplace("env", TOMLValue::FromStringMap({{"K", "v"}}));
  CodexEditResult t = runEdits(text, {setEdit({"mcp_servers", "docs"}, TOMLValue(server))});
  EXPECT_TRUE(t.preserved);
  EXPECT_EQ(t.text,
            "[mcp_servers.docs]\ncommand = \"uvx\"\n[mcp_servers.docs.env]\nK = \"v\"\n\n"
            "[other]\nx = 1\n");
}

TEST(CodexEditor, ANewHeaderForAnArrayOfTablesFallsBack) {
  const std::string text = "[[profiles]]\nname = \"a\"\n";
  // The target is decoded without the edit applied, because setIn would replace the profiles array
  // by a table.
  TOMLTable target = mustDecode(text);
  Result<CodexEditResult> r =
      EditCodexConfigText(text, target, {setEdit({"profiles", "name"}, TOMLValue("b"))});
  ASSERT_TRUE(r.ok());
  // The appended [profiles] header would clash with [[profiles]]; the edit
  // never reads back, so the canonical text of the (unchanged) target wins.
  EXPECT_FALSE(r->preserved);
  EXPECT_TRUE(CodexTextSemanticallyEqual(r->text, target));
}

// Month 13 and day 40 have no valid TOML form, so the target cannot be encoded. The prefix of the
// message shows that encoding the target failed, not decoding the text, and that the editor
// returns an error in place of a partial text.
TEST(CodexEditor, TargetThatCannotBeWrittenIsAnError) {
  TOMLDateTime bad;
  bad.year = 2024;
  bad.month = 13;
  bad.day = 40;
  TOMLTable target;
  target.emplace("when", TOMLValue::DateTime(TOMLValue::Kind::kLocalDate, bad));
  Result<CodexEditResult> r = EditCodexConfigText("", target, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(strutil::HasPrefix(r.error().Message(), "encode intended config: "))
      << r.error().Message();
}

// A file that does not exist counts as an empty config and not as an error, so a caller tells the
// two apart by the exists flag.
TEST(CodexEditor, ReadRawConfig) {
  testing::TempDir dir;
  Result<CodexRawConfig> missing = ReadCodexRawConfigText(dir.Join("config.toml"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->exists);
  EXPECT_TRUE(missing->text.empty());
  EXPECT_TRUE(missing->doc.empty());

  // The raw text keeps the byte order mark and the CRLF, which a later edit needs to reproduce the
  // file, while the decoded document sees a plain model key.
  testing::WriteFile(dir.Join("config.toml"), "\xEF\xBB\xBFmodel = \"o3\"\r\n");
  Result<CodexRawConfig> ok = ReadCodexRawConfigText(dir.Join("config.toml"));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->exists);
  EXPECT_EQ(ok->text, "\xEF\xBB\xBFmodel = \"o3\"\r\n");
  EXPECT_EQ(*ok->doc.at("model").AsString(), "o3");

  // The line "command = " is ten characters long, so the missing value is reported at column 11.
  // The key in the message is the full path, including the table of the header.
  testing::WriteFile(dir.Join("bad.toml"), "[mcp_servers.x]\ncommand = \n");
  Result<CodexRawConfig> bad = ReadCodexRawConfigText(dir.Join("bad.toml"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "parse " + dir.Join("bad.toml") +
                                       ": TOML syntax error at line 2, column 11 (after key "
                                       "\"mcp_servers.x.command\")");

  // A directory exists but cannot be read as a file, so it fails with a "read" prefix instead of
  // passing for a missing config.
  Result<CodexRawConfig> folder = ReadCodexRawConfigText(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(strutil::HasPrefix(folder.error().Message(), "read " + dir.path() + ": "));
}

// The copy has to be deep. If nested tables were shared, adding d to the copy's a.b would raise
// the size in doc from 1 to 2, and a target changed by setIn would change its source as well.
TEST(CodexEditor, CloneIsIndependent) {
  TOMLTable doc = mustDecode("[a.b]\nc = 1\n");
  TOMLTable copy = CloneAnyMap(doc);
  (*copy["a"].AsTable())["b"].AsTable()->emplace("d", TOMLValue(2));
  EXPECT_EQ(doc.at("a").AsTable()->at("b").AsTable()->size(), 1u);
  EXPECT_TRUE(CloneAnyMap({}).empty());
}

}  // namespace
}  // namespace zv::harnessconfig

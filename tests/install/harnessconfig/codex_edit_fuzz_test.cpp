// Randomised checks of the line model and the line-preserving editor:
// documents drawn from a small TOML grammar (comments everywhere, fences,
// odd spacing, quoted and dotted keys, inline tables, arrays of tables,
// multi-line strings and arrays, CRLF, a byte-order mark, a missing final
// line feed), then random edits and random byte mutations. Nothing may
// crash or hang, an unedited text must come back byte for byte, every edit
// must read back as the intended document, and the preview redaction must
// read every text.
//
// ZV_FUZZ_ITERATIONS raises the number of documents (default 400);
// ZV_FUZZ_SEED replays one seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "base/strutil/strutil.h"
#include "install/harnessconfig/codex_edit.h"
#include "install/harnessconfig/codex_internal.h"

namespace zv::harnessconfig {
namespace {

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  bool coin(int percent = 50) { return pick(100) < percent; }

  std::string blanks() {
    static const char* kinds[] = {"", "", " ", "  ", "\t", " \t "};
    return kinds[pick(6)];
  }

  std::string bareKey() {
    static const char* keys[] = {"command", "args", "env", "url",   "enabled", "model",
                                 "docs",    "a",    "b",   "x-y_z", "TOKEN",   "cwd"};
    return keys[pick(12)];
  }

  std::string keyPart(std::string* decoded) {
    int k = pick(10);
    if (k == 0) {
      *decoded = "my server";
      return "\"my server\"";
    }
    if (k == 1) {
      *decoded = "a.b";
      return "'a.b'";
    }
    *decoded = bareKey();
    return *decoded;
  }

  std::string dottedKey(int parts, TOMLKeyPath* path) {
    std::string out;
    for (int i = 0; i < parts; i++) {
      std::string decoded;
      if (i > 0) out += blanks() + "." + blanks();
      out += keyPart(&decoded);
      path->push_back(decoded);
    }
    return out;
  }

  std::string scalar() {
    switch (pick(9)) {
      case 0:
        return "\"text with # hash\"";
      case 1:
        return "'literal \\ back'";
      case 2:
        return std::to_string(pick(1000) - 500);
      case 3:
        return "3.5e2";
      case 4:
        return coin() ? "true" : "false";
      case 5:
        return "1979-05-27T07:32:00Z";
      case 6:
        return "07:32:00";
      case 7:
        return "\"esc \\\" \\\\ \\u00e9\"";
      default:
        return "\"plain\"";
    }
  }

  std::string value(const std::string& nl) {
    switch (pick(8)) {
      case 0:
        return "[" + scalarList() + "]";
      case 1:
        return "[" + nl + "  \"a\",  # inner ] comment" + nl + "  \"b\"," + nl + "]";
      case 2:
        return "{ k = " + scalar() + ", " + bareKey() + "2 = " + scalar() + " }";
      case 3:
        return "\"\"\"" + nl + "[not.a.header]" + nl + "x = 1\"\"\"";
      case 4:
        return "'''" + nl + "# not a comment" + nl + "'''";
      case 5:
        return "[]";
      default:
        return scalar();
    }
  }

  std::string scalarList() {
    std::string out;
    int n = pick(3) + 1;
    for (int i = 0; i < n; i++)
      out += (i ? ", " : "") + std::string("\"s") + std::to_string(i) + "\"";
    return out;
  }

  std::string comment() {
    static const char* kinds[] = {"# a comment",
                                  "#",
                                  "  # indented [header]",
                                  "# --- zv-managed-mcp-runtime-start ---",
                                  "# --- qm-managed-agents-end ---",
                                  "# key = \"value\""};
    return kinds[pick(6)];
  }

  // A document: a root part, then tables. Each key is used at most once per
  // table so that the text stays valid TOML.
  std::string document() {
    std::string nl = coin(30) ? "\r\n" : "\n";
    std::string out = coin(15) ? "\xEF\xBB\xBF" : "";
    std::vector<std::string> lines;
    auto assignments = [&](int n) {
      std::vector<std::string> used;
      for (int i = 0; i < n; i++) {
        if (coin(25)) lines.push_back(coin() ? "" : comment());
        TOMLKeyPath path;
        std::string key = dottedKey(coin(15) ? 2 : 1, &path);
        std::string first = path[0];
        bool clash = false;
        for (const std::string& u : used) clash = clash || u == first;
        if (clash) continue;
        used.push_back(first);
        std::string line = blanks() + key + blanks() + "=" + blanks() + value(nl);
        if (coin(20)) line += blanks() + " # trailing";
        lines.push_back(line);
      }
    };
    assignments(pick(4));
    std::vector<TOMLKeyPath> tables;
    int n_tables = pick(5);
    for (int t = 0; t < n_tables; t++) {
      if (coin(50)) lines.push_back("");
      if (coin(30)) lines.push_back(comment());
      TOMLKeyPath path;
      std::string key = dottedKey(pick(3) + 1, &path);
      bool array = coin(15);
      bool clash = false;
      for (const TOMLKeyPath& p : tables) clash = clash || p == path;
      if (clash && !array) continue;
      tables.push_back(path);
      lines.push_back(blanks() + (array ? "[[" : "[") + blanks() + key + blanks() +
                      (array ? "]]" : "]") + (coin(20) ? " # header note" : ""));
      assignments(pick(4));
    }
    for (size_t i = 0; i < lines.size(); i++) {
      out += lines[i];
      if (i + 1 < lines.size() || coin(80)) out += nl;
    }
    return out;
  }

  std::string mutate(std::string text) {
    static const char alphabet[] = "[]{}\"'#=.\n\r \\xa1";
    int n = pick(4) + 1;
    for (int i = 0; i < n; i++) {
      size_t at = text.empty() ? 0 : static_cast<size_t>(pick(static_cast<int>(text.size()) + 1));
      char c = alphabet[pick(static_cast<int>(sizeof(alphabet) - 1))];
      switch (pick(3)) {
        case 0:
          text.insert(text.begin() + static_cast<long>(at), c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
      }
    }
    return text;
  }

 private:
  std::mt19937 rng_;
};

// Collects the key paths of the tables of a document (where edits can go).
void tablePaths(const TOMLTable& t, TOMLKeyPath& at, std::vector<TOMLKeyPath>& out) {
  out.push_back(at);
  for (const auto& [k, v] : t) {
    if (!v.IsTable()) continue;
    at.push_back(k);
    tablePaths(*v.AsTable(), at, out);
    at.pop_back();
  }
}

// Sets path in doc, creating missing tables; false when something on the
// way is not a table.
bool setIn(TOMLTable& doc, const TOMLKeyPath& path, const TOMLValue& value) {
  TOMLTable* t = &doc;
  for (size_t i = 0; i + 1 < path.size(); i++) {
    auto it = t->find(path[i]);
    if (it == t->end()) it = t->emplace(path[i], TOMLValue(TOMLTable{})).first;
    t = it->second.AsTable();
    if (!t) return false;
  }
  (*t)[path.back()] = value;
  return true;
}

void removeIn(TOMLTable& doc, const TOMLKeyPath& path) {
  TOMLTable* t = &doc;
  for (size_t i = 0; i + 1 < path.size(); i++) {
    auto it = t->find(path[i]);
    if (it == t->end() || !it->second.IsTable()) return;
    t = it->second.AsTable();
  }
  t->erase(path.back());
}

TOMLValue randomValue(Gen& g) {
  switch (g.pick(6)) {
    case 0:
      return TOMLValue("new \"value\"\n\tline");
    case 1:
      return TOMLValue(int64_t{g.pick(100)});
    case 2:
      return TOMLValue(g.coin());
    case 3:
      return TOMLValue::FromStrings({"-y", "pkg@1"});
    case 4:
      return TOMLValue(0.25);
    default: {
      TOMLTable t;
      t.emplace("command", TOMLValue("npx"));
      t.emplace("env", TOMLValue::FromStringMap({{"K", "v"}}));
      return TOMLValue(std::move(t));
    }
  }
}

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

TEST(CodexEditorFuzz, GrammarDocumentsEditsAndMutations) {
  int iterations = envInt("ZV_FUZZ_ITERATIONS", 400);
  int only = envInt("ZV_FUZZ_SEED", -1);
  int parsed = 0, preserved = 0;
  for (int seed = 1; seed <= iterations; seed++) {
    if (only >= 0 && seed != only) continue;
    Gen g(static_cast<uint32_t>(seed));
    std::string text = g.document();
    SCOPED_TRACE("seed " + std::to_string(seed) + " text " + strutil::Quote(text));

    // The line model never fails, whatever the text.
    std::vector<std::string> lines = strutil::Split(text, "\n");
    EXPECT_EQ(ClassifyCodexTOMLLines(lines).size(), lines.size());
    for (const std::string& line : lines) {
      (void)CodexTOMLTrailingComment(line);
      (void)CodexTOMLAssignmentKey(line);
    }

    Result<TOMLTable> doc = DecodeCodexTOML(text);
    if (doc.ok()) {
      parsed++;
      // No edit: the very same bytes.
      Result<CodexEditResult> same = EditCodexConfigText(text, *doc, {});
      ASSERT_TRUE(same.ok());
      EXPECT_TRUE(same->preserved);
      EXPECT_EQ(same->text, text);

      // Random edits on the tables the document has, or new ones.
      std::vector<TOMLKeyPath> tables;
      TOMLKeyPath at;
      tablePaths(*doc, at, tables);
      TOMLTable target = CloneAnyMap(*doc);
      std::vector<CodexTextEdit> edits;
      int n_edits = g.pick(3) + 1;
      for (int i = 0; i < n_edits; i++) {
        CodexTextEdit e;
        e.Path = tables[static_cast<size_t>(g.pick(static_cast<int>(tables.size())))];
        if (g.coin(20)) e.Path.push_back("fresh");
        e.Path.push_back(g.coin(60) ? g.bareKey() : "new key");
        if (g.coin(30)) {
          e.Remove = true;
          removeIn(target, e.Path);
        } else {
          e.Value = randomValue(g);
          if (g.coin(20)) {
            e.Value = TOMLValue::FromStringMap({{"B", "2"}, {"A", "1"}});
            e.Inline = true;
          }
          if (!setIn(target, e.Path, *e.Value)) continue;
        }
        edits.push_back(std::move(e));
      }
      Result<CodexEditResult> edited = EditCodexConfigText(text, target, edits);
      ASSERT_TRUE(edited.ok()) << edited.error().Message();
      EXPECT_TRUE(CodexTextSemanticallyEqual(edited->text, target)) << edited->text;
      if (edited->preserved) {
        preserved++;
        if (strutil::HasPrefix(text, "\xEF\xBB\xBF")) {
          EXPECT_TRUE(strutil::HasPrefix(edited->text, "\xEF\xBB\xBF"));
        }
        bool crlf_only = strutil::Contains(text, "\r\n") &&
                         strutil::ReplaceAll(text, "\r\n", "").find('\n') == std::string::npos;
        if (crlf_only) {
          EXPECT_EQ(strutil::ReplaceAll(edited->text, "\r\n", "").find('\n'), std::string::npos)
              << edited->text;
        }
      }
    }

    // Mutations: whatever the bytes, no crash, and a result that reads back
    // as the target.
    std::string mutated = g.mutate(text);

    // The preview redaction reads any text; it never adds lines.
    for (const std::string* t : {&text, &mutated}) {
      std::string shown = RedactEnvInCodexTOML(*t);
      EXPECT_LE(std::count(shown.begin(), shown.end(), '\n'),
                std::count(t->begin(), t->end(), '\n'))
          << strutil::Quote(*t) << "\n"
          << strutil::Quote(shown);
    }
    std::vector<std::string> mlines = strutil::Split(mutated, "\n");
    EXPECT_EQ(ClassifyCodexTOMLLines(mlines).size(), mlines.size());
    TOMLTable target;
    target.emplace("model", TOMLValue("o3"));
    CodexTextEdit e;
    e.Path = {"model"};
    e.Value = TOMLValue("o3");
    Result<CodexEditResult> res = EditCodexConfigText(mutated, target, {e});
    ASSERT_TRUE(res.ok());
    EXPECT_TRUE(CodexTextSemanticallyEqual(res->text, target)) << res->text;
    if (res->preserved) {
      Result<TOMLTable> back = DecodeCodexTOML(res->text);
      ASSERT_TRUE(back.ok());
      PruneEmptyCodexTables(*back);
      EXPECT_TRUE(TOMLTablesEqual(*back, target));
    }
  }
  RecordProperty("parsed", parsed);
  RecordProperty("preserved", preserved);
  if (only < 0) {
    // The grammar must keep producing valid documents, or the test checks
    // little.
    EXPECT_GT(parsed, iterations / 2);
    EXPECT_GT(preserved, parsed / 3);
  }
}

}  // namespace
}  // namespace zv::harnessconfig

// The masked views: what each lexer blanks in the code and tokens views,
// that positions and line feeds never move, and that pathological input
// stays linear (a megabyte of unterminated constructs finishes at once).
#include "state/scriptaudit/mask.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

namespace zv::scriptaudit {
namespace {

// One input with both expected views. All three strings must have the same length in bytes, since
// a lexer overwrites bytes with spaces and removes none.
struct ViewCase {
  const char* name;
  const char* lang;
  bool jsx;
  std::string text;
  std::string code;    // expected code view
  std::string tokens;  // expected tokens view
};

// The rules that hold for any input, so the large and random texts below can be checked without
// expected views. A failed ASSERT leaves only this helper, not the test that called it, and the
// size checks come first because the loops index both views by positions in the text.
void ExpectSameShape(const std::string& text, const scanViews& v) {
  ASSERT_EQ(v.code.size(), text.size());
  ASSERT_EQ(v.tokens.size(), text.size());
  // The text's length means that nothing moved. The loop stops at the first bad position, so a
  // megabyte of input gives one failure and not one per byte.
  size_t moved = text.size();
  for (size_t i = 0; i < text.size() && moved == text.size(); ++i)
    if ((text[i] == '\n') != (v.code[i] == '\n') || (text[i] == '\n') != (v.tokens[i] == '\n'))
      moved = i;
  EXPECT_EQ(moved, text.size()) << "a line feed moved";
  // What the code view blanks, the tokens view blanks too; blanks are spaces.
  size_t leaked = text.size();
  // A byte changed in the code view must be a space in both views, and a byte changed in the
  // tokens view must be a space there. For "'a'" the letter may stay in code and be blank in
  // tokens, but never the other way round.
  for (size_t i = 0; i < text.size() && leaked == text.size(); ++i)
    if ((v.code[i] != text[i] && (v.code[i] != ' ' || v.tokens[i] != ' ')) ||
        (v.tokens[i] != text[i] && v.tokens[i] != ' '))
      leaked = i;
  EXPECT_EQ(leaked, text.size()) << "a view holds a byte that is neither the input's nor a blank";
}

TEST(BuildViews, Views) {
  // Comments, regex bodies and docstrings are blank in both views; ordinary string contents are
  // blank only in tokens, with the quotes kept. In x = "a // b"; // note the six bytes inside the
  // quotes survive in code and become six spaces in tokens, while the trailing comment is spaces
  // in both. Substitutions stay visible in tokens, as $(date) does, because they run as code. A
  // quoted heredoc marker blanks them too, but a heredoc fed to an interpreter stays whole. Widths
  // are in bytes: the two-byte letter in the last case takes two spaces.
  const ViewCase cases[] = {
      {"empty", "javascript", false, "", "", ""},
      {"shebang", "javascript", false, "#!/usr/bin/env node\nx()\n", "                   \nx()\n",
       "                   \nx()\n"},
      {"hash-bang not first", "javascript", false, " #!x\n", " #!x\n", " #!x\n"},
      {"string and comment", "javascript", false, "x = \"a // b\"; // note\n",
       "x = \"a // b\";        \n", "x = \"      \";        \n"},
      {"unterminated string", "javascript", false, "a = 'abc\nb = 'd'\n", "a = 'abc\nb = 'd'\n",
       "a = '   \nb = ' '\n"},
      {"unterminated template", "javascript", false, "a = `x\nb = 'd'\n", "a = `x\nb = 'd'\n",
       "a = `x\nb = ' '\n"},
      {"unterminated block comment", "javascript", false, "a /* x\nb /* y\n c\n",
       "a     \nb     \n c\n", "a     \nb     \n c\n"},
      {"block comment over lines", "javascript", false, "a /* x\nb */ c\n",
       "a     \n     c\n", "a     \n     c\n"},
      {"regex quote", "javascript", false, "s.replace(/\"/g, \"'\")",
       "s.replace(/ /g, \"'\")", "s.replace(/ /g, \" \")"},
      {"regex eval", "javascript", false, "const re = /eval\\(/;", "const re = /      /;",
       "const re = /      /;"},
      {"division", "javascript", false, "total / count / 2", "total / count / 2",
       "total / count / 2"},
      {"slash span after paren", "javascript", false, "if (ok) /'/.test(s)",
       "if (ok) /'/.test(s)", "if (ok) /'/.test(s)"},
      {"nested templates", "javascript", false, "`a${ `b${c}` }d`", "`a${ `b${c}` }d`",
       "` ${ ` ${c}` } `"},
      {"jsx text", "javascript", true, "return <p>don't</p>", "return <p>don't</p>",
       "return <p>don't</p>"},
      {"no jsx: apostrophe is a string", "javascript", false, "return <p>don't</p>",
       "return <p>don't</p>", "return <p>don'     "},
      {"jsx attribute string", "javascript", true, "x = <a href=\"u\" b={'c'}/>",
       "x = <a href=\"u\" b={'c'}/>", "x = <a href=\" \" b={' '}/>"},
      {"jsx comparison", "javascript", true, "const a = b < c; 'x'", "const a = b < c; 'x'",
       "const a = b < c; ' '"},
      {"jsx type parameter list", "typescript", true, "const id = <T,>(x: T) => 'q';",
       "const id = <T,>(x: T) => 'q';", "const id = <T,>(x: T) => ' ';"},
      {"jsx constrained type parameter", "typescript", true,
       "const f = <T extends U>(x: T) => 'q';", "const f = <T extends U>(x: T) => 'q';",
       "const f = <T extends U>(x: T) => ' ';"},
      {"jsx element attribute", "javascript", true, "x = <Foo bar=<Baz/> c=\"d\" />; 'e'",
       "x = <Foo bar=<Baz/> c=\"d\" />; 'e'", "x = <Foo bar=<Baz/> c=\" \" />; ' '"},
      {"python docstring", "python", false, "\"\"\"Tool.\"\"\"\nx = 1\n",
       "\"\"\"     \"\"\"\nx = 1\n", "\"\"\"     \"\"\"\nx = 1\n"},
      {"python assigned triple string", "python", false, "x = \"\"\"text\"\"\"\n",
       "x = \"\"\"text\"\"\"\n", "x = \"\"\"    \"\"\"\n"},
      {"python f-string triple is no docstring", "python", false, "f\"\"\"{x}\"\"\"\n",
       "f\"\"\"{x}\"\"\"\n", "f\"\"\"{x}\"\"\"\n"},
      {"python f-string field", "python", false, "print(f\"{os.system('id')}\")",
       "print(f\"{os.system('id')}\")", "print(f\"{os.system('id')}\")"},
      {"python f-string text and escaped brace", "python", false, "f'a{{b}} {c} d'",
       "f'a{{b}} {c} d'", "f'       {c}  '"},
      {"python unterminated", "python", false, "'unterminated\nx = 'y'\n",
       "'unterminated\nx = 'y'\n", "'            \nx = ' '\n"},
      {"python comment CRLF", "python", false, "x = 1 # note\r\ny\n", "x = 1       \r\ny\n",
       "x = 1       \r\ny\n"},
      {"python method docstring", "python", false, "def f():\n    '''doc'''\n",
       "def f():\n    '''   '''\n", "def f():\n    '''   '''\n"},
      {"shell comment CRLF", "shell", false, "a # c\r\nb\n", "a     \nb\n", "a     \nb\n"},
      {"shell double with substitution", "shell", false, "echo \"it's $(date)\"",
       "echo \"it's $(date)\"", "echo \"     $(date)\""},
      {"shell hash inside word", "shell", false, "echo a#b $#\n  # note\n",
       "echo a#b $#\n        \n", "echo a#b $#\n        \n"},
      {"shell arithmetic shift", "shell", false, "x=$((1<<2))\n'q'\n", "x=$((1<<2))\n'q'\n",
       "x=$((1<<2))\n' '\n"},
      {"shell subscript shift", "shell", false, "a[i<<1]=3\n'q'\n", "a[i<<1]=3\n'q'\n",
       "a[i<<1]=3\n' '\n"},
      {"shell here-string", "shell", false, "cat <<<\"$x\"\nEOF\n", "cat <<<\"$x\"\nEOF\n",
       "cat <<<\"  \"\nEOF\n"},
      {"heredoc unquoted keeps substitutions", "shell", false,
       "cat <<EOF\nhi $(whoami) x\nEOF\necho 'q'\n", "cat <<EOF\nhi $(whoami) x\nEOF\necho 'q'\n",
       "cat <<EOF\n   $(whoami)  \n   \necho ' '\n"},
      {"heredoc quoted blanks substitutions", "shell", false,
       "cat <<'EOF'\nhi $(whoami)\nEOF\n", "cat <<'EOF'\nhi $(whoami)\nEOF\n",
       "cat <<'EOF'\n            \n   \n"},
      {"heredoc to an interpreter", "shell", false, "python3 - <<'PY'\nprint('x') # c\nPY\n",
       "python3 - <<'PY'\nprint('x') # c\nPY\n", "python3 - <<'PY'\nprint('x') # c\nPY\n"},
      {"heredoc to sudo bash", "shell", false, "sudo bash <<EOF\necho 'x'\nEOF\n",
       "sudo bash <<EOF\necho 'x'\nEOF\n", "sudo bash <<EOF\necho 'x'\nEOF\n"},
      {"heredoc tab-indented terminator", "shell", false, "cat <<-EOF\nbody\n\tEOF\n'q'\n",
       "cat <<-EOF\nbody\n\tEOF\n'q'\n", "cat <<-EOF\n    \n    \n' '\n"},
      {"heredoc space-indented terminator is none", "shell", false,
       "cat <<-EOF\n'body'\n  EOF\n", "cat <<-EOF\n'body'\n  EOF\n",
       "cat <<-EOF\n'    '\n  EOF\n"},
      {"heredoc CR terminator", "shell", false, "cat <<EOF\nx\nEOF\r\n'q'\n",
       "cat <<EOF\nx\nEOF\r\n'q'\n", "cat <<EOF\n \n    \n' '\n"},
      {"heredoc without terminator is code", "shell", false, "cat <<EOF\n# c\n",
       "cat <<EOF\n   \n", "cat <<EOF\n   \n"},
      {"interpreter heredoc without terminator", "shell", false, "bash <<EOF\n# c 'x'\n",
       "bash <<EOF\n# c 'x'\n", "bash <<EOF\n# c 'x'\n"},
      {"ansi-c string", "shell", false, "$'it\\'s' x\n", "$'it\\'s' x\n", "$'     ' x\n"},
      {"escaped dollar", "shell", false, "\\$'a' x\n", "\\$'a' x\n", "\\$' ' x\n"},
      {"unknown unchanged", "unknown", false, "#!/bin/x\n# eval(x)\n", "#!/bin/x\n# eval(x)\n",
       "#!/bin/x\n# eval(x)\n"},
      {"multi-byte comment", "javascript", false, "// \xc3\xa9\nx", "     \nx", "     \nx"},
  };
  for (const ViewCase& c : cases) {
    // Names the case in every failure inside the loop, including those raised in the helper.
    SCOPED_TRACE(c.name);
    scanViews v = BuildViews(c.lang, c.jsx, c.text);
    ExpectSameShape(c.text, v);
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(v.tokens, c.tokens);
    // No case here sets this flag, not even the heredocs handed to python3 or bash.
    EXPECT_FALSE(v.shellOut);
  }
}

// Each input would make a naive lexer search to the end of the input from
// every construct; with the memos the lexers finish in one pass. Run under
// ctest's own time limit, they show up as a hang if a memo breaks.
TEST(BuildViews, PathologicalInputStaysLinear) {
  // Large enough that quadratic work shows. The heredoc unit is 10 bytes, so it is appended 104858
  // times, and a search to the end from each one would read about 55 billion bytes.
  const size_t kMiB = 1 << 20;
  // Appends whole units until the size is reached, so the text never ends inside a unit and may
  // run a few bytes past a megabyte.
  auto repeat = [&](std::string_view unit) {
    std::string s;
    while (s.size() < kMiB) s.append(unit);
    return s;
  };
  struct Case {
    const char* lang;
    bool jsx;
    std::string text;
  };
  const Case cases[] = {
      {"javascript", false, repeat("/* ")},
      {"javascript", false, repeat("`")},
      {"javascript", false, repeat("`${")},
      {"javascript", false, repeat("x / ")},
      {"javascript", false, "x/[" + repeat("/")},
      {"javascript", true, repeat("a < b ")},
      {"typescript", true, repeat("(x) <T>")},
      {"python", false, repeat("f'{")},
      {"python", false, repeat("\"\"\"")},
      {"shell", false, repeat("cat <<EOF\n")},
      {"shell", false, repeat("<<'x ")},
      {"shell", false, repeat("\"$(")},
      {"shell", false, repeat("${a")},
      {"shell", false, repeat("a[[")},
  };
  for (const Case& c : cases) {
    // Only the first eight bytes go into the trace; the whole text would print a megabyte with
    // each failure.
    SCOPED_TRACE(c.text.substr(0, 8));
    scanViews v = BuildViews(c.lang, c.jsx, c.text);
    // There are no expected views for these inputs; only the shape is checked, and finishing is
    // the rest of the test.
    ExpectSameShape(c.text, v);
  }
}

// Any bytes at all: short texts drawn (with a fixed seed) from the
// characters the lexers treat specially keep their shape in every lexer.
TEST(BuildViews, AnyInputKeepsItsShape) {
  const std::string_view alphabet[] = {
      "\"", "'", "`", "/", "*", "{", "}", "<", ">", "$", "(", ")", "[", "]", "#", "\n",
      "\\", "=", "!", "+", "-", "a", "1", " ", "\r", "<<EOF", "EOF", "<<-", "\t", "${",
      "f", "r", "\"\"\"", "//", "/*", "*/", "</", "/>", "extends", "return", "\xe2\x80\xa8",
      "\xc3", "PY", "python3", "bash", ",", ".", ";", "|", "&", "@"};
  // The seed makes runs repeat on one standard library. The distributions are not specified bit
  // for bit, so another library may draw other texts.
  std::mt19937 rng(130);
  // Both bounds are inclusive, hence the - 1; without it the pick could index one past the end of
  // the alphabet.
  std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 1);
  // Counts entries, not bytes. A draw of 0 gives the empty text, which must pass as well.
  std::uniform_int_distribution<int> len(0, 40);
  const std::pair<const char*, bool> langs[] = {
      {"javascript", false}, {"javascript", true}, {"typescript", true}, {"python", false},
      {"shell", false}};
  // 3000 texts, each run through five settings, make 15000 calls.
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int k = len(rng); k > 0; --k) text.append(alphabet[pick(rng)]);
    for (const auto& [lang, jsx] : langs) {
      scanViews v = BuildViews(lang, jsx, text);
      ExpectSameShape(text, v);
      // The helper reports a failure but cannot stop this loop. The check here prints the language
      // and the text that caused it, then returns before later rounds bury that one input.
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << lang << " on: " << text;
        return;
      }
    }
  }
}

}  // namespace
}  // namespace zv::scriptaudit

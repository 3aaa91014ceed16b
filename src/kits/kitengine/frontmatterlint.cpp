// The front-matter portability and Python interpreter lints of kit
// Markdown files.
#include <fmt/format.h>
#include <re2/re2.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/lints.h"

namespace zv::kitengine {

namespace {

// Compared with the byte length of the value after its quotes are removed or its block lines are
// joined; exactly 1024 passes and 1025 is reported.
constexpr size_t kDescriptionLimit = 1024;

bool StartsIndented(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// Removes at most one carriage return, so CRLF and LF files give the same lines. The result still
// points into the caller's text.
std::string_view DropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The lines of a text split at line feeds, each without a final carriage
// return. A text that ends in a line feed has no empty last line.
std::vector<std::string_view> TextLines(std::string_view text, bool keep_trailing_empty) {
  // The views alias the text, so the caller must keep it alive while it uses them.
  std::vector<std::string_view> out;
  size_t start = 0;
  // The bound includes the end of the text, so that a final line feed reaches the branch below
  // with an empty rest. "a\n" gives "a" and "" when keep_trailing_empty is set, and just "a" when
  // it is not.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size() || keep_trailing_empty) out.push_back(DropCR(text.substr(start)));
      break;
    }
    out.push_back(DropCR(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

// Each Markdown file below the kits folder: the extension test is exact, so
// "README.MD" and "notes.mdx" are not taken.
template <typename F>
void EachMarkdown(const std::string& kits_dir, F&& fn) {
  (void)WalkKitsTree(kits_dir, [&](const std::string& path, const std::string& rel,
                                   const fsutil::FileInfo&) {
    if (pathx::Ext(rel) != ".md") return;
    fn(path, rel);
  });
}

const RE2& BarePython3() {
  // The first branch wants python3 where a command starts: at the line start after list, quote or
  // "$" markers, or after a backtick, "(", ";", "&" or "|", optionally behind sudo, uv run or
  // xargs. The second takes it elsewhere if a .py file, an option or "<" follows. So "- $ python3
  // x" matches and "needs python3 installed" does not.
  static const RE2 re(
      R"((?:(?:^[ \t]*(?:(?:[-*+]|\d+[.)]|>)[ \t]+)*(?:\$[ \t]+)?|[`(;&|][ \t]*)(?:(?:sudo|uv[ \t]+run|xargs)[ \t]+)?python3[ \t]+\S|\bpython3[ \t]+(?:\S+\.py\b|-{1,2}[A-Za-z]|<)))");
  return re;
}

const RE2& PythonAlternative() {
  // "python3 a.py" cannot count as its own alternative, because a blank must follow "python"
  // directly.
  static const RE2 re(R"((?:\bpython[ \t]+(?:\S+\.py\b|-{1,2}[A-Za-z])|\bpy[ \t]+-3\b))");
  return re;
}

}  // namespace

// A line-based reader of top-level keys, not a YAML parser. It expects the lines between the two
// "---" delimiters, without the delimiters themselves.
std::vector<KitFrontmatterScalar> KitFrontmatterScalars(const std::vector<std::string>& lines) {
  std::vector<KitFrontmatterScalar> out;
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = DropCR(lines[i]);
    // Indented lines belong to a key above them, so they never start a scalar of their own.
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#') {
      ++i;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      ++i;
      continue;
    }
    std::string_view key = line.substr(0, colon);
    if (key.find_first_of(" \t") != std::string_view::npos) {
      ++i;
      continue;
    }
    KitFrontmatterScalar s;
    s.key = std::string(key);
    s.value = std::string(strutil::TrimSpace(line.substr(colon + 1)));
    s.line = static_cast<int>(i) + 2;
    // The block header itself is dropped, and the indented lines below become the value: ">-"
    // followed by "  a" and "  b" gives "a b".
    if (!s.value.empty() && (s.value[0] == '|' || s.value[0] == '>' || s.value[0] == '-')) {
      std::string joined;
      size_t j = i + 1;
      for (; j < lines.size(); ++j) {
        std::string_view next = DropCR(lines[j]);
        if (!StartsIndented(next)) break;
        if (!joined.empty()) joined += ' ';
        joined += strutil::TrimSpace(next);
      }
      s.value = std::string(strutil::TrimSpace(joined));
      // A colon inside a block is harmless, so the block counts as quoted for the portability
      // check.
      s.quoted = s.block = true;
      out.push_back(std::move(s));
      // Resumes at the line that ended the block, which may be the next key.
      i = j;
      continue;
    }
    // The size test keeps a lone quote from serving as both the opening and the closing one.
    // Escapes inside the quotes are left as written.
    if (s.value.size() >= 2 && (s.value[0] == '"' || s.value[0] == '\'') &&
        s.value.back() == s.value[0]) {
      s.value = s.value.substr(1, s.value.size() - 2);
      s.quoted = true;
    } else if (i + 1 < lines.size() && StartsIndented(DropCR(lines[i + 1]))) {
      // A nested mapping, a list, or a scalar folded over several lines:
      // not a simple scalar, so not checked.
      ++i;
      // The scalar is discarded, and its indented lines then fall to the skip at the top of the
      // loop.
      continue;
    }
    out.push_back(std::move(s));
    ++i;
  }
  return out;
}

// Text without an opening "---" on its first line, or without a closing one, has no front matter
// and gives no violations.
std::vector<Violation> LintKitFrontmatterScalars(const std::string& rel, std::string_view text) {
  std::vector<std::string_view> lines = TextLines(text, true);
  if (lines.empty() || strutil::TrimSpace(lines[0]) != "---") return {};
  size_t end = 1;
  while (end < lines.size() && strutil::TrimSpace(lines[end]) != "---") ++end;
  if (end >= lines.size()) return {};
  std::vector<std::string> inner(lines.begin() + 1, lines.begin() + static_cast<long>(end));
  std::vector<Violation> out;
  for (const KitFrontmatterScalar& s : KitFrontmatterScalars(inner)) {
    if (s.key != "description") continue;
    std::string where = fmt::format("{}:{}", rel, s.line);
    // "Use when: x" is caught by the first test. "Use when:" needs the second, because trimming
    // has removed any blank after the final colon.
    if (!s.quoted && (s.value.find(": ") != std::string::npos ||
                      (!s.value.empty() && s.value.back() == ':'))) {
      out.push_back({where, "frontmatter-portability",
                     "unquoted description value contains \": \", which YAML reads as a nested "
                     "mapping and which stops the file from loading; quote the value or use a "
                     "block scalar"});
    }
    // Independent of the colon check, so one description can give two violations.
    if (s.value.size() > kDescriptionLimit) {
      out.push_back({where, "frontmatter-portability",
                     fmt::format("description is {} characters, above the {}-character Agent "
                                 "Skills limit",
                                 s.value.size(), kDescriptionLimit)});
    }
  }
  return out;
}

// A file that cannot be read is passed over here, whereas the interpreter lint reports it.
std::vector<Violation> CheckKitFrontmatterPortability(const std::string& kits_dir) {
  std::vector<Violation> out;
  EachMarkdown(kits_dir, [&](const std::string& path, const std::string& rel) {
    auto text = ReadLintFile(path);
    if (!text.ok()) return;
    std::vector<Violation> found = LintKitFrontmatterScalars(rel, *text);
    out.insert(out.end(), found.begin(), found.end());
  });
  return out;
}

bool LineRunsBarePython3(std::string_view line) {
  // Most lines never mention the word; the patterns only run on those that do.
  if (line.find("python3") == std::string_view::npos) return false;
  // An alternative anywhere on the same line clears it, as in "python3 a.py or python a.py"; one
  // on a neighbouring line does not.
  return RE2::PartialMatch(line, BarePython3()) && !RE2::PartialMatch(line, PythonAlternative());
}

std::vector<Violation> LintKitPythonInterpreterFile(const std::string& path,
                                                    const std::string& rel) {
  auto text = ReadLintFile(path);
  if (!text.ok()) {
    return {{rel, "kit-python-interpreter",
             fmt::format("read python interpreter lint file: {}", text.error().Message())}};
  }
  std::vector<Violation> out;
  // The views point into the file text held above, which outlives the loop.
  std::vector<std::string_view> lines = TextLines(*text, false);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!LineRunsBarePython3(lines[i])) continue;
    // At most one violation per line, however many commands it holds. The line number goes into
    // the message, while the location is the file alone.
    out.push_back({rel, "kit-python-interpreter",
                   fmt::format("line {} runs bare `python3`, which opens the Microsoft Store stub "
                               "on stock Windows; write `python <script>` (the skill venv and "
                               "Windows interpreter name), or show a `python` alternative on the "
                               "same line",
                               i + 1)});
  }
  return out;
}

std::vector<Violation> CheckKitPythonInterpreter(const std::string& kits_dir) {
  std::vector<Violation> out;
  EachMarkdown(kits_dir, [&](const std::string& path, const std::string& rel) {
    std::vector<Violation> found = LintKitPythonInterpreterFile(path, rel);
    out.insert(out.end(), found.begin(), found.end());
  });
  return out;
}

}  // namespace zv::kitengine

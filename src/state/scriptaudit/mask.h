// Masked views of a script for the risk rules. Patterns run over raw text
// would fire on words in comments and on shell operators inside string
// literals, so each script is first turned into two views of exactly the
// input's length, with every line feed where it was:
//
//   code    blanks what never runs: comments, the shebang line, regular
//           expression literal bodies (JavaScript), docstrings (Python);
//   tokens  blanks that and the contents of string literals too, keeping
//           the parts of a string that are code again (template
//           substitutions, f-string fields, shell command substitutions).
//
// An offset into either view is an offset into the input, so a finding's
// line is the input's. The lexers are heuristic: they accept any bytes,
// never fail and stay linear on pathological input (memos stop repeated
// searches to the end of an unterminated comment, template or
// here-document).
#pragma once

#include <string>
#include <string_view>

namespace zv::scriptaudit {

struct scanViews {
  std::string code;
  std::string tokens;
  bool shellOut = false;  // filled in by the rule engine, never by a masker
};

// "python", "javascript"/"typescript" (jsx enables JSX there) and "shell"
// are masked; any other language gets both views equal to the text.
// Formerly buildViews.
scanViews BuildViews(std::string_view language, bool jsx, std::string_view text);

// Formerly maskJS.
scanViews MaskJS(std::string_view text, bool jsx);
// Formerly maskPython.
scanViews MaskPython(std::string_view text);
// Formerly maskShell.
scanViews MaskShell(std::string_view text);

}  // namespace zv::scriptaudit

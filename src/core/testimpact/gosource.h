// The little of Go source that end-to-end test discovery needs: the
// imports and their local names, the top-level function declarations with
// their receiver, type parameters, parameters, results and body, the
// calls inside each body, and the elements of one composite literal
// assigned to a named package variable.
//
// The scanner follows the language's lexical rules, automatic semicolons
// included, and drops comments; a declaration's digest is taken over its
// comment-free token stream, so changing layout or comments alone keeps
// it, as canonical formatting would. The parser reads declarations only:
// a body or an initialiser is a balanced run of tokens, searched for
// calls. What it cannot read fails as "cannot parse E2E source".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/result.h"

namespace zv::testimpact {

struct GoToken {
  enum class Kind { kIdent, kKeyword, kNumber, kString, kRune, kOperator, kSemicolon };
  Kind What = Kind::kOperator;
  std::string Text;  // a string literal as written, quotes included
};

// The tokens of a source file without comments, with the automatic
// semicolons in place.
Result<std::vector<GoToken>> ScanGo(std::string_view source);

// A call inside a body: the callee's final name and whether it was
// selected with a dot (x.Name(...)) rather than named plainly.
struct GoCall {
  std::string Name;
  bool Selector = false;
};

struct GoFunc {
  std::string Name;
  bool HasReceiver = false;
  bool HasTypeParams = false;
  bool HasBody = false;
  bool HasResults = false;
  // Each parameter's type tokens, one entry per parameter.
  std::vector<std::vector<std::string>> Params;
  std::vector<GoCall> Calls;
  std::string Digest;  // of the declaration's tokens
};

struct GoImport {
  std::string Name;  // the alias as written: empty, ".", "_" or a name
  std::string Path;  // unquoted
};

struct GoFile {
  std::vector<GoImport> Imports;
  std::vector<GoFunc> Funcs;
  // The key-value elements (string key unquoted, identifier value) of the
  // composite literal of every `var <name> = T{...}` declaration with one
  // name and one value.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> Literals;
};

Result<GoFile> ParseGo(std::string_view source);

// A Go string literal's value ("..." with escapes, or `raw`).
Result<std::string> UnquoteGo(std::string_view literal);

}  // namespace zv::testimpact

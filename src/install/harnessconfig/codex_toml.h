// Codex config.toml as text and as a decoded tree.
//
// Users edit config.toml by hand, so the system changes it line by line
// wherever it can (see codex_edit.h). This header holds what every reader
// and writer of the file shares:
//   - TOMLValue, the decoded tree: tables as byte-ordered maps, arrays,
//     texts, 64-bit integers and floats, booleans, and the four date-time
//     kinds kept apart (local date, local time, local date-time, date-time
//     with an offset);
//   - the reader (DecodeCodexTOML): skips a byte-order mark, reports the key
//     paths in source order, and fails with a TOMLParseError carrying the
//     line, the column and the last key read;
//   - the writer of single values and of the canonical document;
//   - the line grammar (CodexTOMLLine and friends): headers, managed-block
//     fences, continuation lines of multi-line values, assignment keys and
//     trailing comments.
//
// Managed blocks are fenced by comment lines that begin "# --- zv-managed-"
// (legacy "# --- qm-managed-") and end with " ---"; to a TOML reader they are
// ordinary comments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors/result.h"

namespace zv::harnessconfig {

// The fields of the date-time kinds; which ones count depends on the kind
// (a local date has no time, a local time no date, only an offset date-time
// has an offset).
struct TOMLDateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  uint32_t nanosecond = 0;
  int offset_minutes = 0;
};

class TOMLValue;
using TOMLTable = std::map<std::string, TOMLValue>;
using TOMLArray = std::vector<TOMLValue>;
using TOMLKeyPath = std::vector<std::string>;

class TOMLValue {
 public:
  enum class Kind : uint8_t {
    kString,
    kInteger,
    kFloat,
    kBoolean,
    kLocalDate,
    kLocalTime,
    kLocalDateTime,
    kOffsetDateTime,
    kArray,
    kTable,
  };

  TOMLValue() : kind_(Kind::kTable), v_(TOMLTable{}) {}                 // an empty table
  TOMLValue(std::string s) : kind_(Kind::kString), v_(std::move(s)) {}  // NOLINT
  TOMLValue(std::string_view s) : TOMLValue(std::string(s)) {}          // NOLINT
  TOMLValue(const char* s) : TOMLValue(std::string(s)) {}               // NOLINT
  TOMLValue(int i) : kind_(Kind::kInteger), v_(int64_t{i}) {}           // NOLINT
  TOMLValue(int64_t i) : kind_(Kind::kInteger), v_(i) {}                // NOLINT
  TOMLValue(double f) : kind_(Kind::kFloat), v_(f) {}                   // NOLINT
  TOMLValue(bool b) : kind_(Kind::kBoolean), v_(b) {}                   // NOLINT
  TOMLValue(TOMLArray a) : kind_(Kind::kArray), v_(std::move(a)) {}     // NOLINT
  TOMLValue(TOMLTable t) : kind_(Kind::kTable), v_(std::move(t)) {}     // NOLINT
  // kind must be one of the four date-time kinds.
  static TOMLValue DateTime(Kind kind, TOMLDateTime dt);
  // A table of texts.
  static TOMLValue FromStringMap(const std::map<std::string, std::string>& m);
  // An array of texts.
  static TOMLValue FromStrings(const std::vector<std::string>& items);

  Kind kind() const { return kind_; }
  bool IsTable() const { return kind_ == Kind::kTable; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsDateTime() const;
  // A non-empty array whose elements are all tables (written as [[...]]).
  bool IsArrayOfTables() const;

  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const int64_t* AsInteger() const { return std::get_if<int64_t>(&v_); }
  const double* AsFloat() const { return std::get_if<double>(&v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const TOMLDateTime* AsDateTime() const { return std::get_if<TOMLDateTime>(&v_); }
  const TOMLArray* AsArray() const { return std::get_if<TOMLArray>(&v_); }
  TOMLArray* AsArray() { return std::get_if<TOMLArray>(&v_); }
  const TOMLTable* AsTable() const { return std::get_if<TOMLTable>(&v_); }
  TOMLTable* AsTable() { return std::get_if<TOMLTable>(&v_); }

  // Deep equality: same kinds and equal values. Floats compare by value, and
  // a not-a-number equals another one, so a file holding nan still matches
  // itself.
  friend bool operator==(const TOMLValue& a, const TOMLValue& b);
  friend bool operator!=(const TOMLValue& a, const TOMLValue& b) { return !(a == b); }

 private:
  Kind kind_;
  std::variant<std::string, int64_t, double, bool, TOMLDateTime, TOMLArray, TOMLTable> v_;
};

bool TOMLTablesEqual(const TOMLTable& a, const TOMLTable& b);

// A Codex config.toml as read: its text (the file's bytes; empty for a
// missing file) and its decoded table.
struct CodexDoc {
  std::string Text;
  TOMLTable Doc;
};

// The value at a key path below a table, or nullptr.
const TOMLValue* LookupTOML(const TOMLTable& root, const TOMLKeyPath& path);

// --- Reader. ---

// A syntax error of the reader. line and column count from 1; last_key is
// the dotted key (RenderCodexTOMLKey) of the last key read before the error,
// empty when none was.
struct TOMLParseError {
  int line = 0;
  int column = 0;
  std::string last_key;
  std::string description;
};

struct TOMLDecoded {
  TOMLTable root;
  // Every key path of the document (tables, arrays of tables, values and the
  // members of inline tables) in the order the keys stand in the text.
  // Array positions add no part; a path defined more than once (an array of
  // tables) appears once per definition.
  std::vector<TOMLKeyPath> keys;
};

// Decodes a TOML text (a leading byte-order mark is skipped). A syntax error
// is an error carrying TOMLParseError (errors::As) whose message reads
// "toml: line L, column C: <description>".
Result<TOMLTable> DecodeCodexTOML(std::string_view text);
Result<TOMLDecoded> DecodeCodexTOMLWithKeys(std::string_view text);

// The readable text of a decode failure, as a new plain error that does not
// wrap the reader's own: "TOML syntax error at line L, column C" followed by
// " (after key "k")" when a key was read before the error; "TOML syntax
// error" for any other failure.
Error CodexTOMLSyntaxError(const Error& decode_error);

// --- Writer. ---

// A TOML basic string, quotes included: \b \t \n \f \r \" \\ escaped, other
// control characters and DEL as \uXXXX (upper-case hex), an invalid UTF-8
// byte as \uFFFD, everything else as it is.
std::string QuoteTOMLBasicString(std::string_view s);
// Bare parts (ASCII letters, digits, "_" and "-") as they are, others as
// basic strings, joined with "."; the empty path is "".
std::string RenderCodexTOMLKey(const TOMLKeyPath& parts);
// "{}" or "{ a = "1", b = "2" }" with the keys in byte order.
std::string CodexInlineTable(const std::map<std::string, std::string>& m);
// The shortest decimal text that reads back as the same float: exponent
// form ("1e+06", "1.5e-05") below 1e-4 or from 1e6 on, plain otherwise, and
// ".0" added when neither "." nor "e" appears; "nan", "inf", "-inf".
std::string CodexFloat(double f);
// RFC 3339 text of a date-time kind: 1979-05-27, 07:32:00.5,
// 1979-05-27T07:32:00, 1979-05-27T07:32:00Z or ...-07:00.
std::string RenderTOMLDateTime(TOMLValue::Kind kind, const TOMLDateTime& dt);
// One value as it stands after "key = " (tables as inline tables, keys in
// byte order).
std::string RenderTOMLInline(const TOMLValue& value);
// The canonical form of a document: at each level the plain values first,
// then the tables and arrays of tables, each group in byte order of the
// keys; headers and values indented by `indent` per level below the first.
std::string EncodeTOMLDocument(const TOMLTable& doc, std::string_view indent);

// --- Line grammar. ---

// The classification of one line of config.toml. At most one of Table,
// Array, Fence and Continuation is set; a line with none is an ordinary line
// (an assignment, a comment, a blank line or anything else). Key is filled
// only for a well-formed header.
struct CodexTOMLLine {
  TOMLKeyPath Key;
  bool Table = false;         // begins with a single "["
  bool Array = false;         // begins with "[["
  bool Fence = false;         // a managed-block fence line
  bool Continuation = false;  // inside a multi-line value an earlier line opened

  bool Header() const { return Table || Array; }
};

// One classification per line (lines split at line feeds; a carriage return
// at the end stays part of the line). When a multi-line value never closes,
// no line is a continuation.
std::vector<CodexTOMLLine> ClassifyCodexTOMLLines(const std::vector<std::string>& lines);
// A line judged by itself (never Continuation).
CodexTOMLLine ClassifyCodexTOMLHeader(std::string_view line);

struct ParsedTOMLKey {
  TOMLKeyPath parts;
  std::string_view rest;  // the text after the key, leading blanks removed
  bool ok = false;
};
// Reads a dotted key from the start of text (leading blanks allowed).
ParsedTOMLKey ParseCodexTOMLKey(std::string_view text);
// The key of a line of the form key "=" value; nullopt for every other line.
std::optional<TOMLKeyPath> CodexTOMLAssignmentKey(std::string_view line);
// The trailing comment of an assignment line with the blanks before it,
// without a final carriage return; "" when there is none.
std::string CodexTOMLTrailingComment(std::string_view line);
bool IsZolvaneFenceLine(std::string_view line);

// The index of the last character of the string whose opening quote stands
// at line[p], or -1 when it does not close on this line.
long ClosingCodexTOMLString(std::string_view line, size_t p);

struct TOMLScanState {
  int depth = 0;          // open brackets and braces
  std::string delimiter;  // "", "\"\"\"" or "'''"
};
TOMLScanState ScanCodexTOMLValue(std::string_view line, TOMLScanState state);

// Blank for the line editors: empty after trimming white space.
bool IsCodexBlankLine(std::string_view line);
// Blank, or a comment line (first non-blank character "#").
bool IsCodexBlankOrComment(std::string_view line);

}  // namespace zv::harnessconfig

// The TOML reader over toml++. Everything else of the package sees our own
// tree. toml++ is used with its default configuration (exceptions on), the
// same in every file that includes it: its inline code must not differ
// between translation units.
// toml++'s internal assertions fire on some malformed documents that its
// parser otherwise rejects cleanly; config files are untrusted input, so the
// assertions stay off in every build type (as they are under NDEBUG). Table
// headers with no key after "[" reach code that assumes one (an assumption
// the optimiser may act on where the compiler has an assume builtin), so
// those are refused before the text is handed over.
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_assert(true)
#endif
#include <toml++/toml.h>

#include <fmt/format.h>
#include <algorithm>
#include <map>

#include "base/strutil/strutil.h"
#include "runtime/harnessconfig/codex_toml.h"
#include "runtime/harnessconfig/codex_toml_internal.h"

namespace zv::harnessconfig {
namespace {

TOMLDateTime fromDate(const toml::date& d) {
  TOMLDateTime out;
  out.year = d.year;
  out.month = d.month;
  out.day = d.day;
  return out;
}

void setTime(TOMLDateTime& out, const toml::time& t) {
  out.hour = t.hour;
  out.minute = t.minute;
  out.second = t.second;
  out.nanosecond = t.nanosecond;
}

struct KeyAt {
  TOMLKeyPath path;
  uint32_t line = 0;
  uint32_t column = 0;
};

TOMLValue convert(const toml::node& node, TOMLKeyPath& path, std::vector<KeyAt>* keys);

TOMLTable convertTable(const toml::table& table, TOMLKeyPath& path, std::vector<KeyAt>* keys) {
  TOMLTable out;
  for (auto&& [key, value] : table) {
    path.push_back(std::string(key.str()));
    if (keys) keys->push_back({path, key.source().begin.line, key.source().begin.column});
    TOMLValue converted = convert(value, path, keys);
    out.emplace(path.back(), std::move(converted));
    path.pop_back();
  }
  return out;
}

TOMLValue convert(const toml::node& node, TOMLKeyPath& path, std::vector<KeyAt>* keys) {
  switch (node.type()) {
    case toml::node_type::table:
      return TOMLValue(convertTable(*node.as_table(), path, keys));
    case toml::node_type::array: {
      TOMLArray out;
      for (const toml::node& element : *node.as_array())
        out.push_back(convert(element, path, keys));
      return TOMLValue(std::move(out));
    }
    case toml::node_type::string:
      return TOMLValue(std::string(node.as_string()->get()));
    case toml::node_type::integer:
      return TOMLValue(static_cast<int64_t>(node.as_integer()->get()));
    case toml::node_type::floating_point:
      return TOMLValue(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return TOMLValue(node.as_boolean()->get());
    case toml::node_type::date:
      return TOMLValue::DateTime(TOMLValue::Kind::kLocalDate, fromDate(node.as_date()->get()));
    case toml::node_type::time: {
      TOMLDateTime dt;
      setTime(dt, node.as_time()->get());
      return TOMLValue::DateTime(TOMLValue::Kind::kLocalTime, dt);
    }
    case toml::node_type::date_time: {
      const toml::date_time& v = node.as_date_time()->get();
      TOMLDateTime dt = fromDate(v.date);
      setTime(dt, v.time);
      if (v.offset) {
        dt.offset_minutes = v.offset->minutes;
        return TOMLValue::DateTime(TOMLValue::Kind::kOffsetDateTime, dt);
      }
      return TOMLValue::DateTime(TOMLValue::Kind::kLocalDateTime, dt);
    }
    case toml::node_type::none:
      break;
  }
  return TOMLValue();
}

Error parseFailure(std::string_view text, const toml::parse_error& err) {
  TOMLParseError info;
  info.line = static_cast<int>(err.source().begin.line);
  info.column = static_cast<int>(err.source().begin.column);
  info.description = std::string(err.description());
  info.last_key = codexLastKeyBefore(text, info.line, info.column);
  std::string message =
      fmt::format("toml: line {}, column {}: {}", info.line, info.column, info.description);
  return Error::Typed(std::move(message), std::move(info));
}

// toml++ reads a table header's key without checking that one starts after
// the "[" or "[[" (it asserts it, and assumes it in release builds), so a
// header such as "[}x]", "[ [x]]" or a lone "[" must never reach it. Such a
// line is reported here as the syntax error it is.
Error checkHeaderStarts(std::string_view text) {
  if (strutil::HasPrefix(text, kUTF8BOM)) text.remove_prefix(kUTF8BOM.size());
  // Where a line's "[" is not followed by a key, a quote or "]": the column
  // of that character, by line. Most texts have none, and are not classified.
  std::map<size_t, size_t> suspects;
  size_t line_no = 0;
  for (size_t start = 0; start <= text.size(); line_no++) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    size_t p = start;
    while (p < end && isTOMLBlank(text[p])) p++;
    if (p < end && text[p] == '[') {
      p++;
      if (p < end && text[p] == '[') p++;
      while (p < end && isTOMLBlank(text[p])) p++;
      char c = p < end ? text[p] : '\n';
      bool fine = p >= text.size() || isTOMLBareKeyChar(c) || c == '"' || c == '\'' || c == ']';
      if (!fine) suspects.emplace(line_no, p - start);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (suspects.empty()) return {};
  std::vector<std::string> lines = strutil::Split(text, "\n");
  std::vector<CodexTOMLLine> classes = ClassifyCodexTOMLLines(lines);
  for (const auto& [i, col] : suspects) {
    if (classes[i].Continuation) continue;  // inside a multi-line value
    TOMLParseError info;
    info.line = static_cast<int>(i) + 1;
    info.column =
        static_cast<int>(strutil::RuneCount(std::string_view(lines[i]).substr(0, col))) + 1;
    info.description = "expected a table key after '['";
    info.last_key = codexLastKeyBefore(text, info.line, info.column);
    std::string message =
        fmt::format("toml: line {}, column {}: {}", info.line, info.column, info.description);
    return Error::Typed(std::move(message), std::move(info));
  }
  return {};
}

Result<toml::table> parseText(std::string_view text) {
  ZV_TRY_STATUS(checkHeaderStarts(text));
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& err) {
    return parseFailure(text, err);
  } catch (const std::exception& err) {
    return Error::New(fmt::format("toml: {}", err.what()));
  }
}

Result<TOMLDecoded> decode(std::string_view text, bool with_keys) {
  ZV_ASSIGN_OR_RETURN(toml::table parsed, parseText(text));
  TOMLDecoded out;
  TOMLKeyPath path;
  std::vector<KeyAt> keys;
  out.root = convertTable(parsed, path, with_keys ? &keys : nullptr);
  if (with_keys) {
    // The reader keeps tables sorted; the keys' own positions give the
    // order in which they were written. A table first named in a later
    // header still stands where its key first appeared.
    std::stable_sort(keys.begin(), keys.end(), [](const KeyAt& a, const KeyAt& b) {
      if (a.line != b.line) return a.line < b.line;
      return a.column < b.column;
    });
    out.keys.reserve(keys.size());
    for (KeyAt& k : keys) out.keys.push_back(std::move(k.path));
  }
  return out;
}

}  // namespace

Result<TOMLTable> DecodeCodexTOML(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(TOMLDecoded decoded, decode(text, false));
  return std::move(decoded.root);
}

Result<TOMLDecoded> DecodeCodexTOMLWithKeys(std::string_view text) { return decode(text, true); }

std::optional<std::string> decodeTOMLQuotedKey(std::string_view quoted) {
  std::string doc = "k = ";
  doc.append(quoted);
  Result<toml::table> parsed = parseText(doc);
  if (!parsed.ok()) return std::nullopt;
  const toml::table& table = *parsed;
  if (table.size() != 1) return std::nullopt;
  const toml::node* node = table.get("k");
  if (!node || !node->is_string()) return std::nullopt;
  return std::string(node->as_string()->get());
}

Error CodexTOMLSyntaxError(const Error& decode_error) {
  const TOMLParseError* info = errors::As<TOMLParseError>(decode_error);
  if (!info) return Error::New("TOML syntax error");
  std::string message =
      fmt::format("TOML syntax error at line {}, column {}", info->line, info->column);
  if (!info->last_key.empty()) {
    message += " (after key " + strutil::Quote(info->last_key) + ")";
  }
  return Error::New(std::move(message));
}

}  // namespace zv::harnessconfig

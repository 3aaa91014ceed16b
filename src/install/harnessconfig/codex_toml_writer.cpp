// The decoded TOML tree and our own TOML writer: single values, keys and the
// canonical document. Texts are always written as basic strings on one line,
// so every value renders as one line.

#include <fmt/format.h>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/strutil/strutil.h"
#include "install/harnessconfig/codex_toml.h"
#include "install/harnessconfig/codex_toml_internal.h"

namespace zv::harnessconfig {

// --- The tree. ---

TOMLValue TOMLValue::DateTime(Kind kind, TOMLDateTime dt) {
  TOMLValue v;
  v.kind_ = kind;
  v.v_ = dt;
  return v;
}

TOMLValue TOMLValue::FromStringMap(const std::map<std::string, std::string>& m) {
  TOMLTable t;
  for (const auto& [k, v] : m) t.emplace(k, TOMLValue(v));
  return TOMLValue(std::move(t));
}

TOMLValue TOMLValue::FromStrings(const std::vector<std::string>& items) {
  TOMLArray a;
  a.reserve(items.size());
  for (const std::string& s : items) a.emplace_back(s);
  return TOMLValue(std::move(a));
}

bool TOMLValue::IsDateTime() const {
  return kind_ == Kind::kLocalDate || kind_ == Kind::kLocalTime || kind_ == Kind::kLocalDateTime ||
         kind_ == Kind::kOffsetDateTime;
}

bool TOMLValue::IsArrayOfTables() const {
  const TOMLArray* a = AsArray();
  // An empty array does not count. Written as [[key]] blocks it would leave no trace and the key
  // would be lost; inline it stays as key = [].
  if (!a || a->empty()) return false;
  for (const TOMLValue& e : *a)
    if (!e.IsTable()) return false;
  return true;
}

namespace {

bool SameDate(const TOMLDateTime& a, const TOMLDateTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}
bool SameTime(const TOMLDateTime& a, const TOMLDateTime& b) {
  return a.hour == b.hour && a.minute == b.minute && a.second == b.second &&
         a.nanosecond == b.nanosecond;
}

}  // namespace

bool operator==(const TOMLValue& a, const TOMLValue& b) {
  // Checked first so that the pointers dereferenced below belong to the kind both sides hold. It
  // also keeps integer 1 and float 1.0 unequal.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case TOMLValue::Kind::kString:
      return *a.AsString() == *b.AsString();
    case TOMLValue::Kind::kInteger:
      return *a.AsInteger() == *b.AsInteger();
    case TOMLValue::Kind::kFloat: {
      double x = *a.AsFloat(), y = *b.AsFloat();
      // Two nan values count as equal here, unlike with ==, so a table holding nan still equals
      // its copy.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y;
    }
    case TOMLValue::Kind::kBoolean:
      return *a.AsBool() == *b.AsBool();
    case TOMLValue::Kind::kLocalDate:
      return SameDate(*a.AsDateTime(), *b.AsDateTime());
    case TOMLValue::Kind::kLocalTime:
      return SameTime(*a.AsDateTime(), *b.AsDateTime());
    case TOMLValue::Kind::kLocalDateTime:
      return SameDate(*a.AsDateTime(), *b.AsDateTime()) &&
             SameTime(*a.AsDateTime(), *b.AsDateTime());
    case TOMLValue::Kind::kOffsetDateTime:
      // Compares the written fields, not the instant: 12:00Z and 13:00+01:00 differ.
      return SameDate(*a.AsDateTime(), *b.AsDateTime()) &&
             SameTime(*a.AsDateTime(), *b.AsDateTime()) &&
             a.AsDateTime()->offset_minutes == b.AsDateTime()->offset_minutes;
    case TOMLValue::Kind::kArray: {
      const TOMLArray& x = *a.AsArray();
      const TOMLArray& y = *b.AsArray();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); i++)
        if (!(x[i] == y[i])) return false;
      return true;
    }
    case TOMLValue::Kind::kTable:
      return TOMLTablesEqual(*a.AsTable(), *b.AsTable());
  }
  return false;
}

bool TOMLTablesEqual(const TOMLTable& a, const TOMLTable& b) {
  // Equal sizes let one end test guard both iterators. Entries are then paired by their position
  // in iteration order.
  if (a.size() != b.size()) return false;
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end(); ++i, ++j) {
    if (i->first != j->first || !(i->second == j->second)) return false;
  }
  return true;
}

const TOMLValue* LookupTOML(const TOMLTable& root, const TOMLKeyPath& path) {
  const TOMLTable* table = &root;
  const TOMLValue* found = nullptr;
  for (const std::string& part : path) {
    if (!table) return nullptr;
    auto it = table->find(part);
    if (it == table->end()) return nullptr;
    found = &it->second;
    table = found->AsTable();
  }
  return found;
}

// --- Texts and keys. ---

std::string QuoteTOMLBasicString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(s.substr(i), &cp);
    // Bytes that do not decode are replaced by an escape, so the original byte is lost. The step
    // of one is needed because n is 0 and the loop would not advance.
    if (n == 0) {
      out += "\\uFFFD";
      i++;
      continue;
    }
    switch (cp) {
      case 8:
        out += "\\b";
        break;
      case 9:
        out += "\\t";
        break;
      case 10:
        out += "\\n";
        break;
      case 12:
        out += "\\f";
        break;
      case 13:
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (cp < 32 || cp == 127) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace {

bool IsBareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!IsTOMLBareKeyChar(c)) return false;
  return true;
}

std::string RenderKeyPart(std::string_view part) {
  return IsBareKey(part) ? std::string(part) : QuoteTOMLBasicString(part);
}

}  // namespace

std::string RenderCodexTOMLKey(const TOMLKeyPath& parts) {
  std::string out;
  // Parts are quoted one by one, so a dot inside a part is not taken for a separator: the parts a
  // and b.c give a."b.c".
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.push_back('.');
    out += RenderKeyPart(parts[i]);
  }
  return out;
}

std::string CodexInlineTable(const std::map<std::string, std::string>& m) {
  if (m.empty()) return "{}";
  std::string out = "{ ";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += RenderKeyPart(k);
    out += " = ";
    out += QuoteTOMLBasicString(v);
  }
  out += " }";
  return out;
}

// --- Numbers and date-times. ---

std::string CodexFloat(double f) {
  // The special values must leave before the parsing below: to_chars writes them without an
  // exponent, and std::stoi would throw on the text. The sign of a nan is dropped.
  if (std::isnan(f)) return "nan";
  if (f > std::numeric_limits<double>::max()) return "inf";
  if (f < -std::numeric_limits<double>::max()) return "-inf";
  // The shortest digits that read back as f, then laid out by the decimal
  // exponent as %g would.
  char buf[64];
  // For 1234.5 this gives 1.2345e+03, which is split into the digits 12345 and the exponent 3; the
  // point belongs after the first digit.
  auto res = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::stoi(sci.substr(e + 1));
  bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  std::string out = negative ? "-" : "";
  // Exponents from -4 to 5 are written plainly, others in scientific form: 0.0001 stays as it is,
  // while 0.00001 becomes 1e-05 and 1000000 becomes 1e+06. No digit is rounded away in either
  // form.
  if (exponent < -4 || exponent >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    int ae = exponent < 0 ? -exponent : exponent;
    if (ae < 10) out.push_back('0');
    out += std::to_string(ae);
    return out;
  }
  if (exponent < 0) {
    out += "0.";
    // The first digit sits at place -exponent after the point, so 0.05, with exponent -2, needs
    // one zero before its 5.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  size_t int_len = static_cast<size_t>(exponent) + 1;
  // For 1200 the digits are 12 and int_len is 4, so two zeros are added. The ending .0 is needed
  // because TOML would read a bare 1200 as an integer.
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len, std::string::npos);
  }
  return out;
}

std::string RenderTOMLDateTime(TOMLValue::Kind kind, const TOMLDateTime& dt) {
  auto date = [&] { return fmt::format("{:04d}-{:02d}-{:02d}", dt.year, dt.month, dt.day); };
  auto time = [&] {
    std::string t = fmt::format("{:02d}:{:02d}:{:02d}", dt.hour, dt.minute, dt.second);
    if (dt.nanosecond != 0) {
      // Padding to nine digits keeps the leading zeros that give the fraction its size: 5000000
      // becomes 005000000, then .005 once the trailing zeros are cut.
      std::string frac = fmt::format("{:09d}", dt.nanosecond);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      t += "." + frac;
    }
    return t;
  };
  switch (kind) {
    case TOMLValue::Kind::kLocalDate:
      return date();
    case TOMLValue::Kind::kLocalTime:
      return time();
    case TOMLValue::Kind::kLocalDateTime:
      return date() + "T" + time();
    case TOMLValue::Kind::kOffsetDateTime: {
      std::string out = date() + "T" + time();
      if (dt.offset_minutes == 0) return out + "Z";
      // The sign is taken off before the division, or it would show up in both parts. An offset of
      // -90 gives 1 and 30, written -01:30.
      int m = dt.offset_minutes < 0 ? -dt.offset_minutes : dt.offset_minutes;
      return out +
             fmt::format("{}{:02d}:{:02d}", dt.offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
    }
    default:
      break;
  }
  return {};
}

// --- Values and documents. ---

std::string RenderTOMLInline(const TOMLValue& value) {
  switch (value.kind()) {
    case TOMLValue::Kind::kString:
      return QuoteTOMLBasicString(*value.AsString());
    case TOMLValue::Kind::kInteger:
      return std::to_string(*value.AsInteger());
    case TOMLValue::Kind::kFloat:
      return CodexFloat(*value.AsFloat());
    case TOMLValue::Kind::kBoolean:
      return *value.AsBool() ? "true" : "false";
    case TOMLValue::Kind::kArray: {
      std::string out = "[";
      bool first = true;
      for (const TOMLValue& e : *value.AsArray()) {
        if (!first) out += ", ";
        first = false;
        out += RenderTOMLInline(e);
      }
      return out + "]";
    }
    case TOMLValue::Kind::kTable: {
      const TOMLTable& t = *value.AsTable();
      if (t.empty()) return "{}";
      std::string out = "{ ";
      bool first = true;
      for (const auto& [k, v] : t) {
        if (!first) out += ", ";
        first = false;
        out += RenderKeyPart(k) + " = " + RenderTOMLInline(v);
      }
      return out + " }";
    }
    default:
      // The cases above leave the four date-time kinds for this branch. A new kind needs its own
      // case, or AsDateTime is dereferenced for a value that holds no date-time.
      return RenderTOMLDateTime(value.kind(), *value.AsDateTime());
  }
}

namespace {

// Builds the document by walking the tables depth first. The text grows in out, while path names
// the table being written and is shared by the whole recursion.
struct DocWriter {
  std::string_view indent;
  std::string out;

  std::string Pad(size_t levels) const {
    std::string p;
    for (size_t i = 0; i < levels; i++) p.append(indent);
    return p;
  }

  void header(const TOMLKeyPath& path, bool array) {
    if (!out.empty()) out.push_back('\n');
    // The path must have at least one part, or the subtraction wraps around; table() pushes the
    // key before it calls here. A header is indented one level less than the keys under it.
    out += Pad(path.size() - 1);
    out += array ? "[[" : "[";
    out += RenderCodexTOMLKey(path);
    out += array ? "]]\n" : "]\n";
  }

  void table(const TOMLTable& t, TOMLKeyPath& path) {
    // Plain values go first because a header ends its parent's block: a key written after [a.b]
    // would belong to b, not to a.
    for (const auto& [k, v] : t) {
      if (v.IsTable() || v.IsArrayOfTables()) continue;
      out += Pad(path.size());
      out += RenderKeyPart(k) + " = " + RenderTOMLInline(v) + "\n";
    }
    for (const auto& [k, v] : t) {
      if (!v.IsTable() && !v.IsArrayOfTables()) continue;
      path.push_back(k);
      if (v.IsTable()) {
        // The header is written even for an empty table, since it is the only sign that the table
        // exists.
        header(path, false);
        table(*v.AsTable(), path);
      } else {
        for (const TOMLValue& e : *v.AsArray()) {
          // Each element repeats the same header. Its subtables follow at once, because TOML
          // attaches [x.y] to the latest [[x]].
          header(path, true);
          table(*e.AsTable(), path);
        }
      }
      // Restores the path for the next sibling and for the caller, which shares the same object.
      path.pop_back();
    }
  }
};

}  // namespace

std::string EncodeTOMLDocument(const TOMLTable& doc, std::string_view indent) {
  DocWriter w{indent, {}};
  TOMLKeyPath path;
  w.table(doc, path);
  // A member is not moved from implicitly on return, so without std::move the whole text would be
  // copied.
  return std::move(w.out);
}

}  // namespace zv::harnessconfig

#include "core/vendrasource/canonical.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/json/prefix.h"
#include "base/strutil/strutil.h"

namespace zv::vendrasource {
namespace {

constexpr double kMaxSafeInteger = 9007199254740991.0;

// Where a UTF-8 lead byte's characters fall in UTF-16 order: below U+D800
// (one unit equal to the code point), above U+FFFF (a surrogate pair, whose
// first unit lies in D800..DBFF), or U+E000..U+FFFF (one unit above every
// surrogate). Valid UTF-8 has no surrogates, so the lead byte decides.
int Utf16Rank(unsigned char lead) {
  if (lead < 0xEE) return 0;
  if (lead < 0xF0) return 2;
  return 1;
}

// An optional minus, then 0 or a digit 1 to 9 followed by digits.
bool IntegerForm(std::string_view lit) {
  if (!lit.empty() && lit[0] == '-') lit.remove_prefix(1);
  if (lit.empty()) return false;
  if (lit[0] == '0') return lit.size() == 1;
  return std::all_of(lit.begin(), lit.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The failure of reading lit as a double, as the parser reports it; empty
// when it reads. An underflow reads as zero, as the ordinary parsers do.
Status ParseDouble(std::string_view lit, double* out) {
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), *out);
  if (ec == std::errc() && ptr == lit.data() + lit.size()) return {};
  if (ec == std::errc::result_out_of_range) {
    std::string text(lit);
    const double v = std::strtod(text.c_str(), nullptr);
    if (!std::isinf(v)) {
      *out = v;
      return {};
    }
    return Error::New("value out of range");
  }
  return Error::New("invalid syntax");
}

Status AppendNumber(std::string* out, const std::string& lit) {
  if (IntegerForm(lit)) {
    out->append(lit == "-0" ? "0" : lit);
    return {};
  }
  double v = 0;
  if (Status err = ParseDouble(lit, &v))
    return Error::Wrapping(fmt::format("number {}: {}", strutil::Quote(lit), err.Message()), {err});
  if (std::trunc(v) == v && std::fabs(v) <= kMaxSafeInteger) {
    out->append(std::to_string(static_cast<long long>(v)));
    return {};
  }
  out->append(lit);
  return {};
}

void AppendString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t run = 0;  // start of the bytes copied unchanged
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '\b': out->append("\\b"); break;
      case '\t': out->append("\\t"); break;
      case '\n': out->append("\\n"); break;
      case '\f': out->append("\\f"); break;
      case '\r': out->append("\\r"); break;
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
    }
  }
  out->append(s.substr(run));
  out->push_back('"');
}

Status AppendValue(std::string* out, const json::Value& v);

// skip names a member left out (the signature of a payload), or is null.
Status AppendObject(std::string* out, const json::Object& obj, const char* skip) {
  std::vector<const json::Member*> members;
  members.reserve(obj.size());
  for (const json::Member& m : obj)
    if (skip == nullptr || m.first != skip) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(), [](const json::Member* a, const json::Member* b) {
    return Utf16Less(a->first, b->first);
  });
  out->push_back('{');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendString(out, members[i]->first);
    out->push_back(':');
    ZV_TRY_STATUS(AppendValue(out, members[i]->second));
  }
  out->push_back('}');
  return {};
}

Status AppendValue(std::string* out, const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null: out->append("null"); return {};
    case json::Type::Bool: out->append(v.as_bool() ? "true" : "false"); return {};
    case json::Type::Number: return AppendNumber(out, v.number_text());
    case json::Type::String: AppendString(out, v.as_string()); return {};
    case json::Type::Array: {
      out->push_back('[');
      const json::Array& items = v.as_array();
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out->push_back(',');
        ZV_TRY_STATUS(AppendValue(out, items[i]));
      }
      out->push_back(']');
      return {};
    }
    case json::Type::Object: return AppendObject(out, v.as_object(), nullptr);
  }
  return Error::New(fmt::format("canonical JSON cannot encode {}", json::TypeName(v)));
}

}  // namespace

bool Utf16Less(std::string_view a, std::string_view b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ib == b.end()) return false;  // b is a prefix of a, or equal
  if (ia == a.end()) return true;
  const auto ca = static_cast<unsigned char>(*ia);
  const auto cb = static_cast<unsigned char>(*ib);
  // Before the first difference both texts are the same characters, so
  // both bytes start a character or both continue one; inside one rank,
  // byte order is code unit order.
  const int ra = Utf16Rank(ca), rb = Utf16Rank(cb);
  if (ra != rb) return ra < rb;
  return ca < cb;
}

Result<json::Value> ParseJSON(std::string_view doc) {
  if (!strutil::ValidUTF8(doc)) return Error::New("document is not valid UTF-8");
  size_t end = 0;
  Result<json::Value> v = json::DecodePrefix(doc, &end);
  if (!v.ok()) return v.error();
  if (end != doc.size()) return Error::New("document has data after its JSON value");
  return v;
}

Result<std::string> CanonicalJSON(const json::Value& v) {
  std::string out;
  ZV_TRY_STATUS(AppendValue(&out, v));
  return out;
}

Result<json::Object> ParseCanonical(std::string_view doc) {
  ZV_ASSIGN_OR_RETURN(json::Value v, ParseJSON(doc));
  if (!v.is_object()) return Error::New("document is not a JSON object");
  std::string out;
  out.reserve(doc.size());
  ZV_TRY_STATUS(AppendObject(&out, v.as_object(), nullptr));
  if (out != doc) return Error::New("document differs from its canonical encoding");
  return std::move(v.as_object());
}

Result<std::string> SigningPayload(const json::Object& obj) {
  std::string out;
  ZV_TRY_STATUS(AppendObject(&out, obj, "signature"));
  return out;
}

}  // namespace zv::vendrasource

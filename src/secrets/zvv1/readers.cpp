/*
 * Checks the members of decoded JSON objects one at a time and returns a typed copy or an error
 * that names the path. A parser usually calls AsObject, then ExactKeys, and then hands each Field
 * to the reader for its type. A missing member reaches the reader as null and fails there as a
 * wrong type, so the readers need no separate test for absence. OptionalInt is the exception and
 * looks the key up itself.
 */
#include "secrets/zvv1/readers.h"

#include <unordered_set>

namespace zv::zvv1 {

const Value& Field(const Object& o, std::string_view key) {
  // Static, because a reference to it is returned. In the other case the reference points into o
  // and lives no longer than that object does.
  static const Value kNull;
  auto it = o.find(key);
  return it == o.end() ? kNull : it->second;
}

std::string Sub(std::string_view path, std::string_view key) {
  std::string s(path);
  s.push_back('.');
  s += key;
  return s;
}

Result<Object> AsObject(const Value& v, std::string_view path) {
  // The record's tree goes through the same checks again, so a record whose tree is not an object
  // is still refused.
  if (v.is_record()) return AsObject(v.as_record().JSONValue(), path);
  if (!v.is_object()) return BadRequestf("{} must be an object", path);
  return v.as_object();
}

Status ExactKeys(const Object& o, std::initializer_list<std::string_view> required, std::string_view path,
                 std::initializer_list<std::string_view> optional) {
  // Missing keys are looked for before unknown ones, so an object with both faults reports the
  // missing key.
  for (std::string_view k : required)
    if (o.find(k) == o.end()) return BadRequestf("{}.{} is required", path, k);
  for (const auto& [k, v] : o) {
    bool known = false;
    for (std::string_view r : required) known = known || r == k;
    for (std::string_view r : optional) known = known || r == k;
    if (!known) return BadRequestf("{} has an unknown field", path);
  }
  return {};
}

Status CheckVersion(const Object& o, std::string_view path) {
  const Value& v = Field(o, "v");
  // An absent "v" comes back as null and is reported as an unsupported version, not as a missing
  // field.
  if (!v.is_int() || v.as_int() != 1) return NewErr(kUnsupportedVersion, fmt::format("{}: unsupported version", path));
  return {};
}

Result<int64_t> AsInt(const Value& v, std::string_view path, int64_t min, int64_t max) {
  if (!v.is_int() || v.as_int() < min || v.as_int() > max)
    return BadRequestf("{} must be an integer in [{}, {}]", path, min, max);
  return v.as_int();
}

Result<int64_t> AsUint(const Value& v, std::string_view path) { return AsInt(v, path, 0, kMaxSafeInt); }

Result<bool> AsBool(const Value& v, std::string_view path) {
  if (!v.is_bool()) return BadRequestf("{} must be a boolean", path);
  return v.as_bool();
}

size_t UTF16Length(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A stray continuation byte (0x80..0xBF) gets n = 0 and counts as one unit; the next line does
    // the same for a sequence that is cut short or malformed.
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n > 1 && !(i + n <= s.size() && ValidUTF8(s.substr(i, n)))) n = 0;
    if (n == 0) {
      units += 1;
      i += 1;
    } else {
      // Four-byte sequences lie above U+FFFF and need a surrogate pair. A two-byte letter followed
      // by a four-byte emoji is 6 bytes and 1 + 2 = 3 units.
      units += n == 4 ? 2 : 1;
      i += n;
    }
  }
  return units;
}

Result<std::string> AsString(const Value& v, std::string_view path, int64_t max, int64_t min) {
  if (v.is_string()) {
    // Only the length is tested, so text that is not valid UTF-8 can pass; AsWellFormedString adds
    // that check.
    int64_t n = static_cast<int64_t>(UTF16Length(v.as_string()));
    if (n >= min && n <= max) return v.as_string();
  }
  return BadRequestf("{} must be a string of length {}..{}", path, min, max);
}

Result<std::string> AsEnum(const Value& v, std::initializer_list<std::string_view> allowed, std::string_view path) {
  if (v.is_string())
    for (std::string_view a : allowed)
      if (a == v.as_string()) return v.as_string();
  return BadRequestf("{} has an unsupported value", path);
}

Result<Array> AsArray(const Value& v, std::string_view path, size_t max) {
  if (!v.is_array() || v.as_array().size() > max)
    return BadRequestf("{} must be an array of at most {} entries", path, max);
  return v.as_array();
}

Result<std::vector<std::string>> AsEnumSet(const Value& v, const std::vector<std::string_view>& allowed,
                                           std::string_view path) {
  // A list without repeats cannot be longer than the set of allowed values, so that size serves as
  // the cap.
  ZV_ASSIGN_OR_RETURN(Array arr, AsArray(v, path, allowed.size()));
  const std::string elem = std::string(path) + "[]";
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const Value& e : arr) {
    bool known = false;
    // An entry that is not a string never becomes known, which makes the as_string calls below
    // valid.
    for (std::string_view a : allowed) known = known || (e.is_string() && e.as_string() == a);
    if (!known) return BadRequestf("{} has an unsupported value", elem);
    if (!seen.insert(e.as_string()).second) return BadRequestf("{} contains duplicates", path);
    out.push_back(e.as_string());
  }
  return out;
}

Result<std::string> AsB64(const Value& v, std::string_view path, int64_t n) {
  if (!v.is_string()) return BadRequestf("{} must be base64url", path);
  ZV_ASSIGN_OR_RETURN(Bytes b, B64Decode(v.as_string()));
  // The length is that of the decoded bytes, while the text is what is returned: a 16-byte id is
  // 22 characters without padding.
  if (n >= 0 && b.size() != static_cast<size_t>(n)) return BadRequestf("{} must be {} bytes", path, n);
  return v.as_string();
}

Result<std::string> AsID(const Value& v, std::string_view path) { return AsB64(v, path, 16); }

Result<std::vector<std::string>> AsIDList(const Value& v, std::string_view path, size_t max) {
  ZV_ASSIGN_OR_RETURN(Array arr, AsArray(v, path, max));
  std::string elem = std::string(path) + "[]";
  std::vector<std::string> out;
  out.reserve(arr.size());
  std::unordered_set<std::string> seen;
  for (const Value& e : arr) {
    ZV_ASSIGN_OR_RETURN(std::string id, AsB64(e, elem, 16));
    // Compares the encoded texts, not the decoded bytes.
    if (!seen.insert(id).second) return BadRequestf("{} contains duplicates", path);
    out.push_back(std::move(id));
  }
  return out;
}

Status ValidateID(std::string_view text) {
  auto r = AsB64(Value(text), "id", 16);
  return r.ok() ? Status() : r.error();
}

// Takes min before max, as AsUTF8Bytes does, whereas AsString and AsWellFormedString take max
// first; swapped arguments would still compile.
Result<std::string> AsPrintableASCII(const Value& v, std::string_view path, size_t min, size_t max) {
  bool ok = v.is_string() && v.as_string().size() >= min && v.as_string().size() <= max;
  if (ok)
    for (char c : v.as_string()) ok = ok && c >= 0x20 && c <= 0x7E;
  if (!ok) return BadRequestf("{} must be {}..{} bytes of printable ASCII", path, min, max);
  return v.as_string();
}

Result<std::string> AsWellFormedString(const Value& v, std::string_view path, int64_t max, int64_t min) {
  ZV_ASSIGN_OR_RETURN(std::string s, AsString(v, path, max, min));
  if (!ValidUTF8(s)) return BadRequestf("{} is not well-formed text", path);
  return s;
}

Result<std::string> AsUTF8Bytes(const Value& v, std::string_view path, size_t min, size_t max) {
  if (!v.is_string() || !ValidUTF8(v.as_string()) || v.as_string().size() < min || v.as_string().size() > max)
    return BadRequestf("{} must be {}..{} bytes of text", path, min, max);
  return v.as_string();
}

Status OptionalInt(const Object& o, std::string_view key, std::string_view path, int64_t min, int64_t max) {
  auto it = o.find(key);
  // Only absence is allowed: a key that is present with a null value goes to AsInt and is refused.
  if (it == o.end()) return {};
  auto r = AsInt(it->second, Sub(path, key), min, max);
  return r.ok() ? Status() : r.error();
}

}  // namespace zv::zvv1

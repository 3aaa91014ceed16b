/*
 * Turns secrets in configuration values, URLs and whole previews into display text, and merges
 * edits that bring such text back. The one value mask, which hides all but the last four bytes,
 * serves environment values, headers and URL query values alike, and MergeMasked recomputes it to
 * recognise a stored value that was shown. JSON previews are decoded, walked once for masking and
 * once for sorting, then encoded again, while URLs are split by ParseURL and rebuilt part by part.
 * No state is kept between calls.
 */
#include "install/harnessconfig/redact.h"

#include "base/strutil/strutil.h"
#include "install/harnessconfig/codex_internal.h"
#include "install/harnessconfig/url.h"

namespace zv::harnessconfig {
namespace {

constexpr std::string_view kUnparsableURL = "(unparsable url)";
constexpr std::string_view kURLMask = "***";

// A letter, then at most fifteen letters, digits, ".", "_" or "-".
bool SafeFirstSegment(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || s.size() > 16 || !alpha(s[0])) return false;
  for (char c : s.substr(1))
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::string SanitizePath(std::string_view path) {
  if (path.empty() || path == "/") return std::string(path);
  std::string_view rest = path.substr(1);
  size_t slash = rest.find('/');
  std::string_view first = rest.substr(0, slash);
  if (!SafeFirstSegment(first)) return "/***";
  if (slash != std::string_view::npos && slash + 1 < rest.size())
    return "/" + std::string(first) + "/***";
  return "/" + std::string(first);
}

std::string SanitizeQuery(std::string_view raw) {
  // The strict reading serves only as a test, and its pairs are dropped. The loop below walks the
  // raw text again because ParseQuery skips empty pieces, which the display keeps as "***".
  if (!ParseQuery(raw).ok()) return std::string(kURLMask);
  std::string out;
  size_t start = 0;
  bool first = true;
  // A start equal to the size still yields one last empty piece, so a trailing "&" shows up as a
  // final "***". With "a=1&&b=2" the result is "a=*&***&b=*".
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string_view piece =
        raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
    if (!first) out.push_back('&');
    first = false;
    if (piece.empty()) {
      out += kURLMask;
      continue;
    }
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // The whole query read, so every piece decodes.
    out += Unescape(name, true).value_or(std::string(name));
    out.push_back('=');
    // The mask is laid over the decoded value, so the four bytes left visible are real value bytes
    // and not parts of an escape. The result is not encoded again, as it is meant for display.
    out += MaskEnvDisplayValue(Unescape(value, true).value_or(std::string(value)));
  }
  return out;
}

// Sorts members in place at every depth. Array elements keep their order, because it is part of
// the data, but objects inside them are sorted too.
void SortDeep(json::Value& v) {
  if (v.is_object()) {
    json::Object& obj = v.as_object();
    obj.SortKeys();
    for (auto& [name, member] : obj) SortDeep(member);
  } else if (v.is_array()) {
    for (json::Value& e : v.as_array()) SortDeep(e);
  }
}

void MaskStringValues(json::Value& obj) {
  for (auto& [name, member] : obj.as_object())
    if (member.is_string()) member = json::Value(MaskEnvDisplayValue(member.as_string()));
}

// Walks the document with in_servers telling whether some enclosing member was named "mcpServers";
// once true it stays true for everything below. An "env" object is masked at any depth, whereas
// "headers" and "url" count only under that flag, so members with those common names elsewhere
// keep their values.
void RedactEnvValues(json::Value& v, bool in_servers) {
  if (v.is_array()) {
    for (json::Value& e : v.as_array()) RedactEnvValues(e, in_servers);
    return;
  }
  if (!v.is_object()) return;
  for (auto& [name, member] : v.as_object()) {
    if ((name == "env" || (in_servers && name == "headers")) && member.is_object()) {
      MaskStringValues(member);
    } else if (in_servers && name == "url" && member.is_string()) {
      member = json::Value(SanitizeDisplayURL(member.as_string()));
    } else {
      // Members that are not of the expected type also land here, so an "env" holding an array is
      // walked for nested objects instead of being masked as a map.
      RedactEnvValues(member, in_servers || name == "mcpServers");
    }
  }
}

}  // namespace

std::string MaskEnvDisplayValue(std::string_view value) {
  // Showing the last four bytes of so short a value would show all of it, so only its length
  // remains. "abc" gives "***", while "abcdefgh" gives "****efgh".
  if (value.size() <= 4) return std::string(value.size(), '*');
  return std::string(value.size() - 4, '*') + std::string(value.substr(value.size() - 4));
}

bool LooksMaskedValue(std::string_view value) {
  // The mask of a value this short is all asterisks and could be typed as a real value, so this
  // test leaves it to MergeMasked, which can compare it with what is stored.
  if (value.size() <= 4) return false;
  for (char c : value.substr(0, value.size() - 4))
    if (c != '*') return false;
  return true;
}

Result<StringMap> MergeMasked(const std::optional<StringMap>& stored,
                              const std::optional<StringMap>& written,
                              std::string_view empty_key_message) {
  // The merge works on a copy, so an error return leaves the caller's maps as they were. Written
  // keys are unique, so each lookup in the copy still finds the stored value and not one laid over
  // it earlier.
  StringMap out = stored.value_or(StringMap{});
  if (!written) return out;
  for (const auto& [key, value] : *written) {
    if (strutil::TrimSpace(key).empty()) return NewValidationError(std::string(empty_key_message));
    auto it = out.find(key);
    const bool has_stored = it != out.end() && !it->second.empty();
    // A short secret shows as all asterisks, which the general shape test
    // cannot tell from a real value; its exact mask still stands for it.
    const bool masked =
        LooksMaskedValue(value) || (has_stored && value == MaskEnvDisplayValue(it->second));
    if (masked) {
      // Keeping the entry already in the copy is what restores the secret. With "abc" stored, a
      // written "***" keeps "abc", while a written "**" is taken as a new value.
      if (has_stored) continue;
      return NewSecretMaskError(key);
    }
    out[key] = value;
  }
  return out;
}

std::string SanitizeDisplayURL(std::string_view url) {
  auto u = ParseURL(url);
  if (!u.ok()) return std::string(kUnparsableURL);
  // ParseURL has lower-cased the scheme, so these two comparisons cover any spelling. The host
  // test also refuses a port with no name before it.
  if ((u->scheme != "http" && u->scheme != "https") || u->Hostname().empty())
    return std::string(kUnparsableURL);
  std::string out = u->scheme + "://";
  if (u->has_userinfo) out += "***@";
  // The host is copied as written, port included. The fragment is parsed but never added to the
  // output.
  out += u->host;
  out += SanitizePath(u->path);
  if (!u->raw_query.empty()) out += "?" + SanitizeQuery(u->raw_query);
  return out;
}

bool LooksSanitizedURL(std::string_view url) {
  auto u = ParseURL(url);
  if (!u.ok()) return false;
  // The display mask replaces name and password together, so a "***" name followed by a password
  // is not taken for it.
  if (u->has_userinfo && u->username == kURLMask && !u->has_password) return true;
  for (const std::string& seg : strutil::Split(u->path, "/"))
    if (seg == kURLMask) return true;
  for (const auto& [name, value] : QueryValues(u->raw_query))
    if (LooksMaskedValue(value)) return true;
  return false;
}

Result<std::string> RedactEnvInJSON(std::string_view payload) {
  ZV_ASSIGN_OR_RETURN(json::Value doc, json::Decode(payload));
  RedactEnvValues(doc, false);
  SortDeep(doc);
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(doc, opts);
}

std::string RedactPreviewPayload(std::string_view payload, Format format) {
  if (payload.empty()) return {};
  switch (format) {
    case FormatClaudeJSON: {
      auto redacted = RedactEnvInJSON(payload);
      return redacted.ok() ? std::move(redacted).value() : std::string(payload);
    }
    case FormatCodexTOML:
      return RedactEnvInCodexTOML(payload);
  }
  return std::string(payload);
}

}  // namespace zv::harnessconfig

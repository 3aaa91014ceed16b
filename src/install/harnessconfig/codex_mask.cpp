// The masking policy of one config.toml value shown in a preview: which
// texts inside it may carry a secret (by key, by container, by the flags of
// server arguments, by header lines and URLs), how each is shown, and the
// one-line TOML rendering of a changed value.

#include <re2/re2.h>

#include <fmt/format.h>
#include <algorithm>
#include <limits>

#include "base/strutil/strutil.h"
#include "platform/diagnostics/redact.h"
#include "install/harnessconfig/codex_internal.h"
#include "install/harnessconfig/codex_toml_internal.h"
#include "install/harnessconfig/redact.h"
#include "install/harnessconfig/url.h"

namespace zv::harnessconfig {
namespace {

const std::vector<std::string>& entryTables() {
  static const std::vector<std::string> v = {"mcp_servers", "model_providers", "profiles"};
  return v;
}

bool inList(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

const std::vector<std::string>& secretFlagWords() {
  static const std::vector<std::string> v = {"key", "pass", "pw", "auth", "pat"};
  return v;
}
const std::vector<std::string>& headerFlags() {
  static const std::vector<std::string> v = {"-H", "--header", "--headers"};
  return v;
}
const std::vector<std::string>& envFlags() {
  static const std::vector<std::string> v = {"-e", "--env"};
  return v;
}

struct Patterns {
  RE2 secret_key{
      "(?i)(token|secret|passw|pwd|api[_-]?key|apikey|access[_-]?key|private[_-]?key|bearer|"
      "authorization|credential|cookie|session[_-]?id)"};
  RE2 flag_assign{"^(--?[A-Za-z0-9][A-Za-z0-9_.-]*)=(.*)$"};
  RE2 flag{"^--?([A-Za-z0-9][A-Za-z0-9_.-]*)$"};
  RE2 env_assign{"^([A-Za-z_][A-Za-z0-9_]*)=(.+)$"};
  RE2 header{"^([A-Za-z][A-Za-z0-9-]*\\s*):(\\s*)(.+)$"};
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

bool equalFold(std::string_view a, std::string_view b) {
  return strutil::ToLower(a) == strutil::ToLower(b);
}

std::string joinNUL(const TOMLKeyPath& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); i++) {
    if (i) out.push_back('\0');
    out += path[i];
  }
  return out;
}

// Whether the text reads as an http(s) URL with user information or a query.
bool webURLWithSecrets(std::string_view text) {
  Result<ParsedURL> u = ParseURL(text);
  if (!u.ok()) return false;
  if (u->scheme != "http" && u->scheme != "https") return false;
  return u->has_userinfo || !u->raw_query.empty();
}

struct Policy {
  std::map<std::string, size_t> order;
  bool forced = false;
};

std::optional<std::string> codexSanitizedURL(const TOMLKeyPath& path, std::string_view text) {
  std::string key = path.empty() ? "" : strutil::ToLower(path.back());
  if (key == "url" && !path.empty() && equalFold(path[0], "mcp_servers")) {
    return SanitizeDisplayURL(text);
  }
  if (strutil::HasSuffix(key, "url")) {
    Result<ParsedURL> u = ParseURL(text);
    if (!u.ok()) return SanitizeDisplayURL(text);
    if (u->has_userinfo || !u->raw_query.empty()) return SanitizeDisplayURL(text);
    return std::nullopt;
  }
  if (webURLWithSecrets(text)) return SanitizeDisplayURL(text);
  return std::nullopt;
}

std::string maskCodexArgValue(const std::string& arg) {
  const Patterns& p = patterns();
  std::string name, value, blanks;
  if (RE2::FullMatch(arg, p.env_assign, &name, &value) && codexSecretKeyName(name)) {
    return name + "=" + MaskEnvDisplayValue(value);
  }
  if (RE2::FullMatch(arg, p.header, &name, &blanks, &value) && codexSecretFlag(name)) {
    return name + ":" + blanks + MaskEnvDisplayValue(value);
  }
  if (codexCredentialValue(arg)) return MaskEnvDisplayValue(arg);
  if (webURLWithSecrets(arg)) return SanitizeDisplayURL(arg);
  return codexRedactSecrets(arg);
}

enum class ArgMemory { kNone, kHeader, kEnv, kSecret };

std::string maskHeaderArg(const std::string& arg) {
  std::string name, blanks, value;
  if (RE2::FullMatch(arg, patterns().header, &name, &blanks, &value)) {
    return name + ":" + blanks + MaskEnvDisplayValue(value);
  }
  return MaskEnvDisplayValue(arg);
}

std::string maskCodexArgAfter(ArgMemory memory, const std::string& arg) {
  if (memory == ArgMemory::kSecret && !strutil::HasPrefix(arg, "--")) {
    return MaskEnvDisplayValue(arg);
  }
  if (memory == ArgMemory::kHeader) return maskHeaderArg(arg);
  size_t eq = arg.find('=');
  if (memory == ArgMemory::kEnv && eq != std::string::npos) {
    return arg.substr(0, eq) + "=" + MaskEnvDisplayValue(std::string_view(arg).substr(eq + 1));
  }
  std::string flag, value;
  if (RE2::FullMatch(arg, patterns().flag_assign, &flag, &value)) {
    std::string shown;
    if (codexSecretFlag(flag)) {
      shown = MaskEnvDisplayValue(value);
    } else if (inList(headerFlags(), flag)) {
      shown = maskHeaderArg(value);
    } else if (inList(envFlags(), flag)) {
      shown = maskCodexArgAfter(
          value.find('=') != std::string::npos ? ArgMemory::kEnv : ArgMemory::kNone, value);
    } else {
      shown = maskCodexArgValue(value);
    }
    return flag + "=" + shown;
  }
  return maskCodexArgValue(arg);
}

// Masks a list of arguments; non-text elements stay.
TOMLArray maskCodexArgs(const TOMLArray& args, bool* changed) {
  TOMLArray out;
  out.reserve(args.size());
  ArgMemory memory = ArgMemory::kNone;
  for (const TOMLValue& e : args) {
    const std::string* s = e.AsString();
    if (!s) {
      out.push_back(e);
      memory = ArgMemory::kNone;
      continue;
    }
    std::string shown = maskCodexArgAfter(memory, *s);
    if (shown != *s) *changed = true;
    out.emplace_back(std::move(shown));
    std::string name;
    if (inList(headerFlags(), *s)) {
      memory = ArgMemory::kHeader;
    } else if (inList(envFlags(), *s)) {
      memory = ArgMemory::kEnv;
    } else if (RE2::FullMatch(*s, patterns().flag, &name) && codexSecretFlag(name)) {
      memory = ArgMemory::kSecret;
    } else {
      memory = ArgMemory::kNone;
    }
  }
  return out;
}

std::string maskString(const Policy& policy, const TOMLKeyPath& path, const std::string& text,
                       bool container) {
  std::string parent = path.size() >= 2 ? strutil::ToLower(path[path.size() - 2]) : "";
  std::string key = path.empty() ? "" : path.back();
  bool direct_entry = path.size() == 3 && inList(entryTables(), strutil::ToLower(path[0]));
  if (parent == "env_http_headers" && !direct_entry && !policy.forced) {
    // These values name environment variables; only a literal credential
    // is a secret here.
    if (codexCredentialValue(text)) return MaskEnvDisplayValue(text);
    return codexRedactSecrets(text);
  }
  bool secret = container || codexSecretKeyName(key) || codexCredentialValue(text) ||
                (parent == "query_params" && codexSecretFlag(key));
  if (secret) return MaskEnvDisplayValue(text);
  if (std::optional<std::string> url = codexSanitizedURL(path, text)) return *url;
  if (equalFold(key, "command")) {
    std::string masked = maskCodexCommand(text);
    if (masked != text) return masked;
  }
  return codexRedactSecrets(text);
}

TOMLValue mask(const Policy& policy, TOMLKeyPath& path, const TOMLValue& value, bool container,
               bool* changed) {
  if (const TOMLTable* t = value.AsTable()) {
    bool inner = container || codexContainerAt(path);
    TOMLTable out;
    for (const auto& [k, v] : *t) {
      path.push_back(k);
      out.emplace(k, mask(policy, path, v, inner, changed));
      path.pop_back();
    }
    return TOMLValue(std::move(out));
  }
  if (const TOMLArray* a = value.AsArray()) {
    if (!container && !path.empty() && equalFold(path.back(), "args")) {
      return TOMLValue(maskCodexArgs(*a, changed));
    }
    TOMLArray out;
    out.reserve(a->size());
    for (const TOMLValue& e : *a) out.push_back(mask(policy, path, e, container, changed));
    return TOMLValue(std::move(out));
  }
  if (const std::string* s = value.AsString()) {
    std::string shown = maskString(policy, path, *s, container);
    if (shown != *s) *changed = true;
    return TOMLValue(std::move(shown));
  }
  return value;
}

TOMLValue walk(const Policy& policy, const TOMLKeyPath& path, const TOMLValue& value,
               bool* changed) {
  bool container = policy.forced;
  for (size_t n = 1; !container && n < path.size(); n++) {
    container = codexContainerAt(TOMLKeyPath(path.begin(), path.begin() + static_cast<long>(n)));
  }
  TOMLKeyPath p = path;
  return mask(policy, p, value, container, changed);
}

std::string codexRenderKey(const std::string& key) {
  if (key.empty()) return "\"\"";
  for (char c : key)
    if (!isTOMLBareKeyChar(c)) return codexBasicString(key);
  return key;
}

std::string render(const Policy& policy, TOMLKeyPath& path, const TOMLValue& value) {
  switch (value.kind()) {
    case TOMLValue::Kind::kString:
      return codexBasicString(*value.AsString());
    case TOMLValue::Kind::kInteger:
      return std::to_string(*value.AsInteger());
    case TOMLValue::Kind::kFloat:
      return codexFloat(*value.AsFloat());
    case TOMLValue::Kind::kBoolean:
      return *value.AsBool() ? "true" : "false";
    case TOMLValue::Kind::kArray: {
      std::string out = "[";
      bool first = true;
      for (const TOMLValue& e : *value.AsArray()) {
        if (!first) out += ", ";
        first = false;
        out += render(policy, path, e);
      }
      return out + "]";
    }
    case TOMLValue::Kind::kTable: {
      const TOMLTable& t = *value.AsTable();
      if (t.empty()) return "{}";
      // Members in the order they were written; keys the text did not have
      // after them, in byte order.
      std::vector<std::pair<size_t, const std::string*>> keys;
      for (const auto& [k, v] : t) {
        path.push_back(k);
        auto it = policy.order.find(joinNUL(path));
        path.pop_back();
        keys.emplace_back(
            it == policy.order.end() ? std::numeric_limits<size_t>::max() : it->second, &k);
      }
      std::stable_sort(keys.begin(), keys.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "{ ";
      bool first = true;
      for (const auto& [pos, k] : keys) {
        if (!first) out += ", ";
        first = false;
        path.push_back(*k);
        out += codexRenderKey(*k) + " = " + render(policy, path, t.at(*k));
        path.pop_back();
      }
      return out + " }";
    }
    default:
      return RenderTOMLDateTime(value.kind(), *value.AsDateTime());
  }
}

}  // namespace

std::string codexRedactSecrets(std::string_view text) {
  return diagnostics::RedactSecretsWithCounts(text).text;
}

bool codexSecretKeyName(std::string_view key) {
  std::string k = strutil::ToLower(key);
  if (k == "env_key" || strutil::HasSuffix(k, "_env_var") || strutil::HasSuffix(k, "_env_vars") ||
      strutil::HasSuffix(k, "_env")) {
    return false;
  }
  return RE2::PartialMatch(k, patterns().secret_key);
}

bool codexContainerAt(const TOMLKeyPath& path) {
  if (path.empty()) return false;
  if (path.size() == 2 && inList(entryTables(), strutil::ToLower(path[0]))) return false;
  std::string last = strutil::ToLower(path.back());
  if (last == "env" || last == "headers" || last == "env_vars" || last == "http_headers") {
    return true;
  }
  return last == "set" && path.size() >= 2 &&
         strutil::ToLower(path[path.size() - 2]) == "shell_environment_policy";
}

bool codexCredentialValue(std::string_view text) {
  std::string t = strutil::ToLower(strutil::TrimSpace(text));
  return strutil::HasPrefix(t, "bearer ") || strutil::HasPrefix(t, "basic ");
}

bool codexSecretFlag(std::string_view flag) {
  size_t i = 0;
  while (i < flag.size() && flag[i] == '-') i++;
  std::string name = strutil::ToLower(strutil::ReplaceAll(flag.substr(i), "-", "_"));
  if (inList(secretFlagWords(), name) || codexSecretKeyName(name)) return true;
  size_t us = name.rfind('_');
  return us != std::string::npos && inList(secretFlagWords(), name.substr(us + 1));
}

std::string maskCodexCommand(std::string_view command) {
  std::vector<std::string> words = strutil::Fields(command);
  TOMLArray list;
  for (const std::string& w : words) list.emplace_back(w);
  bool changed = false;
  TOMLArray masked = maskCodexArgs(list, &changed);
  if (!changed) return std::string(command);
  size_t first = 0;
  while (first < words.size() && *masked[first].AsString() == words[first]) first++;
  std::vector<std::string> before(words.begin(), words.begin() + static_cast<long>(first));
  std::vector<std::string> after(words.begin() + static_cast<long>(first), words.end());
  std::string tail = MaskEnvDisplayValue(strutil::Join(after, " "));
  if (first == 0) return tail;
  return strutil::Join(before, " ") + " " + tail;
}

std::string codexBasicString(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(s.substr(i), &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD stands for the invalid byte
      i++;
      continue;
    }
    switch (cp) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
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
  return out + "\"";
}

bool codexSensitiveComment(std::string_view comment) {
  return codexRedactSecrets(comment) != comment ||
         RE2::PartialMatch(comment, patterns().secret_key);
}

bool codexPolicyMasksTextAt(const TOMLKeyPath& path, bool forced) {
  Policy policy;
  policy.forced = forced;
  bool changed = false;
  (void)walk(policy, path, TOMLValue("placeholder"), &changed);
  return changed;
}

MaskedValue maskCodexValueForced(const TOMLKeyPath& path, std::string_view value_text, bool forced,
                                 bool always_render) {
  std::string doc = "v = ";
  doc.append(value_text);
  Result<TOMLDecoded> decoded = DecodeCodexTOMLWithKeys(doc);
  if (!decoded.ok()) return {"\"********\"", true};
  Policy policy;
  policy.forced = forced;
  for (size_t i = 0; i < decoded->keys.size(); i++) policy.order[joinNUL(decoded->keys[i])] = i;
  auto it = decoded->root.find("v");
  if (it == decoded->root.end()) return {"\"********\"", true};
  bool changed = false;
  TOMLValue masked = walk(policy, path, it->second, &changed);
  if (!changed && !always_render) return {std::string(value_text), false};
  TOMLKeyPath render_path = {"v"};
  return {render(policy, render_path, masked), true};
}

}  // namespace zv::harnessconfig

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

// Under these top-level tables the second path part is an entry name chosen by the user. Callers
// compare a lower-cased first part with this list, so that a server that happens to be called
// "env" is not mistaken for an env table.
const std::vector<std::string>& EntryTables() {
  static const std::vector<std::string> v = {"mcp_servers", "model_providers", "profiles"};
  return v;
}

bool InList(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Words too short to search for inside a name: "key" would hit "monkey". CodexSecretFlag therefore
// compares them with the whole name or with its last underscore-separated word.
const std::vector<std::string>& SecretFlagWords() {
  static const std::vector<std::string> v = {"key", "pass", "pw", "auth", "pat"};
  return v;
}
const std::vector<std::string>& HeaderFlags() {
  static const std::vector<std::string> v = {"-H", "--header", "--headers"};
  return v;
}
const std::vector<std::string>& EnvFlags() {
  static const std::vector<std::string> v = {"-e", "--env"};
  return v;
}

struct Patterns {
  // Unanchored and used with PartialMatch, so GITHUB_TOKEN is hit through "token". The
  // case-insensitive flag matters for CodexSensitiveComment, which passes comment text without
  // lower-casing it.
  RE2 secret_key{
      "(?i)(token|secret|passw|pwd|api[_-]?key|apikey|access[_-]?key|private[_-]?key|bearer|"
      "authorization|credential|cookie|session[_-]?id)"};
  // The first group keeps the leading dashes, so the argument can be rebuilt as flag, "=" and
  // masked value. The value group may be empty.
  RE2 flag_assign{"^(--?[A-Za-z0-9][A-Za-z0-9_.-]*)=(.*)$"};
  RE2 flag{"^--?([A-Za-z0-9][A-Za-z0-9_.-]*)$"};
  RE2 env_assign{"^([A-Za-z_][A-Za-z0-9_]*)=(.+)$"};
  // Blanks before the colon belong to the name group and blanks after it have their own group, so
  // joining the parts gives back the original spacing. A URL matches too, with "https" as the
  // name, so callers outside header context must also check the name.
  RE2 header{"^([A-Za-z][A-Za-z0-9-]*\\s*):(\\s*)(.+)$"};
};

// Built once on first use and deliberately not destroyed, so the compiled expressions stay usable
// during static destruction at exit.
const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return strutil::ToLower(a) == strutil::ToLower(b);
}

// Joins with NUL rather than a dot because a quoted key may contain dots: the one-part path "a.b"
// and the two-part path a, b must give different lookup keys.
std::string JoinNUL(const TOMLKeyPath& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); i++) {
    if (i) out.push_back('\0');
    out += path[i];
  }
  return out;
}

// Whether the text reads as an http(s) URL with user information or a query.
bool WebURLWithSecrets(std::string_view text) {
  Result<ParsedURL> u = ParseURL(text);
  if (!u.ok()) return false;
  if (u->scheme != "http" && u->scheme != "https") return false;
  return u->has_userinfo || !u->raw_query.empty();
}

struct Policy {
  // Position of each key path in the written text, keyed by JoinNUL. Render alone reads it; an
  // empty map just means the table's own order is used.
  std::map<std::string, size_t> order;
  // Makes Walk start as if the value were already inside a secret container, so texts are masked
  // whatever their key.
  bool forced = false;
};

// Returns the text to show when the URL rules apply, or nullopt to let MaskString go on with its
// later checks. The "url" of an MCP server goes through the sanitizer whatever it holds. Another
// key ending in "url", such as base_url, does so if it fails to parse or carries user information
// or a query; other keys need an http(s) URL with one of those two.
std::optional<std::string> CodexSanitizedURL(const TOMLKeyPath& path, std::string_view text) {
  std::string key = path.empty() ? "" : strutil::ToLower(path.back());
  if (key == "url" && !path.empty() && EqualFold(path[0], "mcp_servers")) {
    return SanitizeDisplayURL(text);
  }
  if (strutil::HasSuffix(key, "url")) {
    Result<ParsedURL> u = ParseURL(text);
    if (!u.ok()) return SanitizeDisplayURL(text);
    if (u->has_userinfo || !u->raw_query.empty()) return SanitizeDisplayURL(text);
    return std::nullopt;
  }
  if (WebURLWithSecrets(text)) return SanitizeDisplayURL(text);
  return std::nullopt;
}

// Masks an argument that no flag explains. The narrow forms come first because they keep the
// readable part: "API_KEY=abc" still shows "API_KEY=", and a secret header still shows its name.
// Only then is the whole text tested as a credential, as a URL, and at last by the general
// redactor.
std::string MaskCodexArgValue(const std::string& arg) {
  const Patterns& p = patterns();
  std::string name, value, blanks;
  if (RE2::FullMatch(arg, p.env_assign, &name, &value) && CodexSecretKeyName(name)) {
    return name + "=" + MaskEnvDisplayValue(value);
  }
  if (RE2::FullMatch(arg, p.header, &name, &blanks, &value) && CodexSecretFlag(name)) {
    return name + ":" + blanks + MaskEnvDisplayValue(value);
  }
  if (CodexCredentialValue(arg)) return MaskEnvDisplayValue(arg);
  if (WebURLWithSecrets(arg)) return SanitizeDisplayURL(arg);
  return CodexRedactSecrets(arg);
}

// What the previous argument says about the next one, since "-H", "--env" or "--token" may be
// followed by its value as a separate list element.
enum class ArgMemory { kNone, kHeader, kEnv, kSecret };

// Used after a header flag, where the value is masked whatever the header is called. Text without
// a "Name: value" shape is masked whole, because there is no name that could be kept.
std::string MaskHeaderArg(const std::string& arg) {
  std::string name, blanks, value;
  if (RE2::FullMatch(arg, patterns().header, &name, &blanks, &value)) {
    return name + ":" + blanks + MaskEnvDisplayValue(value);
  }
  return MaskEnvDisplayValue(arg);
}

std::string MaskCodexArgAfter(ArgMemory memory, const std::string& arg) {
  // A secret flag followed by text starting with "--" is read as a flag without a value, so that
  // text is judged on its own. Text with one leading dash is still masked, as a secret may begin
  // with a dash.
  if (memory == ArgMemory::kSecret && !strutil::HasPrefix(arg, "--")) {
    return MaskEnvDisplayValue(arg);
  }
  if (memory == ArgMemory::kHeader) return MaskHeaderArg(arg);
  size_t eq = arg.find('=');
  // The split is at the first "=", so A=b=c keeps "A=" and masks "b=c". An argument without "="
  // has no value to hide here and falls through to the checks below.
  if (memory == ArgMemory::kEnv && eq != std::string::npos) {
    return arg.substr(0, eq) + "=" + MaskEnvDisplayValue(std::string_view(arg).substr(eq + 1));
  }
  std::string flag, value;
  if (RE2::FullMatch(arg, patterns().flag_assign, &flag, &value)) {
    std::string shown;
    if (CodexSecretFlag(flag)) {
      shown = MaskEnvDisplayValue(value);
    } else if (InList(HeaderFlags(), flag)) {
      shown = MaskHeaderArg(value);
    } else if (InList(EnvFlags(), flag)) {
      // Recurses one level at most. With "=" present the kEnv branch returns at once; without it
      // the flag_assign pattern cannot match again. So --env=NAME=value is shown as "--env=NAME="
      // plus the masked value.
      shown = MaskCodexArgAfter(
          value.find('=') != std::string::npos ? ArgMemory::kEnv : ArgMemory::kNone, value);
    } else {
      shown = MaskCodexArgValue(value);
    }
    return flag + "=" + shown;
  }
  return MaskCodexArgValue(arg);
}

// Masks a list of arguments; non-text elements stay.
TOMLArray MaskCodexArgs(const TOMLArray& args, bool* changed) {
  // The output has one element for each input element at the same index. MaskCodexCommand depends
  // on this when it compares words by position.
  TOMLArray out;
  out.reserve(args.size());
  ArgMemory memory = ArgMemory::kNone;
  for (const TOMLValue& e : args) {
    const std::string* s = e.AsString();
    if (!s) {
      out.push_back(e);
      // A number or other non-text element breaks the link between a flag and its value, so a flag
      // before it has no effect on what follows.
      memory = ArgMemory::kNone;
      continue;
    }
    std::string shown = MaskCodexArgAfter(memory, *s);
    if (shown != *s) *changed = true;
    out.emplace_back(std::move(shown));
    std::string name;
    // The memory is set from the raw argument, after the argument itself was masked under the old
    // memory. In ["--token", "-H", "x"] the "-H" is masked as the token's value and still makes
    // "x" a header.
    if (InList(HeaderFlags(), *s)) {
      memory = ArgMemory::kHeader;
    } else if (InList(EnvFlags(), *s)) {
      memory = ArgMemory::kEnv;
    } else if (RE2::FullMatch(*s, patterns().flag, &name) && CodexSecretFlag(name)) {
      memory = ArgMemory::kSecret;
    } else {
      memory = ArgMemory::kNone;
    }
  }
  return out;
}

// Decides how one text is shown. The path ends with its key; elements of an array carry the path
// of the array. The first rule that applies wins, from masking the whole value, through URL and
// command handling, to general redaction.
std::string MaskString(const Policy& policy, const TOMLKeyPath& path, const std::string& text,
                       bool container) {
  std::string parent = path.size() >= 2 ? strutil::ToLower(path[path.size() - 2]) : "";
  std::string key = path.empty() ? "" : path.back();
  // In mcp_servers.env_http_headers.command the middle part is a server's name and not the header
  // table, so the exception below must not apply to it.
  bool direct_entry = path.size() == 3 && InList(EntryTables(), strutil::ToLower(path[0]));
  if (parent == "env_http_headers" && !direct_entry && !policy.forced) {
    // These values name environment variables; only a literal credential
    // is a secret here.
    if (CodexCredentialValue(text)) return MaskEnvDisplayValue(text);
    return CodexRedactSecrets(text);
  }
  // The query_params test uses the wider flag rule, so a parameter called just "key" or "auth"
  // counts as secret there, while the same key elsewhere does not.
  bool secret = container || CodexSecretKeyName(key) || CodexCredentialValue(text) ||
                (parent == "query_params" && CodexSecretFlag(key));
  if (secret) return MaskEnvDisplayValue(text);
  if (std::optional<std::string> url = CodexSanitizedURL(path, text)) return *url;
  if (EqualFold(key, "command")) {
    std::string masked = MaskCodexCommand(text);
    if (masked != text) return masked;
  }
  return CodexRedactSecrets(text);
}

// The path is working storage shared by the recursion. Each push is matched by a pop, so it has
// its old content again on return. The changed flag is only set, not cleared, so one change
// anywhere in the tree marks the whole value.
TOMLValue Mask(const Policy& policy, TOMLKeyPath& path, const TOMLValue& value, bool container,
               bool* changed) {
  if (const TOMLTable* t = value.AsTable()) {
    // The container state is inherited: once a table such as env is entered, texts at any depth
    // below it are masked.
    bool inner = container || CodexContainerAt(path);
    TOMLTable out;
    for (const auto& [k, v] : *t) {
      path.push_back(k);
      out.emplace(k, Mask(policy, path, v, inner, changed));
      path.pop_back();
    }
    return TOMLValue(std::move(out));
  }
  if (const TOMLArray* a = value.AsArray()) {
    // Flag pairing applies to a list called args outside containers. Inside a container the
    // elements go through Mask one by one instead, which hides each text without looking for
    // flags.
    if (!container && !path.empty() && EqualFold(path.back(), "args")) {
      return TOMLValue(MaskCodexArgs(*a, changed));
    }
    TOMLArray out;
    out.reserve(a->size());
    for (const TOMLValue& e : *a) out.push_back(Mask(policy, path, e, container, changed));
    return TOMLValue(std::move(out));
  }
  if (const std::string* s = value.AsString()) {
    std::string shown = MaskString(policy, path, *s, container);
    if (shown != *s) *changed = true;
    return TOMLValue(std::move(shown));
  }
  return value;
}

TOMLValue Walk(const Policy& policy, const TOMLKeyPath& path, const TOMLValue& value,
               bool* changed) {
  bool container = policy.forced;
  // Only proper prefixes are tested, since Mask checks the full path itself when the value is a
  // table. For mcp_servers.a.env.X the prefix of three parts makes X a container member. A plain
  // list under env_vars is therefore not a container, while a table there is.
  for (size_t n = 1; !container && n < path.size(); n++) {
    container = CodexContainerAt(TOMLKeyPath(path.begin(), path.begin() + static_cast<long>(n)));
  }
  TOMLKeyPath p = path;
  return Mask(policy, p, value, container, changed);
}

std::string CodexRenderKey(const std::string& key) {
  if (key.empty()) return "\"\"";
  for (char c : key)
    if (!IsTOMLBareKeyChar(c)) return CodexBasicString(key);
  return key;
}

// Renders on a single line. The path must start with the same root key as the paths in
// policy.order, or the lookups miss and the written order of the keys is lost.
std::string Render(const Policy& policy, TOMLKeyPath& path, const TOMLValue& value) {
  switch (value.kind()) {
    case TOMLValue::Kind::kString:
      return CodexBasicString(*value.AsString());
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
        out += Render(policy, path, e);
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
        auto it = policy.order.find(JoinNUL(path));
        path.pop_back();
        // Keys without a recorded position get the largest size_t and so sort last. The stable
        // sort keeps such keys in the order in which the table yields them.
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
        out += CodexRenderKey(*k) + " = " + Render(policy, path, t.at(*k));
        path.pop_back();
      }
      return out + " }";
    }
    // The kinds left over must be dates or times, because the AsDateTime result is dereferenced
    // without a check. A new kind of another sort needs its own case above.
    default:
      return RenderTOMLDateTime(value.kind(), *value.AsDateTime());
  }
}

}  // namespace

std::string CodexRedactSecrets(std::string_view text) {
  return diagnostics::RedactSecretsWithCounts(text).text;
}

// The suffix test must come before the pattern: bearer_token_env_var contains "token" but holds
// the name of an environment variable, which the preview should show.
bool CodexSecretKeyName(std::string_view key) {
  std::string k = strutil::ToLower(key);
  if (k == "env_key" || strutil::HasSuffix(k, "_env_var") || strutil::HasSuffix(k, "_env_vars") ||
      strutil::HasSuffix(k, "_env")) {
    return false;
  }
  return RE2::PartialMatch(k, patterns().secret_key);
}

bool CodexContainerAt(const TOMLKeyPath& path) {
  if (path.empty()) return false;
  // A path of two parts under an entry table names an entry, so mcp_servers.env is a server called
  // "env". Its own mcp_servers.env.env table is still a container.
  if (path.size() == 2 && InList(EntryTables(), strutil::ToLower(path[0]))) return false;
  std::string last = strutil::ToLower(path.back());
  if (last == "env" || last == "headers" || last == "env_vars" || last == "http_headers") {
    return true;
  }
  return last == "set" && path.size() >= 2 &&
         strutil::ToLower(path[path.size() - 2]) == "shell_environment_policy";
}

// The blank after the scheme is required, so "basic-auth" is not a credential. Trimming comes
// first, so leading blanks do not hide one, and a lone "Bearer " does not count.
bool CodexCredentialValue(std::string_view text) {
  std::string t = strutil::ToLower(strutil::TrimSpace(text));
  return strutil::HasPrefix(t, "bearer ") || strutil::HasPrefix(t, "basic ");
}

// Accepts flags, header names and query keys alike by dropping leading dashes and turning the
// others into underscores. "--db-pass" becomes "db_pass" and is secret by its last word "pass";
// "--passenger" matches neither the words nor the pattern.
bool CodexSecretFlag(std::string_view flag) {
  size_t i = 0;
  while (i < flag.size() && flag[i] == '-') i++;
  std::string name = strutil::ToLower(strutil::ReplaceAll(flag.substr(i), "-", "_"));
  if (InList(SecretFlagWords(), name) || CodexSecretKeyName(name)) return true;
  size_t us = name.rfind('_');
  return us != std::string::npos && InList(SecretFlagWords(), name.substr(us + 1));
}

// Treats the command line as a list of words and hides everything from the first masked word to
// the end as one value. Word splitting ignores quotes, so a quoted secret with blanks may cover
// several words. In "srv --token abc -v" the result keeps "srv --token" and masks "abc -v"
// together.
std::string MaskCodexCommand(std::string_view command) {
  std::vector<std::string> words = strutil::Fields(command);
  TOMLArray list;
  for (const std::string& w : words) list.emplace_back(w);
  bool changed = false;
  TOMLArray masked = MaskCodexArgs(list, &changed);
  // Returning the input keeps its original spacing, which splitting and joining would reduce to
  // single blanks.
  if (!changed) return std::string(command);
  size_t first = 0;
  while (first < words.size() && *masked[first].AsString() == words[first]) first++;
  std::vector<std::string> before(words.begin(), words.begin() + static_cast<long>(first));
  std::vector<std::string> after(words.begin() + static_cast<long>(first), words.end());
  std::string tail = MaskEnvDisplayValue(strutil::Join(after, " "));
  if (first == 0) return tail;
  return strutil::Join(before, " ") + " " + tail;
}

// Writes a TOML basic string. Line breaks and other control characters are escaped, so the result
// fits on one line.
std::string CodexBasicString(std::string_view s) {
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

bool CodexSensitiveComment(std::string_view comment) {
  return CodexRedactSecrets(comment) != comment ||
         RE2::PartialMatch(comment, patterns().secret_key);
}

// Runs the policy on a harmless sample text, so a change can only come from the path or the forced
// flag. It answers for a key whose actual value cannot be decoded.
bool CodexPolicyMasksTextAt(const TOMLKeyPath& path, bool forced) {
  Policy policy;
  policy.forced = forced;
  bool changed = false;
  (void)Walk(policy, path, TOMLValue("placeholder"), &changed);
  return changed;
}

MaskedValue MaskCodexValueForced(const TOMLKeyPath& path, std::string_view value_text, bool forced,
                                 bool always_render) {
  // A bare value is not a TOML document, so it is given the key "v". This root key shows up again
  // in the recorded key paths.
  std::string doc = "v = ";
  doc.append(value_text);
  Result<TOMLDecoded> decoded = DecodeCodexTOMLWithKeys(doc);
  // Text that does not decode cannot be judged, so it is replaced whole and reported as changed.
  if (!decoded.ok()) return {"\"********\"", true};
  Policy policy;
  policy.forced = forced;
  // Records the written position of each key path. When a path occurs twice the later index
  // replaces the earlier one.
  for (size_t i = 0; i < decoded->keys.size(); i++) policy.order[JoinNUL(decoded->keys[i])] = i;
  auto it = decoded->root.find("v");
  if (it == decoded->root.end()) return {"\"********\"", true};
  bool changed = false;
  TOMLValue masked = Walk(policy, path, it->second, &changed);
  // An unchanged value goes back exactly as written, with its spacing, quoting and comments. With
  // always_render it is rendered from the decoded value instead, which drops comments inside
  // brackets.
  if (!changed && !always_render) return {std::string(value_text), false};
  // Rendering starts at "v", the root of the recorded positions, while the masking above used the
  // real config path.
  TOMLKeyPath render_path = {"v"};
  return {Render(policy, render_path, masked), true};
}

}  // namespace zv::harnessconfig

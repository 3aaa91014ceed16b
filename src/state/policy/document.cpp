/*
 * Reads and writes the policy document as YAML, with a JSON value as the middle form in both
 * directions. Reading goes from bytes to a YAML tree, to JSON, through the schema check, and then
 * into Document and Rule. Writing sorts a copy, builds JSON, emits block YAML by hand and parses
 * that text again to compare. The key names used by the two directions must stay in step with each
 * other and with the schema. The compiled schema and the marker pattern are shared, built on first
 * use and kept until the process ends. Separate helpers digest an instruction line and test
 * whether a path stays inside the project.
 */
#include "state/policy/document.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/pathx/pathx.h"
#include "base/strutil/unicodecase.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/regular.h"
#include "platform/fsutil/resolve.h"
#include "platform/jsonschema/jsonschema.h"
#include "platform/yamlx/tojson.h"
#include "platform/yamlx/yamlx.h"
#include "state/policy/regex_internal.h"

namespace zv::policy {

namespace internal {

// Matches one leading bullet, number or heading marker, and needs white space after it: "12. Run"
// and "## Run" match, "#tag" does not. The pattern is built once and never freed, so the reference
// stays valid for the life of the process.
const RE2& MarkerPattern() {
  static const RE2* re = new RE2(R"(^\s*(?:[-*+]|\d+[.)]|#{1,6})\s+)");
  return *re;
}

// The pattern is anchored and Replace acts once, so just the outermost marker goes: "- - x"
// becomes "- x".
std::string StripMarker(std::string_view line) {
  std::string s(line);
  RE2::Replace(&s, MarkerPattern(), "");
  return s;
}

}  // namespace internal

namespace {

ZV_DEFINE_SENTINEL(NoDocument, "policy: no policy document")

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A run of white space is remembered as a gap and written as one space when the next visible
// character arrives. Leading space is dropped because the gap needs earlier output, and trailing
// space because nothing follows it: "  a \t b " becomes "a b".
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (IsSpace(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// A missing key and a value that is not an array both give an empty list, and items that are not
// strings are skipped. Callers rely on the schema check to have refused such shapes already.
std::vector<std::string> StringList(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& item : v->as_array())
    if (item.is_string()) out.push_back(item.as_string());
  return out;
}

// Leaving out an empty list loses nothing, since StringList reads a missing key back as an empty
// list.
void SetList(json::Object& o, const char* key, const std::vector<std::string>& items) {
  if (items.empty()) return;
  json::Array a;
  for (const std::string& s : items) a.push_back(json::Value(s));
  o.Set(key, json::Value(std::move(a)));
}

void SetText(json::Object& o, const char* key, const std::string& s) {
  if (!s.empty()) o.Set(key, json::Value(s));
}

// Expects a scalar: whatever is not null, bool or number is read as a string. Numbers keep their
// own text, so no digits change through reformatting.
std::string Scalar(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null:
      return "null";
    case json::Type::Bool:
      return v.as_bool() ? "true" : "false";
    case json::Type::Number:
      return v.number_text();
    default:
      break;
  }
  const std::string& s = v.as_string();
  // An empty string must be quoted, because a key with nothing after it reads back as null in
  // YAML.
  if (!s.empty() && yamlx::IsSafePlain(s)) return s;
  // A JSON string literal is a YAML double-quoted scalar.
  return json::Quote(s, false);
}

bool IsEmptyCollection(const json::Value& v) {
  return (v.is_array() && v.as_array().empty()) || (v.is_object() && v.as_object().empty());
}

// Declared ahead because EmitMember and EmitBlock call each other for nested values.
void EmitBlock(std::string& out, const json::Value& v, size_t indent, bool first_inline);

// One "key: value" member at indent (the first member of a sequence item
// continues the "-   " line, so it gets no indent of its own).
void EmitMember(std::string& out, const std::string& key, const json::Value& v, size_t indent,
                bool inline_start) {
  if (!inline_start) out.append(indent, ' ');
  out += key;
  out += ':';
  if (v.is_array() || v.is_object()) {
    // Block style has no way to show a collection without entries; a bare "key:" would read back
    // as null, so the flow forms are written instead.
    if (IsEmptyCollection(v)) {
      out += v.is_array() ? " []\n" : " {}\n";
      return;
    }
    out += '\n';
    EmitBlock(out, v, indent + 4, false);
    return;
  }
  out += ' ';
  out += Scalar(v);
  out += '\n';
}

// Takes an object or an array and recurses through EmitMember. For a "rules" list at indent 4
// holding one rule, the first key is written as "    -   id: a" and the next as "        kind: b".
// The "-   " lead is four characters wide, which puts the first key in the same column as its
// siblings at indent + 4; changing either width alone would break the mapping.
void EmitBlock(std::string& out, const json::Value& v, size_t indent, bool first_inline) {
  if (v.is_object()) {
    bool first = true;
    for (const auto& [key, value] : v.as_object().members()) {
      EmitMember(out, key, value, indent, first && first_inline);
      first = false;
    }
    return;
  }
  for (const json::Value& item : v.as_array()) {
    out.append(indent, ' ');
    // Empty objects must not enter this branch: EmitBlock would write no member, and the line
    // would be left without its newline.
    if (item.is_object() && !item.as_object().empty()) {
      out += "-   ";
      EmitBlock(out, item, indent + 4, true);
    } else if (IsEmptyCollection(item)) {
      out += item.is_array() ? "- []\n" : "- {}\n";
    } else if (item.is_array()) {
      out += "-\n";
      EmitBlock(out, item, indent + 4, false);
    } else {
      out += "- ";
      out += Scalar(item);
      out += '\n';
    }
  }
}

}  // namespace

std::string BlockYAML(const json::Value& v) {
  std::string out;
  if (v.is_object() && !v.as_object().empty()) EmitBlock(out, v, 0, false);
  else out = Scalar(v) + "\n";
  return out;
}

const Error& ErrNoDocument() { return NoDocument(); }

std::vector<std::string> Document::SourceFiles() const {
  if (!Sources.empty()) return Sources;
  return {"AGENTS.md", "CLAUDE.md"};
}

json::Value SourceToJSON(const Source& s) {
  json::Object o;
  o.Set("origin", json::Value(s.Origin));
  SetText(o, "file", s.File);
  // Zero is the default and stands for no line, so it is left out and reads back as zero.
  if (s.Line != 0) o.Set("line", json::Value(static_cast<long long>(s.Line)));
  SetText(o, "text", s.Text);
  SetText(o, "digest", s.Digest);
  SetText(o, "adopted_from", s.AdoptedFrom);
  return json::Value(std::move(o));
}

// The order of the Set calls is the key order of the written YAML. The id, kind, reason and source
// are written even when empty; the other fields are dropped when empty.
json::Value RuleToJSON(const Rule& r) {
  json::Object o;
  o.Set("id", json::Value(r.ID));
  o.Set("kind", json::Value(r.Kind));
  SetText(o, "action", r.Action);
  o.Set("reason", json::Value(r.Reason));
  o.Set("source", SourceToJSON(r.Source));
  SetList(o, "paths", r.Paths);
  SetList(o, "executables", r.Executables);
  SetText(o, "rewrite_to", r.RewriteTo);
  SetList(o, "when_changed", r.WhenChanged);
  SetList(o, "checks", r.Checks);
  SetList(o, "when_all_changed", r.WhenAllChanged);
  SetList(o, "skip_checks", r.SkipChecks);
  return json::Value(std::move(o));
}

json::Value DocumentToJSON(const Document& d) {
  json::Object o;
  o.Set("schema_version", json::Value(static_cast<long long>(d.SchemaVersion)));
  SetList(o, "sources", d.Sources);
  if (!d.Rules.empty()) {
    json::Array rules;
    for (const Rule& r : d.Rules) rules.push_back(RuleToJSON(r));
    o.Set("rules", json::Value(std::move(rules)));
  }
  return json::Value(std::move(o));
}

// Checks little itself, because the value is expected to have passed the schema. An absent source
// leaves the defaults in place, and an absent line stays 0.
Result<Rule> RuleFromJSON(const json::Value& v) {
  if (!v.is_object()) return Errorf("rule is {}, not a mapping", json::TypeName(v));
  Rule r;
  r.ID = v.GetString("id");
  r.Kind = v.GetString("kind");
  r.Action = v.GetString("action");
  r.Reason = v.GetString("reason");
  if (const json::Value* s = v.Get("source"); s != nullptr && s->is_object()) {
    r.Source.Origin = s->GetString("origin");
    r.Source.File = s->GetString("file");
    if (const json::Value* line = s->Get("line"); line != nullptr) {
      int64_t n = 0;
      if (!line->GetInt64(&n)) return Errorf("rule {}: source.line is not an integer", r.ID);
      r.Source.Line = n;
    }
    r.Source.Text = s->GetString("text");
    r.Source.Digest = s->GetString("digest");
    r.Source.AdoptedFrom = s->GetString("adopted_from");
  }
  r.Paths = StringList(v.Get("paths"));
  r.Executables = StringList(v.Get("executables"));
  r.RewriteTo = v.GetString("rewrite_to");
  r.WhenChanged = StringList(v.Get("when_changed"));
  r.Checks = StringList(v.Get("checks"));
  r.WhenAllChanged = StringList(v.Get("when_all_changed"));
  r.SkipChecks = StringList(v.Get("skip_checks"));
  return r;
}

// The schema stays owned by a static that is never freed, so callers may keep the pointer but must
// not delete it.
Result<const jsonschema::Schema*> Resolved() {
  struct Compiled {
    std::unique_ptr<jsonschema::Schema> Schema;
    Error Err;
  };
  // Static initialization runs this once even with several threads calling. A failure is stored
  // too, so later calls return the same error without trying again.
  static const Compiled* compiled = [] {
    auto* c = new Compiled;
    auto text = json::Decode(SchemaText());
    if (!text.ok()) {
      c->Err = Errorf("policy: parse embedded schema: {}", text.error());
      return c;
    }
    auto s = jsonschema::Schema::Compile(text.value());
    if (!s.ok()) {
      c->Err = Errorf("policy: resolve embedded schema: {}", s.error());
      return c;
    }
    c->Schema = std::make_unique<jsonschema::Schema>(std::move(s).value());
    return c;
  }();
  if (compiled->Err) return compiled->Err;
  return static_cast<const jsonschema::Schema*>(compiled->Schema.get());
}

Result<Document> LoadDocument(const std::string& path) {
  auto data = fsutil::ReadRegularNoFollow(path, kMaxDocumentFile);
  if (!data.ok()) {
    // A missing file gets the sentinel so that callers can tell a project without a policy from
    // one whose policy cannot be read. Other read failures keep their cause in the message.
    if (fsutil::ErrnoOf(data.error()) == ENOENT) return NoDocument();
    return Errorf("policy: read {}: {}", path, data.error());
  }
  return ParseDocument(data.value(), path);
}

// Refuses the document at the first stage that fails: syntax, emptiness, shape, schema, field
// types, then repeated ids. The shape tests come before the schema so that common mistakes get a
// plain message.
Result<Document> ParseDocument(std::string_view data, const std::string& name) {
  auto parsed = yamlx::Parse(data);
  if (!parsed.ok()) return Errorf("policy: parse {}: {}", name, parsed.error());
  const std::optional<yamlx::Node>& root = parsed.value().root;
  // A file holding nothing but comments has no content either and is reported as empty, not as a
  // schema mismatch.
  if (!root || root->IsNull()) {
    return Errorf("policy: {} is empty; a policy document declares at least schema_version", name);
  }
  if (!root->IsMapping()) {
    return Errorf("policy: parse {}: the document is a {}, not a mapping", name,
                  root->IsSequence() ? "sequence" : "scalar");
  }
  if (root->empty()) {
    return Errorf("policy: {} is empty; a policy document declares at least schema_version", name);
  }
  auto value = yamlx::ToJSON(*root);
  if (!value.ok()) {
    return Errorf("policy: read {}: {}", name,
                  Errorf("encode document for validation: {}", value.error()));
  }
  ZV_ASSIGN_OR_RETURN(const jsonschema::Schema* schema, Resolved());
  // The whole value is checked before any field is read, so the lenient readers below do not
  // silently drop a malformed entry.
  if (Error bad = schema->Check(value.value())) {
    return Errorf("policy: {} does not match the v{} schema: {}", name, kSchemaVersion,
                  CollapseSpace(bad.Message()));
  }
  Document doc;
  int64_t version = 0;
  if (const json::Value* v = value->Get("schema_version"); v == nullptr || !v->GetInt64(&version)) {
    return Errorf("policy: decode {}: schema_version is not an integer", name);
  }
  doc.SchemaVersion = version;
  doc.Sources = StringList(value->Get("sources"));
  if (const json::Value* rules = value->Get("rules"); rules != nullptr && rules->is_array()) {
    for (const json::Value& r : rules->as_array()) {
      auto rule = RuleFromJSON(r);
      if (!rule.ok()) return Errorf("policy: decode {}: {}", name, rule.error());
      doc.Rules.push_back(std::move(rule).value());
    }
  }
  // Counts ids instead of stopping at the first repeat, so one message names them all. The map is
  // ordered, so ids b, a, b, a, a are reported as "a, b".
  std::map<std::string, int> seen;
  for (const Rule& r : doc.Rules) ++seen[r.ID];
  std::string repeated;
  for (const auto& [id, count] : seen) {
    if (count < 2) continue;
    if (!repeated.empty()) repeated += ", ";
    repeated += id;
  }
  if (!repeated.empty()) {
    return Errorf("policy: {} declares these rule ids more than once: {}", name, repeated);
  }
  return doc;
}

// Sorts a copy, so the caller's document keeps its order. Output depends on the rules and not on
// the order they were added in, as long as their ids are distinct.
Result<std::string> Marshal(const Document& doc) {
  Document sorted = doc;
  std::stable_sort(sorted.Rules.begin(), sorted.Rules.end(),
                   [](const Rule& a, const Rule& b) { return a.ID < b.ID; });
  json::Value want = DocumentToJSON(sorted);
  std::string body = BlockYAML(want);
  // The writer is hand-made for this one shape; reading its output back
  // proves the bytes mean the document before anyone writes them.
  auto back = yamlx::Parse(body);
  if (!back.ok()) return Errorf("policy: encode document: {}", back.error());
  if (!back.value().root) return Errorf("policy: encode document: the output reads back empty");
  auto got = yamlx::ToJSON(*back.value().root);
  if (!got.ok()) return Errorf("policy: encode document: {}", got.error());
  // Catches text that parses well but means something else, such as a string that comes back as a
  // number. The header added below consists of YAML comments, so it does not affect this result.
  if (got.value() != want) {
    return Errorf("policy: encode document: the output reads back as a different document");
  }
  // The header names what a user of the project can reach: the schema and
  // the reference are the program's, not files the project holds.
  return "# Zolvane agent policy. Schema: run `zv policy schema`\n"
         "# Reference: zv policy --help\n" +
         body;
}

// Makes the digest ignore layout and case: "- Never  edit X" and "## never edit x" both hash
// "never edit x". Changing any of these steps would change digests that documents already store.
std::string DigestSpan(std::string_view text) {
  std::string stripped = internal::StripMarker(text);
  std::string collapsed = CollapseSpace(stripped);
  std::string lower = strutil::ToLowerUnicode(collapsed);
  return "sha256:" + digest::Sha256Hex(lower);
}

namespace {

bool UnderOrSame(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  // The slash at the end keeps siblings apart: "/a/bc" is not under "/a/b". A dir of "/" already
  // ends in one and is not given a second.
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Every early return leaves Inside false, so a path that cannot be judged counts as outside. Path
// is still filled in then, unless dir itself could not be made absolute.
ProjectPathResult ProjectPath(const std::string& dir, std::string_view rel) {
  ProjectPathResult out;
  auto abs_dir = pathx::Abs(dir);
  if (!abs_dir.ok()) return out;
  std::string rel_text(rel);
  std::string joined = pathx::IsAbs(rel_text) ? pathx::Clean(rel_text)
                                              : pathx::Clean(abs_dir.value() + "/" + rel_text);
  out.Path = joined;
  if (!UnderOrSame(joined, abs_dir.value())) return out;
  // The project folder is resolved as well, because it may itself be reached through a link;
  // comparing a resolved path with an unresolved folder would then fail.
  auto real_dir = fsutil::Realpath(abs_dir.value());
  if (!real_dir.ok()) return out;
  // A name that does not exist yet is judged by its deepest existing
  // folder: a link on the way out of the project is refused even when the
  // file at its end is still to be made.
  std::string probe = joined;
  // With project "/p" and a missing "new/x.txt", the probes are "/p/new/x.txt", "/p/new" and "/p",
  // and the first that resolves decides.
  while (true) {
    auto real = fsutil::Realpath(probe);
    if (real.ok()) {
      out.Inside = UnderOrSame(real.value(), real_dir.value());
      return out;
    }
    int code = fsutil::ErrnoOf(real.error());
    // Just a missing name or a file in place of a folder lets the climb go on. Another error, such
    // as denied access, ends it with Inside false.
    if (code != ENOENT && code != ENOTDIR) return out;
    // The joined path lies under the project folder, so the climb must reach this point and the
    // loop ends without looking above the project.
    if (probe == abs_dir.value()) return out;
    probe = pathx::Dir(probe);
  }
}

}  // namespace zv::policy

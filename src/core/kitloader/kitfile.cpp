// kit.yaml: the YAML reader's node tree, checked against the structural
// limits, then decoded strictly into the document record.
#include <cctype>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "core/kitloader/internal.h"
#include "core/kitsource/kitsource.h"
#include "platform/yamlx/yamlx.h"

namespace zv::kitloader {
namespace {

// The text form of the list that ExportKinds in loader.cpp holds. IsExportKind decides by that
// list and this one only fills the message, so a change to one must be made in the other.
const char* const kAllowedKinds =
    "agents, skills, commands, hooks, rules, output-styles, scripts, schemas, statusline, "
    "mcp_servers";

// Finds "yaml: line N" followed by ":" or ", column C:"; on a match, the line
// and the offset of the text after the colon.
bool MatchLinePrefix(std::string_view msg, int* line, size_t* rest) {
  static constexpr std::string_view kPre = "yaml: line ";
  // Each occurrence of the prefix is tried in turn, as one that lacks a number or the expected
  // text after it may stand before one that fits.
  for (size_t at = msg.find(kPre); at != std::string_view::npos; at = msg.find(kPre, at + 1)) {
    size_t p = at + kPre.size();
    size_t digits = p;
    while (p < msg.size() && std::isdigit(static_cast<unsigned char>(msg[p]))) ++p;
    // Nine digits at most keep the number below 2147483647, so std::stoi cannot throw on a long
    // run of digits.
    if (p == digits || p - digits > 9) continue;
    int n = std::stoi(std::string(msg.substr(digits, p - digits)));
    if (p < msg.size() && msg[p] == ':') {
      *line = n;
      *rest = p + 1;
      return true;
    }
    static constexpr std::string_view kCol = ", column ";
    if (msg.substr(p, kCol.size()) == kCol) {
      size_t q = p + kCol.size();
      size_t cd = q;
      while (q < msg.size() && std::isdigit(static_cast<unsigned char>(msg[q]))) ++q;
      if (q > cd && q < msg.size() && msg[q] == ':') {
        *line = n;
        *rest = q + 1;
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// The reader's error with its line made part of the document's message:
// "kitloader: <path>: line N: <problem>", or the whole message behind the
// path when it names no line that way.
Error WrapYAMLErr(const Error& err, const std::string& path) {
  int line = 0;
  size_t rest = 0;
  const std::string& msg = err.Message();
  if (MatchLinePrefix(msg, &line, &rest))
    return Error::Wrapping(fmt::format("kitloader: {}: line {}: {}", path, line,
                                       strutil::TrimSpace(std::string_view(msg).substr(rest))),
                           {err});
  return Errorf("kitloader: {}: {}", path, err);
}

namespace {

// ---------------------------------------------------------------------------
// Structural checks

struct Walker {
  // Nodes met so far over the whole tree. ParseRaw starts it at 1 for the document node, which
  // leaves room for 9999 others.
  int count = 0;
  Error err;

  // depth is the node's own depth; the document node has depth 0.
  bool Visit(const yamlx::Node& n, int depth) {
    // Tested before going down, so the walk's own recursion is bounded as well. The root node has
    // depth 1, so 32 nested levels pass and a node on the 33rd is refused.
    if (depth > kMaxYAMLDepth) {
      err = Error::New(fmt::format("YAML tree exceeds max depth {}", kMaxYAMLDepth));
      return false;
    }
    if (++count > kMaxYAMLNodes) {
      err = Error::New(fmt::format("YAML tree exceeds max node count {}", kMaxYAMLNodes));
      return false;
    }
    // A key and its value each count as a node one level below the map. The document {a: 1}
    // therefore counts 4: document, map, key and value.
    if (n.IsMapping()) {
      for (const yamlx::Pair& p : n.pairs())
        if (!Visit(p.key, depth + 1) || !Visit(p.value, depth + 1)) return false;
    } else if (n.IsSequence()) {
      for (const yamlx::Node& item : n.items())
        if (!Visit(item, depth + 1)) return false;
    }
    return true;
  }
};

// The line where "&anchor" is written: the reader places a block
// collection at its first entry, while its anchor may stand on the line of
// the key above it. The nearest definition at or above the node's line.
int AnchorLine(std::string_view text, const yamlx::Node& n) {
  // starts[k] is the offset of line k + 1. Collecting stops at the node's own line, as an anchor
  // cannot stand below the node it belongs to.
  std::vector<size_t> starts = {0};
  for (size_t i = 0; i < text.size() && static_cast<int>(starts.size()) < n.line(); ++i)
    if (text[i] == '\n') starts.push_back(i + 1);
  std::string token = "&" + n.anchor();
  // Goes upward from the node's line, so when the same anchor name is defined several times the
  // nearest one is reported.
  for (int l = static_cast<int>(starts.size()); l >= 1; --l) {
    size_t b = starts[static_cast<size_t>(l - 1)];
    size_t e = text.find('\n', b);
    std::string_view line = text.substr(b, e == std::string_view::npos ? e : e - b);
    for (size_t at = line.find(token); at != std::string_view::npos;
         at = line.find(token, at + 1)) {
      // The name must end here, or a search for "&a" would stop at "&ab". The carriage return is
      // among the ending characters for lines that close with "\r\n".
      size_t after = at + token.size();
      if (after == line.size() ||
          std::string_view(" \t\r,]}").find(line[after]) != std::string_view::npos)
        return l;
    }
  }
  // When the token is not found in the text, the node's own line is the best answer left.
  return n.line();
}

// Goes depth first with each key before its value, and the first alias or anchor met ends the
// search. It has no depth limit of its own and relies on Walker having passed the tree.
Error RejectAnchorsAliasesNode(std::string_view text, const yamlx::Node& n) {
  if (n.IsAlias())
    return Error::New(fmt::format("YAML aliases are not permitted (line {})", n.line()));
  if (!n.anchor().empty())
    return Error::New(fmt::format("YAML anchors are not permitted (line {})", AnchorLine(text, n)));
  if (n.IsMapping()) {
    for (const yamlx::Pair& p : n.pairs()) {
      if (Error e = RejectAnchorsAliasesNode(text, p.key)) return e;
      if (Error e = RejectAnchorsAliasesNode(text, p.value)) return e;
    }
  } else if (n.IsSequence()) {
    for (const yamlx::Node& item : n.items())
      if (Error e = RejectAnchorsAliasesNode(text, item)) return e;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Strict decoding

Value ScalarValue(const yamlx::Node& n) {
  if (n.IsNull()) return Value();
  if (n.IsBool()) return Value::Bool(*n.AsBool());
  if (n.IsInt()) {
    // An integer that AsInt cannot give is tried as a float and then kept as its text, so the
    // value is not lost.
    if (auto i = n.AsInt()) return Value::Int(*i);
    if (auto f = n.AsFloat()) return Value::Float(*f);
    return Value::String(n.text());
  }
  if (n.IsFloat()) {
    if (auto f = n.AsFloat()) return Value::Float(*f);
  }
  return Value::String(n.text());
}

const char* KindName(const yamlx::Node& n) {
  if (n.IsMapping()) return "a map";
  if (n.IsSequence()) return "a list";
  return "a scalar";
}

struct Decoder {
  // Problems are collected and decoding goes on, so one message can list all of them. The values
  // returned after a problem are only fillers: DecodeStrict fails as soon as this list is not
  // empty.
  std::vector<std::string> problems;

  void Problem(const yamlx::Node& at, std::string what) {
    problems.push_back(fmt::format("line {}: {}", at.line(), what));
  }

  Value Convert(const yamlx::Node& n) {
    if (n.IsMapping()) {
      Value::Map m;
      for (const yamlx::Pair& p : n.pairs()) {
        if (!p.key.IsScalar()) {
          Problem(p.key, "a map key must be text, not " + std::string(KindName(p.key)));
          continue;
        }
        // Keys are kept as text, so the keys 1 and "1" fall together, and the later value replaces
        // the earlier one.
        m.insert_or_assign(p.key.text(), Convert(p.value));
      }
      return Value::MakeMap(std::move(m));
    }
    if (n.IsSequence()) {
      Value::List l;
      l.reserve(n.items().size());
      for (const yamlx::Node& item : n.items()) l.push_back(Convert(item));
      return Value::MakeList(std::move(l));
    }
    return ScalarValue(n);
  }

  // A text field: any scalar gives its text, null gives none.
  std::optional<std::string> Text(const std::string& field, const yamlx::Node& n) {
    if (n.IsScalar()) {
      if (n.IsNull()) return std::nullopt;
      // The text as written, not the typed value: a version of 1.10 stays "1.10", where
      // ScalarValue would make it the number 1.1.
      return n.text();
    }
    Problem(n, fmt::format("field {} must be text, not {}", strutil::Quote(field), KindName(n)));
    return std::nullopt;
  }

  ExportMap Kinds(const std::string& field, const yamlx::Node& n) {
    // A section written with nothing after its colon counts as an empty map, the same as a section
    // left out.
    if (n.IsScalar() && n.IsNull()) return {};
    if (!n.IsMapping()) {
      Problem(n, fmt::format("field {} must be a map, not {}", strutil::Quote(field), KindName(n)));
      return {};
    }
    Value v = Convert(n);
    return v.as_map();
  }
};

Error DecodeStrict(const yamlx::Node& root, rawKit* out) {
  Decoder d;
  // A null document is no error here. It leaves every field empty, and ParseRaw then reports the
  // missing name.
  if (root.IsScalar() && root.IsNull()) return {};
  if (!root.IsMapping()) {
    d.Problem(root, fmt::format("a kit document must be a map, not {}", KindName(root)));
  } else {
    for (const yamlx::Pair& p : root.pairs()) {
      const std::string& key = p.key.text();
      // This test comes before the name comparisons, so a map or list used as a key is reported
      // for its shape and not as an unknown field.
      if (!p.key.IsScalar()) {
        d.Problem(p.key, "a key must be text, not " + std::string(KindName(p.key)));
      } else if (key == "name") {
        out->Name = d.Text(key, p.value).value_or("");
      } else if (key == "version") {
        out->Version = d.Text(key, p.value).value_or("");
      } else if (key == "description") {
        out->Desc = d.Text(key, p.value).value_or("");
      } else if (key == "extends") {
        // Keeps the optional as it is, since rawKit tells an absent parent from an empty one;
        // IsRoot treats both as a root kit.
        out->Extends = d.Text(key, p.value);
      } else if (key == "exports") {
        out->Exports = d.Kinds(key, p.value);
      } else if (key == "overrides") {
        out->Overrides = d.Kinds(key, p.value);
      } else if (key == "appends") {
        out->Appends = d.Kinds(key, p.value);
      } else if (key == "merges") {
        out->Merges = d.Kinds(key, p.value);
      } else if (key == "sha256") {
        out->SHA256 = d.Text(key, p.value).value_or("");
      } else {
        d.Problem(p.key, fmt::format("field {} is not allowed", strutil::Quote(key)));
      }
    }
  }
  if (d.problems.empty()) return {};
  // One heading line, then one indented line for each problem in the order found.
  std::string msg = "unmarshal errors:";
  for (const std::string& p : d.problems) msg += "\n  " + p;
  return Error::New(std::move(msg));
}

// The first document of data. The reader refuses a text with several
// documents; only the first one counts in a kit.yaml, so the text is cut
// where the second one starts and read again.
Result<yamlx::Document> ParseFirstDocument(std::string_view data) {
  // The kit's text is read into the kit's own values and never written
  // back from this tree.
  const yamlx::ParseOptions opts{.read_only = true};
  auto doc = yamlx::Parse(data, opts);
  if (doc.ok()) return doc;
  const std::string& msg = doc.error().Message();
  int line = 0;
  size_t rest = 0;
  if (!strutil::Contains(msg, "more than one document") || !MatchLinePrefix(msg, &line, &rest) ||
      line < 2)
    return doc;
  // Line breaks as the reader counts them: "\n", "\r\n" and a lone "\r".
  size_t pos = 0;
  for (int l = 1; l < line && pos < data.size(); ++pos) {
    if (data[pos] == '\n' || data[pos] == '\r') {
      if (data[pos] == '\r' && pos + 1 < data.size() && data[pos + 1] == '\n') ++pos;
      ++l;
    }
  }
  return yamlx::Parse(data.substr(0, pos), opts);
}

}  // namespace

// Checks the shape only: whether the named file exists or holds the right object is not looked at
// here. Entry numbers in the messages count from 0.
Error ValidateMCPServersExport(const Value& v) {
  // A kind written without a value is accepted, as is an empty list, which has no entries to
  // check.
  if (v.is_null()) return {};
  if (!v.is_list()) return Error::New("must be a list of {name, path} entries");
  const Value::List& entries = v.as_list();
  for (size_t i = 0; i < entries.size(); ++i) {
    const Value& e = entries[i];
    if (!e.is_map())
      return Error::New(fmt::format("entry {} must be a map with \"name\" and \"path\"", i));
    // Unknown fields are looked for before the required ones, so a server definition written
    // inline gets the advice to move it to a file and not a complaint about a missing path.
    for (const auto& [k, unused] : e.as_map()) {
      (void)unused;
      if (k != "name" && k != "path")
        return Error::New(fmt::format(
            "entry {}: field {} is not allowed; move the server definition into a JSON file with "
            "an \"mcpServers\" object and reference it with \"path\"",
            i, strutil::Quote(k)));
    }
    // A member that is missing, not text or only blanks gives the empty text, so one test for each
    // field covers all three cases.
    auto text = [&](const char* key) -> std::string {
      const Value* m = e.Get(key);
      if (m == nullptr || !m->is_string()) return {};
      return std::string(strutil::TrimSpace(m->as_string()));
    };
    // The name is settled first because the message about the path quotes it.
    std::string name = text("name");
    if (name.empty()) return Error::New(fmt::format("entry {}: \"name\" is required", i));
    std::string path = text("path");
    // A trailing slash names a directory, so "servers/" is refused while "servers/main.json"
    // passes.
    if (path.empty() || strutil::HasSuffix(path, "/"))
      return Error::New(fmt::format(
          "entry {} ({}): \"path\" must name a JSON file holding an \"mcpServers\" object", i,
          name));
  }
  return {};
}

Result<rawKit> ParseRaw(std::string_view data, const std::string& path) {
  // The size is tested before the reader sees the text, so the cost of building a tree is bounded.
  // Exactly 1048576 bytes are accepted.
  if (data.size() > kMaxKitYAMLBytes)
    return Error::New(fmt::format("kitloader: {} exceeds 1 MiB limit", path));
  auto doc = ParseFirstDocument(data);
  if (!doc.ok()) {
    // The reader stops at a nesting far beyond the tree limit; that is the
    // tree limit's refusal.
    if (strutil::Contains(doc.error().Message(), "nesting is too deep"))
      return Error::New(
          fmt::format("kitloader: {}: YAML tree exceeds max depth {}", path, kMaxYAMLDepth));
    return WrapYAMLErr(doc.error(), path);
  }
  if (doc->root) {
    Walker w;
    // The document node itself is the first node, at depth 0.
    w.count = 1;
    // The walk has to come first: the anchor search and the decoder both recurse through the tree,
    // and this keeps them within 32 levels.
    if (!w.Visit(*doc->root, 1)) return Errorf("kitloader: {}: {}", path, w.err);
    // The whole text is passed even when only its first document was read. That does no harm to
    // the line found, as AnchorLine looks no further down than the node's line.
    if (Error e = RejectAnchorsAliasesNode(data, *doc->root))
      return Errorf("kitloader: {}: {}", path, e);
  }
  rawKit raw;
  raw.kitPath = path;
  // Text that gives no node at all, as opposed to a null document, ends here.
  if (!doc->root) return Error::New(fmt::format("kitloader: {}: EOF", path));
  if (Error e = DecodeStrict(*doc->root, &raw)) return Errorf("kitloader: {}: {}", path, e);

  // The decoder turns an absent field and a null one into empty text, so name: "" and a missing
  // name give the same message. The first empty field in this order is the one reported.
  const std::pair<const char*, const std::string*> required[] = {
      {"name", &raw.Name}, {"version", &raw.Version}, {"description", &raw.Desc}};
  for (const auto& [field, value] : required)
    if (value->empty())
      return Error::New(
          fmt::format("kitloader: {}: required field {} is missing", path, strutil::Quote(field)));
  if (!kitsource::IsValidKitID(raw.Name))
    return Error::New(fmt::format("kitloader: {}: field \"name\" must match ^[a-z0-9-]+$: got {}",
                                  path, strutil::Quote(raw.Name)));

  // The section names serve the messages as well as the two loops below.
  const std::pair<const char*, const ExportMap*> sections[] = {{"exports", &raw.Exports},
                                                               {"overrides", &raw.Overrides},
                                                               {"appends", &raw.Appends},
                                                               {"merges", &raw.Merges}};
  for (const auto& [section, m] : sections) {
    // Only the exports section is named in the singular, giving "unknown export key" but "unknown
    // overrides key".
    std::string_view what = section == std::string_view("exports") ? "export" : section;
    for (const auto& [kind, unused] : *m) {
      (void)unused;
      if (!IsExportKind(kind))
        return Error::New(fmt::format("kitloader: {}: unknown {} key {} (allowed: {})", path, what,
                                      strutil::Quote(kind), kAllowedKinds));
    }
  }
  // A loop of its own, so that an unknown kind in any section is reported before a badly shaped
  // mcp_servers value.
  for (const auto& [section, m] : sections) {
    auto it = m->find("mcp_servers");
    if (it == m->end()) continue;
    if (Error e = ValidateMCPServersExport(it->second))
      return Errorf("kitloader: {}: {}.mcp_servers: {}", path, section, e);
  }
  // The test is for content, so a child with an empty or null exports section still passes.
  // Resolve takes exports from the root document alone, and without this refusal a child's exports
  // would be dropped silently.
  if (!raw.IsRoot() && !raw.Exports.empty())
    return Error::New(fmt::format(
        "kitloader: {}: child kit (extends={}) must not declare top-level \"exports:\" - use "
        "\"overrides:\" instead",
        path, strutil::Quote(*raw.Extends)));
  return raw;
}

}  // namespace zv::kitloader

/*
 * Parses hook manifests into shared documents, finds the local files their commands point to, and
 * merges several documents into one. Parse validates the JSON, then descends from document to
 * group to handler, keeping raw texts beside the decoded fields and stopping at the first error.
 * The command and arguments of a command handler go through LocalReference, and
 * Document::References later collects the results. Merge works on the raw texts, so members this
 * code does not decode survive, and sends its output through Parse again.
 */
#include "adapters/hookrefs/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "adapters/hookrefs/rawjson.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::hookrefs {

using strutil::Quote;

namespace {

constexpr std::string_view kParsePrefix = "parse hook manifest: ";

Error ParseError(const std::string& msg) { return Error::New(std::string(kParsePrefix) + msg); }

// There is no case for '{' because Parse rules objects out before it calls this. The text has been
// validated by then, so whatever the other cases leave is a number.
const char* KindName(char k) {
  switch (k) {
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Last occurrence of a member name wins, as decoders into maps do.
std::map<std::string, std::string_view> MemberMap(std::string_view object) {
  // The values are views, so the map is usable only while the text behind object lives.
  std::map<std::string, std::string_view> m;
  for (auto& [k, v] : rawjson::Members(object)) m[k] = v;
  return m;
}

// The members of an object text, for lookups by name; the last occurrence
// of a name is the one found, as in MemberMap.
class Members {
 public:
  explicit Members(std::string_view object) : members_(rawjson::Members(object)) {}
  const std::string_view* Find(std::string_view name) const {
    // Searching from the back meets the last duplicate first: in {"a":1,"a":2} a lookup of "a"
    // finds 2.
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
      if (it->first == name) return &it->second;
    return nullptr;
  }

 private:
  std::vector<std::pair<std::string, std::string_view>> members_;
};

// A member text that is a JSON string: decoded into out.
bool StringMember(std::string_view text, std::string* out) {
  std::string_view t = strutil::TrimSpace(text);
  if (t.empty() || t.front() != '"') return false;
  // PlainString is tried first, and a string it declines goes through the full JSON decoder.
  if (rawjson::PlainString(t, out)) return true;
  auto v = json::Decode(t);
  if (!v.ok() || !v->is_string()) return false;
  *out = v->as_string();
  return true;
}

// The characters that end an unquoted word. ShellWordTail deals with single and double quotes
// before it asks, so of the three quote marks only the backtick ends a word there.
bool IsPathStop(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '"':
    case '\'':
    case '`':
    case ';':
    case '|':
    case '&':
    case '<':
    case '>':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

enum class Quoting { kNone, kSingle, kDouble };

// The quoting in force at position at of a command line, read as the shell
// reads it: single quotes take everything literally up to the next one,
// double quotes up to the next unescaped one, and an unquoted backslash
// takes the next character literally.
Quoting QuotingAt(std::string_view text, size_t at) {
  Quoting q = Quoting::kNone;
  // The character at position at is not read itself. For sh "x" and at 4, the quote at 3 has
  // already opened, so the answer is kDouble.
  for (size_t i = 0; i < at; i++) {
    const char c = text[i];
    switch (q) {
      case Quoting::kNone:
        if (c == '\\')
          i++;
        else if (c == '\'')
          q = Quoting::kSingle;
        else if (c == '"')
          q = Quoting::kDouble;
        break;
      case Quoting::kSingle:
        if (c == '\'') q = Quoting::kNone;
        break;
      case Quoting::kDouble:
        if (c == '\\')
          i++;
        else if (c == '"')
          q = Quoting::kNone;
        break;
    }
  }
  return q;
}

// What the shell makes of the word of text that goes on at from, the
// quoting at word_start being the word's own: quotes and escapes taken out,
// up to the first unquoted blank or shell character. A script's folder may
// hold a blank when the command quotes or escapes it, as a user's shell
// command would.
std::string ShellWordTail(std::string_view text, size_t word_start, size_t from) {
  // The state at word_start is carried over to from without reading what lies between, which in
  // LocalReference is the token itself.
  Quoting q = QuotingAt(text, word_start);
  std::string out;
  // Quotes open and close without ending the word. With the token unquoted, the rest /'a b'/c d
  // gives /a b/c: the blank inside the quotes is kept, and the one before d stops the loop.
  for (size_t i = from; i < text.size(); i++) {
    const char c = text[i];
    if (q == Quoting::kSingle) {
      if (c == '\'')
        q = Quoting::kNone;
      else
        out.push_back(c);
      continue;
    }
    if (q == Quoting::kDouble) {
      if (c == '"') {
        q = Quoting::kNone;
      } else if (c == '`') {
        // The shell still runs backticks inside double quotes, so the path cannot be read past
        // one.
        break;
      } else if (c == '\\' && i + 1 < text.size() &&
                 std::string_view("$`\"\\\n").find(text[i + 1]) != std::string_view::npos) {
        // Within double quotes a backslash escapes only the listed characters. Before others it is
        // kept by the branch below, so \q stays \q while \" gives a bare quote.
        out.push_back(text[++i]);
      } else {
        out.push_back(c);
      }
      continue;
    }
    if (c == '\'') {
      q = Quoting::kSingle;
    } else if (c == '"') {
      q = Quoting::kDouble;
    } else if (c == '\\' && i + 1 < text.size()) {
      out.push_back(text[++i]);
    } else if (IsPathStop(c)) {
      break;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// An argument is handed to the program as one word: the path is all of it
// after the token, less the quotes that close the variable's own.
std::string ArgumentTail(std::string_view rest) {
  while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
  // Blanks and shell characters stay, unlike in ShellWordTail: /hooks/a b.sh comes back whole.
  return std::string(rest);
}

}  // namespace

// Builds documents; the only code that fills their private members.
struct DocumentBuilder {
  // Fills out from one handler object and records the local paths that its command and arguments
  // name. On an error out may be half filled; ParseGroup then returns without storing it.
  static Status ParseHandler(const std::string& event, int g, int h, std::string_view text,
                             Handler* out) {
    if (rawjson::Kind(text) != '{')
      return ParseError(
          fmt::format("event {} group {} handler {} must be an object", Quote(event), g, h));
    out->raw_ = std::string(text);
    const Members members(text);
    // A lambda, so that the text is formatted only when an error needs it.
    auto prefix = [&] { return fmt::format("event {} group {} handler {} ", Quote(event), g, h); };
    const std::string_view* type = members.Find("type");
    if (type == nullptr || !StringMember(*type, &out->Type) ||
        strutil::TrimSpace(out->Type).empty())
      return ParseError(prefix() + "type must be a non-empty string");
    // Handlers of other types pass on the type check alone. Command, Args and the references stay
    // empty, and the raw text still carries their members.
    if (out->Type != "command") return {};
    const std::string_view* cmd = members.Find("command");
    if (cmd == nullptr || !StringMember(*cmd, &out->Command))
      return ParseError(prefix() + "command must be a string");
    if (const std::string_view* args = members.Find("args")) {
      if (rawjson::Kind(*args) != '[')
        return ParseError(prefix() + "args must be an array of strings");
      int i = 0;
      for (std::string_view el : rawjson::Elements(*args)) {
        std::string arg;
        if (!StringMember(el, &arg))
          return ParseError(prefix() + fmt::format("args[{}] must be a string", i));
        out->Args.push_back(std::move(arg));
        i++;
      }
    }
    // With "args" the command is one program path, not a shell line: a
    // blank in it belongs to the path.
    const bool command_is_program = !out->Args.empty();
    auto scan = [&](const std::string& value, const std::string& label) -> Status {
      // Arguments are read as one word, the command only when it has arguments beside it. For the
      // token followed by /hooks/my tool.sh, that gives hooks/my tool.sh; read as a shell line it
      // would end at the blank, as hooks/my.
      auto ref = LocalReference(value, label != "command" || command_is_program);
      if (!ref.ok()) return Errorf("{}{}{}: {}", kParsePrefix, prefix(), label, ref.error());
      // An empty result is no error: the value holds no token or points below scripts/, and
      // nothing is recorded.
      if (!ref->empty()) out->references_.push_back(Reference{*ref, event, g, h, label});
      return {};
    };
    ZV_TRY_STATUS(scan(out->Command, "command"));
    for (size_t i = 0; i < out->Args.size(); i++)
      ZV_TRY_STATUS(scan(out->Args[i], fmt::format("args[{}]", i)));
    return {};
  }

  static Status ParseGroup(const std::string& event, int g, std::string_view text, Group* out) {
    if (rawjson::Kind(text) != '{')
      return ParseError(fmt::format("event {} group {} must be an object", Quote(event), g));
    out->raw_ = std::string(text);
    const Members members(text);
    // An absent matcher and an empty one both leave Matcher empty, so Merge compares their
    // handlers under the same key.
    if (const std::string_view* m = members.Find("matcher")) {
      if (!StringMember(*m, &out->Matcher))
        return ParseError(
            fmt::format("event {} group {} matcher must be a string", Quote(event), g));
    }
    const std::string_view* hooks = members.Find("hooks");
    if (hooks == nullptr || rawjson::Kind(*hooks) != '[')
      return ParseError(fmt::format("event {} group {} hooks must be an array", Quote(event), g));
    int h = 0;
    for (std::string_view el : rawjson::Elements(*hooks)) {
      Handler handler;
      ZV_TRY_STATUS(ParseHandler(event, g, h, el, &handler));
      out->Handlers.push_back(std::move(handler));
      h++;
    }
    return {};
  }

  static Result<DocumentPtr> Parse(std::string_view data) {
    // Only checked here: the document is read member by member below.
    if (Error e = json::Validate(data)) return Errorf("{}{}", kParsePrefix, e);
    // The rawjson helpers used from here on return no errors, so the validation above has to come
    // before them.
    const char kind = rawjson::Kind(data);
    if (kind == 'n') return ParseError("top-level value must be an object");
    if (kind != '{')
      return ParseError(fmt::format("json: cannot decode {} into an object", KindName(kind)));
    auto doc = std::make_shared<Document>();
    doc->data_ = std::string(data);
    // The member texts are copied because the views point into the caller's data, which need not
    // outlive the document.
    for (auto& [k, v] : MemberMap(data)) doc->root_[k] = std::string(v);
    auto hooks = doc->root_.find("hooks");
    // A document without "hooks" is valid and has no events; Merge still takes its other top-level
    // members.
    if (hooks == doc->root_.end()) return DocumentPtr(doc);
    if (rawjson::Kind(hooks->second) != '{') return ParseError("hooks must be an object");
    // Of a repeated event name only the last value is read; the groups in earlier ones are neither
    // checked nor turned into events.
    for (auto& [event, groups_text] : MemberMap(hooks->second)) {
      if (rawjson::Kind(groups_text) != '[')
        return ParseError(fmt::format("event {} groups must be an array", Quote(event)));
      std::vector<Group> groups;
      int g = 0;
      for (std::string_view el : rawjson::Elements(groups_text)) {
        Group group;
        ZV_TRY_STATUS(ParseGroup(event, g, el, &group));
        groups.push_back(std::move(group));
        g++;
      }
      doc->events_[event] = std::move(groups);
    }
    return DocumentPtr(doc);
  }

  // These accessors let Merge and the methods of Document reach the raw texts and references that
  // Group and Handler keep private.
  static const std::string& Raw(const Group& g) { return g.raw_; }
  static const std::string& Raw(const Handler& h) { return h.raw_; }
  static const std::vector<Reference>& Refs(const Handler& h) { return h.references_; }
  static const std::map<std::string, std::string>& Root(const Document& d) { return d.root_; }
  static const EventMap& Events(const Document& d) { return d.events_; }
  static void ClearRefs(Handler* h) { h->references_.clear(); }
};

// Decodes the whole handler object anew on each call, the already decoded members included. The
// target is assigned only on success, and a handler that did not come from the parser has no raw
// text to decode.
Status Handler::DecodeProviderFields(json::Value* target) const {
  if (raw_.empty()) return Error::New("hook handler has no preserved provider fields");
  auto v = json::Decode(raw_);
  if (!v.ok()) return v.error();
  *target = std::move(v).value();
  return {};
}

// The copies lose their references but keep their raw text, so DecodeProviderFields still works on
// them. The originals in events_ are untouched, and References goes on reading those.
EventMap Document::Events() const {
  EventMap out = events_;
  for (auto& [event, groups] : out)
    for (auto& g : groups)
      for (auto& h : g.Handlers) DocumentBuilder::ClearRefs(&h);
  return out;
}

std::vector<Reference> Document::References(const RetainFn& retain) const {
  std::vector<Reference> out;
  std::set<std::string> seen;
  for (const auto& [event, groups] : events_) {
    for (const auto& g : groups) {
      for (const auto& h : g.Handlers) {
        // An empty retain keeps all handlers. The test comes before seen is touched, so a path
        // first met in a dropped handler is still reported from a later one that is kept.
        if (retain && !retain(event, g, h)) continue;
        for (const auto& r : DocumentBuilder::Refs(h))
          if (seen.insert(r.Path).second) out.push_back(r);
      }
    }
  }
  // Paths are unique by now, so comparing them alone settles the order.
  std::sort(out.begin(), out.end(),
            [](const Reference& a, const Reference& b) { return a.Path < b.Path; });
  return out;
}

Result<DocumentPtr> Parse(std::string_view data) { return DocumentBuilder::Parse(data); }

// Rewrites the bare $CLAUDE_PLUGIN_ROOT to kPluginRootToken, so that LocalReference has a single
// spelling to look for.
std::string BracePluginRootToken(std::string_view text) {
  constexpr std::string_view bare = "$CLAUDE_PLUGIN_ROOT";
  size_t at = text.find(bare);
  if (at == std::string_view::npos) return std::string(text);
  std::string out;
  size_t from = 0;
  for (; at != std::string_view::npos; at = text.find(bare, at + bare.size())) {
    const size_t end = at + bare.size();
    // $CLAUDE_PLUGIN_ROOT_DIR and $CLAUDE_PLUGIN_ROOT2 are different variables and must not be cut
    // in two. The cast is needed because isalnum is undefined for negative char values.
    const bool name_goes_on =
        end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_');
    // "\$CLAUDE_PLUGIN_ROOT" is a literal dollar for the shell; leave it.
    const bool escaped = at > 0 && text[at - 1] == '\\';
    // A skipped match leaves from where it was, so its text goes out unchanged with the next piece
    // copied.
    if (name_goes_on || escaped) continue;
    out.append(text.substr(from, at - from));
    out += kPluginRootToken;
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

// Gives the cleaned path when the value points at hooks or below it, and an empty string when
// there is no token or the path lies below scripts/. The token followed by /hooks/a.sh gives
// hooks/a.sh. Several tokens, an empty path, a ".." segment or another folder is an error.
Result<std::string> LocalReference(std::string_view raw, bool literal_word) {
  const std::string braced = BracePluginRootToken(raw);
  std::string_view value = braced;
  constexpr std::string_view token = kPluginRootToken;
  size_t at = value.find(token);
  if (at == std::string_view::npos) return std::string();
  // The count is taken after bracing, so one bare and one braced spelling in the same value are
  // two references.
  if (value.find(token, at + token.size()) != std::string_view::npos)
    return Error::New(
        fmt::format("multiple {} references in one scalar are not supported by Zolvane", token));
  auto empty_path = [&] {
    return Error::New(fmt::format("{} must reference a non-empty path", token));
  };
  std::string word = literal_word ? ArgumentTail(value.substr(at + token.size()))
                                  : ShellWordTail(value, at, at + token.size());
  // The slash must follow the token directly. With -old/x after it, the value would name a sibling
  // of the root folder, and it is refused.
  if (word.empty() || word.front() != '/') return empty_path();
  std::string cut = word.substr(1);
  if (strutil::TrimSpace(cut).empty()) return empty_path();
  auto traversal = [&] {
    return Error::New(fmt::format("local hook path {} contains traversal", Quote(cut)));
  };
  // Looked for in the path as written, because cleaning could fold the segment away:
  // hooks/../scripts/x must be refused, not taken for scripts/x.
  if (!strutil::ForEachField(cut, '/', [](std::string_view seg) { return seg != ".."; }))
    return traversal();
  std::string clean = pathx::Clean(cut);
  // Two slashes after the token leave cut starting with one, so the path would be absolute; it is
  // refused here.
  if (clean == "." || clean.front() == '/' || clean == ".." || strutil::HasPrefix(clean, "../"))
    return traversal();
  // Only paths below scripts/ match. The bare name scripts falls through to the refusal, whereas
  // hooks alone is accepted as a folder.
  if (strutil::HasPrefix(clean, "scripts/")) return std::string();
  if (clean != "hooks" && !strutil::HasPrefix(clean, "hooks/"))
    return Error::New(fmt::format(
        "local hook path {} is outside Zolvane's hooks/ and scripts/ namespaces", Quote(clean)));
  return clean;
}

// ---------------------------------------------------------------------------
// Merging

namespace {

// A group object re-encoded compact, members in name order, with its
// "hooks" replaced by the given handler texts.
std::string RewriteGroup(std::string_view group, const std::vector<std::string>& handlers) {
  // The map keeps the last of duplicate members, the same choice the parser makes. Setting "hooks"
  // after the loop overwrites the old list, or adds one.
  std::map<std::string, std::string> members;
  for (auto& [k, v] : rawjson::Members(group)) members[k] = rawjson::Compact(v);
  std::string hooks = "[";
  for (size_t i = 0; i < handlers.size(); i++) {
    if (i) hooks.push_back(',');
    hooks += rawjson::Compact(handlers[i]);
  }
  hooks.push_back(']');
  members["hooks"] = hooks;
  std::string out = "{";
  bool first = true;
  for (auto& [k, v] : members) {
    if (!first) out.push_back(',');
    first = false;
    out += json::Quote(k);
    out.push_back(':');
    out += v;
  }
  out.push_back('}');
  return out;
}

// The values are JSON texts already and are written without quoting; only the names are quoted.
std::string CompactObject(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out.push_back(',');
    first = false;
    out += json::Quote(k);
    out.push_back(':');
    out += rawjson::Compact(v);
  }
  out.push_back('}');
  return out;
}

}  // namespace

// Top-level members other than "hooks" are taken from the last document that has them, while hooks
// are joined in document order with repeats left out. Null entries are skipped, and if nothing
// else is given the result is a null pointer, not an error.
Result<DocumentPtr> Merge(const std::vector<DocumentPtr>& docs) {
  std::map<std::string, std::string> top;
  std::map<std::string, std::vector<std::string>> events;
  // What has been written so far for each pair of event and matcher, across all documents. The
  // same handler under another matcher is a separate entry and stays.
  std::map<std::pair<std::string, std::string>, std::set<std::string>> kept;
  bool any = false;
  for (const auto& doc : docs) {
    if (!doc) continue;
    any = true;
    for (const auto& [k, v] : DocumentBuilder::Root(*doc))
      if (k != "hooks") top[k] = v;
    for (const auto& [event, groups] : DocumentBuilder::Events(*doc)) {
      for (const auto& g : groups) {
        auto& keys = kept[{event, g.Matcher}];
        const std::string& raw = DocumentBuilder::Raw(g);
        if (g.Handlers.empty()) {
          // A group without handlers is compared as a whole. The prefix keeps its key apart from
          // the handler keys in the same set.
          if (keys.insert("group:" + rawjson::CanonicalKey(raw)).second)
            events[event].push_back(raw);
          continue;
        }
        std::vector<std::string> remaining;
        for (const auto& h : g.Handlers) {
          const std::string& hraw = DocumentBuilder::Raw(h);
          // The set is updated at once, so a handler repeated within a single group is dropped
          // too.
          if (keys.insert(rawjson::CanonicalKey(hraw)).second) remaining.push_back(hraw);
        }
        if (remaining.empty()) continue;
        // A group that lost nothing keeps its own text; the others are rebuilt. If A and B are
        // already kept, a later group of A and C under the same matcher has one handler of two
        // remaining and is rewritten with C alone.
        if (remaining.size() == g.Handlers.size())
          events[event].push_back(raw);
        else
          events[event].push_back(RewriteGroup(raw, remaining));
      }
    }
  }
  if (!any) return DocumentPtr();
  std::string hooks = "{";
  bool first_event = true;
  for (const auto& [event, groups] : events) {
    if (!first_event) hooks.push_back(',');
    first_event = false;
    hooks += json::Quote(event);
    hooks += ":[";
    for (size_t i = 0; i < groups.size(); i++) {
      if (i) hooks.push_back(',');
      hooks += rawjson::Compact(groups[i]);
    }
    hooks.push_back(']');
  }
  hooks.push_back('}');
  // Set even when no events were collected, so the merged document has a "hooks" object in either
  // case.
  top["hooks"] = hooks;
  std::string text = rawjson::Indent(CompactObject(top), "  ") + "\n";
  // Parsing the merged text anew gives the references the group and handler positions of the
  // merged document instead of those in the inputs.
  auto parsed = Parse(text);
  if (!parsed.ok()) return Errorf("merge hook manifests: validate output: {}", parsed.error());
  return parsed;
}

}  // namespace zv::hookrefs
